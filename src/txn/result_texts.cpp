// The user's texts of what opening, applying and recovering found.
#include "foundation/message.h"
#include "txn/txengine.h"

namespace txengine {

namespace {

// A code value of 0 means success in every category, so the category is not looked at.
bool failed(const Status& status) { return status.code.value() != 0; }

// Adds one line per file: its path, what went wrong, and the state its swap was found in. Each
// line starts with its own line break, so the text before it must not end with one.
void appendUncertain(std::string& text, const std::vector<UncertainFile>& files) {
    for (const UncertainFile& file : files) {
        text += "\n";
        text += file.path;
        text += ": ";
        text += fileops::describe(file.status);
        text += " ";
        text += fileops::describeSwapState(file.state);
    }
}

void appendLines(std::string& text, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        text += "\n";
        text += line;
    }
}

}  // namespace

std::string blockedText(const OpenResult& result) {
    // The kind says which part of the result holds the reason: the folder status for 1 and 2, the
    // lock for 3, and the error or else the lock for 4. Any other kind gives an empty text.
    switch (result.kind) {
        case 1:
            return trUtf8("An earlier change to the game folder was interrupted. It must be recovered before "
                          "anything new can be done.") +
                   "\n" + txregistry::describeFolderStatus(result.status);
        case 2: {
            std::string text = txregistry::describeFolderStatus(result.status);
            // A blocked folder always says why.
            if (text.empty())
                text = trUtf8("The state of earlier changes to the game folder could not be determined, so no "
                              "change can be made. Nothing was changed.");
            return text;
        }
        case 3:
            return gamelock::describe(result.lock);
        case 4: {
            // A real error is more exact than the lock's description, so it comes first. The
            // general sentence below is used only when the lock has nothing to say either.
            if (failed(result.error)) return fileops::describe(result.error);
            std::string text = gamelock::describe(result.lock);
            if (text.empty())
                text = trUtf8("The state of earlier changes to the game folder could not be determined, so no "
                              "change can be made. Nothing was changed.");
            return text;
        }
        default:
            return std::string();
    }
}

// Puts one headline for the kind first and then the details in a fixed order: the error, the
// rollback's error, uncertain files, the rollback's messages, and the notes. Nothing is added for
// a part that is empty or ok.
std::string resultText(const TxResult& result) {
    std::string text;
    switch (result.kind) {
        case TxResult::made:
            text = trUtf8("The change was made and verified.");
            break;
        case TxResult::notMade:
            text = trUtf8("The change was not made. None of the game's files were changed.");
            break;
        case TxResult::undone:
            // Files that another program changed in the meantime were not put back, so the plain
            // claim that everything is as before is made only when that list is empty.
            text = result.rollback.filesLeftChanged.empty()
                       ? trUtf8("The change failed and was undone. The game's files are as they were before.")
                       : trUtf8("The change failed and was undone, except for files that another program changed "
                                "in the meantime. Those were not moved and are as that program left them.");
            break;
        case TxResult::interrupted:
            // Decides whether the user is told that game files may have changed. Both texts say
            // that new changes are locked out until the interruption is dealt with.
            text = result.started
                       ? trUtf8("The change was interrupted after the game folder had started to change. Nothing "
                                "more was changed. The journal, the backups and the prepared files have been kept "
                                "so that the earlier state can be restored. No new changes can be made until that "
                                "has been done.")
                       : trUtf8("The change was interrupted. None of the game's files were moved, but the journal "
                                "could not be closed. No new changes can be made until that has been dealt with.");
            break;
        case TxResult::notSurelyRestored:
            text = trUtf8("The change failed, and one or more files could not be restored with certainty. They "
                          "have been left untouched. The journal, the backups and the prepared files have been "
                          "kept. No new changes can be made until this has been dealt with.");
            break;
        // An unknown kind gets no headline, but the errors and lists below are still added.
        default:
            break;
    }
    if (failed(result.error)) text += "\n" + fileops::describe(result.error);
    const Status& rollbackError = result.rollback.error;
    // The rollback often ends with the very error that caused it, which would then appear twice.
    // Category and value are both compared, because equal numbers in different categories are
    // different errors.
    if (failed(rollbackError) && (rollbackError.code.category() != result.error.code.category() ||
                                  rollbackError.code.value() != result.error.code.value()))
        text += "\n" + fileops::describe(rollbackError);
    appendUncertain(text, result.rollback.uncertain);
    appendLines(text, result.rollback.messages);
    appendLines(text, result.notes);
    return text;
}

std::string recoveryText(const RecoveryResult& result) {
    std::string text;
    // These are the numbers set by recoverInterrupted and retryBlocked, mostly through
    // combinedKind. The headline therefore speaks for the worst transaction, and the lines below
    // tell them apart.
    switch (result.kind) {
        case 0:
            text = trUtf8("Nothing was waiting to be restored.");
            break;
        case 1:
            text = trUtf8("The interrupted change has been dealt with. The game folder can be changed again.");
            break;
        case 2:
            text = trUtf8("The interrupted change could not be undone right now, because the game or another "
                          "program is using the files. Nothing was moved. Close the program and try again.");
            break;
        case 3:
            text = trUtf8("One or more files could not be restored with certainty and have been left untouched. "
                          "The journal, the backups and the prepared files have been kept. No new changes can be "
                          "made until this has been dealt with.");
            break;
        case 4:
            text = trUtf8("The state of the interrupted change could not be read or recorded. Nothing was changed.");
            break;
        default:
            break;
    }
    // The error of the call as a whole, such as a refused start or a failed last status read,
    // comes before those of single transactions.
    if (failed(result.error)) text += "\n" + fileops::describe(result.error);
    for (const TransactionRecovery& item : result.transactions) {
        // The id is put in front because several transactions can fail in one run. One that
        // succeeded gets no such line, yet its report's files and messages are still listed.
        if (failed(item.status)) text += "\n" + item.id + ": " + fileops::describe(item.status);
        appendUncertain(text, item.report.uncertain);
        appendLines(text, item.report.messages);
    }
    return text;
}

}  // namespace txengine
