/*
 * Turns scheduled-run entries into JSON lines of a log file and back. appendScheduleLog rewrites
 * the whole file from the lines it finds plus the new one, while readScheduleLog skips lines it
 * cannot use and turns the order round. Both load the file through readLines, and one table of
 * outcome names serves both directions. The path is passed in by the caller; scheduleRunLogPath
 * gives the usual one, or an override kept for the life of the process.
 */
#include "snapshots/schedule_log.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <deque>
#include <system_error>

#include "foundation/settings_store.h"
#include "platform/durable.h"
#include "platform/fd.h"

namespace snapshots {
namespace {

struct OutcomeName {
    ScheduleOutcome outcome;
    const char* text;
};
// These texts are stored in existing logs. If one is changed here, older lines that hold it read
// back as `failed`, the default of ScheduleLogEntry.
constexpr OutcomeName kOutcomes[] = {
    {ScheduleOutcome::done, "done"},
    {ScheduleOutcome::incomplete, "incomplete"},
    {ScheduleOutcome::noGameFolder, "no_game_folder"},
    {ScheduleOutcome::notIncluded, "not_included"},
    {ScheduleOutcome::gameRunning, "game_running"},
    {ScheduleOutcome::alreadyRunning, "already_running"},
    {ScheduleOutcome::failed, "failed"},
};

// The log's lines; none when it cannot be read (or is no regular file).
// A log of its 200 kept lines is far below this.
constexpr std::size_t kMaxLogBytes = 16u << 20;

std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    int err = 0;
    if (!platform::readTextLines(path, lines, kMaxLogBytes, err)) lines.clear();
    return lines;
}

}  // namespace

std::string outcomeCode(ScheduleOutcome outcome) {
    for (const OutcomeName& o : kOutcomes)
        if (o.outcome == outcome) return o.text;
    return "failed";
}

std::string scheduleLogLine(const ScheduleLogEntry& entry) {
    nlohmann::json j = nlohmann::json::object();
    j["message"] = entry.message;
    j["outcome"] = outcomeCode(entry.outcome);
    j["snapshot"] = entry.snapshot;
    j["time"] = entry.time;
    // Keys come out in ascending byte order; text that is not UTF-8 is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool appendScheduleLog(const std::filesystem::path& path, const ScheduleLogEntry& entry, std::size_t keep) {
    std::deque<std::string> lines;
    for (std::string& line : readLines(path))
        if (!line.empty()) lines.push_back(std::move(line));
    // Added before the trimming, so the new line counts towards `keep`: with 200 old lines and a
    // limit of 200, the list grows to 201 and loses its front one.
    lines.push_back(scheduleLogLine(entry));
    while (lines.size() > keep) lines.pop_front();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string data;
    for (const std::string& line : lines) data += line + "\n";
    // Written beside the log, flushed and moved over it: readers see the old log or the new one.
    return !platform::writeFileDurably(path, data);
}

std::vector<ScheduleLogEntry> readScheduleLog(const std::filesystem::path& path, std::size_t max) {
    std::vector<ScheduleLogEntry> entries;
    for (const std::string& line : readLines(path)) {
        // Exceptions are switched off, so a broken line gives a discarded value and costs one
        // entry, not the whole log.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        auto time = j.find("time");
        auto outcome = j.find("outcome");
        if (time == j.end() || !time->is_number_integer() || outcome == j.end() || !outcome->is_string()) continue;
        ScheduleLogEntry e;
        // The parser stores numbers from 0 up as unsigned and negative ones as signed, so both
        // forms are taken.
        e.time = time->is_number_unsigned() ? static_cast<std::int64_t>(time->get<std::uint64_t>())
                                            : time->get<std::int64_t>();
        std::string code = outcome->get<std::string>();
        for (const OutcomeName& o : kOutcomes)
            if (code == o.text) e.outcome = o.outcome;
        auto message = j.find("message");
        if (message != j.end() && message->is_string()) e.message = message->get<std::string>();
        auto snapshot = j.find("snapshot");
        if (snapshot != j.end() && snapshot->is_string()) e.snapshot = snapshot->get<std::string>();
        entries.push_back(std::move(e));
    }
    // Cut at the front while the order is still oldest first: of 5 entries with a `max` of 2, the
    // first three go, and the fifth and fourth are returned.
    if (entries.size() > max) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(max));
    return {entries.rbegin(), entries.rend()};
}

std::filesystem::path scheduleLogPath() { return settings::userDataFolder() / "scheduled_snapshots.log"; }

namespace {
std::optional<std::filesystem::path>& runLogOverride() {
    // Built at the first call, so it does not depend on the order in which other globals are set
    // up.
    static std::optional<std::filesystem::path> path;
    return path;
}
}  // namespace

void setScheduleRunLogOverride(const std::filesystem::path& path) { runLogOverride() = path; }

bool scheduleRunLogOverridden() { return runLogOverride().has_value(); }

std::filesystem::path scheduleRunLogPath() { return runLogOverride() ? *runLogOverride() : scheduleLogPath(); }

}  // namespace snapshots
