#include "txn/txregistry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "foundation/helpers.h"
#include "foundation/sha256.h"
#include "txn/canonical_json.h"
#include "txn/journal_cache.h"
#include "txn/tx_records.h"
#include "platform/pathtext.h"

namespace txregistry {

namespace {

using txjournal::Json;

constexpr std::uint64_t kReadLimit = 67108864;
constexpr std::array<const char*, 3> kPhaseNames = {"prepared", "active", "closed"};

bool parsePhase(const std::string& name, Phase& out) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
        if (name == kPhaseNames[i]) {
            out = static_cast<Phase>(i);
            return true;
        }
    }
    return false;
}

Register unusable(Register reg, std::int32_t damage, std::string detail) {
    reg.condition = kUnusable;
    reg.damage = damage;
    reg.detail = std::move(detail);
    reg.entries.clear();
    return reg;
}

Register unreadable(Register reg, const fileops::Status& status) {
    reg.readStatus = status;
    return unusable(std::move(reg), static_cast<std::int32_t>(txjournal::Damage::unreadable),
                    "the file could not be read");
}

fileops::Status readWhole(fileops::FileOps& ops, const std::filesystem::path& path, std::string& text) {
    fileops::Bytes bytes;
    fileops::Status status = ops.readFile(path, kReadLimit, bytes);
    if (status) text.assign(bytes.begin(), bytes.end());
    return status;
}

std::string_view viewOf(const fileops::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The last text of each register that this program parsed or wrote and what
// it reads as: the same bytes always read the same, so a register read again
// unchanged is compared, not parsed again.
struct Parsed {
    std::string text;
    ParseResult result;
    EntryList entries;
    std::uint64_t seq = 0;
    // Where the last entry's text starts, when this program wrote the text
    // from `entries` itself (else npos).
    std::size_t lastEntryAt = std::string::npos;
};

std::mutex rememberedMutex;
std::map<std::string, Parsed>& remembered() {
    static std::map<std::string, Parsed> map;
    return map;
}

void remember(const std::filesystem::path& path, Parsed parsed) {
    std::lock_guard<std::mutex> lock(rememberedMutex);
    remembered()[path.string()] = std::move(parsed);
}

// Whether `bytes`, the register's whole file as just read, are the text last
// parsed or written, and then what they read as (without parsing them).
bool findRemembered(const std::filesystem::path& path, const fileops::Bytes& bytes, ParseResult& result,
                    EntryList& entries, std::uint64_t& seq) {
    std::lock_guard<std::mutex> lock(rememberedMutex);
    const auto it = remembered().find(path.string());
    if (it == remembered().end() || it->second.text != viewOf(bytes)) return false;
    if (it->second.result.damage == 0) {
        entries = it->second.entries;
        seq = it->second.seq;
    }
    result = it->second.result;
    return true;
}

ParseResult parseRegisterText(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq,
                              std::size_t& lastEntryAt);

// Parses the register's bytes as they are, and remembers what they read as
// (they are copied only for that).
ParseResult parseAndRemember(const std::filesystem::path& path, const fileops::Bytes& bytes, EntryList& entries,
                             std::uint64_t& seq) {
    const std::string_view read = viewOf(bytes);
    Parsed parsed;
    std::vector<Entry> list;
    parsed.result = parseRegisterText(read, list, parsed.seq, parsed.lastEntryAt);
    parsed.entries = EntryList(std::move(list));
    if (parsed.result.damage == 0) {
        entries = parsed.entries;
        seq = parsed.seq;
    }
    const ParseResult result = parsed.result;
    parsed.text.assign(read);
    remember(path, std::move(parsed));
    return result;
}

// The bytes that the compact text writes as they are: printable ASCII other
// than '"' and '\\'.
constexpr std::array<bool, 256> kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Appends a string as the compact text writes it: plain bytes as they are,
// anything else through the JSON writer itself.
void appendJsonString(std::string& out, std::string_view text) {
    bool plain = true;
    for (const char c : text) plain &= kPlainBytes[static_cast<unsigned char>(c)];
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += txjournal::compactText(Json(std::string(text)));
    }
}

// A phase's name as the compact text writes it, with its quotes.
constexpr std::array<std::string_view, 3> kQuotedPhaseNames = {"\"prepared\"", "\"active\"", "\"closed\""};

bool isEntryString(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string();
}

// The compact text of {"registry":{"format":1,"seq":seq,"transactions":
// [...]},"sha256":sum}, each entry's keys in byte order, is written directly
// into the document, and the checksum taken of the registry's part of it: a
// register of many entries is written at every step of a change.
constexpr std::string_view kOpen = "{\"registry\":";
// What follows the last entry: "]}", the checksum's key, the checksum (64
// hex digits) and the closing brace.
constexpr std::string_view kSumKey = "]},\"sha256\":\"";
constexpr std::size_t kTailSize = kSumKey.size() + 64 + 2;

// The document's start, up to the first entry.
void appendHead(std::string& document, std::uint64_t seq) {
    document += kOpen;
    document += "{\"format\":1,\"seq\":";
    document += std::to_string(seq);
    document += ",\"transactions\":[";
}

void appendEntry(std::string& document, const Entry& entry) {
    document += "{\"created\":";
    appendJsonString(document, entry.created);
    document += ",\"id\":";
    appendJsonString(document, entry.id);
    if (entry.phase == Phase::closed) {
        document += ",\"outcome\":";
        appendJsonString(document, entry.outcome);
    }
    document += ",\"phase\":";
    const auto phase = static_cast<std::size_t>(entry.phase);
    if (phase < kQuotedPhaseNames.size()) document += kQuotedPhaseNames[phase];
    else appendJsonString(document, phaseName(entry.phase));
    document += ",\"plan\":";
    appendJsonString(document, entry.plan);
    document += '}';
}

// Closes the list and the registry and adds the checksum of the registry's part.
void appendTail(std::string& document) {
    document += "]}";
    const std::string sum = txjournal::sha256OfText(std::string_view(document).substr(kOpen.size()));
    document += kSumKey.substr(2);
    document += sum;
    document += "\"}";
}

// The register's text of `count` entries, the i-th given by at(i);
// `lastEntryAt` gets where the last entry starts.
template <typename At>
std::string serializeEntries(std::size_t count, const At& at, std::uint64_t seq, std::size_t* lastEntryAt = nullptr) {
    std::string document;
    document.reserve(count * 176 + 160);
    appendHead(document, seq);
    std::size_t last = std::string::npos;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) document += ',';
        last = document.size();
        appendEntry(document, at(i));
    }
    appendTail(document);
    if (lastEntryAt) *lastEntryAt = last;
    return document;
}

// The next version's text, made from the text `before` of version `seq`
// that serializeEntries wrote (its last entry at `lastAt`) with its last
// entry replaced by `entry` (replaceLast) or `entry` added after it: the
// entries before stay the same bytes. Empty when `before` is not of that
// form; `lastEntryAt` gets where the new last entry starts.
std::string spliceLast(std::string_view before, std::size_t lastAt, std::uint64_t seq, const Entry& entry,
                       bool replaceLast, std::size_t& lastEntryAt) {
    std::string head;
    appendHead(head, seq);
    if (lastAt == std::string::npos || lastAt < head.size() || before.size() < lastAt + kTailSize ||
        before.compare(0, head.size(), head) != 0 ||
        before.compare(before.size() - kTailSize, kSumKey.size(), kSumKey) != 0)
        return {};
    const std::size_t keptEnd = replaceLast ? lastAt : before.size() - kTailSize;
    const std::string_view kept = before.substr(head.size(), keptEnd - head.size());
    std::string document;
    document.reserve(before.size() + 256);
    appendHead(document, seq + 1);
    document += kept;
    if (!replaceLast) document += ',';
    lastEntryAt = document.size();
    appendEntry(document, entry);
    appendTail(document);
    return document;
}

// A text read front to back by readOwnForm. `at` never passes the end.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool take(std::string_view literal) {
        if (text.size() - at < literal.size() || text.compare(at, literal.size(), literal) != 0) return false;
        at += literal.size();
        return true;
    }

    // A string of plain bytes only, quotes included; `out` gets what lies between.
    bool plainString(std::string_view& out) {
        if (at == text.size() || text[at] != '"') return false;
        const std::size_t start = at + 1;
        std::size_t end = start;
        while (end < text.size() && kPlainBytes[static_cast<unsigned char>(text[end])]) ++end;
        if (end == text.size() || text[end] != '"') return false;
        out = text.substr(start, end - start);
        at = end + 1;
        return true;
    }

    // A whole number as the compact text writes it: digits, no leading zero,
    // within 64 bits.
    bool number(std::uint64_t& out) {
        const char* first = text.data() + at;
        const char* last = text.data() + text.size();
        if (first == last || *first < '0' || *first > '9') return false;
        if (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9') return false;
        const auto [end, error] = std::from_chars(first, last, out);
        if (error != std::errc()) return false;
        at = static_cast<std::size_t>(end - text.data());
        return true;
    }
};

// Reads a text that is byte for byte what serializeEntries writes, every
// string in it plain: such a text is the compact text of what it holds, so
// its checksum is taken of its registry part as it lies, and no JSON value is
// built. True, with the entries, seq and where the last entry starts, only
// when the text is of that form and the register's rules accept it whole;
// false, outputs untouched, for anything else, which the general reader
// judges (a register edited by hand may be good, and a refused one gets its
// damage class and detail there).
bool readOwnForm(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq, std::size_t& lastEntryAt) {
    Cursor c{text};
    std::uint64_t fileSeq = 0;
    if (!c.take(kOpen) || !c.take("{\"format\":1,\"seq\":") || !c.number(fileSeq) ||
        !c.take(",\"transactions\":["))
        return false;
    std::vector<Entry> read;
    std::unordered_set<std::string_view> ids;
    std::size_t last = std::string::npos;
    if (!c.take("]")) {
        do {
            last = c.at;
            std::string_view created, id, outcome, phase, plan;
            if (!c.take("{\"created\":") || !c.plainString(created) || !c.take(",\"id\":") || !c.plainString(id))
                return false;
            const bool hasOutcome = c.take(",\"outcome\":");
            if ((hasOutcome && !c.plainString(outcome)) || !c.take(",\"phase\":") || !c.plainString(phase) ||
                !c.take(",\"plan\":") || !c.plainString(plan) || !c.take("}"))
                return false;
            const auto named = std::find(kPhaseNames.begin(), kPhaseNames.end(), phase);
            if (named == kPhaseNames.end()) return false;
            Entry entry;
            entry.phase = static_cast<Phase>(named - kPhaseNames.begin());
            // An outcome belongs to a closed entry, and a closed entry has one.
            if ((entry.phase == Phase::closed) != hasOutcome) return false;
            Sha256Digest digest{};
            if (!txjournal::isValidId(id) || !parseSha256Hex(plan, digest) || !ids.insert(id).second) return false;
            entry.id = id;
            entry.plan = plan;
            entry.created = created;
            entry.outcome = outcome;
            read.push_back(std::move(entry));
        } while (c.take(","));
        if (!c.take("]")) return false;
    }
    if (!c.take("}")) return false;
    const std::string_view registryText = text.substr(kOpen.size(), c.at - kOpen.size());
    std::string_view sum;
    if (!c.take(",\"sha256\":") || !c.plainString(sum) || !c.take("}") || c.at != text.size()) return false;
    const std::string computed = txjournal::sha256OfText(registryText);
    if (computed.empty() || computed != sum) return false;
    entries = std::move(read);
    seq = fileSeq;
    lastEntryAt = last;
    return true;
}

// parseRegister, and where the last entry starts when the text is of the
// writer's own form (else npos).
ParseResult parseRegisterText(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq,
                              std::size_t& lastEntryAt) {
    lastEntryAt = std::string::npos;
    if (readOwnForm(text, entries, seq, lastEntryAt)) return {};
    return parseRegisterJson(text, entries, seq);
}

}  // namespace

EntryList::EntryList(std::vector<Entry> entries) : list_(std::make_shared<Items>()) {
    list_->reserve(entries.size());
    for (auto& entry : entries) list_->push_back(std::make_shared<const Entry>(std::move(entry)));
}

EntryList::EntryList(Items entries) : list_(std::make_shared<Items>(std::move(entries))) {}

std::vector<Entry> EntryList::items() const {
    std::vector<Entry> out;
    out.reserve(size());
    for (const auto& entry : shared()) out.push_back(*entry);
    return out;
}

EntryList::Items EntryList::take() {
    Items out;
    if (list_ && list_.use_count() == 1) out = std::move(*list_);
    else out = shared();
    list_.reset();
    return out;
}

bool operator==(const EntryList& a, const EntryList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const EntryList& a, const std::vector<Entry>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const EntryList::Items& EntryList::none() {
    static const Items none;
    return none;
}

std::optional<Entry> Register::find(std::string_view id) const {
    for (const auto& entry : entries)
        if (entry.id == id) return entry;
    return std::nullopt;
}

std::string phaseName(Phase phase) {
    const auto i = static_cast<std::size_t>(phase);
    return i < kPhaseNames.size() ? kPhaseNames[i] : "?";
}

std::string damageName(std::int32_t damage) {
    if (damage == kDamageLost) return "lost";
    if (damage < 0 || damage > 7) return "?";
    return txjournal::damageName(damage);
}

std::filesystem::path registerPath(const std::filesystem::path& gameFolder) {
    return txjournal::workingFolder(gameFolder) / "transactions.json";
}

Category::Category()
    : fileops::TableCategory(
          "txregistry",
          {
              {1, "the transaction register is damaged, unreadable or missing", true},
              {2, "the transaction is already registered", true},
              {3, "the transaction is not in the transaction register", true},
              {4, "the transaction register holds another plan for this transaction", true},
              {5, "the transaction register and the journal contradict each other", true},
              {6, "the transaction register could not be saved reliably and must be read again", true},
              {7, "the transaction register did not read back as it was written", true},
          }) {}

const std::error_category& category() {
    static const Category instance;
    return instance;
}

std::error_code makeErrorCode(int code) { return {code, category()}; }

fileops::Status registerError(int code, const std::filesystem::path& path) {
    return fileops::Status(fileops::Op::journal, makeErrorCode(code), path);
}

bool isRegisterError(const fileops::Status& status, Errc code) {
    return status.code.category() == category() && status.code.value() == static_cast<int>(code);
}

ParseResult parseRegister(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq) {
    std::size_t lastEntryAt = std::string::npos;
    return parseRegisterText(text, entries, seq, lastEntryAt);
}

ParseResult parseRegisterJson(std::string_view text, std::vector<Entry>& entries, std::uint64_t& seq) {
    if (text.empty()) return {1, "the file is empty"};
    if (txjournal::allZeroBytes(text)) return {2, "the file contains only zero bytes"};
    try {
        Json document;
        if (!txjournal::parseJson(text, document)) return {3, "not valid JSON (truncated or damaged)"};
        if (!document.is_object() || document.size() != 2 || !isEntryString(document, "sha256") ||
            !document.contains("registry") || !document["registry"].is_object())
            return {6, "not a transaction register"};
        const Json& registry = document["registry"];
        const std::string registryText = txjournal::compactText(registry);
        const std::string sum = txjournal::sha256OfText(registryText);
        if (sum.empty() || sum != document["sha256"].get_ref<const std::string&>())
            return {4, "the content does not match its checksum"};
        // The whole document's compact text, compared piece by piece with
        // the register's text already written.
        if (!txjournal::isCompactDocument(text, "registry", registryText, txjournal::compactText(document["sha256"])))
            return {4, "the file is not in canonical form"};
        std::uint64_t format = 0;
        if (!txjournal::readUnsignedMember(registry, "format", format)) return {6, "no format version"};
        if (format != 1) return {5, "written by a program version with another register format"};
        std::uint64_t fileSeq = 0;
        if (!txjournal::readUnsignedMember(registry, "seq", fileSeq) || !registry.contains("transactions") ||
            !registry["transactions"].is_array() || registry.size() != 3)
            return {6, "a field is missing or has the wrong type"};
        std::vector<Entry> parsed;
        std::set<std::string> ids;
        for (const auto& item : registry["transactions"]) {
            if (!item.is_object()) return {6, "an entry is not an object"};
            if (!isEntryString(item, "id") || !isEntryString(item, "plan") || !isEntryString(item, "phase") ||
                !isEntryString(item, "created"))
                return {6, "an entry field is missing or has the wrong type"};
            Entry entry;
            if (!parsePhase(item["phase"].get<std::string>(), entry.phase)) return {6, "an entry has an unknown phase"};
            if (entry.phase == Phase::closed) {
                if (!isEntryString(item, "outcome")) return {6, "a closed entry has no outcome"};
                entry.outcome = item["outcome"].get<std::string>();
            }
            if (item.size() != (entry.phase == Phase::closed ? 5u : 4u)) return {6, "an entry has unexpected fields"};
            entry.id = item["id"].get<std::string>();
            entry.plan = item["plan"].get<std::string>();
            entry.created = item["created"].get<std::string>();
            Sha256Digest digest{};
            if (!txjournal::isValidId(entry.id) || !parseSha256Hex(entry.plan, digest))
                return {6, "an entry has an invalid id or plan checksum"};
            if (!ids.insert(entry.id).second) return {6, "the same transaction is registered twice"};
            parsed.push_back(std::move(entry));
        }
        entries = std::move(parsed);
        seq = fileSeq;
        return {};
    } catch (const std::exception&) {
        return {3, "could not be parsed"};
    }
}

std::string serializeRegister(const std::vector<Entry>& entries, std::uint64_t seq) {
    return serializeEntries(entries.size(), [&](std::size_t i) -> const Entry& { return entries[i]; }, seq);
}

fileops::Status folderHoldsFiles(fileops::FileOps& ops, const std::filesystem::path& folder, bool& holds) {
    holds = false;
    fileops::FileInfo info;
    if (auto status = ops.stat(folder, info); !status) return status;
    if (!info.exists) return fileops::Status::ok();
    if (!info.isFolder) {
        holds = true;
        return fileops::Status::ok();
    }
    // Depth first, with an explicit stack so that a deep tree cannot exhaust ours.
    std::vector<std::filesystem::path> pending{folder};
    while (!pending.empty()) {
        const std::filesystem::path current = std::move(pending.back());
        pending.pop_back();
        std::vector<fileops::DirEntry> entries;
        if (auto status = ops.listFolder(current, entries); !status) return status;
        for (const auto& entry : entries) {
            if (!entry.isFolder) {
                holds = true;
                return fileops::Status::ok();
            }
            pending.push_back(current / platform::pathFromUtf8(entry.name));
        }
    }
    return fileops::Status::ok();
}

fileops::Status createFoldersDurably(fileops::FileOps& ops, const std::filesystem::path& folder) {
    // A folder that is there already is left as it is, and nothing is written.
    fileops::FileInfo info;
    if (ops.stat(folder, info) && info.exists && info.isFolder) return fileops::Status::ok();
    const txjournal::JournalCache::Writing writing;
    std::vector<std::filesystem::path> created;
    if (auto status = fileops::createFolders(ops, folder, &created); !status) return status;
    for (const auto& made : created)
        if (auto status = ops.flushFolder(made.parent_path()); !status) return status;
    return fileops::Status::ok();
}

Register loadRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder) {
    return judgeRegister(readRegister(ops, gameFolder));
}

namespace {

// The register that its file read as.
Register withParsed(Register reg, const ParseResult& parsed, EntryList entries, std::uint64_t seq) {
    if (parsed.damage != 0) return unusable(std::move(reg), parsed.damage, parsed.detail);
    reg.condition = kLoaded;
    reg.entries = std::move(entries);
    reg.seq = seq;
    return reg;
}

}  // namespace

Register judgeRegister(RegisterRead read) {
    if (!read.toJudge) return std::move(read.reg);
    EntryList entries;
    std::uint64_t seq = 0;
    const ParseResult parsed = parseAndRemember(read.reg.path, read.bytes, entries, seq);
    return withParsed(std::move(read.reg), parsed, std::move(entries), seq);
}

RegisterRead readRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder) {
    RegisterRead read;
    Register& reg = read.reg;
    // The register judged from the looks alone.
    const auto done = [&read](Register judged) {
        read.reg = std::move(judged);
        return std::move(read);
    };
    reg.path = registerPath(gameFolder);
    const std::filesystem::path pendingPath = txjournal::withNewSuffix(reg.path);

    fileops::FileInfo info;
    if (auto status = ops.stat(reg.path, info); !status) return done(unreadable(std::move(reg), status));
    fileops::FileInfo pendingInfo;
    if (auto status = ops.stat(pendingPath, pendingInfo); !status) return done(unreadable(std::move(reg), status));
    reg.pending = pendingInfo.exists;

    if (info.exists) {
        if (info.isFolder)
            return done(unusable(std::move(reg), static_cast<std::int32_t>(txjournal::Damage::content),
                                 "a folder is in the place of the register"));
        if (auto status = ops.readFile(reg.path, kReadLimit, read.bytes); !status)
            return done(unreadable(std::move(reg), status));
        // The text last parsed or written reads as it did.
        ParseResult parsed;
        EntryList entries;
        std::uint64_t seq = 0;
        if (findRemembered(reg.path, read.bytes, parsed, entries, seq))
            return done(withParsed(std::move(reg), parsed, std::move(entries), seq));
        read.toJudge = true;
        return read;
    }

    // No register: is there evidence that one should exist?
    const std::filesystem::path working = txjournal::workingFolder(gameFolder);
    struct Evidence {
        const char* folder;
        const char* detail;
    };
    for (const Evidence& evidence : {Evidence{"journal", "the register is missing but journal files exist"},
                                     Evidence{"staging", "the register is missing but staged files exist"}}) {
        bool holds = false;
        if (auto status = folderHoldsFiles(ops, working / evidence.folder, holds); !status)
            return done(unreadable(std::move(reg), status));
        if (holds) return done(unusable(std::move(reg), kDamageLost, evidence.detail));
    }
    if (!pendingInfo.exists) return read;
    if (pendingInfo.isFolder)
        return done(unusable(std::move(reg), kDamageLost, "a folder is in the place of the pending register"));
    std::string text;
    if (auto status = readWhole(ops, pendingPath, text); !status) return done(unreadable(std::move(reg), status));
    std::vector<Entry> entries;
    std::uint64_t seq = 0;
    // A first save cut short before anything depended on it.
    if (parseRegister(text, entries, seq).damage != 0) return read;
    for (const auto& entry : entries)
        if (entry.phase != Phase::prepared)
            return done(
                unusable(std::move(reg), kDamageLost, "the pending register shows transactions that had started"));
    if (seq != 1) return done(unusable(std::move(reg), kDamageLost, "the pending register is not a first version"));
    return read;
}

OpenRegister::OpenRegister(fileops::FileOps& ops, std::filesystem::path gameFolder, std::filesystem::path path,
                           EntryList entries, std::uint64_t seq, bool exists)
    : ops_(ops),
      gameFolder_(std::move(gameFolder)),
      path_(std::move(path)),
      entries_(std::move(entries)),
      seq_(seq),
      exists_(exists) {}

std::optional<Entry> OpenRegister::find(std::string_view id) const {
    for (const auto& entry : entries_)
        if (entry.id == id) return entry;
    return std::nullopt;
}

fileops::Status OpenRegister::saveRegister(const std::vector<Entry>& entries) {
    if (mustReread_) return registerError(Errc::mustReread, path_);
    std::size_t lastEntryAt = std::string::npos;
    std::string text = serializeEntries(
        entries.size(), [&](std::size_t i) -> const Entry& { return entries[i]; }, seq_ + 1, &lastEntryAt);
    if (auto status = write(text); !status) return status;
    EntryList::Items next;
    next.reserve(entries.size());
    for (const auto& entry : entries) next.push_back(std::make_shared<const Entry>(entry));
    adopt(std::move(next), std::move(text), lastEntryAt);
    return fileops::Status::ok();
}

fileops::Status OpenRegister::save(Change change) {
    if (mustReread_) return registerError(Errc::mustReread, path_);
    // The text is written from the register's own entries with the change in
    // its place; the list itself is changed only once the file holds it.
    const std::size_t size = entries_.size();
    const std::size_t count = size + (change.index == size ? 1 : 0);
    std::string text;
    std::size_t lastEntryAt = std::string::npos;
    // A change of the last entry or a new one, when the file holds a text
    // this program wrote from this very list: every entry before it keeps
    // its bytes, which are taken from that text instead of written again.
    if (size > 0 && change.index + 1 >= size) {
        std::lock_guard<std::mutex> lock(rememberedMutex);
        const auto it = remembered().find(path_.string());
        if (it != remembered().end() && it->second.entries.sameList(entries_) && it->second.seq == seq_)
            text = spliceLast(it->second.text, it->second.lastEntryAt, seq_, change.entry, change.index < size,
                              lastEntryAt);
    }
    if (text.empty())
        text = serializeEntries(
            count, [&](std::size_t i) -> const Entry& { return i == change.index ? change.entry : entries_[i]; },
            seq_ + 1, &lastEntryAt);
    if (auto status = write(text); !status) return status;
    // The text remembered for this file is of the version just replaced: let
    // go of it, so that its list is moved into the next one when nothing else
    // shares it.
    {
        std::lock_guard<std::mutex> lock(rememberedMutex);
        remembered().erase(path_.string());
    }
    // The next list shares every entry but the one changed with this one,
    // which whoever still holds it keeps as it is.
    EntryList::Items next = entries_.take();
    auto changed = std::make_shared<const Entry>(std::move(change.entry));
    if (change.index == next.size()) next.push_back(std::move(changed));
    else next[change.index] = std::move(changed);
    adopt(std::move(next), std::move(text), lastEntryAt);
    return fileops::Status::ok();
}

fileops::Status OpenRegister::write(std::string& text) {
    if (mustReread_) return registerError(Errc::mustReread, path_);
    const std::filesystem::path folder = path_.parent_path();
    const std::filesystem::path pendingPath = txjournal::withNewSuffix(path_);
    const txjournal::JournalCache::OwnWrite writing(ops_, gameFolder_, {});
    if (auto status = createFoldersDurably(ops_, folder); !status) return status;
    fileops::FileInfo pendingInfo;
    if (auto status = ops_.stat(pendingPath, pendingInfo); !status) return status;
    if (pendingInfo.exists) {
        if (auto status = ops_.deleteFile(pendingPath); !status) return status;
    }
    fileops::Status status = ops_.writeNewFile(pendingPath, text.data(), text.size());
    if (status) status = ops_.flushFile(pendingPath);
    if (status) status = ops_.flushFolder(folder);
    if (!status) {
        ops_.deleteFile(pendingPath);
        return status;
    }
    // From here on the old register may already have been replaced.
    if (status = ops_.moveFile(pendingPath, path_, exists_); !status) {
        mustReread_ = true;
        return status;
    }
    exists_ = true;
    if (status = ops_.flushFolder(folder); !status) {
        mustReread_ = true;
        return status;
    }
    fileops::Bytes back;
    if (status = ops_.readFile(path_, kReadLimit, back); !status) {
        mustReread_ = true;
        return status;
    }
    if (viewOf(back) != text) {
        mustReread_ = true;
        return registerError(Errc::readBackDiffers, path_);
    }
    return fileops::Status::ok();
}

void OpenRegister::adopt(EntryList::Items entries, std::string text, std::size_t lastEntryAt) {
    seq_ += 1;
    // What the file now holds reads back as these entries: each passed the
    // register's rules when it was loaded or added, and a closed entry alone
    // carries an outcome.
    // The text is the file's bytes, as just compared.
    Parsed written;
    written.text = std::move(text);
    const bool outcomesFit = std::all_of(entries.begin(), entries.end(), [](const EntryList::Shared& entry) {
        return entry->phase == Phase::closed || entry->outcome.empty();
    });
    if (outcomesFit) {
        entries_ = EntryList(std::move(entries));
        written.entries = entries_;
        written.lastEntryAt = lastEntryAt;
    } else {
        EntryList::Items read = entries;
        for (auto& entry : read) {
            if (entry->phase == Phase::closed || entry->outcome.empty()) continue;
            Entry cleared = *entry;
            cleared.outcome.clear();
            entry = std::make_shared<const Entry>(std::move(cleared));
        }
        written.entries = EntryList(std::move(read));
        entries_ = EntryList(std::move(entries));
    }
    written.seq = seq_;
    remember(path_, std::move(written));
}

fileops::Status OpenRegister::checkEntry(const std::string& id, const std::string& planChecksum,
                                         std::size_t& index) const {
    if (mustReread_) return registerError(Errc::mustReread, path_);
    for (index = 0; index < entries_.size(); ++index)
        if (entries_[index].id == id) break;
    if (index == entries_.size()) return registerError(Errc::notRegistered, path_);
    if (toLower(entries_[index].plan) != toLower(planChecksum)) return registerError(Errc::otherPlan, path_);
    return fileops::Status::ok();
}

fileops::Status OpenRegister::add(const std::string& id, const std::string& planChecksum) {
    if (mustReread_) return registerError(Errc::mustReread, path_);
    Sha256Digest digest{};
    if (!txjournal::isValidId(id) || !parseSha256Hex(planChecksum, digest)) return registerError(Errc::otherPlan, path_);
    if (find(id)) return registerError(Errc::alreadyRegistered, path_);
    return save(Change{entries_.size(), Entry{id, toLower(planChecksum), Phase::prepared, nowLocalIso(), {}}});
}

fileops::Status OpenRegister::markActive(const std::string& id, const std::string& planChecksum) {
    std::size_t index = 0;
    if (auto status = checkEntry(id, planChecksum, index); !status) return status;
    if (entries_[index].phase == Phase::active) return fileops::Status::ok();
    if (entries_[index].phase == Phase::closed) return registerError(Errc::contradiction, path_);
    Change change{index, entries_[index]};
    change.entry.phase = Phase::active;
    return save(std::move(change));
}

fileops::Status OpenRegister::close(const std::string& id, const std::string& planChecksum,
                                    const std::string& outcome) {
    std::size_t index = 0;
    if (auto status = checkEntry(id, planChecksum, index); !status) return status;
    if (entries_[index].phase == Phase::closed)
        return entries_[index].outcome == outcome ? fileops::Status::ok() : registerError(Errc::contradiction, path_);
    Change change{index, entries_[index]};
    change.entry.phase = Phase::closed;
    change.entry.outcome = outcome;
    return save(std::move(change));
}

fileops::Status openRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder,
                             std::unique_ptr<OpenRegister>& out) {
    out.reset();
    Register reg = loadRegister(ops, gameFolder);
    if (reg.condition == kUnusable) {
        if (!reg.readStatus) return reg.readStatus;
        return registerError(Errc::unusable, reg.path);
    }
    out = std::make_unique<OpenRegister>(ops, gameFolder, reg.path, std::move(reg.entries), reg.seq,
                                         reg.condition == kLoaded);
    return fileops::Status::ok();
}

fileops::Status ensureRegister(fileops::FileOps& ops, const std::filesystem::path& gameFolder) {
    std::unique_ptr<OpenRegister> reg;
    if (auto status = openRegister(ops, gameFolder, reg); !status) return status;
    if (reg->exists()) return fileops::Status::ok();
    return reg->saveRegister({});
}

}  // namespace txregistry
