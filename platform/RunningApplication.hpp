#pragma once
// Running applications: look-up by bundle identifier, bundle location and process identifier, forced
// termination.
//
// Thread: any. A listing never waits on a process. A RunningApplication holds a process handle (a
// pidfd on Linux) for as long as a copy of it lives; the handle is closed with the last copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

class RunningApplicationList;

class RunningApplication {
  public:
    // The running applications of the calling user (same real user id) whose bundle names
    // `bundleIdentifier`, as a lazy list: see RunningApplicationList for the order and the cost.
    // An empty identifier names no application. Never fails.
    static RunningApplicationList runningApplications(std::string_view bundleIdentifier);

    // The same list narrowed to the applications whose bundle lies at `bundleURL` (compared after
    // standardizedFileURL): those elsewhere are neither confirmed nor held, and the order is the full
    // list's without them. See RunningApplicationList for when a walk of it reads the process table.
    static RunningApplicationList runningApplications(std::string_view bundleIdentifier,
                                                      const std::filesystem::path& bundleURL);

    // The processes of the calling user whose executable lies in the bundle at `bundleURL` (an
    // absolute location), whatever its Info.plist says, in ascending process identifier: a diagnostic
    // that scans the whole process table every time and takes no handle, so an identifier may name
    // another process by the time it is used. Never fails.
    static std::vector<std::int32_t> processesInBundle(const std::filesystem::path& bundleURL);

    // The bundle location of process `processIdentifier` when it is an application of the calling user
    // whose bundle names `bundleIdentifier` (runningApplications would list it); nothing otherwise: no
    // such process, one that has ended, another user's, one in no bundle or in a bundle with another
    // identifier. A look at that one process alone (the desktop platform's look-up of a running
    // application by process identifier): no scan, no handle taken, nothing remembered, so the answer
    // may be out of date by the time it is used. Never fails.
    static std::optional<std::filesystem::path> bundleURLOfProcess(std::int32_t processIdentifier,
                                                                   std::string_view bundleIdentifier);

    // The bundle location, when known.
    const std::optional<std::filesystem::path>& bundleURL() const { return bundleURL_; }
    std::int32_t processIdentifier() const { return processIdentifier_; }

    // Whether the process is stopped (SIGSTOP, SIGTSTP, a debugger) and so runs none of its code until
    // it is continued: a diagnostic that reads the process's state now. False when it runs, when it
    // has ended, or when its state can't be read.
    bool isStopped() const;

    // Kills the process without asking it to quit (SIGKILL through the handle taken when it was
    // listed, so a recycled process identifier is never hit). True when the signal was delivered.
    bool forceTerminate() const;

    // Implementation detail: what an implementation keeps per listed process (the pidfd on Linux).
    struct Handle;
    RunningApplication(std::int32_t processIdentifier, std::optional<std::filesystem::path> bundleURL,
                       std::shared_ptr<Handle> handle)
        : processIdentifier_(processIdentifier), bundleURL_(std::move(bundleURL)),
          handle_(std::move(handle)) {}
    const std::shared_ptr<Handle>& handle() const { return handle_; }

  private:
    std::int32_t processIdentifier_ = 0;
    std::optional<std::filesystem::path> bundleURL_;
    std::shared_ptr<Handle> handle_;
};

// The answer of runningApplications(): an input range, walked once with a range-for. Nothing is looked
// at until the walk asks for the next application, so a walk that stops at its first match pays only
// for the applications produced before it.
//
// Order: first the applications that earlier listings in this process (or a launch by the workspace)
// found, in the order they were first seen, each confirmed when the walk reaches it (not ended, same
// executable, its bundle still names the identifier) and skipped otherwise; then, only once the walk
// goes past the last of them, the process table is scanned and the applications found there for the
// first time follow in ascending process identifier. So while a known application lives, finding it
// reads no process table.
//
// A list for one bundle location goes past its known applications to the process table only when one
// may have started there unseen: since the last scan that found none there, a program was started
// from that bundle's executables other than by this process's own launches (Linux: an exec watch), or
// the watch could not be kept. So asking every few seconds while nothing runs from the bundle costs a
// few checks of that bundle, not the machine's process count.
//
// Thread: one walk at a time per list; different lists may be walked on different threads.
class RunningApplicationList {
  public:
    // Produces the next application, or nothing at the end (after which it is not called again).
    using Producer = std::function<std::optional<RunningApplication>()>;

    RunningApplicationList() = default;
    explicit RunningApplicationList(Producer producer) : producer_(std::move(producer)) {}
    // One walk per list: a list is moved, never copied (a copy would share the walk's position).
    RunningApplicationList(RunningApplicationList&&) = default;
    RunningApplicationList& operator=(RunningApplicationList&&) = default;
    RunningApplicationList(const RunningApplicationList&) = delete;
    RunningApplicationList& operator=(const RunningApplicationList&) = delete;

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RunningApplication;
        using difference_type = std::ptrdiff_t;
        using pointer = RunningApplication*;
        using reference = RunningApplication&;

        iterator() = default;
        RunningApplication& operator*() const { return *list_->current_; }
        RunningApplication* operator->() const { return &*list_->current_; }
        iterator& operator++() {
            list_->advance();
            return *this;
        }
        void operator++(int) { list_->advance(); }
        friend bool operator==(const iterator& position, std::default_sentinel_t) { return position.atEnd(); }

      private:
        friend class RunningApplicationList;
        explicit iterator(RunningApplicationList* list) : list_(list) {}
        bool atEnd() const { return list_ == nullptr || !list_->current_; }
        RunningApplicationList* list_ = nullptr;
    };

    // Produces the first application. Called once per list.
    iterator begin() {
        if (!current_ && producer_) { // not started: once started, a list holds one until its end
            advance();
        }
        return iterator(this);
    }
    std::default_sentinel_t end() const { return {}; }

    // The whole list, walked to its end (for callers that want every application).
    std::vector<RunningApplication> all() {
        std::vector<RunningApplication> applications;
        for (RunningApplication& application : *this) {
            applications.push_back(std::move(application));
        }
        return applications;
    }

  private:
    void advance() {
        current_.reset();
        if (producer_) {
            current_ = producer_();
            if (!current_) {
                producer_ = nullptr; // the end: release what the producer holds
            }
        }
    }

    Producer producer_;
    std::optional<RunningApplication> current_;
};

} // namespace platform
