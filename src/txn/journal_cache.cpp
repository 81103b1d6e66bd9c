#include "txn/journal_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "txn/canonical_json.h"
#include "txn/journal_read_ahead.h"
#include "txn/plan_rules.h"
#include "txn/tx_records.h"
#include "platform/folder_entries.h"
#include "platform/fs.h"

namespace txjournal {

namespace {

std::atomic<long long> settleNanoseconds{3000000000LL};
std::atomic<std::size_t> storeThreshold{32};

// The program's writes to journal folders and registers: `writes` goes up at
// the start and at the end of each, `writing` counts those under way. A read
// that saw an even count with none under way and sees the same count at its
// end ran while nothing was written.
std::atomic<unsigned long long> writes{0};
std::atomic<int> writing{0};

long long nowNanoseconds() {
    return static_cast<long long>(platform::nowNs());
}

}  // namespace

JournalCache* JournalCache::forFolder(fileops::FileOps& ops, const std::filesystem::path& gameFolder) {
    if (typeid(ops) != typeid(fileops::WindowsFileOps)) return nullptr;
    static std::mutex mapMutex;
    static std::map<std::string, std::unique_ptr<JournalCache>> caches;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(gameFolder, ec);
    const std::string key = (ec ? gameFolder : absolute).lexically_normal().string();
    std::lock_guard<std::mutex> lock(mapMutex);
    auto& cache = caches[key];
    if (!cache) cache = std::make_unique<JournalCache>();
    return cache.get();
}

bool JournalCache::listNames(int folderFd, std::string& buffer, std::vector<std::string_view>& names) {
    buffer.clear();
    names.clear();
    std::vector<std::size_t> ends;
    const bool ok = platform::forEachFolderEntry(folderFd, [&](std::string_view name, platform::FileType) {
        buffer.append(name);
        ends.push_back(buffer.size());
    }) == 0;
    names.reserve(ends.size());
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        names.emplace_back(buffer.data() + start, end - start);
        start = end;
    }
    return ok;
}

bool JournalCache::markOf(int folderFd, std::string_view id, const char* ending, FileMark& mark) {
    return markAt(folderFd, id, ending, name_, mark);
}

bool JournalCache::markAt(int folderFd, std::string_view id, const char* ending, std::string& name, FileMark& mark) {
    name.assign(id).append(ending);
    platform::FileStatus st;
    if (platform::statAt(folderFd, name, st, platform::Follow::no) != 0 || !st.isFile()) return false;
    mark.device = st.device;
    mark.inode = st.inode;
    mark.size = static_cast<unsigned long long>(st.size);
    mark.modified = st.modifiedNs;
    mark.changed = st.changedNs;
    return true;
}

namespace {

// Both files listed and nothing pending: the only journals whose judgement
// can rest on the two files alone.
bool isComplete(std::string_view id, const JournalCache::Listed& listed) {
    return listed.plan && listed.state && !listed.pending && isValidId(id);
}

}  // namespace

bool JournalCache::wantsReadAhead(std::string_view id, const Listed& listed) const {
    if (!isComplete(id, listed)) return false;
    if (holds_ > 0 && held_.find(id) != held_.end()) return false;
    // A judgement of the file needs only a look at both files.
    return kept_.find(id) == kept_.end() && stored_.find(id) == stored_.end();
}

void JournalCache::markFrom(const fileops::OpenedFile& opened, FileMark& mark) {
    mark.device = opened.device;
    mark.inode = opened.inode;
    mark.size = opened.size;
    mark.modified = opened.modified;
    mark.changed = opened.changed;
}

std::shared_ptr<const JournalInfo> JournalCache::open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string_view id,
                               int folderFd, const Listed& listed, GameFolderLooks& looks, ReadAhead* ahead) {
    const bool complete = isComplete(id, listed);
    if (holds_ > 0) {
        const auto held = held_.find(id);
        if (held != held_.end()) {
            if (complete) {
                held->second.reading = readings_;
                // Its kept judgement, if any, stays for after the hold.
                if (held->second.kept) held->second.kept->reading = readings_;
                ++reused_;
                return held->second.info;
            }
            held_.erase(held);
        }
    }
    ++examined_;
    // A judgement of the file, taken by restoreListed when its journal
    // showed its marks and its paths passed; otherwise judged afresh.
    if (const auto stored = stored_.find(id); stored != stored_.end()) {
        Kept restored{stored->second.plan, stored->second.state, std::move(stored->second.restored), readings_};
        stored_.erase(stored);
        if (restored.info && complete) {
            ++restored_;
            std::shared_ptr<const JournalInfo> info = restored.info;
            kept_.insert_or_assign(std::string(id), std::move(restored));
            return info;
        }
    }
    // Marks taken before the files are read: a file changed meanwhile shows
    // other marks next time and is judged again. Files read ahead were
    // marked by what opening them showed, before they were read.
    Kept now;
    if (ahead && !(complete && ahead->ready)) ahead = nullptr;
    bool marked = false;
    if (ahead) {
        markFrom(ahead->planOpened, now.plan);
        markFrom(ahead->stateOpened, now.state);
        marked = true;
    } else {
        marked = complete && markOf(folderFd, id, ".plan.json", now.plan) &&
                 markOf(folderFd, id, ".state.json", now.state);
    }
    const auto it = kept_.find(id);
    if (marked && it != kept_.end() && it->second.plan == now.plan && it->second.state == now.state) {
        it->second.reading = readings_;
        ++reused_;
        return it->second.info;
    }
    // Times at least this old cannot hide a change made after the files
    // were read.
    const long long settledBefore = (ahead ? ahead->started : nowNanoseconds()) - settleNanoseconds.load();
    const bool settled = marked && now.plan.changed < settledBefore && now.state.changed < settledBefore;
    ++judged_;
    Journal::Known known;
    known.looks = &looks;
    // The marks show both files regular, the listing no pending file.
    known.plainFiles = marked;
    known.folderFd = folderFd;
    known.ahead = ahead;
    auto info = std::make_shared<const JournalInfo>(Journal::open(ops, gameFolder, std::string(id), known));
    // With both files present and nothing pending, the judgement rests on the
    // two files alone, unless reading them failed.
    const bool fromFiles = info->kind == JournalKind::present ||
                           (info->kind == JournalKind::damaged && info->damage != Damage::unreadable);
    if (settled && fromFiles) {
        ++freshSinceStore_;
        now.info = info;
        now.reading = readings_;
        if (it != kept_.end()) it->second = std::move(now);
        else kept_.emplace(std::string(id), std::move(now));
    } else if (it != kept_.end()) {
        kept_.erase(it);
    }
    return info;
}

void JournalCache::setSettleTime(long long nanoseconds) { settleNanoseconds.store(nanoseconds); }

void JournalCache::setStoreThreshold(std::size_t judgements) { storeThreshold.store(judgements); }

void JournalCache::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
    held_.clear();
    heldTaken_ = false;
    dropStatus();
    stored_.clear();
    storeBytes_.clear();
    storeRead_ = false;
    freshSinceStore_ = 0;
}

void JournalCache::startReading(const std::filesystem::path& gameFolder, int folderFd) {
    ++readings_;
    // The journal folder the file must name: a file copied from another
    // folder, or left from a journal folder since made again, names another.
    platform::FileStatus st;
    folderKnown_ = platform::statFd(folderFd, st) == 0;
    folderMark_ = FileMark{};
    folderMark_.device = st.device;
    folderMark_.inode = st.inode;
    if (storeRead_ || !folderKnown_) return;
    storeRead_ = true;
    try {
        std::vector<StoredJudgement> judgements;
        if (!readJudgementFile(gameFolder, storeBytes_) || !decodeJudgements(storeBytes_, folderMark_, judgements)) {
            storeBytes_.clear();
            return;
        }
        stored_.reserve(judgements.size());
        for (const StoredJudgement& j : judgements) {
            // Those kept in memory already stand on their own marks.
            if (kept_.find(j.id) != kept_.end()) continue;
            stored_.insert_or_assign(j.id, Stored{j.plan, j.state, j.rest, nullptr});
        }
    } catch (const std::exception&) {
        // Every journal is judged afresh.
        stored_.clear();
        storeBytes_.clear();
    }
}

void JournalCache::restoreListed(const std::filesystem::path& gameFolder, int folderFd,
                                 const std::vector<std::pair<std::string_view, Listed>>& ids) {
    if (stored_.empty()) return;
    std::vector<std::pair<std::string_view, Stored*>> todo;
    for (const auto& [id, listed] : ids) {
        if (!isComplete(id, listed)) continue;
        const auto it = stored_.find(id);
        if (it != stored_.end()) todo.emplace_back(it->first, &it->second);
    }
    const std::filesystem::path folder = journalFolder(gameFolder);
    std::atomic<std::size_t> next{0};
    // Each thread looks at the game folder on its own; each sets only the
    // judgements it took.
    const auto work = [&] {
        GameFolderLooks looks(gameFolder);
        std::string name;
        for (std::size_t i = next.fetch_add(1); i < todo.size(); i = next.fetch_add(1)) {
            const std::string_view id = todo[i].first;
            Stored& stored = *todo[i].second;
            try {
                FileMark plan, state;
                if (!markAt(folderFd, id, ".plan.json", name, plan) || !(plan == stored.plan) ||
                    !markAt(folderFd, id, ".state.json", name, state) || !(state == stored.state))
                    continue;
                auto info = std::make_shared<JournalInfo>();
                info->kind = JournalKind::present;
                info->id = std::string(id);
                if (!decodeJudgement(id, stored.rest, info->planChecksum, info->plan) ||
                    !planPathsStillPass(looks, info->plan))
                    continue;
                name.assign(id).append(".plan.json");
                info->planPath = folder / name;
                name.assign(id).append(".state.json");
                info->statePath = folder / name;
                info->faultPath = info->statePath;
                stored.restored = std::move(info);
            } catch (const std::exception&) {
                // Judged afresh.
            }
        }
    };
    // A long listing's are restored on a few threads beside this one, as
    // journals are read ahead.
    std::vector<std::thread> threads;
    const unsigned workers = ReadAheads::workersFor(todo.size());
    for (unsigned t = 0; t < workers; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
}

void JournalCache::endReading(const std::filesystem::path& gameFolder) {
    // What this reading did not take from the file is not taken later: the
    // judgements kept in memory replace it.
    stored_.clear();
    storeBytes_.clear();
    storeBytes_.shrink_to_fit();
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.reading != readings_) it = kept_.erase(it);
        else ++it;
    }
    if (folderKnown_ && freshSinceStore_ >= std::max<std::size_t>(storeThreshold.load(), 1)) {
        freshSinceStore_ = 0;
        try {
            std::vector<JudgementToStore> judgements;
            judgements.reserve(kept_.size());
            for (const auto& [id, kept] : kept_) judgements.push_back({&kept.plan, &kept.state, kept.info.get()});
            writeJudgementFile(gameFolder, encodeJudgements(folderMark_, judgements));
        } catch (const std::exception&) {
            // The file is never needed.
        }
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.reading != readings_) it = held_.erase(it);
        else ++it;
    }
}

JournalCache::Hold::Hold(JournalCache& cache) : cache_(cache) {
    std::lock_guard<std::mutex> lock(cache_.mutex_);
    if (cache_.holds_++ == 0) {
        cache_.held_.clear();
        cache_.heldTaken_ = false;
        cache_.dropStatus();
    }
}

JournalCache::Hold::~Hold() {
    std::lock_guard<std::mutex> lock(cache_.mutex_);
    if (--cache_.holds_ == 0) {
        cache_.held_.clear();
        cache_.heldTaken_ = false;
        cache_.dropStatus();
    }
}

JournalCache::Writing::Writing() {
    writing.fetch_add(1);
    writes.fetch_add(1);
}

JournalCache::Writing::~Writing() {
    writes.fetch_add(1);
    writing.fetch_sub(1);
}

JournalCache::OwnWrite::OwnWrite(fileops::FileOps& ops, const std::filesystem::path& gameFolder, std::string id)
    : cache_(forFolder(ops, gameFolder)), id_(std::move(id)) {
    writing.fetch_add(1);
    before_ = writes.fetch_add(1);
}

JournalCache::OwnWrite::~OwnWrite() {
    writes.fetch_add(1);
    if (cache_) {
        std::lock_guard<std::mutex> lock(cache_->mutex_);
        // A journal of a finished transaction is taken as it was only while
        // nothing writes it.
        if (!id_.empty()) cache_->held_.erase(id_);
        // The kept status stays only when it was current before this write
        // and no other write of the program started or ended meanwhile.
        if (cache_->status_ && cache_->statusSeen_ == before_ && writes.load() == before_ + 2) {
            cache_->statusSeen_ = before_ + 2;
            if (id_.empty()) cache_->registerWritten_ = true;
            else if (std::find(cache_->written_.begin(), cache_->written_.end(), id_) == cache_->written_.end())
                cache_->written_.push_back(id_);
        } else {
            cache_->dropStatus();
        }
    }
    writing.fetch_sub(1);
}

JournalCache::WritesSeen JournalCache::writesSeen() {
    // Marked while a write is under way: then it never equals a later count.
    const WritesSeen seen = writes.load();
    return writing.load() > 0 ? seen | 1ULL << 63 : seen;
}

bool JournalCache::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holds_ > 0;
}

void JournalCache::dropStatus() {
    status_.reset();
    statusJournals_.reset();
    written_.clear();
    registerWritten_ = false;
}

JournalCache::KeptStatus JournalCache::keptStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    KeptStatus kept;
    if (holds_ == 0 || !status_ || writing.load() > 0 || writes.load() != statusSeen_) return kept;
    kept.status = status_;
    kept.journals = statusJournals_;
    kept.written = written_;
    kept.registerWritten = registerWritten_;
    kept.seen = statusSeen_;
    if (written_.empty() && !registerWritten_) ++statusesReused_;
    else ++statusesUpdated_;
    return kept;
}

void JournalCache::keepStatus(WritesSeen seen, std::shared_ptr<const txregistry::FolderStatus> status,
                              std::shared_ptr<const Journals> journals) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holds_ == 0) return;
    dropStatus();
    if (writing.load() > 0 || writes.load() != seen) return;
    status_ = std::move(status);
    statusJournals_ = std::move(journals);
    statusSeen_ = seen;
}

std::unique_ptr<JournalCache::Hold> JournalCache::hold(fileops::FileOps& ops, const std::filesystem::path& gameFolder) {
    JournalCache* cache = forFolder(ops, gameFolder);
    return cache ? std::make_unique<Hold>(*cache) : nullptr;
}

void JournalCache::takeFinished(std::vector<std::shared_ptr<const JournalInfo>> journals) {
    if (holds_ == 0) return;
    heldTaken_ = true;
    held_.clear();
    for (auto& journal : journals) {
        const auto kept = kept_.find(journal->id);
        std::string id = journal->id;
        held_.emplace(std::move(id), Held{std::move(journal), readings_, kept != kept_.end() ? &kept->second : nullptr});
    }
}

}  // namespace txjournal
