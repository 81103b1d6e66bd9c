/*
 * Holds the rules for transaction records: which parts of a plan are persistent, how states and
 * marks are written as names, where the files of a transaction lie, and which state changes are
 * allowed. Copying, moving and comparing a plan cover the same set of fields. The name tables
 * serve both directions, from number to text and back, so their order is tied to the enums. A
 * state change is judged in two parts: isAllowedTransition looks only at the two states,
 * guardHolds at the marks of the steps and folders.
 */
#include "txn/tx_records.h"

#include <array>

namespace txengine {

// Copies the persistent fields only. The lists sources, places and newFolders belong to planning
// and keep what the target had before. A new persistent field has to be added here, in the move
// below and in samePersistent, or it is lost or ignored without an error.
Plan& Plan::operator=(const Plan& other) {
    if (this == &other) return *this;
    format = other.format;
    id = other.id;
    kind = other.kind;
    name = other.name;
    created = other.created;
    state = other.state;
    seq = other.seq;
    steps = other.steps;
    hasFolderList = other.hasFolderList;
    dirs = other.dirs;
    return *this;
}

// Moves the same fields as the copy assignment and likewise leaves the planning lists of both
// plans alone.
Plan& Plan::operator=(Plan&& other) noexcept {
    if (this == &other) return *this;
    format = other.format;
    id = std::move(other.id);
    kind = std::move(other.kind);
    name = std::move(other.name);
    created = std::move(other.created);
    state = other.state;
    seq = other.seq;
    steps = std::move(other.steps);
    hasFolderList = other.hasFolderList;
    dirs = std::move(other.dirs);
    return *this;
}

// Goes through the assignment above, so the planning lists stay as a new Plan has them.
Plan Plan::persistent() const {
    Plan copy;
    copy = *this;
    return copy;
}

// Two plans that differ only in sources, places or newFolders count as the same.
bool Plan::samePersistent(const Plan& other) const {
    return format == other.format && id == other.id && kind == other.kind && name == other.name &&
           created == other.created && state == other.state && seq == other.seq && steps == other.steps &&
           hasFolderList == other.hasFolderList && dirs == other.dirs;
}

}  // namespace txengine

namespace txjournal {

namespace {

// The position of a name is the number of its TxState value: "rolling_back" at 5 is read back as
// the state numbered 5. Names must follow the order of the enum, and the size must equal their
// count, since a slot without a name would be a null pointer.
constexpr std::array<const char*, 9> kStateNames = {"planned",     "staging",      "applying",
                                                    "verifying",   "committed",    "rolling_back",
                                                    "rolled_back", "blocked",      "override_accepted"};
constexpr std::array<const char*, 3> kStepTypeNames = {"replace", "create", "remove"};
constexpr std::array<const char*, 5> kFolderMarkNames = {"pending", "intent", "done", "removed", "left"};
constexpr std::array<const char*, 12> kDamageNames = {"none",     "empty",      "zeros",        "not_json",
                                                      "checksum", "format",     "content",      "unreadable",
                                                      "plan_missing", "state_missing", "mismatch", "unproven"};

// A number outside the table gives "?" and not an error. The negative case is tested first,
// because the cast would turn it into a huge index.
template <std::size_t N>
std::string nameOf(const std::array<const char*, N>& names, int value) {
    if (value < 0 || static_cast<std::size_t>(value) >= N) return "?";
    return names[static_cast<std::size_t>(value)];
}

// Gives -1 for an unknown name. The comparison is exact, so "Planned" does not match "planned".
template <std::size_t N>
int indexOf(const std::array<const char*, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<int>(i);
    return -1;
}

// Tells whether a step was fully applied, which depends on its type: a create step has no backup
// to wait for and a remove step has no new file. A step whose restore has begun no longer counts
// as complete.
bool stepComplete(const txengine::Step& step) {
    using txengine::StepType;
    if (step.restoreMark != Mark::pending) return false;
    switch (step.type) {
        case StepType::create: return step.newMark == Mark::done;
        case StepType::remove: return step.backupMark == Mark::done;
        case StepType::replace: return step.backupMark == Mark::done && step.newMark == Mark::done;
    }
    return false;
}

}  // namespace

std::string stateName(int state) { return nameOf(kStateNames, state); }
std::string stepTypeName(int type) { return nameOf(kStepTypeNames, type); }
std::string folderMarkName(int mark) { return nameOf(kFolderMarkNames, mark); }
std::string damageName(int damage) { return nameOf(kDamageNames, damage); }

// Any value other than pending and intent is written as 'd'.
char markLetter(Mark mark) {
    switch (mark) {
        case Mark::pending: return 'p';
        case Mark::intent: return 'i';
        default: return 'd';
    }
}

// On an unknown name the output keeps its old value, so the caller must look at the result first.
// The two parsers below work the same way.
bool parseStateName(std::string_view name, TxState& out) {
    const int i = indexOf(kStateNames, name);
    if (i < 0) return false;
    out = static_cast<TxState>(i);
    return true;
}

bool parseStepTypeName(std::string_view name, txengine::StepType& out) {
    const int i = indexOf(kStepTypeNames, name);
    if (i < 0) return false;
    out = static_cast<txengine::StepType>(i);
    return true;
}

bool parseFolderMarkName(std::string_view name, FolderMark& out) {
    const int i = indexOf(kFolderMarkNames, name);
    if (i < 0) return false;
    out = static_cast<FolderMark>(i);
    return true;
}

std::filesystem::path workingFolder(const std::filesystem::path& gameFolder) {
    return gameFolder / kWorkingFolderName;
}

std::filesystem::path journalFolder(const std::filesystem::path& gameFolder) {
    return workingFolder(gameFolder) / "journal";
}

std::filesystem::path planPath(const std::filesystem::path& gameFolder, const std::string& id) {
    return journalFolder(gameFolder) / (id + ".plan.json");
}

std::filesystem::path statePath(const std::filesystem::path& gameFolder, const std::string& id) {
    return journalFolder(gameFolder) / (id + ".state.json");
}

// An id that breaks the rule is never joined to a path; "invalid" stands in for it.
std::filesystem::path backupFolder(const std::filesystem::path& gameFolder, const std::string& id) {
    return workingFolder(gameFolder) / "backup" / (isValidId(id) ? id : std::string("invalid"));
}

// Follows the same rule as backupFolder: the id "a/b" gives the folder "invalid" and not a path
// one level deeper.
std::filesystem::path stagingFolder(const std::filesystem::path& gameFolder, const std::string& id) {
    return workingFolder(gameFolder) / "staging" / (isValidId(id) ? id : std::string("invalid"));
}

namespace {

// The bytes an id may hold: ASCII letters, digits, "-" and "_".
constexpr std::array<bool, 256> kIdBytes = [] {
    // Filled at compile time, with one entry for each possible byte value, so a check is a plain
    // lookup.
    std::array<bool, 256> ok{};
    for (int c = 0; c < 256; ++c)
        ok[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                          c == '-' || c == '_';
    return ok;
}();

}  // namespace

// Takes 1 to 80 bytes. Dots and slashes are not in the table, so an id such as ".." can't lead out
// of its folder. The cast is needed because char may be signed, and a byte above 127 would become
// a negative index.
bool isValidId(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    bool ok = true;
    for (const char c : id) ok &= kIdBytes[static_cast<unsigned char>(c)];
    return ok;
}

// The numbers are the values of Errc, which isJournalError compares as integers, so a number can't
// be changed here alone.
Category::Category()
    : fileops::TableCategory("txjournal",
                             {
                                 {1, "the transaction journal is damaged and cannot be trusted", true},
                                 {2, "the transaction plan breaks the safety rules", true},
                                 {3, "the transaction cannot change state that way", true},
                                 {4, "the files on disk do not match the transaction journal", true},
                                 {5, "the journal could not be saved reliably and must be read again", true},
                                 {6, "the transaction journal does not exist", true},
                                 {7, "a transaction journal with that id already exists", true},
                                 {8, "an earlier transaction blocks changes to the game folder", true},
                             }) {}

// Error categories are compared by address, so there must be one single instance for codes to be
// equal.
const std::error_category& category() {
    static const Category instance;
    return instance;
}

std::error_code makeErrorCode(int code) { return {code, category()}; }

fileops::Status journalError(int code, const std::filesystem::path& path) {
    return fileops::Status(fileops::Op::journal, makeErrorCode(code), path);
}

// The category is compared as well, because the same number means something else in another
// category.
bool isJournalError(const fileops::Status& status, Errc code) {
    return status.code.category() == category() && status.code.value() == static_cast<int>(code);
}

// Tells whether the marks of a step can occur together. A create step never has a backup mark and
// a remove step never has a new mark. A replace step may begin with the new file only after the
// backup is done: backup intent with new intent does not fit.
bool marksFit(const txengine::Step& step) {
    using txengine::StepType;
    switch (step.type) {
        case StepType::create: return step.backupMark == Mark::pending;
        case StepType::remove: return step.newMark == Mark::pending;
        case StepType::replace: return step.newMark == Mark::pending || step.backupMark == Mark::done;
    }
    return false;
}

bool isFinalState(TxState state) {
    return state == TxState::committed || state == TxState::rolledBack || state == TxState::overrideAccepted;
}

// Looks at the two states only. From planned up to verifying, rollingBack can be reached at each
// point. A blocked transaction can be rolled back again or accepted by override, and the final
// states allow no change.
bool isAllowedTransition(TxState from, TxState to) {
    switch (from) {
        case TxState::planned: return to == TxState::staging || to == TxState::rollingBack;
        case TxState::staging: return to == TxState::applying || to == TxState::rollingBack;
        case TxState::applying:
            return to == TxState::verifying || to == TxState::rollingBack || to == TxState::blocked;
        case TxState::verifying:
            return to == TxState::committed || to == TxState::rollingBack || to == TxState::blocked;
        case TxState::rollingBack: return to == TxState::rolledBack || to == TxState::blocked;
        case TxState::blocked: return to == TxState::rollingBack || to == TxState::overrideAccepted;
        default: return false;
    }
}

// Checks the marks that a target state asks for. Targets other than verifying, committed and
// rolledBack have no condition here.
bool guardHolds(const txengine::Plan& plan, TxState to) {
    if (to == TxState::verifying || to == TxState::committed) {
        for (const auto& step : plan.steps)
            if (!stepComplete(step)) return false;
        for (const auto& dir : plan.dirs)
            if (dir.mark != FolderMark::done) return false;
        return true;
    }
    if (to == TxState::rolledBack) {
        for (const auto& step : plan.steps) {
            // An intent already counts as touched, since a move may have happened before the
            // program stopped. A step with backup intent and restore pending therefore holds back
            // rolledBack.
            const bool touched = step.backupMark != Mark::pending || step.newMark != Mark::pending;
            if (touched && step.restoreMark != Mark::done) return false;
        }
        // Folders must be settled too: pending, removed and left pass, while intent and done mean
        // that a created folder has not been dealt with yet.
        for (const auto& dir : plan.dirs)
            if (dir.mark == FolderMark::intent || dir.mark == FolderMark::done) return false;
        return true;
    }
    return true;
}

}  // namespace txjournal
