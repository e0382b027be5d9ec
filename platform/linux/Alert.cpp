// The alert on Linux: a GTK 3 message dialog when a display can be opened, standard error otherwise.
//
// Only Remove Kiv links this file, and GTK is first touched inside runModal(): a program that never
// shows an alert never connects to a display server.

#include "platform/Alert.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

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

} // namespace

void Alert::runModal() {
    // gtk_init_check returns false, without printing, when no display can be opened (no DISPLAY or
    // WAYLAND_DISPLAY, or a server that refuses us). GTK's own command-line options are not offered:
    // the program reads no arguments.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        writeToStandardError(messageText + "\n" + informativeText + "\n");
        return;
    }

    // The desktop platform's default alert: a warning with one acknowledging button. "%s" keeps a
    // per cent sign in either text from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                               "%s", messageText.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informativeText.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Remove Kiv");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // There is no parent window to stay in front of; keep-above is what puts the alert in front of
    // other programs' windows.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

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
