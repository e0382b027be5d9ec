// A port that does nothing: one trivial definition for each symbol of the port checklist
// (platform/README.md), in the checklist's order. It is never run. kiv_port_stub links the guardian's,
// kiv-doctor's and Remove Kiv's cores against it, and CheckChecklist.cmake fails the build when the
// symbols defined here and the checklist's differ, so a symbol the cores call that the checklist
// leaves out fails the link.

#include "platform/Alert.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/Task.hpp"
#include "platform/Timer.hpp"
#include "platform/Workspace.hpp"

#include <system_error>

namespace platform {

void Alert::runModal() {}

Application& Application::shared() {
    static Application application;
    return application;
}
void Application::run() {}
void Application::terminate() {}

const Bundle& Bundle::main() {
    static const Bundle bundle("/");
    return bundle;
}
std::optional<InfoPlistProblem> Bundle::infoPlistProblem() const {
    return InfoPlistProblem::parserUnavailable;
}

Date Date::now() {
    return {};
}

std::filesystem::path FileManager::homeDirectoryForCurrentUser() {
    return "/";
}

void MainQueue::async(std::function<void()> block) {
    (void)block;
}

std::int32_t ProcessInfo::processIdentifier() {
    return 0;
}
double ProcessInfo::systemUptime() {
    return 0.0;
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    (void)bundleIdentifier;
    return RunningApplicationList(nullptr);
}
RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& bundleURL) {
    (void)bundleIdentifier;
    (void)bundleURL;
    return RunningApplicationList(nullptr);
}
std::vector<std::int32_t> RunningApplication::processesInBundle(const std::filesystem::path& bundleURL) {
    (void)bundleURL;
    return {};
}
std::optional<std::filesystem::path>
RunningApplication::bundleURLOfProcess(std::int32_t processIdentifier, std::string_view bundleIdentifier) {
    (void)processIdentifier;
    (void)bundleIdentifier;
    return std::nullopt;
}
bool RunningApplication::isStopped() const {
    return false;
}
bool RunningApplication::forceTerminate() const {
    return false;
}

bool claimSoleInstanceOfMainBundle() {
    return true;
}
bool soleInstanceOfMainBundleStillClaimed() {
    return true;
}

bool Task::run() {
    return false;
}
void Task::waitUntilExit() {}
Task::~Task() = default;

std::weak_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
    (void)interval;
    (void)repeats;
    (void)block;
    return {};
}

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}
void Workspace::openApplication(const std::filesystem::path& applicationURL,
                                const OpenConfiguration& configuration, OpenCompletion completion) {
    (void)applicationURL;
    (void)configuration;
    completion(std::nullopt, std::make_error_code(std::errc::function_not_supported));
}

} // namespace platform
