#pragma once
// Application bundles.
//
// A bundle is a directory, normally named *.app, holding Contents/Info.plist (XML or binary) that
// names CFBundleIdentifier and CFBundleExecutable, with the executable at
// Contents/MacOS/<CFBundleExecutable>.
//
// Thread: any. Never blocks beyond a local file read.

#include <filesystem>
#include <string>

namespace platform {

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

    explicit Bundle(std::filesystem::path bundleURL) : bundleURL_(std::move(bundleURL)) {}

  private:
    std::filesystem::path bundleURL_;
};

// `url` with "." and ".." segments resolved lexically and no trailing separator; the identity test
// for bundle locations.
std::filesystem::path standardizedFileURL(const std::filesystem::path& url);

// `url` with its last path component removed ("/a/b/c" -> "/a/b"; "/" stays "/").
std::filesystem::path deletingLastPathComponent(const std::filesystem::path& url);

} // namespace platform
