#pragma once
// Application bundles.
//
// A bundle is a directory, normally named *.app, holding Contents/Info.plist (XML or binary) that
// names CFBundleIdentifier and CFBundleExecutable, with the executable at
// Contents/MacOS/<CFBundleExecutable>.
//
// Thread: any. Never blocks beyond a local file read.

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Why a bundle's Info.plist gives no keys.
enum class InfoPlistProblem {
    missing,        // no file
    notRegularFile, // a directory, a FIFO, a device
    unreadable,     // the file can't be opened or read (permission, an I/O error)
    tooLarge,       // larger than the platform reads
    tooDeep,        // nested deeper than the platform reads
    tooManyObjects, // more objects than the platform reads
    tooMuchWork,    // objects shared so often that parsing them would take too long
    malformed,      // no property list in a form the platform reads
    notDictionary,  // a property list whose root is not a dictionary
    // The platform's property-list parser can't be loaded (a library missing or broken): no Info.plist
    // of any bundle can be read by this process.
    parserUnavailable,
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(InfoPlistProblem value) {
    constexpr std::string_view names[] = {"missing",       "notRegularFile",   "unreadable",  "tooLarge",
                                          "tooDeep",       "tooManyObjects",   "tooMuchWork", "malformed",
                                          "notDictionary", "parserUnavailable"};
    static_assert(std::size(names) == static_cast<std::size_t>(InfoPlistProblem::parserUnavailable) + 1);
    const auto index = static_cast<std::size_t>(value);
    return index < std::size(names) ? names[index] : "unknown";
}

class Bundle {
  public:
    // The bundle of the running program, resolved once from its own executable: an executable at
    // B/Contents/MacOS/<file> belongs to bundle B; any other executable's bundle is its directory.
    static const Bundle& main();

    // The bundle directory (the .app directory, not the executable).
    const std::filesystem::path& bundleURL() const { return bundleURL_; }

    // The bundle's name as people see it: CFBundleDisplayName of its Info.plist, else CFBundleName,
    // else the directory's file name without ".app". Read afresh on every call.
    std::string displayName() const;

    // Why the bundle's Info.plist gives no keys (neither an identifier nor an executable), or nothing
    // when it is read; from the same reader, and the same cache, as the running-application listing
    // and the workspace use. A bundle whose Info.plist is refused is never listed or opened.
    std::optional<InfoPlistProblem> infoPlistProblem() const;

    explicit Bundle(std::filesystem::path bundleURL) : bundleURL_(std::move(bundleURL)) {}

  private:
    std::filesystem::path bundleURL_;
};

// `url` with "." and ".." segments resolved lexically and no trailing separator; the identity test
// for bundle locations.
std::filesystem::path standardizedFileURL(const std::filesystem::path& url);

// Whether `url` is already what standardizedFileURL makes of it, told without a copy: no "." or ".."
// segment, no repeated and no trailing separator. A location read from /proc always is; a segment
// that merely starts with a dot answers false, and takes the full way.
bool isStandardizedFileURL(const std::filesystem::path& url);

// Whether `url` is the location `standardizedLocation` (standardizedFileURL's text), compared without a
// copy when `url` is standardized already.
bool isAtStandardizedLocation(const std::filesystem::path& url, std::string_view standardizedLocation);

// `url` with its last path component removed ("/a/b/c" -> "/a/b"; "/" stays "/").
std::filesystem::path deletingLastPathComponent(const std::filesystem::path& url);

} // namespace platform
