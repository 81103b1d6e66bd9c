#include "txn/journal_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <typeinfo>

#include "txn/canonical_json.h"
#include "txn/tx_records.h"

namespace txjournal {

namespace {

std::atomic<long long> settleNanoseconds{3000000000LL};

long long nowNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

bool JournalCache::FileMark::operator==(const FileMark& other) const {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
           changed == other.changed;
}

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

bool JournalCache::markOf(const std::filesystem::path& path, FileMark& mark) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.size = static_cast<unsigned long long>(st.st_size);
    mark.modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    mark.changed = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

bool JournalCache::absent(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

JournalInfo JournalCache::open(fileops::FileOps& ops, const std::filesystem::path& gameFolder, const std::string& id) {
    // Marks taken before the files are read: a file changed meanwhile shows
    // other marks next time and is judged again.
    Kept now;
    const bool marked = isValidId(id) && markOf(planPath(gameFolder, id), now.plan) &&
                        markOf(statePath(gameFolder, id), now.state) &&
                        absent(withNewSuffix(planPath(gameFolder, id))) &&
                        absent(withNewSuffix(statePath(gameFolder, id)));
    const long long settledBefore = nowNanoseconds() - settleNanoseconds.load();
    const bool settled = marked && now.plan.changed < settledBefore && now.state.changed < settledBefore;
    const auto it = kept_.find(id);
    if (marked && it != kept_.end() && it->second.plan == now.plan && it->second.state == now.state) {
        ++reused_;
        return it->second.info;
    }
    ++judged_;
    JournalInfo info = Journal::open(ops, gameFolder, id);
    // With both files present and nothing pending, the judgement rests on the
    // two files alone, unless reading them failed.
    const bool fromFiles = info.kind == JournalKind::present ||
                           (info.kind == JournalKind::damaged && info.damage != Damage::unreadable);
    if (settled && fromFiles) {
        now.info = info;
        kept_[id] = std::move(now);
    } else if (it != kept_.end()) {
        kept_.erase(it);
    }
    return info;
}

void JournalCache::setSettleTime(long long nanoseconds) { settleNanoseconds.store(nanoseconds); }

void JournalCache::keepOnly(const std::unordered_set<std::string>& ids) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (ids.count(it->first) == 0) it = kept_.erase(it);
        else ++it;
    }
}

}  // namespace txjournal
