/*
 * Carries the outcome of a file operation and turns it into a sentence for the user. A Status
 * joins an operation number, an error code and up to two paths; describe puts the operation's
 * text, the paths and the code's message together. Codes come from the Windows category or from
 * the table-driven category defined here, and describe words the two differently. Value 0 means
 * success throughout.
 */
#include "foundation/status.h"

#include "foundation/message.h"
#include "platform/pathtext.h"
#include "platform/pathrules.h"
#include "platform/winerror.h"

#include <vector>

namespace fileops {

// A default Status is the success value, for which describe returns an empty text.
Status::Status() : code(0, platform::windowsCategory()) {}

Status::Status(std::int32_t op_, std::error_code code_, std::filesystem::path path_,
               std::filesystem::path path2_)
    : code(code_), op(op_), path(std::move(path_)), path2(std::move(path2_)) {
    // A Status built with an operation is always a failure: value 0 of any category becomes the
    // Windows general failure, so describe never returns an empty text for it.
    if (code.value() == 0) code = platform::winError(platform::kErrGenFailure);
}

Status Status::fromWin32(std::int32_t op, int win32, std::filesystem::path path,
                         std::filesystem::path path2) {
    // Zero is replaced here too, for a caller whose last-error number was already reset when it
    // was read.
    return Status(op, platform::winError(win32 == 0 ? platform::kErrGenFailure : win32),
                  std::move(path), std::move(path2));
}

TableCategory::TableCategory(const char* name, std::initializer_list<MessageRow> rows)
    : name_(name), rows_(rows) {}

TableCategory::~TableCategory() = default;

std::string TableCategory::message(int value) const {
    for (const MessageRow& row : rows_) {
        // Translated at each call, not when the table is built, because the category object is
        // built once and kept; the text thus follows the language in use when the message is asked
        // for.
        if (row.value == value) return row.translate ? trUtf8(row.text) : row.text;
    }
    return "unknown error";
}

// The numbers are the values passed to makeErrorCode. None is 0, which std::error_code treats as
// no error, and the first row with a matching value wins.
Category::Category()
    : TableCategory("fileops",
                    {
                        {1, "simulated crash (test only)", false},
                        {2, "the path is outside the folder this operation may change", true},
                        {3, "the files on disk do not match any expected state", true},
                        {4, "the file does not have the expected content", true},
                        {5, "the operation was described incorrectly", true},
                        {6, "the content of the files could not be proven, so nothing was changed", true},
                        {7, "the change could not be recorded in the journal", true},
                        {8, "a folder or file is not the one that was checked, so nothing was moved", true},
                        {9, "the file was moved, but it could not be confirmed that it ended up in the right folder", true},
                    }) {}

const std::error_category& category() {
    // Error codes refer to their category by address and compare it that way, so there must be one
    // instance that outlives them.
    static const Category instance;
    return instance;
}

std::error_code makeErrorCode(int value) { return {value, category()}; }

// Each text is the start of a sentence: describe adds a space and the path, so a new one must read
// well with a path right after it.
std::string operationText(std::int32_t op) {
    switch (op) {
        case 1: return trUtf8("Could not check");
        case 2: return trUtf8("Could not read");
        case 3: return trUtf8("Could not verify the content of");
        case 4: return trUtf8("Could not write");
        case 5: return trUtf8("Could not copy");
        case 6: return trUtf8("Could not save to disk");
        case 7:
        case 8: return trUtf8("Could not move");
        case 9: return trUtf8("Could not remove");
        case 10: return trUtf8("Could not create the folder");
        case 11: return trUtf8("Could not remove the folder");
        case 12: return trUtf8("Could not save folder changes to disk for");
        case 13: return trUtf8("Could not determine which drive holds");
        case 14: return trUtf8("Could not determine what kind of drive holds");
        case 15: return trUtf8("Could not determine the free space on the drive that holds");
        case 16: return trUtf8("Could not get exclusive access to");
        case 17: return trUtf8("Could not identify");
        case 18: return trUtf8("Could not list the folder");
        case 19: return trUtf8("Could not replace");
        case 20: return trUtf8("Could not update the transaction journal");
        default: return trUtf8("The file operation failed for");
    }
}

std::string describe(const Status& status) {
    if (status.code.value() == 0) return {};
    std::string text = operationText(status.op);
    text += ' ';
    // A name that is not valid UTF-8 shows with replacement characters, so
    // that the whole text stays UTF-8.
    text += platform::displayTextOfPath(status.path);
    // The second path appears only when there is one, as in "Could not move a -> b: ".
    if (!status.path2.empty()) {
        text += " -> ";
        text += platform::displayTextOfPath(status.path2);
    }
    text += ": ";
    const std::error_code& code = status.code;
    // Windows codes get their number appended, so a sharing violation ends in "try again (Windows
    // error 32)". Codes of other categories show their message alone.
    if (code.category() == platform::windowsCategory()) {
        const int value = code.value();
        // Both codes mean that another handle holds the file, so the user is told what to do in
        // place of the system's message.
        if (value == platform::kErrSharingViolation || value == platform::kErrLockViolation)
            text += trUtf8("the file is open in another program. Close the program and try again");
        else
            text += code.category().message(value);
        text += " (";
        text += trUtf8("Windows error");
        text += ' ';
        text += std::to_string(value);
        text += ')';
    } else {
        text += code.category().message(code.value());
    }
    return text;
}

}  // namespace fileops
