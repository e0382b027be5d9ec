// The alert on Linux: a GTK 3 message dialog when a display can be opened, standard error otherwise.
// Only Remove Kiv links this file, and GTK is first touched inside runModal().
//
// The dialog is shown by a child process, and the caller never opens the display: GTK connects
// without a time-out, so a server that accepts the connection and never answers (a frozen X server, a
// stalled forwarded display) would keep gtk_init_check, or any later round trip, waiting forever. The
// child reports "on screen" through a pipe once the dialog is mapped; the caller waits for that at
// most displayOpenLimit, else kills the child and writes the alert to standard error. A child, not a
// probe or a thread: it does exactly what showing the dialog takes (backend choice, DISPLAY and its
// transports, authorisation, every round trip up to the mapped window, over the very connection that
// was timed), and a call blocked inside Xlib can't be abandoned from within the process, but a child
// can be killed. It is forked from a program that runs no other thread then (Remove Kiv on its failure
// path), so GTK may run in it, and it dies with the caller (PR_SET_PDEATHSIG).

#include "platform/Alert.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/Posix.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::FileDescriptor;

// How long the child may take to open the display and map the dialog: long enough for a loaded machine
// or a remote display, short enough that a user in front of a dead one still gets the message in a few
// seconds.
constexpr std::chrono::milliseconds displayOpenLimit{5000};

// Waits until `fd` is readable or has reached end of file, for at most `limit`; false when the time
// ran out. EINTR is retried with the time that is left.
bool readableWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd entry{fd, POLLIN, 0};
    const int ready = posix::retryOnInterrupt([&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return poll(&entry, 1, static_cast<int>(std::max<decltype(left.count())>(left.count(), 0)));
    });
    return ready > 0;
}

// What the child tells its parent through the pipe: one byte once the dialog is on screen.
constexpr char dialogShown = 1;

struct MappedContext {
    int reportTo;  // the pipe's write end
    bool activate; // an activated application's dialog also takes the focus
};

// Once the dialog is mapped: tell the parent it is on screen, and, for an activated application,
// bring the window to the front with the keyboard focus, so that Return presses OK at once. Without a
// window manager nobody else gives a window the focus; with one, this asks it to. Only a mapped window
// can take the focus, hence the map event; only the first, so that a window the user has put away
// later stays where it is.
gboolean announceOnceMapped(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(announceOnceMapped), data);
    const auto* context = static_cast<const MappedContext*>(data);
    if (context->activate) {
        gtk_window_present(GTK_WINDOW(widget));
    }
    (void)posix::writeAll(context->reportTo, &dialogShown, 1);
    // A failed write leaves a parent that has given up on us or is gone; it kills us either way.
    return FALSE; // let other handlers see the event too
}

// The child's whole life: open the display, show the dialog, report once it is mapped, run it until
// it is dismissed, leave. _exit: no atexit handler or static destructor of the parent's runs twice.
[[noreturn]] void showInChild(const Alert& alert, const std::string& title, bool accessory, bool activate,
                              int reportTo, pid_t parent) {
    // Killed with the parent, so that no orphaned dialog outlives a killed launcher; a parent that
    // ended before the request took effect has already left us to init.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(0);
    }
    // gtk_init_check returns false, without printing, when no display can be opened (no DISPLAY or
    // WAYLAND_DISPLAY, or a server that refuses us): the pipe then closes without a report. GTK's own
    // command-line options are not offered: the program reads no arguments.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        _exit(0);
    }

    // The desktop platform's default alert: a warning with one acknowledging button. "%s" keeps a
    // per cent sign in either text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                               "%s", alert.messageText.c_str());
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    // Titled after the running application, as the desktop platform names an alert's owner.
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // There is no parent window to stay in front of; keep-above is what puts the alert in front of
    // other programs' windows.
    gtk_window_set_keep_above(window, TRUE);
    // An accessory application has no taskbar entry, and neither have its windows; a regular one's
    // alert, its only window here, has one. (A GTK message dialog skips the taskbar unless told.)
    gtk_window_set_skip_taskbar_hint(window, accessory ? TRUE : FALSE);
    MappedContext context{reportTo, activate};
    g_signal_connect(dialog, "map-event", G_CALLBACK(announceOnceMapped), &context);

    // Runs a nested main loop until OK is pressed or the window is closed; the response is not needed.
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);

    // Let the unmap and destroy reach the display server before leaving, so the window is gone when
    // the parent goes on (and exits).
    while (gtk_events_pending() != FALSE) {
        (void)gtk_main_iteration();
    }
    _exit(0);
}

// Shows the alert's dialog from a child process (see the top of this file); false when it was not on
// screen within displayOpenLimit, could not be shown at all, or went away without being dismissed
// (its child killed, or its display lost). Returns once the dialog is gone.
// Every path reaps the child; none leaves a descriptor open.
bool shownInChild(const Alert& alert) {
    // Read here, before the fork: the child only shows what the parent decided.
    const std::string title = Bundle::main().displayName();
    const Application& application = Application::shared();
    const bool accessory = application.activationPolicy() != ActivationPolicy::regular;
    const bool activate = application.activated();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        readEnd.reset();
        showInChild(alert, title, accessory, activate, writeEnd.get(), parent);
    }
    writeEnd.reset();

    // End of file without a byte: no display, or the child died before the dialog was mapped.
    char report = 0;
    const bool shown = readableWithin(readEnd.get(), displayOpenLimit) &&
                       posix::readAll(readEnd.get(), &report, 1).count == 1 && report == dialogShown;
    if (!shown) {
        // Still connecting or building the window, or already ending. The child has not been waited
        // for yet, so it keeps its process identifier, and the kill cannot reach another process.
        (void)kill(child, SIGKILL);
    }
    // Unbounded once the dialog is on screen: the user dismisses it when they like. Otherwise bounded:
    // SIGKILL is on its way. ECHILD: the program ignores SIGCHLD and the kernel reaped the child itself,
    // and how the dialog ended is not known.
    int status = 0;
    const pid_t waited = posix::retryOnInterrupt([child, &status] { return waitpid(child, &status, 0); });
    // A dismissed dialog ends its child with status 0. A child killed by a signal, or ended by GDK when
    // the display connection broke, took the dialog with it before the user read it: the message still
    // has to reach somebody.
    const bool dismissed = waited != child || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return shown && dismissed;
}

} // namespace

void Alert::runModal() {
    if (!shownInChild(*this)) {
        // A closed or broken standard error leaves nobody to tell: a failed write is let go.
        const std::string text = messageText + "\n" + informativeText + "\n";
        (void)posix::writeAll(STDERR_FILENO, text.data(), text.size());
    }
}

} // namespace platform
