// Targeted safety snapshots: records, plan digest, folder access without
// links, making, reading, checks before apply and undo, listing and pruning.
#include "snapshots/safetysnap.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/jsontext.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "platform/winerror.h"
#include "txn/folder_status.h"
#include "txn/tx_records.h"
#include "txn/txregistry.h"

namespace safetysnap {

namespace {

using fileops::Status;

// Operation number that the folder checks below put into their Status, so that a failed walk or
// link check can be told from a failed call of the file layer.
constexpr std::int32_t kOpCheckPath = 1;
constexpr const char* kManifestName = "repair.json";
constexpr const char* kOwnerName = "owner.json";
constexpr const char* kFilesName = "files";
// Starting amount of the free space estimate in make(); the size of each copy, rounded up to whole
// 4096-byte blocks, is added to it.
constexpr std::uint64_t kBaseNeed = 1114112;

// One hook for the whole process, called by walkRelativePath after the folders above a target are
// held and before the caller touches the target. Null means no call.
WalkHook gWalkHook = nullptr;

// True when the item or a folder on the way to it does not exist: Windows error 2 is file not
// found, 3 is path not found. Errors are compared in their Windows form, whatever the platform
// reported. Callers use this to treat something already gone as done instead of failed.
bool notFound(const Status& st) {
    if (st.isOk()) return false;
    const int win = platform::toWinError(st.code);
    return win == 2 || win == 3;
}

// Recognises the error made by linkError(). Both the category and the value must match, because
// the same number in another category would mean something else.
bool isLinkError(const Status& st) {
    return !st.isOk() && st.code.category() == fileops::category() &&
           st.code.value() == static_cast<int>(fileops::Errc::notTheCheckedItem);
}

// Windows error number of a status, 0 for success. The code below tests it for 145 (folder not
// empty) and 183 (already exists).
int winOf(const Status& st) { return st.isOk() ? 0 : platform::toWinError(st.code); }

// Lower case for ASCII letters only. Hex digests go through here before they are compared or
// stored, since isSha256Hex accepts lower case alone.
std::string lower(const std::string& text) { return platform::asciiLower(text); }

// A failure of the file layer reached through a held descriptor names the
// logical path instead of the descriptor's.
Status shown(Status st, const Path& via, const Path& logical) {
    // Only a path equal to the descriptor path is replaced. A status that names another file, such
    // as the source of a copy, keeps it, and two calls in a row can translate both ends of a move.
    if (st.isOk()) return st;
    if (st.path == via) st.path = logical;
    if (st.path2 == via) st.path2 = logical;
    return st;
}

// Text without line breaks or indentation, used as the input of the checksum. The strict handler
// makes the JSON library throw on text that is not valid UTF-8; this is turned into valid = false,
// so that a record is never sealed over altered text.
std::string compact(const Json& value, bool& valid) {
    valid = true;
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        valid = false;
        return {};
    }
}

// Whether the checksum of a parsed record holds.
bool sealHolds(const Json& object) {
    // Repeats what serializeWithChecksum did: take the "checksum" member out, dump the rest
    // compactly and hash it. The file itself is written with indentation, but its layout plays no
    // part in the sum because the text is made again from the parsed values.
    if (!object.is_object()) return false;
    const auto it = object.find("checksum");
    if (it == object.end() || !it->is_string()) return false;
    Json copy = object;
    copy.erase("checksum");
    bool valid = false;
    const std::string text = compact(copy, valid);
    if (!valid) return false;
    const std::string sum = textSha256Hex(text);
    // An empty sum stands for a hash that could not be computed. Without this test a record with
    // an empty "checksum" would match it.
    return !sum.empty() && sum == it->get<std::string>();
}

// The depth limit keeps a deeply nested file from being parsed, and anything but an object at the
// top is refused, so callers can look up members straight away.
bool parseRecord(const fileops::Bytes& bytes, Json& out) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return platform::parseJsonLimited(text, out, kRecordDepth) && out.is_object();
}

// False for a missing member as well as for one of another type; out is then left as it was.
bool stringMember(const Json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Only whole numbers count: 1 is accepted, 1.0 is a floating point value to the JSON library and
// is refused. The library keeps non-negative numbers it parses as unsigned, hence the two ways of
// reading.
bool integerMember(const Json& object, const char* key, std::int64_t& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned())
        out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    else
        out = it->get<std::int64_t>();
    return true;
}

// Checks one path component against the Windows naming rules, on every platform, so that a
// recorded path means the same file everywhere. The length limit counts bytes, not characters.
bool componentOk(const std::string& c) {
    if (c.empty() || c.size() > 255) return false;
    // Windows drops dots and spaces at the end of a name, so "a.txt." would reach the file "a.txt"
    // under a second spelling.
    if (c.back() == '.' || c.back() == ' ') return false;
    for (unsigned char ch : c) {
        if (ch < 0x20 || ch == '"' || ch == '*' || ch == '<' || ch == '>' || ch == '?' || ch == '|') return false;
    }
    // Device names are reserved with any extension, and spaces before the dot do not count.
    // "NUL.txt" gives the base "nul", and "con .txt" gives "con " and then "con"; both are
    // refused.
    std::string base = lower(c.substr(0, c.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* const reserved[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* r : reserved)
        if (base == r) return false;
    // Serial and printer ports are reserved with one digit after the name, where the superscript
    // digits one, two and three count too. "com1" is refused, while "com10" and "common" pass.
    if (base.size() > 3 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0)) {
        const std::string rest = base.substr(3);
        if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return false;
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- records

Path repairFolder(const Path& snapshotFolder) { return snapshotFolder / "_repair"; }

// Sum of the exact bytes of the text. Line ends are not converted, so a change in how a text is
// built changes the sum.
std::string textSha256Hex(const std::string& text) { return sha256BufferHex(text); }

// Key for finding the same path twice in a record. Paths that differ only in the case of ASCII
// letters get the same key and count as duplicates, also on a file system that keeps them apart.
std::string upperCaseKey(const std::string& path) { return platform::asciiUpper(path); }

// Accepts exactly 64 lower-case hex digits. Digests from a caller or a plan are put through
// lower() first; digests read from a record are not, so a record with upper-case digits is
// refused.
bool isSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Seals the object and returns the text for the file. An old checksum is removed first, because
// the sum must cover the other members only. The object keeps the new "checksum" member
// afterwards. An empty result means the object could not be dumped, and writeRecord refuses to
// write an empty text.
std::string serializeWithChecksum(Json& object) {
    object.erase("checksum");
    bool valid = false;
    const std::string text = compact(object, valid);
    if (!valid) return {};
    object["checksum"] = textSha256Hex(text);
    try {
        return object.dump(1, ' ', false, Json::error_handler_t::strict) + "\n";
    } catch (const Json::exception&) {
        return {};
    }
}

// The owner record is written before the first copy, so a snapshot whose making was cut short
// still says whose it is and which files it may hold. It has six members here and gets the
// checksum as the seventh; readOwner insists on exactly seven, so a new member needs a change
// there too.
Json buildOwner(const std::string& transaction, const std::string& installation, std::int64_t created,
                const std::vector<std::string>& files) {
    Json owner = Json::object();
    owner["kind"] = "vintrel-repair-snapshot-owner";
    owner["format"] = 1;
    owner["transaction"] = transaction;
    owner["installation"] = installation;
    owner["created"] = created;
    owner["files"] = files;
    return owner;
}

// Fixed text form of a plan, from which its digest is made. The first lines hold the format and
// the plan's id; then comes one line per step with type, path, old digest, old size, new digest
// and new size, split by tabs. Any change to this form makes existing snapshots fail the
// comparison with their plan. The order of the steps counts as well.
std::string planText(const txengine::Plan& plan) {
    std::string text = "vintrel-repair-plan\t1\n";
    text += plan.id;
    text += '\n';
    for (const txengine::Step& step : plan.steps) {
        text += txjournal::stepTypeName(static_cast<int>(step.type));
        text += '\t';
        text += step.path;
        text += '\t';
        // Digests are lowered so that the same plan written with upper-case hex digits gives the
        // same plan digest.
        text += lower(step.before);
        text += '\t';
        text += std::to_string(step.beforeSize);
        text += '\t';
        text += lower(step.after);
        text += '\t';
        text += std::to_string(step.afterSize);
        text += '\n';
    }
    return text;
}

// Ties a snapshot to one exact plan: make() stores it in the manifest, and checkTargeted compares
// it with the digest of the plan at hand.
std::string planDigest(const txengine::Plan& plan) { return textSha256Hex(planText(plan)); }

// ---------------------------------------------------------------- reading

bool isSafeTransactionId(const std::string& text) {
    // The id becomes a folder name below "_repair" and part of the journal paths. Letters, digits,
    // "_" and "-" leave no room for a separator or "..". A leading "_" or "-" is refused, so
    // "_repair" itself is not an id.
    if (text.empty() || text.size() > 64) return false;
    if (text[0] == '_' || text[0] == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Accepts a path relative to the game folder, written with "/" and made of plain components.
// "data/a.txt" passes; "/a", "a/", "a//b", "../a", "C:a" and "data/NUL.txt" do not. Control
// characters are refused too, so a tab or line break in a path cannot shift the fields of
// planText.
bool isSafeRelativePath(const std::string& text) {
    if (text.empty() || text.size() > 1024) return false;
    if (text.front() == '/' || text.back() == '/') return false;
    // A backslash is a separator on Windows, and a colon starts a drive or a named stream there.
    // On Linux both are ordinary characters, so the same text would mean different files.
    if (text.find('\\') != std::string::npos || text.find(':') != std::string::npos) return false;
    if (!platform::isValidUtf8(text)) return false;
    std::size_t start = 0;
    // The last component has no slash behind it and ends the loop after its own check, so it is
    // held to the same rules as the folders before it.
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string c = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (c.empty() || c == "." || c == ".." || !componentOk(c)) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Reads "repair.json" and sets ok only after each check has passed. A file that is not there gives
// reason 2, another read failure gives 5; a record that was read but breaks a rule returns with
// the reason m started with. On failure some fields may already be filled, so callers must look at
// ok first.
Manifest readManifest(fileops::FileOps& ops, const Path& snapshot) {
    Manifest m;
    fileops::Bytes bytes;
    const Status st = ops.readFile(snapshot / kManifestName, kRecordLimit, bytes);
    if (!st) {
        m.reason = notFound(st) ? 2 : 5;
        m.status = st;
        return m;
    }
    Json doc;
    // The checksum is tested before any member is used. It finds damage, but it is made without a
    // key, so the members still get their own checks below.
    if (!parseRecord(bytes, doc) || !sealHolds(doc)) return m;
    std::string kind;
    if (!stringMember(doc, "kind", kind) || kind != "vintrel-repair-snapshot") return m;
    std::int64_t format = 0;
    if (!integerMember(doc, "format", format) || format != 1) return m;
    if (!stringMember(doc, "transaction", m.transaction) || !isSafeTransactionId(m.transaction)) return m;
    if (!stringMember(doc, "plan", m.plan) || !isSha256Hex(m.plan)) return m;
    if (!stringMember(doc, "installation", m.installation) || !isSha256Hex(m.installation)) return m;
    if (!stringMember(doc, "approval", m.approval) || !isSha256Hex(m.approval)) return m;
    if (!integerMember(doc, "created", m.created)) return m;
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_array() || files->empty()) return m;
    // A path that appears twice, even in another letter case, would give one file two recorded
    // states, so the whole record is refused.
    std::set<std::string> keys;
    for (const Json& entry : *files) {
        if (!entry.is_object()) return m;
        ManifestFile f;
        std::string state;
        if (!stringMember(entry, "path", f.path) || !stringMember(entry, "state", state)) return m;
        if (!isSafeRelativePath(f.path) || !keys.insert(upperCaseKey(f.path)).second) return m;
        // A present file needs a size and a digest, and an absent one must have neither. The size
        // must be a non-negative whole number; -1 or 5.0 fails here.
        if (state == "present") {
            const auto size = entry.find("size");
            if (size == entry.end() || !size->is_number_unsigned()) return m;
            f.size = size->get<std::uint64_t>();
            if (!stringMember(entry, "sha256", f.sha256) || !isSha256Hex(f.sha256)) return m;
            f.present = true;
        } else if (state == "absent") {
            if (entry.contains("size") || entry.contains("sha256")) return m;
        } else {
            return m;
        }
        m.files.push_back(std::move(f));
    }
    m.ok = true;
    m.reason = 0;
    return m;
}

// Reads "owner.json". missing is set only when the file does not exist; a damaged owner record
// leaves both ok and missing unset, and judge() then refuses to remove the snapshot. An empty file
// list is allowed, because a plan that only creates files copies nothing.
Owner readOwner(fileops::FileOps& ops, const Path& snapshot) {
    Owner o;
    fileops::Bytes bytes;
    const Status st = ops.readFile(snapshot / kOwnerName, kRecordLimit, bytes);
    if (!st) {
        o.missing = notFound(st);
        return o;
    }
    Json doc;
    if (!parseRecord(bytes, doc) || !sealHolds(doc)) return o;
    // The members are kind, format, transaction, installation, created, files and checksum. With
    // the count fixed and each of them looked up by name, no unknown member can be present.
    if (doc.size() != 7) return o;
    std::string kind;
    if (!stringMember(doc, "kind", kind) || kind != "vintrel-repair-snapshot-owner") return o;
    std::int64_t format = 0;
    if (!integerMember(doc, "format", format) || format != 1) return o;
    if (!stringMember(doc, "transaction", o.transaction) || !stringMember(doc, "installation", o.installation))
        return o;
    if (!integerMember(doc, "created", o.created)) return o;
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_array()) return o;
    if (!isSafeTransactionId(o.transaction) || !isSha256Hex(o.installation)) return o;
    std::set<std::string> keys;
    for (const Json& f : *files) {
        if (!f.is_string()) return o;
        const std::string path = f.get<std::string>();
        if (!isSafeRelativePath(path) || !keys.insert(upperCaseKey(path)).second) return o;
        o.files.push_back(path);
    }
    o.ok = true;
    return o;
}

// ---------------------------------------------------------------- folder access

void HeldHandles::clear() {
    // Slots below zero hold no descriptor and are skipped. Paths made by heldPath from these
    // descriptors must not be used after this.
    for (int fd : fds_)
        if (fd >= 0) platform::closeFd(fd);
    fds_.clear();
}

// Releases the folder held last, which in a walk is the deepest one; the folder above it becomes
// back(). rollBack() depends on this to let go of "_repair" and still reach it through its parent.
void HeldHandles::popBack() {
    if (fds_.empty()) return;
    if (fds_.back() >= 0) platform::closeFd(fds_.back());
    fds_.pop_back();
}

// Path that goes through an open descriptor instead of through the folder's name. If the folder is
// renamed or a link is put in its place, the path still leads to the folder that was opened. It is
// valid only while the descriptor stays open. An empty name gives the folder itself.
Path heldPath(int folderFd, const std::string& name) {
    Path p = platform::pathOfHeldFd(folderFd);
    if (!name.empty()) p /= name;
    return p;
}

// The error for an item that is a link or not the kind of folder that was expected. Callers tell
// it from ordinary failures with isLinkError().
Status linkError(std::int32_t op, const Path& path) {
    return Status(op, fileops::makeErrorCode(fileops::Errc::notTheCheckedItem), path, {});
}

void setWalkHook(WalkHook hook) { gWalkHook = hook; }

// Resolves the links in the path. The snapshot folder itself may be reached through a link, so
// openRepairFolder resolves it once here and then walks the result without following any.
Status finalPath(const Path& path, Path& out) {
    out.clear();
    if (const int err = platform::resolvedPath(path, out)) {
        // The error number is put into errno because lastPathError() takes no argument.
        errno = err;
        return Status(kOpCheckPath, platform::lastPathError(), path);
    }
    if (!out.is_absolute()) return linkError(kOpCheckPath, path);
    return Status::ok();
}

namespace {

// Turns an attempt to open a folder into a Status and, on success, gives the descriptor to slot,
// whose holder must close it. On failure slot is left alone and the descriptor closes with fd.
Status checkOpened(platform::UniqueFd fd, int err, const Path& path, int& slot) {
    if (!fd) {
        // Opening without following links fails with ELOOP on a link, and asking for a folder
        // fails with ENOTDIR on anything else. Both mean that the item is not the expected folder,
        // not that it could not be read.
        if (err == ELOOP || err == ENOTDIR) return linkError(kOpCheckPath, path);
        return Status(kOpCheckPath, platform::errorFromErrno(err), path);
    }
    platform::FileStatus st;
    if ((err = platform::statFd(fd.get(), st)) != 0) return Status(kOpCheckPath, platform::errorFromErrno(err), path);
    if (!st.isFolder()) return linkError(kOpCheckPath, path);
    slot = fd.release();
    return Status::ok();
}

constexpr platform::Open kFolderFlags = platform::Open::read | platform::Open::folder | platform::Open::noFollow;

}  // namespace

// A descriptor already in slot is closed first, so slot must hold either -1 or a descriptor that
// the caller owns. After a failure it is -1.
Status openRealFolder(const Path& path, int& slot) {
    if (slot >= 0) platform::closeFd(slot);
    slot = -1;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, kFolderFlags, err);
    return checkOpened(std::move(fd), err, path, slot);
}

Status openRealFolderAt(int parentFd, const std::string& name, const Path& path, int& slot) {
    if (slot >= 0) platform::closeFd(slot);
    slot = -1;
    // The name must be one component. The flag against links covers only the last component of a
    // name, so with "a/b" a link at "a" would be followed unnoticed.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return linkError(kOpCheckPath, path);
    int err = 0;
    platform::UniqueFd fd = platform::openAt(parentFd, name, kFolderFlags, err);
    return checkOpened(std::move(fd), err, path, slot);
}

// Opens "_repair" inside the snapshot folder by walking from the root one component at a time,
// each opened below the one before. For "/s/snaps" the handles end up as "s", "snaps" and
// "_repair". When "_repair" is missing and create is false, the result is ok with opened still
// false, so callers must test both.
Status openRepairFolder(fileops::FileOps& ops, const Path& snapshotFolder, bool create, RepairFolder& out,
                        bool* created) {
    out.path.clear();
    out.opened = false;
    out.handles.clear();
    if (created) *created = false;
    Path real;
    if (Status st = finalPath(snapshotFolder, real); !st) return st;
    int err = 0;
    // The walk starts at the path's root: "/" on Linux, the root of its drive on Windows.
    Path reached = real.root_path();
    // The root is needed only until the first component below it is open; its descriptor closes at
    // the end of this function and is not part of the handles.
    platform::UniqueFd root = platform::openPath(reached, kFolderFlags, err);
    if (!root) return Status(kOpCheckPath, platform::errorFromErrno(err), reached);
    int parent = root.get();
    for (const Path& part : real.relative_path()) {
        if (part.empty()) continue;
        reached /= part;
        int fd = -1;
        if (Status st = openRealFolderAt(parent, platform::utf8OfPath(part), reached, fd); !st) return st;
        out.handles.push(fd);
        parent = fd;
    }
    // A snapshot folder that is the root itself leaves no held parent and is refused. So once
    // "_repair" is open, there are at least two handles.
    if (out.handles.empty()) return linkError(kOpCheckPath, snapshotFolder);
    // The path is set before it is known whether "_repair" exists, so it can be used for messages
    // and comparisons while opened is false.
    out.path = reached / "_repair";
    const Path via = heldPath(parent, "_repair");
    fileops::FileInfo info;
    if (Status st = ops.stat(via, info); !st) return shown(st, via, out.path);
    if (!info.exists) {
        if (!create) return Status::ok();
        if (Status st = ops.createFolder(via); !st) return shown(st, via, out.path);
        // Reported before the folder is opened, so that the caller knows about the new folder as
        // soon as it exists.
        if (created) *created = true;
    }
    int fd = -1;
    if (Status st = openRealFolderAt(parent, "_repair", out.path, fd); !st) return st;
    out.handles.push(fd);
    out.opened = true;
    return Status::ok();
}

namespace {

// The components of `target` below the root; false when it is not strictly below it.
bool componentsBelow(const Path& root, const Path& target, std::vector<std::string>& parts) {
    parts.clear();
    // Works on the text of the paths only. With the root "/s/_repair", the target "/s/other" gives
    // "../other" and the root itself gives "."; both are refused by the loop.
    const Path rel = target.lexically_relative(root);
    if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
    for (const Path& p : rel) {
        const std::string s = p.string();
        if (s.empty() || s == "." || s == "..") return false;
        parts.push_back(s);
    }
    return !parts.empty();
}

// The held folder that contains the walk's target.
int targetParent(const RepairFolder& root, const HeldHandles& held) {
    // A target directly below the root opens no further folder, so nothing is in held and the
    // root's own descriptor is the parent.
    return held.empty() ? root.fd() : held.back();
}

}  // namespace

// Opens the folders between the root and the target and leaves the last component alone, which may
// be a file, a folder or missing. For the root "/s/_repair" and the target
// "/s/_repair/t1/files/a/b.txt" it holds "t1", "files" and "a". The caller then acts on "b.txt"
// through targetParent() while held is alive. After a failure, the folders opened so far stay in
// held.
Status walkRelativePath(const RepairFolder& root, const Path& target, HeldHandles& held) {
    std::vector<std::string> parts;
    if (!root.opened || !componentsBelow(root.path, target, parts)) return linkError(kOpCheckPath, target);
    int parent = root.fd();
    Path reached = root.path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        reached /= parts[i];
        int fd = -1;
        if (Status st = openRealFolderAt(parent, parts[i], reached, fd); !st) return st;
        held.push(fd);
        parent = fd;
    }
    if (gWalkHook) gWalkHook(target);
    return Status::ok();
}

// Links are resolved as far as the path exists, then both sides are compared in ASCII upper case.
// Folders that differ only in letter case therefore count as the same.
bool isInsideOrSame(const Path& path, const Path& folder) {
    auto form = [](const Path& p) {
        std::error_code ec;
        Path c = std::filesystem::weakly_canonical(p, ec);
        // If links cannot be resolved, the absolute path is tidied as text, so the comparison
        // still has something to work with.
        if (ec || c.empty()) {
            c = std::filesystem::absolute(p, ec);
            c = c.lexically_normal();
        }
        return platform::asciiUpper(c.string());
    };
    const std::string a = form(path);
    std::string b = form(folder);
    while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.pop_back();
    // The character after the common part must be a separator; otherwise "/games/foo2" would count
    // as inside "/games/foo". The root "/" loses its slash above and becomes empty, and every
    // absolute path then passes through its own leading slash.
    if (a.compare(0, b.size(), b) != 0) return false;
    return a.size() == b.size() || a[b.size()] == '/' || a[b.size()] == '\\';
}

// ---------------------------------------------------------------- removal

namespace {

enum class Removal { file, folder };

// Each removal walks from "_repair" anew and deletes through the held parent. A folder on the way
// that was replaced by a link stops the walk with a link error, so nothing behind the link is
// deleted.
Status removeSafely(fileops::FileOps& ops, const RepairFolder& root, const Path& path, Removal what) {
    HeldHandles held;
    if (Status st = walkRelativePath(root, path, held); !st) return st;
    const Path via = heldPath(targetParent(root, held), path.filename().string());
    const Status st = what == Removal::file ? ops.deleteFile(via) : ops.removeFolder(via);
    return shown(st, via, path);
}

}  // namespace

Status removeFolderSafely(fileops::FileOps& ops, const RepairFolder& root, const Path& path) {
    return removeSafely(ops, root, path, Removal::folder);
}

Status removeFileSafely(fileops::FileOps& ops, const RepairFolder& root, const Path& path) {
    return removeSafely(ops, root, path, Removal::file);
}

// Removes a snapshot by a list of its files, not by deleting what happens to be there. It returns
// 0 when the snapshot is gone or was already, 6 when it holds something unexpected or a link, and
// 7 for other failures. Items that are missing are passed over, so a removal that was cut short
// can be run again.
std::int32_t removeSnapshot(fileops::FileOps& ops, const RepairFolder& root, const Path& folder,
                            const std::vector<std::string>& files, std::uint64_t& bytesFreed, Status& status) {
    bytesFreed = 0;
    status = Status::ok();
    auto fail = [&](const Status& st) {
        status = st;
        return isLinkError(st) ? 6 : 7;
    };
    int folderFd = -1;
    if (Status st = openRealFolderAt(root.fd(), folder.filename().string(), folder, folderFd); !st) {
        if (notFound(st)) return 0;
        return fail(st);
    }
    platform::UniqueFd held(folderFd);
    {
        std::vector<fileops::DirEntry> entries;
        const Path via = heldPath(folderFd, "");
        if (Status st = ops.listFolder(via, entries); !st) return fail(shown(st, via, folder));
        // This look at the top level comes before the first deletion. One unknown name here keeps
        // the whole snapshot as it is. Files deeper down are not compared with the list; they show
        // up later as folders that are not empty.
        for (const fileops::DirEntry& e : entries) {
            const bool ok = e.isFolder ? e.name == kFilesName
                                       : (e.name == "repair.json" || e.name == "repair.json.new" ||
                                          e.name == "owner.json" || e.name == "owner.json.new");
            if (!ok) return 6;
        }
    }
    const Path filesFolder = folder / kFilesName;
    std::set<Path, std::greater<>> folders;
    for (const std::string& rel : files) {
        const Path copy = filesFolder / Path(rel);
        HeldHandles walk;
        Status st = walkRelativePath(root, copy, walk);
        if (!st) {
            // The copy or a folder above it is not there, which is normal after an earlier removal
            // that was cut short.
            if (notFound(st)) continue;
            return fail(st);
        }
        const Path via = heldPath(targetParent(root, walk), copy.filename().string());
        fileops::FileInfo info;
        std::uint64_t counted = 0;
        // The size has to be read before the deletion, but it is added to bytesFreed only when the
        // deletion succeeds. If it cannot be read, the file counts as 0 bytes.
        if (ops.stat(via, info) && info.exists && !info.isFolder) counted = info.size;
        st = ops.deleteFile(via);
        if (!st && !notFound(st)) return fail(shown(st, via, copy));
        if (st) bytesFreed += counted;
        // Collects the folders between the copy and "files". For "files/a/b/c.txt" these are
        // "files/a/b" and "files/a"; "files" itself is removed separately. The length test ends
        // the climb even if the path should miss "files".
        for (Path p = copy.parent_path(); p != filesFolder && p.native().size() > filesFolder.native().size();
             p = p.parent_path())
            folders.insert(p);
    }
    auto removeFolderStep = [&](const Path& p) -> std::int32_t {
        const Status st = removeFolderSafely(ops, root, p);
        if (st || notFound(st)) return 0;
        // Windows error 145 means that the folder is not empty: it holds something that the list
        // does not name. That is left in place and the removal ends with 6.
        if (winOf(st) == 145) {
            status = st;
            return 6;
        }
        return fail(st);
    };
    // Longest paths first: the set orders descending, so a folder comes before its parent.
    std::vector<Path> ordered(folders.begin(), folders.end());
    // A parent's path is shorter than the path of anything inside it, so sorting by length puts
    // "files/a/b" before "files/a". Removing the parent first would fail because it is not empty.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Path& a, const Path& b) { return a.native().size() > b.native().size(); });
    for (const Path& p : ordered)
        if (std::int32_t r = removeFolderStep(p); r != 0) return r;
    if (std::int32_t r = removeFolderStep(filesFolder); r != 0) return r;
    // The manifest goes before the owner record. If the removal stops in between, "owner.json"
    // still names the transaction, the installation and the files, and judge() can finish the work
    // on a later run.
    for (const char* name : {"repair.json.new", "repair.json", "owner.json.new", "owner.json"}) {
        const Status st = removeFileSafely(ops, root, folder / name);
        if (!st && !notFound(st)) return fail(st);
    }
    held.reset();
    return removeFolderStep(folder);
}

// ---------------------------------------------------------------- making

namespace {

// Keeps what make() has created so far, so that failMake can take it away again. The lists hold
// logical paths in order of creation; the descriptors in folderFds are owned by held, so folderFds
// must be emptied whenever held is cleared.
struct WriteGuard {
    HeldHandles held;
    RepairFolder repair;
    std::vector<Path> createdFiles;
    fileops::FileOps& ops;
    std::vector<Path> createdFolders;
    bool createdRepair = false;
    bool createdSnapshotFolder = false;
    Path snapshotFolder;
    // Held folders below "_repair" by their logical path.
    std::map<Path, int> folderFds;

    explicit WriteGuard(fileops::FileOps& o) : ops(o) {}

    // Undoes the work in reverse order, because files must go before their folder and inner
    // folders before outer ones. Failures are ignored: the error that led here is the one to
    // report, and a folder with other content stays.
    void rollBack() {
        // The held folders are released first. The removals below need none of them, since each
        // one walks from "_repair" again, which stays open in repair.handles.
        held.clear();
        folderFds.clear();
        if (repair.opened) {
            for (auto it = createdFiles.rbegin(); it != createdFiles.rend(); ++it)
                (void)removeFileSafely(ops, repair, *it);
            for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
                (void)removeFolderSafely(ops, repair, *it);
        }
        // "_repair" is removed only if this run created it. Its own descriptor is dropped first;
        // the handle that is then last is the snapshot folder, through which it is removed.
        if (createdRepair && repair.opened) {
            repair.handles.popBack();
            repair.opened = false;
            const int parent = repair.handles.back();
            (void)ops.removeFolder(heldPath(parent, "_repair"));
        }
        repair.handles.clear();
        if (createdSnapshotFolder) (void)ops.removeFolder(snapshotFolder);
    }
};

// The single way out of make() on failure. guard is null while nothing has been created yet. The
// counters in the result keep the values they had, so they mean something only when ok is set.
MakeResult failMake(WriteGuard* guard, MakeResult& result, std::int32_t code, const Status& status,
                    const std::string& path) {
    if (guard) guard->rollBack();
    result.ok = false;
    result.code = code;
    result.status = status;
    result.path = path;
    return result;
}

// Holds (and creates when missing) the folder `name` inside the held folder
// `parentFd`; `logical` is its path below "_repair".
Status ensureFolderHeld(WriteGuard& guard, int parentFd, const std::string& name, const Path& logical, int& fd) {
    // Many files share folders, so each folder is opened once and found again by its logical path.
    // Without this a later file in the same folder would take another descriptor.
    if (auto it = guard.folderFds.find(logical); it != guard.folderFds.end()) {
        fd = it->second;
        return Status::ok();
    }
    const Path via = heldPath(parentFd, name);
    fileops::FileInfo info;
    if (Status st = guard.ops.stat(via, info); !st) return shown(st, via, logical);
    if (!info.exists) {
        if (Status st = guard.ops.createFolder(via); !st) return shown(st, via, logical);
        // Recorded before the folder is opened, so that it is rolled back even when the opening
        // fails. A folder that already existed is not recorded and so is not removed.
        guard.createdFolders.push_back(logical);
    } else if (!info.isFolder) {
        return Status::fromWin32(fileops::Op::createFolder, 183, logical);
    }
    fd = -1;
    if (Status st = openRealFolderAt(parentFd, name, logical, fd); !st) return st;
    guard.held.push(fd);
    guard.folderFds[logical] = fd;
    return Status::ok();
}

// Writes a sealed record under its side name, flushes it, moves it into place
// and flushes the change folder and "_repair".
Status writeRecord(WriteGuard& guard, int changeFd, const Path& changeFolder, const std::string& name,
                   const std::string& text) {
    // serializeWithChecksum returns an empty text when it fails. Writing it would put an empty
    // record in place.
    if (text.empty()) return Status(fileops::Op::writeNewFile, fileops::makeErrorCode(fileops::Errc::badRequest),
                                    changeFolder / name);
    const Path side = heldPath(changeFd, name + ".new");
    const Path final = heldPath(changeFd, name);
    if (Status st = guard.ops.writeNewFile(side, text.data(), text.size()); !st)
        return shown(st, side, changeFolder / (name + ".new"));
    // The list follows the name that is on the disk: first the side name, then, after the move,
    // the final one. A rollback at either point thus looks for the right file.
    guard.createdFiles.push_back(changeFolder / (name + ".new"));
    // The content is flushed before the move, so the final name cannot appear with content that
    // has not reached the disk. The last argument of the move is false here, as make() works in a
    // folder it has just created.
    if (Status st = guard.ops.flushFile(side); !st) return shown(st, side, changeFolder / (name + ".new"));
    if (Status st = guard.ops.moveFile(side, final, false); !st)
        return shown(shown(st, side, changeFolder / (name + ".new")), final, changeFolder / name);
    guard.createdFiles.back() = changeFolder / name;
    if (Status st = guard.ops.flushFolder(heldPath(changeFd, "")); !st) return st;
    return guard.ops.flushFolder(heldPath(guard.repair.fd(), ""));
}

}  // namespace

// Makes the safety snapshot for one plan: checks the request, creates the change folder, writes
// the owner record, copies and verifies the files, and writes the manifest last. A manifest on the
// disk therefore means that every copy before it was complete and flushed. The game folder is only
// read. Each failure after the guard exists goes through failMake, which removes what was created.
MakeResult make(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshotFolder, const txengine::Plan& plan,
                const ApprovalIdentity& identity, std::int64_t created) {
    MakeResult result;
    const std::string installation = lower(identity.installation);
    const std::string approval = lower(identity.approval);
    if (gameFolder.empty() || snapshotFolder.empty() || !isSafeTransactionId(plan.id) || plan.steps.empty() ||
        !isSha256Hex(installation) || !isSha256Hex(approval))
        return failMake(nullptr, result, 1, Status::ok(), {});
    // Neither folder may lie in the other. A snapshot inside the game folder could be changed
    // along with it, and a game folder inside the snapshot folder would mix game files with
    // copies.
    if (isInsideOrSame(snapshotFolder, gameFolder) || isInsideOrSame(gameFolder, snapshotFolder))
        return failMake(nullptr, result, 1, Status::ok(), {});
    std::uint64_t need = kBaseNeed;
    std::vector<std::string> toCopy;
    for (const txengine::Step& step : plan.steps) {
        if (!isSafeRelativePath(step.path)) return failMake(nullptr, result, 1, Status::ok(), step.path);
        if (step.type == txengine::StepType::create) continue;
        if (!isSha256Hex(lower(step.before))) return failMake(nullptr, result, 1, Status::ok(), step.path);
        // Rounds up to whole blocks of 4096 bytes: 5000 becomes 9095 / 4096 = 2 blocks, or 8192,
        // while 4096 stays as it is and 0 stays 0. With one file of 5000 bytes, need is 1114112 +
        // 8192 = 1122304. Both the rounding and the sum stop at the highest value instead of
        // wrapping to a small one.
        const std::uint64_t rounded = step.beforeSize > UINT64_MAX - 4095 ? UINT64_MAX : (step.beforeSize + 4095) / 4096 * 4096;
        need = rounded > UINT64_MAX - need ? UINT64_MAX : need + rounded;
        toCopy.push_back(step.path);
    }

    WriteGuard guard(ops);
    guard.snapshotFolder = snapshotFolder;
    {
        fileops::FileInfo info;
        if (Status st = ops.stat(snapshotFolder, info); !st) return failMake(&guard, result, 6, st, {});
        if (info.exists && !info.isFolder)
            return failMake(&guard, result, 6, Status::fromWin32(fileops::Op::createFolder, 183, snapshotFolder), {});
        if (!info.exists) {
            if (Status st = ops.createFolder(snapshotFolder); !st) return failMake(&guard, result, 6, st, {});
            guard.createdSnapshotFolder = true;
        }
    }
    if (Status st = openRepairFolder(ops, snapshotFolder, true, guard.repair, &guard.createdRepair); !st)
        return failMake(&guard, result, 6, st, {});
    // Tested again on the path that openRepairFolder really reached, because the first test ran
    // before the folder was resolved and opened.
    if (isInsideOrSame(guard.repair.path, gameFolder) || isInsideOrSame(gameFolder, guard.repair.path))
        return failMake(&guard, result, 1, Status::ok(), {});

    const Path change = guard.repair.path / plan.id;
    // The caller gets the path below the folder it named, while change uses the path with links
    // resolved. Both lead to the same folder.
    result.folder = repairFolder(snapshotFolder) / plan.id;
    int changeFd = -1;
    {
        const Path via = heldPath(guard.repair.fd(), plan.id);
        // The creation itself is the test for an existing snapshot. Error 183 means the folder is
        // already there and gives code 2. It has not been added to createdFolders at this point,
        // so the rollback leaves the existing snapshot alone.
        if (Status st = ops.createFolder(via); !st)
            return failMake(&guard, result, winOf(st) == 183 ? 2 : 6, shown(st, via, change), {});
        guard.createdFolders.push_back(change);
        if (Status st = openRealFolderAt(guard.repair.fd(), plan.id, change, changeFd); !st)
            return failMake(&guard, result, 6, st, {});
        guard.held.push(changeFd);
        guard.folderFds[change] = changeFd;
    }
    {
        std::uint64_t free = 0;
        // Asked through the new change folder, so the answer is for the volume that will hold the
        // copies.
        if (Status st = ops.freeSpace(heldPath(changeFd, ""), free); !st)
            return failMake(&guard, result, 3, shown(st, heldPath(changeFd, ""), change), {});
        if (free < need) return failMake(&guard, result, 3, Status::ok(), {});
    }
    {
        // Lists only the files that will be copied. A file that the plan creates has no copy and
        // is left out, which is why judge() compares this list with the present files of the
        // manifest.
        Json owner = buildOwner(plan.id, installation, created, toCopy);
        if (Status st = writeRecord(guard, changeFd, change, kOwnerName, serializeWithChecksum(owner)); !st)
            return failMake(&guard, result, 6, st, {});
    }

    Json entries = Json::array();
    for (const txengine::Step& step : plan.steps) {
        // Finds the game file by the platform's rule for letter case. If that fails, the path is
        // used as the plan writes it, and the calls below report what is wrong with it.
        const platform::Resolution res = platform::resolvePath(gameFolder, step.path);
        const Path source = res.ok() ? res.path : gameFolder / Path(step.path);
        if (step.type == txengine::StepType::create) {
            fileops::FileInfo info;
            if (Status st = ops.stat(source, info); !st) return failMake(&guard, result, 8, st, step.path);
            // The plan was made on the basis that this file does not exist. If it does now,
            // undoing the change by deleting it would lose a file that the snapshot does not hold.
            if (info.exists) return failMake(&guard, result, 5, Status::ok(), step.path);
            Json e = Json::object();
            e["path"] = step.path;
            e["state"] = "absent";
            entries.push_back(std::move(e));
            ++result.filesAbsent;
            continue;
        }
        int dirFd = -1;
        Path dir = change / kFilesName;
        if (Status st = ensureFolderHeld(guard, changeFd, kFilesName, dir, dirFd); !st)
            return failMake(&guard, result, 6, st, step.path);
        std::vector<std::string> parts;
        for (const Path& p : Path(step.path)) parts.push_back(p.string());
        // Builds the folders above the copy one at a time, each inside the held folder before it.
        // For "a/b/c.txt" the loop handles "a" and "b"; "c.txt" is the copy itself.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Path next = dir / parts[i];
            int fd = -1;
            if (Status st = ensureFolderHeld(guard, dirFd, parts[i], next, fd); !st)
                return failMake(&guard, result, 6, st, step.path);
            dir = next;
            dirFd = fd;
        }
        const Path copy = dir / parts.back();
        const Path via = heldPath(dirFd, parts.back());
        Sha256Digest digest{};
        std::uint64_t size = 0;
        if (Status st = ops.copyFile(source, via, nullptr, &digest, &size); !st) {
            st = shown(st, via, copy);
            // A file that has vanished counts as changed since the plan was made (4); any other
            // failure is reported as unreadable (8).
            return failMake(&guard, result, notFound(st) ? 4 : 8, st, step.path);
        }
        guard.createdFiles.push_back(copy);
        const std::string expected = lower(step.before);
        // Size and digest were taken from the bytes as they were copied, so this proves that the
        // game file still had the content the plan expects. A difference means the file changed,
        // not that the copy is bad.
        if (size != step.beforeSize || sha256ToHex(digest) != expected)
            return failMake(&guard, result, 4, Status::ok(), step.path);
        if (Status st = ops.flushFile(via); !st) return failMake(&guard, result, 6, shown(st, via, copy), step.path);
        Sha256Digest again{};
        std::uint64_t againSize = 0;
        // The copy is read again from its own file after the flush. A difference now is a fault of
        // the copy and gives code 7, not 4.
        if (Status st = ops.hashFile(via, nullptr, again, &againSize); !st)
            return failMake(&guard, result, 7, shown(st, via, copy), step.path);
        if (againSize != step.beforeSize || sha256ToHex(again) != expected)
            return failMake(&guard, result, 7, Status::ok(), step.path);
        Json e = Json::object();
        e["path"] = step.path;
        e["state"] = "present";
        e["size"] = step.beforeSize;
        e["sha256"] = expected;
        entries.push_back(std::move(e));
        ++result.filesCopied;
        result.bytesCopied += step.beforeSize;
    }
    // The names of the copies must reach the disk too, not only their content, and this must
    // happen before the manifest says that they exist.
    for (const Path& folder : guard.createdFolders) {
        const auto it = guard.folderFds.find(folder);
        if (it == guard.folderFds.end()) continue;
        if (Status st = ops.flushFolder(heldPath(it->second, "")); !st)
            return failMake(&guard, result, 6, shown(st, heldPath(it->second, ""), folder), {});
    }

    const std::string digest = planDigest(plan);
    {
        Json manifest = Json::object();
        manifest["kind"] = "vintrel-repair-snapshot";
        manifest["format"] = 1;
        manifest["transaction"] = plan.id;
        manifest["plan"] = digest;
        manifest["installation"] = installation;
        manifest["approval"] = approval;
        manifest["created"] = created;
        manifest["files"] = std::move(entries);
        if (Status st = writeRecord(guard, changeFd, change, kManifestName, serializeWithChecksum(manifest)); !st)
            return failMake(&guard, result, 6, st, {});
    }
    // The manifest is read with the same function that later checks use, so what they would refuse
    // fails here already. One such case is a plan with two steps for the same path, or for paths
    // that differ only in ASCII letter case.
    const Manifest back = readManifest(ops, heldPath(changeFd, ""));
    if (!back.ok || back.transaction != plan.id || back.plan != planDigest(plan) || back.installation != installation ||
        back.approval != approval || back.files.size() != plan.steps.size())
        return failMake(&guard, result, 7, shown(back.status, heldPath(changeFd, kManifestName), change / kManifestName),
                        {});
    result.ok = true;
    result.code = 0;
    result.status = Status::ok();
    result.path.clear();
    return result;
}

// The texts are found by result code, so their order must follow the codes. Those for 4, 5 and 8
// end in a colon and take the path; other codes may carry a path that is not shown. An unknown
// code leaves out the first sentence.
std::string describeMake(const MakeResult& result) {
    if (result.ok) return {};
    static const char* const texts[] = {
        "",
        "The safety snapshot for the change could not be made from this request.",
        "A safety snapshot for this change already exists and is never reused.",
        "There is not enough free space for the safety snapshot.",
        "A file has changed since the change was prepared, so no safety snapshot was made: ",
        "A file that the change would create already exists: ",
        "The safety snapshot could not be written.",
        "The safety snapshot did not hold what was written when it was read back.",
        "A file could not be read for the safety snapshot, or another program is writing to it: ",
    };
    std::string text;
    if (result.code >= 1 && result.code <= 8) text = trUtf8(texts[result.code]);
    if (result.code == 4 || result.code == 5 || result.code == 8) text += result.path;
    text += "\n";
    text += trUtf8("Nothing in the game folder was changed.");
    if (!result.status.isOk()) {
        text += "\n";
        text += fileops::describe(result.status);
    }
    return text;
}

// ---------------------------------------------------------------- checks

namespace {

CheckResult fresh(const Path& snapshot) {
    CheckResult r;
    r.snapshot = snapshot;
    return r;
}

// The first failure status is kept; a later one does not replace it. The result is returned by
// reference so that callers can end with it in one statement.
CheckResult& endWith(CheckResult& r, std::int32_t reason, const Status& st = Status::ok()) {
    r.ok = false;
    r.reason = reason;
    if (r.status.isOk() && !st.isOk()) r.status = st;
    return r;
}

void addProblem(CheckResult& r, const std::string& path, std::int32_t reason, const Status& st = Status::ok()) {
    r.problems.push_back(FileProblem{path, reason, st});
}

CheckResult& endOnProblems(CheckResult& r, std::uint64_t readFailures) {
    if (r.problems.empty()) {
        r.ok = true;
        r.reason = 0;
    } else {
        // Reason 5 (could not be read) is given only when every problem is a read failure. With
        // three problems of which two are read failures the result is 4, since one file is known
        // to be missing or wrong.
        r.ok = false;
        r.reason = readFailures == r.problems.size() ? 5 : 4;
    }
    return r;
}

// Steps that replace or remove a file need a copy of it; a step that creates one has nothing to
// save.
bool copyStep(const txengine::Step& step) { return step.type != txengine::StepType::create; }

// Shared check of a snapshot made by make(), before a change (undo false, approval given) and
// before its undo (undo true, approval null). It goes from the folder's place and kind over the
// manifest to each copy. Doubts about the whole snapshot end it at once, while problems with
// single files are collected. The two out values are set only when everything matched.
CheckResult checkTargeted(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                          const txengine::Plan& plan, const std::string& installation, const std::string* approval,
                          bool undo, std::string* approvalOut, std::int64_t* createdOut) {
    CheckResult r = fresh(snapshot);
    if (snapshot.empty() || gameFolder.empty() || plan.steps.empty()) return endWith(r, 1);
    if (undo && !isSafeTransactionId(plan.id)) return endWith(r, 1);
    if (isInsideOrSame(snapshot, gameFolder)) return endWith(r, 3);
    // A path with a slash at its end has an empty file name; its parent path is then the same
    // folder without the slash.
    const Path folder = snapshot.filename().empty() ? snapshot.parent_path() : snapshot;
    // The folder must be "_repair/<id of the plan>", which is where make() puts it. A snapshot of
    // another change is refused before any of its files is read.
    if (folder.parent_path().filename() != "_repair" || folder.filename() != Path(plan.id)) return endWith(r, 7);
    fileops::FileIdentity id;
    if (Status st = ops.identity(folder, id); !st) return notFound(st) ? endWith(r, 1) : endWith(r, 5, st);
    if (!id.isFolder || id.isReparsePoint) return endWith(r, 1);
    if (Status st = ops.identity(folder.parent_path(), id); !st) return endWith(r, 1, st);
    if (!id.isFolder || id.isReparsePoint) return endWith(r, 1);
    // From here on everything is read through folders held open without
    // following links, from "_repair" down to each copy: a link swapped in
    // anywhere (the "files" folder pointing at the game folder itself) would
    // let the game files vouch for themselves.
    RepairFolder repair;
    if (Status st = openRepairFolder(ops, folder.parent_path().parent_path(), false, repair); !st)
        return notFound(st) || isLinkError(st) ? endWith(r, 1) : endWith(r, 5, st);
    if (!repair.opened) return endWith(r, 1);
    const Path real = repair.path / folder.filename();
    HeldHandles changeWalk;
    // The walk stops before "repair.json", so the last folder it holds is the change folder. The
    // manifest and the copies are read below folders opened this way.
    if (Status st = walkRelativePath(repair, real / kManifestName, changeWalk); !st)
        return notFound(st) || isLinkError(st) ? endWith(r, 1) : endWith(r, 5, st);
    const Manifest m = readManifest(ops, heldPath(changeWalk.back(), ""));
    if (!m.ok) return endWith(r, m.reason, shown(m.status, heldPath(changeWalk.back(), kManifestName), folder / kManifestName));
    // The digest covers each step with its sizes and digests, so a plan with the same id but other
    // content does not match. The approval is compared only when one is given.
    if (m.transaction != plan.id || m.plan != planDigest(plan) || m.installation != lower(installation) ||
        (approval && m.approval != lower(*approval)) || m.files.size() != plan.steps.size())
        return endWith(r, 7);
    std::uint64_t readFailures = 0;
    const Path files = folder / kFilesName;
    // make() writes one entry per step in the order of the plan, so entry i must belong to step i.
    // The counts were compared above, which keeps the index in range.
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const txengine::Step& step = plan.steps[i];
        const ManifestFile& f = m.files[i];
        if (f.path != step.path) return endWith(r, 7);
        if (!copyStep(step)) {
            if (f.present) return endWith(r, 7);
            // After the change the created file is expected to exist, so its presence says nothing
            // against an undo. Before the change it must be absent.
            if (undo) continue;
            const platform::Resolution res = platform::resolvePath(gameFolder, step.path);
            const Path target = res.ok() ? res.path : gameFolder / Path(step.path);
            fileops::FileInfo info;
            if (Status st = ops.stat(target, info); !st) {
                ++readFailures;
                addProblem(r, step.path, 4, st);
            } else if (info.exists) {
                addProblem(r, step.path, 5);
            }
            continue;
        }
        // The manifest must agree with the plan itself before the copy is compared with the plan;
        // a conflict here is about the snapshot as a whole.
        if (!f.present || f.size != step.beforeSize || f.sha256 != lower(step.before)) return endWith(r, 7);
        if (!isSafeRelativePath(step.path)) {
            ++r.examined;
            addProblem(r, step.path, 0);
            continue;
        }
        const Path copy = files / Path(step.path);
        HeldHandles walk;
        if (Status st = walkRelativePath(repair, real / kFilesName / Path(step.path), walk); !st) {
            ++r.examined;
            if (isLinkError(st)) {
                addProblem(r, step.path, 1);
            } else if (notFound(st)) {
                addProblem(r, step.path, 0);
            } else {
                ++readFailures;
                addProblem(r, step.path, 4, st);
            }
            continue;
        }
        // checkStepCopy gets the held parent folder and the bare file name, so that it does not go
        // through any folder by name. For "a/b.txt" it sees "b.txt" below the descriptor of "a".
        txengine::Step held = step;
        held.path = copy.filename().string();
        const std::size_t before = r.problems.size();
        checkStepCopy(ops, heldPath(walk.back(), ""), held, r, readFailures);
        // checkStepCopy adds at most one problem per call. That one is changed back to the plan's
        // path, since "b.txt" alone would not tell the user which file is meant.
        if (r.problems.size() > before) {
            FileProblem& problem = r.problems.back();
            problem.path = step.path;
            problem.status = shown(problem.status, heldPath(walk.back(), held.path), copy);
        }
    }
    endOnProblems(r, readFailures);
    if (r.ok) {
        if (approvalOut) *approvalOut = m.approval;
        if (createdOut) *createdOut = m.created;
    }
    return r;
}

// Result for a change that was stopped before the engine ran; the snapshot's path goes with the
// error, and the details are in the CheckResult.
txengine::TxResult refused(const txengine::Plan& plan, const Path& snapshot) {
    txengine::TxResult tx;
    tx.kind = txengine::TxResult::notMade;
    tx.id = plan.id;
    tx.error = Status(fileops::Op::journal, txengine::makeErrorCode(15), snapshot, {});
    return tx;
}

}  // namespace

// Compares one copy with the old state in the step. It adds either one problem or one match, and
// examined grows in both cases. The reasons are 0 missing, 1 not a plain file, 2 other size, 3
// other content and 4 unreadable, in the order of the texts in describeCheck. Only reason 4 raises
// readFailures, on which endOnProblems depends.
void checkStepCopy(fileops::FileOps& ops, const Path& folder, const txengine::Step& step, CheckResult& result,
                   std::uint64_t& readFailures) {
    ++result.examined;
    if (step.before.empty()) return addProblem(result, step.path, 3);
    Path copy = folder / Path(step.path);
    if (!isInsideOrSame(copy, folder) || !isSafeRelativePath(step.path)) return addProblem(result, step.path, 0);
    fileops::FileIdentity id;
    if (Status st = ops.identity(copy, id); !st) {
        if (notFound(st)) return addProblem(result, step.path, 0);
        ++readFailures;
        return addProblem(result, step.path, 4, st);
    }
    // A link is refused even if its target has the right content, because that content could be
    // the game file itself.
    if (id.isFolder || id.isReparsePoint) return addProblem(result, step.path, 1);
    Sha256Digest digest{};
    std::uint64_t size = 0;
    if (Status st = ops.hashFile(copy, nullptr, digest, &size); !st) {
        ++readFailures;
        return addProblem(result, step.path, 4, st);
    }
    // The size is compared first so that a cut-off copy is reported as having another size instead
    // of other content.
    if (size != step.beforeSize) return addProblem(result, step.path, 2);
    if (sha256ToHex(digest) != lower(step.before)) return addProblem(result, step.path, 3);
    ++result.matched;
}

// Checks a full snapshot, marked by "snapshot.manifest", for the files that the plan replaces or
// removes. The content of that manifest is not read here; the copies themselves are hashed. Files
// the plan creates are skipped, so a plan that only creates files passes with nothing examined.
CheckResult checkPlanCovered(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                             const txengine::Plan& plan) {
    CheckResult r = fresh(snapshot);
    if (snapshot.empty() || gameFolder.empty()) return endWith(r, 1);
    if (isInsideOrSame(snapshot, gameFolder)) return endWith(r, 3);
    fileops::FileInfo info;
    if (Status st = ops.stat(snapshot, info); !st) return endWith(r, 5, st);
    if (!info.exists || !info.isFolder) return endWith(r, 1);
    fileops::FileInfo manifest;
    if (Status st = ops.stat(snapshot / "snapshot.manifest", manifest); !st) return endWith(r, 5, st);
    if (!manifest.exists || manifest.isFolder) return endWith(r, 1);
    fileops::FileInfo incomplete;
    if (Status st = ops.stat(snapshot / "snapshot.incomplete", incomplete); !st) return endWith(r, 5, st);
    // This marker lies in a snapshot that was not finished. Such a snapshot is refused even if the
    // files needed now should be there.
    if (incomplete.exists) return endWith(r, 2);
    std::uint64_t readFailures = 0;
    for (const txengine::Step& step : plan.steps) {
        if (!copyStep(step)) continue;
        // The copy lies where the game file lies, found by the platform's case rule.
        txengine::Step found = step;
        const platform::Resolution res = platform::resolvePath(snapshot, step.path);
        // If the file is not found, the plan's own path stays and checkStepCopy reports it as
        // missing.
        if (res.ok() && res.exists()) found.path = res.relative();
        const std::size_t before = r.problems.size();
        checkStepCopy(ops, snapshot, found, r, readFailures);
        // The problem may carry the spelling found on the disk; the user gets the one from the
        // plan.
        if (r.problems.size() > before) r.problems.back().path = step.path;
    }
    return endOnProblems(r, readFailures);
}

// For use right before a change is applied: the approval must match the one stored by make(), and
// files the plan creates must not exist yet.
CheckResult checkForApproval(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                             const txengine::Plan& plan, const ApprovalIdentity& identity) {
    return checkTargeted(ops, gameFolder, snapshot, plan, identity.installation, &identity.approval, false, nullptr,
                         nullptr);
}

// For an undo the approval is not compared but handed back, together with the time of creation,
// when the check succeeds. Both pointers may be null.
CheckResult checkForUndo(fileops::FileOps& ops, const Path& gameFolder, const Path& snapshot,
                         const txengine::Plan& plan, const std::string& installation, std::string* approval,
                         std::int64_t* created) {
    return checkTargeted(ops, gameFolder, snapshot, plan, installation, nullptr, true, approval, created);
}

// The engine runs only after the full snapshot has been found to cover the plan. check is filled
// in either case, so the caller can show why a change was refused.
txengine::TxResult applyChecked(fileops::FileOps& ops, txengine::Engine& engine, const txengine::Plan& plan,
                                const Path& snapshot, CheckResult& check, txengine::CheckReport* hook) {
    check = checkPlanCovered(ops, engine.gameFolder(), snapshot, plan);
    if (!check.ok) return refused(plan, snapshot);
    return engine.run(plan, hook);
}

// As applyChecked, but for a snapshot made by make(), which must also belong to this installation
// and approval.
txengine::TxResult applyApproved(fileops::FileOps& ops, txengine::Engine& engine, const txengine::Plan& plan,
                                 const Path& snapshot, const ApprovalIdentity& identity, CheckResult& check,
                                 txengine::CheckReport* hook) {
    check = checkForApproval(ops, engine.gameFolder(), snapshot, plan, identity);
    if (!check.ok) return refused(plan, snapshot);
    return engine.run(plan, hook);
}

// Builds the text from the reason, the status and one line per file. Both tables are found by
// number, so their order must follow the codes in CheckResult and FileProblem.
std::string describeCheck(const CheckResult& result) {
    if (result.ok) return {};
    static const char* const reasons[] = {
        "",
        "There is no safety snapshot to rely on. Nothing was changed.",
        "The safety snapshot is not complete. Nothing was changed.",
        "The safety snapshot lies inside the game folder and cannot be relied on. Nothing was changed.",
        "The safety snapshot does not hold every file that this change touches. Nothing was changed.",
        "The safety snapshot could not be read. Nothing was changed.",
        "The safety snapshot for this change is damaged. Nothing was changed.",
        "The safety snapshot belongs to another installation, change or approval. Nothing was changed.",
    };
    static const char* const perFile[] = {
        "is not in the snapshot",
        "is not a file in the snapshot",
        "has another size in the snapshot",
        "has other content in the snapshot",
        "could not be read in the snapshot",
        "exists in the game folder, but the change expects it not to",
    };
    std::string text;
    if (result.reason >= 1 && result.reason <= 7) text = trUtf8(reasons[result.reason]);
    if (!result.status.isOk()) text += "\n" + fileops::describe(result.status);
    for (const FileProblem& p : result.problems) {
        text += "\n  " + p.path + " - ";
        if (p.reason >= 0 && p.reason <= 5) text += trUtf8(perFile[p.reason]);
        if (!p.status.isOk()) text += ": " + fileops::describe(p.status);
    }
    return text;
}

// ---------------------------------------------------------------- listing

std::uint64_t folderSize(fileops::FileOps& ops, const Path& folder, int depth) {
    // Bounds the recursion. Deeper levels and folders that cannot be listed count as 0 and links
    // to folders are not entered, so the total can be lower than the real size. It is used for
    // display, not for decisions.
    if (depth > 32) return 0;
    std::vector<fileops::DirEntry> entries;
    if (!ops.listFolder(folder, entries)) return 0;
    std::uint64_t total = 0;
    for (const fileops::DirEntry& e : entries) {
        if (!e.isFolder) {
            total += e.size;
            continue;
        }
        fileops::FileIdentity id;
        if (ops.identity(folder / platform::pathFromUtf8(e.name), id) && !id.isReparsePoint)
            total += folderSize(ops, folder / platform::pathFromUtf8(e.name), depth + 1);
    }
    return total;
}

// Lists what lies below "_repair" without changing anything. A missing folder gives an empty list
// and success. An entry whose records are not accepted is still listed by name, so that the user
// can see it.
Status list(fileops::FileOps& ops, const Path& snapshotFolder, std::vector<ListEntry>& out) {
    out.clear();
    if (snapshotFolder.empty()) return Status::ok();
    const Path repair = repairFolder(snapshotFolder);
    fileops::FileInfo info;
    if (Status st = ops.stat(repair, info); !st) return st;
    if (!info.exists || !info.isFolder) return Status::ok();
    fileops::FileIdentity id;
    if (Status st = ops.identity(repair, id); !st) return st;
    if (id.isReparsePoint) return linkError(kOpCheckPath, repair);
    // Below "_repair" everything is read through folders held open without
    // following links.
    RepairFolder held;
    if (Status st = openRepairFolder(ops, snapshotFolder, false, held); !st) return st;
    if (!held.opened) return Status::ok();
    std::vector<fileops::DirEntry> entries;
    if (Status st = ops.listFolder(heldPath(held.fd(), ""), entries); !st)
        return shown(st, heldPath(held.fd(), ""), repair);
    for (const fileops::DirEntry& e : entries) {
        fileops::FileIdentity fid;
        const bool known = ops.identity(heldPath(held.fd(), e.name), fid).isOk();
        // A link is listed by its name (the listing shows it as a file); files are not listed.
        if (!e.isFolder && !(known && fid.isReparsePoint)) continue;
        ListEntry entry;
        entry.name = e.name;
        int fd = -1;
        if (known && fid.isFolder && !fid.isReparsePoint &&
            openRealFolderAt(held.fd(), e.name, repair / platform::pathFromUtf8(e.name), fd).isOk()) {
            // Takes over the descriptor and closes it at the end of this block; the paths made
            // from it are used only in here.
            const platform::UniqueFd change(fd);
            const Path folder = heldPath(change.get(), "");
            const Manifest m = readManifest(ops, folder);
            const Owner o = readOwner(ops, folder);
            // The record must name the folder it lies in. A snapshot folder that was copied or
            // renamed is not accepted as the transaction it describes.
            if (m.ok && m.transaction == e.name) {
                entry.manifestOk = true;
                entry.transaction = m.transaction;
                entry.installation = m.installation;
                entry.created = m.created;
            } else if (m.reason == 2 && o.ok && o.transaction == e.name) {
                entry.ownerOnly = true;
                entry.transaction = o.transaction;
                entry.installation = o.installation;
                entry.created = o.created;
            }
            entry.bytes = folderSize(ops, folder, 0);
        }
        out.push_back(std::move(entry));
    }
    // Newest first. Equal times are ordered by name, which makes the order independent of how the
    // folder was read.
    std::stable_sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.name < b.name;
    });
    return Status::ok();
}

// ---------------------------------------------------------------- pruning

namespace {

// Decides on one entry below "_repair" and removes it if nothing speaks against it. Verdicts: 0
// removed, 1 not old enough, 2 still needed by its transaction, 3 another installation, 4 not
// recognised, 5 journal files could not be looked at, 6 unexpected content or a link, 7 removal
// failed. In doubt the entry stays.
void judge(fileops::FileOps& ops, const RepairFolder& repair, const Path& gameFolder,
           const txregistry::FolderStatus& status, const std::string& installation, std::int32_t days,
           std::int64_t now, const fileops::DirEntry& e, PruneEntry& entry) {
    entry.name = e.name;
    if (!e.isFolder || !isSafeTransactionId(e.name)) {
        entry.verdict = 4;
        return;
    }
    const Path folder = repair.path / platform::pathFromUtf8(e.name);
    {
        fileops::FileIdentity id;
        const Path via = heldPath(repair.fd(), e.name);
        if (Status st = ops.identity(via, id); !st) {
            entry.verdict = 4;
            entry.status = shown(st, via, folder);
            return;
        }
        if (!id.isFolder || id.isReparsePoint) {
            entry.verdict = 4;
            return;
        }
    }
    int fd = -1;
    if (Status st = openRealFolderAt(repair.fd(), e.name, folder, fd); !st) {
        entry.verdict = 4;
        entry.status = st;
        return;
    }
    platform::UniqueFd held(fd);
    const Manifest m = readManifest(ops, heldPath(fd, ""));
    const Owner o = readOwner(ops, heldPath(fd, ""));
    if (!m.ok && m.reason == 2 && o.missing) {
        // A removal that ended after its last record leaves an empty folder;
        // it holds nothing of anyone, so it is finished here.
        std::vector<fileops::DirEntry> inside;
        if (ops.listFolder(heldPath(fd, ""), inside) && inside.empty()) {
            held.reset();
            const Status st = removeFolderSafely(ops, repair, folder);
            // A folder that has vanished in the meantime counts as removed. Error 145 means that
            // something was put into it after the listing, so it is kept with verdict 6.
            entry.verdict = st || notFound(st) ? 0 : (isLinkError(st) || winOf(st) == 145 ? 6 : 7);
            entry.status = st;
            return;
        }
    }
    held.reset();
    std::string snapInstallation;
    std::int64_t created = 0;
    std::vector<std::string> files;
    if (m.ok) {
        if (m.transaction != e.name) {
            entry.verdict = 4;
            return;
        }
        for (const ManifestFile& f : m.files)
            if (f.present) files.push_back(f.path);
        // The owner record may be missing, but if it is there it must agree with the manifest,
        // including the order of the files. For a plan that replaces "a" and creates "b", both
        // lists hold just "a". A damaged owner record is not missing and leads to verdict 4.
        if (!o.missing && !(o.ok && o.transaction == e.name && o.installation == m.installation && o.files == files)) {
            entry.verdict = 4;
            return;
        }
        snapInstallation = m.installation;
        created = m.created;
    } else if (m.reason == 2 && o.ok && o.transaction == e.name) {
        // The manifest was never written, or a removal has already deleted it. The owner record
        // then supplies the files; those that were not copied yet are passed over by
        // removeSnapshot.
        entry.ownerOnly = true;
        snapInstallation = o.installation;
        created = o.created;
        files = o.files;
    } else {
        entry.verdict = 4;
        entry.status = m.status;
        return;
    }
    // Both sides are lower case here: prune() lowers its argument, and the readers accept only
    // lower-case digests.
    if (snapInstallation != installation) {
        entry.verdict = 3;
        return;
    }
    bool flagged = false;
    for (const txregistry::EntryStatus& t : status.transactions)
        if (t.id == e.name && t.severity != txregistry::Severity::fine) flagged = true;
    if (const auto reg = status.reg.find(e.name)) {
        // A registered transaction must be closed and free of any reported trouble before its
        // snapshot may go, because until then an undo may need the copies.
        if (reg->phase != txregistry::Phase::closed || flagged) {
            entry.verdict = 2;
            return;
        }
    } else {
        fileops::FileInfo planInfo, stateInfo;
        // The registry does not know the transaction, so its journal files are looked for
        // directly. If either exists, the transaction may still be open; if one cannot be looked
        // at, nothing is assumed.
        const Status planSt = ops.stat(txjournal::planPath(gameFolder, e.name), planInfo);
        const Status stateSt = ops.stat(txjournal::statePath(gameFolder, e.name), stateInfo);
        if (!planSt || !stateSt) {
            entry.verdict = 5;
            entry.status = !planSt ? planSt : stateSt;
            return;
        }
        if (planInfo.exists || stateInfo.exists || flagged) {
            entry.verdict = 2;
            return;
        }
    }
    // A negative number of days turns the age test off. With days = 7 the limit is 604800 seconds:
    // an age of 691200 (eight days) passes, 518400 (six days) does not. A creation time ahead of
    // now gives a negative age and is kept even with days = 0.
    if (days >= 0) {
        // Wide arithmetic: a time far back is old, one far ahead is ahead.
        const __int128 age = static_cast<__int128>(now) - created;
        if (age < -86400 || age < static_cast<__int128>(days) * 86400) {
            entry.verdict = 1;
            return;
        }
    }
    // The results 0, 6 and 7 of removeSnapshot have the same meaning as verdicts and are taken
    // over as they are.
    entry.verdict = removeSnapshot(ops, repair, folder, files, entry.bytes, entry.status);
}

}  // namespace

// Goes through "_repair" and lets judge() remove old snapshots of closed transactions. It needs an
// engine in the ready state and a readable transaction registry, because without them it cannot be
// known which snapshots are still needed. result.ok says that the folder could be gone through;
// single entries may still have failed, as their verdicts show.
PruneResult prune(fileops::FileOps& ops, txengine::Engine& engine, const Path& snapshotFolder,
                  const std::string& installation, std::int32_t days, std::int64_t now) {
    PruneResult result;
    const std::string install = lower(installation);
    if (snapshotFolder.empty() || !isSha256Hex(install) || engine.state() != txengine::Engine::ready) return result;
    txregistry::FolderStatus status;
    if (Status st = txregistry::readFolderStatus(ops, engine.gameFolder(), status); !st) {
        result.status = st;
        return result;
    }
    // If the registry cannot be used or changes are barred, nothing is removed, as an open
    // transaction could be missed.
    if (!status.changesAllowed || status.reg.condition == txregistry::kUnusable) return result;
    RepairFolder repair;
    if (Status st = openRepairFolder(ops, snapshotFolder, false, repair); !st) {
        // No snapshot folder means there is nothing to prune, which is a success.
        if (notFound(st)) result.ok = true;
        else result.status = st;
        return result;
    }
    if (!repair.path.empty() &&
        (isInsideOrSame(repair.path, engine.gameFolder()) || isInsideOrSame(engine.gameFolder(), repair.path)))
        return result;
    result.ok = true;
    if (!repair.opened) return result;
    std::vector<fileops::DirEntry> entries;
    const Path via = heldPath(repair.fd(), "");
    if (Status st = ops.listFolder(via, entries); !st) {
        result.ok = false;
        result.status = shown(st, via, repair.path);
        return result;
    }
    for (const fileops::DirEntry& e : entries) {
        PruneEntry entry;
        // Each entry is judged for itself; one that cannot be removed does not stop the others.
        // The status of the transactions was read once before the loop and is the same for all of
        // them.
        judge(ops, repair, engine.gameFolder(), status, install, days, now, e, entry);
        if (entry.verdict == 0) {
            ++result.removed;
            result.bytesFreed += entry.bytes;
        }
        result.entries.push_back(std::move(entry));
    }
    // One flush after the loop covers all removals. Its failure is ignored: an entry that comes
    // back after a power cut is judged again on the next run.
    if (result.removed > 0) (void)ops.flushFolder(via);
    return result;
}

}  // namespace safetysnap
