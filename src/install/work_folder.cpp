/*
 * Ties the life of a held folder on disk to an object, whose destructor removes it. Callers that
 * want just a path go through a mutex-guarded registry, which owns the object under its path
 * string until release or normal process exit. Folders left by killed runs are swept separately,
 * across several kinds.
 */
#include "install/work_folder.h"

#include <map>
#include <mutex>
#include <string>

#include "foundation/helpers.h"
#include "foundation/langpacks.h"
#include "platform/heldfolder.h"
#include "platform/userdirs.h"
#include "rpf/rpf_writer.h"

namespace installer {
namespace {

constexpr const char* kPrefix = "vintrel_install_";

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::unique_ptr<WorkFolder>>& registry() {
    static std::map<std::string, std::unique_ptr<WorkFolder>> r;
    return r;
}

}  // namespace

struct WorkFolder::Held {
    platform::HeldFolder folder;
};

WorkFolder::WorkFolder() = default;
WorkFolder::~WorkFolder() { remove(); }

bool WorkFolder::make() {
    // An object owns one folder at most, so a repeated call deletes the earlier one even if making
    // the new one then fails.
    remove();
    auto held = std::make_unique<Held>();
    // A true result means failure; path_ and held_ are still empty then.
    if (held->folder.makeInWorkRoot(std::string(kPrefix) + makeTimestamp() + "_")) return false;
    path_ = held->folder.path();
    held_ = std::move(held);
    return true;
}

void WorkFolder::remove() {
    held_.reset();  // removes the folder, then drops the hold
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
    // Declared outside the locked block, so the folder is deleted after the mutex is released and
    // a large tree doesn't hold up other callers.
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
    // Every kind of work folder in the work root, by the one rule: a folder
    // that no process holds is a leftover.
    int removed = platform::removeUnheldFolders(root, kPrefix);
    removed += rpf::removeLeftoverWorkFolders();
    removed += removeLeftoverLanguagePackFolders();
    return removed;
}

}  // namespace installer
