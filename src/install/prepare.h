#pragma once
// Preparation of a mod given as a link, a file or a folder: downloaded,
// unpacked (or copied) into a work folder, or used in place when it is a
// folder, and classified. Nothing
// in the game folder is changed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpf/classify_result.h"

namespace oiv {
struct WritePlan;
}

// What is known of a mod before it is installed.
struct ModInfo {
    int kind = 1;  // 0 mod page, 1 direct download link, 2 local file, 3 local folder
    std::string pageLink;
    std::string downloadLink;
    std::string downloadPage;
    std::string title;
    std::string version;
    std::string author;
    std::string description;
    std::string category;
    std::vector<std::string> tags;
    std::vector<std::string> relatedLinks;
};

// One fetched and classified mod; always held under shared ownership. Its work
// folder (only ever one it made) goes with it.
struct PreparedMod {
    ModInfo info;
    std::filesystem::path workFolder;
    std::filesystem::path contentFolder;
    ClassifyResult classification;
    std::shared_ptr<oiv::WritePlan> stagedPlan;
    std::string stagedName;
    bool stagedIsGameconfig = false;

    PreparedMod() = default;
    ~PreparedMod();
    PreparedMod(const PreparedMod&) = delete;
    PreparedMod& operator=(const PreparedMod&) = delete;

    // Removes the work folder now and clears workFolder.
    void removeWorkFolder();
    // Makes the work folder when there is none; false when it cannot be made.
    bool ensureWorkFolder();
};

struct PrepareResult {
    std::shared_ptr<PreparedMod> mod;
    std::string error;
    bool pageCanBeOpened = false;
    std::string link;
};

namespace installer {

using Progress = std::function<void(std::uint64_t done, std::uint64_t total, const std::string& text)>;

// The road for links ("://" in the source): fills the mod (its info and a
// work folder holding the downloaded file) or the result's error. The
// program's own is downloadLinkRoad (mod_link.h); tests may put another in
// its place (an empty one refuses links).
using LinkRoad = std::function<bool(const std::string& source, PreparedMod& mod, std::filesystem::path& file,
                                    PrepareResult& result, const Progress& progress,
                                    const std::atomic<bool>& cancel)>;
void setLinkRoad(LinkRoad road);

PrepareResult prepare(const std::string& source, const std::filesystem::path& gameDir, const Progress& progress,
                      const std::atomic<bool>& cancel);

// A reported download name made safe as a file name.
std::string downloadFileName(const std::string& name);

}  // namespace installer
