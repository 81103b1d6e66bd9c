#include "views/account_panel.h"

AccountPanel::AccountPanel(wxWindow* parent, const std::filesystem::path& stateFile, bool keepState)
    : views::PendingPage(parent, "Account"), stateFile_(stateFile), keepState_(keepState) {}

AccountPanel::~AccountPanel() = default;
