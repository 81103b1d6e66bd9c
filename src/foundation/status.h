#pragma once
// The outcome of every file operation: an error code with its category, the
// operation that failed and the one or two paths it concerned. Failures travel
// as these values, never as exceptions.
//
// Windows error numbers live in platform::windowsCategory(), which takes the
// place of the system category on this platform.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fileops {

// Operation codes; describe() puts the operation's text first.
enum class Op : std::int32_t {
    none = 0,
    stat = 1,
    readFile = 2,
    hashFile = 3,
    writeNewFile = 4,
    copyFile = 5,
    flushFile = 6,
    moveFile = 7,
    moveChecked = 8,
    deleteFile = 9,
    createFolder = 10,
    removeFolder = 11,
    flushFolder = 12,
    sameVolume = 13,
    volumeInfo = 14,
    freeSpace = 15,
    checkExclusive = 16,
    identity = 17,
    listFolder = 18,
    swap = 19,
    journal = 20,
};

struct Status {
    std::error_code code;          // value 0 means success, whatever the category
    std::int32_t op = 0;           // operation code (Op); 0 on success
    std::filesystem::path path;    // the file or folder; for a copy or move, the source
    std::filesystem::path path2;   // the destination of a copy or move; else empty

    // The success value: value 0 in the Windows category, op 0, no paths.
    Status();
    static Status ok() { return Status(); }

    // A failure. An error code of value 0 becomes Windows error 31 (general
    // failure): a failure never carries the value 0.
    Status(std::int32_t op, std::error_code code, std::filesystem::path path = {},
           std::filesystem::path path2 = {});
    Status(Op op, std::error_code code, std::filesystem::path path = {},
           std::filesystem::path path2 = {})
        : Status(static_cast<std::int32_t>(op), code, std::move(path), std::move(path2)) {}

    // A failure with a Windows error number (0 becomes 31).
    static Status fromWin32(std::int32_t op, int win32, std::filesystem::path path = {},
                            std::filesystem::path path2 = {});
    static Status fromWin32(Op op, int win32, std::filesystem::path path = {},
                            std::filesystem::path path2 = {}) {
        return fromWin32(static_cast<std::int32_t>(op), win32, std::move(path), std::move(path2));
    }

    bool isOk() const { return code.value() == 0; }
    explicit operator bool() const { return isOk(); }
};

// Codes of the "fileops" category.
enum class Errc : int {
    simulatedCrash = 1,
    outsideRoot = 2,
    unexpectedState = 3,
    wrongContent = 4,
    badRequest = 5,
    contentUnproven = 6,
    journalFailed = 7,
    notTheCheckedItem = 8,
    moveUnconfirmed = 9,
};

// One row of a category's message table.
struct MessageRow {
    int value;
    const char* text;
    bool translate;  // passed through trUtf8 each time it is asked for
};

// The common form of the program's own error categories ("fileops",
// "txjournal", "txregistry", "txengine", "procguard"): a name and a table of
// short English messages; "unknown error" for any other value; equivalent to
// no generic condition.
class TableCategory : public std::error_category {
public:
    TableCategory(const char* name, std::initializer_list<MessageRow> rows);
    ~TableCategory() override;
    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override;
    bool equivalent(int, const std::error_condition&) const noexcept override { return false; }
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }

private:
    const char* name_;
    std::vector<MessageRow> rows_;
};

class Category final : public TableCategory {
public:
    Category();
};

const std::error_category& category();
std::error_code makeErrorCode(int value);
inline std::error_code makeErrorCode(Errc value) { return makeErrorCode(static_cast<int>(value)); }

// The user's one-line text for a status: operation text, path, " -> " path2,
// ": " and the reason. Empty for success.
std::string describe(const Status& status);

// The user's text of an operation code ("Could not copy"), translated.
std::string operationText(std::int32_t op);

}  // namespace fileops
