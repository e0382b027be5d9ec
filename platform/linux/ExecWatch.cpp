// The exec watch: one fanotify group, marks on the executables of one bundle, and the count of exec
// events read from it.

#include "platform/linux/ExecWatch.hpp"
#include "platform/BundleLayout.hpp"
#include "platform/Posix.hpp"
#include "platform/linux/LaunchSeam.hpp"
#include "platform/linux/RunLoop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_detail {

bool execEventsDroppedForTesting = false;

namespace {

// fanotify reports an exec when the file is opened; /proc shows the new executable only once the
// process's other threads have ended, which an exec from a multithreaded program or on a slow file
// system can take a while. An exec that was under way when the marks were placed, or whose event was
// read, has reached that point long before this.
constexpr std::int64_t settleNanoseconds = 1'000'000'000;
// A bundle holds a few executables; one with more is not watched.
constexpr std::size_t maximumWatchedFiles = 64;

// What a file or directory is: equal identities, the same entry (contents of a directory included).
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identityOf(const std::string& path, bool withTimes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    const auto nanoseconds = [withTimes](const auto& time) {
        return withTimes ? static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec : 0;
    };
    return {true, status.st_dev, status.st_ino, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

struct WatchedFile {
    std::string path;
    Identity identity;
};

struct Watch {
    std::mutex mutex;
    posix::FileDescriptor group;
    bool unavailable = false; // fanotify refused for good: every look scans
    bool execsUnseen = false; // a launch's exec raised no event: this system's execs can't be watched

    std::string bundle; // the bundle the marks are for
    std::uint64_t generation = 0;
    bool usable = false; // every executable of `bundle` is marked
    std::int64_t armedAt = 0;
    std::string directoryPath; // bundle/Contents/MacOS
    Identity directory;
    std::vector<WatchedFile> files;

    std::uint64_t eventsRead = 0;      // exec events read since the group was made
    std::uint64_t eventsAccounted = 0; // of those, the ones a scan or a launch of ours answers for
    // When events were read: (monotonic time, eventsRead after that read), oldest first, for the reads
    // of the last settling time; the older ones are folded into `settled`.
    std::deque<std::pair<std::int64_t, std::uint64_t>> reads;
    std::int64_t settledAt = 0; // the time of the latest read folded in
    std::uint64_t settled = 0;  // eventsRead after it
    bool overflowed = false;
    bool noneRun =
        false; // the last counted scan found nothing from `bundle`, and nothing since says otherwise

    // Reads every queued event without waiting.
    void drain() {
        const std::uint64_t before = eventsRead;
        char buffer[4096];
        while (true) {
            const ssize_t length =
                posix::retryOnInterrupt([&] { return ::read(group.get(), buffer, sizeof buffer); });
            if (length <= 0) {
                break; // EAGAIN: nothing more; any other error: the next look tries again
            }
            // The records that file-handle mode appends leave an event's length unaligned, so each
            // header is copied out rather than read in place.
            std::size_t offset = 0;
            const auto size = static_cast<std::size_t>(length);
            while (size - offset >= sizeof(fanotify_event_metadata)) {
                fanotify_event_metadata event{};
                std::memcpy(&event, buffer + offset, sizeof event);
                if (event.event_len < sizeof event || event.event_len > size - offset) {
                    break;
                }
                if (event.fd >= 0) {
                    ::close(event.fd); // none in file-handle mode; closed should one come
                }
                if (event.vers != FANOTIFY_METADATA_VERSION || (event.mask & FAN_Q_OVERFLOW) != 0) {
                    overflowed = true;
                } else if (!execEventsDroppedForTesting) {
                    ++eventsRead;
                }
                offset += event.event_len;
            }
        }
        const std::int64_t now = monotonicNanoseconds();
        if (eventsRead != before) {
            reads.emplace_back(now, eventsRead);
        }
        while (!reads.empty() && now - reads.front().first >= settleNanoseconds) {
            settledAt = reads.front().first;
            settled = reads.front().second;
            reads.pop_front();
        }
    }

    // How many events had been read a settling time before `startedAt`: the ones a scan that started
    // then answers for. Nothing more than what is answered for already when that can't be told.
    std::uint64_t eventsSettledBefore(std::int64_t startedAt) const {
        const std::int64_t threshold = startedAt - settleNanoseconds;
        if (settledAt > threshold) {
            return eventsAccounted;
        }
        std::uint64_t count = settled;
        for (const auto& [at, after] : reads) {
            if (at > threshold) {
                break;
            }
            count = after;
        }
        return count;
    }

    bool ensureGroup() {
        if (group || unavailable) {
            return static_cast<bool>(group);
        }
        const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID,
                                       O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fd < 0) {
            // Out of descriptors or memory may pass; anything else (no fanotify, not allowed) won't.
            if (errno != EMFILE && errno != ENFILE && errno != ENOMEM) {
                unavailable = true;
            }
            return false;
        }
        group.reset(fd);
        return true;
    }

    bool identityHolds() const {
        return identityOf(directoryPath, true) == directory &&
               std::all_of(files.begin(), files.end(), [](const WatchedFile& file) {
                   return identityOf(file.path, false) == file.identity;
               });
    }

    // Starts afresh on `wanted`: no mark from before, a mark on every regular file of its
    // Contents/MacOS (followed through symbolic links), nothing known about what runs.
    void arm(const std::string& wanted) {
        ++generation;
        bundle = wanted;
        usable = false;
        noneRun = false;
        overflowed = false;
        files.clear();
        if (::fanotify_mark(group.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, "/") != 0) {
            return; // old marks may stay: not usable
        }
        drain(); // events of the old marks
        overflowed = false;
        eventsAccounted = eventsRead;
        reads.clear();
        settled = eventsRead;
        settledAt = 0;
        armedAt = monotonicNanoseconds();
        directoryPath = bundleExecutablesURL(wanted).native();
        directory = identityOf(directoryPath, true);
        if (directory.exists) {
            std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directoryPath.c_str()), ::closedir);
            if (!entries) {
                return;
            }
            while (dirent* entry = ::readdir(entries.get())) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                std::string path = directoryPath + "/" + name;
                struct stat status {};
                if (::stat(path.c_str(), &status) != 0) {
                    return; // a link that leads nowhere may lead to a file later, unseen: not usable
                }
                if (!S_ISREG(status.st_mode)) {
                    continue; // nothing that can be exec'd
                }
                if (files.size() == maximumWatchedFiles ||
                    ::fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN_EXEC, AT_FDCWD, path.c_str()) != 0) {
                    return; // too many, or a file system without file handles: not usable
                }
                files.push_back({std::move(path), Identity{true, status.st_dev, status.st_ino, 0, 0}});
            }
            // The listing took a while: a change meanwhile may have been missed by it.
            if (identityOf(directoryPath, true) != directory) {
                return;
            }
        }
        usable = true;
    }
};

Watch& watch() {
    static Watch* shared = new Watch; // never destroyed: used until the last thread ends
    return *shared;
}

} // namespace

ExecWatchLook lookForExecs(const std::filesystem::path& bundle) {
    Watch& state = watch();
    std::lock_guard lock(state.mutex);
    if (state.execsUnseen || !state.ensureGroup()) {
        return {}; // generation 0: no scan counts
    }
    state.drain();
    if (state.bundle != bundle.native() || state.overflowed || !state.identityHolds()) {
        state.arm(bundle.native());
    }
    if (!state.usable) {
        return {};
    }
    return {.scanNeeded = !(state.noneRun && state.eventsAccounted == state.eventsRead),
            .generation = state.generation,
            .eventsCovered = state.eventsRead,
            .startedAtNanoseconds = monotonicNanoseconds()};
}

void scanEnded(const ExecWatchLook& look, bool foundAny) {
    Watch& state = watch();
    std::lock_guard lock(state.mutex);
    if (look.generation == 0 || look.generation != state.generation || !state.usable) {
        return;
    }
    if (foundAny) {
        state.noneRun = false;
        return;
    }
    if (look.startedAtNanoseconds - state.armedAt < settleNanoseconds) {
        return;
    }
    // An exec whose event the look had read may still be under way: the scan answers only for the
    // events read a settling time before it started, and the next looks scan until those are answered.
    state.noneRun = true;
    state.eventsAccounted =
        std::max(state.eventsAccounted,
                 std::min(look.eventsCovered, state.eventsSettledBefore(look.startedAtNanoseconds)));
}

void forgetNoExecs() {
    Watch& state = watch();
    std::lock_guard lock(state.mutex);
    state.noneRun = false;
}

ExecWatchLaunch launchStarting(const std::filesystem::path& bundle) {
    Watch& state = watch();
    std::lock_guard lock(state.mutex);
    if (!state.group || !state.usable || state.bundle != bundle.native()) {
        return {};
    }
    state.drain();
    return {state.generation, state.eventsRead};
}

void launchEnded(const ExecWatchLaunch& launch, bool execed, bool tracked) {
    Watch& state = watch();
    std::lock_guard lock(state.mutex);
    if (launch.generation == 0 || launch.generation != state.generation) {
        return;
    }
    state.drain();
    if (!execed) {
        return; // an exec that failed after its open left an event unanswered for: the next look scans
    }
    if (!tracked) {
        state.noneRun = false; // it runs from the bundle, and nothing follows it
        return;
    }
    const std::uint64_t seen = state.eventsRead - launch.eventsBefore;
    if (seen == 0 && !state.overflowed) {
        // The kernel raised no event for an exec of a marked file: this watch sees nothing here.
        state.execsUnseen = true;
        state.noneRun = false;
        return;
    }
    // One exec in the window is the launch's own; everything before it was answered for already.
    if (seen == 1 && state.eventsAccounted >= launch.eventsBefore) {
        state.eventsAccounted = std::max(state.eventsAccounted, launch.eventsBefore + 1);
    }
}

} // namespace platform::linux_detail
