/*
 * Handles content that gave no install units: one OpenIV package or one gameconfig.xml. Both
 * routes look for the file in the content folder, fill an oiv::Package (loaded in one case, built
 * by hand in the other) and let applyPackage work out a write plan under the work folder. Success
 * puts the plan, its name and a flag into the mod; most failures leave a message in the
 * classification instead. The package route may also yield ordinary units, and then no plan is
 * made.
 */
#include "install/stage.h"

#include <algorithm>

#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "foundation/message.h"
#include "foundation/unpack.h"
#include "install/vehicle_targets.h"
#include "rpf/oiv_apply.h"
#include "rpf/oiv_classify.h"
#include "rpf/oiv_package.h"
#include "rpf/xml_document.h"

namespace installer {
namespace {

// 4 MiB (4 * 1024 * 1024), the size limit handed to readFile for a gameconfig.xml.
constexpr std::uint64_t kMaxGameconfig = 4194304;

// Regular files of a tree, links not followed, unreadable folders skipped.
template <typename Keep>
std::vector<std::filesystem::path> walkFiles(const std::filesystem::path& folder, Keep keep, std::size_t stopAt) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, which controls the loop: an entry whose status cannot be read is
        // skipped without ending the walk.
        std::error_code sec;
        if (!std::filesystem::is_regular_file(it->symlink_status(sec)) || sec) continue;
        if (!keep(it->path())) continue;
        out.push_back(it->path());
        if (out.size() >= stopAt) break;
    }
    return out;
}

}  // namespace

std::vector<std::filesystem::path> listFilesRecursive(const std::filesystem::path& folder) {
    auto out = walkFiles(
        folder, [](const std::filesystem::path& p) { return toLower(p.extension().string()) == ".oiv"; },
        static_cast<std::size_t>(-1));
    // Directory iteration has no specified order, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

void stageOivPackage(PreparedMod& mod, const std::filesystem::path& gameDir) {
    const std::vector<std::filesystem::path> packages = listFilesRecursive(mod.contentFolder);
    if (packages.empty()) return;
    ClassifyResult& cls = mod.classification;
    if (packages.size() > 1) {
        cls.message =
            trUtf8("The mod contains several OpenIV packages (.oiv). Choose one of them and install that file.");
        return;
    }
    // A mod given as a folder has no work folder until now, and unpacking must not write into the
    // user's own folder.
    if (!mod.ensureWorkFolder()) {
        cls.message = trUtf8("The OpenIV package could not be unpacked: ") + trUtf8("Could not create a work folder.");
        return;
    }
    const std::filesystem::path unpacked = mod.workFolder / "oiv";
    std::string error;
    if (!extractArchive(packages[0], unpacked, error)) {
        cls.message = trUtf8("The OpenIV package could not be unpacked: ") + error;
        return;
    }
    oiv::Package package;
    if (oiv::loadPackage(unpacked, package, error) != 0) {
        cls.message = trUtf8("The OpenIV package could not be read: ") + error;
        return;
    }
    // For local sources the title so far is just the file or folder name, so the package's name
    // replaces it; the other fields are filled only where they are empty.
    if (mod.info.kind == 2 || mod.info.kind == 3) {
        if (!package.name.empty()) mod.info.title = package.name;
        if (mod.info.version.empty()) mod.info.version = package.version;
        if (mod.info.author.empty()) mod.info.author = package.author;
        if (mod.info.description.empty()) mod.info.description = package.description;
    }
    // The assignment below overwrites all of cls, so the earlier skipped list is saved first. Its
    // entries that mention ".oiv" are then dropped, because the package has been opened after all.
    const std::vector<std::string> kept = cls.skipped;
    cls = oiv::classifyPackage(package, unpacked / "content", hasModsFolder(gameDir));
    for (const std::string& text : kept)
        if (text.size() < 4 || text.find(".oiv") == std::string::npos) cls.skipped.push_back(text);
    if (!cls.units.empty() || !oiv::hasInstallableContent(package)) return;
    auto plan = std::make_shared<oiv::WritePlan>();
    if (oiv::applyPackage(package, unpacked / "content", gameDir, mod.workFolder / "oiv_staged", *plan, error)) {
        // The plan stays local until applyPackage succeeds, so a non-null stagedPlan means the
        // staging went through.
        mod.stagedPlan = std::move(plan);
        mod.stagedName = package.name.empty() ? packages[0].stem().string() : package.name;
        mod.stagedIsGameconfig = false;
    } else {
        cls.message += trUtf8(" It cannot be installed by the program: ") + error;
    }
}

void stageGameconfig(PreparedMod& mod, const std::filesystem::path& gameDir) {
    // Two matches already show that the choice is ambiguous, so the walk stops there. With none or
    // several, the classification stays as it was.
    const auto found = walkFiles(
        mod.contentFolder,
        [](const std::filesystem::path& p) { return toLower(p.filename().string()) == "gameconfig.xml"; }, 2);
    if (found.size() != 1) return;
    ClassifyResult& cls = mod.classification;
    fileops::WindowsFileOps ops;
    fileops::Bytes bytes;
    xml::Document doc;
    const bool valid = ops.readFile(found[0], kMaxGameconfig, bytes).isOk() && !bytes.empty() &&
                       doc.parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!valid) {
        cls.message = trUtf8("The mod contains a gameconfig.xml that is not valid XML, so it is not installed.");
        return;
    }
    oiv::Package package;
    package.name = "gameconfig.xml";
    oiv::Instruction add;
    add.kind = oiv::Instruction::kAdd;
    add.archive = "update/update.rpf";
    add.path = "common/data/gameconfig.xml";
    // The source is relative to the folder given to applyPackage below: for "a/GameConfig.xml" it
    // is "GameConfig.xml", with "a" as that folder, so the file's own letter case is kept.
    add.source = found[0].filename().string();
    package.instructions.push_back(add);
    std::string error;
    if (!mod.ensureWorkFolder()) {
        cls.message = trUtf8("The gameconfig.xml cannot be installed by the program: ") +
                      trUtf8("Could not create a work folder.");
        return;
    }
    auto plan = std::make_shared<oiv::WritePlan>();
    if (oiv::applyPackage(package, found[0].parent_path(), gameDir, mod.workFolder / "gameconfig_staged", *plan,
                          error)) {
        mod.stagedPlan = std::move(plan);
        mod.stagedName = mod.info.title.empty() ? std::string("gameconfig.xml") : mod.info.title;
        mod.stagedIsGameconfig = true;
        cls.message.clear();
    } else {
        cls.message = trUtf8("The gameconfig.xml cannot be installed by the program: ") + error;
    }
}

}  // namespace installer
