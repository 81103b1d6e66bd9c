#pragma once
// A "--gui-test" section as a table of named steps, run in order by one
// loop: each row does its action, then its check is recorded as a PASS or
// FAIL line under the row's label, so a failing step names itself and a new
// step is one row. A row whose `when` says no is passed over without a line.
#include <functional>
#include <utility>
#include <vector>

#include <wx/string.h>

namespace selftest {

struct GuiStep {
    GuiStep(wxString label, std::function<void()> action, std::function<bool()> check = {},
            std::function<wxString()> more = {}, std::function<bool()> when = {})
        : label(std::move(label)),
          action(std::move(action)),
          check(std::move(check)),
          more(std::move(more)),
          when(std::move(when)) {}

    wxString label;                  // the PASS/FAIL line's text
    std::function<void()> action;    // empty: the row only checks
    std::function<bool()> check;     // empty: the row only acts, and records nothing
    std::function<wxString()> more;  // what the line adds to the label, read after the check
    std::function<bool()> when;      // empty: always
};

void runSteps(const std::vector<GuiStep>& steps);

}  // namespace selftest
