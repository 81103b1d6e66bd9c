#include "game/install_ledger.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "foundation/folder_mutex.h"
#include "foundation/sha256.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"

namespace {

constexpr std::uint64_t kMaxLedgerSize = 256ull * 1024 * 1024;
constexpr const char* kWorkDirName = ".vintrel";
constexpr int kMaxTreeDepth = 256;

// The process-wide generator of the ids' random part, seeded once.
std::uint32_t drawRandom() {
    static std::once_flag once;
    static std::mt19937* generator = nullptr;
    static std::mutex mutex;
    std::call_once(once, [] {
        std::random_device device;
        generator = new std::mt19937(device());
    });
    std::lock_guard<std::mutex> lock(mutex);
    return (*generator)();
}

void appendEscaped(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Writes the members of one object in the form of a two-space indented dump:
// each member on its own line at `indent` + 2, the closing brace at `indent`.
class ObjectWriter {
public:
    ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }
    void key(const char* name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
        appendEscaped(out_, name);
        out_ += ": ";
    }
    void string(const char* name, std::string_view value) {
        key(name);
        appendEscaped(out_, value);
    }
    void number(const char* name, std::uint64_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    // An array whose items are already serialized at this object's inner indent.
    void array(const char* name, const std::vector<std::string>& items) {
        key(name);
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_ += "[\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out_ += ",\n";
            out_.append(static_cast<std::size_t>(indent_ + 4), ' ');
            out_ += items[i];
        }
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent_ + 2), ' ');
        out_ += ']';
    }
    void raw(const char* name, const std::string& text) {
        key(name);
        out_ += text;
    }
    void close() {
        if (!first_) {
            out_ += '\n';
            out_.append(static_cast<std::size_t>(indent_), ' ');
        }
        out_ += '}';
    }

private:
    std::string& out_;
    int indent_;
    bool first_ = true;
};

std::vector<std::string> quoted(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        std::string s;
        appendEscaped(s, t);
        out.push_back(std::move(s));
    }
    return out;
}

bool entryTextsValid(const InstallLedger::FileEntry& e) {
    for (const std::string* t : {&e.path, &e.md5, &e.replacedMd5, &e.sha256, &e.replacedSha256, &e.backup, &e.prevOwner})
        if (!platform::isValidUtf8(*t)) return false;
    return true;
}

bool installationTextsValid(const InstallLedger::Installation& inst) {
    for (const std::string* t : {&inst.id, &inst.name, &inst.version, &inst.source, &inst.installedAt, &inst.hash})
        if (!platform::isValidUtf8(*t)) return false;
    for (const auto& d : inst.dlcEntries)
        if (!platform::isValidUtf8(d)) return false;
    return std::all_of(inst.files.begin(), inst.files.end(), entryTextsValid);
}

// Reading: a member present with another type than expected fails the whole document.
bool readString(const nlohmann::json& object, const char* name, std::string& out) {
    const auto it = object.find(name);
    if (it == object.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Reads "installs.json" straight into the installations, with the same
// verdicts as reading the document whole and then each installation with
// ledger_detail::readInstallation: members of other names are passed over, a
// member repeated counts with its last value, and a known member with
// another type than expected fails the whole document.
//
// A reader of a change record (`record`) reads, besides "installs" (the
// installations set), "remove" (the ids removed) and "seq" (its number).
class LedgerReader : public nlohmann::json_sax<nlohmann::json> {
public:
    using Installation = InstallLedger::Installation;
    using FileEntry = InstallLedger::FileEntry;

    explicit LedgerReader(bool record = false) : record_(record) {}

    std::vector<Installation> installs;
    std::vector<std::string> removed;
    std::optional<std::uint64_t> seq;

    // After a successful parse: whether the document was acceptable.
    bool valid() const { return !bad_; }

    bool null() override { return scalar(Kind::other, nullptr); }
    bool boolean(bool) override { return scalar(Kind::other, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Kind::other, nullptr); }
    bool number_unsigned(number_unsigned_t value) override {
        unsigned_ = value;
        return scalar(Kind::unsignedNumber, nullptr);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, nullptr); }
    bool string(string_t& value) override { return scalar(Kind::string, &value); }
    bool binary(binary_t&) override { return scalar(Kind::other, nullptr); }

    bool start_object(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        if (frames_.empty()) {
            frames_.push_back({Ctx::root});
            return true;
        }
        Frame& top = frames_.back();
        switch (top.ctx) {
            case Ctx::installsArray:
                installs.emplace_back();
                frames_.push_back({Ctx::installation});
                return true;
            case Ctx::filesArray:
                installs.back().files.emplace_back();
                frames_.push_back({Ctx::entry});
                return true;
            default:
                containerValue(top);
                skip_ = 1;
                return true;
        }
    }

    bool start_array(std::size_t) override {
        if (skip_ > 0) return ++skip_, true;
        if (frames_.empty()) {
            done_ = true;  // a document that is no object holds no installations
            skip_ = 1;
            return true;
        }
        Frame& top = frames_.back();
        if (top.ctx == Ctx::root && top.member == kInstalls) {
            installs.clear();
            frames_.push_back({Ctx::installsArray});
            return true;
        }
        if (top.ctx == Ctx::root && top.member == kRemove) {
            removed.clear();
            frames_.push_back({Ctx::removeArray});
            return true;
        }
        if (top.ctx == Ctx::installation && top.member == kFiles) {
            installs.back().files.clear();
            frames_.push_back({Ctx::filesArray});
            return true;
        }
        if (top.ctx == Ctx::installation && top.member == kDlcEntries) {
            installs.back().dlcEntries.clear();
            frames_.push_back({Ctx::dlcArray});
            return true;
        }
        containerValue(top);
        skip_ = 1;
        return true;
    }

    bool key(string_t& name) override {
        if (skip_ > 0) return true;
        Frame& top = frames_.back();
        top.member = memberOf(top.ctx, name);
        if (top.member >= 0) top.bad &= ~(1u << top.member);
        if (top.ctx == Ctx::root && top.member == kInstalls) installs.clear();
        return true;
    }

    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Ctx { root, installsArray, installation, filesArray, entry, dlcArray, removeArray };
    enum class Kind { string, unsignedNumber, other };
    struct Frame {
        Ctx ctx;
        int member = -1;    // the member whose value comes next (objects)
        unsigned bad = 0;   // members whose last value had the wrong type
    };

    // Members: of the root, of an installation, of a file entry.
    static constexpr int kInstalls = 0, kRemove = 1, kSeq = 2;
    static constexpr int kId = 0, kInstalledAt = 1, kName = 2, kSource = 3, kVersion = 4, kHash = 5, kType = 6,
                         kFiles = 7, kDlcEntries = 8;
    static constexpr int kBackup = 0, kMd5 = 1, kPath = 2, kPrevOwner = 3, kReplacedMd5 = 4, kReplacedSha256 = 5,
                         kSha256 = 6, kSize = 7;

    int memberOf(Ctx ctx, std::string_view name) const {
        static constexpr std::string_view installation[] = {"id",     "installedAt", "name",  "source",    "version",
                                                            "hash",   "type",        "files", "dlcEntries"};
        static constexpr std::string_view entry[] = {"backup",         "md5",            "path",   "prevOwner",
                                                     "replacedMd5",    "replacedSha256", "sha256", "size"};
        const auto indexIn = [&](const auto& names) {
            for (std::size_t i = 0; i < std::size(names); ++i)
                if (names[i] == name) return static_cast<int>(i);
            return -1;
        };
        switch (ctx) {
            case Ctx::root:
                if (name == "installs") return kInstalls;
                if (record_ && name == "remove") return kRemove;
                if (record_ && name == "seq") return kSeq;
                return -1;
            case Ctx::installation: return indexIn(installation);
            case Ctx::entry: return indexIn(entry);
            default: return -1;
        }
    }

    std::string* stringMember(Ctx ctx, int member) {
        if (ctx == Ctx::installation) {
            Installation& inst = installs.back();
            switch (member) {
                case kId: return &inst.id;
                case kInstalledAt: return &inst.installedAt;
                case kName: return &inst.name;
                case kSource: return &inst.source;
                case kVersion: return &inst.version;
                default: return nullptr;
            }
        }
        if (ctx == Ctx::entry) {
            FileEntry& e = installs.back().files.back();
            switch (member) {
                case kBackup: return &e.backup;
                case kMd5: return &e.md5;
                case kPath: return &e.path;
                case kPrevOwner: return &e.prevOwner;
                case kReplacedMd5: return &e.replacedMd5;
                case kReplacedSha256: return &e.replacedSha256;
                case kSha256: return &e.sha256;
                default: return nullptr;
            }
        }
        return nullptr;
    }

    // Marks the member of the nearest object at or below frame `at` whose
    // value is being read as having the wrong type.
    void markBad(std::size_t at) {
        for (std::size_t i = at + 1; i-- > 0;) {
            Frame& f = frames_[i];
            if (f.ctx == Ctx::root || f.ctx == Ctx::installation || f.ctx == Ctx::entry) {
                if (f.member >= 0) f.bad |= 1u << f.member;
                return;
            }
        }
    }

    // An object or array where `top` expects something else.
    void containerValue(Frame& top) {
        switch (top.ctx) {
            case Ctx::root:
                if (top.member >= 0) markBad(frames_.size() - 1);
                break;
            case Ctx::installation:
                if (top.member == kHash)
                    installs.back().hash = "?";
                else if (top.member >= 0)
                    markBad(frames_.size() - 1);
                break;
            case Ctx::entry:
                if (top.member >= 0) markBad(frames_.size() - 1);
                break;
            default: markBad(frames_.size() - 1); break;  // an array's item of the wrong kind
        }
    }

    bool scalar(Kind kind, string_t* text) {
        if (skip_ > 0 || done_) return true;
        if (frames_.empty()) {
            done_ = true;  // a document that is no object holds no installations
            return true;
        }
        Frame& top = frames_.back();
        const std::size_t at = frames_.size() - 1;
        switch (top.ctx) {
            case Ctx::root:
                if (top.member == kSeq && kind == Kind::unsignedNumber)
                    seq = unsigned_;
                else if (top.member >= 0)
                    markBad(at);
                return true;
            case Ctx::installsArray:
            case Ctx::filesArray: markBad(at); return true;
            case Ctx::dlcArray:
                if (kind == Kind::string)
                    installs.back().dlcEntries.push_back(std::move(*text));
                else
                    markBad(at);
                return true;
            case Ctx::removeArray:
                if (kind == Kind::string)
                    removed.push_back(std::move(*text));
                else
                    markBad(at);
                return true;
            case Ctx::installation:
                if (top.member == kHash) {
                    installs.back().hash = kind == Kind::string ? std::move(*text) : std::string("?");
                } else if (top.member == kType) {
                    if (kind == Kind::string)
                        installs.back().type = installTypeFromKey(*text);
                    else
                        markBad(at);
                } else if (std::string* field = stringMember(top.ctx, top.member)) {
                    if (kind == Kind::string)
                        *field = std::move(*text);
                    else
                        markBad(at);
                } else if (top.member >= 0) {
                    markBad(at);  // files or dlcEntries that are no array
                }
                return true;
            case Ctx::entry:
                if (top.member == kSize) {
                    if (kind == Kind::unsignedNumber)
                        installs.back().files.back().size = unsigned_;
                    else
                        markBad(at);
                } else if (std::string* field = stringMember(top.ctx, top.member)) {
                    if (kind == Kind::string)
                        *field = std::move(*text);
                    else
                        markBad(at);
                }
                return true;
        }
        return true;
    }

    bool end() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        const Frame closed = frames_.back();
        frames_.pop_back();
        if (closed.bad != 0) {
            if (frames_.empty())
                bad_ = true;
            else
                markBad(frames_.size() - 1);
        }
        if (frames_.empty()) done_ = true;
        return true;
    }

    bool record_ = false;
    std::vector<Frame> frames_;
    std::size_t skip_ = 0;
    bool done_ = false;
    bool bad_ = false;
    std::uint64_t unsigned_ = 0;
};

// Reads JSON of the plain kind the ledger's writer makes into a SAX handler
// of the library's kind, much faster than the library's own reader: strings
// with the short escapes only, numbers that are unsigned integers, no
// literals. On anything else (or any fault), and on containers nested deeper
// than `maxDepth`, it gives up and returns false, and the library's reader
// reads the text, to the same events or its own verdict.
template <class Handler>
bool readPlainJson(std::string_view text, Handler& handler, std::size_t maxDepth) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::vector<char> open;  // '{' or '[' of each container being read
    std::string s;
    const auto skipSpace = [&] {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    };
    const auto readString = [&]() -> bool {  // at the opening quote
        ++p;
        s.clear();
        bool wide = false;
        for (;;) {
            const char* run = p;
            while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
                wide |= static_cast<unsigned char>(*p) >= 0x80;
                ++p;
            }
            s.append(run, p);
            if (p == end || (*p != '"' && *p != '\\')) return false;
            if (*p++ == '"') break;
            if (p == end) return false;
            switch (*p++) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                default: return false;
            }
        }
        return !wide || platform::isValidUtf8(s);
    };
    enum class Next { value, valueOrClose, keyOrClose, key, after };
    Next next = Next::value;
    for (;;) {
        skipSpace();
        switch (next) {
            case Next::keyOrClose:
                if (p < end && *p == '}') {
                    ++p;
                    open.pop_back();
                    if (!handler.end_object()) return false;
                    next = Next::after;
                    break;
                }
                [[fallthrough]];
            case Next::key:
                if (p == end || *p != '"' || !readString() || !handler.key(s)) return false;
                skipSpace();
                if (p == end || *p != ':') return false;
                ++p;
                next = Next::value;
                break;
            case Next::valueOrClose:
                if (p < end && *p == ']') {
                    ++p;
                    open.pop_back();
                    if (!handler.end_array()) return false;
                    next = Next::after;
                    break;
                }
                [[fallthrough]];
            case Next::value:
                if (p == end) return false;
                if ((*p == '{' || *p == '[') && open.size() >= maxDepth) return false;
                if (*p == '{') {
                    ++p;
                    open.push_back('{');
                    if (!handler.start_object(static_cast<std::size_t>(-1))) return false;
                    next = Next::keyOrClose;
                } else if (*p == '[') {
                    ++p;
                    open.push_back('[');
                    if (!handler.start_array(static_cast<std::size_t>(-1))) return false;
                    next = Next::valueOrClose;
                } else if (*p == '"') {
                    if (!readString() || !handler.string(s)) return false;
                    next = Next::after;
                } else if (*p >= '0' && *p <= '9') {
                    std::uint64_t v = 0;
                    if (*p == '0') {
                        ++p;
                    } else {
                        while (p < end && *p >= '0' && *p <= '9') {
                            const auto digit = static_cast<std::uint64_t>(*p - '0');
                            if (v > (UINT64_MAX - digit) / 10) return false;  // read as a float by the library
                            v = v * 10 + digit;
                            ++p;
                        }
                    }
                    if (p < end && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E')) return false;
                    if (!handler.number_unsigned(v)) return false;
                    next = Next::after;
                } else {
                    return false;
                }
                break;
            case Next::after:
                if (open.empty()) return p == end;
                if (p == end) return false;
                if (*p == ',') {
                    ++p;
                    next = open.back() == '{' ? Next::key : Next::value;
                } else if (*p == (open.back() == '{' ? '}' : ']')) {
                    ++p;
                    const bool object = open.back() == '{';
                    open.pop_back();
                    if (!(object ? handler.end_object() : handler.end_array())) return false;
                } else {
                    return false;
                }
                break;
        }
    }
}

}  // namespace

namespace ledger_detail {

bool readFileEntry(const nlohmann::json& j, InstallLedger::FileEntry& e) {
    e = InstallLedger::FileEntry{};
    if (!j.is_object()) return false;
    if (!readString(j, "backup", e.backup) || !readString(j, "md5", e.md5) || !readString(j, "path", e.path) ||
        !readString(j, "prevOwner", e.prevOwner) || !readString(j, "replacedMd5", e.replacedMd5) ||
        !readString(j, "replacedSha256", e.replacedSha256) || !readString(j, "sha256", e.sha256))
        return false;
    if (const auto it = j.find("size"); it != j.end()) {
        if (!it->is_number_unsigned()) return false;
        e.size = it->get<std::uint64_t>();
    }
    return true;
}

bool readInstallation(const nlohmann::json& j, InstallLedger::Installation& inst) {
    inst = InstallLedger::Installation{};
    if (!j.is_object()) return false;
    if (!readString(j, "id", inst.id) || !readString(j, "installedAt", inst.installedAt) ||
        !readString(j, "name", inst.name) || !readString(j, "source", inst.source) ||
        !readString(j, "version", inst.version))
        return false;
    if (const auto it = j.find("hash"); it != j.end()) inst.hash = it->is_string() ? it->get<std::string>() : "?";
    if (const auto it = j.find("type"); it != j.end()) {
        if (!it->is_string()) return false;
        inst.type = installTypeFromKey(it->get<std::string>());
    }
    if (const auto it = j.find("files"); it != j.end()) {
        if (!it->is_array()) return false;
        for (const auto& f : *it) {
            InstallLedger::FileEntry e;
            if (!readFileEntry(f, e)) return false;
            inst.files.push_back(std::move(e));
        }
    }
    if (const auto it = j.find("dlcEntries"); it != j.end()) {
        if (!it->is_array()) return false;
        for (const auto& d : *it) {
            if (!d.is_string()) return false;
            inst.dlcEntries.push_back(d.get<std::string>());
        }
    }
    return true;
}

}  // namespace ledger_detail

// ---------------------------------------------------------------------------

std::string genericRelativePath(std::string_view path) {
    const std::string text = platform::normalizeSeparators(path);
    if (text.empty()) return "";
    return std::filesystem::path(text).lexically_normal().generic_string();
}

std::string genericRelativePath(const std::filesystem::path& path) { return genericRelativePath(platform::utf8OfPath(path)); }

std::filesystem::path pathFromUtf8(std::string_view text) { return platform::pathFromUtf8(text); }

bool isValidLedgerId(std::string_view id) {
    if (id.size() != 20 || id[8] != '_' || id[15] != '_') return false;
    for (std::size_t i = 0; i < 20; ++i) {
        if (i == 8 || i == 15) continue;
        const char c = id[i];
        const bool digit = c >= '0' && c <= '9';
        if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

fileops::Status createFoldersDurably(fileops::FileOps& ops, const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> created;
    if (fileops::Status st = fileops::createFolders(ops, folder, &created); !st) return st;
    for (const auto& made : created)
        if (fileops::Status st = ops.flushFolder(made.parent_path()); !st) return st;
    return fileops::Status::ok();
}

bool writeFileAtomic(fileops::FileOps& ops, const std::filesystem::path& path, std::string_view text,
                     bool flushFolder) {
    (void)createFoldersDurably(ops, path.parent_path());
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    (void)ops.deleteFile(tmp);  // left over from a crash
    if (!ops.writeNewFile(tmp, text.data(), text.size())) return false;
    if (!ops.flushFile(tmp) || !ops.moveFile(tmp, path, true)) {
        (void)ops.deleteFile(tmp);
        return false;
    }
    return !flushFolder || ops.flushFolder(path.parent_path()).isOk();
}

// ---------------------------------------------------------------------------

namespace {
fileops::FileOps& programFileOps() {
    static fileops::WindowsFileOps ops;
    return ops;
}
}  // namespace

InstallLedger::InstallLedger(fileops::FileOps& ops, std::filesystem::path dir) : gameDir(std::move(dir)), ops_(&ops) {}
InstallLedger::InstallLedger(std::filesystem::path dir) : gameDir(std::move(dir)), ops_(&programFileOps()) {}

std::filesystem::path InstallLedger::workDir() const { return gameDir / kWorkDirName; }
std::filesystem::path InstallLedger::ledgerPath() const { return workDir() / "installs.json"; }

std::filesystem::path InstallLedger::pendingPath(std::string_view id) const {
    if (!isValidLedgerId(id)) return {};
    return workDir() / "pending" / (std::string(id) + ".json");
}

std::filesystem::path InstallLedger::uninstallingPath(std::string_view id) const {
    if (!isValidLedgerId(id)) return {};
    return workDir() / "uninstalling" / (std::string(id) + ".json");
}

std::filesystem::path InstallLedger::backupFolder(std::string_view id) const {
    if (!isValidLedgerId(id)) return {};
    return workDir() / "backup" / std::string(id);
}

std::filesystem::path InstallLedger::changesPath() const { return workDir() / "installs.json.changes"; }

namespace {

constexpr std::string_view kChangesKind = "vintrel-ledger-changes";

// A fast 64-bit hash of texts, fed in pieces of 8 bytes read little end
// first, whatever the machine.
class Hash64 {
public:
    explicit Hash64(std::uint64_t seed) : h_(seed) {}
    void add(std::uint64_t w) {
        h_ ^= w * k2;
        h_ = (h_ << 31) | (h_ >> 33);
        h_ *= k1;
    }
    void add(std::string_view text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t n = text.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::big) w = byteSwapped(w);
            add(w);
        }
        std::uint64_t w = 0;
        for (std::size_t i = n; i-- > 0;) w = (w << 8) | p[i];
        add(w);
    }
    std::uint64_t value() const {
        std::uint64_t h = h_;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 33;
        return h;
    }
    static constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;

private:
    static std::uint64_t byteSwapped(std::uint64_t w) {
        std::uint64_t out = 0;
        for (int i = 0; i < 8; ++i, w >>= 8) out = (out << 8) | (w & 0xFF);
        return out;
    }
    std::uint64_t h_;
};

// The checksum (16 hex digits) that tells a torn or damaged record, and which
// "installs.json" a changes file extends.
std::string checksumOf(std::string_view text) {
    Hash64 hash(Hash64::k1 ^ (static_cast<std::uint64_t>(text.size()) * Hash64::k2));
    hash.add(text);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.value()));
    return hex;
}

// One record of the changes file: a header line "<length> <checksum of the
// body> <checksum of the text before it>", the body, a line end.
std::string framed(std::string_view body) {
    std::string head = std::to_string(body.size()) + " " + checksumOf(body);
    std::string out = head + " " + checksumOf(head) + "\n";
    out += body;
    out += '\n';
    return out;
}

enum class RecordRead { ok, torn, damaged };

// Reads the record at `at`, moving `at` past it. A record that runs to the
// end of the file without being whole is torn (as a crash while it was
// appended leaves it: cut short, or the file made longer with bytes never
// written); one that is not whole with more after it is damaged.
RecordRead readRecord(std::string_view text, std::size_t& at, std::string_view& body) {
    const std::string_view rest = text.substr(at);
    const auto notWhole = [&] {
        return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\0'; }) ? RecordRead::torn
                                                                                      : RecordRead::damaged;
    };
    const std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) return RecordRead::torn;
    const std::string_view header = rest.substr(0, eol);
    const std::size_t space = header.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 15 || header.size() != space + 34 ||
        header[space + 17] != ' ' || checksumOf(header.substr(0, space + 17)) != header.substr(space + 18))
        return notWhole();
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < space; ++i) {
        if (header[i] < '0' || header[i] > '9') return notWhole();
        length = length * 10 + static_cast<std::uint64_t>(header[i] - '0');
    }
    if (length > rest.size() || eol + 2 + length > rest.size()) return RecordRead::torn;
    const std::size_t end = eol + 2 + static_cast<std::size_t>(length);
    body = rest.substr(eol + 1, static_cast<std::size_t>(length));
    if (rest[end - 1] != '\n' || checksumOf(body) != header.substr(space + 1, 16))
        return end == rest.size() ? RecordRead::torn : RecordRead::damaged;
    at += end;
    return RecordRead::ok;
}

std::string changesHeader(const std::string& baseChecksum, std::uint64_t baseSize) {
    std::string out;
    ObjectWriter w(out, 0);
    w.string("base", baseChecksum);
    w.number("baseSize", baseSize);
    w.string("kind", kChangesKind);
    w.number("version", 1);
    w.close();
    return out;
}

// Reads a ledger's text (or a change record's) into `reader`: plain text
// nested no deeper than the limit in one pass; any other is measured for its
// depth first and then read by the library.
bool readLedgerText(std::string_view text, LedgerReader& reader, bool record) {
    if (!readPlainJson(text, reader, platform::kMaxJsonDepth)) {
        if (!platform::jsonDepthWithin(text)) return false;
        reader = LedgerReader(record);
        if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false))
            return false;
    }
    return reader.valid();
}

// A hash of everything an installation records, to tell whether it changed.
std::uint64_t fingerprintOf(const InstallLedger::Installation& inst) {
    Hash64 hash(inst.files.size());
    const auto text = [&hash](const std::string& t) {
        hash.add(t.size());
        hash.add(t);
    };
    for (const std::string* t : {&inst.id, &inst.name, &inst.version, &inst.source, &inst.installedAt, &inst.hash})
        text(*t);
    hash.add(static_cast<std::uint64_t>(inst.type));
    hash.add(inst.dlcEntries.size());
    for (const auto& d : inst.dlcEntries) text(d);
    for (const auto& e : inst.files) {
        for (const std::string* t : {&e.path, &e.md5, &e.replacedMd5, &e.sha256, &e.replacedSha256, &e.backup,
                                     &e.prevOwner})
            text(*t);
        hash.add(e.size);
    }
    return hash.value();
}

// An installation as the ledger's files hold it: its id and fingerprint.
struct HeldInstallation {
    std::string id;
    std::uint64_t fingerprint = 0;
};

std::vector<HeldInstallation> heldOf(const std::vector<InstallLedger::Installation>& list) {
    std::vector<HeldInstallation> held;
    held.reserve(list.size());
    for (const auto& inst : list) held.push_back({inst.id, fingerprintOf(inst)});
    return held;
}

// What turns `held` into `now` as a change record: the ids removed, then each
// installation set (replaced where its id is, else added at the end). False
// when no record can say it: an id twice in either list, or the installations
// kept in another order, or a new one before one kept.
bool changesBetween(const std::vector<HeldInstallation>& held, const std::vector<InstallLedger::Installation>& now,
                    std::vector<const InstallLedger::Installation*>& set, std::vector<std::string>& removed) {
    std::unordered_map<std::string_view, std::size_t> where;
    where.reserve(now.size());
    for (std::size_t i = 0; i < now.size(); ++i)
        if (!where.emplace(now[i].id, i).second) return false;
    std::unordered_set<std::string_view> seen;
    seen.reserve(held.size());
    std::size_t next = 0;
    for (const auto& inst : held) {
        if (!seen.insert(inst.id).second) return false;
        const auto it = where.find(inst.id);
        if (it == where.end()) {
            removed.push_back(inst.id);
            continue;
        }
        if (it->second != next) return false;
        if (fingerprintOf(now[next]) != inst.fingerprint) set.push_back(&now[next]);
        ++next;
    }
    for (; next < now.size(); ++next) set.push_back(&now[next]);
    return true;
}

}  // namespace

struct InstallLedger::Disk {
    std::vector<HeldInstallation> held;  // the installations both files hold together
    bool baseExists = false;
    fileops::FileInfo base;  // "installs.json" as written or read
    std::string baseChecksum;
    bool changesExist = false;
    std::uint64_t changesSize = 0;
    // The changes file names this "installs.json" and was read whole to its
    // end (or there is none): records may be appended.
    bool appendable = false;
    std::uint64_t nextSeq = 1;
};

bool InstallLedger::readDisk(Disk& d, std::vector<Installation>& list, bool forChange) const {
    fileops::FileInfo info, changes;
    // An existence that cannot be determined is a failure, not an empty ledger.
    if (!ops_->stat(ledgerPath(), info) || !ops_->stat(changesPath(), changes)) return false;
    if (info.exists && info.isFolder) return false;
    d.changesExist = changes.exists;
    d.changesSize = changes.size;
    if (!info.exists) {
        d.appendable = !changes.exists;  // changes without their "installs.json" extend nothing
        return true;
    }
    fileops::Bytes bytes;
    if (!ops_->readFile(ledgerPath(), kMaxLedgerSize, bytes)) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    LedgerReader reader;
    if (!readLedgerText(text, reader, false)) return false;
    list = std::move(reader.installs);
    d.baseExists = true;
    d.base = info;
    d.base.size = bytes.size();
    if (forChange || (changes.exists && !changes.isFolder)) d.baseChecksum = checksumOf(text);
    if (!changes.exists || changes.isFolder) {
        d.appendable = !changes.exists;
        return true;
    }
    fileops::Bytes log;
    if (!ops_->readFile(changesPath(), kMaxLedgerSize, log)) return false;
    d.changesSize = log.size();
    const std::string_view all(reinterpret_cast<const char*>(log.data()), log.size());
    std::size_t at = 0;
    std::string_view body;
    switch (readRecord(all, at, body)) {
        case RecordRead::torn: return true;  // made through a side file: only a foreign one is cut short
        case RecordRead::damaged: return false;
        case RecordRead::ok: break;
    }
    {
        const nlohmann::json header = nlohmann::json::parse(body, nullptr, false);
        const auto member = [&](const char* name) {
            const auto it = header.is_object() ? header.find(name) : header.end();
            return it == header.end() ? nlohmann::json() : *it;
        };
        const nlohmann::json kind = member("kind"), base = member("base"), baseSize = member("baseSize");
        // Changes of another "installs.json": left over from a crash after
        // it was written whole, or from a write by another program.
        if (!kind.is_string() || kind.get<std::string>() != kChangesKind || !base.is_string() ||
            base.get<std::string>() != d.baseChecksum || !baseSize.is_number_unsigned() ||
            baseSize.get<std::uint64_t>() != d.base.size)
            return true;
    }
    // Each installation's place in `list`, made at the first record.
    std::unordered_map<std::string, std::size_t> where;
    std::vector<bool> gone;
    bool indexed = false;
    bool torn = false;
    while (at < all.size()) {
        const RecordRead read = readRecord(all, at, body);
        if (read == RecordRead::damaged) return false;
        if (read == RecordRead::torn) {
            torn = true;
            break;
        }
        LedgerReader record(true);
        if (!readLedgerText(body, record, true) || record.seq != d.nextSeq) return false;
        ++d.nextSeq;
        if (!indexed) {
            where.reserve(list.size() + 16);
            for (std::size_t i = 0; i < list.size(); ++i) where.emplace(list[i].id, i);  // the first of an id
            gone.assign(list.size(), false);
            indexed = true;
        }
        for (const std::string& id : record.removed) {
            const auto it = where.find(id);
            if (it == where.end()) continue;
            gone[it->second] = true;
            where.erase(it);
        }
        for (Installation& inst : record.installs) {
            const auto [it, added] = where.try_emplace(inst.id, list.size());
            if (added) {
                list.push_back(std::move(inst));
                gone.push_back(false);
            } else {
                list[it->second] = std::move(inst);
            }
        }
    }
    if (indexed) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!gone[i]) {
                if (kept != i) list[kept] = std::move(list[i]);
                ++kept;
            }
        list.resize(kept);
    }
    d.appendable = !torn;
    return true;
}

bool InstallLedger::load(LoadFor purpose) {
    installs.clear();
    ownerIndex_.reset();
    disk_.reset();
    auto disk = std::make_shared<Disk>();
    std::vector<Installation> list;
    const bool forChange = purpose == LoadFor::change;
    if (!readDisk(*disk, list, forChange)) return false;
    if (forChange) {
        disk->held = heldOf(list);
        disk_ = std::move(disk);
    }
    installs = std::move(list);
    return true;
}

std::string InstallLedger::serializeFileEntry(const FileEntry& e, int indent) {
    std::string out;
    ObjectWriter w(out, indent);
    if (!e.backup.empty()) w.string("backup", e.backup);
    if (!e.md5.empty() || e.sha256.empty()) w.string("md5", e.md5);
    w.string("path", e.path);
    if (!e.prevOwner.empty()) w.string("prevOwner", e.prevOwner);
    if (!e.replacedMd5.empty()) w.string("replacedMd5", e.replacedMd5);
    if (!e.replacedSha256.empty()) w.string("replacedSha256", e.replacedSha256);
    if (!e.sha256.empty()) w.string("sha256", e.sha256);
    w.number("size", e.size);
    w.close();
    return out;
}

namespace {

// An installation object whose files are given as serialized texts.
std::string installationText(const InstallLedger::Installation& inst, const std::vector<std::string>& fileTexts,
                             int indent) {
    std::string out;
    ObjectWriter w(out, indent);
    if (!inst.dlcEntries.empty()) w.array("dlcEntries", quoted(inst.dlcEntries));
    w.array("files", fileTexts);
    if (!inst.hash.empty()) w.string("hash", inst.hash);
    w.string("id", inst.id);
    w.string("installedAt", inst.installedAt);
    w.string("name", inst.name);
    w.string("source", inst.source);
    w.string("type", installTypeKey(inst.type));
    w.string("version", inst.version);
    w.close();
    return out;
}

std::vector<std::string> entryTexts(const InstallLedger::Installation& inst, int indent) {
    std::vector<std::string> texts;
    texts.reserve(inst.files.size());
    for (const auto& e : inst.files) texts.push_back(InstallLedger::serializeFileEntry(e, indent + 4));
    return texts;
}

}  // namespace

std::string InstallLedger::serializeInstallation(const Installation& inst, int indent) {
    return installationText(inst, entryTexts(inst, indent), indent);
}

std::string InstallLedger::serializeLedger(const std::vector<Installation>& list) {
    std::vector<std::string> items;
    for (const auto& inst : list) items.push_back(serializeInstallation(inst, 4));
    std::string out;
    ObjectWriter w(out, 0);
    w.array("installs", items);
    w.number("version", 1);
    w.close();
    return out;
}

namespace ledger_detail {

// The journal text with the record's entries given as texts at their indent (6).
std::string journalText(const InstallLedger::Installation& record, const std::vector<std::string>& fileTexts,
                        const InstallLedger::FileEntry* inFlight, const std::string& inFlightSha256,
                        const std::string& transactionId) {
    std::string out;
    ObjectWriter w(out, 0);
    if (inFlight) {
        std::string flight;
        ObjectWriter f(flight, 2);
        f.raw("file", InstallLedger::serializeFileEntry(*inFlight, 4));
        f.string("sha256", inFlightSha256);
        f.close();
        w.raw("inFlight", flight);
    }
    if (!transactionId.empty()) w.string("journal", transactionId);
    w.raw("record", installationText(record, fileTexts, 2));
    w.number("version", 1);
    w.close();
    return out;
}

}  // namespace ledger_detail

std::string InstallLedger::serializeJournal(const Installation& record, const FileEntry* inFlight,
                                            const std::string& inFlightSha256, const std::string& transactionId) {
    return ledger_detail::journalText(record, entryTexts(record, 2), inFlight, inFlightSha256, transactionId);
}

void InstallLedger::keepAsBak(const std::filesystem::path& ledger, const std::filesystem::path& bak) const {
    // The ledger about to be replaced becomes the ".bak" under a second name,
    // whatever its size; it is never written to again, as every save replaces
    // the file whole. Copied where no second name can be made.
    std::filesystem::path side = bak;
    side += ".vintrel-ledger.tmp";
    (void)ops_->deleteFile(side);
    if (ops_->linkFile(ledger, side)) {
        if (ops_->moveFile(side, bak, true)) return;
        (void)ops_->deleteFile(side);
    }
    (void)copyDurably(ledger, bak);
}

bool InstallLedger::save() {
    (void)createFoldersDurably(*ops_, workDir());
    if (const std::optional<bool> appended = appendChanges()) return *appended;
    if (!std::all_of(installs.begin(), installs.end(), installationTextsValid)) return false;
    return saveWhole();
}

std::optional<bool> InstallLedger::appendChanges() {
    if (!disk_ || !disk_->baseExists || !disk_->appendable) return std::nullopt;
    Disk& d = *disk_;
    // Neither file changed since it was read or written here.
    fileops::FileInfo base, changes;
    if (!ops_->stat(ledgerPath(), base) || !base.exists || base.isFolder || base.size != d.base.size ||
        base.lastWriteTime != d.base.lastWriteTime)
        return std::nullopt;
    if (!ops_->stat(changesPath(), changes) || changes.exists != d.changesExist ||
        (changes.exists && (changes.isFolder || changes.size != d.changesSize)))
        return std::nullopt;
    std::vector<const Installation*> set;
    std::vector<std::string> removed;
    if (!changesBetween(d.held, installs, set, removed)) return std::nullopt;
    if (set.empty() && removed.empty()) return true;
    // Those written are checked as a whole save checks them all (the others were read as they are).
    if (!std::all_of(set.begin(), set.end(), [](const Installation* inst) { return installationTextsValid(*inst); }))
        return false;
    std::vector<std::string> items;
    items.reserve(set.size());
    for (const Installation* inst : set) items.push_back(serializeInstallation(*inst, 4));
    std::string body;
    ObjectWriter w(body, 0);
    w.array("installs", items);
    w.array("remove", quoted(removed));
    w.number("seq", d.nextSeq);
    w.close();
    std::string text = d.changesExist ? std::string() : framed(changesHeader(d.baseChecksum, d.base.size));
    text += framed(body);
    // Past its bound the changes go into "installs.json", written whole.
    const std::uint64_t size = (d.changesExist ? d.changesSize : 0) + text.size();
    if (size > changesBound(d.base.size)) return std::nullopt;
    if (d.changesExist) {
        if (!ops_->appendFile(changesPath(), text.data(), text.size()) || !ops_->flushFile(changesPath())) {
            disk_.reset();  // perhaps a torn record at the end now: the next save writes the ledger whole
            return false;
        }
    } else if (!writeFileAtomic(*ops_, changesPath(), text)) {
        disk_.reset();
        return false;
    }
    d.changesExist = true;
    d.changesSize = size;
    ++d.nextSeq;
    for (const std::string& id : removed) {
        const auto it =
            std::find_if(d.held.begin(), d.held.end(), [&](const HeldInstallation& i) { return i.id == id; });
        if (it != d.held.end()) d.held.erase(it);
    }
    for (const Installation* inst : set) {
        const auto it =
            std::find_if(d.held.begin(), d.held.end(), [&](const HeldInstallation& i) { return i.id == inst->id; });
        if (it != d.held.end())
            it->fingerprint = fingerprintOf(*inst);
        else
            d.held.push_back({inst->id, fingerprintOf(*inst)});
    }
    return true;
}

bool InstallLedger::saveWhole() {
    disk_.reset();
    const std::string text = serializeLedger(installs);
    std::filesystem::path tmp = ledgerPath();
    tmp += ".tmp";
    std::filesystem::path bak = ledgerPath();
    bak += ".bak";
    (void)ops_->deleteFile(tmp);
    if (!ops_->writeNewFile(tmp, text.data(), text.size())) {
        (void)ops_->deleteFile(tmp);
        return false;
    }
    const auto fail = [&] {
        (void)ops_->deleteFile(tmp);
        return false;
    };
    fileops::Bytes back;
    if (!ops_->readFile(tmp, text.size(), back) || back.size() != text.size() ||
        !std::equal(back.begin(), back.end(), reinterpret_cast<const std::uint8_t*>(text.data())))
        return fail();
    if (!ops_->flushFile(tmp)) return fail();
    fileops::FileInfo info, changes;
    // A changes file whose existence cannot be told is removed all the same.
    const bool changesThere = !ops_->stat(changesPath(), changes) || changes.exists;
    bool changesKept = false;
    if (ops_->stat(ledgerPath(), info) && info.exists) {
        if (!changesThere) {
            keepAsBak(ledgerPath(), bak);
        } else {
            // The ledger is "installs.json" with its changes: the ".bak" holds both in one.
            Disk read;
            std::vector<Installation> was;
            if (readDisk(read, was)) {
                (void)writeFileAtomic(*ops_, bak, serializeLedger(was), false);
            } else {
                // Changes that cannot be read go beside the ".bak", not away.
                keepAsBak(ledgerPath(), bak);
                std::filesystem::path bakChanges = bak;
                bakChanges += ".changes";
                changesKept = ops_->moveFile(changesPath(), bakChanges, true).isOk();
            }
        }
    }
    if (!ops_->moveFile(tmp, ledgerPath(), true)) return fail();
    // Saved only once the move is on the disk.
    if (!ops_->flushFolder(workDir())) return false;
    // Its changes are in "installs.json" now. A crash that brings the file
    // back leaves changes of another "installs.json", which count as none.
    const bool changesGone = !changesThere || changesKept || ops_->deleteFile(changesPath()).isOk();
    auto d = std::make_shared<Disk>();
    if (!ops_->stat(ledgerPath(), d->base) || !d->base.exists) return true;
    d->held = heldOf(installs);
    d->baseExists = true;
    d->baseChecksum = checksumOf(text);
    d->changesExist = !changesGone;
    d->appendable = changesGone;
    disk_ = std::move(d);
    return true;
}

const InstallLedger::Installation* InstallLedger::find(std::string_view id) const {
    for (const auto& inst : installs)
        if (inst.id == id) return &inst;
    return nullptr;
}

// Where the last installation listing each path lists it, for the list of
// installations at `data` with `size` entries.
struct InstallLedger::OwnerIndex {
    const Installation* data = nullptr;
    std::size_t size = 0;
    struct Place {
        std::size_t install;
        std::size_t file;
    };
    std::unordered_map<std::string, Place> places;
};

const InstallLedger::Installation* InstallLedger::ownerOf(std::string_view relPath) const {
    const auto build = [this] {
        auto index = std::make_shared<OwnerIndex>();
        index->data = installs.data();
        index->size = installs.size();
        std::size_t count = 0;
        for (const auto& inst : installs) count += inst.files.size();
        index->places.reserve(count);
        for (std::size_t i = 0; i < installs.size(); ++i)
            for (std::size_t f = 0; f < installs[i].files.size(); ++f)
                index->places.insert_or_assign(installs[i].files[f].path, OwnerIndex::Place{i, f});
        ownerIndex_ = std::move(index);
    };
    if (!ownerIndex_ || ownerIndex_->data != installs.data() || ownerIndex_->size != installs.size()) build();
    const auto lookUp = [&]() -> std::optional<const Installation*> {
        const auto it = ownerIndex_->places.find(std::string(relPath));
        if (it == ownerIndex_->places.end()) return nullptr;
        const auto [i, f] = it->second;
        if (i >= installs.size() || f >= installs[i].files.size() || installs[i].files[f].path != relPath)
            return std::nullopt;  // changed in place since the index was made
        return &installs[i];
    };
    if (const auto found = lookUp()) return *found;
    build();
    return lookUp().value_or(nullptr);
}

bool InstallLedger::idTaken(std::string_view idView) const {
    const std::string id(idView);
    if (find(id) != nullptr) return true;
    // Ledger backups and transaction backups share "backup": an id that a
    // transaction uses (its backup, staging or journal) is taken too.
    for (const std::filesystem::path& p :
         {workDir() / "backup" / id, workDir() / "staging" / id, workDir() / "pending" / (id + ".json"),
          workDir() / "uninstalling" / (id + ".json"), workDir() / "journal" / (id + ".plan.json"),
          workDir() / "journal" / (id + ".state.json")}) {
        fileops::FileInfo info;
        if (!ops_->stat(p, info) || info.exists) return true;
    }
    return false;
}

std::string InstallLedger::newId() const {
    std::string id;
    for (int attempt = 0; attempt < 4096; ++attempt) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(drawRandom() & 0xFFFFu));
        id = makeTimestamp() + "_" + hex;
        if (isValidLedgerId(id) && !idTaken(id)) return id;
    }
    return id;
}

InstallLedger::Installation InstallLedger::newInstallation(const std::string& name, InstallType type,
                                                           const std::string& version, const std::string& source) const {
    Installation inst;
    inst.id = newId();
    inst.name = name;
    inst.type = type;
    inst.version = version;
    inst.source = source;
    inst.hash = "sha256";
    return inst;
}

std::optional<std::filesystem::path> InstallLedger::resolveTarget(std::string_view rel) const {
    const std::string text = platform::normalizeSeparators(rel);
    if (text.empty() || text[0] == '/') return std::nullopt;
    if (text.size() >= 2 && text[1] == ':') return std::nullopt;  // a drive
    const std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
    const std::string normalText = normal.generic_string();
    if (normalText.empty() || normalText == "." || normal.is_absolute()) return std::nullopt;
    for (const auto& element : normal)
        if (element == "..") return std::nullopt;
    std::string first = platform::asciiLower(normal.begin()->string());
    while (!first.empty() && (first.back() == '.' || first.back() == ' ')) first.pop_back();
    if (first == kWorkDirName) return std::nullopt;
    // Case resolved as Windows would, and no link anywhere on the way.
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    options.pathRules.allowDotComponents = true;
    options.pathRules.windowsNameRules = false;
    std::string clean = normalText;
    while (!clean.empty() && clean.back() == '/') clean.pop_back();  // "a/b/" names the folder b
    const platform::Resolution r = platform::resolvePath(gameDir, clean, options);
    if (!r.ok()) return std::nullopt;
    return r.path;
}

void InstallLedger::pruneEmptyFolders(const std::filesystem::path& start, const std::string& removed) const {
    const std::filesystem::path root = gameDir.lexically_normal();
    std::filesystem::path folder = start.lexically_normal();
    // The name removed from `folder` last: it may stay for a moment after its
    // removal (Windows without POSIX delete, while another program still holds
    // the file or folder), and alone it does not keep the folder.
    std::vector<fileops::DirEntry> gone;
    if (!removed.empty()) gone.push_back({removed, false});
    while (!folder.empty() && folder != root) {
        // Only folders strictly inside the game folder.
        const std::filesystem::path rel = folder.lexically_relative(root);
        if (rel.empty() || rel == "." || *rel.begin() == "..") return;
        if (!folder.has_parent_path() || folder.parent_path() == folder) return;
        fileops::FileInfo info;
        if (!ops_->stat(folder, info)) return;
        if (!info.exists) {  // never made, or already gone: its parent may be empty
            gone.clear();
            folder = folder.parent_path();
            continue;
        }
        if (!info.isFolder) return;
        std::vector<fileops::DirEntry> entries;
        if (!ops_->listFolder(folder, entries)) return;
        const bool onlyGone = !gone.empty() && entries.size() == 1 && entries[0].name == gone[0].name;
        if (!entries.empty() && !onlyGone) return;
        if (!fileops::removeEmptiedFolder(*ops_, folder, gone)) return;
        gone = {{platform::utf8OfPath(folder.filename()), true}};
        folder = folder.parent_path();
    }
}

fileops::Status InstallLedger::copyDurably(const std::filesystem::path& source, const std::filesystem::path& target,
                                           const std::string& expectSha256, std::uint64_t* size,
                                           bool flushFolder, const fileops::PieceProgress& progress) const {
    // A side name of our own beside the target, so that the recovery finds and
    // removes what a crash left of it.
    std::filesystem::path side = target;
    side += ".vintrel-ledger.tmp";
    (void)ops_->deleteFile(side);
    Sha256Digest digest{};
    std::uint64_t copied = 0;
    if (fileops::Status st = ops_->copyFileTelling(source, side, nullptr, &digest, &copied, progress); !st) return st;
    const auto fail = [&](fileops::Status st) {
        (void)ops_->deleteFile(side);
        return st;
    };
    if (!expectSha256.empty() && sha256ToHex(digest) != expectSha256)
        return fail(fileops::Status(fileops::Op::copyFile, fileops::makeErrorCode(fileops::Errc::wrongContent), source,
                                    target));
    if (fileops::Status st = ops_->flushFile(side); !st) return fail(st);
    if (fileops::Status st = ops_->moveFile(side, target, true); !st) return fail(st);
    if (size) *size = copied;
    return flushFolder ? ops_->flushFolder(target.parent_path()) : fileops::Status::ok();
}

std::string InstallLedger::sha256Of(const std::filesystem::path& path, const fileops::PieceProgress& progress) const {
    Sha256Digest digest{};
    if (!ops_->hashFileTelling(path, nullptr, digest, nullptr, progress)) return "";
    return sha256ToHex(digest);
}

namespace {

// True when the folder is gone.
bool removeTreeAt(fileops::FileOps& ops, const std::filesystem::path& folder, int depth) {
    if (depth > kMaxTreeDepth) return false;
    std::vector<fileops::DirEntry> entries;
    if (!ops.listFolder(folder, entries)) return false;
    std::vector<fileops::DirEntry> removed;
    for (const auto& e : entries) {
        const std::filesystem::path child = folder / platform::pathFromUtf8(e.name);
        // A file that another handle kept from deletion is tried again below;
        // a folder only when it went.
        if (!e.isFolder) (void)ops.deleteFile(child);  // a link is removed as a link
        if (!e.isFolder || removeTreeAt(ops, child, depth + 1)) removed.push_back(e);
    }
    // A backup that a scanner holds for a moment keeps its name after its
    // deletion (Windows without POSIX delete), and the folder would stay.
    return fileops::removeEmptiedFolder(ops, folder, removed).isOk();
}

}  // namespace

bool InstallLedger::removeTree(const std::filesystem::path& folder) const {
    // Only below the working folder, and never through a link on the way.
    const std::filesystem::path rel = folder.lexically_normal().lexically_relative(gameDir.lexically_normal());
    if (rel.empty() || *rel.begin() != kWorkDirName) return false;
    bool link = false;
    if (platform::hasLinkBelow(gameDir, rel, link) || link) return false;
    fileops::FileInfo info;
    if (!ops_->stat(folder, info)) return false;
    if (!info.exists) return true;
    return info.isFolder && removeTreeAt(*ops_, folder, 0);
}

std::optional<std::filesystem::path> InstallLedger::backupPathOf(std::string_view backupRel,
                                                                 std::string_view ownerId) const {
    if (!isValidLedgerId(ownerId)) return std::nullopt;
    std::vector<std::string> parts;
    platform::RelPathOptions rules;
    rules.windowsNameRules = false;
    if (platform::checkRelativePath(backupRel, &parts, rules) != platform::PathRefusal::none) return std::nullopt;
    if (parts.size() < 3 || parts[0] != "backup" || parts[1] != ownerId) return std::nullopt;
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    options.pathRules = rules;
    const platform::Resolution r =
        platform::resolvePath(gameDir, std::string(kWorkDirName) + "/" + platform::normalizeSeparators(backupRel), options);
    if (!r.ok()) return std::nullopt;
    return r.path;
}

void InstallLedger::removeBackupFolder(std::string_view id) const {
    if (!isValidLedgerId(id)) return;
    for (const std::filesystem::path& p :
         {workDir() / "journal" / (std::string(id) + ".plan.json"), workDir() / "staging" / std::string(id)}) {
        fileops::FileInfo info;
        if (!ops_->stat(p, info) || info.exists) return;  // a transaction's backups
    }
    if (!removeTree(backupFolder(id))) return;
    // The installation's folder may keep its name for a moment after it went
    // (Windows without POSIX delete, while another program still holds it):
    // that name alone does not keep the backup folder.
    const fileops::DirEntry own{std::string(id), true};
    std::vector<fileops::DirEntry> entries;
    if (ops_->listFolder(workDir() / "backup", entries) &&
        (entries.empty() || (entries.size() == 1 && entries[0].name == own.name)))
        (void)fileops::removeEmptiedFolder(*ops_, workDir() / "backup", {own});
}

void InstallLedger::removeFileAndEmptyFolder(const std::filesystem::path& file) const {
    (void)ops_->deleteFile(file);
    const fileops::DirEntry name{platform::utf8OfPath(file.filename())};
    std::vector<fileops::DirEntry> entries;
    // The file's own name may linger for a moment after its deletion (Windows
    // without POSIX delete); anything else keeps the folder.
    if (ops_->listFolder(file.parent_path(), entries) &&
        (entries.empty() || (entries.size() == 1 && entries[0].name == name.name)))
        (void)fileops::removeEmptiedFolder(*ops_, file.parent_path(), {name});
}
