/*
 * Turns a parsed package into a write plan; what it writes itself are rebuilt archives and edited
 * text files in a work folder. Instructions on loose files are planned as they are read, while
 * those inside archives are gathered per outer archive and planned afterwards, one rebuild each. A
 * rebuild is read back and compared with its changes before it is hashed and put into the plan. A
 * failure at any of these steps removes the work files, empties the plan and leaves one error
 * text. Paths are compared in lower case, since one file can be spelled in several ways.
 */
#include "rpf/oiv_apply.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/sha256.h"
#include "platform/fs.h"
#include "platform/fd.h"
#include "platform/pathrules.h"
#include "platform/volumes.h"
#include "rpf/oiv_text.h"
#include "txn/path_policy.h"

namespace fs = std::filesystem;

namespace oiv {
namespace {

// Chains held open at once in one cache; each chain holds one descriptor per level.
constexpr std::size_t kMaxCachedReaders = 256;

// Empty parts are kept, and there is at least one part even for an empty text: "a>>b" gives "a",
// "" and "b". splitChangePath drops the empty ones itself, and planGroup relies on the first part
// being there.
std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = text.find(separator, begin);
        parts.emplace_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return parts;
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// What stands at a relative path below a root, found without regard to case.
struct Probe {
    enum State { missing, file, other, link, refused } state = refused;
    fs::path path;
    std::uint64_t size = 0;
};

// Links are refused and new names allowed, so a missing file comes back as missing, with the path
// it would have, and not as an error. The path is set only when the name could be resolved, the
// size only after a successful stat.
Probe probe(const fs::path& root, std::string_view rel) {
    Probe out;
    platform::ResolveOptions options;
    options.refuseLinks = true;
    options.allowNew = true;
    const platform::Resolution r = platform::resolvePath(root, rel, options);
    if (r.link) {
        out.state = Probe::link;
        return out;
    }
    if (!r.ok()) {
        // A file where a folder is needed on the way: something is there, and
        // it is not the file asked for.
        out.state = r.error == std::error_code(267, r.error.category()) && !r.ambiguous &&
                            r.refusal == platform::PathRefusal::none
                        ? Probe::other
                        : Probe::refused;
        return out;
    }
    out.path = r.path;
    if (!r.exists()) {
        out.state = Probe::missing;
        return out;
    }
    platform::FileStatus st;
    // The name may vanish between the resolving and this stat, which counts as missing as well;
    // another error counts as something that is there but is not a usable file.
    if (const int err = platform::statPath(r.path, st, platform::Follow::no)) {
        out.state = err == ENOENT ? Probe::missing : Probe::other;
        return out;
    }
    if (st.isLink()) out.state = Probe::link;
    else if (st.isFile()) out.state = Probe::file;
    else out.state = Probe::other;
    out.size = st.size;
    return out;
}

// Reads a regular file (no link at its last component) of at most `limit`
// bytes. False when it cannot be opened or read, or is larger.
bool readCapped(const fs::path& path, std::uint64_t limit, std::string& out) {
    using platform::Open;
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, Open::read | Open::noFollow | Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile() || st.size > limit) return false;
    // One byte more than the size is asked for, so that a file which stood exactly at the limit
    // and has grown since is noticed: with a limit and a size of 100, a read that yields 101 bytes
    // is refused below.
    out.assign(static_cast<std::size_t>(st.size) + 1, '\0');
    const std::size_t done = platform::readFull(fd.get(), out.data(), out.size(), &err);
    if (err != 0) return false;
    if (done > limit) return false;
    out.resize(done);
    return true;
}

// Compares a file's bytes with `data` piece by piece. -1: the file cannot be
// read; 0 different; 1 the same.
int compareWithFile(const fs::path& path, const std::vector<std::uint8_t>& data) {
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return -1;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return -1;
    std::vector<char> buffer(1 << 20);
    std::size_t done = 0;
    while (true) {
        const std::int64_t n = platform::readSome(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return -1;
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        // The length is tested first, so that the comparison never reads past the end of data; a
        // longer file is different as soon as it exceeds it.
        if (done + got > data.size() || std::memcmp(buffer.data(), data.data() + done, got) != 0) return 0;
        done += got;
    }
    // All bytes read did match, but a file that is only the beginning of data is still different.
    return done == data.size() ? 1 : 0;
}

// Splits a change path into the nested archives it passes through and the
// path inside the innermost one: a/b.rpf/c/d.rpf/e.txt -> [a/b.rpf, c/d.rpf], e.txt.
void splitChangePath(std::string_view path, std::vector<std::string>& chain, std::string& inner) {
    chain.clear();
    inner.clear();
    std::vector<std::string> segments;
    // Empty segments are dropped, so a doubled or leading slash makes no difference.
    for (std::string& s : splitAt(platform::normalizeSeparators(path), '/'))
        if (!s.empty()) segments.push_back(std::move(s));
    std::vector<std::string> gathered;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        gathered.push_back(segments[i]);
        // The last segment never counts as an archive to pass through, because a path may name an
        // archive as the file to be replaced: "a/b.rpf" gives an empty chain and the inner path
        // "a/b.rpf".
        if (i + 1 < segments.size() && isArchiveName(segments[i])) {
            chain.push_back(joinWith(gathered, "/"));
            gathered.clear();
        }
    }
    inner = joinWith(gathered, "/");
}

// Chains of nested archives opened in one archive file, kept while it is used.
class ChainCache {
public:
    // The outcome of one opening: result and index come from openArchiveForPlan, and readers run
    // from the outer archive to the innermost. Failed openings are kept too, so they are not tried
    // again while they stay cached.
    struct Chain {
        int result = kChainUnreadable;
        std::size_t index = 0;
        std::vector<RpfReader> readers;
    };

    explicit ChainCache(fs::path file) : file_(std::move(file)) {}

    // The reference is good until the next call, which may empty the cache. An empty chain has an
    // empty key and stands for the outer archive itself; the chain "A.rpf", "b.rpf" has the key
    // "a.rpf>b.rpf>".
    const Chain& get(const std::vector<std::string>& chain) {
        std::string key;
        for (const std::string& part : chain) key += toLower(part) + '>';
        auto it = chains_.find(key);
        if (it != chains_.end()) return *it->second;
        // Readers are counted over all chains, with the outer archive once per chain: three chains
        // of two nested archives hold nine. The cache is emptied before the new opening, so a
        // chain is never dropped by the call that returns it.
        if (readers_ > kMaxCachedReaders) {
            chains_.clear();
            readers_ = 0;
        }
        auto made = std::make_unique<Chain>();
        made->result = openArchiveForPlan(file_, chain, made->readers, made->index);
        readers_ += made->readers.size();
        return *chains_.emplace(std::move(key), std::move(made)).first->second;
    }

private:
    fs::path file_;
    std::unordered_map<std::string, std::unique_ptr<Chain>> chains_;
    std::size_t readers_ = 0;
};

// Work files need no flush to disk: a plan lives only in memory, so after a
// crash its work folder is thrown away, and the guarded install proves every
// work file against the plan's SHA-256 before it uses it. Skipping the flushes
// saves writing a whole rebuilt archive to disk twice over.
class WorkFileLayer : public rpf::FileLayer {
public:
    // Keeps a reference only, so the wrapped layer must outlive this one.
    explicit WorkFileLayer(rpf::FileLayer& inner) : inner_(inner) {}
    std::error_code createNew(const fs::path& path, platform::UniqueFd& out) override {
        return inner_.createNew(path, out);
    }
    std::error_code openReadWrite(const fs::path& path, platform::UniqueFd& out) override {
        return inner_.openReadWrite(path, out);
    }
    std::error_code writeAt(int fd, std::uint64_t offset, const void* data, std::size_t size) override {
        return inner_.writeAt(fd, offset, data, size);
    }
    std::error_code copyRange(int in, std::uint64_t inOffset, int out, std::uint64_t outOffset,
                              std::size_t size) override {
        return inner_.copyRange(in, inOffset, out, outOffset, size);
    }
    std::error_code sync(int) override { return {}; }
    std::error_code truncate(int fd, std::uint64_t size) override { return inner_.truncate(fd, size); }
    std::error_code close(platform::UniqueFd& fd) override { return inner_.close(fd); }
    std::error_code rename(const fs::path& from, const fs::path& to) override { return inner_.rename(from, to); }
    std::error_code syncFolder(const fs::path&) override { return {}; }

private:
    rpf::FileLayer& inner_;
};

// One run over one package. It holds references to the caller's plan, error text and paths, so it
// must not outlive the call that made it. The steps that return false on failure have set the
// error text through fail by then; writeTextCopy alone leaves that to its caller.
class Applier {
public:
    Applier(const Package& package, const fs::path& packageFolder, const fs::path& gameDir,
            const fs::path& workFolder, WritePlan& plan, std::string& error, const std::atomic<bool>* cancel,
            rpf::FileLayer* layer)
        : package_(package),
          packageFolder_(packageFolder),
          gameDir_(gameDir),
          workFolder_(workFolder),
          plan_(plan),
          error_(error),
          cancel_(cancel),
          layer_(layer != nullptr ? *layer : rpf::systemFileLayer()) {}

    bool run() {
        plan_ = WritePlan{};
        error_.clear();
        hasModsFolder_ = isFolder(gameDir_, "mods", &modsIsLink_);
        for (const std::string& name : package_.createArchives) createArchives_.insert(toLower(name));

        // The first pass must see all instructions before a group is planned: it completes the
        // groups and also the loose targets, against which planGroup checks each archive.
        for (const Instruction& ins : package_.instructions)
            if (!firstPass(ins)) return false;
        for (const Group& group : groups_)
            if (!planGroup(group)) return false;
        // Notes alone do not make a plan: when everything was skipped or found done already, the
        // run fails, and the notes are emptied with the plan.
        if (plan_.rebuilds.empty() && plan_.files.empty() && plan_.deletes.empty())
            return fail(trUtf8("the package changes nothing in this game folder"));
        return true;
    }

private:
    // The instructions point into the package, which must stay unchanged during the run. They keep
    // the package's order, on which successive text edits of one file depend.
    struct Group {
        std::string key;  // the outer archive as first written
        std::vector<const Instruction*> instructions;
    };

    static bool isFolder(const fs::path& root, std::string_view rel, bool* isLink = nullptr) {
        platform::ResolveOptions options;
        options.refuseLinks = true;
        options.allowNew = false;
        const platform::Resolution r = platform::resolvePath(root, rel, options);
        if (isLink) *isLink = r.link;
        return r.exists() && r.isFolder;
    }

    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

    // A work file that cannot be removed is passed over, so the message stays that of the real
    // failure. The return value is always false, which lets a step end with a single return
    // statement.
    bool fail(std::string message) {
        error_ = std::move(message);
        std::error_code ec;
        for (const fs::path& file : madeFiles_) fs::remove(file, ec);
        madeFiles_.clear();
        plan_ = WritePlan{};
        return false;
    }

    // Expects a path that has already gone through mapToModsFolder. A target under "mods/" needs a
    // real mods folder and is then accepted without the question whether it is one of the game's
    // own files; the other targets are asked that.
    bool checkTarget(const std::string& target) {
        if (!isSafeRelativePath(target)) return fail(trUtf8("the target is not allowed: ") + target);
        if (toLower(target.substr(0, 5)) == "mods/") {
            // Asked before the test for a missing folder, so that a link is named as the reason.
            if (modsIsLink_)
                return fail(trUtf8("the package changes the game's archives, and the game folder's mods folder is a "
                                   "link, which the program does not follow"));
            if (!hasModsFolder_)
                return fail(trUtf8("the package changes the game's archives, and the game folder has no mods folder"));
            return true;
        }
        if (isGameOwnFile(target)) return fail(trUtf8("the package would change one of the game's own files: ") + target);
        return true;
    }

    // The package's own file at `source`: a regular file, no link on the way.
    bool packageFile(const std::string& source, Probe& found) {
        found = probe(packageFolder_, source);
        if (found.state != Probe::file) return fail(trUtf8("the package lacks the file ") + source);
        return true;
    }

    void makeWorkFolder() {
        std::error_code ec;
        fs::create_directories(workFolder_, ec);  // a failure shows as a failed write
    }

    // The layer's calls return an error code, so a condition that holds means failure here. The
    // number is raised before use, which makes the first file text_1.txt. The file is listed in
    // madeFiles_ as soon as it exists, so that fail removes it even when the writing breaks off.
    bool writeTextCopy(const std::string& bytes, fs::path& written) {
        makeWorkFolder();
        written = workFolder_ / ("text_" + std::to_string(++textNumber_) + ".txt");
        platform::removeFile(written);  // an older copy of that name is replaced
        platform::UniqueFd fd;
        if (layer_.createNew(written, fd)) return false;
        madeFiles_.push_back(written);
        if (!bytes.empty() && layer_.writeAt(fd.get(), 0, bytes.data(), bytes.size())) return false;
        if (layer_.close(fd)) return false;
        return true;
    }

    // Plans a loose file at once, but only files an archive instruction under its outer archive.
    // True is also returned for an instruction that leaves nothing but a note.
    bool firstPass(const Instruction& ins) {
        if (cancelled()) return fail(trUtf8("Cancelled."));
        if (ins.kind == Instruction::kDefragment) {
            plan_.notes.push_back(describeInstruction(ins) + trUtf8(" - skipped, it changes no content"));
            return true;
        }
        // These kinds stop the whole package instead of being skipped. The range test also catches
        // a value outside the known kinds, which the switch below would otherwise take for a text
        // edit.
        if (ins.kind == Instruction::kXmlEdit || ins.kind == Instruction::kUnknown || ins.kind < 0 ||
            ins.kind > Instruction::kUnknown)
            return fail(describeInstruction(ins));
        if (!ins.archive.empty()) {
            // The part before the first ">" is the outer archive: "update/a.rpf>b.rpf" goes to the
            // group of "update/a.rpf", and a name without ">" is taken whole. Spellings that
            // differ only in case share one group, which keeps the first spelling as its key.
            const std::string outer = ins.archive.substr(0, ins.archive.find('>'));
            const std::string key = toLower(outer);
            auto it = groupIndex_.find(key);
            if (it == groupIndex_.end()) {
                it = groupIndex_.emplace(key, groups_.size()).first;
                groups_.push_back(Group{outer, {}});
            }
            groups_[it->second].instructions.push_back(&ins);
            return true;
        }

        const std::string target = mapToModsFolder(ins.path);
        if (!checkTarget(target)) return false;
        // Any second instruction on the same loose file is refused, even a second text edit,
        // because each one is planned from the file as it stands in the game folder. Inside
        // archives text edits may follow one another.
        if (!looseTargets_.insert(toLower(target)).second)
            return fail(trUtf8("the package changes the same file twice: ") + target);
        const Probe there = probe(gameDir_, target);
        if (there.state == Probe::link) return fail(trUtf8("the target is a link: ") + target);
        if (there.state == Probe::refused) return fail(trUtf8("the target is not allowed: ") + target);

        switch (ins.kind) {
            case Instruction::kAdd: {
                Probe source;
                if (!packageFile(ins.source, source)) return false;
                // Nothing is copied: the plan names the package's own file, which must therefore
                // still be there when the plan is carried out.
                plan_.files.push_back(LooseFile{target, source.path, there.state != Probe::missing});
                return true;
            }
            case Instruction::kDelete:
                // An absent file is the wanted result, so it gives a note and no failure.
                if (there.state == Probe::missing) {
                    plan_.notes.push_back(trUtf8("Already removed: ") + target);
                    return true;
                }
                if (there.state != Probe::file) return fail(trUtf8("the target is not a file: ") + target);
                plan_.deletes.push_back(target);
                return true;
            default: {  // text edit
                std::string content;
                if (there.state != Probe::file || !readCapped(there.path, kMaxTextEditBytes, content))
                    return fail(trUtf8("the file to edit is not in the game folder: ") + target);
                std::string result, problem;
                if (!applyTextInstructions(content, ins.edits, result, problem, &plan_.notes))
                    return fail(describeInstruction(ins) + ": " + problem);
                // An edit without effect adds no file to the plan, so a text that is already as
                // wanted is not written again.
                if (result == content) {
                    plan_.notes.push_back(describeInstruction(ins) + trUtf8(" - already as in the package"));
                    return true;
                }
                fs::path copy;
                if (!writeTextCopy(result, copy)) return fail(trUtf8("could not write to the work folder"));
                plan_.files.push_back(LooseFile{target, copy, true});
                return true;
            }
        }
    }

    // Turns the instructions on one outer archive into a list of changes and builds the new
    // archive from all of them in one go. The plan receives the rebuild as the last step, after it
    // was verified and hashed.
    bool planGroup(const Group& group) {
        if (cancelled()) return fail(trUtf8("Cancelled."));
        const std::string& key = group.key;
        if (!isArchiveName(key)) return fail(trUtf8("not an archive: ") + key);
        const std::string target = mapToModsFolder(key);
        if (!checkTarget(target)) return false;
        // Two spellings of one archive (update/x.rpf and mods/update/x.rpf)
        // would give two rebuilds of one file, the second losing the first's changes.
        if (!archiveTargets_.insert(toLower(target)).second)
            return fail(trUtf8("the package changes the same file twice: ") + target);
        // The loose pass is complete by now, so this finds an archive that is both added whole and
        // changed inside, whatever the order in the package. The two cannot be combined, since the
        // rebuild would start from the old archive.
        if (looseTargets_.count(toLower(target)) != 0)
            return fail(trUtf8("the package both adds and changes the archive ") + key);

        // For the key "update/x.rpf" the target is "mods/update/x.rpf". A copy that stands at the
        // target is the source; without one the original is read and the result becomes a new file
        // under mods; with neither, the package must ask for the archive to be created. The order
        // matters: starting from the original while a copy exists would lose the changes already
        // made in that copy.
        const Probe atTarget = probe(gameDir_, target);
        const Probe atKey = probe(gameDir_, key);
        if (atTarget.state == Probe::link || atKey.state == Probe::link)
            return fail(trUtf8("the archive is a link: ") + key);

        ArchiveRebuild rebuild;
        rebuild.archive = key;
        rebuild.target = target;
        std::uint64_t sourceSize = 0;
        if (atTarget.state == Probe::file) {
            rebuild.source = atTarget.path;
            sourceSize = atTarget.size;
        } else if (atTarget.state != Probe::missing) {
            return fail(trUtf8("not an archive: ") + target);
        } else if (atKey.state == Probe::file) {
            rebuild.source = atKey.path;
            rebuild.newTarget = true;
            sourceSize = atKey.size;
        } else if (createArchives_.count(toLower(key)) != 0) {
            rebuild.newTarget = true;
            rebuild.createdNew = true;
        } else {
            return fail(trUtf8("the archive is not in the game folder: ") + key);
        }

        std::vector<rpf::FileChange> changes;
        // Runs parallel to changes, so each push to one needs a push to the other.
        std::vector<bool> textEdited;  // per change: made by a text edit
        // Leads from the lower-case path to the index in changes; this is how a second instruction
        // on the same path is noticed.
        std::unordered_map<std::string, std::size_t> changeAt;
        std::uint64_t packageBytes = 0;
        std::unique_ptr<ChainCache> cache;
        if (!rebuild.createdNew) cache = std::make_unique<ChainCache>(rebuild.source);

        for (const Instruction* insPtr : group.instructions) {
            const Instruction& ins = *insPtr;
            std::vector<std::string> chain = splitAt(ins.archive, '>');
            // Drops the outer archive, which the group already stands for: "x.rpf>a/b.rpf" leaves
            // the chain "a/b.rpf".
            chain.erase(chain.begin());
            bool creating = rebuild.createdNew;
            // Stays null when the archive that the instruction names does not exist yet. The entry
            // is then null too: an add counts as new, a delete as already done, and a text edit
            // fails.
            const RpfReader* innermost = nullptr;
            if (!creating) {
                const ChainCache::Chain& opened = cache->get(chain);
                if (opened.result == kChainEncrypted)
                    return fail(trUtf8("the archive is encrypted (a Rockstar original) and cannot be changed here: ") +
                                ins.archive);
                if (opened.result == kChainUnreadable)
                    return fail(trUtf8("the archive could not be read: ") + ins.archive);
                if (opened.result == kChainMissing) {
                    // Names the chain up to the level that was not found, to look it up among the
                    // archives the package creates: for "x.rpf>a.rpf>b.rpf" with a.rpf missing,
                    // the index is 0 and the name is "x.rpf>a.rpf".
                    std::string name = key;
                    for (std::size_t i = 0; i <= opened.index && i < chain.size(); ++i) name += ">" + chain[i];
                    if (createArchives_.count(toLower(name)) == 0)
                        return fail(trUtf8("the archive is not there: ") + ins.archive);
                    creating = true;
                } else {
                    innermost = &opened.readers.back();
                }
            }
            // The chain is flattened into one path below, and splitChangePath finds the archive
            // borders again only by the ending ".rpf"; an element without it would be read back as
            // a folder.
            for (const std::string& element : chain)
                if (!isArchiveName(element)) return fail(trUtf8("not an archive: ") + element);
            std::string entryPath;
            for (const std::string& element : chain) entryPath += element + "/";
            entryPath += ins.path;
            const std::string changeKey = toLower(entryPath);

            const RpfEntry* entry = innermost != nullptr ? innermost->findEntry(ins.path) : nullptr;
            if (entry != nullptr && entry->isFolder())
                return fail(trUtf8("the target is a folder in the archive: ") + entryPath);
            const auto existing = changeAt.find(changeKey);
            const std::string where = ins.path + trUtf8(" in ") + ins.archive;

            if (ins.kind == Instruction::kAdd) {
                // Any change recorded for the path refuses the add. A delete that found nothing is
                // not recorded, so an add after it is accepted.
                if (existing != changeAt.end())
                    return fail(trUtf8("the package changes the same file twice: ") + entryPath);
                Probe source;
                if (!packageFile(ins.source, source)) return false;
                packageBytes += source.size;
                changeAt.emplace(changeKey, changes.size());
                rpf::FileChange change;
                change.path = entryPath;
                change.source = source.path;
                changes.push_back(std::move(change));
                textEdited.push_back(false);
                rebuild.changes.push_back((entry != nullptr ? trUtf8("Replace ") : trUtf8("Add ")) + where);
            } else if (ins.kind == Instruction::kDelete) {
                if (existing != changeAt.end())
                    return fail(trUtf8("the package changes the same file twice: ") + entryPath);
                if (entry != nullptr) {
                    changeAt.emplace(changeKey, changes.size());
                    rpf::FileChange change;
                    change.path = entryPath;
                    change.removed = true;
                    changes.push_back(std::move(change));
                    textEdited.push_back(false);
                    rebuild.changes.push_back(trUtf8("Delete ") + where);
                } else {
                    plan_.notes.push_back(trUtf8("Already removed: ") + where);
                }
            } else {  // text edit
                std::string content;
                // The first edit of a file starts from the archive's content, a later one from the
                // result of the edit before it, because the archive on disk still holds the old
                // text. A file that the package itself adds or deletes cannot be edited as well.
                if (existing == changeAt.end()) {
                    std::vector<std::uint8_t> data;
                    // Both sizes are tested before the data is read, so a small packed entry with
                    // a large content is refused without unpacking it.
                    if (entry == nullptr || !entry->isFile() ||
                        std::max(entry->size, entry->uncompressedSize) > kMaxTextEditBytes ||
                        !innermost->readFileData(*entry, data))
                        return fail(trUtf8("the file to edit is not in the archive: ") + where);
                    content.assign(data.begin(), data.end());
                } else {
                    if (!textEdited[existing->second])
                        return fail(trUtf8("the package changes the same file twice: ") + entryPath);
                    const std::vector<std::uint8_t>& data = changes[existing->second].data;
                    content.assign(data.begin(), data.end());
                }
                std::string result, problem;
                if (!applyTextInstructions(content, ins.edits, result, problem, &plan_.notes))
                    return fail(describeInstruction(ins) + ": " + problem);
                // A later edit goes into the change that exists already, so the file is written
                // once with the sum of its edits. This happens even when the text stayed the same;
                // only a first edit without effect is left out.
                if (existing != changeAt.end()) {
                    changes[existing->second].data.assign(result.begin(), result.end());
                    rebuild.changes.push_back(describeInstruction(ins));
                } else if (result == content) {
                    plan_.notes.push_back(describeInstruction(ins) + trUtf8(" - already as in the package"));
                } else {
                    changeAt.emplace(changeKey, changes.size());
                    rpf::FileChange change;
                    change.path = entryPath;
                    change.data.assign(result.begin(), result.end());
                    changes.push_back(std::move(change));
                    textEdited.push_back(true);
                    rebuild.changes.push_back(describeInstruction(ins));
                }
            }
        }
        // Releases the readers on the source before it is copied. The pointers into them were
        // local to the loop, so nothing refers to the cache any more.
        cache.reset();

        // Reached when each deletion and edit was found done already. No work file has been made
        // for this archive, so there is nothing to remove.
        if (changes.empty()) {
            plan_.notes.push_back(trUtf8("Nothing to change in ") + key);
            return true;
        }

        // Reckons with the old archive in full, the added files and a fixed margin: a source of
        // 100 MB with added files of 5 and 3 MB asks for 108 MB plus the margin, while a new
        // archive has no source to count. Work files of earlier groups have already lowered the
        // free space, so each archive is tested against what is left.
        const std::uint64_t needed = kRebuildMarginBytes + (rebuild.createdNew ? 0 : sourceSize) + packageBytes;
        makeWorkFolder();
        std::uint64_t available = 0;
        if (platform::freeSpaceOf(workFolder_, available) || available < needed)
            return fail(trUtf8("there is not enough free space to rebuild ") + key);

        rebuild.workFile = workFolder_ / ("archive_" + std::to_string(++archiveNumber_) + ".rpf");
        // Listed before the building starts, so that a file left half written by a failed or
        // cancelled build is removed as well.
        madeFiles_.push_back(rebuild.workFile);
        std::string problem;
        std::vector<std::string> warnings;
        const bool built =
            rebuild.createdNew
                ? rpf::createArchive(rebuild.workFile, changes, problem, cancel_, &warnings, &layer_)
                : rpf::copyWithChanges(rebuild.source, changes, rebuild.workFile, problem, cancel_, &warnings, &layer_);
        if (!built) return fail(trUtf8("the archive could not be rebuilt: ") + key + " (" + problem + ")");
        for (const std::string& warning : warnings) plan_.warnings.push_back(key + ": " + warning);

        std::string verifyError;
        // Verified before it is hashed, so that the SHA-256 in the plan belongs to an archive
        // whose changes were checked. An empty hash is treated as a failed read.
        if (!verifyRebuiltArchive(rebuild.workFile, changes, verifyError)) return fail(verifyError);
        rebuild.sha256 = sha256FileHex(rebuild.workFile);
        platform::FileStatus st;
        if (rebuild.sha256.empty() || platform::statPath(rebuild.workFile, st, platform::Follow::yes) != 0)
            return fail(trUtf8("the rebuilt archive could not be read back"));
        rebuild.size = st.size;
        plan_.rebuiltBytes += rebuild.size;
        plan_.rebuilds.push_back(std::move(rebuild));
        return true;
    }

    const Package& package_;
    const fs::path& packageFolder_;
    const fs::path& gameDir_;
    const fs::path& workFolder_;
    WritePlan& plan_;
    std::string& error_;
    const std::atomic<bool>* cancel_;
    WorkFileLayer layer_;

    bool hasModsFolder_ = false;
    bool modsIsLink_ = false;
    // Holds outer archives and nested ones alike, the latter in the form "outer>nested".
    std::unordered_set<std::string> createArchives_;  // lower-cased
    std::unordered_set<std::string> looseTargets_;    // lower-cased
    std::unordered_set<std::string> archiveTargets_;  // lower-cased
    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> groupIndex_;  // lower-cased key -> group
    std::vector<fs::path> madeFiles_;  // every work file of this run
    int textNumber_ = 0;
    int archiveNumber_ = 0;
};

}  // namespace

// Judges by the first path segment alone: "update/x.rpf" becomes "mods/update/x.rpf" and
// "x64a.rpf" becomes "mods/x64a.rpf", while "scripts/a.dll" stays as it is. A path that begins
// with "mods/" in whatever case is returned unchanged, so mapping twice gives the same as mapping
// once.
std::string mapToModsFolder(std::string_view path) {
    const std::string lower = toLower(std::string(path));
    if (lower.rfind("mods/", 0) == 0) return std::string(path);
    const std::string first = lower.substr(0, lower.find('/'));
    if (isArchiveName(first) || first == "update" || first == "x64") return "mods/" + std::string(path);
    return std::string(path);
}

// The length test comes first, since the subtraction would wrap around for a shorter name. Case
// does not count, and ".rpf" alone is an archive name too.
bool isArchiveName(std::string_view segment) {
    return segment.size() >= 4 && toLower(std::string(segment.substr(segment.size() - 4))) == ".rpf";
}

// Returns the first match as a pointer into the list, good only while the list lives unchanged, or
// null when there is none.
const std::string* findPathNoCase(const std::vector<std::string>& list, std::string_view path) {
    const std::string wanted = toLower(std::string(path));
    for (const std::string& entry : list)
        if (toLower(entry) == wanted) return &entry;
    return nullptr;
}

// Opens the outer archive and then each nested one through the reader before it. When it stops
// early, index is the element it was at: for the chain a.rpf, b.rpf with b.rpf missing it is 1,
// and readers holds the outer archive and a.rpf. With kChainOpen the last reader is the innermost
// archive; an encrypted archive at whatever level ends the opening.
int openArchiveForPlan(const fs::path& archiveFile, const std::vector<std::string>& chain,
                       std::vector<RpfReader>& readers, std::size_t& index) {
    readers.clear();
    index = 0;
    RpfReader outer;
    if (!outer.open(archiveFile)) return kChainUnreadable;
    if (outer.isEncrypted()) return kChainEncrypted;
    readers.push_back(std::move(outer));
    for (std::size_t i = 0; i < chain.size(); ++i) {
        index = i;
        // Looked up anew in each pass: the push at the end can move the readers, so no reference
        // into the vector is kept across it.
        const RpfEntry* entry = readers.back().findEntry(chain[i]);
        if (entry == nullptr) return kChainMissing;
        if (!entry->isFile()) return kChainUnreadable;
        RpfReader nested;
        if (!readers.back().openNested(*entry, nested)) return kChainUnreadable;
        if (nested.isEncrypted()) return kChainEncrypted;
        readers.push_back(std::move(nested));
    }
    return kChainOpen;
}

// Reads a file whole with no limit on its size, in contrast to readCapped. After a failure bytes
// is empty, also when the reading breaks off in the middle; an empty file gives true.
bool readFile(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int err = 0;
    platform::UniqueFd fd = platform::openPath(path, platform::Open::read | platform::Open::nonBlocking, err);
    if (!fd) return false;
    platform::FileStatus st;
    if (platform::statFd(fd.get(), st) != 0 || !st.isFile()) return false;
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
        const std::int64_t n = platform::readSome(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            bytes.clear();
            return false;
        }
        if (n == 0) return true;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
}

// Holds a rebuilt archive against the changes it was built from: first its structure, then change
// by change. Entries that no change names are not compared with the source archive here.
bool verifyRebuiltArchive(const fs::path& workFile, const std::vector<rpf::FileChange>& changes, std::string& error) {
    error.clear();
    {
        RpfReader outer;
        if (!outer.open(workFile) || outer.isEncrypted()) {
            error = trUtf8("the rebuilt archive could not be read back");
            return false;
        }
        const RpfReader::IntegrityReport report = outer.integrityReport();
        if (report.status == 2 || !report.errors.empty()) {
            error = trUtf8("the rebuilt archive has a structure error: ") +
                    (report.errors.empty() ? std::string() : report.errors.front());
            return false;
        }
    }
    ChainCache cache(workFile);
    std::vector<std::string> chain;
    std::string inner;
    std::vector<std::uint8_t> data;
    for (const rpf::FileChange& change : changes) {
        // Reverses the flattening done in planGroup, so that each file is looked up in the nested
        // archive that should hold it. That archive must open even when the change is a removal.
        splitChangePath(change.path, chain, inner);
        const auto& opened = cache.get(chain);
        if (opened.result != kChainOpen) {
            error = trUtf8("the rebuilt archive could not be read back at ") + change.path;
            return false;
        }
        const RpfReader& reader = opened.readers.back();
        const RpfEntry* entry = reader.findEntry(inner);
        if (change.removed) {
            if (entry != nullptr) {
                error = trUtf8("a removed file is still in the rebuilt archive: ") + change.path;
                return false;
            }
            continue;
        }
        if (entry == nullptr || entry->isFolder()) {
            error = trUtf8("a file is missing in the rebuilt archive: ") + change.path;
            return false;
        }
        // For a resource entry only the presence is proved; its bytes are not compared.
        if (entry->isResource()) continue;
        const bool read = reader.readFileData(*entry, data);
        bool same = false;
        // An empty source marks a change whose content lies in memory, as a text edit leaves it.
        // Otherwise the package's file is read again and compared piece by piece.
        if (change.source.empty()) {
            same = read && data == change.data;
        } else {
            // A failed read from the archive counts as different content, so the text about the
            // package file appears only when that file itself cannot be read.
            const int compared = read ? compareWithFile(change.source, data) : 0;
            if (compared < 0) {
                error = trUtf8("the package file could not be read: ") + change.source.string();
                return false;
            }
            same = compared == 1;
        }
        if (!same) {
            error = trUtf8("a file in the rebuilt archive does not have the package's content: ") + change.path;
            return false;
        }
    }
    return true;
}

// The null at the end selects the system's file layer.
bool applyPackage(const Package& package, const fs::path& packageFolder, const fs::path& gameDir,
                  const fs::path& workFolder, WritePlan& plan, std::string& error, const std::atomic<bool>* cancel) {
    return detail::applyPackageWith(package, packageFolder, gameDir, workFolder, plan, error, cancel, nullptr);
}

namespace detail {
// Lets the caller supply the file layer for the work files; flushes are still left out, as the
// Applier wraps it. The Applier keeps references to these arguments and lives only for this call.
bool applyPackageWith(const Package& package, const fs::path& packageFolder, const fs::path& gameDir,
                      const fs::path& workFolder, WritePlan& plan, std::string& error,
                      const std::atomic<bool>* cancel, rpf::FileLayer* layer) {
    Applier applier(package, packageFolder, gameDir, workFolder, plan, error, cancel, layer);
    return applier.run();
}
}  // namespace detail

}  // namespace oiv
