// The file and folder choosers of wx's GTK port, answered by the test modes.
#include "selftest/dialog_script.h"

#include <memory>

#include <gtk/gtk.h>

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/timer.h>

namespace selftest {

namespace {

// Accepts a shown file or folder chooser once it has taken over its path.
// A chooser still loading its folder has no file yet: GTK ignores an answer
// then, and a folder chooser answered without one ends in a crash of the
// toolkit. So the timer waits until the chooser names the queued path (or,
// after a few tries, any file) and repeats the answer until the chooser has
// closed (the hook then deletes this timer); a chooser that never names a file
// is cancelled after about 15 s, so that the run goes on and reports it.
class ChooserAnswer : public wxTimer {
public:
    ChooserAnswer(wxDialog* dialog, std::filesystem::path path) : dialog_(dialog), path_(std::move(path)) {}
    void Notify() override {
        GtkWidget* widget = dialog_->GetHandle();
        if (!widget || !dialog_->IsModal()) return;
        ++tries_;
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget));
        const bool named = chosen && (std::filesystem::path(chosen) == path_ || tries_ > kExactTries);
        g_free(chosen);
        if (named) {
            gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        } else if (tries_ > kTries) {
            gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
            return;
        }
        StartOnce(kRepeatMs);
    }

private:
    static constexpr int kExactTries = 10;
    static constexpr int kTries = 100;
    static constexpr int kRepeatMs = 150;
    wxDialog* dialog_;
    std::filesystem::path path_;
    int tries_ = 0;
};

}  // namespace

int answerChooser(wxDialog* dialog, const std::filesystem::path& path, std::unique_ptr<wxTimer>& answer) {
    if (auto* chooser = dynamic_cast<wxFileDialog*>(dialog)) {
        if (GtkWidget* widget = chooser->GetHandle())
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(widget), FALSE);
    }
    // A chooser takes over a path only while it shows; a one-shot timer (a
    // chain of calls after events would starve GLib) accepts it once it did.
    answer = std::make_unique<ChooserAnswer>(dialog, path);
    answer->StartOnce(150);
    return wxID_NONE;
}

}  // namespace selftest
