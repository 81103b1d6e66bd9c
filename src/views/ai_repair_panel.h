#pragma once
// The AI Repair view.
#include <wx/window.h>

#include "views/pending_page.h"

class AiRepairPanel : public views::PendingPage {
public:
    explicit AiRepairPanel(wxWindow* parent);
    ~AiRepairPanel() override;
};

// The AI Repair view, owned by `parent`.
AiRepairPanel* createAiRepairPanel(wxWindow* parent);
