#include "install/work_folder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <vector>
#include <mutex>
#include <string>

#include "foundation/helpers.h"
#include "platform/filelock.h"
#include "platform/userdirs.h"

namespace installer {
namespace {

constexpr const char* kPrefix = "vintrel_";
constexpr const char* kHeldName = ".held";

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::unique_ptr<WorkFolder>>& registry() {
    static std::map<std::string, std::unique_ptr<WorkFolder>> r;
    return r;
}

void removeTree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // never follows links inside
}

// Whether the process whose id is in a work folder's name
// ("vintrel_<date>_<time>_<pid>_XXXXXX") still runs; true when it cannot be told.
bool makerAlive(const std::string& name) {
    std::size_t end = name.rfind('_');
    if (end == std::string::npos || end == 0) return true;
    const std::size_t start = name.rfind('_', end - 1);
    if (start == std::string::npos) return true;
    const std::string digits = name.substr(start + 1, end - start - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return true;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0) return true;
    return !(::kill(pid, 0) != 0 && errno == ESRCH);
}

}  // namespace

struct WorkFolder::Held {
    platform::FileLock lock;
};

WorkFolder::WorkFolder() = default;
WorkFolder::~WorkFolder() { remove(); }

bool WorkFolder::make() {
    remove();
    const std::string prefix = std::string(kPrefix) + makeTimestamp() + "_" + std::to_string(::getpid()) + "_";
    std::filesystem::path folder;
    if (platform::makePrivateWorkFolder(prefix, folder)) return false;
    std::error_code ec;
    auto held = std::make_unique<Held>();
    held->lock = platform::FileLock::tryAcquire(folder / kHeldName, ec, 0600);
    if (ec) {
        removeTree(folder);
        return false;
    }
    path_ = folder;
    held_ = std::move(held);
    return true;
}

void WorkFolder::remove() {
    if (path_.empty()) return;
    removeTree(path_);
    held_.reset();
    path_.clear();
}

std::filesystem::path makeWorkFolder() {
    auto folder = std::make_unique<WorkFolder>();
    if (!folder->make()) return {};
    std::filesystem::path p = folder->path();
    std::lock_guard<std::mutex> guard(registryMutex());
    registry()[p.string()] = std::move(folder);
    return p;
}

void releaseWorkFolder(const std::filesystem::path& folder) {
    std::unique_ptr<WorkFolder> owned;
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        auto it = registry().find(folder.string());
        if (it == registry().end()) return;
        owned = std::move(it->second);
        registry().erase(it);
    }
}

int removeStaleWorkFolders() {
    std::filesystem::path root;
    if (platform::workRoot(root)) return 0;
    int removed = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> candidates;
    for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code sec;
        if (!std::filesystem::is_directory(it->symlink_status(sec))) continue;
        if (it->path().filename().string().rfind(kPrefix, 0) != 0) continue;
        candidates.push_back(it->path());
    }
    for (const auto& folder : candidates) {
        // A folder whose lock file is not there yet is still being made,
        // unless the process named in it has ended.
        std::error_code xec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kHeldName, xec))) {
            if (makerAlive(folder.filename().string())) continue;
            removeTree(folder);
            ++removed;
            continue;
        }
        std::error_code lec;
        platform::FileLock probe = platform::FileLock::tryAcquire(folder / kHeldName, lec, 0600);
        if (lec) continue;  // held by a live run (or not ours to judge)
        removeTree(folder);
        ++removed;
    }
    return removed;
}

}  // namespace installer
