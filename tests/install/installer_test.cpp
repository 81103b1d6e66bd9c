// Installation through the ledger: plain files, a rebuilt pack, the override
// pack and dlclist.xml lines; every failure undone; crashes at every file-layer
// call and SIGKILL at random moments undone at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/folder_mutex.h"
#include "support/folder_lock.h"
#include "game/install_ledger.h"
#include "install/classifier.h"
#include "install/dlclist.h"
#include "install/dlclist_edit.h"
#include "install/install_selection.h"
#include "install/installer.h"
#include "install/override_pack.h"
#include "install/work_folder.h"
#include "install/vehicle_manager.h"
#include "platform/userdirs.h"
#include "rpf/rpf_reader.h"
#include "support/crash.h"
#include "support/durable_fileops.h"
#include "support/faulty_fileops.h"
#include "support/game_fixture.h"
#include "support/links.h"
#include "support/rpf_fixture.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

using testsupport::dlclistInArchive;
using testsupport::dlclistXml;
using testsupport::TempDir;

namespace {

namespace fs = std::filesystem;
using State = std::vector<std::pair<std::string, std::string>>;

// The game folder without the program's working folder.
State gameState(const fs::path& game) {
    State all = testsupport::treeContents(game);
    State out;
    for (auto& e : all)
        if (e.first.rfind(".vintrel", 0) != 0) out.push_back(std::move(e));
    return out;
}

std::size_t workFolderCount() {
    fs::path root;
    if (platform::workRoot(root)) return 0;
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind("vintrel_2", 0) == 0) ++n;
    return n;
}

std::string innerFile(const fs::path& archive, const std::string& path) {
    RpfReader r;
    if (!r.open(archive)) return "<no archive>";
    // One nested level is enough here.
    const auto slash = path.find(".rpf/");
    std::vector<std::uint8_t> bytes;
    if (slash == std::string::npos) return r.readFile(path, bytes) ? std::string(bytes.begin(), bytes.end()) : "<none>";
    const RpfEntry* e = r.findEntry(path.substr(0, slash + 4));
    RpfReader child;
    if (!e || !r.openNested(*e, child)) return "<no nested>";
    return child.readFile(path.substr(slash + 5), bytes) ? std::string(bytes.begin(), bytes.end()) : "<none>";
}

// A game folder with a mods folder, an installed pack holding a police2 model
// in x64/vehicles.rpf, an earlier installation that owns "plugins/Old.dll",
// and a mod with a pack replacement, an override replacement and two plain
// files (one replacing the earlier installation's file).
struct Scene {
    TempDir dir;
    fs::path game = dir / "game";
    fs::path mod = dir / "mod";
    InstallSelection sel;
    ModInfo info;

    Scene() {
        testsupport::makeGameFolder(game, {"dlcpacks:/mpbeach/"});
        testsupport::writeUpdateRpf(game / "mods/update/update.rpf", dlclistXml({"dlcpacks:/mpbeach/", "dlcpacks:/cars/"}));
        testsupport::RpfBuilder inner;
        inner.file("police2.yft", std::string_view("old model"));
        const auto innerImage = inner.build();
        testsupport::RpfBuilder pack;
        pack.file("x64/vehicles.rpf", innerImage.bytes);
        pack.file("content.xml", std::string_view("<x/>"));
        pack.build().writeTo(game / "mods/update/x64/dlcpacks/cars/dlc.rpf");
        dir.write("game/plugins/Old.dll", "old plugin");
        InstallLedger ledger(game);
        EXPECT_TRUE(ledger.load());
        {
            auto pending = ledger.beginInstall("Earlier", InstallType::ragePlugin, "1", "");
            std::error_code ec;
            EXPECT_TRUE(pending->installFile(dir.write("earlier/Old.dll", "earlier plugin"), "plugins/Old.dll", ec));
            EXPECT_FALSE(pending->commit().empty());
        }
        dir.write("mod/skins/police2.yft", "new police2");
        dir.write("mod/skins/police_hi.yft", "new police");
        dir.write("mod/plugins/Old.dll", "mod plugin");
        dir.write("mod/plugins/New.dll", "new plugin");
        sel = selectionOf(mod);
        info = modInfo();
    }
    // What is installed from the scene's mod folder `mod`, and how it is recorded.
    static InstallSelection selectionOf(const fs::path& mod) {
        const ClassifyResult r = classifier::classify(mod, "Police Skins", true);
        return makeInstallSelection(r, collectGroupedUnits(r), "Police Skins");
    }
    static ModInfo modInfo() {
        ModInfo info;
        info.version = "2.0";
        info.kind = 3;
        return info;
    }
};

std::atomic<bool> noCancel{false};

// Work folders of the test go to a cache folder of its own.
struct OwnCache {
    TempDir dir;
    testsupport::ScopedEnv env;
    OwnCache() { env.workFoldersIn(dir.path()); }
};

}  // namespace

TEST(Installer, InstallsEveryRoadAndRecordsIt) {
    OwnCache cache;
    Scene s;
    ASSERT_EQ(s.sel.files.size(), 4u);
    std::vector<std::string> texts;
    const InstallOutcome out = installer::install(
        s.sel, s.info, s.game, [&](std::uint64_t d, std::uint64_t t, const std::string& text) {
            texts.push_back(std::to_string(d) + "/" + std::to_string(t) + " " + text);
        },
        noCancel);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.fileCount, 4u);
    EXPECT_TRUE(out.manualSteps.empty());
    const std::string over = "vintrel_police_skins";
    // The progress counts bytes (41 in all); the small plain files go in one
    // flushed batch, each named as the batch takes it up.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "0/41 Rebuilding mods/update/x64/dlcpacks/cars/dlc.rpf...",
                         "11/41 Creating mods/update/x64/dlcpacks/" + over + "/dlc.rpf...",
                         "21/41 plugins/New.dll", "31/41 plugins/Old.dll", "41/41 Saving the install ledger..."}));
    const fs::path pack = s.game / "mods/update/x64/dlcpacks/cars/dlc.rpf";
    EXPECT_EQ(innerFile(pack, "x64/vehicles.rpf/police2.yft"), "new police2");
    const fs::path overridePack = s.game / ("mods/update/x64/dlcpacks/" + over + "/dlc.rpf");
    EXPECT_EQ(innerFile(overridePack, "content.xml"), installer::contentXml(over));
    EXPECT_EQ(innerFile(overridePack, "setup2.xml"), installer::setup2Xml(over));
    EXPECT_EQ(innerFile(overridePack, "x64/vehicles.rpf/police_hi.yft"), "new police");
    EXPECT_EQ(testsupport::readAll(s.game / "plugins/Old.dll"), "mod plugin");
    DlcList list;
    ASSERT_TRUE(VehicleManager::readDlcList(s.game, list));
    EXPECT_TRUE(list.contains("dlcpacks:/" + over + "/"));
    EXPECT_TRUE(list.isModsUpdateRpf(s.game));
    // The game's own update.rpf is never written.
    EXPECT_EQ(dlclistInArchive(s.game / "update/update.rpf"), dlclistXml({"dlcpacks:/mpbeach/"}));
    InstallLedger ledger(s.game);
    ASSERT_TRUE(ledger.load());
    const auto* inst = ledger.find(out.id);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->name, "Police Skins");
    EXPECT_EQ(inst->version, "2.0");
    EXPECT_EQ(inst->dlcEntries, std::vector<std::string>{"dlcpacks:/" + over + "/"});
    EXPECT_EQ(inst->files.size(), 4u);
    const auto old = std::find_if(inst->files.begin(), inst->files.end(),
                                   [](const auto& f) { return f.path == "plugins/Old.dll"; });
    ASSERT_NE(old, inst->files.end());
    EXPECT_FALSE(old->prevOwner.empty());
    EXPECT_EQ(workFolderCount(), 0u);
    // The archive's kept state goes at the next start.
    installer::undoInterruptedInstalls(s.game);
    EXPECT_FALSE(fs::exists(s.game / ".vintrel/dlclist_undo"));

    // Again with the same name: the override pack it owns is taken again, not a new name.
    Scene again;
    InstallSelection sel = again.sel;
    const InstallOutcome first = installer::install(sel, again.info, again.game, {}, noCancel);
    ASSERT_TRUE(first.ok);
    const InstallOutcome second = installer::install(sel, again.info, again.game, {}, noCancel);
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_FALSE(fs::exists(again.game / ("mods/update/x64/dlcpacks/" + over + "_2")));
    // Another mod whose name begins the same gets a free name of its own.
    sel.name = "Police Skins";
    InstallSelection other = sel;
    other.name = "Police Skins!";  // sanitises to the same override name
    const InstallOutcome third = installer::install(other, again.info, again.game, {}, noCancel);
    ASSERT_TRUE(third.ok) << third.message;
    EXPECT_TRUE(fs::exists(again.game / ("mods/update/x64/dlcpacks/" + over + "_2/dlc.rpf")));
}

TEST(Installer, OneLargeFileMovesTheProgressAsItIsCopied) {
    // A package of one file of several pieces: the progress moves inside the
    // file, never backwards, and ends full.
    OwnCache cache;
    TempDir dir;
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {});
    dir.write("mod/Big.asi", std::string(3 * fileops::kPieceSize + 17, 'x'));
    const ClassifyResult r = classifier::classify(dir / "mod", "Big", false);
    const InstallSelection sel = makeInstallSelection(r, collectGroupedUnits(r), "Big");
    ASSERT_EQ(sel.files.size(), 1u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const InstallOutcome out = installer::install(
        sel, {}, game, [&](std::uint64_t d, std::uint64_t t, const std::string&) { steps.emplace_back(d, t); },
        noCancel);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.fileCount, 1u);
    ASSERT_FALSE(steps.empty());
    const std::uint64_t total = steps.front().second;
    EXPECT_EQ(total, 3 * fileops::kPieceSize + 17);
    std::size_t inside = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].second, total);
        if (i > 0) EXPECT_GE(steps[i].first, steps[i - 1].first);
        if (steps[i].first > 0 && steps[i].first < total) ++inside;
    }
    EXPECT_GE(inside, 4u);  // while it is read to check it and while it is copied
    EXPECT_EQ(steps.back().first, total);
}

TEST(Installer, RebuiltArchivesAreMovedIntoPlaceOnTheirVolumeElseCopied) {
    // The rebuilt pack and the new override pack leave the work folder by a
    // checked move when it lies on the game folder's volume; on another
    // volume, or when the move is refused before it renames, they are copied.
    // The game folder ends the same either way.
    struct Row {
        const char* title;
        bool otherVolume;
        bool refuseMove;
        int moves;  // moves of archives into the game folder
    };
    const std::vector<Row> rows = {
        {"work folder on the game's volume", false, false, 2},
        {"work folder on another volume", true, false, 0},
        {"a refused move", false, true, 0},
    };
    std::optional<State> first;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        testsupport::OtherVolumeDir other;
        if (row.otherVolume && !other.available()) GTEST_SKIP() << "no second volume here";
        OwnCache cache;
        if (row.otherVolume) cache.env.workFoldersIn(other.path());
        Scene s;
        fileops::WindowsFileOps real;
        testsupport::FaultyFileOps faulty(real);
        if (row.refuseMove)
            faulty.failAt(testsupport::Slot::moveChecked, 1,
                          testsupport::Status(fileops::Op::moveChecked,
                                              fileops::makeErrorCode(fileops::Errc::notTheCheckedItem)),
                          true);
        const InstallOutcome out = installer::install(s.sel, s.info, s.game, {}, noCancel, &faulty);
        ASSERT_TRUE(out.ok) << out.message;
        int moves = 0, copies = 0;
        for (const testsupport::CallRecord& call : faulty.log()) {
            // The packs in the game folder, not the backup of the replaced one.
            if (call.path2.filename() != "dlc.rpf" && call.path2.filename() != "dlc.rpf.vintrel-ledger.tmp") continue;
            if (call.path2.generic_string().find("/.vintrel/") != std::string::npos) continue;
            if (call.slot == testsupport::Slot::moveChecked && !call.injected) ++moves;
            if (call.slot == testsupport::Slot::copyFile) ++copies;
        }
        EXPECT_EQ(moves, row.moves);
        EXPECT_EQ(copies, 2 - row.moves);
        EXPECT_EQ(innerFile(s.game / "mods/update/x64/dlcpacks/cars/dlc.rpf", "x64/vehicles.rpf/police2.yft"),
                  "new police2");
        EXPECT_EQ(workFolderCount(), 0u);
        if (!first) first = gameState(s.game);
        EXPECT_EQ(gameState(s.game), *first);
        // The uninstall puts the original pack back from its backup.
        InstallLedger ledger(s.game);
        ASSERT_TRUE(ledger.load());
        ASSERT_TRUE(ledger.uninstall(out.id).ok) << row.title;
        EXPECT_EQ(innerFile(s.game / "mods/update/x64/dlcpacks/cars/dlc.rpf", "x64/vehicles.rpf/police2.yft"),
                  "old model");
    }
}

TEST(Installer, ManualStepsWhenOnlyTheGamesOwnListExists) {
    OwnCache cache;
    TempDir dir;
    const fs::path game = dir / "game";
    testsupport::makeGameFolder(game, {"dlcpacks:/mpbeach/"});
    dir.write("mod/MyCar/dlc.rpf", "RPF");
    const ClassifyResult r = classifier::classify(dir / "mod", "MyCar", false);
    const InstallSelection sel = makeInstallSelection(r, collectGroupedUnits(r), "MyCar");
    const State before = gameState(game);
    const InstallOutcome out = installer::install(sel, ModInfo{}, game, {}, noCancel);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.manualSteps, std::vector<std::string>{
                                   "Add the line  <Item>dlcpacks:/MyCar/</Item>  to "
                                   "mods/update/update.rpf/common/data/dlclist.xml (with OpenIV)."});
    EXPECT_EQ(out.dlclistLines, std::vector<std::string>{"<Item>dlcpacks:/MyCar/</Item>"});
    EXPECT_EQ(dlclistInArchive(game / "update/update.rpf"), dlclistXml({"dlcpacks:/mpbeach/"}));
    // A loose list inside the game folder is changed through the ledger.
    dir.write("game/mods/common/data/dlclist.xml", dlclistXml({"dlcpacks:/mpbeach/"}));
    const InstallOutcome loose = installer::install(sel, ModInfo{}, game, {}, noCancel);
    ASSERT_TRUE(loose.ok) << loose.message;
    EXPECT_TRUE(loose.manualSteps.empty());
    DlcList list;
    ASSERT_TRUE(list.loadFromFile(game / "mods/common/data/dlclist.xml"));
    EXPECT_TRUE(list.contains("dlcpacks:/MyCar/"));
    InstallLedger ledger(game);
    ASSERT_TRUE(ledger.load());
    EXPECT_EQ(ledger.find(loose.id)->dlcEntries, std::vector<std::string>{"dlcpacks:/MyCar/"});
    (void)before;
}

TEST(Installer, APacksLineComesAndGoesAloneInTheGamesList) {
    // The list as the game has it: its own platform lines, CRLF, a comment.
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SMandatoryPacksData>\r\n\t<Paths>\r\n"
        "\t\t<Item>platform:/dlcPacks/mpbeach/</Item>\r\n\t\t<!-- the patch days -->\r\n"
        "\t\t<Item>platform:/dlcPacks/patchday1ng/</Item>\r\n\t</Paths>\r\n</SMandatoryPacksData>\r\n";
    const std::string withCar =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SMandatoryPacksData>\r\n\t<Paths>\r\n"
        "\t\t<Item>platform:/dlcPacks/mpbeach/</Item>\r\n\t\t<!-- the patch days -->\r\n"
        "\t\t<Item>platform:/dlcPacks/patchday1ng/</Item>\r\n\t\t<Item>dlcpacks:/MyCar/</Item>\r\n"
        "\t</Paths>\r\n</SMandatoryPacksData>\r\n";
    for (const bool inArchive : {true, false}) {
        SCOPED_TRACE(inArchive ? "in mods/update/update.rpf" : "loose");
        OwnCache cache;
        TempDir dir;
        const fs::path game = dir / "game";
        testsupport::makeGameFolder(game, {"platform:/dlcPacks/mpbeach/"});
        const fs::path archive = game / "mods/update/update.rpf";
        const fs::path loose = game / "mods/common/data/dlclist.xml";
        if (inArchive)
            testsupport::writeUpdateRpf(archive, list);
        else
            dir.write("game/mods/common/data/dlclist.xml", list);
        auto current = [&] { return inArchive ? dlclistInArchive(archive) : testsupport::readAll(loose); };
        dir.write("mod/MyCar/dlc.rpf", "RPF");
        const ClassifyResult r = classifier::classify(dir / "mod", "MyCar", false);
        const InstallSelection sel = makeInstallSelection(r, collectGroupedUnits(r), "MyCar");
        const InstallOutcome out = installer::install(sel, ModInfo{}, game, {}, noCancel);
        ASSERT_TRUE(out.ok) << out.message;
        EXPECT_TRUE(out.manualSteps.empty());
        EXPECT_EQ(current(), withCar);
        // The uninstall as the Library view runs it.
        InstallLedger ledger(game);
        ASSERT_TRUE(ledger.load());
        const std::vector<std::string> entries = ledger.find(out.id)->dlcEntries;
        EXPECT_EQ(entries, std::vector<std::string>{"dlcpacks:/MyCar/"});
        const InstallLedger::UninstallResult u = ledger.uninstall(out.id);
        ASSERT_TRUE(u.ok);
        std::string lockProblem;
        EXPECT_TRUE(installer::removePacksFromDlclist(game, entries, lockProblem).empty());
        EXPECT_EQ(current(), list);
    }
}

// A mods folder that is a symbolic link is never written through: every road
// that would write there is refused with one text, and nothing behind the
// link changes.
TEST(Installer, AModsFolderThatIsALinkIsRefusedOnEveryRoad) {
    const std::string text =
        "The mods folder is a link to another place. Vintrel does not write through links: replace the link with a "
        "real folder.";
    enum Road { allKinds, overrideOnly, vehiclePack, enable, disable, removeLines, removePack };
    const struct {
        const char* what;
        Road road;
    } roads[] = {
        {"a replacement in an installed pack, an override pack, plugins", allKinds},
        {"only an override pack", overrideOnly},
        {"an add-on vehicle pack", vehiclePack},
        {"Enable", enable},
        {"Disable", disable},
        {"Remove lines", removeLines},
        {"Remove of a disabled pack", removePack},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.what);
        OwnCache cache;
        Scene s;
        testsupport::RpfBuilder idle;
        idle.file("content.xml", std::string_view("<x/>"));
        idle.build().writeTo(s.game / "mods/update/x64/dlcpacks/idle/dlc.rpf");
        const fs::path real = s.dir / "elsewhere";
        fs::rename(s.game / "mods", real);
        ASSERT_TRUE(testsupport::makeLink(real, s.game / "mods"));
        const State behind = testsupport::treeContents(real);
        const State game = gameState(s.game);

        std::string message;
        auto install = [&](const InstallSelection& sel) {
            const InstallOutcome out = installer::install(sel, s.info, s.game, {}, noCancel);
            EXPECT_FALSE(out.ok);
            return out.message;
        };
        VehicleManager vm(s.game);
        switch (r.road) {
            case allKinds: message = install(s.sel); break;
            case overrideOnly: {
                InstallSelection sel = s.sel;
                sel.files.erase(std::remove_if(sel.files.begin(), sel.files.end(),
                                               [](const ClassifiedFile& f) { return f.relPath != "skins/police_hi.yft"; }),
                                sel.files.end());
                ASSERT_EQ(sel.files.size(), 1u);
                message = install(sel);
                break;
            }
            case vehiclePack: {
                s.dir.write("car/MyCar/dlc.rpf", "RPF");
                const ClassifyResult c = classifier::classify(s.dir / "car", "MyCar", true);
                message = install(makeInstallSelection(c, collectGroupedUnits(c), "MyCar"));
                break;
            }
            case enable:
                EXPECT_FALSE(vm.setPacksEnabled({"idle"}, true));
                message = vm.lastError;
                break;
            case disable:
                EXPECT_FALSE(vm.setPacksEnabled({"cars"}, false));
                message = vm.lastError;
                break;
            case removeLines: {
                std::string lockProblem;
                EXPECT_EQ(installer::removePacksFromDlclist(s.game, {"dlcpacks:/cars/"}, lockProblem),
                          std::vector<std::string>{"dlcpacks:/cars/"});
                EXPECT_EQ(lockProblem, "");
                message = text;
                break;
            }
            case removePack: {
                std::atomic<bool> cancel{false};
                vm.scan({}, cancel);
                EXPECT_FALSE(vm.removePack("idle", {}, cancel));
                message = vm.lastError;
                break;
            }
        }
        EXPECT_EQ(message, text);
        EXPECT_EQ(testsupport::treeContents(real), behind);
        EXPECT_EQ(gameState(s.game), game);
    }
}

namespace {

// Fails every write of the ledger file itself.
class NoLedgerSave : public testsupport::ForwardingFileOps {
public:
    using ForwardingFileOps::ForwardingFileOps;

protected:
    std::optional<testsupport::Status> before(testsupport::Slot slot, const testsupport::Path& path,
                                              const testsupport::Path& path2) override {
        using testsupport::Slot;
        using testsupport::Status;
        const bool ledgerFile = path.filename().string().rfind("installs.json", 0) == 0 ||
                                path2.filename().string().rfind("installs.json", 0) == 0;
        if (ledgerFile && (slot == Slot::writeNewFile || slot == Slot::appendFile || slot == Slot::moveFile ||
                           slot == Slot::copyFile))
            return Status::fromWin32(fileops::Op::writeNewFile, 5, path);
        return std::nullopt;
    }
};

// A failure arranged in the scene, and the start of its message.
struct FailureRow {
    const char* title;
    std::function<void(Scene&)> arrange;
    std::string messageStart;
    bool cancel = false;
    bool holdMutex = false;
    bool failLedgerSave = false;
};

// Each row's installation fails with its message and leaves the game folder,
// the ledger and the work root as they were.
void expectFailuresUndone(const std::vector<FailureRow>& rows) {
    OwnCache cache;
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.title);
        Scene s;
        row.arrange(s);
        const State before = gameState(s.game);
        const std::string ledgerBefore = testsupport::readAll(s.game / ".vintrel/installs.json");
        std::atomic<bool> cancel{row.cancel};
        InstallOutcome out;
        fileops::WindowsFileOps real;
        NoLedgerSave noSave(real);
        if (row.holdMutex) {
            std::promise<void> taken, done;
            std::thread holder([&] {
                auto lock = testsupport::holdFolderLock(s.game);
                taken.set_value();
                done.get_future().wait();
            });
            taken.get_future().wait();
            out = installer::install(s.sel, s.info, s.game, {}, cancel);
            done.set_value();
            holder.join();
        } else {
            out = installer::install(s.sel, s.info, s.game, {}, cancel, row.failLedgerSave ? &noSave : nullptr);
        }
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.id.empty());
        EXPECT_EQ(out.message.substr(0, row.messageStart.size()), row.messageStart) << out.message;
        if (row.messageStart.back() == ' ' && out.message.size() > 35) {
            EXPECT_EQ(out.message.substr(out.message.size() - 35), ". The installation was rolled back.") << out.message;
        }
        EXPECT_EQ(gameState(s.game), before);
        EXPECT_EQ(testsupport::readAll(s.game / ".vintrel/installs.json"), ledgerBefore);
        EXPECT_EQ(workFolderCount(), 0u);
    }
}

}  // namespace

TEST(Installer, EveryFailureLeavesTheGameFolderAsItWas) {
    expectFailuresUndone({
        {"ledger unreadable", [](Scene& s) { s.dir.write("game/.vintrel/installs.json", "{broken"); },
         "The install ledger (installs.json) could not be read."},
        {"cancelled", [](Scene&) {}, "Cancelled - the installation was rolled back.", true},
        {"writer fails", [](Scene& s) { fs::remove(s.mod / "skins/police2.yft"); },
         "Could not modify mods/update/x64/dlcpacks/cars/dlc.rpf: "},
        {"busy", [](Scene&) {},
         "Another snapshot, restore or installation is running for this game folder. Try again when it has finished.",
         false, true},
        {"override fails", [](Scene& s) { fs::remove(s.mod / "skins/police_hi.yft"); },
         "Could not create mods/update/x64/dlcpacks/vintrel_police_skins/dlc.rpf: "},
        {"ledger not saved", [](Scene&) {}, "The install ledger could not be saved - the installation was rolled back.",
         false, false, true},
    });
}

TEST(Installer, APlainFileOverALinkIsRefusedAndUndone) {
    expectFailuresUndone({
        {"plain file over a link",
         [](Scene& s) {
             fs::remove(s.game / "plugins/Old.dll");
             ASSERT_TRUE(testsupport::makeLink(s.dir / "elsewhere.dll", s.game / "plugins/Old.dll"));
         },
         "Could not copy plugins/Old.dll: "},
    });
}

namespace {

// Runs the scene's installation in a child through `ops`; the parent then
// runs the start-up undo and checks the game folder is the original or the
// installed state.
void checkAfterEnd(Scene& s, const State& original, const State& installed) {
    std::string refusal;
    installer::undoInterruptedInstalls(s.game, &refusal);
    ASSERT_EQ(refusal, "");
    const State now = gameState(s.game);
    if (now != original && now != installed) {
        ADD_FAILURE() << "a mix of the two states";
        for (std::size_t i = 0; i < std::max(now.size(), original.size()); ++i) {
            if (i < now.size() && (i >= original.size() || now[i] != original[i])) {
                ADD_FAILURE() << "first difference at " << now[i].first;
                break;
            }
        }
    }
    InstallLedger ledger(s.game);
    ASSERT_TRUE(ledger.load());
    if (now == installed) EXPECT_EQ(ledger.installs.size(), 2u);
    if (now == original) EXPECT_EQ(ledger.installs.size(), 1u);
    const auto pending = ledger.loadPending();
    if (pending.empty()) return;
    // What was left, and what undoing it once more reports.
    std::string left = "journals left after the undo:";
    for (const auto& [path, content] : testsupport::treeContents(ledger.workDir() / "pending"))
        left += "\n  pending/" + path + " (" + std::to_string(content.size()) + " bytes)";
    for (const auto& rec : pending) {
        left += "\n  " + rec.id + (rec.valid ? " valid" : " invalid") + (rec.inLedger ? ", in the ledger" : "");
        const InstallLedger::UndoResult again = ledger.undoPending(rec.id);
        left += std::string(", undone again: ") + (again.done ? "done" : "not done") + (again.busy ? ", busy" : "");
        for (const auto& l : again.left) left += ", left " + l;
    }
    ADD_FAILURE() << left;
}

}  // namespace

// Installs the scene of the folder args[1] in this process: "crash" ends the
// process before file call args[2]; "killed" first writes the file args[2],
// and is killed from outside.
const testsupport::ChildBody kSceneInstall("installer-scene-install", [](const testsupport::ChildArgs& args) {
    const fs::path root(args.at(1));
    const InstallSelection sel = Scene::selectionOf(root / "mod");
    std::atomic<bool> cancel{false};
    if (args.at(0) == "crash") {
        // A process end keeps what was written without a flush: flushes are
        // answered at once.
        fileops::WindowsFileOps real;
        testsupport::NoFlushFileOps fast(real);
        testsupport::CrashingFileOps crashing(fast, std::stoi(args.at(2)));
        return installer::install(sel, Scene::modInfo(), root / "game", {}, cancel, &crashing).ok ? 0 : 1;
    }
    std::ofstream(fs::path(args.at(2))) << "started";
    return installer::install(sel, Scene::modInfo(), root / "game", {}, cancel).ok ? 0 : 1;
});

// Starting a process costs many times more on Windows than on Linux: fewer
// kills there.
#ifdef _WIN32
constexpr int kRandomKills = 40;
#else
constexpr int kRandomKills = 120;
#endif

TEST(InstallerCrash, EndedAtEveryFileLayerCallAndKilledAtRandom) {
    OwnCache cache;
    State original, installed;
    int calls = 0;
    // Ending the process before a call that follows one which changed nothing
    // leaves the same files as ending it one call earlier: one end per run of
    // such calls reaches every state an end could leave.
    std::vector<int> ends;
    {
        Scene s;
        original = gameState(s.game);
        fileops::WindowsFileOps real;
        testsupport::NoFlushFileOps fast(real);
        testsupport::FaultyFileOps counter(fast);
        const auto out = installer::install(s.sel, s.info, s.game, {}, noCancel, &counter);
        ASSERT_TRUE(out.ok) << out.message;
        installed = gameState(s.game);
        calls = counter.totalCalls();
        ends = testsupport::distinctEnds(counter.log());
    }
    ASSERT_GT(calls, 10);
    RecordProperty("calls", calls);
    RecordProperty("ends", static_cast<int>(ends.size()));
    // Several ends at once, each in a scene of its own: starting a process is
    // most of what an end costs (under Wine above all).
    constexpr std::size_t kEndsAtOnce = 4;
    for (std::size_t first = 0; first < ends.size(); first += kEndsAtOnce) {
        std::vector<std::unique_ptr<Scene>> scenes;
        std::vector<std::unique_ptr<testsupport::RunningChild>> children;  // ended before their scenes go
        for (std::size_t i = first; i < std::min(ends.size(), first + kEndsAtOnce); ++i) {
            scenes.push_back(std::make_unique<Scene>());
            children.push_back(std::make_unique<testsupport::RunningChild>(
                kSceneInstall,
                testsupport::ChildArgs{"crash", scenes.back()->dir.path().string(), std::to_string(ends[i])}));
        }
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            SCOPED_TRACE("crash at call " + std::to_string(ends[first + i]));
            const testsupport::ChildEnd end = children[i]->wait();
            ASSERT_TRUE(testsupport::endedAtItsPointOrFinished(end));
            checkAfterEnd(*scenes[i], original, installed);
            if (HasFailure()) return;
        }
    }
    // Power lost at a call: from there on nothing reaches the disk, and what
    // was not flushed is lost; the next start undoes the rest.
    for (int n = 1; n <= calls; n += 3) {
        SCOPED_TRACE("power lost at call " + std::to_string(n));
        Scene s;
        {
            fileops::WindowsFileOps real;
            testsupport::FaultyFileOps faulty(real);
            faulty.failAllFrom(n);
            testsupport::DurableFileOps durable(faulty, s.game);
            installer::install(s.sel, s.info, s.game, {}, noCancel, &durable);
            durable.crash();
        }
        checkAfterEnd(s, original, installed);
        if (HasFailure()) return;
    }
    // Killed from outside at random moments of a run (counted from the start
    // of the installation, not of the process).
    std::mt19937 random(24);
    const auto t0 = std::chrono::steady_clock::now();
    {
        Scene s;
        installer::install(s.sel, s.info, s.game, {}, noCancel);
    }
    const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    for (int i = 0; i < kRandomKills; ++i) {
        Scene s;
        const fs::path started = s.dir / "started";
        testsupport::RunningChild child(kSceneInstall, {"killed", s.dir.path().string(), started.string()});
        ASSERT_TRUE(child.started());
        for (int w = 0; w < 600000 && !fs::exists(started); ++w) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(fs::exists(started));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (runTime.count() + 1)));
        child.kill();
        SCOPED_TRACE("kill " + std::to_string(i));
        checkAfterEnd(s, original, installed);
        if (HasFailure()) return;
    }
    // Killed runs leave their work folders; the next start takes them away.
    installer::removeStaleWorkFolders();
    EXPECT_EQ(workFolderCount(), 0u);
}

TEST(Installer, HostileNamesInAnInstalledPackWriteNothingOutsideIt) {
    OwnCache cache;
    for (const char* name : {"../police7.yft", "/police7.yft", "..\\police7.yft"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path game = dir / "game";
        testsupport::makeGameFolder(game, {});
        testsupport::RpfBuilder inner;
        inner.keepOrder().file(name, std::string_view("old"));
        testsupport::RpfImage image;
        bool built = true;
        try {
            image = inner.build();
        } catch (...) {
            built = false;
        }
        if (!built) continue;
        testsupport::RpfBuilder pack;
        pack.file("x64/vehicles.rpf", image.bytes);
        pack.build().writeTo(game / "update/x64/dlcpacks/hostile/dlc.rpf");
        dir.write("mod/s/police7.yft", "new");
        const ClassifyResult r = classifier::classify(dir / "mod", "H", false);
        const InstallSelection sel = makeInstallSelection(r, collectGroupedUnits(r), "H");
        const State before = gameState(game);
        const InstallOutcome out = installer::install(sel, ModInfo{}, game, {}, noCancel);
        const State after = gameState(game);
        // Whatever the outcome, the only files that may change are the pack's
        // archive, a new override pack and nothing else.
        for (const auto& [path, content] : after) {
            if (path.rfind("update/x64/dlcpacks/", 0) == 0) continue;
            const auto it = std::find_if(before.begin(), before.end(), [&](const auto& e) { return e.first == path; });
            EXPECT_TRUE(it != before.end() && it->second == content) << path << ": " << out.message;
        }
        EXPECT_FALSE(fs::exists(game / "update/x64/police7.yft"));
        EXPECT_FALSE(fs::exists(dir / "police7.yft"));
        EXPECT_FALSE(fs::exists(game / "police7.yft"));
    }
}
