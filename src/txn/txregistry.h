#pragma once
// The transaction register "<game>/.vintrel/transactions.json": one entry per
// transaction the engine has begun in the game folder, with its plan checksum
// and how far it got (prepared, active, closed with an outcome). Loading
// judges every kind of damage and never fails; a register that cannot be
// trusted is never repaired here. Saves go through "transactions.json.new"
// and are read back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/status.h"

namespace txregistry {

enum class Phase : std::int32_t { prepared = 0, active = 1, closed = 2 };

struct Entry {
    std::string id;
    std::string plan;  // the plan checksum, lower case when written by us
    Phase phase = Phase::prepared;
    std::string created;
    std::string outcome;  // only when closed
    bool operator==(const Entry&) const = default;
};

// The entries of a loaded register, each held on its own and never changed.
// Every copy shares one list that is never changed, so handing a register out
// costs no copy of its entries; a list made from another (see take) shares
// the other's entries, so a save while a register is handed out copies no
// entry either.
class EntryList {
public:
    using Shared = std::shared_ptr<const Entry>;
    using Items = std::vector<Shared>;
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;
        const_iterator() = default;
        explicit const_iterator(Items::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(at_++); }
        difference_type operator-(const const_iterator& other) const { return at_ - other.at_; }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        Items::const_iterator at_;
    };
    using value_type = Entry;
    using iterator = const_iterator;

    EntryList() = default;
    explicit EntryList(std::vector<Entry> entries);
    explicit EntryList(Items entries);

    const_iterator begin() const { return const_iterator(shared().begin()); }
    const_iterator end() const { return const_iterator(shared().end()); }
    std::size_t size() const { return shared().size(); }
    bool empty() const { return shared().empty(); }
    const Entry& operator[](std::size_t i) const { return *shared()[i]; }
    void clear() { list_.reset(); }
    // The entries as values of one's own (a copy of each).
    std::vector<Entry> items() const;
    // The entries as a list of one's own, sharing each entry: the list moved
    // out when no other copy shares it, copied otherwise (the entries
    // themselves are never copied); this list is empty afterwards.
    Items take();
    friend bool operator==(const EntryList& a, const EntryList& b);
    friend bool operator==(const EntryList& a, const std::vector<Entry>& b);
    // Whether both are copies of one list.
    bool sameList(const EntryList& other) const { return list_ && list_ == other.list_; }
    // One entry, kept alive on its own.
    const Shared& share(std::size_t i) const { return shared()[i]; }

private:
    const Items& shared() const { return list_ ? *list_ : none(); }
    static const Items& none();
    // Never changed while shared; take() moves it out only when unshared.
    std::shared_ptr<Items> list_;
};

// Conditions of a loaded register.
inline constexpr std::int32_t kLoaded = 0;
inline constexpr std::int32_t kAbsent = 1;
inline constexpr std::int32_t kUnusable = 2;
// The damage class of a register that is missing although it should exist.
inline constexpr std::int32_t kDamageLost = 8;

struct Register {
    std::int32_t condition = kAbsent;
    std::int32_t damage = 0;  // 0-7 as the journal's damage classes, 8 "lost"
    std::string detail;
    EntryList entries;
    std::uint64_t seq = 0;
    bool pending = false;  // "transactions.json.new" exists
    std::filesystem::path path;
    fileops::Status readStatus;

    // The entry with exactly this id (byte for byte), or none.
    std::optional<Entry> find(std::string_view id) const;
};

// The name of a phase ("?" for others); the name of a register damage class.
std::string phaseName(Phase phase);
std::string damageName(std::int32_t damage);

std::filesystem::path registerPath(const std::filesystem::path& gameFolder);

// Loads and judges the register; never fails.
Register loadRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder);

// loadRegister in two parts: readRegister takes every look at the files that
// loadRegister takes and, when it read the register's file and its text is
// not the one last parsed or written, leaves the bytes to be parsed by
// judgeRegister, which reads no file (and may run on another thread).
struct RegisterRead {
    Register reg;
    fileops::Bytes bytes;
    bool toJudge = false;  // `bytes` are the register's whole file, to be parsed
};
RegisterRead readRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder);
Register judgeRegister(RegisterRead read);

// The strict reader: damage class 0-6 and a detail; entries and seq set only on 0.
// A text in the very form serializeRegister writes is read directly, in one
// pass; any other text is left to parseRegisterJson, which parses it as JSON
// and judges it. Both give the same verdict, entries and seq for every text.
struct ParseResult {
    std::int32_t damage = 0;
    std::string detail;
};
ParseResult parseRegister(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq);
ParseResult parseRegisterJson(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq);
std::string serializeRegister(const std::vector<Entry>& entries, std::uint64_t seq);

// Whether the folder (or anything below it) holds a file; a file in the
// folder's place counts, empty sub-folders and a missing folder do not.
fileops::Status folderHoldsFiles(fileops::FileOps& ops, const std::filesystem::path& folder, bool& holds);

// Creates the folder and any missing folder above it, and flushes each new
// folder into its parent, so that a power loss cannot take the folder away
// together with the files that are later written and flushed in it.
fileops::Status createFoldersDurably(fileops::FileOps& ops, const std::filesystem::path& folder);

// Codes of the "txregistry" category.
enum class Errc : int {
    unusable = 1,
    alreadyRegistered = 2,
    notRegistered = 3,
    otherPlan = 4,
    contradiction = 5,
    mustReread = 6,
    readBackDiffers = 7,
};

class Category final : public fileops::TableCategory {
public:
    Category();
};
const std::error_category& category();
std::error_code makeErrorCode(int code);
inline std::error_code makeErrorCode(Errc code) { return makeErrorCode(static_cast<int>(code)); }
fileops::Status registerError(int code, const std::filesystem::path& path);
inline fileops::Status registerError(Errc code, const std::filesystem::path& path) {
    return registerError(static_cast<int>(code), path);
}
bool isRegisterError(const fileops::Status& status, Errc code);

// The register opened for changes by one operation.
class OpenRegister {
public:
    OpenRegister(fileops::FileOps& ops, std::filesystem::path gameFolder, std::filesystem::path path,
                 EntryList entries, std::uint64_t seq, bool exists);

    fileops::Status add(const std::string& id, const std::string& planChecksum);
    fileops::Status markActive(const std::string& id, const std::string& planChecksum);
    fileops::Status close(const std::string& id, const std::string& planChecksum, const std::string& outcome);
    std::optional<Entry> find(std::string_view id) const;

    // Writes the list as the next version; on success it becomes the register's list.
    fileops::Status saveRegister(const std::vector<Entry>& entries);

    // A copy of the entries.
    std::vector<Entry> entries() const { return entries_.items(); }
    std::uint64_t seq() const { return seq_; }
    bool exists() const { return exists_; }
    bool mustReread() const { return mustReread_; }
    const std::filesystem::path& path() const { return path_; }

private:
    fileops::Status checkEntry(const std::string& id, const std::string& planChecksum, std::size_t& index) const;
    // One entry replaced (index below the size) or added (index == size).
    struct Change {
        std::size_t index = 0;
        Entry entry;
    };
    fileops::Status save(Change change);
    // Writes the text as the next version and reads it back; on success the
    // register holds `entries` with that text.
    fileops::Status write(std::string& text);
    // `lastEntryAt`: where the text's last entry starts, when the text was
    // written from `entries` (else npos).
    void adopt(EntryList::Items entries, std::string text, std::size_t lastEntryAt);

    fileops::FileOps& ops_;
    std::filesystem::path gameFolder_;
    std::filesystem::path path_;
    EntryList entries_;
    std::uint64_t seq_ = 0;
    bool exists_ = false;
    bool mustReread_ = false;
};

// Opens the register for changes; an unusable one fails (its read failure, or code 1).
fileops::Status openRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::unique_ptr<OpenRegister>& out);

// Success when the register exists or was written empty (seq 1).
fileops::Status ensureRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder);

}  // namespace txregistry
