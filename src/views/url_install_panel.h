#pragma once
// The Install view: a mod from a link, a downloaded file or an unpacked
// folder is prepared on the view's worker, its variants chosen, its plan and
// checks worked out on the worker and shown on three pages, and installed on
// the worker through the install ledger (optionally behind a full safety
// snapshot). OpenIV packages and a mod's gameconfig.xml go as one guarded
// change instead.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/event.h>
#include <wx/gauge.h>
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
#include "ui/background_task.h"
#include "ui/game_check.h"
#include "views/url_install_texts.h"

namespace repair {
struct OivInstallPlan;
}

wxDECLARE_EVENT(EVT_URL_INSTALL_PROGRESS, wxThreadEvent);
wxDECLARE_EVENT(EVT_URL_INSTALL_PREPARED, wxThreadEvent);
wxDECLARE_EVENT(EVT_URL_INSTALL_PLANNED, wxThreadEvent);
wxDECLARE_EVENT(EVT_URL_INSTALL_INSTALLED, wxThreadEvent);

// The texts and small decisions of the Install view, without a window.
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
    // True from the start of a task until its result has been shown.
    bool isBusy() const { return busy_; }
    // Install looks for a running game first.
    bool isLookingForGame() const { return gameCheck_.running(); }

    // May be called from the worker.
    void postProgress(std::uint64_t done, std::uint64_t total, const std::string& text);

    static wxString sourceKindLabel(const PreparedMod& mod);

    // The controls, for the tests and the test modes.
    wxTextCtrl* linkField() const { return linkField_; }
    wxButton* fetchButton() const { return fetchButton_; }
    wxButton* chooseFileButton() const { return chooseFileButton_; }
    wxButton* chooseFolderButton() const { return chooseFolderButton_; }
    wxButton* installButton() const { return installButton_; }
    wxButton* cancelButton() const { return cancelButton_; }
    wxButton* openInBrowserButton() const { return openInBrowserButton_; }
    wxCheckBox* snapshotBox() const { return snapshotBox_; }
    wxGauge* gauge() const { return gauge_; }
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
    void createControls();
    wxListCtrl* makeListPage(const wxString& title, const std::vector<std::pair<const char*, int>>& columns,
                             int stretch);
    void startPrepare(const std::string& source);
    void startPlan();
    void setBusy(bool busy);
    void updateInstallButton();
    void resetView();
    void showDetails(wxListCtrl* list, long row);
    void showPlan(const std::vector<Finding>& findings, bool earlierSnapshot);
    void showOivPlan();
    void installOivPackage();
    void openLink(const std::string& link);
    void showWaitText();
    // Runs work on the view's worker; a refused start leaves the view idle
    // with the wait text and returns false.
    bool startTask(std::function<void()> work);

    void onFetch(wxCommandEvent& event);
    void onChooseFile(wxCommandEvent& event);
    void onChooseFolder(wxCommandEvent& event);
    void onInstall(wxCommandEvent& event);
    // After the look for a running game.
    void installChecked();
    void onCancel(wxCommandEvent& event);
    void onOpenInBrowser(wxListEvent& event);
    void onListSelected(wxListEvent& event);
    void onPageChanged(wxBookCtrlEvent& event);
    void onResize(wxSizeEvent& event);
    void onProgress(wxThreadEvent& event);
    void onPrepared(wxThreadEvent& event);
    void onPlanned(wxThreadEvent& event);
    void onInstallFinished(wxThreadEvent& event);
    // The preparation of an OpenIV package's changes ended: its question, then the installation.
    void onOivPreviewed(wxThreadEvent& event);

    InstallationContext installation_;
    std::shared_ptr<PreparedMod> prepared_;
    bool oivRunning_ = false;
    InstallSelection selection_;
    std::size_t checkErrors_ = 0;
    std::string pageLink_;
    BackgroundTask task_;
    // The status line before the preparation of an OpenIV package, shown again after it.
    wxString statusBeforeTask_;
    bool busy_ = false;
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
    wxGauge* gauge_ = nullptr;
    wxStaticText* statusLabel_ = nullptr;
    wxButton* openInBrowserButton_ = nullptr;
    wxButton* cancelButton_ = nullptr;
    wxButton* installButton_ = nullptr;
    ui::GameRunCheck gameCheck_{this};
};
