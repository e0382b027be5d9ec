#include "guardian/InstanceMatch.hpp"

#include "platform/Bundle.hpp"

InstanceMatch instanceMatch(const platform::RunningApplication& application,
                            const std::filesystem::path& standardizedAppURL,
                            std::int32_t ownProcessIdentifier) {
    if (!application.bundleURL()) {
        return InstanceMatch::noLocation;
    }
    if (platform::standardizedFileURL(*application.bundleURL()) != standardizedAppURL) {
        return InstanceMatch::otherLocation;
    }
    if (application.processIdentifier() == ownProcessIdentifier) {
        return InstanceMatch::ownProcess;
    }
    return InstanceMatch::matches;
}
