/*
 * Shows the toolkit's log messages in message boxes under the application's display name; both
 * handlers ignore the title they are passed.
 */
#include "ui/log_boxes.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

namespace ui {

wxString ProgramLogBoxes::title() { return wxTheApp ? wxTheApp->GetAppDisplayName() : wxString("Vintrel"); }

wxString ProgramLogBoxes::joinedText(const wxArrayString& messages) {
    wxString text;
    for (const wxString& message : messages) {
        // Tests the text so far, so an empty first message puts no blank lines at the top.
        if (!text.empty()) text += "\n\n";
        text += message;
    }
    return text;
}

void ProgramLogBoxes::DoShowSingleLogMessage(const wxString& message, const wxString&, int style) {
    wxMessageBox(message, title(), wxOK | style);
}

void ProgramLogBoxes::DoShowMultipleLogMessages(const wxArrayString& messages, const wxArrayInt&, const wxArrayLong&,
                                                const wxString&, int style) {
    wxMessageBox(joinedText(messages), title(), wxOK | style);
}

// SetActiveTarget hands back the previous target, which is then the caller's to delete.
void useProgramLogBoxes() { delete wxLog::SetActiveTarget(new ProgramLogBoxes); }

}  // namespace ui
