/*
 * Writes a report on the running main window, then closes that window. It lets the event loop turn
 * first, opens the report, finds the page book and the side menu, and logs what the window shows.
 * It then selects each page in turn and notes whether the page is shown and whether the menu row
 * has followed. Lines are written unflushed, so both ways out call closeReport before they close
 * the frame.
 */
#include "selftest/self_test.h"

#include <wx/app.h>
#include <wx/config.h>
#include <wx/frame.h>
#include <wx/simplebook.h>

#include "selftest/test_ops.h"
#include "selftest/test_report.h"
#include "ui/control_helpers.h"
#include "ui/side_menu.h"

namespace selftest {

void runSelfTest(wxFrame* frame, const std::filesystem::path& reportPath) {
    // The start-up work posted after the first turn of the loop runs first.
    ticks(15);
    // The 15 ticks sleep at least 300 ms in all; settling then flushes waiting log messages, so
    // their effect is in place before anything is read.
    settle();
    writeReportHeader(reportPath, "self-test");
    writeUnflushed("title: " + frame->GetTitle());
    writeUnflushed("game folder shown: " + firstTextValue(frame));
    wxSimplebook* book = findPageBook(frame);
    ui::SideMenu* menu = findSideMenu(frame);
    if (!book || !menu) {
        writeUnflushed("FAILED: no views");
        closeReport();
        frame->Close(true);
        return;
    }
    wxWindow* first = book->GetPageCount() > 0 ? book->GetPage(0) : nullptr;
    writeUnflushed(wxString("views enabled: ") + (first && first->IsEnabled() ? "yes" : "no"));
    const int selected = book->GetSelection();
    // With no page selected the index is wxNOT_FOUND, which is negative and would become a huge
    // page number in the cast, so it is tested first.
    writeUnflushed("view at start: " +
                   (selected == wxNOT_FOUND ? wxString() : book->GetPageText(static_cast<std::size_t>(selected))));
    writeUnflushed("dpi awareness: " + dpiAwarenessName(frame) + wxString::Format(", window dpi %d", frame->GetDPI().y));
    for (int field = 0; field < 3; ++field)
        writeUnflushed(wxString::Format("status bar %d: ", field) + statusFieldText(frame, field));
    wxString rows;
    for (int row = 0; row < rowCount(menu); ++row) {
        if (row > 0) rows << ", ";
        rows << rowText(menu, row);
    }
    writeUnflushed("side menu: " + rows);
    for (std::size_t i = 0; i < book->GetPageCount(); ++i) {
        book->SetSelection(i);  // with the page-change events, as a user's choice
        if (wxTheApp) wxTheApp->Yield(true);
        wxWindow* current = book->GetCurrentPage();
        wxString line = wxString::Format("view %zu: ", i) + book->GetPageText(i) + " - " +
                        (current && current->IsShown() ? "shown" : "NOT SHOWN");
        if (ui::selectedRow(menu) != static_cast<long>(i)) line += " - SIDE MENU NOT IN STEP";
        writeUnflushed(line);
    }
    wxString saved;
    // Get(false) does not create a configuration object when there is none; the saved folder is
    // then reported as empty.
    if (wxConfigBase* config = wxConfigBase::Get(false)) config->Read("/GameDir", &saved, wxString());
    writeUnflushed("saved game folder: " + saved);
    writeUnflushed("translated 'Settings': " + tr("Settings"));
    writeUnflushed(dialogCountsLine());
    writeUnflushed(report().failed != 0 ? "FAILED" : "OK");
    closeReport();
    frame->Close(true);
}

}  // namespace selftest
