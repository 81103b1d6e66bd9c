// The main window's side of the program update: the window as the offer's
// window (dialogs, status bar, the Help item, busy cursor, its worker and
// posted calls) and the settings store as the offer's settings.
#include <wx/config.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/progdlgg.h>
#include <wx/utils.h>

#include "app/main_frame.h"
#include "foundation/settings_store.h"
#include "online/update_offer.h"
#include "ui/theme.h"

namespace {

wxString text(const std::string& utf8) { return wxString::FromUTF8(utf8); }

std::function<update::OfferSetup()>& setupOverride() {
    static std::function<update::OfferSetup()> make;
    return make;
}

class StoreSettings : public update::UpdateSettings {
public:
    std::int64_t readInt64(const std::string& key, std::int64_t fallback) override {
        wxConfigBase* config = wxConfigBase::Get();
        wxString value;
        long long number = 0;
        if (!config || !config->Read("/" + text(key), &value) || !value.ToLongLong(&number)) return fallback;
        return number;
    }
    void writeText(const std::string& key, const std::string& value) override {
        if (wxConfigBase* config = wxConfigBase::Get()) {
            config->Write("/" + text(key), text(value));
            settings::saveStore();
        }
    }
};

// The toolkit's own progress dialog on every system: on Windows its native
// form is the system's task dialog, run on a thread of its own, which takes
// neither the program's dark colours nor its title bar.
class Progress : public update::OfferProgress {
public:
    Progress(wxWindow* parent, const std::string& title, const std::string& message, int range)
        : dialog_(text(title), text(message), range, parent, wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_CAN_ABORT) {
        ui::theme::styleWindowTree(&dialog_);
        ui::theme::darkTitleBar(&dialog_);
    }
    bool update(int value) override { return dialog_.Update(value, wxString()); }

private:
    wxGenericProgressDialog dialog_;
};

}  // namespace

class MainFrame::UpdateWindow : public update::OfferWindow {
public:
    explicit UpdateWindow(MainFrame& frame) : frame_(frame) {}

    bool askYesNo(const std::string& title, const std::string& question) override {
        wxMessageDialog dialog(&frame_, text(question), text(title), wxYES_NO | wxICON_QUESTION);
        return dialog.ShowModal() == wxID_YES;
    }
    void showMessage(const std::string& title, const std::string& message, update::MessageIcon icon) override {
        wxMessageBox(text(message), text(title),
                     wxOK | (icon == update::MessageIcon::warning ? wxICON_WARNING : wxICON_INFORMATION), &frame_);
    }
    std::unique_ptr<update::OfferProgress> openProgress(const std::string& title, const std::string& message,
                                                        int range) override {
        return std::make_unique<Progress>(&frame_, title, message, range);
    }
    std::string snapshotTaskGuard() override { return frame_.snapshotTaskGuard().utf8_string(); }
    void closeWindow() override { frame_.Close(false); }
    void showStatus(const std::string& message) override { ::showStatus(text(message)); }
    void setUpdateItemLabel(const std::string& label) override {
        if (frame_.updateItem_) frame_.updateItem_->SetItemLabel(text(label));
    }
    void setBusy(bool busy) override {
        if (busy)
            wxBeginBusyCursor();
        else if (wxIsBusy())
            wxEndBusyCursor();
    }
    void startBackground(std::function<void()> task) override {
        // One check at a time: a second one waits until the first is done.
        frame_.updateTasks_.push_back(std::move(task));
        frame_.startUpdateTask();
    }
    void postToGui(std::function<void()> call) override { frame_.CallAfter(std::move(call)); }

private:
    MainFrame& frame_;
};

void MainFrame::setUpdateSetupOverride(std::function<update::OfferSetup()> make) {
    setupOverride() = std::move(make);
}

void MainFrame::buildUpdateOffer() {
    update::OfferSetup setup;
    if (setupOverride()) setup = setupOverride()();
    // Never in the test modes.
    if (testRun_) setup.enabled = false;
    updateWindow_ = std::make_unique<UpdateWindow>(*this);
    updateSettings_ = std::make_unique<StoreSettings>();
    updateOffer_ = std::make_unique<update::UpdateOffer>(*updateWindow_, *updateSettings_, std::move(setup));
}

void MainFrame::startUpdateTask() {
    if (updateTasks_.empty() || task_.running()) return;
    std::function<void()> next = std::move(updateTasks_.front());
    updateTasks_.erase(updateTasks_.begin());
    // The task ends by posting to the window, which then starts the next one.
    task_.start(
        [this, next] {
            next();
            CallAfter([this] { startUpdateTask(); });
        },
        [](const std::string&) {});
}

void MainFrame::onCheckForUpdatesMenu(wxCommandEvent&) { updateOffer_->checkForUpdates(true); }
