#pragma once
// The main application's side of the guardian's contract: switching supervision on and off, keeping
// the heartbeat record fresh, and registering the guardian to start at login. A main application links
// this library (installed as the CMake package KivRuntime, target Kiv::Runtime, and as the pkg-config
// module kiv-runtime) and includes this header alone: it needs nothing else of ours.
//
// Files (in "$HOME/Library/Application Support/Kiv/Runtime"):
//   recovery-enabled   exactly "yes" while supervision is wanted; removed to switch it off
//   heartbeat.json     {"pid":<own pid>,"uptime":<system uptime>,"time":<seconds since 1970>}
//
// Every write goes to a fresh temporary name in the same directory and is then renamed over the old
// file, so a reader sees either the old or the new content, never part of one. The directory and its
// missing levels below the home are created on the first write, the Runtime directory itself with mode
// 0700; the home is never created: a write into a missing home fails with
// std::errc::no_such_file_or_directory (a file in its place: std::errc::not_a_directory).
//
// Thread: any; a RuntimeWriter holds only its directory, so concurrent calls on one object are as safe
// as concurrent calls on two. Blocking: a few local file-system calls per operation; the flag write also
// waits for the data to reach the disk (see RuntimeWriter.cpp). Failure: reported by the returned
// std::error_code (empty on success), never logged. A write that fails before its rename leaves the
// previous file in place; no failure leaves a temporary file behind. A flag that is in place but could
// not be made durable (the directory's fsync failed) is reported as a failure too.
//
// Starting at login (the Linux counterpart of a login item): an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/kiv-guardian.desktop" ("~/.config" when XDG_CONFIG_HOME is unset or not
// an absolute path), which a desktop session reads at login and runs. It is written and removed the
// same way (write-then-rename, synced: it records a choice) and the same failure rules apply. The
// guardian never registers itself: the main application does, at its first start.

#if __cplusplus < 201703L
#error "kiv/RuntimeWriter.hpp needs C++17 or later: compile with -std=c++17 or a later one"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kiv::runtime {

// One heartbeat record: who wrote it and when, on both clocks the guardian can read.
struct Heartbeat {
    std::int64_t pid = 0;
    // Seconds on platform::ProcessInfo::systemUptime(), the clock the guardian measures ages on.
    double uptime = 0.0;
    // Wall-clock seconds since 1970 (platform::Date).
    double time = 0.0;

    // A record for the calling process, stamped now.
    static Heartbeat current();
};

// The record as written: one JSON object with "pid", "uptime" and "time", in that order, no spaces
// and no line end.
std::string heartbeatText(const Heartbeat& heartbeat);

class RuntimeWriter {
  public:
    // The runtime directory of the current user: platform::FileManager::homeDirectoryForCurrentUser()
    // joined with contract::runtimeDirectoryRelativePath.
    RuntimeWriter();
    // Another runtime directory (tests, tools), whose parent must exist: only `directory` is made.
    explicit RuntimeWriter(std::filesystem::path directory);
    // `relativePath` below `home` (tests, tools): the levels of `relativePath` are made, `home` never.
    RuntimeWriter(std::filesystem::path home, const std::filesystem::path& relativePath);

    const std::filesystem::path& directory() const { return directory_; }

    // Supervision on: "recovery-enabled" holds exactly "yes".
    std::error_code enableSupervision() const;
    // Supervision off: "recovery-enabled" is removed. A flag that is already absent is no failure.
    std::error_code disableSupervision() const;

    // Replaces "heartbeat.json" with `heartbeat` (by default: this process, now).
    std::error_code writeHeartbeat(const Heartbeat& heartbeat = Heartbeat::current()) const;
    // Removes "heartbeat.json". A heartbeat that is already absent is no failure.
    std::error_code removeHeartbeat() const;

  private:
    // The existing directory below which the missing levels of directory_ are made.
    std::filesystem::path base_;
    std::filesystem::path directory_;
};

// --- One instance of the application -----------------------------------------------------------------
//
// Opening an application that already runs brings that one forward on the desktop platform the
// guardian was designed for, and never starts a second; on Linux the application keeps to that itself.
// Two instances of one bundle would both write the user's one heartbeat, and the guardian would end
// up killing the healthy one. The claim is per user and per bundle location (a bundle replaced in
// place by an update is the same bundle, a copy elsewhere is another), is seen from every network
// namespace, can't be taken first by another user, and is released by the kernel however the process
// ends; a normal exit also removes its lock files. It lives in the user's private directories
// ($XDG_RUNTIME_DIR, /run/user/<uid>, /dev/shm/io.kiv-<uid>, and Library/Application Support/Kiv/Claims
// in the home once Library/Application Support/Kiv is there, a place no other user can make first).
//
// Thread: claim first, on one thread, and call the rest from that same thread. Blocking: a few local
// file-system calls each; nothing waits for the other instance.

enum class InstanceClaim {
    // This process is the one instance of the bundle for its user, until it ends.
    sole,
    // Another process of the user runs from the same bundle: hand over to it (requestActivation) and end.
    anotherRuns,
};

// Claims the one instance of the application at `bundle` (its own bundle, ".../Kiv.app") for the
// calling user for the rest of the process's life, and listens for activation requests. A claim that
// can't be checked at all (no usable directory) counts as sole, so that a failure to check never keeps
// the application from running. A second call returns the first call's claim.
InstanceClaim claimSoleInstance(const std::filesystem::path& bundle);

// Looks at the claim again, as the world may change under it (a cleaner removed the lock file, the
// runtime directory was replaced at a new login, a directory that was missing at the start is there
// now), and takes it again where it is missing. False when another instance of the bundle has been
// found holding it: this process is then the second one and should end. Call it now and then, e.g.
// with each heartbeat. True without a claim.
bool soleInstanceStillClaimed();

// The running instance's side of activation: a descriptor (non-blocking) that becomes readable when
// another start asks this instance to come forward; -1 while there is none. Owned by the library, and
// kept by soleInstanceStillClaimed(), which binds it again (on the same number) where it was removed;
// ask for it again before each wait. Requests are queued from the claim on, asked for or not.
int activationRequestDescriptor();
// Reads the requests that are waiting and returns how many came from the calling user (others are
// dropped). A request is a plain open of the application: bring the window forward, and start the
// guardian again (startGuardian; one that runs already keeps running), so that reopening the
// application brings back a guardian that was killed.
int takeActivationRequests();

// The other start's side: asks the instance that holds the claim for `bundle` to come forward (one
// datagram, which only the same user can send it). False when no running instance could be told: say
// so, and end with a failure.
bool requestActivation(const std::filesystem::path& bundle);

// --- Starting the guardian at login ------------------------------------------------------------------

// The entry's file name inside the autostart directory.
inline constexpr const char* guardianAutostartEntryName = "kiv-guardian.desktop";

// Where desktop sessions look for autostart entries: $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is
// an absolute path, otherwise <home>/.config/autostart with the home of
// platform::FileManager::homeDirectoryForCurrentUser(). Reads the environment: do not call it while
// another thread changes the environment.
std::filesystem::path autostartDirectory();

// Why a path cannot be written into a login entry. An entry is read by desktop-file-validate, by GLib
// (GNOME's launcher) and by systemd's autostart generator, which turns it into the unit a systemd
// session starts; a path with a character that these readers take apart differently, or that systemd
// runs nothing from, is refused rather than written into an entry that some session never starts.
// Values of loginEntryCategory(); each compares equal to std::errc::invalid_argument, and message()
// says which rule the path breaks.
enum class LoginEntryError {
    notAbsolute = 1,
    notUtf8,
    // A tab, line feed or any other character below U+0020, or DEL.
    controlCharacter,
    // One of % \ " ' $ `.
    readersDisagree,

    // Added to one of the above by registerGuardianAtLogin() when it refused the path and found an
    // entry there that starts another guardian (another copy's): removed, or not removed for a reason
    // of the file system. message() says so too.
    otherGuardianEntryRemoved = 0x100,
    otherGuardianEntryKept = 0x200,
};
const std::error_category& loginEntryCategory();
std::error_code make_error_code(LoginEntryError error);

// The rule that a refusal names, whatever registerGuardianAtLogin() did to an older entry; nothing for
// an error of another category.
std::optional<LoginEntryError> loginEntryRefusal(std::error_code error);

// Empty when an entry can start `guardianExecutable`; otherwise a LoginEntryError saying why not.
std::error_code guardianAutostartRefusal(const std::filesystem::path& guardianExecutable);

// The Desktop Entry that starts `guardianExecutable` with no argument and shows in no menu:
//   [Desktop Entry]
//   Type=Application
//   Name=Kiv Guardian
//   Exec="<guardianExecutable>"
//   NoDisplay=true
//   X-GNOME-Autostart-enabled=true
// The path is written between double quotes as it is: what guardianAutostartRefusal() lets through
// needs no escape. Nothing when guardianAutostartRefusal() refuses the path.
std::optional<std::string> guardianAutostartEntry(const std::filesystem::path& guardianExecutable);

// Writes the entry for `guardianExecutable` into autostartDirectory() (or `directory`), creating the
// missing folders with mode 0700, and replaces an entry that is there. A refused path returns the
// LoginEntryError of guardianAutostartRefusal() and writes nothing. An entry that is there then starts
// another guardian (no entry carries this one's path): at the next login that copy of the application
// would start beside this one, so the entry is removed, and the refusal says so
// (otherGuardianEntryRemoved added; otherGuardianEntryKept when it could not be removed). An entry
// that starts this very guardian, or none (Hidden=true), stays.
std::error_code registerGuardianAtLogin(const std::filesystem::path& guardianExecutable);
std::error_code registerGuardianAtLogin(const std::filesystem::path& guardianExecutable,
                                        const std::filesystem::path& directory);

// Removes the entry from autostartDirectory() (or `directory`), whichever guardian it names. An entry
// that is already absent is no failure.
std::error_code unregisterGuardianAtLogin();
std::error_code unregisterGuardianAtLogin(const std::filesystem::path& directory);

} // namespace kiv::runtime

namespace std {
// So that a LoginEntryError converts to a std::error_code and compares with one.
template <> struct is_error_code_enum<kiv::runtime::LoginEntryError> : true_type {};
} // namespace std
