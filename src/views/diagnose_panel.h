#pragma once
// The Troubleshooting view: analyses the mod tools' logs in the game folder
// as the view's task (in its progress row, with Cancel), lists the findings,
// explains the selected one with its log excerpt, copies the report (user
// and computer names removed) or saves it as text or JSON, opens the RAGE
// Plugin Hook log or a finding's page, hands a finding to AI Repair as a
// question (nothing is sent from here) and opens the clear-logs dialog.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "diagnostics/diagnostic_engine.h"
#include "ui/view_task.h"
#include "views/installation_context.h"

class DiagnosePanel : public wxPanel, public InstallationView {
public:
    explicit DiagnosePanel(wxWindow* parent);
    ~DiagnosePanel() override;

    // Copies the folders; starts nothing.
    void setInstallation(const InstallationContext& context) override;
    const InstallationContext& installation() const { return installation_; }

    // "Analyse logs" and F5: starts the analysis unless one runs.
    void runAnalysis();
    bool isAnalysing() const { return task_->busy(); }
    // The analysis's row: progress, its status and Cancel.
    ui::ProgressRow* progressRow() const { return progressRow_; }
    wxButton* analyseButton() const { return analyseButton_; }
    // The last report, or null before the first analysis.
    std::shared_ptr<const DiagnosticReport> report() const { return report_; }

    // Writes the report as the save dialog's answer would (filter 0 text, 1
    // JSON; a ".json" name is JSON); a failure shows its box. False when
    // nothing was written.
    bool saveReport(const std::filesystem::path& file, int filterIndex);

    // Installed by the main window: shows AI Repair and fills in its question
    // with `question` and the log lines `context` (UTF-8). Empty: "Ask AI
    // Repair..." does nothing.
    std::function<void(const wxString& question, const std::string& context)> askAiRepair;

    // Test seam: how a log file is opened with the default application
    // (platform::openFile when empty).
    static void setFileOpener(std::function<bool(const std::filesystem::path&)> opener);

private:
    void onCopyReport(wxCommandEvent& event);
    void onSaveReport(wxCommandEvent& event);
    void onOpenLog(wxCommandEvent& event);
    void onClearLogs(wxCommandEvent& event);
    void onAskAiRepair(wxCommandEvent& event);
    // The analysis ended; nothing when it was cancelled.
    void analysed(std::optional<std::shared_ptr<const DiagnosticReport>> report);
    void showReport();
    void showFinding(long row);
    void openLink(long row);
    const DiagnosticFinding* selectedFinding() const;
    void setInfo(const wxString& text);

    InstallationContext installation_;
    std::shared_ptr<const DiagnosticReport> report_;

    wxButton* analyseButton_ = nullptr;
    wxButton* copyButton_ = nullptr;
    wxButton* saveButton_ = nullptr;
    wxButton* askButton_ = nullptr;
    wxStaticText* infoText_ = nullptr;
    wxListCtrl* list_ = nullptr;
    wxTextCtrl* details_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    // Last: it goes before what its job's end uses.
    std::unique_ptr<ui::ViewTask> task_;
};
