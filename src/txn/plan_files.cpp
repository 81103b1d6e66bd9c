/*
 * Turns the plan and state records of a transaction into file text and reads them back. Reading a
 * plan has two stages: the JSON members are copied into a plan without looking at the disk, then
 * the plan rules judge it against the game folder. A reader fills a local record and moves it to
 * the caller after the last check, so a refusal leaves the caller's record as it was. Writers and
 * readers must agree on the members of each format, because an extra one is refused: format 2 adds
 * the folder list, format 3 the folder identities of each step.
 */
#include "txn/plan_files.h"

#include <new>

#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "txn/plan_rules.h"

namespace txjournal {

namespace {

constexpr std::uint64_t kMaxFolders = 100000;
// Small enough for the std::int32_t that readStep casts a step number to.
constexpr std::uint64_t kMaxStepNumber = 10000000;
constexpr std::size_t kMaxIdentities = 512;

ReadResult refuse(const char* detail) { return {static_cast<int>(Damage::content), detail}; }

// A missing key gives false too, so one call covers presence and type. Callers need that before
// they use operator[] on a const object, which requires the key to exist.
bool isString(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// A parsed -1 is held as a signed number and 1.0 as a floating-point one, so both are refused.
bool isUnsigned(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned();
}

// Fills `step` as it goes, so a refusal can leave it half filled; readPlanMembers then drops it.
// `members` counts the fields that the type and format call for: a replace in format 3 has 3 + 3 +
// 3 + 1 = 10, a remove in format 1 has 3 + 3 = 6.
ReadResult readStep(const Json& item, std::uint64_t format, txengine::Step& step) {
    using txengine::StepType;
    if (!item.is_object()) return refuse("a step is not an object");
    if (!isUnsigned(item, "n") || item["n"].get<std::uint64_t>() > kMaxStepNumber || !isString(item, "type") ||
        !isString(item, "path"))
        return refuse("a step field is missing or has the wrong type");
    if (!parseStepTypeName(item["type"].get_ref<const std::string&>(), step.type))
        return refuse("a step has an unknown type");
    step.n = static_cast<std::int32_t>(item["n"].get<std::uint64_t>());
    step.path = item["path"].get<std::string>();
    std::size_t members = 3;
    // A remove brings no new file, so its staged path and hash stay empty, as the plan rules
    // require.
    if (step.type != StepType::remove) {
        if (!isString(item, "staged") || !isString(item, "after") || !isUnsigned(item, "afterSize"))
            return refuse("a step lacks the new file or its SHA-256");
        step.staged = item["staged"].get<std::string>();
        step.after = item["after"].get<std::string>();
        step.afterSize = item["afterSize"].get<std::uint64_t>();
        members += 3;
    }
    // A create has no earlier file to back up. A replace passes through this block and the one
    // above.
    if (step.type != StepType::create) {
        if (!isString(item, "backup") || !isString(item, "before") || !isUnsigned(item, "beforeSize"))
            return refuse("a step lacks the backup or its SHA-256");
        step.backup = item["backup"].get<std::string>();
        step.before = item["before"].get<std::string>();
        step.beforeSize = item["beforeSize"].get<std::uint64_t>();
        members += 3;
    }
    // An empty list is accepted. The plan rules later refuse more pairs than the path has
    // elements, and the pair 0, 0.
    if (format >= 3) {
        const auto place = item.find("place");
        if (place == item.end() || !place->is_array() || place->size() > kMaxIdentities)
            return refuse("a step lacks the list of folders it lay in");
        for (const auto& pair : *place) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() ||
                !pair[1].is_number_unsigned())
                return refuse("a folder identity is not two numbers");
            step.place.push_back({pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()});
        }
        members += 1;
    }
    // Every required field was found above, so an equal count proves that there is no other.
    if (item.size() != members) return refuse("a step has unexpected fields");
    return {};
}

}  // namespace

ReadResult readPlanMembers(const Json& inner, const std::string& expectedId, txengine::Plan& out) {
    try {
        txengine::Plan plan;
        std::uint64_t format = 0;
        if (!readUnsignedMember(inner, "format", format)) return refuse("no format version");
        // Format 1 has seven members, later formats eight. The eighth is shown to be "dirs" just
        // below, so an unknown member cannot take its place.
        if (!isString(inner, "id") || !isString(inner, "kind") || !isString(inner, "name") ||
            !isString(inner, "created") || !isString(inner, "hash") || !inner.contains("steps") ||
            !inner["steps"].is_array() || inner.size() != (format == 1 ? 7u : 8u))
            return refuse("a field is missing or has the wrong type");
        if (format >= 2) {
            const auto dirs = inner.find("dirs");
            if (dirs == inner.end() || !dirs->is_array()) return refuse("the list of folders is missing");
            if (dirs->size() > kMaxFolders) return refuse("too many folders");
            for (const auto& dir : *dirs) {
                if (!dir.is_string()) return refuse("a folder is not a path");
                // The plan file gives the path alone; a folder's mark and identity are kept in the
                // state file.
                txengine::PlanFolder folder;
                folder.path = dir.get<std::string>();
                plan.dirs.push_back(std::move(folder));
            }
        }
        plan.hasFolderList = format >= 2;
        if (inner["hash"].get_ref<const std::string&>() != "sha256") return refuse("unknown hash algorithm");
        plan.id = inner["id"].get<std::string>();
        // Ties the content to the name it was found under, so a plan copied to another
        // transaction's file name is refused.
        if (plan.id != expectedId) return refuse("the id inside the file does not match the file name");
        plan.kind = inner["kind"].get<std::string>();
        plan.name = inner["name"].get<std::string>();
        plan.created = inner["created"].get<std::string>();
        for (const auto& item : inner["steps"]) {
            txengine::Step step;
            if (auto result = readStep(item, format, step); !result.ok()) return result;
            plan.steps.push_back(std::move(step));
        }
        // The document reader accepts 1 to 3; anything else fails the plan rules.
        plan.format = format <= kMaxJournalFormat ? static_cast<std::int32_t>(format) : 0;
        out = std::move(plan);
        return {};
    } catch (const std::exception&) {
        // The JSON library and failed allocations throw; this turns such an exception into the
        // same damage class as other bad content.
        return refuse("could not be interpreted");
    }
}

ReadResult checkPlanMembers(const std::filesystem::path& gameFolder, const txengine::Plan& plan,
                            GameFolderLooks* looks) {
    try {
        // The caller gets one fixed detail whichever rule failed; the code and path in the rules'
        // own error are not passed on.
        if (!checkPlanRules(gameFolder, plan, looks)) return refuse("the plan breaks the safety rules");
        return {};
    } catch (const std::exception&) {
        return refuse("could not be interpreted");
    }
}

ReadResult readPlan(const Json& inner, const std::string& expectedId, const std::filesystem::path& gameFolder,
                    txengine::Plan& out, GameFolderLooks* looks) {
    txengine::Plan plan;
    ReadResult result = readPlanMembers(inner, expectedId, plan);
    // The rules run only on a plan that the first stage accepted, so they do not see a half-read
    // one.
    if (result.ok()) result = checkPlanMembers(gameFolder, plan, looks);
    if (result.ok()) out = std::move(plan);
    return result;
}

// State, seq and marks are left out and written by writeState, so they can change without altering
// the plan text or its checksum.
std::string writePlan(const txengine::Plan& plan, std::string* checksum) {
    Json inner = Json::object();
    inner["format"] = plan.format;
    inner["id"] = plan.id;
    inner["kind"] = plan.kind;
    inner["name"] = plan.name;
    inner["created"] = plan.created;
    inner["hash"] = "sha256";
    Json steps = Json::array();
    for (const auto& step : plan.steps) {
        Json item = Json::object();
        item["n"] = step.n;
        item["type"] = stepTypeName(step.type);
        item["path"] = step.path;
        if (step.type != txengine::StepType::remove) {
            item["staged"] = step.staged;
            // One spelling for each hash: the letter case in the record does not change the file
            // text.
            item["after"] = toLower(step.after);
            item["afterSize"] = step.afterSize;
        }
        if (step.type != txengine::StepType::create) {
            item["backup"] = step.backup;
            item["before"] = toLower(step.before);
            item["beforeSize"] = step.beforeSize;
        }
        // Format 3 writes "place" even when it is empty, because readStep refuses a step without
        // it.
        if (plan.format > 2) {
            Json place = Json::array();
            for (const auto& id : step.place) place.push_back(Json::array({id.volume, id.index}));
            item["place"] = std::move(place);
        }
        steps.push_back(std::move(item));
    }
    inner["steps"] = std::move(steps);
    if (plan.format > 1) {
        Json dirs = Json::array();
        for (const auto& dir : plan.dirs) dirs.push_back(dir.path);
        inner["dirs"] = std::move(dirs);
    }
    return serializeCanonical("plan", inner, checksum);
}

// There is no plan here to compare with: the plan checksum is tested for its form and the marks
// for known letters, but their number is not matched against steps or folders.
ReadResult readState(const Json& inner, const std::string& expectedId, StateRecord& out) {
    try {
        StateRecord record;
        std::uint64_t format = 0;
        if (!readUnsignedMember(inner, "format", format)) return refuse("no format version");
        if (!isString(inner, "id") || !isString(inner, "plan") || !isString(inner, "state") ||
            !isString(inner, "marks") || !isUnsigned(inner, "seq") || inner.size() != (format == 1 ? 6u : 7u))
            return refuse("a field is missing or has the wrong type");
        if (format >= 2) {
            const auto dirs = inner.find("dirs");
            if (dirs == inner.end() || !dirs->is_array()) return refuse("the folder marks are missing");
            if (dirs->size() > kMaxFolders) return refuse("too many folders");
            // An entry names no path. writeState lists the folders in the order of plan.dirs, so
            // the position alone ties a mark to its folder.
            for (const auto& dir : *dirs) {
                txengine::PlanFolder folder;
                if (!dir.is_object() || !isString(dir, "mark") ||
                    !parseFolderMarkName(dir["mark"].get_ref<const std::string&>(), folder.mark))
                    return refuse("a folder has no known mark");
                // A done folder needs exactly mark, volume and index; with another mark, the mark
                // must stand alone.
                if (folder.mark == FolderMark::done) {
                    if (dir.size() != 3 || !isUnsigned(dir, "volume") || !isUnsigned(dir, "index"))
                        return refuse("a folder is done but has no identity");
                    folder.volume = dir["volume"].get<std::uint64_t>();
                    folder.index = dir["index"].get<std::uint64_t>();
                } else if (dir.size() != 1) {
                    return refuse("a folder that is not done has unexpected fields");
                }
                record.dirs.push_back(folder);
            }
        }
        if (inner["id"].get_ref<const std::string&>() != expectedId)
            return refuse("the id inside the file does not match the file name");
        record.plan = inner["plan"].get<std::string>();
        if (!isSha256Text(record.plan)) return refuse("the plan checksum is not a SHA-256");
        if (!parseStateName(inner["state"].get_ref<const std::string&>(), record.state))
            return refuse("unknown transaction state");
        record.marks = inner["marks"].get<std::string>();
        for (char c : record.marks)
            if (c != 'p' && c != 'i' && c != 'd') return refuse("unknown mark");
        record.seq = inner["seq"].get<std::uint64_t>();
        // A number too large for 32 bits becomes 0 instead of being cut to one that looks valid:
        // 4294967297 would turn into 1.
        record.format = static_cast<std::int32_t>(format > 0x7fffffff ? 0 : format);
        out = std::move(record);
        return {};
    } catch (const std::exception&) {
        return refuse("could not be interpreted");
    }
}

std::string writeState(const txengine::Plan& plan, const std::string& planChecksum) {
    std::string marks;
    marks.reserve(plan.steps.size() * 3);
    for (const auto& step : plan.steps) {
        // The order is fixed as backup, new, restore. The letters of step k, counted from 0, start
        // at 3 * k, so those of the tenth step are at 27 to 29.
        marks += markLetter(step.backupMark);
        marks += markLetter(step.newMark);
        marks += markLetter(step.restoreMark);
    }
    Json inner = Json::object();
    inner["format"] = plan.format;
    inner["id"] = plan.id;
    inner["plan"] = planChecksum;
    inner["seq"] = plan.seq;
    inner["state"] = stateName(plan.state);
    inner["marks"] = std::move(marks);
    if (plan.format > 1) {
        Json dirs = Json::array();
        for (const auto& dir : plan.dirs) {
            Json item = Json::object();
            item["mark"] = folderMarkName(dir.mark);
            // readState refuses an identity beside any other mark, so it is written for a done
            // folder alone.
            if (dir.mark == FolderMark::done) {
                item["volume"] = dir.volume;
                item["index"] = dir.index;
            }
            dirs.push_back(std::move(item));
        }
        inner["dirs"] = std::move(dirs);
    }
    return serializeCanonical("state", inner, nullptr);
}

}  // namespace txjournal
