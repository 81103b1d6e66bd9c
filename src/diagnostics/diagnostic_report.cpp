// One diagnostic run, and the troubleshooting report made from it as text and
// as JSON. Both reports pass every text through the privacy mask (without a
// game folder) and are valid UTF-8: log bytes that are not are written with
// U+FFFD in their place.
#include "diagnostics/diagnostic_engine.h"
#include "diagnostics/redact.h"
#include "foundation/message.h"
#include "platform/clock.h"
#include "platform/pathrules.h"

namespace {

// Words for the JSON report. 1 and any number outside 0, 2 and 3 become "info", so an unexpected
// severity still gives a valid word.
const char* severityWord(int severity) {
    switch (severity) {
        case 0: return "ok";
        case 2: return "warning";
        case 3: return "error";
        default: return "info";
    }
}

// Reads a string without throwing: a value that is no object, a missing key and a value of another
// type all give an empty string. The report writers rely on this for inventory entries of any
// shape.
std::string jsonText(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return {};
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// Cancelling is looked at between the steps, not inside them. A cancelled run returns what it has
// so far, with `findings` and `rules` still empty. PatternTooComplex from the last step passes
// through to the caller.
DiagnosticReport DiagnosticEngine::run(const std::filesystem::path& gameFolder,
                                       const std::function<void(const std::string&)>& progress,
                                       const std::atomic<bool>& cancel) {
    DiagnosticReport report;
    progress(trUtf8("Taking inventory of the installation..."));
    report.game = detectGame(gameFolder);
    report.inventory = takeInventory(gameFolder);
    if (cancel.load()) return report;
    progress(trUtf8("Reading logs..."));
    report.logs = logscan::collect(gameFolder);
    if (cancel.load()) return report;
    progress(trUtf8("Analysing..."));
    // Needs the two earlier results: the logs to match, and the game to compare its version with
    // the one in the log. It also fills in where the rules came from.
    report.findings = applyRules(gameFolder, report.logs, report.game, &report.rules);
    return report;
}

// Walks the value depth first and changes it in place. Only string values are replaced: object
// keys, numbers, booleans and null stay as they are.
void DiagnosticEngine::maskJsonStrings(nlohmann::json& value) {
    if (value.is_string()) {
        // The UTF-8 repair comes last, on the masked text, because the JSON library's dump() by
        // default throws on a string that is not valid UTF-8.
        value = platform::toDisplayUtf8(redactText(value.get_ref<const std::string&>(), {}));
    } else if (value.is_object() || value.is_array()) {
        for (auto& item : value) maskJsonStrings(item);
    }
}

// Everything is collected unmasked in `doc`, a copy, and masked once at the end, so the report
// passed in keeps its original texts.
nlohmann::json DiagnosticEngine::toJson(const DiagnosticReport& report) {
    nlohmann::json doc = nlohmann::json::object();
    doc["schema"] = 1;
    doc["inventory"] = report.inventory;
    nlohmann::json logs = nlohmann::json::array();
    for (const logscan::LogFile& log : report.logs) {
        nlohmann::json item = {{"file", logscan::logFileName(log.kind)}, {"present", log.present}};
        // A missing log still gets its entry, with "present" false and none of the keys below.
        if (log.present) {
            item["modified"] = log.modified;
            item["lines"] = static_cast<std::uint64_t>(log.lineCount());
            item["truncated"] = log.truncated;
            // Kind 0 is the RAGE Plugin Hook log, the one these parsed values are written for.
            if (log.kind == 0) {
                item["rph_version"] = log.rphVersion;
                item["game_version"] = log.gameVersion;
                item["corvane_version"] = log.corvaneVersion;
                item["plugins"] = log.plugins;
                item["corvane_plugins"] = log.corvanePlugins;
            }
        }
        logs.push_back(std::move(item));
    }
    doc["logs"] = std::move(logs);
    nlohmann::json findings = nlohmann::json::array();
    for (const DiagnosticFinding& f : report.findings) {
        nlohmann::json item = {{"rule", f.rule},     {"category", f.category},         {"title", f.title},
                               {"detail", f.detail}, {"severity", severityWord(f.severity)}, {"count", f.count}};
        // "log" and "line" come together or not at all, so a reader can test for either one.
        if (!f.log.empty()) {
            item["log"] = f.log;
            item["line"] = f.line;
        }
        if (!f.excerpt.empty()) item["excerpt"] = f.excerpt;
        findings.push_back(std::move(item));
    }
    doc["findings"] = std::move(findings);
    // Must stay after the last text is added: a string put into `doc` below this call would leave
    // unmasked.
    maskJsonStrings(doc);
    return doc;
}

void DiagnosticEngine::writeList(const nlohmann::json& inventory, std::string& text, const std::string& key,
                                 const std::string& heading) {
    if (!inventory.is_object()) return;
    const auto it = inventory.find(key);
    // A missing, null or empty list writes nothing, not even its heading.
    if (it == inventory.end() || it->is_null() || ((it->is_object() || it->is_array()) && it->empty())) return;
    text += heading + " (" + std::to_string(it->size()) + "):\n";
    for (const nlohmann::json& entry : *it) {
        text += "  ";
        std::string name = jsonText(entry, "file");
        // "name" is used only when the entry has no "file" key. A "file" that is not a string
        // gives an empty name instead.
        if (!entry.is_object() || !entry.contains("file")) name = jsonText(entry, "name");
        text += name;
        const std::string version = jsonText(entry, "version");
        if (!version.empty()) text += "  " + version;
        text += '\n';
    }
}

std::string DiagnosticEngine::toText(const DiagnosticReport& report, std::optional<std::time_t> now) {
    std::string text;
    const std::time_t when = now ? *now : std::time(nullptr);
    std::tm local {};
    platform::localCalendarTime(when, local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    text += trUtf8("Vintrel - troubleshooting report (") + stamp + ")\n";
    text += std::string(50, '=') + "\n\n";

    const nlohmann::json& inv = report.inventory;
    if (inv.is_object() && inv.contains("game")) {
        const nlohmann::json& game = inv["game"];
        text += trUtf8("Game: ");
        // The checks must come in this order: operator[] on a constant object needs an existing
        // key, and get<bool>() throws for another type.
        const bool found = game.is_object() && game.contains("found") && game["found"].is_boolean() &&
                           game["found"].get<bool>();
        if (found)
            text += "GTA V " + jsonText(game, "version") + " (" + jsonText(game, "edition") + ")";
        else
            text += trUtf8("not found");
        text += '\n';
    }
    if (inv.is_object() && inv.contains("components")) {
        text += trUtf8("Components:") + "\n";
        const nlohmann::json& components = inv["components"];
        // Counted alongside the iterator because key() throws when the components are an array.
        // The position then serves as the name of an entry without "file".
        std::size_t position = 0;
        for (auto it = components.begin(); it != components.end(); ++it, ++position) {
            const nlohmann::json& item = *it;
            text += "  ";
            if (item.is_object() && item.contains("file"))
                text += jsonText(item, "file");
            else
                text += components.is_object() ? it.key() : std::to_string(position);
            text += ": ";
            const bool present = item.is_object() && item.contains("present") && item["present"].is_boolean() &&
                                 item["present"].get<bool>();
            if (present) {
                const std::string version = jsonText(item, "version");
                text += version.empty() ? trUtf8("present") : version;
            } else {
                text += trUtf8("missing");
            }
            text += '\n';
        }
    }
    writeList(inv, text, "corvane_plugins", trUtf8("Corvane plugins"));
    writeList(inv, text, "rph_plugins", trUtf8("RPH plugins"));
    writeList(inv, text, "asi", "ASI");
    writeList(inv, text, "scripts", "Scripts");
    writeList(inv, text, "addon_packs", trUtf8("Addon packs"));

    text += '\n';
    text += trUtf8("Findings") + " (" + std::to_string(report.findings.size()) + ")\n";
    text += std::string(50, '-') + "\n";
    for (const DiagnosticFinding& f : report.findings) {
        const std::string label = f.severity == 0   ? std::string("OK")
                                  : f.severity == 2 ? trUtf8("WARNING")
                                  : f.severity == 3 ? trUtf8("ERROR")
                                                    : std::string("INFO");
        text += "[" + label + "] " + f.category + ": " + f.title;
        if (f.count > 1) text += "  (" + std::to_string(f.count) + trUtf8(" times)");
        text += '\n';
        if (!f.detail.empty()) text += "  " + f.detail + "\n";
        if (!f.advice.empty()) text += trUtf8("  What to do: ") + f.advice + "\n";
        if (!f.log.empty() && f.line != 0) text += "  " + f.log + trUtf8(", line ") + std::to_string(f.line) + "\n";
        for (const std::string& line : f.excerpt) text += "    | " + line + "\n";
        text += '\n';
    }
    text += trUtf8("Rules: ") + report.rules + "\n";
    // One pass over the finished text covers all parts above, including log excerpts and the path
    // of the rules file.
    return platform::toDisplayUtf8(redactText(text, {}));
}
