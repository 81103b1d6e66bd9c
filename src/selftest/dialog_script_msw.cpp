// The file and folder choosers of wx's Windows port, answered by the test
// modes: the system's dialogs run their own message loop, so the answer is
// given without showing them (wx's choosers return the path set on them).
#include "selftest/dialog_script.h"

#include <memory>

#include <wx/dialog.h>
#include <wx/timer.h>

namespace selftest {

int answerChooser(wxDialog*, const std::filesystem::path&, std::unique_ptr<wxTimer>& answer) {
    answer.reset();
    return wxID_OK;
}

}  // namespace selftest
