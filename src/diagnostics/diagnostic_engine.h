#pragma once
// The diagnosis of a game folder: the inventory of what is installed, the
// mod tools' logs read against the diagnostic rules, and the troubleshooting
// report as text and as JSON, both masked so they can leave the computer.
//
// The rules are data: a JSON document of case-insensitive regular
// expressions (PCRE2, see pattern.h) with a lower-case pre-filter. Thirteen
// rules are built in; "diagnostic_rules.json" beside the executable replaces
// them when it holds at least one valid rule. A pattern that needs more steps
// than its search limits allow on some line ends the analysis with
// PatternTooComplex.
//
// A class of static operations; nothing is kept between calls.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/logscan.h"
#include "foundation/pattern.h"
#include "game/gamedir.h"

// One rule as read.
struct DiagnosticRule {
    std::string id, log, contains, category, title, detail, advice, url, ifFileMissing, ifFileExists;
    int severity = 1;
    diagnostics::Pattern pattern;
};

// One result line of an analysis.
struct DiagnosticFinding {
    int severity = 1;  // 0 ok, 1 info, 2 warning, 3 error
    std::string rule;
    std::string category;
    std::string title;
    std::string detail;
    std::string advice;
    std::string url;
    std::string log;  // the log's file name; empty when the finding belongs to no log
    std::uint64_t line = 0;
    std::uint64_t count = 1;
    std::vector<std::string> excerpt;
};

// The result of one analysis.
struct DiagnosticReport {
    GameInfo game;
    nlohmann::json inventory;  // null until taken
    std::vector<logscan::LogFile> logs;
    std::vector<DiagnosticFinding> findings;
    std::string rules;  // "built-in" or the rules file's path
};

// A search that hit its limits: the analysis ends with this error.
class PatternTooComplex : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the inventory's folder listings work with.
struct InventoryContext {
    std::filesystem::path gameFolder;
    std::error_code error;
};

class DiagnosticEngine {
public:
    // ---- rules ----
    static const std::string& builtinRules();
    static std::filesystem::path rulesPath();
    // Appends every valid rule; false with "\"rules\" is missing" when the
    // value has no "rules" array. Throws the JSON library's type error for a
    // rule key that holds something other than a string.
    static bool parseRules(const nlohmann::json& document, std::vector<DiagnosticRule>& rules, std::string& error);
    static std::vector<DiagnosticFinding> applyRules(const std::filesystem::path& gameFolder,
                                                     const std::vector<logscan::LogFile>& logs, const GameInfo& game,
                                                     std::string* rulesSource = nullptr);
    static bool gamePathExists(const std::filesystem::path& gameFolder, const std::string& relative);
    static std::string translate(const std::string& text);
    static std::string substituteGroups(const std::string& text, const diagnostics::PatternMatch& match);
    static std::string adviceForException(const logscan::LogException& exception, bool culpritIsFramework);
    static std::string shortExceptionName(const std::string& type);

    // ---- inventory ----
    static nlohmann::json takeInventory(const std::filesystem::path& gameFolder);
    static nlohmann::json inventoryFiles(InventoryContext& context, const std::string& subfolder,
                                         const std::string& extension);
    // The add-on vehicle packs of the game folder for the inventory, as
    // {"name", "in_mods", "encrypted", "models"} objects. The pack listing
    // belongs to the add-on pack model of mod installation, which this
    // program does not have yet: until it does, this gives an empty array.
    static nlohmann::json addonPacks(const std::filesystem::path& gameFolder);

    // ---- run and reports ----
    static DiagnosticReport run(const std::filesystem::path& gameFolder,
                                const std::function<void(const std::string&)>& progress,
                                const std::atomic<bool>& cancel);
    static nlohmann::json toJson(const DiagnosticReport& report);
    // `now` is the report's time (the current time when not given).
    static std::string toText(const DiagnosticReport& report, std::optional<std::time_t> now = std::nullopt);
    static void maskJsonStrings(nlohmann::json& value);
    static void writeList(const nlohmann::json& inventory, std::string& text, const std::string& key,
                          const std::string& heading);
};

namespace diagnostics_detail {
// Test seam: the rules file to read instead of the one beside the executable
// (nullopt: that one).
void setRulesPathOverride(std::optional<std::filesystem::path> path);
}  // namespace diagnostics_detail
