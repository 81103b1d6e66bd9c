#pragma once
// The Account view: sign-in to the online services.
#include <filesystem>
#include <wx/window.h>

#include "views/pending_page.h"

class AccountPanel : public views::PendingPage {
public:
    // `stateFile` empty: the default sign-in state file; `keepState` false in the test modes.
    AccountPanel(wxWindow* parent, const std::filesystem::path& stateFile, bool keepState);
    ~AccountPanel() override;
    bool keepsState() const { return keepState_; }
    const std::filesystem::path& stateFile() const { return stateFile_; }

private:
    std::filesystem::path stateFile_;
    bool keepState_;
};
