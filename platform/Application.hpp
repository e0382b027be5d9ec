#pragma once
// The process's application object: delegate, activation policy, the main run loop, termination.
//
// Thread: main thread only, except where a member says otherwise. The delegate is not owned.

namespace platform {

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

// Receives the application's life-cycle callbacks on the main thread.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    // Called once, after run() has started the main loop.
    virtual void applicationDidFinishLaunching() {}
};

class Application {
  public:
    // The process's one application object, created on first use.
    static Application& shared();

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Recorded. On Linux its one effect: an accessory application's alert stays out of the taskbar.
    // Returns true.
    bool setActivationPolicy(ActivationPolicy policy) {
        activationPolicy_ = policy;
        return true;
    }
    ActivationPolicy activationPolicy() const { return activationPolicy_; }

    // Brings the program to the front. Recorded; on Linux the alert it then shows comes to the front
    // with the keyboard focus once it is on screen.
    void activate(bool /*ignoringOtherApps*/) { activated_ = true; }
    bool activated() const { return activated_; }

    // Runs the main loop on the calling (main) thread: delivers applicationDidFinishLaunching, then
    // fires timers and runs main-queue blocks until terminate() is called. Returns after the callback
    // that called terminate() has finished. A request from outside to end the program (on Linux
    // SIGTERM, SIGINT or SIGHUP, when the program left it at its default) stops the loop the same
    // way, once; a second one ends the process at once.
    void run();

    // Stops the main loop once the running callback returns; the program then exits with status 0.
    void terminate();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

  private:
    friend struct ApplicationAccess; // lets an implementation reset or inspect the object
    Application() = default;
    ApplicationDelegate* delegate_ = nullptr;
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
    bool activated_ = false;
};

} // namespace platform
