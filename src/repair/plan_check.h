#pragma once
// The check of an AI repair plan against the game folder as it is now.
//
// No action is ever carried out as the service wrote it: each is tested and
// turned into exact file steps (a plugin rename as remove plus create, a key
// change as the replaced text of one settings file), with the present state
// of every file touched, the installation's identity and the approval digest
// over all of it. The check reads only; it writes and creates nothing.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "repair/hotkey_scan.h"
#include "repair/repair_plan.h"
#include "repair/run_result.h"

namespace repair {

struct CheckedFile {
    std::string path;
    bool exists = false;
    std::uint64_t size = 0;
    std::string sha256;
};

struct ChangeStep {
    std::int32_t kind = 0;  // 0 replace, 1 create, 2 remove
    std::string path;
    std::string beforeSha256;
    std::uint64_t beforeSize = 0;
    std::string afterSha256;
    std::uint64_t afterSize = 0;
    std::string content;  // the new text of a replace step
    std::string source;   // the file whose bytes a create step receives
};

struct PlanCheck {
    bool ok = false;
    std::vector<Issue> issues;
    std::string installation;
    std::vector<CheckedFile> files;
    std::vector<ChangeStep> steps;
    std::string digest;
};

// The state of one check while it runs.
class PlanChecker {
public:
    PlanChecker(const std::filesystem::path& gameFolder, PlanCheck& check) : gameFolder_(gameFolder), check_(check) {}

    void checkPluginAction(std::int32_t index, const Action& action);
    void checkHotkeyAction(std::int32_t index, const Action& action);
    bool checkTarget(std::int32_t index, const std::string& path);
    bool examineFile(std::int32_t index, const std::string& path, bool mustExist, CheckedFile& file);

private:
    void add(std::int32_t code, std::int32_t index, const std::string& detail);
    bool claim(std::int32_t index, const std::string& path);

    std::filesystem::path gameFolder_;
    PlanCheck& check_;
    std::set<std::string> targets_;
    bool scanned_ = false;
    hotkeys::ScanResult scan_;
};

PlanCheck check(const std::filesystem::path& gameFolder, const Plan& plan);

// A plan id as plans and the approval store take it: 1 to 64 ASCII letters,
// digits and "-".
bool isValidPlanId(const std::string& id);

bool parseActionKind(const std::string& text, ActionKind& kind);
const char* actionKindName(ActionKind kind);

// Well-formed UTF-8 of at most `maxBytes` bytes without control characters
// (C0, DEL, C1), surrogates or code points above U+10FFFF.
bool isValidText(const std::string& text, std::size_t maxBytes, bool allowEmpty);

// A root ".asi", a ".dll" in "plugins" or "scripts", or one in "plugins/corvane".
bool isPluginFile(const std::string& path);
// A plugin file other than the framework, the script host's loader and OpenIV's loader.
bool isTogglablePlugin(const std::string& path);

// The same-path key of a relative path, as the transaction engine compares paths.
std::string upperWide(const std::string& path);

}  // namespace repair
