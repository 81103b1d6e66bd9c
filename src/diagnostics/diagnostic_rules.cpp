// The diagnostic rules: reading the rules document, matching the logs line by
// line, and the findings taken from the parsed RAGE Plugin Hook log.

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "diagnostics/diagnostic_engine.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "game/compat_table.h"
#include "platform/fs.h"
#include "platform/pathrules.h"

namespace {

// In this raw string the backslashes reach the JSON parser unchanged, which turns "\\." into the
// expression "\.". The "contains" text must occur in whatever the pattern can match, or the rule
// misses lines: "version" works for "rph.unsupported-game" because both of its alternatives
// include "game version". $1 to $9 in title, detail and advice stand for the pattern's groups.
const char* const kBuiltinRules = R"json({
  "version": 1,
  "rules": [
    {
      "id": "rph.missing-assembly",
      "log": "rph",
      "contains": "could not load file or assembly",
      "pattern": "Could not load file or assembly '([^,']+)",
      "severity": "error",
      "category": "Dependency",
      "title": "Dependency missing or wrong version: $1",
      "detail": "A plugin needs $1 but .NET could not load it.",
      "advice": "Install or update $1. Shared libraries (e.g. RAGENativeUI.dll) belong directly in the game folder, not in plugins/. If the file is in place, check that Windows has not blocked it (Properties > Unblock)."
    },
    {
      "id": "rph.missing-method",
      "log": "rph",
      "contains": "method not found",
      "pattern": "Method not found: '([^']+)'",
      "severity": "error",
      "category": "Version",
      "title": "Plugin and dependency have different versions",
      "detail": "The method $1 does not exist in the installed version.",
      "advice": "A plugin was built against a different version of Corvane, RAGE Plugin Hook or a shared library. Update the plugin and its dependencies to versions that match."
    },
    {
      "id": "rph.type-load",
      "log": "rph",
      "contains": "could not load type",
      "pattern": "Could not load type '([^']+)'",
      "severity": "error",
      "category": "Version",
      "title": "Plugin and dependency have different versions",
      "detail": "The type $1 does not exist in the installed version.",
      "advice": "Update the plugin and the library it uses so that the versions match."
    },
    {
      "id": "rph.blocked-assembly",
      "log": "rph",
      "contains": "loadfromremotesources",
      "pattern": "loadFromRemoteSources",
      "severity": "error",
      "category": "Windows",
      "title": "A DLL is blocked by Windows",
      "detail": "Files extracted from a downloaded archive can be marked as coming from the internet, and .NET then refuses to load them.",
      "advice": "Right-click the DLL file > Properties > tick Unblock. Preferably unblock the archive before extracting it."
    },
    {
      "id": "rph.bad-image",
      "log": "rph",
      "contains": "badimageformatexception",
      "pattern": "System\\.BadImageFormatException",
      "severity": "error",
      "category": "Dependency",
      "title": "A DLL has the wrong format",
      "detail": "A file in the plugins folder is not a valid 64-bit .NET library.",
      "advice": "The file is damaged, 32-bit or belongs somewhere else (e.g. an .asi file or a ScriptHookVDotNet script in the wrong folder). Download the plugin again."
    },
    {
      "id": "rph.access-denied",
      "log": "rph",
      "contains": "is denied",
      "pattern": "Access to the path '([^']+)' is denied",
      "severity": "error",
      "category": "Windows",
      "title": "Access to a file was denied",
      "detail": "A plugin was not allowed to write to $1.",
      "advice": "The game folder is write-protected for normal programs (common under Program Files). Start RAGE Plugin Hook as administrator, or move the game to a library outside Program Files. Also check that your antivirus is not blocking the folder."
    },
    {
      "id": "rph.out-of-memory",
      "log": "rph",
      "contains": "outofmemoryexception",
      "pattern": "System\\.OutOfMemoryException",
      "severity": "error",
      "category": "Memory",
      "title": "Out of memory",
      "detail": "A plugin could not allocate memory.",
      "advice": "Common with many or heavy mods. Reduce the number of vehicles and texture packs, and check that gameconfig.xml and any heap adjuster match the game version."
    },
    {
      "id": "rph.unsupported-game",
      "log": "rph",
      "contains": "version",
      "pattern": "(?:unsupported|not supported|does not support)[^\\r\\n]{0,40}game version|game version[^\\r\\n]{0,40}(?:unsupported|not supported)",
      "severity": "error",
      "category": "Version",
      "title": "RAGE Plugin Hook does not support the game version",
      "detail": "The log says the game version is not supported.",
      "advice": "The game has been updated. Install the latest Corvane release (which includes RAGE Plugin Hook), or wait until a new one is available.",
      "url": "https://www.lcpdfr.com/downloads/gta5mods/"
    },
    {
      "id": "asiloader.failed",
      "log": "asiloader",
      "contains": "failed to load",
      "pattern": "\"([^\"]+\\.asi)\" failed to load",
      "severity": "error",
      "category": "ASI",
      "title": "ASI file could not be loaded: $1",
      "detail": "The ASI loader could not load $1.",
      "advice": "The file is missing a dependency (usually the Visual C++ Redistributable) or was built for a different game version. Update the mod, or remove the file if you do not use it."
    },
    {
      "id": "shv.unknown-game",
      "log": "shv",
      "contains": "game version",
      "pattern": "(?:unknown|unsupported) game version",
      "severity": "error",
      "category": "Version",
      "title": "Script Hook V does not support the game version",
      "detail": "Script Hook V does not recognise the game version.",
      "advice": "The game has been updated. Download the latest Script Hook V and replace ScriptHookV.dll and dinput8.dll.",
      "url": "https://www.dev-c.com/gtav/scripthookv/"
    },
    {
      "id": "shvdn.script-failed",
      "log": "shvdn",
      "contains": "failed to",
      "pattern": "Failed to (?:load|instantiate) (?:script|assembly) ([^\\s:]+)",
      "severity": "warning",
      "category": "Script",
      "title": "Script could not be loaded: $1",
      "detail": "ScriptHookVDotNet could not load $1.",
      "advice": "The script was built for a different version of ScriptHookVDotNet or is missing a dependency. Update the script or remove it from scripts/."
    },
    {
      "id": "shvdn.unhandled",
      "log": "shvdn",
      "contains": "unhandled exception",
      "pattern": "unhandled exception",
      "severity": "warning",
      "category": "Script",
      "title": "A script crashed",
      "detail": "ScriptHookVDotNet caught an unhandled exception in a script.",
      "advice": "See the excerpt for which script it is. Update or remove the script."
    },
    {
      "id": "els.error",
      "log": "els",
      "contains": "error",
      "pattern": "\\b(?:error|fatal)\\b",
      "severity": "warning",
      "category": "ELS",
      "title": "ELS reports errors",
      "detail": "ELS.log contains error lines.",
      "advice": "Usually a broken or missing VCF file in ELS/pack_default. See the excerpt for which vehicle it is."
    }
  ]
}
)json";

// Guards the path below. Both are function statics, so they exist from their first use, whatever
// the order in which other static objects are set up.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
// Use only with overrideMutex() held. No value means the normal place. An empty path is a value
// too: it makes applyRules go straight to the built-in rules.
std::optional<std::filesystem::path>& rulesPathOverride() {
    static std::optional<std::filesystem::path> path;
    return path;
}

// Case does not matter. An absent, unknown or misspelt word counts as 1, so such a rule is kept as
// information and not dropped.
int severityOf(const std::string& word) {
    const std::string w = platform::asciiLower(word);
    if (w == "error") return 3;
    if (w == "warning") return 2;
    if (w == "ok") return 0;
    return 1;
}

// The regular file `relative` names in the game folder (names matched without
// regard to case, no link followed), or an empty path.
std::filesystem::path installedFile(const std::filesystem::path& gameFolder, const std::string& relative) {
    platform::ResolveOptions options;
    // Only a file that is already there is wanted, not a path at which one could be created.
    options.allowNew = false;
    const auto res = platform::resolvePath(gameFolder, relative, options);
    if (!res.exists()) return {};
    platform::FileStatus st;
    // The status is that of the entry itself, so a symbolic link fails isFile() and gives an empty
    // path, as a folder does.
    if (platform::statPath(res.path, st, platform::Follow::no) != 0 || !st.isFile()) return {};
    return res.path;
}

std::vector<std::string> lineExcerptForCrash(const logscan::LogFile& log, std::uint64_t line) {
    std::uint64_t after = 30;
    // `line` counts in the file; `held` is the same line among those the log holds, from 1.
    const std::uint64_t held = line > log.linesBefore ? line - log.linesBefore : 0;
    // When the crash lies before the lines the log holds, `held` is 0 and the search is skipped.
    // The second bound keeps the index inside the log: at most lineCount() - 1.
    for (std::uint64_t k = 1; k <= 30 && held != 0 && held + k <= log.lineCount(); ++k) {
        const std::string_view text = log.line(static_cast<std::size_t>(held + k - 1)).text;
        // At least ten characters and nothing but equals signs. A shorter run, or one with other
        // text beside it, does not end the block.
        if (text.size() >= 10 && text.find_first_not_of('=') == std::string_view::npos) {
            after = k;
            break;
        }
    }
    return logscan::excerpt(log, line, 1, after);
}

}  // namespace

namespace diagnostics_detail {
void setRulesPathOverride(std::optional<std::filesystem::path> path) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    rulesPathOverride() = std::move(path);
}
}  // namespace diagnostics_detail

// Made on the first call and kept until the program ends, so the reference stays valid for
// callers.
const std::string& DiagnosticEngine::builtinRules() {
    static const std::string text = kBuiltinRules;
    return text;
}

std::filesystem::path DiagnosticEngine::rulesPath() {
    {
        // The path is copied while the lock is held. The lock is released before the normal place
        // is worked out.
        std::lock_guard<std::mutex> lock(overrideMutex());
        if (rulesPathOverride()) return *rulesPathOverride();
    }
    // Beside "compat.json", in the program's data files folder (none when unknown).
    const std::filesystem::path compat = compatJsonPath();
    // Without this check the result would be a bare file name, which would be looked up in
    // whatever the current folder is.
    if (compat.parent_path().empty()) return {};
    return compat.parent_path() / "diagnostic_rules.json";
}

// Optional rule fields such as detail and advice are often empty. They skip the lookup and stay
// empty.
std::string DiagnosticEngine::translate(const std::string& text) {
    if (text.empty()) return {};
    return trUtf8(text);
}

// A rule that cannot be used is left out silently, so true with nothing appended is possible and
// the caller has to check for it. When a key of the wrong type throws, the rules read before it
// are already in `rules`.
bool DiagnosticEngine::parseRules(const nlohmann::json& document, std::vector<DiagnosticRule>& rules,
                                  std::string& error) {
    if (!document.is_object() || !document.contains("rules") || !document["rules"].is_array()) {
        error = translate("\"rules\" is missing");
        return false;
    }
    for (const nlohmann::json& item : document["rules"]) {
        if (!item.is_object()) continue;
        // value() throws the library's type error for a key of another type.
        DiagnosticRule rule;
        rule.id = item.value("id", std::string());
        // Log names and pre-filters are lowered here because applyRules compares them with
        // lower-case text. A rule without "log" applies to every log.
        rule.log = platform::asciiLower(item.value("log", std::string("any")));
        rule.contains = platform::asciiLower(item.value("contains", std::string()));
        const std::string pattern = item.value("pattern", std::string());
        rule.severity = severityOf(item.value("severity", std::string("info")));
        rule.category = item.contains("category") ? item.value("category", std::string()) : translate("Log");
        rule.title = item.value("title", std::string());
        rule.detail = item.value("detail", std::string());
        rule.advice = item.value("advice", std::string());
        rule.url = item.value("url", std::string());
        // An empty condition means no condition. With both given, both have to hold.
        rule.ifFileMissing = item.value("if_file_missing", std::string());
        rule.ifFileExists = item.value("if_file_exists", std::string());
        // These three are required: the id and title form the key that merges repeated matches,
        // and without a pattern there is nothing to search for.
        if (rule.id.empty() || rule.title.empty() || pattern.empty()) continue;
        // An expression that does not compile costs only its own rule. Of ten rules with one such
        // pattern, nine remain.
        if (!rule.pattern.compile(pattern)) continue;
        rules.push_back(std::move(rule));
    }
    return true;
}

// Files, folders and links to existing targets all count. A path that safeJoin refuses counts as
// not existing: an "if_file_exists" rule with it never applies, while an "if_file_missing" rule
// does.
bool DiagnosticEngine::gamePathExists(const std::filesystem::path& gameFolder, const std::string& relative) {
    const auto joined = safeJoin(gameFolder, relative);
    if (!joined) return false;
    platform::FileStatus st;
    return platform::statPath(*joined, st, platform::Follow::yes) == 0;
}

// Replaces $1 to $9 in a single pass, so a dollar sign inside an inserted group is not expanded
// again. With group 1 as "RAGENativeUI", "Install or update $1." becomes "Install or update
// RAGENativeUI.". One digit is read: "$12" is group 1 followed by "2". "$0" and a dollar sign at
// the end stay as written.
std::string DiagnosticEngine::substituteGroups(const std::string& text, const diagnostics::PatternMatch& match) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const std::size_t group = static_cast<std::size_t>(text[i + 1] - '0');
            // A number above the pattern's group count is removed from the text and puts nothing
            // in its place.
            if (group <= match.groupCount()) out.append(match.group(group));
            // Skips the digit; the loop's own step skips the dollar sign.
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// "System.IO.FileNotFoundException" gives "FileNotFoundException". A name without a dot comes back
// whole.
std::string DiagnosticEngine::shortExceptionName(const std::string& type) {
    const std::size_t dot = type.rfind('.');
    return dot == std::string::npos ? type : type.substr(dot + 1);
}

// Chooses by the short name, so the namespace plays no part, but the case of the letters does. The
// first branch that fits returns. Whether the framework is the culprit changes only the advice for
// memory errors.
std::string DiagnosticEngine::adviceForException(const logscan::LogException& exception, bool culpritIsFramework) {
    const std::string name = shortExceptionName(exception.type);
    // Compares a std::string with each literal, so the contents are compared and not the pointers.
    auto is = [&](std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
    };
    if (name == "AccessViolationException") {
        if (culpritIsFramework)
            return translate(
                "A memory error in Corvane itself is usually caused by the game files rather than a plugin: a broken "
                "or outdated mods folder, the wrong gameconfig.xml or an old RAGENativeUI. Try renaming the mods "
                "folder temporarily - if the game then starts, the problem is there.");
        return translate("A memory error in a plugin. Update the plugin; if the error remains, try without it.");
    }
    if (is({"MissingMethodException", "TypeLoadException", "MissingFieldException", "MissingMemberException",
            "EntryPointNotFoundException"}))
        return translate(
            "The plugin was built against a different version of Corvane, RAGE Plugin Hook or a shared library. "
            "Update the plugin and its dependencies so that the versions match.");
    if (is({"FileNotFoundException", "FileLoadException", "DllNotFoundException"}))
        return translate(
            "A file the plugin needs is missing. Read the plugin's installation instructions - shared libraries "
            "usually belong directly in the game folder.");
    if (name == "TypeInitializationException")
        return translate(
            "The plugin could not start. The cause is usually listed under \"Inner exceptions\" in the log - "
            "typically a missing dependency or a broken settings file.");
    if (name == "OutOfMemoryException")
        return translate("Out of memory. Reduce the number of heavy mods and check gameconfig.xml.");
    if (name == "UnauthorizedAccessException")
        return translate(
            "The plugin was not allowed to write to a file. Start RAGE Plugin Hook as administrator or move the "
            "game out of Program Files.");
    if (is({"XmlException", "FormatException", "InvalidDataException", "JsonReaderException"}))
        return translate("The plugin could not read a settings or data file. Restore the file from the plugin's archive.");
    // Also reached with an empty type, so an exception the log gives no type for still gets
    // advice.
    return translate(
        "Update the plugin to the latest version. If the error remains, remove it temporarily and see whether the "
        "game becomes stable.");
}

// Works in order: choose the rules, match them against each log's lines, add what the parsed RAGE
// Plugin Hook log tells, then sort. The later steps look back at `findings`, so nothing may be
// removed or reordered before the sort.
std::vector<DiagnosticFinding> DiagnosticEngine::applyRules(const std::filesystem::path& gameFolder,
                                                            const std::vector<logscan::LogFile>& logs,
                                                            const GameInfo& game, std::string* rulesSource) {
    std::vector<DiagnosticFinding> findings;
    std::string source = "built-in";
    std::vector<DiagnosticRule> rules;

    // 1. The rules: the file beside the executable when it gives any, else the built-in ones.
    const std::filesystem::path file = rulesPath();
    platform::FileStatus fileStat;
    // A missing file is the normal case and passes without a finding. Only a file that exists but
    // gives no rules is reported.
    if (!file.empty() && platform::statPath(file, fileStat, platform::Follow::yes) == 0 && fileStat.isFile()) {
        std::string reason;
        // Covers both broken JSON and the type errors parseRules lets through, so a bad rules file
        // never stops the analysis.
        try {
            std::ifstream in(file, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const nlohmann::json document = nlohmann::json::parse(text);
            // When parseRules returns false it has set the reason itself. This covers the other
            // case: a proper "rules" array in which no entry could be used.
            if (parseRules(document, rules, reason) && rules.empty()) reason = translate("no valid rules");
        } catch (const nlohmann::json::exception& e) {
            // Rules read before the error are dropped as well. One key of the wrong type therefore
            // rejects the whole file, unlike a pattern that does not compile.
            rules.clear();
            reason = e.what();
        }
        if (!rules.empty()) {
            source = file.string();
        } else {
            rules.clear();
            DiagnosticFinding finding;
            finding.severity = 2;
            finding.rule = "engine.rules-invalid";
            finding.category = "Program";
            finding.title = translate("diagnostic_rules.json could not be read");
            finding.detail = reason + translate(". The built-in rules are used instead.");
            findings.push_back(std::move(finding));
        }
    }
    // The two sets are never mixed: the built-in rules come in only when the file gave none. This
    // parse is outside the try block, so the built-in text has to be valid JSON.
    if (rules.empty()) {
        std::string unused;
        parseRules(nlohmann::json::parse(builtinRules()), rules, unused);
    }
    if (rulesSource) *rulesSource = source;

    // 2. The text rules, log by log.
    std::string lower;
    for (const logscan::LogFile& log : logs) {
        if (!log.present) continue;
        const std::string shortName = logscan::logShortName(log.kind);
        // Points into `rules`, which must not change from here on. The file conditions are checked
        // once per log here instead of once per line.
        std::vector<const DiagnosticRule*> applicable;
        for (const DiagnosticRule& rule : rules) {
            if (rule.log != "any" && rule.log != shortName) continue;
            if (!rule.ifFileMissing.empty() && gamePathExists(gameFolder, rule.ifFileMissing)) continue;
            if (!rule.ifFileExists.empty() && !gamePathExists(gameFolder, rule.ifFileExists)) continue;
            applicable.push_back(&rule);
        }
        if (applicable.empty()) continue;
        // Both maps start afresh for each log, so the same match in two logs gives two findings.
        // Positions are stored, not pointers, because push_back may move the findings in memory.
        std::map<std::string, std::size_t> byKey;
        std::map<std::string, int> perRule;
        diagnostics::PatternMatch match;
        for (std::size_t index = 0; index < log.lineCount(); ++index) {
            const logscan::LogLine line = log.line(index);
            if (line.text.empty()) continue;
            // Only A to Z are lowered, byte by byte. The bytes of other UTF-8 characters stay as
            // they are, as does the original line.
            lower.assign(line.text);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            for (const DiagnosticRule* rule : applicable) {
                // A plain text search is much cheaper than the expression and rules out lines that
                // cannot match. An empty pre-filter lets every line through.
                if (!rule->contains.empty() && lower.find(rule->contains) == std::string::npos) continue;
                // Searches the original line, not the lowered copy, so that groups put into the
                // texts keep their capitals.
                const auto result = rule->pattern.search(line.text, &match);
                if (result == diagnostics::SearchResult::noMatch) continue;
                // Treating this as no match would quietly hide a problem in the log. The error
                // names the rule, the log and the line so that the pattern can be found.
                if (result == diagnostics::SearchResult::tooComplex)
                    throw PatternTooComplex(trUtf8("The pattern of a diagnostic rule is too complex to match a line of the log") +
                                            ": " + rule->id + ", " + logscan::logFileName(log.kind) + ", " +
                                            std::to_string(log.lineNumber(index)));
                // Translated before the groups go in, because the message to look up is the one
                // that still holds "$1".
                const std::string title = substituteGroups(translate(rule->title), match);
                // The finished title is part of the key: two different missing assemblies give two
                // findings, while the same one on 40 lines gives one finding with a count of 40.
                // Line, detail and excerpt are those of the first match.
                const std::string key = rule->id + "\n" + title;
                if (auto it = byKey.find(key); it != byKey.end()) {
                    ++findings[it->second].count;
                    continue;
                }
                // At most ten different titles per rule and log. The eleventh is dropped, but the
                // ten already listed go on counting, because the lookup above comes first.
                if (++perRule[rule->id] > 10) continue;
                DiagnosticFinding finding;
                finding.severity = rule->severity;
                finding.rule = rule->id;
                finding.category = translate(rule->category);
                finding.title = title;
                finding.detail = substituteGroups(translate(rule->detail), match);
                finding.advice = substituteGroups(translate(rule->advice), match);
                finding.url = rule->url;
                finding.log = logscan::logFileName(log.kind);
                finding.line = log.lineNumber(index);
                finding.excerpt = logscan::excerpt(log, finding.line, 2, 6);
                if (!line.source.empty())
                    finding.detail += translate(" (logged by ") + std::string(line.source) + ")";
                // Has to come before push_back: the current size is the position the new finding
                // is about to take.
                byKey.emplace(key, findings.size());
                findings.push_back(std::move(finding));
            }
        }
    }

    // 3. The RAGE Plugin Hook log's own findings.
    const logscan::LogFile* rph = nullptr;
    for (const logscan::LogFile& log : logs)
        if (log.kind == 0) rph = &log;
    // Covers both a list without this log and an entry marked as not present. The finding names no
    // log, so the reports print no reference to one.
    if (!rph || !rph->present) {
        DiagnosticFinding finding;
        finding.severity = 1;
        finding.rule = "rph.no-log";
        finding.category = translate("Log");
        finding.title = translate("RagePluginHook.log is missing");
        finding.detail = translate("There is no log to analyse in the game folder.");
        finding.advice = translate(
            "The log is created when the game is started through RAGE Plugin Hook. Start the game, reproduce the "
            "problem and run the analysis again.");
        findings.push_back(std::move(finding));
    } else {
        const std::string rphName = logscan::logFileName(0);
        // Severity 0 puts it last after the sort. Its line stays 0, which keeps it out of the list
        // of reported lines below.
        DiagnosticFinding summary;
        summary.severity = 0;
        summary.rule = "rph.summary";
        summary.category = translate("Log");
        summary.title = translate("RagePluginHook.log read");
        summary.log = rphName;
        // A reference into `summary`, so it must not be used after the move that ends this part.
        std::string& d = summary.detail;
        d = translate("Last modified ") + (rph->modified.empty() ? translate("unknown") : rph->modified);
        if (!rph->rphVersion.empty()) d += translate(" | RAGE Plugin Hook ") + rph->rphVersion;
        if (!rph->gameVersion.empty()) d += translate(" | game version ") + rph->gameVersion;
        if (!rph->corvaneVersion.empty()) d += translate(" | Corvane ") + rph->corvaneVersion;
        d += translate(" | ") + std::to_string(rph->plugins.size()) + translate(" RPH plugins");
        if (!rph->corvanePlugins.empty())
            d += ", " + std::to_string(rph->corvanePlugins.size()) + translate(" Corvane plugins");
        if (rph->truncated) d += translate(" | only the end of the log was read (the file is very large)");
        findings.push_back(std::move(summary));

        // Says something only when both versions are known. A difference in either direction
        // counts, so a log from a newer version than the installed one is reported too.
        if (game.found && !rph->gameVersion.empty() && !game.version.empty() &&
            compareVersions(rph->gameVersion, game.version) != 0) {
            DiagnosticFinding stale;
            stale.severity = 2;
            stale.rule = "rph.stale-log";
            stale.category = translate("Log");
            stale.title = translate("The log is from a different game version");
            stale.detail = translate("The log was written with game version ") + rph->gameVersion +
                           translate(", but the installed version is ") + game.version + ".";
            stale.advice = translate(
                "The game has been updated since the log was written, so the findings below may be out of date. "
                "Start the game through RAGE Plugin Hook and run the analysis again.");
            stale.log = rphName;
            findings.push_back(std::move(stale));
        }

        // Lines of this log that a text rule has already turned into a finding. For merged matches
        // that is the first line only.
        std::vector<std::uint64_t> reported;
        for (const DiagnosticFinding& f : findings)
            if (f.log == rphName && f.line != 0) reported.push_back(f.line);
        std::map<std::string, std::size_t> byKey;
        for (const logscan::LogException& ex : rph->exceptions) {
            // A header marks an unhandled exception, a crash; without one the exception was only
            // written to the log.
            const bool crash = !ex.header.empty();
            // A logged exception is skipped when a rule has explained the same line. A crash is
            // kept even then, since it names the culprit and carries a longer excerpt.
            if (!crash && std::find(reported.begin(), reported.end(), ex.line) != reported.end()) continue;
            const std::string culprit = ex.culprit.empty() ? translate("unknown plugin") : ex.culprit;
            const std::string lowerCulprit = platform::asciiLower(culprit);
            // A crash and a logged exception of the same plugin and type stay apart through the
            // prefix, as in "F|corvane|System.FormatException" and
            // "L|corvane|System.FormatException". The culprit is lowered so that spellings in
            // different case are merged.
            const std::string key = std::string(crash ? "F|" : "L|") + lowerCulprit + "|" + ex.type;
            if (auto it = byKey.find(key); it != byKey.end()) {
                ++findings[it->second].count;
                continue;
            }
            // Selects the framework's own advice for memory errors and leaves out the search for a
            // plugin file.
            const bool framework = lowerCulprit == "corvane";
            DiagnosticFinding finding;
            finding.severity = crash ? 3 : 2;
            finding.rule = crash ? "rph.unhandled-exception" : "rph.logged-exception";
            finding.category = translate(crash ? "Crash" : "Exception");
            finding.title = translate(crash ? "Crash in " : "Error logged by ") + culprit + ": " +
                            (ex.type.empty() ? translate("unknown exception") : shortExceptionName(ex.type));
            finding.detail = ex.message;
            if (!ex.origin.empty()) {
                if (!finding.detail.empty()) finding.detail += ' ';
                finding.detail += translate("Origin: ") + ex.origin;
            }
            finding.advice = adviceForException(ex, framework);
            finding.log = rphName;
            finding.line = ex.line;
            if (!framework) {
                // The first hit wins, from the most specific folder to the game folder itself,
                // which is the empty entry. A culprit "Sample" is tried as
                // "plugins/Corvane/Sample.dll", "plugins/Sample.dll", "scripts/Sample.dll" and
                // "Sample.dll".
                for (const char* folder : {"plugins/Corvane", "plugins", "scripts", ""}) {
                    const std::string relative =
                        std::string(folder) + (*folder ? "/" : "") + culprit + ".dll";
                    // The culprit's name comes from log text and may hold anything, so a name that
                    // gives no acceptable path inside the game folder is passed over.
                    if (!safeJoin(gameFolder, relative)) continue;
                    const std::filesystem::path found = installedFile(gameFolder, relative);
                    if (found.empty()) continue;
                    finding.detail += translate(" Installed file: ") + relative;
                    // The path is reported even when the file carries no version; only the bracket
                    // is left out.
                    const std::string version = getFileVersion(found);
                    if (!version.empty()) finding.detail += " (version " + version + ")";
                    finding.detail += ".";
                    break;
                }
            }
            // A crash block runs on to its closing line, so its length is searched for. A logged
            // exception takes its own line and a fixed six after it.
            finding.excerpt = crash ? lineExcerptForCrash(*rph, ex.line) : logscan::excerpt(*rph, ex.line, 0, 6);
            byKey.emplace(key, findings.size());
            findings.push_back(std::move(finding));
        }
    }

    // Most severe first, with equal ones left in the order they were found: severities 0, 2, 3, 2
    // become 3, 2, 2, 0. This has to be the last step, because the positions kept in the maps
    // above no longer fit afterwards.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const DiagnosticFinding& a, const DiagnosticFinding& b) { return a.severity > b.severity; });
    return findings;
}
