/*
 * Turns judgements of journals into one block of bytes and back, and moves that block to and from
 * a file in the working folder. Encoding goes through Writer, which appends numbers and
 * length-prefixed texts, and puts a header with a checksum in front once the body is complete.
 * Decoding runs in two stages: decodeJudgements checks the header and folder and cuts the body
 * into entries, and decodeJudgement later parses the rest of one entry. Reader carries one failure
 * flag through a whole parse, so callers test it at the end.
 */
#include "txn/journal_cache_file.h"

#include <atomic>
#include <cstring>

#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fs.h"

namespace txjournal {

namespace {

// "VtJc", the layout's number, the checksum of the body, the body's length;
// then the body: the journal folder's volume and file id, the number of
// judgements, and each judgement. Numbers are little-endian.
constexpr char kMagic[4] = {'V', 't', 'J', 'c'};
// decodeJudgements refuses a file with another number, so raise it with any change to the order or
// width of the fields.
constexpr std::uint32_t kLayout = 1;
constexpr std::size_t kHeaderSize = 4 + 4 + 8 + 8;
// No file of judgements is longer (some hundred thousand journals).
constexpr std::uint64_t kLongestFile = 512ull << 20;

std::atomic<JudgementWriteHook> writeHook{nullptr};

// FNV-1a over the body: it finds the torn and damaged files a kill or a
// power loss leaves; the marks of each judgement find changed journals.
std::uint64_t checksumOf(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The bytes are taken as unsigned: where char is signed, a byte from 0x80 up would otherwise
    // widen with its upper bits set and give another checksum.
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

class Writer {
public:
    std::string out;
    void u32(std::uint32_t v) {
        // Lowest byte first whatever the machine's own order: 0x01020304 is appended as 04 03 02
        // 01.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void text(const std::string& s) {
        u64(s.size());
        out.append(s);
    }
    void mark(const FileMark& m) {
        u64(m.device);
        u64(m.inode);
        u64(m.size);
        i64(m.modified);
        i64(m.changed);
    }
};

// Reads the fields back in the order they were written. The first read that does not fit sets
// failed, and from then on numbers read as 0 and texts stay as they were, so a parse may run on
// and be tested once.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool failed = false;
    std::size_t left() const { return in_.size() - at_; }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[at_ - 4 + i])) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        if (!take(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ - 8 + i])) << (8 * i);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    void text(std::string& s) {
        const std::uint64_t n = u64();
        // The 64-bit length is compared before it is narrowed or added to at_, so a huge one
        // cannot wrap past the check.
        if (failed || n > left()) {
            failed = true;
            return;
        }
        s.assign(in_.data() + at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
    }
    // A text's bytes in place.
    void view(std::string_view& s) {
        const std::uint64_t n = u64();
        if (failed || n > left()) {
            failed = true;
            return;
        }
        s = in_.substr(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
    }
    void mark(FileMark& m) {
        m.device = u64();
        m.inode = u64();
        m.size = u64();
        m.modified = i64();
        m.changed = i64();
    }
    // A count of items each at least `least` bytes long that the rest can hold.
    std::size_t count(std::size_t least) {
        const std::uint64_t n = u64();
        // Dividing avoids the overflow of n * least. With 100 bytes left and items of 16, at most
        // 6 pass, so the resize a caller does next is bounded by the bytes really there; least
        // must not be 0.
        if (failed || n > left() / least) {
            failed = true;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    // A value of an enumeration with values 0 to `count` - 1.
    template <typename E>
    void value(E& e, std::int32_t count) {
        // A number out of range fails the parse and leaves e as it was, so no enumeration gets a
        // value outside its list.
        const std::int32_t v = i32();
        if (v < 0 || v >= count) failed = true;
        else e = static_cast<E>(v);
    }

private:
    bool take(std::size_t n) {
        if (failed || n > left()) {
            failed = true;
            return false;
        }
        at_ += n;
        return true;
    }
    std::string_view in_;
    std::size_t at_ = 0;
};

// readRecord must read the same fields in the same order, since the bytes carry no names; each
// list is preceded by its count.
void writeRecord(Writer& w, const txengine::Plan& plan) {
    w.i32(plan.format);
    w.text(plan.id);
    w.text(plan.kind);
    w.text(plan.name);
    w.text(plan.created);
    w.i32(static_cast<std::int32_t>(plan.state));
    w.u64(plan.seq);
    w.u32(plan.hasFolderList ? 1 : 0);
    w.u64(plan.steps.size());
    for (const txengine::Step& step : plan.steps) {
        w.i32(step.n);
        w.i32(static_cast<std::int32_t>(step.type));
        w.text(step.path);
        w.text(step.staged);
        w.text(step.backup);
        w.text(step.before);
        w.text(step.after);
        w.u64(step.beforeSize);
        w.u64(step.afterSize);
        w.i32(static_cast<std::int32_t>(step.backupMark));
        w.i32(static_cast<std::int32_t>(step.newMark));
        w.i32(static_cast<std::int32_t>(step.restoreMark));
        w.u64(step.place.size());
        for (const txengine::FolderIdentity& id : step.place) {
            w.u64(id.volume);
            w.u64(id.index);
        }
    }
    w.u64(plan.dirs.size());
    for (const txengine::PlanFolder& dir : plan.dirs) {
        w.text(dir.path);
        w.i32(static_cast<std::int32_t>(dir.mark));
        w.u64(dir.volume);
        w.u64(dir.index);
    }
}

void readRecord(Reader& r, txengine::Plan& plan) {
    plan.format = r.i32();
    r.text(plan.id);
    r.text(plan.kind);
    r.text(plan.name);
    r.text(plan.created);
    r.value(plan.state, kTxStateCount);
    plan.seq = r.u64();
    const std::uint32_t folders = r.u32();
    if (folders > 1) r.failed = true;
    plan.hasFolderList = folders == 1;
    // The shortest step: two numbers, five empty texts, two sizes, three
    // marks and no place.
    const std::size_t steps = r.count(4 + 4 + 5 * 8 + 2 * 8 + 3 * 4 + 8);
    plan.steps.resize(steps);
    for (txengine::Step& step : plan.steps) {
        if (r.failed) return;
        step.n = r.i32();
        r.value(step.type, 3);
        r.text(step.path);
        r.text(step.staged);
        r.text(step.backup);
        r.text(step.before);
        r.text(step.after);
        step.beforeSize = r.u64();
        step.afterSize = r.u64();
        r.value(step.backupMark, 3);
        r.value(step.newMark, 3);
        r.value(step.restoreMark, 3);
        step.place.resize(r.count(16));
        for (txengine::FolderIdentity& id : step.place) {
            id.volume = r.u64();
            id.index = r.u64();
        }
    }
    plan.dirs.resize(r.count(8 + 4 + 8 + 8));
    for (txengine::PlanFolder& dir : plan.dirs) {
        if (r.failed) return;
        r.text(dir.path);
        r.value(dir.mark, 5);
        dir.volume = r.u64();
        dir.index = r.u64();
    }
}

}  // namespace

// Two passes over the judgements: the first counts those present, because the count stands before
// the entries, and the second writes them. The test must be the same in both.
std::string encodeJudgements(const FileMark& folder, const std::vector<JudgementToStore>& judgements) {
    Writer w;
    w.out.assign(kHeaderSize, '\0');
    w.u64(folder.device);
    w.u64(folder.inode);
    std::size_t count = 0;
    for (const JudgementToStore& j : judgements)
        if (j.info->kind == JournalKind::present) ++count;
    w.u64(count);
    for (const JudgementToStore& j : judgements) {
        if (j.info->kind != JournalKind::present) continue;
        // Each judgement's length first, filled in once it is written.
        const std::size_t start = w.out.size();
        w.u64(0);
        w.text(j.info->id);
        w.mark(*j.plan);
        w.mark(*j.state);
        w.text(j.info->planChecksum);
        writeRecord(w, j.info->plan);
        Writer length;
        // The length leaves out its own 8 bytes. The first entry starts at 48 (24 of header, three
        // numbers); if it ends at 248, the length is 192.
        length.u64(w.out.size() - start - 8);
        // Reached by offset, since the appends may have moved the string's memory.
        std::memcpy(w.out.data() + start, length.out.data(), 8);
    }
    const std::string_view body = std::string_view(w.out).substr(kHeaderSize);
    Writer header;
    header.out.append(kMagic, sizeof kMagic);
    header.u32(kLayout);
    header.u64(checksumOf(body));
    header.u64(body.size());
    std::memcpy(w.out.data(), header.out.data(), kHeaderSize);
    // out is a member, so without the move the whole file's bytes would be copied.
    return std::move(w.out);
}

bool decodeJudgements(std::string_view bytes, const FileMark& folder, std::vector<StoredJudgement>& out) {
    out.clear();
    // The size is tested first, so that the compare and both substr calls stay within the bytes.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    Reader header(bytes.substr(sizeof kMagic, kHeaderSize - sizeof kMagic));
    const std::uint32_t layout = header.u32();
    const std::uint64_t checksum = header.u64();
    const std::uint64_t length = header.u64();
    const std::string_view body = bytes.substr(kHeaderSize);
    // Length before checksum: a file cut short is refused without hashing it.
    if (layout != kLayout || length != body.size() || checksumOf(body) != checksum) return false;
    Reader r(body);
    if (r.u64() != folder.device || r.u64() != folder.inode) return false;
    // The shortest judgement: its length, an id, two marks.
    const std::size_t count = r.count(8 + 8 + 1 + 2 * 40);
    out.resize(count);
    for (StoredJudgement& j : out) {
        std::string_view entry;
        r.view(entry);
        Reader e(entry);
        e.view(j.id);
        e.mark(j.plan);
        e.mark(j.state);
        // What e has not read yet is the rest. In an entry of 200 bytes with an id of 10, 8 + 10 +
        // 80 bytes are read and the rest is the last 102.
        j.rest = entry.substr(entry.size() - e.left());
        if (e.failed || r.failed || !isValidId(j.id)) {
            out.clear();
            return false;
        }
    }
    if (r.left() != 0) {
        out.clear();
        return false;
    }
    return true;
}

bool decodeJudgement(std::string_view id, std::string_view rest, std::string& planChecksum, txengine::Plan& plan) {
    Reader r(rest);
    r.text(planChecksum);
    readRecord(r, plan);
    // All of rest must be used up, and the id within the plan must equal the id kept beside the
    // marks, so that a plan is not handed out for another journal.
    return !r.failed && r.left() == 0 && plan.id == id;
}

bool readJudgementFile(const std::filesystem::path& gameFolder, std::string& bytes) {
    bytes.clear();
    int err = 0;
    const platform::UniqueFd working =
        platform::openPath(workingFolder(gameFolder), platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
    if (!working) return false;
    // Opened relative to the folder just opened, so the name cannot lead elsewhere if the folder's
    // path changes meanwhile; nonBlocking keeps the open from waiting on a pipe under that name,
    // which isFile then refuses.
    const platform::UniqueFd file = platform::openAt(
        working.get(), kJournalCacheName,
        platform::Open::read | platform::Open::noFollow | platform::Open::nonBlocking | platform::Open::noAccessTime, err);
    if (!file) return false;
    platform::FileStatus st;
    if (platform::statFd(file.get(), st) != 0 || !st.isFile() || st.size > kLongestFile) return false;
    bytes.resize(static_cast<std::size_t>(st.size));
    if (platform::readFull(file.get(), bytes.data(), bytes.size()) != bytes.size()) {
        bytes.clear();
        return false;
    }
    return true;
}

void writeJudgementFile(const std::filesystem::path& gameFolder, std::string_view bytes) {
    // Loaded once, so that all points of one write go to the same hook.
    const JudgementWriteHook hook = writeHook.load();
    int err = 0;
    const platform::UniqueFd working =
        platform::openPath(workingFolder(gameFolder), platform::Open::read | platform::Open::folder | platform::Open::noFollow, err);
    if (!working) return;
    // A side file left by a write that was cut short goes first. Two
    // programs writing at once may spoil each other's file: its checksum
    // then fails, and the next program to judge the journals writes it again.
    platform::removeFileAt(working.get(), kJournalCacheSideName);
    platform::UniqueFd side = platform::openAt(working.get(), kJournalCacheSideName,
                                               platform::Open::write | platform::Open::create |
                                                   platform::Open::exclusive | platform::Open::noFollow,
                                               err, 0644);
    if (!side) return;
    if (hook) hook(1);
    const std::size_t half = bytes.size() / 2;
    bool written = !platform::writeAll(side.get(), bytes.data(), half);
    if (written && hook) hook(2);
    written = written && !platform::writeAll(side.get(), bytes.data() + half, bytes.size() - half);
    // closeFdChecked stands first, so that the file is closed after a failed write too, and an
    // error it reports still counts. release keeps the destructor from closing it again.
    written = platform::closeFdChecked(side.release()) == 0 && written;
    if (written && hook) hook(3);
    // The rename is tried only for a file wholly written and closed; when either fails the side
    // file is removed and the old file stays.
    if (!written || platform::renameAt(working.get(), kJournalCacheSideName, working.get(), kJournalCacheName,
                                       platform::Replace::yes)) {
        platform::removeFileAt(working.get(), kJournalCacheSideName);
        return;
    }
    if (hook) hook(4);
}

void setJudgementWriteHook(JudgementWriteHook hook) { writeHook.store(hook); }

}  // namespace txjournal
