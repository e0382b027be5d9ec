// Prints the paths into and between the bundles as the C++ side builds them (platform/BundleLayout.hpp
// and contract/MainApplication.hpp), one "name path" a line, for the test that holds cmake/Bundles.cmake
// and scripts/lib/kiv.sh to them.

#include "contract/MainApplication.hpp"
#include "platform/BundleLayout.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The contract's executables are written out as text; each must be the layout's executable of its
// own bundle.
bool followsTheLayout(const char* name, const std::filesystem::path& executable) {
    const std::filesystem::path bundle = executable.parent_path().parent_path().parent_path();
    if (platform::bundleExecutableURL(bundle, executable.filename().string()) == executable) {
        return true;
    }
    std::fprintf(stderr, "%s: %s is not at the bundle layout's place for an executable\n", name,
                 executable.c_str());
    return false;
}

} // namespace

int main() {
    const std::filesystem::path guardianExecutable(contract::guardianExecutableRelativePath);
    const std::filesystem::path embeddedExecutable(contract::embeddedExecutableRelativePath);
    if (!followsTheLayout("guardian_executable", guardianExecutable) ||
        !followsTheLayout("embedded_executable", embeddedExecutable)) {
        return 1;
    }
    const struct {
        const char* name;
        std::string path;
    } paths[] = {
        {"bundle_info_plist", platform::bundleInfoPlistURL({}).string()},
        {"bundle_executables", platform::bundleExecutablesURL({}).string()},
        {"guardian_bundle", std::string(contract::guardianBundleRelativePath)},
        {"guardian_executable", guardianExecutable.string()},
        {"embedded_executable", embeddedExecutable.string()},
        {"runtime_directory", std::string(contract::runtimeDirectoryRelativePath)},
    };
    for (const auto& path : paths) {
        if (std::printf("%s %s\n", path.name, path.path.c_str()) < 0) {
            return 1;
        }
    }
    return 0;
}
