#include "support/synthetic_folders.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/archives.h"
#include "support/game_fixture.h"
#include "support/oiv_fixture.h"
#include "support/pe_builder.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string pe(std::array<std::uint16_t, 4> version) {
    PeSpec spec;
    spec.fileVersion = version;
    return text(buildPe(spec).bytes);
}

// ZIPs are written by hand (no time stamps), so the bytes never change.
std::string zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<RawZipEntry> entries;
    for (const auto& [name, data] : files) {
        RawZipEntry e;
        e.name = name;
        e.data = data;
        e.utf8Flag = true;
        e.deflate = true;
        entries.push_back(std::move(e));
    }
    return rawZip(entries);
}

// The build the game executable says it is, and the Script Hook V that fits
// it (data/compat.json lists the build).
constexpr std::array<std::uint16_t, 4> kGameVersion{1, 0, 3411, 1};
constexpr std::array<std::uint16_t, 4> kScriptHookVersion{1, 0, 3411, 0};

std::string updateRpf() {
    RpfBuilder b;
    b.file("common/data/dlclist.xml",
           dlclistXml({"platform:/dlcPacks/mpbeach/", "platform:/dlcPacks/mpbusiness/", "platform:/dlcPacks/patchday1ng/"}));
    b.file("common/data/levels/gta5/readme.txt", std::string_view("synthetic update archive"));
    return text(b.build().bytes);
}

std::string x64eRpf() {
    RpfBuilder b;
    b.file("data/levels/gta5/readme.txt", std::string_view("synthetic x64e archive"));
    return text(b.build().bytes);
}

// The add-on vehicle pack "mycar": one vehicle whose spawn name is "mycar".
std::string myCarDlcRpf() {
    RpfBuilder b;
    b.file("content.xml",
           std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<CDataFileMgr__ContentsOfDataFileXml>\n"
                            "  <dataFiles>\n"
                            "    <Item>\n"
                            "      <filename>dlc_mycar:/common/data/levels/gta5/vehicles.meta</filename>\n"
                            "      <fileType>VEHICLE_METADATA_FILE</fileType>\n"
                            "    </Item>\n"
                            "  </dataFiles>\n"
                            "</CDataFileMgr__ContentsOfDataFileXml>\n"));
    b.file("setup2.xml", std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<SSetupData>\n"
                                          "  <deviceName>dlc_mycar</deviceName>\n"
                                          "  <datFile>content.xml</datFile>\n"
                                          "  <nameHash>mycar</nameHash>\n"
                                          "</SSetupData>\n"));
    b.file("common/data/levels/gta5/vehicles.meta",
           std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<CVehicleModelInfo__InitDataList>\n"
                            "  <InitDatas>\n"
                            "    <Item type=\"CVehicleModelInfo__InitData\">\n"
                            "      <modelName>mycar</modelName>\n"
                            "      <txdName>mycar</txdName>\n"
                            "      <handlingId>MYCAR</handlingId>\n"
                            "      <gameName>MYCAR</gameName>\n"
                            "    </Item>\n"
                            "  </InitDatas>\n"
                            "</CVehicleModelInfo__InitDataList>\n"));
    return text(b.build().bytes);
}

// An OpenIV package whose only instruction adds a file inside x64e.rpf,
// which the program does not install (only whole add-on vehicle packs).
std::string oivPackage() {
    const std::string assembly = AssemblyBuilder()
                                     .name("Oiv Package")
                                     .version("<major>1</major><minor>0</minor>")
                                     .author("<displayName>Vintrel tests</displayName>")
                                     .description("A package for the GUI test.")
                                     .beginArchive("x64e.rpf")
                                     .add("oiv_readme.txt", "data/oiv_readme.txt")
                                     .endArchive()
                                     .build();
    return zip({{"assembly.xml", assembly}, {"content/oiv_readme.txt", "added by the OpenIV package"}});
}

const char* const kMarkerText =
    "This folder was made for Vintrel's GUI test (tests/support/synthetic_folders.cpp).\n"
    "The test modes change and delete files in it.\n";

}  // namespace

std::vector<SyntheticFile> syntheticFiles() {
    using R = SyntheticRoot;
    // One row per file. The scenario's sections name what they expect here;
    // keep a row's path and bytes as the section quotes them.
    return {
        // --- the game folder (--game-dir) ---
        {R::game, "SYNTHETIC_TEST_FOLDER.txt", kMarkerText},
        {R::game, "GTA5.exe", pe(kGameVersion)},  // a Legacy build that data/compat.json lists
        {R::game, "update/update.rpf", updateRpf()},
        {R::game, "x64e.rpf", x64eRpf()},
        {R::game, "plugins/Rage.dll", "rage plugin"},        // a plugin not installed by the program
        {R::game, "plugins/Corvane/Old.dll", "old callouts"},  // "Better Callouts" replaces it
        {R::game, "scripts/Script.dll", "script"},
        // No "RAGEPluginHook.exe": nothing can be started by the test.

        // --- the test archives (second value of --gui-test) ---
        {R::archives, "Better Callouts.zip",
         zip({{"plugins/Corvane/BetterCallouts.dll", "better callouts"},
              {"plugins/Corvane/BetterCallouts.ini", "[Settings]\nEnabled=true\n"},
              {"plugins/Corvane/Old.dll", "new version of old callouts"}})},
        {R::archives, "My Car.zip", zip({{"mycar/dlc.rpf", myCarDlcRpf()}})},
        {R::archives, "Oiv Package.oiv", oivPackage()},
        // Script Hook V as its site packs it; no download mark beside it.
        {R::archives, "ScriptHookV.zip",
         zip({{"bin/ScriptHookV.dll", pe(kScriptHookVersion)},
              {"bin/dinput8.dll", pe({1, 0, 3411, 0})},
              {"bin/NativeTrainer.asi", pe({1, 0, 3411, 0})},
              {"readme.txt", "Script Hook V for the GUI test.\n"}})},
    };
}

// Folders that exist without files in them.
static const char* const kEmptyGameFolders[] = {"x64"};

SyntheticFolders writeSyntheticFolders(const fs::path& out) {
    SyntheticFolders made{out / "game", out / "archives", out / "snapshots"};
    for (const fs::path& folder : {made.game, made.archives, made.snapshots}) {
        std::error_code ec;
        testsupport::removeAll(folder, ec);
        if (ec) throw std::runtime_error("cannot remove " + folder.string() + ": " + ec.message());
        fs::create_directories(folder);
    }
    for (const char* folder : kEmptyGameFolders) fs::create_directories(made.game / folder);
    for (const SyntheticFile& file : syntheticFiles()) {
        const fs::path path = (file.root == SyntheticRoot::game ? made.game : made.archives) / file.path;
        fs::create_directories(path.parent_path());
        std::ofstream stream(path, std::ios::binary | std::ios::trunc);
        stream.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        stream.close();
        if (!stream) throw std::runtime_error("cannot write " + path.string());
    }
    return made;
}

}  // namespace testsupport
