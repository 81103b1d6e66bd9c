#include "rpf/rpf_writer.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/crypto.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/fileid.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "platform/heldfolder.h"
#include "platform/userdirs.h"
#include "platform/winerror.h"
#include "rpf/rpf_reader.h"

namespace fs = std::filesystem;

namespace rpf {

// ---------------------------------------------------------------------------
// The real file layer.

std::error_code FileLayer::createNew(const fs::path& path, platform::UniqueFd& out) {
    using platform::Open;
    int err = 0;
    out = platform::openPath(path, Open::write | Open::create | Open::exclusive | Open::noFollow, err, 0644);
    if (!out) return platform::errorFromErrno(err);
    return {};
}

std::error_code FileLayer::openReadWrite(const fs::path& path, platform::UniqueFd& out) {
    int err = 0;
    out = platform::openPath(path, platform::Open::readWrite, err);
    if (!out) return platform::errorFromErrno(err);
    return {};
}

std::error_code FileLayer::writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const std::int64_t n = platform::pwriteSome(fd, p, size, offset);
        if (n < 0) return platform::lastError();
        if (n == 0) return platform::winError(platform::kErrWriteFault);
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code FileLayer::copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset, std::size_t size) {
    bool kernel = true;
    std::vector<char> buffer;
    while (size > 0) {
        if (kernel) {
            const std::int64_t n = platform::copyAtOffsets(in, inOffset, out, outOffset, size);
            if (n < 0) {
                if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                    kernel = false;  // not between these files: copy through memory
                    continue;
                }
                return platform::lastError();
            }
            if (n == 0) return platform::winError(platform::kErrHandleEof);
            size -= static_cast<std::size_t>(n);
            inOffset += static_cast<std::uint64_t>(n);
            outOffset += static_cast<std::uint64_t>(n);
            continue;
        }
        if (buffer.empty()) buffer.resize(std::min<std::size_t>(size, 1 << 20));
        const std::size_t want = std::min(size, buffer.size());
        const std::int64_t n = platform::preadSome(in, buffer.data(), want, inOffset);
        if (n < 0) return platform::lastError();
        if (n == 0) return platform::winError(platform::kErrHandleEof);
        // The layer's own write, not an override's: a layer that watches or
        // fails its calls sees a copy as one call, whichever way it is made.
        if (auto ec = FileLayer::writeAt(out, outOffset, buffer.data(), static_cast<std::size_t>(n))) return ec;
        size -= static_cast<std::size_t>(n);
        inOffset += static_cast<std::uint64_t>(n);
        outOffset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code FileLayer::sync(int fd) { return platform::fsyncFd(fd); }

std::error_code FileLayer::truncate(int fd, std::uint64_t size) {
    if (const int err = platform::truncateFd(fd, size)) return platform::errorFromErrno(err);
    return {};
}

std::error_code FileLayer::close(platform::UniqueFd& fd) {
    const int raw = fd.release();
    if (raw >= 0) {
        const int err = platform::closeFdChecked(raw);
        if (err != 0 && err != EINTR) return platform::errorFromErrno(err);
    }
    return {};
}

std::error_code FileLayer::rename(const fs::path& from, const fs::path& to) {
    return platform::renameReplace(from, to);
}

std::error_code FileLayer::syncFolder(const fs::path& folder) { return platform::fsyncFolder(folder); }

FileLayer& systemFileLayer() {
    static FileLayer layer;
    return layer;
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kPiece = 1048576;            // largest piece copied or written at once; cancel granularity
// The first block no file may start at: bit 23 of a block marks a resource,
// and a binary file at block 0x7FFFFF (with a compressed size below 0x10000)
// spells the folder mark 0x7FFFFF00 and would be read as a folder.
constexpr std::uint32_t kMaxBlock = 0x7FFFFF;
constexpr std::uint64_t kMaxNewFile = 0xFFFFFFFFull;
constexpr std::size_t kMaxWarnings = 200;
// Prefix of the work folders in the per-user work root where earlier versions
// rebuilt nested archives; a killed writer of such a version may have left one.
constexpr const char* kWorkFolderPrefix = "vintrel_rpf_";

std::string u8(const fs::path& p) { return p.string(); }

bool isRpfName(std::string_view segment) {
    return segment.size() >= 5 && platform::asciiLower(segment.substr(segment.size() - 4)) == ".rpf";
}

bool isYscName(std::string_view name) {
    return name.size() >= 5 && platform::asciiLower(name.substr(name.size() - 4)) == ".ysc";
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, std::uint32_t(v));
    put32(p + 4, std::uint32_t(v >> 32));
}

// A resource that is 0xFFFFFF bytes or more carries its size in its header.
void patchResourceHeader(std::uint8_t* header, std::uint64_t size) {
    header[7] = std::uint8_t(size);
    header[14] = std::uint8_t(size >> 8);
    header[5] = std::uint8_t(size >> 16);
    header[2] = std::uint8_t(size >> 24);
}

std::uint64_t roundUp512(std::uint64_t v) { return (v + 511) / 512 * 512; }

// One change as seen by one archive level: its path relative to that level.
struct ChangeRef {
    std::string path;
    const FileChange* change;
};

struct Ctx {
    std::string& error;
    const std::atomic<bool>* cancel;
    std::vector<std::string>* warnings;
    FileLayer& layer;
    std::string* writtenSha256 = nullptr;  // null: not asked for

    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    void addWarning(std::string text) {
        if (warnings && warnings->size() < kMaxWarnings) warnings->push_back(std::move(text));
    }
};

struct Node;

// The entries of one archive level in entry order, its name table, and where
// its data starts and ends.
struct Layout {
    std::vector<Node*> order;       // entry order
    std::string names;              // padded name table
    std::uint64_t dataStart = 0;
    std::uint64_t size = 0;         // data start plus each file's blocks: the level's whole length
};

// A nested archive that changes: laid out before its parent (its size is the
// parent entry's size) and written straight into the parent's data at its
// block, from its own source.
struct NestedLevel {
    NestedLevel();
    ~NestedLevel();
    std::unique_ptr<RpfReader> source;  // null for an archive made from new files only
    std::unique_ptr<Node> root;
    Layout layout;
    std::uint32_t encryption = 0;
};

struct Node {
    Node();
    ~Node();
    std::string name;
    bool isFolder = false;
    std::vector<std::unique_ptr<Node>> children;
    // 0 source archive entry, 1 file on disk, 2 bytes in memory, 3 a changed
    // nested archive written from `nested`
    int origin = 0;
    bool hasEntry = false;   // origin 0 with an entry of the source archive
    RpfEntry entry;
    fs::path sourcePath;
    const std::vector<std::uint8_t>* data = nullptr;  // origin 2: the change's bytes
    std::unique_ptr<NestedLevel> nested;               // origin 3
    bool isResource = false;
    bool compressed = false;
    bool encrypted = false;
    bool patchHeader = false;
    std::uint32_t systemFlags = 0;
    std::uint32_t graphicsFlags = 0;
    std::uint64_t storedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t nameOffset = 0;
    std::uint32_t blockOffset = 0;
    std::uint32_t firstChild = 0;
};

Node::Node() = default;
Node::~Node() = default;
NestedLevel::NestedLevel() = default;
NestedLevel::~NestedLevel() = default;

std::unique_ptr<Node> nodesFromEntry(const RpfEntry& entry) {
    auto node = std::make_unique<Node>();
    node->name = std::string(entry.name());
    if (entry.isFolder()) {
        node->isFolder = true;
        node->children.reserve(entry.children.size());
        for (const auto& child : entry.children) node->children.push_back(nodesFromEntry(child));
    } else {
        node->origin = 0;
        node->hasEntry = true;
        node->entry = entry;  // a file entry has no children to copy
    }
    return node;
}

Node* findChild(Node& node, std::string_view name) {
    const std::string lower = platform::asciiLower(name);
    for (auto& child : node.children)
        if (child->name.size() == lower.size() && platform::asciiLower(child->name) == lower) return child.get();
    return nullptr;
}

Node* addPath(Node& root, const std::vector<std::string>& segments, std::size_t count, Ctx& ctx) {
    Node* current = &root;
    for (std::size_t i = 0; i < count; ++i) {
        Node* next = findChild(*current, segments[i]);
        if (!next) {
            auto folder = std::make_unique<Node>();
            folder->name = platform::asciiLower(segments[i]);
            folder->isFolder = true;
            next = folder.get();
            current->children.push_back(std::move(folder));
        } else if (!next->isFolder) {
            ctx.fail("'" + segments[i] + trUtf8("' is a file, not a folder, in the archive"));
            return nullptr;
        }
        current = next;
    }
    return current;
}

Node* addFileNode(Node& root, const std::vector<std::string>& segments, Ctx& ctx) {
    Node* folder = addPath(root, segments, segments.size() - 1, ctx);
    if (!folder) return nullptr;
    const std::string& last = segments.back();
    Node* node = findChild(*folder, last);
    if (!node) {
        auto file = std::make_unique<Node>();
        file->name = platform::asciiLower(last);
        node = file.get();
        folder->children.push_back(std::move(file));
    } else if (node->isFolder) {
        ctx.fail("'" + last + trUtf8("' is a folder in the archive"));
        return nullptr;
    }
    return node;
}

// The SHA-256 of a file as it is written, on a second thread that follows the
// writer: each piece is read back from the file once it reached it (from the
// cache, while the writer goes on), up to the length the writer gives at the
// end. The writer writes forward only, so what lies below the end it reached
// no longer changes (a gap reads as zeros). Stops when destroyed, before the
// file is closed.
class FollowingHasher {
public:
    // `fd`: the file opened for reading, kept open by the caller while this lives.
    explicit FollowingHasher(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~FollowingHasher() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    FollowingHasher(const FollowingHasher&) = delete;
    FollowingHasher& operator=(const FollowingHasher&) = delete;

    // The bytes below `end` are in the file and final.
    void reached(std::uint64_t end) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (end <= reached_) return;
            reached_ = end;
        }
        wake_.notify_one();
    }
    // The file's final length; the hash covers all of it.
    void ends(std::uint64_t size) {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            reached_ = size;
            ended_ = true;
        }
        wake_.notify_one();
    }
    // Waits for the hash of the whole file (after ends()); empty when a read failed.
    std::string take() {
        if (thread_.joinable()) thread_.join();
        Sha256Digest digest{};
        if (failed_ || !ended_ || hashed_ != reached_ || !hasher_.finish(digest)) return {};
        return sha256ToHex(digest);
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(kPiece);
        for (;;) {
            std::uint64_t upTo = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stopped_ || ended_ || reached_ > hashed_; });
                if (stopped_) return;
                upTo = reached_;
                if (ended_ && hashed_ == upTo) return;
            }
            while (hashed_ < upTo) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, upTo - hashed_));
                if (!platform::preadExact(fd_, buffer.data(), n, hashed_) || !hasher_.update(buffer.data(), n)) {
                    failed_ = true;
                    return;
                }
                hashed_ += n;
                const std::lock_guard<std::mutex> guard(mutex_);
                if (stopped_) return;
            }
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t reached_ = 0;  // guarded by mutex_
    bool ended_ = false;         // guarded by mutex_
    bool stopped_ = false;       // guarded by mutex_
    // The thread's own until it is joined.
    Sha256Hasher hasher_;
    std::uint64_t hashed_ = 0;
    bool failed_ = false;
    std::thread thread_;  // last: starts once the rest is there
};

// Output of one archive file: a buffered writer at explicit offsets over the
// layer, writing forward only. Small pieces are gathered into one buffer of up
// to 1 MiB; data copied from other files goes across in the kernel
// (FileLayer::copyRange). Zero padding that does not follow buffered bytes is
// left as a gap, which reads as zeros (the file is new); finish() sets the
// file's final length. Nested levels go through their parent's sink. A
// hasher (may be null) is told how far the file is written.
class Sink {
public:
    Sink(FileLayer& layer, int fd, FollowingHasher* hasher) : layer_(layer), fd_(fd), hasher_(hasher) {}

    bool write(const void* data, std::size_t size) {
        if (failed_) return false;
        if (size == 0) return true;
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (!buffer_.empty() && (bufferStart_ + buffer_.size() != pos_ || buffer_.size() + size > kPiece) && !flush())
            return false;
        if (buffer_.empty()) bufferStart_ = pos_;
        if (size >= kPiece) {
            if (!direct(p, size, pos_)) return false;
            pos_ += size;
            return true;
        }
        buffer_.insert(buffer_.end(), p, p + size);
        pos_ += size;
        return true;
    }

    bool zeros(std::uint64_t count) {
        if (failed_) return false;
        if (!buffer_.empty() && bufferStart_ + buffer_.size() == pos_ && buffer_.size() + count <= kPiece) {
            buffer_.insert(buffer_.end(), static_cast<std::size_t>(count), 0);
            pos_ += count;
            return true;
        }
        pos_ += count;  // a gap: never written, reads as zeros
        return true;
    }

    // Copies `size` bytes at `offset` of `in` to the current position.
    std::error_code copyFrom(int in, std::uint64_t offset, std::uint64_t size) {
        if (failed_ || !flush()) return platform::winError(platform::kErrWriteFault);
        if (auto ec = layer_.copyRange(in, offset, fd_, pos_, static_cast<std::size_t>(size))) {
            failed_ = true;
            return ec;
        }
        pos_ += size;
        reachedTo(pos_);
        return {};
    }

    bool flush() {
        if (failed_) return false;
        if (buffer_.empty()) return true;
        const bool ok = direct(buffer_.data(), buffer_.size(), bufferStart_);
        buffer_.clear();
        return ok;
    }

    // Writes what is buffered and gives the file its full length.
    bool finish() {
        if (!flush()) return false;
        if (end_ < pos_ && layer_.truncate(fd_, pos_)) {
            failed_ = true;
            return false;
        }
        end_ = pos_;
        return true;
    }

    std::uint64_t position() const { return pos_; }

private:
    bool direct(const std::uint8_t* p, std::size_t size, std::uint64_t at) {
        if (layer_.writeAt(fd_, at, p, size)) {
            failed_ = true;
            return false;
        }
        reachedTo(at + size);
        return true;
    }

    void reachedTo(std::uint64_t end) {
        end_ = std::max(end_, end);
        if (hasher_) hasher_->reached(end_);
    }

    FileLayer& layer_;
    int fd_;
    FollowingHasher* hasher_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bufferStart_ = 0;
    std::uint64_t pos_ = 0;  // logical end of what was written
    std::uint64_t end_ = 0;  // end of what reached the file
    bool failed_ = false;
};

// Removes a file this call created, after closing it, unless it is released.
// Closed first: a deletion while a handle is open keeps the name until that
// handle closes where the system has no POSIX delete, and a name that another
// handle (a scanner's) keeps for a moment is waited for, within bounds.
class CreatedFile {
public:
    CreatedFile(fs::path path, platform::UniqueFd& fd) : path_(std::move(path)), fd_(fd) {}
    ~CreatedFile() {
        if (path_.empty()) return;
        fd_.reset();
        (void)platform::removeFileAndItsName(path_);
    }
    void release() { path_.clear(); }
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;

private:
    fs::path path_;
    platform::UniqueFd& fd_;
};

std::string diskFullText() { return trUtf8("Could not write the archive (disk full?)"); }

bool copyData(int in, std::uint64_t inOffset, Sink& out, std::uint64_t size, bool patchHeader, Ctx& ctx) {
    std::uint64_t done = 0;
    if (patchHeader && size >= 16) {
        if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
        std::uint8_t head[16];
        if (!platform::preadExact(in, head, sizeof head, inOffset))
            return ctx.fail(trUtf8("Could not read the source data (the file is shorter than expected)"));
        patchResourceHeader(head, size);
        if (!out.write(head, sizeof head)) return ctx.fail(diskFullText());
        done = sizeof head;
    }
    while (done < size) {
        if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
        const std::uint64_t n = std::min<std::uint64_t>(kPiece, size - done);
        if (auto ec = out.copyFrom(in, inOffset + done, n)) {
            if (ec == platform::winError(platform::kErrHandleEof))
                return ctx.fail(trUtf8("Could not read the source data (the file is shorter than expected)"));
            return ctx.fail(diskFullText());
        }
        done += n;
    }
    return true;
}

bool checkNewResource(Node& node, Ctx& ctx) {
    if (isYscName(node.name)) return true;
    RpfResourceSizes sizes;
    RpfResourceCheck verdict;
    if (node.origin == 1) {
        int err = 0;
        platform::UniqueFd in = platform::openPath(node.sourcePath, platform::Open::read, err);
        if (!in || platform::seekTo(in.get(), 16) != 0) return ctx.fail(trUtf8("Could not read ") + u8(node.sourcePath));
        const int fd = in.get();
        RpfByteSource source = [&ctx, fd](std::uint8_t* buf, std::size_t capacity) -> std::size_t {
            if (ctx.cancelled()) return 0;
            const std::int64_t n = platform::readSome(fd, buf, capacity);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        };
        verdict = rpfInflateResource(source, node.systemFlags, node.graphicsFlags, &sizes);
        if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
    } else {
        verdict = rpfCheckLooseResource(node.data->data(), node.data->size(), &sizes);
    }
    switch (verdict) {
    case RpfResourceCheck::Ok:
        return true;
    case RpfResourceCheck::LessData:
        return ctx.fail(node.name + trUtf8(" is not a usable resource file: it contains less data than its header declares (") +
                        sizeMismatchText(sizes.actual, sizes.declared) + ")");
    case RpfResourceCheck::MoreData:
        ctx.addWarning(node.name + trUtf8(": the resource contains more data than its header declares (") +
                       sizeMismatchText(sizes.actual, sizes.declared) + ")");
        return true;
    case RpfResourceCheck::Undecodable:
    default:
        return ctx.fail(node.name + trUtf8(" is not a usable resource file: its data cannot be decompressed"));
    }
}

void copyExistingResource(const RpfReader& reader, const Node& node, Ctx& ctx) {
    if (!ctx.warnings || !node.entry.isResource() || node.entry.size == 0) return;
    if (reader.checkEntryData(node.entry) == 1) return;
    RpfResourceSizes sizes;
    switch (reader.checkResource(node.entry, &sizes)) {
    case RpfResourceCheck::Undecodable:
        ctx.addWarning(node.name + trUtf8(": existing resource copied unchanged although its data cannot be decompressed"));
        break;
    case RpfResourceCheck::LessData:
        ctx.addWarning(node.name +
                       trUtf8(": existing resource copied unchanged although it contains less data than its flags declare (") +
                       sizeMismatchText(sizes.actual, sizes.declared) + ")");
        break;
    case RpfResourceCheck::MoreData:
        ctx.addWarning(node.name +
                       trUtf8(": existing resource copied unchanged although it contains more data than its flags declare (") +
                       sizeMismatchText(sizes.actual, sizes.declared) + ")");
        break;
    case RpfResourceCheck::Ok:
        break;
    }
}

// Builds the tree of one archive level with `changes` applied, its changed
// nested archives planned the same way, and lays it out.
bool planLevel(const RpfReader* sourceReader, const std::vector<ChangeRef>& changes, Ctx& ctx,
               std::unique_ptr<Node>& root, Layout& layout);

// A copy keeps only what the reader reaches from the root: an archive with
// entries that no folder reaches (or folders too deep or shared) would lose
// them without a word, so it is not copied.
bool allReachable(const RpfReader& reader) { return reader.unreachedEntries() == 0 && reader.badFolderLinks() == 0; }

std::string unreachableText(const std::string& archive) {
    return trUtf8("The archive ") + archive +
           trUtf8(" has entries that cannot be reached from its root folder; a copy would lose them");
}

// An entry without a name cannot be copied into an archive that passes the
// archive check.
bool hasNamelessEntry(const RpfEntry& folder) {
    for (const RpfEntry& child : folder.children)
        if (child.name().empty() || (child.isFolder() && hasNamelessEntry(child))) return true;
    return false;
}

// Empty when the archive can be copied; else why not.
std::string whyNotCopyable(const RpfReader& reader, const std::string& archive) {
    if (!allReachable(reader)) return unreachableText(archive);
    if (hasNamelessEntry(reader.root()))
        return trUtf8("The archive ") + archive + trUtf8(" has entries without a name; a copy would not be a valid archive");
    return {};
}

bool editNested(const RpfReader* sourceReader, Node& root, const std::vector<std::string>& archiveSegments,
                const std::vector<ChangeRef>& changes, Ctx& ctx) {
    Node* node = addFileNode(root, archiveSegments, ctx);
    if (!node) return false;

    auto level = std::make_unique<NestedLevel>();
    if (node->origin == 0 && !node->hasEntry) {
        level->encryption = kRpfEncryptionOpen;
    } else if (node->origin == 0) {
        level->source = std::make_unique<RpfReader>();
        RpfReader& nested = *level->source;
        if (!sourceReader || !sourceReader->openNested(node->entry, nested))
            return ctx.fail(trUtf8("Could not open the nested archive ") + node->name);
        if (nested.isEncrypted())
            return ctx.fail(trUtf8("The nested archive ") + node->name + trUtf8(" is encrypted and cannot be changed"));
        if (const std::string why = whyNotCopyable(nested, node->name); !why.empty()) return ctx.fail(why);
        level->encryption = nested.encryption();
    } else if (node->origin == 1) {
        level->source = std::make_unique<RpfReader>();
        RpfReader& file = *level->source;
        if (!file.open(node->sourcePath) || file.isEncrypted())
            return ctx.fail(trUtf8("Could not open the archive ") + u8(node->sourcePath));
        if (const std::string why = whyNotCopyable(file, u8(node->sourcePath)); !why.empty()) return ctx.fail(why);
        level->encryption = file.encryption();
    } else {
        return ctx.fail(trUtf8("Cannot modify an archive that only exists in memory: ") + node->name);
    }
    if (!planLevel(level->source.get(), changes, ctx, level->root, level->layout)) return false;
    node->origin = 3;
    node->nested = std::move(level);
    node->sourcePath.clear();
    node->data = nullptr;
    return true;
}

bool applyChange(Node& root, const ChangeRef& ref, std::map<std::string, std::pair<std::vector<std::string>, std::vector<ChangeRef>>>& groups,
                 Ctx& ctx) {
    std::vector<std::string> segments;
    if (!splitPath(ref.path, segments)) return ctx.fail(trUtf8("Invalid path in the archive: ") + ref.path);
    // The reader walks folders kRpfMaxDepth levels below the root: a file of
    // this level deeper than that could be written but never read back.
    std::size_t levelSegments = segments.size();
    for (std::size_t i = 0; i + 1 < segments.size(); ++i)
        if (isRpfName(segments[i])) {
            levelSegments = i + 1;
            break;
        }
    if (levelSegments > static_cast<std::size_t>(kRpfMaxDepth) + 1)
        return ctx.fail(trUtf8("The path is nested too deep for the archive: ") + ref.path);

    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (!isRpfName(segments[i])) continue;
        std::string key;
        for (std::size_t k = 0; k <= i; ++k) key += platform::asciiLower(segments[k]) + "/";
        std::string inner;
        for (std::size_t k = i + 1; k < segments.size(); ++k) {
            if (!inner.empty()) inner += "/";
            inner += segments[k];
        }
        auto& group = groups[key];
        if (group.first.empty()) group.first.assign(segments.begin(), segments.begin() + static_cast<long>(i) + 1);
        group.second.push_back({std::move(inner), ref.change});
        return true;
    }

    const FileChange& change = *ref.change;
    if (change.removed) {
        Node* folder = &root;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            folder = findChild(*folder, segments[i]);
            if (!folder || !folder->isFolder) return ctx.fail(trUtf8("The file to remove is not in the archive: ") + ref.path);
        }
        Node* file = findChild(*folder, segments.back());
        if (!file || file->isFolder) return ctx.fail(trUtf8("The file to remove is not in the archive: ") + ref.path);
        auto& kids = folder->children;
        kids.erase(std::find_if(kids.begin(), kids.end(), [file](const auto& c) { return c.get() == file; }));
        return true;
    }

    Node* node = addFileNode(root, segments, ctx);
    if (!node) return false;
    if (!change.source.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(change.source, ec)) return ctx.fail(trUtf8("The source file is missing: ") + u8(change.source));
        node->origin = 1;
        node->sourcePath = change.source;
        node->data = nullptr;
    } else {
        node->origin = 2;
        node->data = &change.data;
        node->sourcePath.clear();
    }
    return true;
}

bool layOut(Node& root, const RpfReader* sourceReader, Ctx& ctx, Layout& layout) {
    auto& order = layout.order;
    order.push_back(&root);
    for (std::size_t i = 0; i < order.size(); ++i) {
        Node* node = order[i];
        if (!node->isFolder) continue;
        std::stable_sort(node->children.begin(), node->children.end(),
                         [](const auto& a, const auto& b) { return a->name < b->name; });
        node->firstChild = static_cast<std::uint32_t>(order.size());
        for (auto& child : node->children) order.push_back(child.get());
    }

    // Name table: each distinct name once, in order of first use.
    std::unordered_map<std::string_view, std::uint32_t> offsets;
    auto& names = layout.names;
    for (Node* node : order) {
        auto it = offsets.find(node->name);
        std::uint64_t offset;
        if (it != offsets.end()) {
            offset = it->second;
        } else {
            offset = names.size();
            if (offset > 0xFFFFFFFFull) return ctx.fail(trUtf8("The archive contains too many file names (the name table exceeds 64 kB)"));
            names += node->name;
            names.push_back('\0');
            offsets.emplace(node->name, static_cast<std::uint32_t>(offset));
        }
        if (!node->isFolder && offset > 0xFFFF)
            return ctx.fail(trUtf8("The archive contains too many file names (the name table exceeds 64 kB)"));
        node->nameOffset = static_cast<std::uint32_t>(offset);
    }
    names.resize((names.size() + 15) / 16 * 16, '\0');

    // Kinds and sizes.
    for (Node* node : order) {
        if (node->isFolder) continue;
        if (node->origin == 3) {
            // Stored as a plain file of the size its own layout gives.
            const std::uint64_t size = node->nested->layout.size;
            node->storedSize = size;
            node->compressed = false;
            node->encrypted = false;
            if (size > kMaxNewFile) return ctx.fail(node->name + trUtf8(" is too large (over 4 GB)"));
            node->isResource = false;
            node->systemFlags = node->graphicsFlags = 0;
            node->uncompressedSize = static_cast<std::uint32_t>(size);
            node->patchHeader = false;
        } else if (node->origin == 1 || node->origin == 2) {
            std::uint8_t head[16] = {};
            std::uint64_t size = 0;
            if (node->origin == 1) {
                std::error_code ec;
                size = fs::file_size(node->sourcePath, ec);
                if (ec) return ctx.fail(trUtf8("Could not read ") + u8(node->sourcePath));
                int openErr = 0;
                platform::UniqueFd in = platform::openPath(node->sourcePath, platform::Open::read, openErr);
                if (in) platform::preadFull(in.get(), head, sizeof head, 0);
            } else {
                size = node->data->size();
                if (size > 0) std::memcpy(head, node->data->data(), std::min<std::size_t>(16, size));
            }
            node->storedSize = size;
            node->compressed = false;
            node->encrypted = false;
            if (size > kMaxNewFile) return ctx.fail(node->name + trUtf8(" is too large (over 4 GB)"));
            if (size >= 16 && le32(head) == kRsc7Magic) {
                node->isResource = true;
                node->systemFlags = le32(head + 8);
                node->graphicsFlags = le32(head + 12);
                node->uncompressedSize = static_cast<std::uint32_t>(size);
                node->patchHeader = size >= kRpfResourceSizeInHeader;
                if (!checkNewResource(*node, ctx)) return false;
            } else {
                node->isResource = false;
                node->systemFlags = node->graphicsFlags = 0;
                node->uncompressedSize = static_cast<std::uint32_t>(size);
                node->patchHeader = false;
            }
        } else {
            if (!node->hasEntry) return ctx.fail(trUtf8("Internal error: an existing entry without a source archive"));
            const RpfEntry& e = node->entry;
            node->isResource = e.isResource();
            node->systemFlags = e.systemFlags;
            node->graphicsFlags = e.graphicsFlags;
            node->storedSize = e.size;
            node->uncompressedSize = static_cast<std::uint32_t>(e.uncompressedSize);
            node->compressed = e.compressed;
            node->encrypted = e.encrypted;
            node->patchHeader = false;
            if (sourceReader && ctx.warnings) {
                if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
                copyExistingResource(*sourceReader, *node, ctx);
            }
        }
    }

    // Blocks.
    const std::uint64_t headerEnd = (std::uint64_t(order.size()) + 1) * 16 + names.size();
    layout.dataStart = roundUp512(headerEnd);
    std::uint64_t pos = layout.dataStart;
    for (Node* node : order) {
        if (node->isFolder) continue;
        const std::uint64_t block = pos / 512;
        if (block >= kMaxBlock) return ctx.fail(trUtf8("The archive becomes too large for the RPF7 format"));
        node->blockOffset = static_cast<std::uint32_t>(block);
        pos += roundUp512(node->storedSize);
    }
    layout.size = pos;
    return true;
}

void encodeEntry(const Node& node, std::uint8_t* out) {
    if (node.isFolder) {
        put32(out, node.nameOffset);
        put32(out + 4, kRpfFolderMark);
        put32(out + 8, node.firstChild);
        put32(out + 12, static_cast<std::uint32_t>(node.children.size()));
    } else if (node.isResource) {
        const std::uint32_t size24 = static_cast<std::uint32_t>(std::min<std::uint64_t>(node.storedSize, kRpfResourceSizeInHeader));
        const std::uint32_t block = node.blockOffset | 0x800000u;
        out[0] = std::uint8_t(node.nameOffset);
        out[1] = std::uint8_t(node.nameOffset >> 8);
        out[2] = std::uint8_t(size24);
        out[3] = std::uint8_t(size24 >> 8);
        out[4] = std::uint8_t(size24 >> 16);
        out[5] = std::uint8_t(block);
        out[6] = std::uint8_t(block >> 8);
        out[7] = std::uint8_t(block >> 16);
        put32(out + 8, node.systemFlags);
        put32(out + 12, node.graphicsFlags);
    } else {
        const std::uint64_t compressedSize = node.compressed ? (node.storedSize & 0xFFFFFF) : 0;
        const std::uint64_t word = std::uint64_t(node.nameOffset & 0xFFFF) | compressedSize << 16 |
                                   std::uint64_t(node.blockOffset) << 40;
        put64(out, word);
        put32(out + 8, node.uncompressedSize);
        put32(out + 12, node.encrypted ? 1u : 0u);
    }
}

// Writes one laid-out level at the sink's position: its tables, then its
// files, nested levels recursively in place.
bool writeLevel(const Layout& layout, const RpfReader* sourceReader, std::uint32_t encryption, Sink& sink, Ctx& ctx) {
    const std::uint64_t base = sink.position();
    const auto& order = layout.order;
    std::vector<std::uint8_t> table((order.size() + 1) * 16, 0);
    put32(table.data(), kRpf7Magic);
    put32(table.data() + 4, static_cast<std::uint32_t>(order.size()));
    put32(table.data() + 8, static_cast<std::uint32_t>(layout.names.size()));
    put32(table.data() + 12, encryption);
    for (std::size_t i = 0; i < order.size(); ++i) encodeEntry(*order[i], table.data() + (i + 1) * 16);
    if (!sink.write(table.data(), table.size()) || !sink.write(layout.names.data(), layout.names.size()) ||
        !sink.zeros(layout.dataStart - (sink.position() - base)))
        return ctx.fail(diskFullText());
    std::vector<std::uint8_t>().swap(table);

    platform::UniqueFd source;
    if (sourceReader) {
        int err = 0;
        source = platform::openPath(sourceReader->path(), platform::Open::read, err);
        if (!source) return ctx.fail(trUtf8("Could not open the source archive"));
    }

    for (const Node* node : order) {
        if (node->isFolder || node->storedSize == 0) continue;
        if (sink.position() - base != std::uint64_t(node->blockOffset) * 512)
            return ctx.fail(trUtf8("Internal error: the archive layout does not match its data"));
        if (node->origin == 3) {
            if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
            const NestedLevel& nested = *node->nested;
            if (!writeLevel(nested.layout, nested.source.get(), nested.encryption, sink, ctx)) return false;
            if (sink.position() - base != std::uint64_t(node->blockOffset) * 512 + node->storedSize)
                return ctx.fail(trUtf8("Internal error: the archive layout does not match its data"));
        } else if (node->origin == 0) {
            if (!sourceReader) return ctx.fail(trUtf8("Internal error: an existing entry without a source archive"));
            if (!copyData(source.get(), sourceReader->sliceOffset() + node->entry.offset, sink, node->storedSize, false, ctx))
                return false;
        } else if (node->origin == 1) {
            int openErr = 0;
            platform::UniqueFd in = platform::openPath(node->sourcePath, platform::Open::read, openErr);
            if (!in) return ctx.fail(trUtf8("Could not read ") + u8(node->sourcePath));
            if (!copyData(in.get(), 0, sink, node->storedSize, node->patchHeader, ctx)) return false;
        } else {
            if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
            const auto& data = *node->data;
            bool ok;
            if (node->patchHeader) {
                std::uint8_t head[16];
                std::memcpy(head, data.data(), 16);
                patchResourceHeader(head, data.size());
                ok = sink.write(head, 16) && sink.write(data.data() + 16, data.size() - 16);
            } else {
                ok = sink.write(data.data(), data.size());
            }
            if (!ok) return ctx.fail(diskFullText());
        }
        if (!sink.zeros(roundUp512(node->storedSize) - node->storedSize)) return ctx.fail(diskFullText());
    }
    return true;
}

bool planLevel(const RpfReader* sourceReader, const std::vector<ChangeRef>& changes, Ctx& ctx,
               std::unique_ptr<Node>& root, Layout& layout) {
    if (sourceReader) {
        root = nodesFromEntry(sourceReader->root());
    } else {
        root = std::make_unique<Node>();
        root->isFolder = true;
    }
    root->name.clear();

    std::map<std::string, std::pair<std::vector<std::string>, std::vector<ChangeRef>>> groups;
    for (const auto& change : changes)
        if (!applyChange(*root, change, groups, ctx)) return false;
    for (auto& [key, group] : groups) {
        if (ctx.cancelled()) return ctx.fail(trUtf8("Cancelled"));
        if (!editNested(sourceReader, *root, group.first, group.second, ctx)) return false;
    }
    return layOut(*root, sourceReader, ctx, layout);
}

// Writes the archive, changed nested archives included, into `destination`
// (a new file, held with flock while the call runs), flushed to disk; named
// `shownAs` in messages.
bool writeTop(const RpfReader* sourceReader, const std::vector<ChangeRef>& changes, const fs::path& destination,
              std::uint32_t encryption, Ctx& ctx, const fs::path& shownAs) {
    std::unique_ptr<Node> root;
    Layout layout;
    if (!planLevel(sourceReader, changes, ctx, root, layout)) return false;

    platform::UniqueFd fd;
    if (ctx.layer.createNew(destination, fd)) return ctx.fail(trUtf8("Could not create ") + u8(shownAs));
    CreatedFile created(destination, fd);
    // The side file is held while the call runs; one that no live process
    // holds is a killed writer's leftover, removed by the next write.
    (void)platform::tryLockExclusive(fd.get());
    // The hash of what is written, when asked for, made as it is written;
    // without a thread to be had, none (the caller hashes the file).
    // The file is read through a handle of its own (the writer's may not
    // read); it is closed after the hasher has stopped.
    platform::UniqueFd readBack;
    std::unique_ptr<FollowingHasher> hasher;
    if (ctx.writtenSha256) {
        int err = 0;
        readBack = platform::openPath(destination, platform::Open::read | platform::Open::noFollow, err);
        try {
            if (readBack) hasher = std::make_unique<FollowingHasher>(readBack.get());
        } catch (const std::system_error&) {
        }
    }
    Sink sink(ctx.layer, fd.get(), hasher.get());
    if (!writeLevel(layout, sourceReader, encryption, sink, ctx)) return false;
    if (!sink.finish()) return ctx.fail(diskFullText());
    if (sink.position() != layout.size)
        return ctx.fail(trUtf8("Internal error: the archive layout does not match its data"));
    if (hasher) hasher->ends(sink.position());
    if (ctx.layer.sync(fd.get())) return ctx.fail(diskFullText());
    if (hasher) *ctx.writtenSha256 = hasher->take();
    if (ctx.layer.close(fd)) return ctx.fail(diskFullText());
    created.release();
    return true;
}

// The hidden side file a write to `name` makes beside it: "." + name (cut to
// 180 bytes) + ".vintrel-rpf." + 12 hex digits + ".tmp".
std::string sidePrefixFor(const std::string& name) { return "." + name.substr(0, 180) + ".vintrel-rpf"; }

std::string sideNameFor(const std::string& name) {
    // uniqueSideName("") is "..<12 hex digits>.tmp".
    return sidePrefixFor(name) + platform::uniqueSideName("").substr(1);
}

bool isSideNameOf(const std::string& entry, const std::string& name) {
    const std::string prefix = sidePrefixFor(name) + ".";
    if (entry.size() != prefix.size() + 12 + 4 || entry.compare(0, prefix.size(), prefix) != 0) return false;
    if (entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 12; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// Removes the file `name` in `dir` when no live process holds it with flock.
// True when it was removed.
bool removeWhenUnheld(int dir, const std::string& name) {
    using platform::Open;
    int err = 0;
    platform::UniqueFd fd = platform::openAt(dir, name, Open::read | Open::noFollow | Open::nonBlocking, err);
    if (!fd || platform::tryLockExclusive(fd.get()) != 0) return false;
    return platform::removeFileAt(dir, name) == 0;
}

// Side files of earlier writes to `destination` that a killed writer left.
void removeStaleSideFiles(const fs::path& folder, const std::string& name) {
    int err = 0;
    platform::UniqueFd dir = platform::openPath(folder, platform::Open::read | platform::Open::folder, err);
    if (!dir) return;
    std::vector<std::string> stale;
    platform::forEachFolderEntry(dir.get(), [&](std::string_view entry, platform::FileType) {
        const std::string entryName(entry);
        if (isSideNameOf(entryName, name)) stale.push_back(entryName);
    });
    for (const auto& entry : stale) removeWhenUnheld(dir.get(), entry);
}

bool writeArchive(const RpfReader* sourceReader, const std::vector<FileChange>& changes, const fs::path& destination,
                  std::uint32_t encryption, std::string& error, const std::atomic<bool>* cancel,
                  std::vector<std::string>* warnings, FileLayer& layer, std::string* writtenSha256 = nullptr) {
    if (warnings) warnings->clear();
    if (writtenSha256) writtenSha256->clear();
    Ctx ctx{error, cancel, warnings, layer, writtenSha256};

    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const std::string name = destination.filename().string();
    removeStaleSideFiles(folder, name);
    removeLeftoverWorkFolders();
    const fs::path side = folder / sideNameFor(name);

    std::vector<ChangeRef> refs;
    refs.reserve(changes.size());
    for (const auto& change : changes) refs.push_back({change.path, &change});

    bool ok = false;
    try {
        ok = writeTop(sourceReader, refs, side, encryption, ctx, destination);
        if (ok && layer.rename(side, destination)) ok = ctx.fail(trUtf8("Could not create ") + u8(destination));
        if (ok && layer.syncFolder(folder)) {
            // The new archive is in place (the old one is gone already); its
            // name may not survive a crash. It stays, and the call says so.
            ctx.fail(trUtf8("The archive was written, but its folder could not be saved to disk: ") + u8(folder));
            ok = false;
        }
    } catch (const std::exception& e) {
        ok = ctx.fail(e.what());
    }
    if (!ok) {
        (void)platform::removeFileAndItsName(side);
        if (writtenSha256) writtenSha256->clear();
    }
    return ok;
}

}  // namespace

int removeLeftoverWorkFolders() {
    std::filesystem::path root;
    if (platform::workRoot(root)) return 0;
    return platform::removeUnheldFolders(root, kWorkFolderPrefix);
}

bool splitPath(std::string_view path, std::vector<std::string>& segments) {
    segments.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty()) {
            if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
                segments.clear();
                return false;
            }
            segments.emplace_back(segment);
        }
        start = end + 1;
    }
    return !segments.empty();
}

std::string sizeMismatchText(std::uint64_t actual, std::uint64_t declared) {
    return std::to_string(actual) + trUtf8(" bytes of data, ") + std::to_string(declared) + trUtf8(" bytes declared");
}

bool createArchive(const fs::path& destination, const std::vector<FileChange>& changes, std::string& error,
                   const std::atomic<bool>* cancel, std::vector<std::string>* warnings, FileLayer* layer) {
    error.clear();
    return writeArchive(nullptr, changes, destination, kRpfEncryptionOpen, error, cancel, warnings,
                        layer ? *layer : systemFileLayer());
}

bool copyWithChanges(const fs::path& source, const std::vector<FileChange>& changes, const fs::path& destination,
                     std::string& error, const std::atomic<bool>* cancel, std::vector<std::string>* warnings,
                     FileLayer* layer, std::string* writtenSha256) {
    error.clear();
    if (writtenSha256) writtenSha256->clear();
    try {
        platform::FileId destId, sourceId;
        if (!platform::identityOfPath(destination, destId, platform::Follow::yes) &&
            !platform::identityOfPath(source, sourceId, platform::Follow::yes) && destId.sameObject(sourceId)) {
            error = trUtf8("Source and destination must not be the same file");
            return false;
        }
        RpfReader reader;
        if (!reader.open(source)) {
            error = trUtf8("Could not open the archive ") + u8(source) + trUtf8(" (not a valid RPF7 archive)");
            return false;
        }
        if (reader.isEncrypted()) {
            error = trUtf8("The archive ") + u8(source) + trUtf8(" is encrypted and cannot be changed");
            return false;
        }
        if (std::string why = whyNotCopyable(reader, u8(source)); !why.empty()) {
            error = std::move(why);
            return false;
        }
        return writeArchive(&reader, changes, destination, reader.encryption(), error, cancel, warnings,
                            layer ? *layer : systemFileLayer(), writtenSha256);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace rpf
