#pragma once
// The Install view: a mod from a link, a downloaded file or an unpacked
// folder is prepared as the view's job, its variants chosen, its plan and
// checks worked out as a job and shown on three pages, and installed as a job
// through the install ledger (optionally behind a full safety snapshot). OpenIV
// packages and a mod's gameconfig.xml go as one guarded change instead. The
// jobs run one at a time in the view's progress row (ui::ViewTask).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "views/installation_context.h"
#include "game/finding.h"
#include "install/install_selection.h"
#include "install/installer.h"
#include "install/prepare.h"
#include "ui/view_task.h"
#include "views/url_install_texts.h"

namespace repair {
struct OivInstallPlan;
}

// The view; its texts and small decisions are in url_install_texts.h.
class UrlInstallPanel : public wxPanel, public InstallationView {
public:
    explicit UrlInstallPanel(wxWindow* parent);
    ~UrlInstallPanel() override;

    void setInstallation(const InstallationContext& context) override;
    bool isSettled() const override { return !isLookingForGame(); }
    const InstallationContext& installation() const { return installation_; }

    // Written by the main window after creating the view and after every settings save.
    bool snapshotBeforeInstall = true;
    // Called after every successful installation.
    std::function<void()> onInstalled;
    // A job (preparing, planning, installing) runs.
    bool isBusy() const { return task_->busy() && !task_->looking(); }
    // Install looks for a running game first.
    bool isLookingForGame() const { return task_->looking(); }

    static wxString sourceKindLabel(const PreparedMod& mod);

    // The controls, for the tests and the test modes.
    wxTextCtrl* linkField() const { return linkField_; }
    wxButton* fetchButton() const { return fetchButton_; }
    wxButton* chooseFileButton() const { return chooseFileButton_; }
    wxButton* chooseFolderButton() const { return chooseFolderButton_; }
    wxButton* installButton() const { return installButton_; }
    wxButton* openInBrowserButton() const { return openInBrowserButton_; }
    wxCheckBox* snapshotBox() const { return snapshotBox_; }
    // The running job's gauge, status and Cancel.
    ui::ProgressRow* progressRow() const { return progressRow_; }
    wxStaticText* titleLabel() const { return titleLabel_; }
    wxStaticText* infoLabel() const { return infoLabel_; }
    wxStaticText* statusLabel() const { return statusLabel_; }
    wxStaticText* detailsLabel() const { return detailsLabel_; }
    wxNotebook* pages() const { return pages_; }
    wxListCtrl* filesList() const { return filesList_; }
    wxListCtrl* checksList() const { return checksList_; }
    wxListCtrl* skippedList() const { return skippedList_; }
    const InstallSelection& selection() const { return selection_; }
    bool hasPreparedMod() const { return prepared_ != nullptr; }

private:
    // What a preparation hands back, and whether it was cancelled.
    struct Prepared {
        PrepareResult result;
        bool cancelled = false;
    };
    // What a plan hands back: the selection with the plan's marks, the
    // checks and the snapshot hint.
    struct Planned {
        InstallSelection selection;
        std::vector<Finding> findings;
        bool earlierSnapshot = false;
        std::string error;
    };

    void createControls();
    wxListCtrl* makeListPage(const wxString& title, const std::vector<std::pair<const char*, int>>& columns,
                             int stretch);
    void startPrepare(const std::string& source);
    void startPlan();
    // The start buttons follow the view's job; the status line gives way to
    // the progress row while a job runs.
    void updateControls();
    void updateInstallButton();
    void resetView();
    void showDetails(wxListCtrl* list, long row);
    void showPlan(const std::vector<Finding>& findings, bool earlierSnapshot);
    void showOivPlan();
    void installOivPackage();
    void openLink(const std::string& link);

    void onFetch(wxCommandEvent& event);
    void onChooseFile(wxCommandEvent& event);
    void onChooseFolder(wxCommandEvent& event);
    void onInstall(wxCommandEvent& event);
    // After the look for a running game.
    void installChecked();
    void onOpenInBrowser(wxListEvent& event);
    void onListSelected(wxListEvent& event);
    void onPageChanged(wxBookCtrlEvent& event);
    void onResize(wxSizeEvent& event);
    void prepared(Prepared done);
    void planned(Planned done);
    // `oiv`: the outcome of an OpenIV package's (or a gameconfig.xml's) change.
    void installFinished(const InstallOutcome& done, bool oiv);
    // The preparation of an OpenIV package's changes ended: its question, then the installation.
    void oivPreviewed(const repair::OivInstallPlan& preview);

    InstallationContext installation_;
    std::shared_ptr<PreparedMod> prepared_;
    InstallSelection selection_;
    std::size_t checkErrors_ = 0;
    std::string pageLink_;
    wxString detailsText_;

    wxTextCtrl* linkField_ = nullptr;
    wxButton* fetchButton_ = nullptr;
    wxButton* chooseFileButton_ = nullptr;
    wxButton* chooseFolderButton_ = nullptr;
    wxStaticText* titleLabel_ = nullptr;
    wxStaticText* infoLabel_ = nullptr;
    wxTextCtrl* descriptionField_ = nullptr;
    wxNotebook* pages_ = nullptr;
    wxListCtrl* filesList_ = nullptr;
    wxListCtrl* checksList_ = nullptr;
    wxListCtrl* skippedList_ = nullptr;
    wxStaticText* detailsLabel_ = nullptr;
    wxCheckBox* snapshotBox_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    wxStaticText* statusLabel_ = nullptr;
    wxButton* openInBrowserButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    std::unique_ptr<ui::ViewTask> task_;
};
