#pragma once
// The toolkit's log messages (wxLogError, wxLogWarning, wxLogMessage) shown
// in boxes titled with the program's name alone, where the toolkit's own log
// target writes "<name> Error" or "<name> Warning".
#include <wx/generic/logg.h>
#include <wx/log.h>
#include <wx/string.h>

namespace ui {

class ProgramLogBoxes : public wxLogGui {
public:
    // The title of every box: the program's name as the user reads it.
    static wxString title();
    // The text of one box for the messages of one flush, in logged order.
    static wxString joinedText(const wxArrayString& messages);

private:
    void DoShowSingleLogMessage(const wxString& message, const wxString& title, int style) override;
    void DoShowMultipleLogMessages(const wxArrayString& messages, const wxArrayInt& severities,
                                   const wxArrayLong& times, const wxString& title, int style) override;
};

// Makes ProgramLogBoxes the active log target (the previous one is deleted).
void useProgramLogBoxes();

}  // namespace ui
