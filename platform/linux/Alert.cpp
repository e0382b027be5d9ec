// The alert on Linux: a GTK 3 message dialog when a display can be opened, standard error otherwise.
//
// Only Remove Kiv links this file, and GTK is first touched inside runModal(): a program that never
// shows an alert never connects to a display server.
//
// Opening the display is bounded. GTK connects synchronously and without a time-out, so a server that
// accepts the connection and then never answers (a frozen X server, a stalled forwarded display)
// would keep gtk_init_check waiting forever, with nothing shown. The opening is therefore tried first
// in a child process, and GTK is initialised here only once the child has reported success within
// displayOpenLimit; otherwise the child is killed and the alert goes to standard error. A child, and
// not a probe of our own or a thread, because:
//  - the child does exactly what GTK does here: the same backend choice (Wayland or X11, GDK_BACKEND),
//    the same reading of DISPLAY and its transports, the same authorisation and the round trips GTK
//    makes while it sets the display up. A hand-written X connection set-up would repeat all of that
//    and could still pass a server on which GTK then stalls, or refuse one that GTK can use;
//  - a call blocked inside Xlib cannot be abandoned from within the process: no thread can be
//    cancelled out of it, GTK is to be initialised on the main thread, and after an interrupted
//    connect GTK's state is unknown. A child process can simply be killed.
// The price is one more connection, tens of milliseconds, on a path that shows one alert. The child
// is forked from a program that runs no other thread at this point (Remove Kiv on its failure path),
// so GTK may run in it; should a lock of another thread ever stall it, the time-out ends it like an
// unanswering display.

#include "platform/Alert.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/FileDescriptor.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

using linux_detail::FileDescriptor;

// How long the display may take to open: long enough for a loaded machine or a remote display, short
// enough that a user in front of a dead one still gets the message in a few seconds.
constexpr std::chrono::milliseconds displayOpenLimit{5000};

// Writes all of `text` to standard error. A closed or broken standard error leaves nobody to tell, so
// a failed write ends the attempt quietly.
void writeToStandardError(const std::string& text) {
    const char* next = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        const ssize_t written = write(STDERR_FILENO, next, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        next += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

// Waits until `fd` is readable or has reached end of file, for at most `limit`; false when the time
// ran out. EINTR is retried with the time that is left.
bool readableWithin(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready =
            poll(&entry, 1, static_cast<int>(std::max<decltype(left.count())>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Whether GTK opens its display within displayOpenLimit, tried in a child process (see the top of
// this file). Every path reaps the child; none leaves a descriptor open.
bool displayOpensInTime() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        // The child's one job: open the display as GTK would, say whether that worked, and leave at
        // once. _exit: no atexit handler or static destructor of the parent's runs twice.
        readEnd.reset();
        const char opened = gtk_init_check(nullptr, nullptr) != FALSE ? 1 : 0;
        ssize_t written = 0;
        do {
            written = write(writeEnd.get(), &opened, 1);
        } while (written < 0 && errno == EINTR);
        _exit(0);
    }
    writeEnd.reset();

    char opened = 0;
    bool answered = false;
    if (readableWithin(readEnd.get(), displayOpenLimit)) {
        ssize_t count = 0;
        do {
            count = read(readEnd.get(), &opened, 1);
        } while (count < 0 && errno == EINTR);
        answered = count == 1; // end of file without a byte: the child died
    } else {
        // Still connecting. The child held its end of the pipe when the time ran out, so it had not
        // ended, and, not waited for yet, it keeps its process identifier.
        (void)kill(child, SIGKILL);
    }
    // Bounded: the child has reported and exits at once, or it has died, or SIGKILL is on its way.
    // ECHILD: the program ignores SIGCHLD and the kernel reaped the child itself.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answered && opened == 1;
}

// Once the dialog is on screen: an activated application's window comes to the front with the
// keyboard focus, so that Return presses OK at once. Without a window manager nobody else gives a
// window the focus; with one, this asks it to. Only a mapped window can take the focus, hence the
// map event; only the first, so that a window the user has put away later stays where it is.
gboolean presentOnceMapped(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(presentOnceMapped), data);
    gtk_window_present(GTK_WINDOW(widget));
    return FALSE; // let other handlers see the event too
}

} // namespace

void Alert::runModal() {
    // gtk_init_check returns false, without printing, when no display can be opened (no DISPLAY or
    // WAYLAND_DISPLAY, or a server that refuses us). GTK's own command-line options are not offered:
    // the program reads no arguments.
    if (!displayOpensInTime() || gtk_init_check(nullptr, nullptr) == FALSE) {
        writeToStandardError(messageText + "\n" + informativeText + "\n");
        return;
    }

    // The desktop platform's default alert: a warning with one acknowledging button. "%s" keeps a
    // per cent sign in either text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                               "%s", messageText.c_str());
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
    // Titled after the running application, as the desktop platform names an alert's owner.
    gtk_window_set_title(window, Bundle::main().displayName().c_str());
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // There is no parent window to stay in front of; keep-above is what puts the alert in front of
    // other programs' windows.
    gtk_window_set_keep_above(window, TRUE);

    const Application& application = Application::shared();
    // An accessory application has no taskbar entry, and neither have its windows; a regular one's
    // alert, its only window here, has one. (A GTK message dialog skips the taskbar unless told.)
    gtk_window_set_skip_taskbar_hint(
        window, application.activationPolicy() != ActivationPolicy::regular ? TRUE : FALSE);
    if (application.activated()) {
        g_signal_connect(dialog, "map-event", G_CALLBACK(presentOnceMapped), nullptr);
    }

    // Runs a nested main loop until OK is pressed or the window is closed; the response is not needed.
    (void)gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);

    // Let the unmap and destroy reach the display server before returning, so the window is gone
    // when the caller goes on (and exits).
    while (gtk_events_pending() != FALSE) {
        (void)gtk_main_iteration();
    }
}

} // namespace platform
