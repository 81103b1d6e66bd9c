#pragma once
// One line of a check of the game folder: something in order, or a problem
// with its explanation, an optional page where the user gets what is missing,
// and an optional repair that the Check view can carry out. Shared by the
// prerequisite checks, the .NET reference check, the conflict checks and the
// checks of an installation plan.
#include <cstdint>
#include <string>
#include <vector>

struct Finding {
    std::int32_t severity = 0;  // 0 ok, 1 note, 2 warning, 3 error
    std::wstring area;          // the group shown as its own column
    std::wstring title;
    std::wstring detail;
    std::string helpUrl;        // empty: no page
    std::string id;             // stable dotted id such as "plugins.misplaced"; never translated
    std::int32_t repairKind = 0;  // 0 none, 1 fix in place, 2 install a package
    std::string repairArg;        // the repair's name; empty with kind 0
};

enum FindingSeverity : std::int32_t { kSeverityOk = 0, kSeverityNote = 1, kSeverityWarning = 2, kSeverityError = 3 };
enum RepairKind : std::int32_t { kRepairNone = 0, kRepairInPlace = 1, kRepairPackage = 2 };

// A finding with the given texts; id and repair empty.
Finding makeFinding(std::int32_t severity, const std::wstring& area, std::wstring title, std::wstring detail,
                    const std::string& helpUrl = {});

// Appends a copy.
void appendFinding(std::vector<Finding>& list, const Finding& finding);

// Whether the Check view has a repair for the finding: kind 1 only with
// "plugins.move", kind 2 only with "scripthookv" or "corvane".
bool hasKnownRepair(const Finding& finding);

// Wide text of UTF-8 text (versions, paths) for the finding texts.
std::wstring wideFromUtf8(const std::string& text);
