/*
 * Turns the numeric outcome of a guarded change, and the numeric code of a plan issue, into text
 * for the user. Issue codes index one table that holds both the wire name and the sentence. For a
 * result, the flags choose one set of sentences, the outcome chooses a sentence within it, and the
 * stage's own message and the snapshot name follow on separate lines. The tables hold untranslated
 * text, which is translated at the moment it is used.
 */
#include "repair/run_result.h"

#include "foundation/message.h"

namespace repair {
namespace {

// `name` goes out untranslated as the wire name, while `text` is passed through translation. A
// text ending in ": " expects the issue's detail after it.
struct IssueCode {
    const char* name;
    const char* text;
};

// The position of a row is its code: "none" is 0, "missing" is 13 and "engine_differs" is 22.
// Inserting or moving a row renumbers those after it, so code that sets `Issue::code` by number
// would report the wrong finding.
constexpr IssueCode kIssues[] = {
    {"none", ""},
    {"bad_plan_id", "The repair plan has no valid identity."},
    {"empty_plan", "The repair plan contains no actions."},
    {"too_many_actions", "The repair plan contains more actions than one plan may have."},
    {"bad_text", "The repair plan contains text that is not allowed."},
    {"unsafe_path", "The path is not one this program writes to: "},
    {"protected_path", "This is one of the game's own files, which a repair never touches: "},
    {"not_allowed_path", "A repair may not change this file: "},
    {"duplicate_target", "The same file is named more than once in the repair plan: "},
    {"not_a_game", "The folder is not a GTA V Legacy installation."},
    {"game_through_link", "The game folder is reached through a link to another place."},
    {"path_through_link", "A folder on the way to the file is a link to another place: "},
    {"not_a_file", "A folder is in the place of a file: "},
    {"missing", "The file is missing: "},
    {"already_exists", "The file already exists: "},
    {"unreadable", "The file could not be read, or another program is writing to it: "},
    {"hotkey_not_found", "The key binding was not found in the file: "},
    {"hotkey_not_editable", "This key binding cannot be changed by the program: "},
    {"bad_key_value", "The new value is not a key name: "},
    {"no_change", "The key binding already has this value: "},
    {"installation_changed", "The repair was approved for another game installation. Approve it again."},
    {"approval_stale",
     "The files or the repair plan have changed since the repair was approved. Approve it again."},
    {"engine_differs", "The prepared change is not the approved repair. Nothing was changed."},
};

constexpr std::int32_t kIssueCount = static_cast<std::int32_t>(sizeof kIssues / sizeof kIssues[0]);
// Stops the build when a row is added or removed without the documented range 0 to 22 being looked
// at again. It can't notice two rows that have changed places.
static_assert(kIssueCount == 23);

}  // namespace

const char* issueCodeName(std::int32_t code) {
    // The range check keeps a stray code from reading outside the table: 22 gives
    // "engine_differs", while -1 and 23 give "?".
    if (code < 0 || code >= kIssueCount) return "?";
    return kIssues[code].name;
}

std::string describeIssue(const Issue& issue) {
    // Code 0 has a wire name but no sentence, so it is turned away here together with the codes
    // outside the table.
    if (issue.code <= 0 || issue.code >= kIssueCount) return {};
    std::string text = trUtf8(kIssues[issue.code].text);
    // The test is made on the translated text, so a translation has to keep the final ": " for the
    // detail to be shown. Sentences without it ignore the detail.
    if (!text.empty() && text.back() == ' ') {
        if (!issue.detail.empty()) {
            text += issue.detail;
        } else if (text.size() >= 2) {
            // Takes off the colon and the space, two bytes, so "The file is missing: " without a
            // detail becomes "The file is missing".
            text.resize(text.size() - 2);
        }
    }
    return text;
}

}  // namespace repair

namespace repair {
namespace {

// The sentences of one operation: outcomes 0 to 5, with outcome 3 once for
// an empty and once for a non-empty list of files another program changed.
struct Sentences {
    // The tables below fill these fields by position, so changing the order here would silently
    // attach sentences to the wrong outcomes.
    const char* made;
    const char* notAsExpected;
    const char* notMade;
    // Promises that nothing in the game folder was changed, so an operation may report outcome 2
    // only while that holds.
    const char* reversed;
    // Shown for outcome 3 when the roll-back left no file out; the next field is its counterpart
    // for when some were left as another program made them.
    const char* reversedExcept;
    // For outcome 4, where the attempt could not be reversed for now; each text tells the user
    // what to close and how to go on.
    const char* interrupted;
    // For outcome 5, where the state of some files isn't certain; each text announces that new
    // changes are blocked until this is dealt with.
    const char* uncertain;
};

// Chosen by a restored file count other than zero, so a count of 1 also gets this plural wording.
constexpr Sentences kSeveralFiles = {
    "The files were restored from the snapshot and the result verified.",
    "The files were restored, but they did not look as expected when they were read afterwards. Check the game "
    "folder.",
    "The files were not restored. Nothing in the game folder was changed.",
    "Restoring the files failed, and the attempt was reversed. The game's files are as they were before the attempt.",
    "Restoring the files failed, and the attempt was reversed, except for files that another program changed in the "
    "meantime. Those were not moved and are as that program left them.",
    "Restoring the files was interrupted, and could not be reversed right now. Nothing more was changed. Close the "
    "game and other programs that use the files, then choose to restore.",
    "Restoring the files failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. No new changes can be made until this has been dealt with.",
};

// Used for a file restore whose `restoredFileCount` is zero.
constexpr Sentences kOneFile = {
    "The file was restored from the snapshot and the result verified.",
    "The file was restored, but it did not look as expected when it was read afterwards. Check the game folder.",
    "The file was not restored. Nothing in the game folder was changed.",
    "Restoring the file failed, and the attempt was reversed. The game's files are as they were before the attempt.",
    "Restoring the file failed, and the attempt was reversed, except for files that another program changed in the "
    "meantime. Those were not moved and are as that program left them.",
    "Restoring the file was interrupted, and could not be reversed right now. Nothing more was changed. Close the "
    "game and other programs that use the files, then choose to restore.",
    "Restoring the file failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. No new changes can be made until this has been dealt with.",
};

// Differs from its neighbours in two places: success also says where the installation can be
// undone, and an interruption asks for a restart of the program instead of a choice to restore.
constexpr Sentences kOivPackage = {
    "The OpenIV package was installed and the result verified. It can be undone in AI Repair, under earlier "
    "repairs.",
    "The OpenIV package was installed, but the files did not look as expected when they were read afterwards. Check "
    "the game folder.",
    "The OpenIV package was not installed. Nothing in the game folder was changed.",
    "Installing the OpenIV package failed, and the attempt was reversed. The game's files are as they were before "
    "the attempt.",
    "Installing the OpenIV package failed, and the attempt was reversed, except for files that another program "
    "changed in the meantime. Those were not moved and are as that program left them.",
    "Installing the OpenIV package was interrupted, and could not be reversed right now. Nothing more was changed. "
    "Close the game and other programs that use the files, then start the program again.",
    "Installing the OpenIV package failed, and one or more files could not be restored with certainty. They have "
    "been left untouched. No new changes can be made until this has been dealt with.",
};

constexpr Sentences kPluginInstall = {
    "The plugin was installed and the result verified.",
    "The plugin was installed, but the files did not look as expected when they were read afterwards. Check the "
    "game folder.",
    "The plugin was not installed. Nothing in the game folder was changed.",
    "Installing the plugin failed, and the attempt was reversed. The game's files are as they were before the "
    "attempt.",
    "Installing the plugin failed, and the attempt was reversed, except for files that another program changed in "
    "the meantime. Those were not moved and are as that program left them.",
    "Installing the plugin was interrupted, and could not be reversed right now. Nothing more was changed. Close the "
    "game and other programs that use the files, then choose to restore.",
    "Installing the plugin failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. No new changes can be made until this has been dealt with.",
};

// The first sentence isn't used for a removal; `describeResult` puts one there that mentions the
// copy kept in the _backup folder.
constexpr Sentences kPluginChange = {
    "The plugin was changed and the result verified.",
    "The plugin was changed, but the files did not look as expected when they were read afterwards. Check the game "
    "folder.",
    "The plugin was not changed. Nothing in the game folder was changed.",
    "Changing the plugin failed, and the attempt was reversed. The game's files are as they were before the "
    "attempt.",
    "Changing the plugin failed, and the attempt was reversed, except for files that another program changed in the "
    "meantime. Those were not moved and are as that program left them.",
    "Changing the plugin was interrupted, and could not be reversed right now. Nothing more was changed. Close the "
    "game and other programs that use the files, then choose to restore.",
    "Changing the plugin failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. No new changes can be made until this has been dealt with.",
};

constexpr Sentences kUndo = {
    "The repair was undone and the result verified.",
    "The repair was undone, but the files did not look as expected when they were read afterwards. Check the game "
    "folder.",
    "The repair was not undone. Nothing in the game folder was changed.",
    "Undoing the repair failed, and the attempt was reversed. The game's files are as they were before the attempt.",
    "Undoing the repair failed, and the attempt was reversed, except for files that another program changed in the "
    "meantime. Those were not moved and are as that program left them.",
    "Undoing the repair was interrupted, and could not be reversed right now. Nothing more was changed. Close the "
    "game and other programs that use the files, then choose to restore.",
    "Undoing the repair failed, and one or more files could not be restored with certainty. They have been left "
    "untouched. No new changes can be made until this has been dealt with.",
};

// The set for results with no operation flag. A default `RunResult` therefore reads "The repair
// was not made. Nothing in the game folder was changed."
constexpr Sentences kAiRepair = {
    "The repair was made and verified.",
    "The repair was made, but the files did not look as expected when they were read afterwards. Check the game "
    "folder.",
    "The repair was not made. Nothing in the game folder was changed.",
    "The repair failed and was undone. The game's files are as they were before.",
    "The repair failed and was undone, except for files that another program changed in the meantime. Those were "
    "not moved and are as that program left them.",
    "The repair was interrupted, and could not be undone right now. Nothing more was changed. Close the game and "
    "other programs that use the files, then choose to restore.",
    "The repair failed, and one or more files could not be restored with certainty. They have been left untouched. "
    "No new changes can be made until this has been dealt with.",
};

// The first match wins, so the order matters when more than one field is set: with
// `isPluginInstall` and `isPluginChange` both true, the installation's sentences are used. The
// returned reference is to one of the constant tables, which lets the caller recognise the set by
// its address.
const Sentences& sentencesOf(const RunResult& result) {
    if (result.restoredFileCount != 0) return kSeveralFiles;
    if (result.isFileRestore) return kOneFile;
    if (result.isOivInstall) return kOivPackage;
    if (result.isPluginInstall) return kPluginInstall;
    if (result.isPluginChange) return kPluginChange;
    if (result.isUndo) return kUndo;
    return kAiRepair;
}

}  // namespace

std::string describeResult(const RunResult& result) {
    const Sentences& s = sentencesOf(result);
    const char* sentence = nullptr;
    switch (result.outcome) {
        case Verified:
            // Comparing addresses asks which set was really chosen. `isPluginRemoval` on its own
            // has no effect: if an earlier flag selected another set, that set's success sentence
            // stands.
            sentence = &s == &kPluginChange && result.isPluginRemoval
                           ? "The plugin was removed and a copy kept in the _backup folder. The result was verified."
                           : s.made;
            break;
        case NotAsExpected: sentence = s.notAsExpected; break;
        case NotMade: sentence = s.notMade; break;
        case Reversed:
            // One entry in `filesLeftChanged` is enough to switch to the text that excepts files,
            // so the user isn't told that everything is as it was before.
            sentence = result.transaction.rollback.filesLeftChanged.empty() ? s.reversed : s.reversedExcept;
            break;
        case Interrupted: sentence = s.interrupted; break;
        case Uncertain: sentence = s.uncertain; break;
        // An outcome outside 0 to 5 leaves `sentence` null, and the text then starts with the
        // message or the snapshot line, or stays empty.
        default: break;
    }
    std::string text = sentence ? trUtf8(sentence) : std::string();
    // The message is added as it stands, without translation here, so whoever sets it must supply
    // finished text.
    if (!result.message.empty()) {
        if (!text.empty()) text += '\n';
        text += result.message;
    }
    // Depends on the name alone, not on the outcome, so a failed change also names its snapshot.
    // The line breaks are added only after existing text, so the result never begins with an empty
    // line of its own making.
    if (!result.snapshotName.empty()) {
        if (!text.empty()) text += '\n';
        text += trUtf8("Safety snapshot: ") + result.snapshotName;
    }
    return text;
}

}  // namespace repair
