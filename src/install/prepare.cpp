/*
 * Turns a source string into a classified PreparedMod. A local folder is used where it lies; a
 * local file, or the file the link road hands back, is unpacked or copied into "content" in the
 * mod's work folder. The contents are then classified, and staging is tried when that yields no
 * install units. result.mod is set at the very end, so each early return drops the mod, whose
 * destructor releases any work folder made so far. The replaceable link road is shared state
 * behind one mutex.
 */
#include "install/prepare.h"

#include <mutex>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/unpack.h"
#include "install/classifier.h"
#include "install/mod_link.h"
#include "install/stage.h"
#include "install/vehicle_targets.h"
#include "install/work_folder.h"
#include "platform/fs.h"
#include "platform/pathrules.h"
#include "rpf/oiv_apply.h"

namespace installer {
namespace {

std::mutex& hooksMutex() {
    static std::mutex m;
    return m;
}
// Callers must hold hooksMutex() while they use the returned reference.
LinkRoad& linkRoad() {
    static LinkRoad r = downloadLinkRoad;
    return r;
}

}  // namespace

void setLinkRoad(LinkRoad road) {
    std::lock_guard<std::mutex> g(hooksMutex());
    linkRoad() = std::move(road);
}

// Multi-byte characters are copied whole, while control characters and those Windows forbids in
// names become "_": "a/b:c.zip" gives "a_b_c.zip".
std::string downloadFileName(const std::string& name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t from = i;
        char32_t cp = 0;
        // The loop has no step of its own: it relies on decodeUtf8At to move i on, also when
        // decoding fails.
        if (!platform::decodeUtf8At(name, i, cp)) {
            out += '_';  // a byte that is not part of valid UTF-8
            continue;
        }
        if (i - from > 1) {
            out.append(name, from, i - from);
            continue;
        }
        const char ch = name[from];
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool bad = c < 0x20 || ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || ch == '<' ||
                         ch == '>' || ch == '|' || ch == '"';
        out += bad ? '_' : ch;
    }
    if (out.empty() || out == "." || out == "..") return "download.bin";
    return out;
}

PrepareResult prepare(const std::string& source, const std::filesystem::path& gameDir, const Progress& progress,
                      const std::atomic<bool>& cancel) {
    PrepareResult result;
    auto mod = std::make_shared<PreparedMod>();
    const Progress report = progress ? progress : [](std::uint64_t, std::uint64_t, const std::string&) {};
    const std::filesystem::path path(source);
    platform::FileStatus st;
    const bool local =
        !source.empty() && source.find("://") == std::string::npos && platform::statPath(path, st) == 0;
    std::filesystem::path file;
    if (local && st.isFolder()) {
        mod->info.kind = 3;
        mod->info.title = path.filename().string();
        mod->contentFolder = path;
    } else {
        if (local) {
            mod->info.kind = 2;
            mod->info.title = path.stem().string();
            file = path;
        } else {
            // A local path that does not exist comes here too, not just links.
            LinkRoad road;
            {
                std::lock_guard<std::mutex> g(hooksMutex());
                // Copied out so that the lock is not held while the road runs, which may be a long
                // download.
                road = linkRoad();
            }
            if (!road) {
                result.error = trUtf8("The file or folder was not found: ") + source;
                return result;
            }
            if (!road(source, *mod, file, result, report, cancel)) return result;
        }
        if (!mod->ensureWorkFolder()) {
            result.error = trUtf8("Could not create a work folder.");
            return result;
        }
        const std::filesystem::path content = mod->workFolder / "content";
        if (isArchiveFileName(file)) {
            report(0, 0, trUtf8("Extracting ") + file.filename().string() + "...");
            std::string error;
            if (!extractArchive(file, content, error)) {
                result.error = error;
                return result;
            }
        } else {
            std::error_code ec;
            std::filesystem::create_directories(content, ec);
            if (!copyFileDurably(file, content / file.filename(), ec)) {
                result.error = trUtf8("Could not copy the file: ") + ec.message();
                return result;
            }
        }
        mod->contentFolder = content;
    }
    // extractArchive is not given the flag, so a cancel raised during unpacking takes effect here.
    if (cancel.load()) {
        result.error = trUtf8("Cancelled");
        return result;
    }
    report(0, 0, trUtf8("Analysing the contents..."));
    const std::string modName = mod->info.title.empty() ? std::string("mod") : mod->info.title;
    mod->classification = classifier::classify(mod->contentFolder, modName, hasModsFolder(gameDir));
    // This may replace the classification, so the next test looks at the units again.
    if (mod->classification.units.empty()) stageOivPackage(*mod, gameDir);
    // Requiring that there is no .oiv file keeps stageGameconfig from overwriting a message left
    // by stageOivPackage.
    if (mod->classification.units.empty() && !mod->stagedPlan && listFilesRecursive(mod->contentFolder).empty())
        stageGameconfig(*mod, gameDir);
    result.mod = std::move(mod);
    return result;
}

}  // namespace installer

PreparedMod::~PreparedMod() { removeWorkFolder(); }

// Clearing the path makes a later call, such as the destructor's, do nothing.
void PreparedMod::removeWorkFolder() {
    if (workFolder.empty()) return;
    installer::releaseWorkFolder(workFolder);
    workFolder.clear();
}

bool PreparedMod::ensureWorkFolder() {
    if (!workFolder.empty()) return true;
    workFolder = installer::makeWorkFolder();
    return !workFolder.empty();
}
