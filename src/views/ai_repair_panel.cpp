#include "views/ai_repair_panel.h"

AiRepairPanel::AiRepairPanel(wxWindow* parent) : views::PendingPage(parent, "AI Repair") {}

AiRepairPanel::~AiRepairPanel() = default;

AiRepairPanel* createAiRepairPanel(wxWindow* parent) { return new AiRepairPanel(parent); }
