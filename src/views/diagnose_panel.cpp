/*
 * Lets the user analyse the mod tools' logs, read the findings and pass them on. runAnalysis
 * starts the engine on a worker through task_, and result, failure and cancel all come back
 * through analysed, which replaces report_ and has showReport fill the list. From then on a list
 * row's number is the index into report_->findings, and the details, the link and the question for
 * AI Repair are looked up that way. The wording and the saved bytes come from diagview; this code
 * holds the controls, the clipboard, the file writing and the messages.
 */
#include "views/diagnose_panel.h"

#include <fstream>
#include <mutex>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/wupdlock.h>

#include "foundation/helpers.h"
#include "platform/fs.h"
#include "platform/openurl.h"
#include "platform/pathtext.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/job_read.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/clear_logs_dialog.h"
#include "views/diagnose_texts.h"

using diagview::tr;

namespace {

using ui::utf8;

// Guards fileOpener. Both are statics inside functions, so they are made on first use and do not
// depend on the order in which source files are initialised.
std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}
std::function<bool(const std::filesystem::path&)>& fileOpener() {
    static std::function<bool(const std::filesystem::path&)> f;
    return f;
}

// An installed opener takes the place of the platform's. It runs with the mutex held, so it must
// not call setFileOpener itself; the lock is gone again before platform::openFile is called.
bool openFile(const std::filesystem::path& file) {
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        if (fileOpener()) return fileOpener()(file);
    }
    return platform::openFile(file);
}

// A report of one finding: the analysis was stopped by `error`.
std::shared_ptr<const DiagnosticReport> stoppedReport(const std::string& error) {
    // A failure is turned into an ordinary report, so it is listed, copied and saved like any
    // other. Severity 3 is what findingsInfoLine counts as an error: the information line then
    // tells of 1 error and 0 warnings.
    auto report = std::make_shared<DiagnosticReport>();
    DiagnosticFinding f;
    f.severity = 3;
    f.rule = "engine.exception";
    f.category = "Program";
    f.title = diagview::tr("The analysis was stopped by an error").utf8_string();
    f.detail = error;
    report->findings.push_back(std::move(f));
    return report;
}

}  // namespace

// An empty function brings back platform::openFile, because openFile tests for it on each call.
void DiagnosePanel::setFileOpener(std::function<bool(const std::filesystem::path&)> opener) {
    std::lock_guard<std::mutex> lock(openerMutex());
    fileOpener() = std::move(opener);
}

DiagnosePanel::DiagnosePanel(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    // Stands in until setInstallation brings the real folder, so an analysis or "Open the log"
    // before that does not work on an empty path.
    installation_.gameDir = noGameFolderPlaceholder();
    auto D = [this](int n) { return FromDIP(n); };
    auto* column = new wxBoxSizer(wxVERTICAL);

    // For the buttons whose handlers take the event. The analyse button is bound apart, since
    // runAnalysis has no event argument and is also called from outside.
    auto button = [this](const char* label, void (DiagnosePanel::*handler)(wxCommandEvent&)) {
        auto* b = new wxButton(this, wxID_ANY, tr(label));
        b->Bind(wxEVT_BUTTON, handler, this);
        return b;
    };
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    analyseButton_ = new wxButton(this, wxID_ANY, tr("Analyse logs"));
    analyseButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { runAnalysis(); });
    copyButton_ = button("Copy report", &DiagnosePanel::onCopyReport);
    saveButton_ = button("Save report...", &DiagnosePanel::onSaveReport);
    auto* openLog = button("Open the log", &DiagnosePanel::onOpenLog);
    auto* clearLogs = button("Clear logs...", &DiagnosePanel::onClearLogs);
    clearLogs->SetToolTip(
        tr("Shows the known log files and how much space they take. Nothing is deleted until you approve it."));
    row->Add(analyseButton_, 0, wxRIGHT, D(6));
    row->Add(copyButton_, 0, wxRIGHT, D(6));
    row->Add(saveButton_, 0, wxRIGHT, D(6));
    row->Add(openLog, 0, wxRIGHT, D(6));
    row->Add(clearLogs, 0);
    column->Add(row, 0, wxLEFT | wxRIGHT | wxTOP, D(10));

    infoText_ = new wxStaticText(this, wxID_ANY, tr("Reads the logs in the game folder. Nothing is sent from this computer."),
                                 wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
    column->Add(infoText_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));
    progressRow_ = new ui::ProgressRow(this);
    column->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    list_->SetName(tr("Findings"));
    list_->AppendColumn(tr("Status"), wxLIST_FORMAT_LEFT, D(70));
    list_->AppendColumn(tr("Area"), wxLIST_FORMAT_LEFT, D(100));
    list_->AppendColumn(tr("Finding"), wxLIST_FORMAT_LEFT, D(420));
    list_->AppendColumn(tr("Count"), wxLIST_FORMAT_RIGHT, D(60));
    list_->AppendColumn(tr("Source"), wxLIST_FORMAT_LEFT, D(240));
    // Columns count from 0, so this is "Finding", the one with the longest texts.
    ui::stretchColumn(list_, 2, 200);
    ui::showRowTips(list_);
    column->Add(list_, 3, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    askButton_ = button("Ask AI Repair...", &DiagnosePanel::onAskAiRepair);
    askButton_->SetToolTip(tr("Opens AI Repair with the selected finding as the question. The lines around it are "
                              "sent with it. Nothing is sent until you choose to."));
    column->Add(askButton_, 0, wxLEFT | wxRIGHT | wxTOP, D(10));

    // The explanation and the advice are sentences: they wrap at the view's
    // width (a long log line of the excerpt wraps too).
    details_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2 | wxTE_WORDWRAP);
    details_->SetName(tr("Details"));
    details_->SetFont(ui::monoFont(this));
    column->Add(details_, 2, wxEXPAND | wxALL, D(10));
    SetSizer(column);

    // Copy and Save need a report and go on in analysed; they stay on after that, since report_ is
    // replaced but not cleared. Ask needs a selected row and follows the selection.
    copyButton_->Disable();
    saveButton_->Disable();
    askButton_->Disable();

    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { showFinding(e.GetIndex()); });
    // When the selection moves from one row to another, the old row's event must not switch off
    // what showFinding turned on for the new one. The button therefore goes off only when no row
    // is selected.
    list_->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) {
        if (ui::selectedRow(list_) < 0) askButton_->Disable();
    });
    list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) { openLink(e.GetIndex()); });
    ui::onRowDoubleClick(list_, [this](long row) { openLink(row); });

    // Made after the progress row, which it takes as an argument.
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { analyseButton_->Enable(!task_->busy()); };
}

DiagnosePanel::~DiagnosePanel() {
    // The analysis only reads: it is left to its own worker.
    task_->cancel();
    // Ends the task while the panel's controls still exist: the child windows are destroyed later,
    // by the base class, and the task's callbacks use the list, the buttons and the row.
    task_.reset();
    askAiRepair = nullptr;
}

// A running analysis is not touched by this: it works on the copy of the folder it took at its
// start.
void DiagnosePanel::setInstallation(const InstallationContext& context) { installation_ = context; }

// The label cuts a long text off with an ellipsis, so the tooltip carries the whole of it.
void DiagnosePanel::setInfo(const wxString& text) {
    infoText_->SetLabel(text);
    infoText_->SetToolTip(text);
}

// ---- the analysis

void DiagnosePanel::runAnalysis() {
    if (task_->busy()) return;
    // Copied for the worker, which may go on reading after a cancel, when the installation has
    // changed or the panel is gone.
    const std::filesystem::path gameDir = installation_.gameDir;
    using Report = std::shared_ptr<const DiagnosticReport>;
    // Cancel, Esc and closing the window leave a log that is still being read
    // to the read's own worker.
    const bool started = task_->start<std::optional<Report>>(
        tr("Analysing..."),
        [gameDir](ui::ViewTask::Job& job) {
            // There are two layers: the job waits for the read and can let it go, the read runs
            // the engine. The progress function is captured by value because a read that was let
            // go can outlast the job it came from. An optional without a value is how a cancelled
            // read reaches analysed.
            return ui::readOrAbandon<Report>(
                job.cancel, [gameDir, progress = job.progress](const std::atomic<bool>& stop) -> Report {
                    try {
                        return std::make_shared<const DiagnosticReport>(DiagnosticEngine::run(
                            gameDir,
                            [&progress, &stop](const std::string& text) {
                                // An analysis let go says nothing more: the row may show the next one.
                                if (!stop.load()) progress({0, 0, text});
                            },
                            stop));
                    } catch (const std::exception& e) {
                        // Caught inside the read, so an engine error arrives as a finished report.
                        // The error callback below is for what fails outside this try, and it
                        // makes the same kind of report.
                        return stoppedReport(e.what());
                    }
                });
        },
        [this](std::optional<Report> report) { analysed(std::move(report)); },
        [this](const std::string& error) { analysed(stoppedReport(error)); });
    // The row right under the line says what runs; the line keeps what the list shows.
    if (!started) setInfo(tr("Wait until the analysis that is running has finished, then try again."));
}

// Runs when the task has ended. An empty optional means cancelled, so the list, the details and
// report_ are left as they were and only the information line changes.
void DiagnosePanel::analysed(std::optional<std::shared_ptr<const DiagnosticReport>> report) {
    if (!report) {
        // The last report stays.
        setInfo(tr("Cancelled."));
        return;
    }
    report_ = std::move(*report);
    copyButton_->Enable();
    saveButton_->Enable();
    showReport();
}

// Rows are added in the order of report_->findings and must stay so: showFinding, openLink and
// selectedFinding use the row number as index without any other link between the two.
void DiagnosePanel::showReport() {
    {
        // Holds back repainting while the rows are rebuilt. The inner block ends it before the
        // first row is selected.
        wxWindowUpdateLocker freeze(list_);
        list_->DeleteAllItems();
        details_->Clear();
        // Clearing the list leaves nothing selected, so there is no finding to ask about until a
        // row is selected again.
        askButton_->Disable();
        if (report_) {
            for (const auto& f : report_->findings) {
                const diagview::FindingRow r = diagview::findingRow(f);
                const long i = list_->InsertItem(list_->GetItemCount(), r.status);
                list_->SetItem(i, 1, r.area);
                list_->SetItem(i, 2, r.finding);
                list_->SetItem(i, 3, r.count);
                list_->SetItem(i, 4, r.source);
                ui::setRowTone(list_, i, r.tone);
            }
        }
    }
    setInfo(diagview::findingsInfoLine(report_ ? report_->findings : std::vector<DiagnosticFinding>{}));
    // Selecting the first row raises the selection event, and showFinding then fills the details
    // and enables the Ask button. With no findings both stay cleared.
    if (list_->GetItemCount() > 0)
        list_->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
}

// The pointer leads into report_ and is good only until the next analysis replaces it, so callers
// use it at once and do not keep it. Null means no report or no selected row.
const DiagnosticFinding* DiagnosePanel::selectedFinding() const {
    const long row = ui::selectedRow(list_);
    if (!report_ || row < 0 || static_cast<std::size_t>(row) >= report_->findings.size()) return nullptr;
    return &report_->findings[static_cast<std::size_t>(row)];
}

void DiagnosePanel::showFinding(long row) {
    // The row comes from a list event or a double click, so it is checked against the report
    // before use; -1, for no row, ends here too.
    if (!report_ || row < 0 || static_cast<std::size_t>(row) >= report_->findings.size()) return;
    askButton_->Enable();
    // ChangeValue sets the text without sending a text event. The next line scrolls back to the
    // top, so a long excerpt does not hide the title.
    details_->ChangeValue(utf8(diagview::detailsText(report_->findings[static_cast<std::size_t>(row)])));
    details_->ShowPosition(0);
}

void DiagnosePanel::openLink(long row) {
    if (!report_ || row < 0 || static_cast<std::size_t>(row) >= report_->findings.size()) return;
    const std::string& url = report_->findings[static_cast<std::size_t>(row)].url;
    // Only web pages are opened; when no browser starts, the address is shown to copy.
    if (!url.empty()) ui::openWebPageOrSay(this, url, tr("Troubleshooting"));
}

// ---- report, log, clear logs, AI Repair

void DiagnosePanel::onCopyReport(wxCommandEvent&) {
    if (!report_) return;
    // The clipboard can be held by another program. Nothing is copied then, and the information
    // line does not say that it was.
    if (!wxTheClipboard->Open()) return;
    // The clipboard takes ownership of the data object, so it is not deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(utf8(DiagnosticEngine::toText(*report_))));
    wxTheClipboard->Close();
    setInfo(tr("The report was copied (user name and computer name removed)."));
}

void DiagnosePanel::onSaveReport(wxCommandEvent&) {
    if (!report_) return;
    wxFileDialog dialog(this, tr("Save troubleshooting report"), wxString(), "vintrel_rapport.txt",
                        diagview::reportFileFilter(), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    // The filter index goes along with the path because either can choose JSON. The path travels
    // as UTF-8, so names outside ASCII survive the conversion.
    saveReport(platform::pathFromUtf8(dialog.GetPath().utf8_string()), dialog.GetFilterIndex());
}

bool DiagnosePanel::saveReport(const std::filesystem::path& file, int filterIndex) {
    if (!report_) return false;
    // Built before the file is opened: opening truncates, so an error while the report is made
    // leaves an existing file as it was.
    const std::string bytes = diagview::reportBytes(*report_, diagview::savesAsJson(filterIndex, file));
    bool ok = false;
    {
        // Binary mode keeps the bytes as they were built, without line-end translation. The inner
        // block closes the file before a message box can appear.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Writes are buffered, so a full disk may show only when the buffer is flushed. The
            // stream's state is therefore read after the flush.
            out.flush();
            ok = static_cast<bool>(out);
        }
    }
    if (!ok) {
        wxMessageDialog box(this, tr("Could not save the report."), tr("Error"), wxOK | wxICON_ERROR);
        box.ShowModal();
        return false;
    }
    setInfo(tr("The report was saved: ") + wxString::FromUTF8(platform::utf8OfPath(file)));
    return true;
}

void DiagnosePanel::onOpenLog(wxCommandEvent&) {
    // safeJoin can give no path. That case, a missing log and something that is not a plain file
    // all end in the same message.
    const auto path = safeJoin(installation_.gameDir, "RagePluginHook.log");
    platform::FileStatus st;
    // lstat: a link in the log's place is not followed.
    if (path && platform::statPath(*path, st, platform::Follow::no) == 0 && st.isFile()) {
        openFile(*path);
        return;
    }
    wxMessageDialog box(this, tr("RagePluginHook.log does not exist in the game folder."), tr("Log not found"),
                        wxOK | wxICON_INFORMATION);
    box.ShowModal();
}

void DiagnosePanel::onClearLogs(wxCommandEvent&) { showClearLogs(this, installation_.gameDir); }

void DiagnosePanel::onAskAiRepair(wxCommandEvent&) {
    const DiagnosticFinding* f = selectedFinding();
    // With no row selected, or before the main window has installed its function, the button does
    // nothing. Calling an empty std::function would throw.
    if (!f || !askAiRepair) return;
    askAiRepair(diagview::aiQuestion(*f), diagview::aiContext(*f));
}
