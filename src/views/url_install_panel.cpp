/*
 * Takes a mod from a link, a local file or a folder to an installed state, one background job at a
 * time. startPrepare sends the source to a worker, and prepared shows the result: a staged package
 * goes straight to showOivPlan, while classified contents pass through the variant questions to
 * startPlan, planned and showPlan. onInstall then leads through installChecked to a plain install
 * or to the package's preview, question and run, and both end in installFinished. The handlers
 * share prepared_, selection_, checkErrors_ and pageLink_, which resetView clears together.
 * Workers get copies of paths and selections plus shared pointers, so the panel may change its own
 * members while a job runs.
 */
#include "views/url_install_panel.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <wx/choicdlg.h>
#include <wx/clipbrd.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/gamedir.h"
#include "install/classifier.h"
#include "install/mod_install_steps.h"
#include "install/mod_site.h"
#include "install/plan.h"
#include "platform/openurl.h"
#include "platform/pathtext.h"
#include "repair/oiv_install.h"
#include "repair/run_result.h"
#include "rpf/oiv_apply.h"
#include "snapshots/snapshot_manager.h"
#include "ui/control_helpers.h"
#include "ui/drawn_list.h"
#include "ui/mnemonics.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "views/severity.h"

namespace {

using ui::tr;
using ui::utf8;

// An engine's progress as the job's row shows it.
installer::Progress progressOf(ui::ViewTask::Job& job) {
    // The returned function holds the job by reference, so it must not outlive the job. It is made
    // inside the worker's function and used only for the call it is passed to.
    return [&job](std::uint64_t done, std::uint64_t total, const std::string& text) {
        job.progress({done, total, text});
    };
}

// The last part of a path written with "/" or "\".
wxString lastPart(const std::filesystem::path& path) { return utf8(platform::utf8OfPath(path.filename())); }

}  // namespace

// The order matters: createControls makes progressRow_, which ViewTask takes, and resetView needs
// both the controls and the task state that updateControls reads.
UrlInstallPanel::UrlInstallPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    // Until setInstallation is called the folder is a placeholder, so preparing and planning have
    // a path to work with. Installing is refused separately, by the game state tested in
    // onInstall.
    installation_.gameDir = noGameFolderPlaceholder();
    createControls();
    task_ = std::make_unique<ui::ViewTask>(this, progressRow_);
    task_->onBusyChanged = [this] { updateControls(); };
    resetView();
}

UrlInstallPanel::~UrlInstallPanel() {
    // A preparation or an installation stops early (an installation is rolled back).
    task_->cancel();
    // Dropped by hand while the panel's members and child controls still exist, since the task's
    // callbacks reach them through this.
    task_.reset();
}

// Stores the context and nothing more. A running job keeps the paths it copied at its start, and
// onInstall compares the folder again before it goes on.
void UrlInstallPanel::setInstallation(const InstallationContext& context) { installation_ = context; }

// Maps the numeric kind of a prepared mod to the text that starts its info line. A kind outside 0
// to 3 gives an empty string.
wxString UrlInstallPanel::sourceKindLabel(const PreparedMod& mod) {
    switch (mod.info.kind) {
    case 0: return installview::siteName();
    case 1: return tr("Direct link");
    case 2: return tr("Local file");
    case 3: return tr("Local folder");
    default: return wxString();
    }
}

// Builds one notebook page filled by a report list and returns the list. Column widths are given
// in DIP and scaled here. stretch is the zero-based index of the column handed to stretchColumn,
// so the 3 passed for the checks means Details.
wxListCtrl* UrlInstallPanel::makeListPage(const wxString& title,
                                          const std::vector<std::pair<const char*, int>>& columns, int stretch) {
    auto* page = new wxPanel(pages_, wxID_ANY);
    auto* list = new wxListCtrl(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    for (std::size_t i = 0; i < columns.size(); ++i)
        list->AppendColumn(tr(columns[i].first), wxLIST_FORMAT_LEFT, FromDIP(columns[i].second));
    ui::stretchColumn(list, stretch, 200);
    ui::showRowTips(list);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND);
    page->SetSizer(sizer);
    // The page count is read before this page is added, so it is 0 for the first page alone, and
    // that one becomes the selected page.
    pages_->AddPage(page, title, pages_->GetPageCount() == 0);
    return list;
}

// Creates every control, then the sizers, then the bindings. The controls start without a mod's
// contents; resetView puts in the texts for the empty state.
void UrlInstallPanel::createControls() {
    auto D = [this](int n) { return FromDIP(n); };
    auto* sizer = new wxBoxSizer(wxVERTICAL);

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(new wxStaticText(this, wxID_ANY, tr("URL or file:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(6));
    // Without wxTE_PROCESS_ENTER the field would not send wxEVT_TEXT_ENTER, which is bound to
    // onFetch so that Enter works like the Fetch button.
    linkField_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    linkField_->SetHint("https://" + installview::siteName() + "/vehicles/..." +
                        tr(" or a direct link to .zip/.dll/.asi"));
    top->Add(linkField_, 1, wxRIGHT, D(6));
    fetchButton_ = new wxButton(this, wxID_ANY, tr("Fetch"));
    top->Add(fetchButton_, 0, wxRIGHT, D(6));
    chooseFileButton_ = new wxButton(this, wxID_ANY, tr("Choose file..."));
    top->Add(chooseFileButton_, 0, wxRIGHT, D(6));
    chooseFolderButton_ = new wxButton(this, wxID_ANY, tr("Choose folder..."));
    top->Add(chooseFolderButton_, 0);
    sizer->Add(top, 0, wxEXPAND | wxALL, D(10));

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, tr("Mod"));
    // Controls inside a static box are made as children of the box itself and not of the panel, as
    // wxWidgets advises for wxStaticBoxSizer.
    wxWindow* boxParent = box->GetStaticBox();
    titleLabel_ = new wxStaticText(boxParent, wxID_ANY, wxString());
    wxFont titleFont = titleLabel_->GetFont();
    titleFont.SetPointSize(titleFont.GetPointSize() + 2);
    titleFont.SetWeight(wxFONTWEIGHT_BOLD);
    titleLabel_->SetFont(titleFont);
    box->Add(titleLabel_, 0, wxEXPAND | wxALL, D(4));
    infoLabel_ = new wxStaticText(boxParent, wxID_ANY, wxString());
    box->Add(infoLabel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(4));
    descriptionField_ = new wxTextCtrl(boxParent, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, D(70)),
                                       wxTE_MULTILINE | wxTE_READONLY);
    box->Add(descriptionField_, 0, wxEXPAND | wxALL, D(4));
    sizer->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, D(10));

    // The order of the makeListPage calls fixes the page numbers: 0 for files, 1 for checks, 2 for
    // skipped. resetView, prepared, showPlan and showOivPlan set titles and selection by these
    // numbers, so a new page belongs at the end.
    pages_ = new wxNotebook(this, wxID_ANY);
    // The column names are translated as the columns are made.
    filesList_ = makeListPage(tr("Files"),
                              {{wxTRANSLATE("File in the archive"), 260},
                               {wxTRANSLATE("Installed to"), 360},
                               {wxTRANSLATE("Status"), 190}},
                              1);
    // Details must stay column 3: onOpenInBrowser reads the link of an activated row from that
    // column.
    checksList_ = makeListPage(tr("Checks"),
                               {{wxTRANSLATE("Status"), 70},
                                {wxTRANSLATE("Area"), 110},
                                {wxTRANSLATE("Check"), 280},
                                {wxTRANSLATE("Details"), 420}},
                               3);
    skippedList_ = makeListPage(tr("Skipped"), {{wxTRANSLATE("File - reason"), 860}}, 0);
    sizer->Add(pages_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));

    detailsLabel_ = new wxStaticText(this, wxID_ANY, wxString());
    // Hidden until a row is selected; a hidden control takes no room in the sizer, so showDetails
    // calls Layout after each change.
    detailsLabel_->Hide();
    sizer->Add(detailsLabel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, D(10));
    sizer->AddSpacer(D(10));

    // The running job's row and the status line each have a line of their
    // own, so that a plan's status is whole at the smallest window size too.
    // The row takes the status line's place while a job runs.
    progressRow_ = new ui::ProgressRow(this);
    sizer->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));
    // wxST_NO_AUTORESIZE keeps a new text from resizing the label, so the sizer decides the width
    // and a long status is shortened in the middle.
    statusLabel_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                    wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    sizer->Add(statusLabel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    snapshotBox_ = new wxCheckBox(this, wxID_ANY, tr("Create a snapshot before installing"));
    bottom->Add(snapshotBox_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, D(12));
    bottom->AddStretchSpacer();
    openInBrowserButton_ = new wxButton(this, wxID_ANY, tr("Open in browser"));
    bottom->Add(openInBrowserButton_, 0, wxRIGHT, D(6));
    installButton_ = new wxButton(this, wxID_ANY, tr("Install"));
    bottom->Add(installButton_, 0);
    sizer->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, D(10));
    SetSizer(sizer);

    fetchButton_->Bind(wxEVT_BUTTON, &UrlInstallPanel::onFetch, this);
    linkField_->Bind(wxEVT_TEXT_ENTER, &UrlInstallPanel::onFetch, this);
    chooseFileButton_->Bind(wxEVT_BUTTON, &UrlInstallPanel::onChooseFile, this);
    chooseFolderButton_->Bind(wxEVT_BUTTON, &UrlInstallPanel::onChooseFolder, this);
    installButton_->Bind(wxEVT_BUTTON, &UrlInstallPanel::onInstall, this);
    // pageLink_ is read at the time of the click, so the button follows whichever mod or failed
    // source is shown then.
    openInBrowserButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { openLink(pageLink_); });
    checksList_->Bind(wxEVT_LIST_ITEM_ACTIVATED, &UrlInstallPanel::onOpenInBrowser, this);
    for (wxListCtrl* list : {filesList_, checksList_, skippedList_})
        list->Bind(wxEVT_LIST_ITEM_SELECTED, &UrlInstallPanel::onListSelected, this);
    pages_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &UrlInstallPanel::onPageChanged, this);
    Bind(wxEVT_SIZE, &UrlInstallPanel::onResize, this);
}

// Brings the enabled states in line with the task and the prepared mod. It runs when the task's
// busy state changes, and code that changes prepared_ or selection_ outside a job has to call it
// too. A null task_ counts as idle.
void UrlInstallPanel::updateControls() {
    // A job or the look for a running game before one.
    const bool busy = task_ && task_->busy();
    for (wxWindow* w : std::initializer_list<wxWindow*>{linkField_, fetchButton_, chooseFileButton_, chooseFolderButton_})
        w->Enable(!busy);
    const bool hasFiles = !selection_.files.empty();
    updateInstallButton();
    // The box applies to classified files only. A staged package leaves selection_.files empty, so
    // the box stays disabled for it.
    snapshotBox_->Enable(!busy && prepared_ && hasFiles);
    // The status line is shown exactly when the progress row is not. Layout runs only when that
    // changes, so an ordinary call does not move anything.
    const bool statusShown = !progressRow_->IsShown();
    if (statusLabel_->IsShown() != statusShown) {
        statusLabel_->Show(statusShown);
        Layout();
    }
}

// Install needs an idle task, a prepared mod and something to write: either selected files or a
// staged plan. With 0 selected files and a staged plan the button is on; with 0 files and no plan
// it is off.
void UrlInstallPanel::updateInstallButton() {
    const bool hasFiles = !selection_.files.empty();
    const bool staged = prepared_ && prepared_->stagedPlan;
    installButton_->Enable(!(task_ && task_->busy()) && prepared_ && (hasFiles || staged));
}

// Drops the current mod and returns every page to its empty state. It leaves the status line and
// the link field alone, so callers set those themselves, after this call if the text is to
// describe the outcome.
void UrlInstallPanel::resetView() {
    // The work folder is removed through the pointer before the pointer is let go. Resetting
    // prepared_ alone only gives up this panel's share, and another holder could keep the mod
    // alive.
    if (prepared_) prepared_->removeWorkFolder();
    prepared_.reset();
    selection_ = InstallSelection();
    checkErrors_ = 0;
    pageLink_.clear();
    titleLabel_->SetLabel(tr("No mod selected"));
    infoLabel_->SetLabel(tr("Paste a link to a mod on ") + installview::siteName() +
                         tr(", a direct link, or choose a downloaded file."));
    descriptionField_->Clear();
    descriptionField_->Hide();
    for (wxListCtrl* list : {filesList_, checksList_, skippedList_}) list->DeleteAllItems();
    pages_->SetPageText(0, tr("Files"));
    pages_->SetPageText(1, tr("Checks"));
    pages_->SetPageText(2, tr("Skipped"));
    showDetails(nullptr, -1);
    openInBrowserButton_->Hide();
    Layout();
    // Comes last because it works out the button states from prepared_ and selection_, which are
    // cleared above.
    updateControls();
}

void UrlInstallPanel::onFetch(wxCommandEvent&) {
    wxString text = linkField_->GetValue();
    // The two calls trim the right and then the left end. A field of nothing but spaces becomes
    // empty, and startPrepare ignores an empty source.
    text.Trim(true).Trim(false);
    startPrepare(text.ToStdString(wxConvUTF8));
}

void UrlInstallPanel::onChooseFile(wxCommandEvent&) {
    if (task_->busy()) return;
    // GTK matches filter patterns case-sensitively: each extension in both cases.
    wxString pattern;
    for (const char* ext : {"zip", "rar", "7z", "dll", "asi", "ytd", "yft"}) {
        const wxString e(ext);
        if (!pattern.empty()) pattern += ";";
        // After zip and rar the pattern reads "*.zip;*.ZIP;*.rar;*.RAR". Where matching is
        // case-sensitive, a mixed form such as ".Zip" is found only under the all-files entry.
        pattern += "*." + e + ";*." + e.Upper();
    }
    // wxFileDialog expects description and pattern in turn, separated by "|". The last pattern is
    // "*" and not "*.*", so that names without an extension match on GTK too.
    const wxString filter = tr("Mods (*.zip;*.rar;*.7z;*.dll;*.asi;*.ytd;*.yft)") + "|" + pattern + "|" +
                            tr("All files (*.*)") + "|*";
    wxFileDialog dialog(this, tr("Choose a downloaded mod"), wxString(), wxString(), filter,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    const wxString path = dialog.GetPath();
    // ChangeValue sets the text without sending a text event, unlike SetValue.
    linkField_->ChangeValue(path);
    startPrepare(path.ToStdString(wxConvUTF8));
}

// Works like onChooseFile. The busy test spares the user a useless dialog, and startPrepare tests
// again because events still run while the dialog is open.
void UrlInstallPanel::onChooseFolder(wxCommandEvent&) {
    if (task_->busy()) return;
    wxDirDialog dialog(this, tr("Choose an extracted mod folder"), wxString(), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    const int answer = dialog.ShowModal();
    if (answer != wxID_OK) return;
    const wxString path = dialog.GetPath();
    linkField_->ChangeValue(path);
    startPrepare(path.ToStdString(wxConvUTF8));
}

// Starts the preparation of a new source. A call during a job or with an empty source changes
// nothing, so the mod shown before stays.
void UrlInstallPanel::startPrepare(const std::string& source) {
    if (task_->busy() || source.empty()) return;
    // The old mod goes before the new job starts, so if the preparation fails, nothing from the
    // earlier source is left to install.
    resetView();
    statusLabel_->SetLabel(wxString());
    // Copied on the window's thread, so that the worker never reads installation_ while
    // setInstallation may be replacing it.
    const std::filesystem::path gameDir = installation_.gameDir;
    task_->start<Prepared>(
        tr("Starting..."),
        [source, gameDir](ui::ViewTask::Job& job) {
            Prepared done;
            done.result = installer::prepareSource(source, gameDir, progressOf(job), job.cancel);
            // A preparation cancelled late still ends as cancelled: its mod
            // (and its work folder) goes here, off the window's thread.
            done.cancelled = job.cancel.load();
            if (done.cancelled) done.result.mod.reset();
            return done;
        },
        [this](Prepared done) { prepared(std::move(done)); },
        [this](const std::string& error) {
            // An exception from the worker is turned into a result without a mod, so prepared
            // handles it just like a failure that prepareSource reports.
            Prepared done;
            done.result.error = error;
            prepared(std::move(done));
        });
}

void UrlInstallPanel::openLink(const std::string& link) {
    ui::openWebPageOrSay(this, link, tr("Install"));
}

void UrlInstallPanel::onOpenInBrowser(wxListEvent& event) {
    const long row = event.GetIndex();
    // The row is checked against the list as it is now. The link is taken from the row's own text,
    // which works for findings in their sorted order and for the rows showOivPlan writes.
    if (row < 0 || row >= checksList_->GetItemCount()) return;
    openLink(installview::linkInDetails(checksList_->GetItemText(row, 3).ToStdString(wxConvUTF8)));
}

void UrlInstallPanel::onListSelected(wxListEvent& event) {
    event.Skip();
    // If the event does not come from a wxListCtrl the cast gives null, and showDetails then
    // clears the line.
    showDetails(dynamic_cast<wxListCtrl*>(event.GetEventObject()), event.GetIndex());
}

void UrlInstallPanel::onPageChanged(wxBookCtrlEvent& event) {
    event.Skip();
    // The details line belongs to a row of the page just left, so it is cleared on every page
    // change.
    showDetails(nullptr, -1);
}

void UrlInstallPanel::onResize(wxSizeEvent& event) {
    event.Skip();
    if (detailsText_.empty()) return;
    // Wrap puts line breaks into the label, so the unbroken text is set again first; otherwise
    // breaks made for a narrower window would remain after widening.
    detailsLabel_->SetLabel(detailsText_);
    // The 20 DIP are the left and right margins of 10 each. At 100% scaling a client width of 800
    // wraps at 780, and a width of 90 wraps at 100, the lower limit that keeps the value from
    // going to zero or below while the window is tiny.
    detailsLabel_->Wrap(std::max(FromDIP(100), GetClientSize().GetWidth() - FromDIP(20)));
}

// A null list or a negative row clears and hides the line. detailsText_ keeps the unwrapped text
// for onResize.
void UrlInstallPanel::showDetails(wxListCtrl* list, long row) {
    detailsText_ = list && row >= 0 ? installview::detailsLine(ui::rowText(list, row)) : wxString();
    detailsLabel_->SetLabel(detailsText_);
    if (!detailsText_.empty()) detailsLabel_->Wrap(std::max(FromDIP(100), GetClientSize().GetWidth() - FromDIP(20)));
    detailsLabel_->Show(!detailsText_.empty());
    Layout();
}

// Takes the outcome of a preparation, successful or not. It ends in one of four ways: a failure
// message, a staged package's plan, a note that nothing can be installed, or a classified
// selection handed to startPlan.
void UrlInstallPanel::prepared(Prepared done) {
    const PrepareResult& result = done.result;
    if (!result.mod) {
        const installview::PrepareFailure failure = installview::prepareFailure(done.cancelled, result.error);
        statusLabel_->SetLabel(failure.status);
        titleLabel_->SetLabel(failure.title);
        infoLabel_->SetLabel(failure.info);
        infoLabel_->Wrap(std::max(FromDIP(100), GetClientSize().GetWidth() - FromDIP(40)));
        // The link is kept even though the preparation failed, so the user can still be offered
        // the page in a browser. The button needs both the result's consent and a real web
        // address.
        pageLink_ = result.link;
        openInBrowserButton_->Show(result.pageCanBeOpened && platform::isWebAddress(pageLink_));
        Layout();
        return;
    }
    prepared_ = result.mod;
    const ModInfo& info = prepared_->info;
    // The page is preferred and the download link is the fallback. When neither is a web address,
    // the button below stays hidden.
    pageLink_ = info.pageLink.empty() ? info.downloadLink : info.pageLink;
    // Only a web address is ever offered for opening.
    openInBrowserButton_->Show(platform::isWebAddress(pageLink_));
    titleLabel_->SetLabel(info.title.empty() ? tr("(unnamed)") : utf8(info.title));
    infoLabel_->SetLabel(installview::infoLine(sourceKindLabel(*prepared_), info.version, info.author, info.tags));
    descriptionField_->ChangeValue(utf8(info.description));
    descriptionField_->Show(!info.description.empty());

    const ClassifyResult& classes = prepared_->classification;
    // No units means nothing was classified for copying. A staged plan can still be present and is
    // then shown without a planning job; without one, the reason goes on the Checks page and
    // Install stays disabled, since selection_ is still empty from resetView.
    if (classes.units.empty()) {
        if (prepared_->stagedPlan) {
            showOivPlan();
        } else {
            statusLabel_->SetLabel(tr("Cannot be installed automatically."));
            checksList_->DeleteAllItems();
            const long row = checksList_->InsertItem(0, tr("Error"));
            checksList_->SetItem(row, 1, tr("Contents"));
            // The reason is whole in Details (and in the details line), not
            // cut in the narrower Check column.
            checksList_->SetItem(row, 2, tr("Cannot be installed automatically."));
            checksList_->SetItem(row, 3, utf8(classes.message));
            ui::setRowTone(checksList_, row, ui::Error);
            skippedList_->DeleteAllItems();
            for (const std::string& s : classes.skipped) skippedList_->InsertItem(skippedList_->GetItemCount(), utf8(s));
            // The titles count what the pages now show, not an earlier plan.
            pages_->SetPageText(0, installview::filesTitle(0));
            pages_->SetPageText(1, installview::checksTitle(1, 0));
            pages_->SetPageText(2, installview::skippedTitle(classes.skipped.size()));
            pages_->SetSelection(1);
        }
        updateControls();
        Layout();
        return;
    }

    // Starts from the indices collectGroupedUnits returns, and each group with a usable entry adds
    // exactly the one variant the user picks.
    std::vector<std::size_t> chosen = collectGroupedUnits(classes);
    for (const std::vector<std::size_t>& group : classes.groups) {
        wxArrayString choices;
        // Maps a position in the dialog back to a unit, since indices out of range are left out of
        // the choices. With 5 units and a group of 4, 99 and 2, the dialog offers two entries, and
        // picking position 1 gives unit 2.
        std::vector<std::size_t> indices;
        for (std::size_t index : group) {
            if (index >= classes.units.size()) continue;
            choices.Add(installview::variantChoice(classes.units[index]));
            indices.push_back(index);
        }
        if (indices.empty()) continue;
        wxSingleChoiceDialog dialog(this,
                                    tr("The archive contains several variants that install to the same place.\n"
                                       "Choose which one to install:"),
                                    tr("Choose variant"), choices);
        dialog.SetSelection(0);
        const int answer = dialog.ShowModal();
        const int picked = dialog.GetSelection();
        // Cancelling any one question abandons the whole mod, its work folder included, because a
        // selection with a group left open would be incomplete. The status is set after resetView,
        // which does not touch it.
        if (answer != wxID_OK || picked < 0 || static_cast<std::size_t>(picked) >= indices.size()) {
            resetView();
            statusLabel_->SetLabel(tr("Cancelled."));
            return;
        }
        chosen.push_back(indices[static_cast<std::size_t>(picked)]);
    }
    // A mod without a title gets the name "mod", so the selection never has an empty name from
    // here.
    selection_ = makeInstallSelection(classes, chosen, info.title.empty() ? std::string("mod") : info.title);
    startPlan();
}

// The plan reads the game folder and opens every installed pack's archive:
// it runs on the worker, on a copy of the selection, with the snapshot hint.
void UrlInstallPanel::startPlan() {
    const InstallSelection selection = selection_;
    const std::filesystem::path gameDir = installation_.gameDir, snapshotDir = installation_.snapshotDir;
    // The shared pointer keeps the mod alive for the worker, which reads its info, even if the
    // panel lets go of prepared_ meanwhile.
    const std::shared_ptr<PreparedMod> mod = prepared_;
    const bool started = task_->start<Planned>(
        tr("Checking the plan..."),
        [selection, gameDir, snapshotDir, mod](ui::ViewTask::Job&) {
            Planned done;
            done.selection = selection;
            // planSelection is given the copy inside done. That copy travels back with the result,
            // and planned stores it as selection_, so the worker never touches the panel's own
            // selection.
            installer::PlanChecks checks = installer::planSelection(done.selection, gameDir, snapshotDir, &mod->info);
            done.findings = std::move(checks.findings);
            done.error = std::move(checks.error);
            done.earlierSnapshot = checks.earlierSnapshot;
            return done;
        },
        [this](Planned done) { planned(std::move(done)); },
        [this, selection](const std::string& error) {
            // On an exception the selection is returned as it was sent, so the files are still
            // listed and the error appears among the checks.
            Planned done;
            done.selection = selection;
            done.error = error;
            planned(std::move(done));
        });
    // The plan cannot be stopped: the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

void UrlInstallPanel::planned(Planned done) {
    // Without a prepared mod the result has nothing to belong to and is dropped.
    if (!prepared_) return;
    std::vector<Finding> findings = std::move(done.findings);
    selection_ = std::move(done.selection);
    // A failed plan becomes an ordinary error finding. showPlan therefore counts it in
    // checkErrors_, and installChecked asks before going on.
    if (!done.error.empty())
        findings.push_back(makeFinding(kSeverityError, translateWide("Plan"),
                                       translateWide("The plan could not be worked out."),
                                       wideFromUtf8(done.error)));
    showPlan(findings, done.earlierSnapshot);
    updateControls();
}

// Fills the three pages from selection_ and the findings, so planned has to store the new
// selection before it calls this.
void UrlInstallPanel::showPlan(const std::vector<Finding>& planned, bool earlierSnapshot) {
    std::vector<Finding> findings = planned;
    // Higher severities come first, and the stable sort keeps findings of equal severity in the
    // order they were found. Severities 1, 3, 2, 3 become 3, 3, 2, 1, with the two 3s still in
    // their first order.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return a.severity > b.severity; });

    // Freeze holds back repainting until Thaw, so a long list is not redrawn for each row. The two
    // calls must stay paired, with no return between them.
    filesList_->Freeze();
    filesList_->DeleteAllItems();
    for (const ClassifiedFile& file : selection_.files) {
        const long row = filesList_->InsertItem(filesList_->GetItemCount(), utf8(file.relPath));
        filesList_->SetItem(row, 1, utf8(file.target));
        filesList_->SetItem(row, 2, installview::fileStatus(file));
        if (file.targetExists) ui::setRowTone(filesList_, row, ui::Warning);
    }
    filesList_->Thaw();

    std::size_t errors = 0, warnings = 0;
    checksList_->Freeze();
    checksList_->DeleteAllItems();
    for (const Finding& f : findings) {
        const long row = checksList_->InsertItem(checksList_->GetItemCount(), views::severityText(f.severity));
        checksList_->SetItem(row, 1, wxString(f.area));
        checksList_->SetItem(row, 2, wxString(f.title));
        checksList_->SetItem(row, 3, wxString(f.detail));
        ui::setRowTone(checksList_, row, views::severityTone(f.severity));
        if (f.severity == kSeverityError) ++errors;
        if (f.severity == kSeverityWarning) ++warnings;
    }
    checksList_->Thaw();
    // Kept for installChecked, which asks for confirmation when it is not 0. Warnings do not lead
    // to that question.
    checkErrors_ = errors;

    skippedList_->Freeze();
    skippedList_->DeleteAllItems();
    for (const std::string& s : selection_.skipped) skippedList_->InsertItem(skippedList_->GetItemCount(), utf8(s));
    skippedList_->Thaw();

    pages_->SetPageText(0, installview::filesTitle(selection_.files.size()));
    pages_->SetPageText(1, installview::checksTitle(errors, warnings));
    pages_->SetPageText(2, installview::skippedTitle(selection_.skipped.size()));
    // Opens the Checks page if there is at least one error or warning, otherwise the files.
    // Findings of other severities do not bring it to the front.
    pages_->SetSelection(errors || warnings ? 1 : 0);

    const bool haveFolder = !installation_.snapshotDir.empty();
    // Ticked in advance only if the setting asks for it and an earlier snapshot exists, because
    // the first one copies the whole game folder. The user can still tick it by hand.
    snapshotBox_->SetValue(earlierSnapshot && snapshotBeforeInstall);
    snapshotBox_->SetToolTip(earlierSnapshot
                                 ? tr("A delta snapshot is quick because unchanged files are hard-linked.")
                                 : tr("There is no earlier snapshot - the first one copies the whole game folder and "
                                      "can take a long time."));
    // Without a snapshot folder the box is hidden, possibly while ticked, which is why
    // installChecked looks at IsShown as well as at the value.
    snapshotBox_->Show(haveFolder);
    statusLabel_->SetLabel(installview::planStatus(selection_.kind, selection_.files.size()));
    Layout();
}

// Shows a staged package in the same three lists. The caller must have checked that stagedPlan is
// set, as it is dereferenced at once.
void UrlInstallPanel::showOivPlan() {
    const oiv::WritePlan& plan = *prepared_->stagedPlan;
    const bool gameconfig = prepared_->stagedIsGameconfig;
    filesList_->Freeze();
    filesList_->DeleteAllItems();
    for (const oiv::ArchiveRebuild& archive : plan.rebuilds) {
        // A new target that did not exist as an archive is a new archive, a new target otherwise
        // is a copy under mods, and anything else is a change in place. Each change gets its own
        // row, so an archive with three changes fills three rows with the same target and status.
        const wxString status = archive.newTarget && archive.createdNew ? tr("New archive")
                                : archive.newTarget                    ? tr("New copy in mods")
                                                                       : tr("Archive changed");
        for (const std::string& change : archive.changes) {
            const long row = filesList_->InsertItem(filesList_->GetItemCount(), utf8(change));
            filesList_->SetItem(row, 1, utf8(archive.target));
            filesList_->SetItem(row, 2, status);
        }
    }
    for (const oiv::LooseFile& file : plan.files) {
        const long row = filesList_->InsertItem(filesList_->GetItemCount(), lastPart(file.source));
        filesList_->SetItem(row, 1, utf8(file.target));
        filesList_->SetItem(row, 2, file.replaces ? tr("Overwrites an existing file") : tr("New"));
        if (file.replaces) ui::setRowTone(filesList_, row, ui::Warning);
    }
    for (const std::string& removed : plan.deletes) {
        // A removal has no source file, so the first column holds a dash and the path stands under
        // the target.
        const long row = filesList_->InsertItem(filesList_->GetItemCount(), "-");
        filesList_->SetItem(row, 1, utf8(removed));
        filesList_->SetItem(row, 2, tr("Removed"));
        ui::setRowTone(filesList_, row, ui::Warning);
    }
    filesList_->Thaw();

    checksList_->Freeze();
    checksList_->DeleteAllItems();
    std::size_t warnings = 0;
    // This first row only informs: it gets no warning tone and is not counted in the page title.
    long row = checksList_->InsertItem(0, tr("Info"));
    checksList_->SetItem(row, 1, gameconfig ? wxString("gameconfig.xml") : tr("OpenIV package"));
    checksList_->SetItem(row, 2, tr("Installed in one transaction with a safety snapshot of the files it changes."));
    checksList_->SetItem(row, 3,
                         tr("The game's own archives are never changed: changed archives are written under mods. It "
                            "is not listed in the Library; it can be undone in AI Repair, under earlier repairs."));
    // Adds one warning row and counts it for the title. The text goes into both columns, so the
    // wide Details column shows it when the Check column cuts it off.
    const auto warn = [&](const wxString& area, const wxString& text) {
        const long r = checksList_->InsertItem(checksList_->GetItemCount(), tr("Warning"));
        checksList_->SetItem(r, 1, area);
        checksList_->SetItem(r, 2, text);
        checksList_->SetItem(r, 3, text);
        ui::setRowTone(checksList_, r, ui::Warning);
        ++warnings;
    };
    if (gameconfig)
        warn("gameconfig.xml", tr("The program cannot check which game version this gameconfig.xml is made for. Use "
                                  "one made for your version of GTA V."));
    for (const std::string& w : plan.warnings) warn(tr("Resource file"), utf8(w));
    checksList_->Thaw();
    checkErrors_ = 0;

    skippedList_->Freeze();
    skippedList_->DeleteAllItems();
    for (const std::string& s : plan.notes) skippedList_->InsertItem(skippedList_->GetItemCount(), utf8(s));
    skippedList_->Thaw();

    // Counts rows and not archives. Two archives with three changes each, one loose file and one
    // removal make 8.
    pages_->SetPageText(0, installview::filesTitle(static_cast<std::size_t>(filesList_->GetItemCount())));
    pages_->SetPageText(1, installview::checksTitle(0, warnings));
    pages_->SetPageText(2, installview::skippedTitle(plan.notes.size()));
    pages_->SetSelection(0);
    // The choice does not apply here, as a package run comes with its own safety snapshot.
    // showPlan shows the box again for the next classified mod.
    snapshotBox_->Hide();
    statusLabel_->SetLabel(gameconfig ? tr("Ready to install the gameconfig.xml.")
                                      : tr("Ready to install the OpenIV package."));
    Layout();
}

void UrlInstallPanel::onInstall(wxCommandEvent&) {
    // Nothing is ever written while no GTA V Legacy folder is chosen: the
    // placeholder folder is no game folder.
    if (const wxString refusal = installview::gameFolderRefusal(installation_.gameState); !refusal.empty()) {
        statusLabel_->SetLabel(refusal);
        wxMessageBox(refusal, tr("Install"), wxOK | wxICON_INFORMATION, this);
        return;
    }
    const std::filesystem::path gameDir = installation_.gameDir;
    // Holding the pointer keeps the old mod alive during the look, so a newly prepared mod cannot
    // have the same address and pass for it in the comparison below.
    const std::shared_ptr<PreparedMod> prepared = prepared_;
    task_->lookThen(tr("Install"), gameDir, [this, gameDir, prepared] {
        // The folder or the prepared mod changed while the game was looked for.
        if (installation_.gameDir != gameDir || prepared_ != prepared) return;
        installChecked();
    });
}

// Runs once the look for the game is over, so it tests the state afresh instead of relying on the
// button having been enabled. A staged plan takes precedence over selected files.
void UrlInstallPanel::installChecked() {
    if (task_->busy() || !prepared_) return;
    if (prepared_->stagedPlan) {
        installOivPackage();
        return;
    }
    if (selection_.files.empty()) return;
    if (checkErrors_ != 0) {
        wxMessageDialog ask(this, tr("The checks found errors. Install anyway?"), tr("Confirm"),
                            wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        const int answer = ask.ShowModal();
        if (answer != wxID_YES) return;
    }
    // The path stays empty unless the box is both visible and ticked, and an empty path means that
    // no snapshot is wanted.
    const std::filesystem::path snapshotDir =
        snapshotBox_->IsShown() && snapshotBox_->GetValue() ? installation_.snapshotDir : std::filesystem::path();

    const std::filesystem::path gameDir = installation_.gameDir;
    const InstallSelection selection = selection_;
    const ModInfo info = prepared_->info;
    // The worker does not use this pointer directly. It is captured so that the mod is not
    // destroyed while its files are being installed.
    const std::shared_ptr<PreparedMod> keepAlive = prepared_;
    task_->start<InstallOutcome>(
        tr("Starting..."),
        [gameDir, selection, info, snapshotDir, keepAlive](ui::ViewTask::Job& job) {
            // This job receives the cancel flag and reports progress, so the row's Cancel stays
            // usable here, unlike in the package jobs.
            return installer::installWithSnapshot(selection, info, gameDir, snapshotDir, progressOf(job), job.cancel);
        },
        [this](InstallOutcome done) { installFinished(done, false); },
        [this](const std::string& error) {
            InstallOutcome done;
            done.message = error;
            installFinished(done, false);
        });
}

// First of two package stages. It only prepares and previews the changes; oivPreviewed asks the
// question and starts the job that writes.
void UrlInstallPanel::installOivPackage() {
    const wxString title = tr("Install");
    // The folder is required here, while for classified files a snapshot is optional.
    if (installation_.snapshotDir.empty()) {
        wxMessageBox(tr("Choose a snapshot folder in Settings first. The safety snapshot is kept there."), title,
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    if (task_->busy()) return;
    const std::filesystem::path gameDir = installation_.gameDir, snapshotDir = installation_.snapshotDir;
    const std::string name = prepared_->stagedName;
    const std::shared_ptr<oiv::WritePlan> writePlan = prepared_->stagedPlan;
    // The archives are read and their changes prepared as the view's job,
    // shown in its row; the question follows its end.
    const bool started = task_->start<repair::OivInstallPlan>(
        tr("Preparing the archives..."),
        [gameDir, snapshotDir, name, writePlan](ui::ViewTask::Job&) {
            return installer::planOivPackage(gameDir, snapshotDir, name, *writePlan);
        },
        [this](repair::OivInstallPlan preview) { oivPreviewed(preview); },
        [this](const std::string& error) {
            repair::OivInstallPlan preview;
            preview.message = error;
            oivPreviewed(preview);
        });
    // The preparation cannot be stopped: the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

// Also receives exceptions from the preview job, as a plan that is not ok. The mod stays prepared
// after a refusal or a "No", so Install can be pressed again.
void UrlInstallPanel::oivPreviewed(const repair::OivInstallPlan& preview) {
    if (!prepared_ || !prepared_->stagedPlan) return;  // the view was reset meanwhile
    const wxString title = tr("Install");
    if (!preview.ok) {
        wxMessageBox(utf8(preview.message), title, wxOK | wxICON_INFORMATION, this);
        return;
    }
    wxMessageDialog ask(this, installview::oivQuestion(preview, prepared_->stagedIsGameconfig), title,
                        wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    const int answer = ask.ShowModal();
    // prepared_ is tested again because events keep running while the question is open, and the
    // lines below dereference it.
    if (answer != wxID_YES || !prepared_) return;

    const std::filesystem::path gameDir = installation_.gameDir, snapshotDir = installation_.snapshotDir;
    const std::string name = prepared_->stagedName;
    // Lies inside the mod's own work folder, so the mod has to stay alive for the whole run; the
    // job's captured pointer sees to that.
    const std::filesystem::path workFolder = prepared_->workFolder / "oiv_run";
    // The preview's digest goes along with the run and ties it to the changes the user has just
    // agreed to.
    const std::string digest = preview.digest;
    const std::shared_ptr<PreparedMod> mod = prepared_;
    const bool started = task_->start<InstallOutcome>(
        tr("Installing the OpenIV package..."),
        [gameDir, snapshotDir, workFolder, name, digest, mod](ui::ViewTask::Job&) {
            return installer::installOivPackage(gameDir, snapshotDir, workFolder, name, *mod->stagedPlan, digest);
        },
        [this](InstallOutcome done) { installFinished(done, true); },
        [this](const std::string& error) {
            InstallOutcome done;
            done.message = error;
            installFinished(done, true);
        });
    // The guarded change runs to its end (or is undone): the row's Cancel stays off.
    if (started) progressRow_->cancelButton()->Disable();
}

// Common end of both kinds of install. A failure leaves the mod and its plan in place so the user
// can try again; a success clears the view and the link field and then tells the owner.
void UrlInstallPanel::installFinished(const InstallOutcome& done, bool oiv) {
    if (oiv) {
        // Copied before resetView, which drops prepared_ and the name with it. An empty name is
        // used if the mod is already gone.
        const std::string name = prepared_ ? prepared_->stagedName : std::string();
        wxMessageBox(utf8(done.message), done.ok ? tr("Installation complete") : tr("The installation failed"),
                     wxOK | (done.ok ? wxICON_INFORMATION : wxICON_ERROR), this);
        if (done.ok) {
            resetView();
            linkField_->ChangeValue(wxString());
            statusLabel_->SetLabel(tr("Installed: ") + utf8(name));
            showStatus(tr("Installed: ") + utf8(name));
            if (onInstalled) onInstalled();
        } else {
            statusLabel_->SetLabel(tr("The installation failed."));
            showStatus(tr("The installation failed."));
        }
        return;
    }

    if (!done.ok) {
        statusLabel_->SetLabel(tr("The installation failed."));
        showStatus(tr("The installation failed."));
        wxMessageBox(utf8(done.message), tr("The installation failed"), wxOK | wxICON_ERROR, this);
        return;
    }

    // Copied for the same reason as the package's name: resetView empties selection_ before the
    // status texts are written.
    const std::string name = selection_.name;
    const installview::SuccessBox box = installview::successBox(name, done);
    bool copied = false;
    if (!box.clipboard.empty() && wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object, so it is not deleted here. copied
        // stays false if there is no text or the clipboard cannot be opened, and successText is
        // given the result so the message matches what happened.
        copied = wxTheClipboard->SetData(new wxTextDataObject(box.clipboard));
        // Flush asks the system to keep the text available after the program has ended.
        wxTheClipboard->Flush();
        wxTheClipboard->Close();
    }
    wxMessageBox(installview::successText(name, done, copied), tr("Installation complete"),
                 wxOK | wxICON_INFORMATION, this);
    resetView();
    linkField_->ChangeValue(wxString());
    statusLabel_->SetLabel(tr("Installed: ") + utf8(name));
    showStatus(tr("Installed: ") + utf8(name));
    // Called last, when the panel is already back in its empty state, so the receiver finds
    // nothing half finished. An unset callback is skipped.
    if (onInstalled) onInstalled();
}
