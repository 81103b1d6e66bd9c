/*
 * Builds findings and tells which of them carry a repair that can be carried out.
 */
#include "game/finding.h"

#include <utility>

#include <wx/string.h>

Finding makeFinding(std::int32_t severity, const std::wstring& area, std::wstring title, std::wstring detail,
                    const std::string& helpUrl) {
    Finding f;
    f.severity = severity;
    f.area = area;
    f.title = std::move(title);
    f.detail = std::move(detail);
    f.helpUrl = helpUrl;
    return f;
}

void appendFinding(std::vector<Finding>& list, const Finding& finding) { list.push_back(finding); }

// The repair name is compared exactly, case included, so a new repair has to be listed here too
// before its finding counts as repairable.
bool hasKnownRepair(const Finding& f) {
    if (f.repairKind == kRepairInPlace) return f.repairArg == "plugins.move";
    if (f.repairKind == kRepairPackage) return f.repairArg == "scripthookv" || f.repairArg == "corvane";
    return false;
}

std::wstring wideFromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()).ToStdWstring(); }
