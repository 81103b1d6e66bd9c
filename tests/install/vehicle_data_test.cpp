// The vehicles and data flags of one pack folder: loose and archived
// vehicles.meta, the model-file fallback, encrypted archives, and hostile packs
// stopped by their caps.
#include <gtest/gtest.h>

#include <fstream>

#include "install/addon_packs.h"
#include "install/vehicle_manager.h"
#include "support/crash.h"
#include "support/pack_fixture.h"
#include "support/special_files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::PackSpec;
using testsupport::TempDir;
using testsupport::vehiclesMetaXml;
using testsupport::writePack;

namespace {

// Order and duplicates are kept, so a comparison with a list also checks how many vehicles were
// found and in which order.
std::vector<std::string> models(const AddonPack& pack) {
    std::vector<std::string> out;
    for (const AddonVehicle& v : pack.vehicles) out.push_back(v.modelName);
    return out;
}

// A vehicles.meta of exactly `size` bytes naming "big" (padded with comments).
std::string metaOfSize(std::size_t size) {
    // The vehicle comes before the padding, so the file is complete XML with one model at whatever
    // size is asked for.
    std::string text = "<?xml version=\"1.0\"?><r><InitDatas><Item><modelName>big</modelName></Item></InitDatas>";
    const std::string tail = "</r>";
    const std::string comment = "<!--" + std::string(1000, 'x') + "-->";
    while (text.size() + comment.size() + tail.size() + 8 <= size) text += comment;
    // The last comment fills the gap exactly: its marks take 7 characters, so text + 7 + filler +
    // tail = size. The 8 in the loop's condition leaves room for those marks and at least one x. A
    // size too small for the base text would wrap the unsigned subtraction, so callers must ask
    // for more than that.
    text += "<!--" + std::string(size - text.size() - tail.size() - 7, 'x') + "-->";
    return text + tail;
}

}  // namespace

TEST(VehicleData, WhereVehiclesComeFrom) {
    TempDir dir;
    // Loose data/vehicles.meta wins over the archive's; flags still come from the archive.
    const fs::path a = writePack(dir / "a", {{"archived"}, true, true, true, {}, false, false});
    dir.write("a/data/vehicles.meta", vehiclesMetaXml({"one", "two"}));
    AddonPack pa = VehicleManager::inspectPack(a);
    EXPECT_EQ(models(pa), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(pa.vehicles[0].gameName, "ONE");
    EXPECT_EQ(pa.vehicles[0].handlingId, "ONE");
    EXPECT_TRUE(pa.isPack && pa.hasDlcRpf && pa.hasContentXml && pa.hasHandlingMeta && pa.hasVehiclesMeta);
    EXPECT_EQ(pa.name, "a");

    // Loose in the folder and in data/: only the folder's is read.
    dir.write("b/vehicles.meta", vehiclesMetaXml({"top"}));
    dir.write("b/data/vehicles.meta", vehiclesMetaXml({"lower"}));
    AddonPack pb = VehicleManager::inspectPack(dir / "b");
    EXPECT_EQ(models(pb), std::vector<std::string>{"top"});
    // Without a dlc.rpf or a content.xml the folder does not count as a pack, yet its vehicles are
    // still read.
    EXPECT_FALSE(pb.isPack);
    EXPECT_FALSE(pb.hasContentXml);

    // A loose file that does not parse: flagged, vehicles from the archive.
    writePack(dir / "c", {{"fromrpf"}});
    dir.write("c/common/data/vehicles.meta", "<not xml");
    AddonPack pc = VehicleManager::inspectPack(dir / "c");
    EXPECT_TRUE(pc.hasVehiclesMeta);
    EXPECT_EQ(models(pc), std::vector<std::string>{"fromrpf"});

    // Items: no modelName dropped, gameName equal to modelName kept.
    dir.write("d/content.xml", "<x/>");
    dir.write("d/vehicles.meta",
              "<r><InitDatas><Item><gameName>g</gameName></Item><Item><modelName>m</modelName><gameName>m</gameName>"
              "</Item><Item><modelName> spaced </modelName></Item></InitDatas><initdatas><Item><modelName>x</modelName>"
              "</Item></initdatas></r>");
    AddonPack pd = VehicleManager::inspectPack(dir / "d");
    // Of four items two remain. The first has no modelName, and the last sits under initdatas in
    // lower case, which is a different element name in XML. The blanks around "spaced" belong to
    // the name.
    ASSERT_EQ(models(pd), (std::vector<std::string>{"m", " spaced "}));  // names exact, texts untrimmed
    EXPECT_EQ(pd.vehicles[0].gameName, "m");
    // A loose content.xml is enough to make the folder a pack, even without an archive.
    EXPECT_TRUE(pd.isPack);
    EXPECT_FALSE(pd.hasDlcRpf);

    // Encrypted dlc.rpf without loose files: only the flag.
    writePack(dir / "e", {{"hidden"}, true, true, true, {"hidden.yft"}, true});
    // A loose file beside the encrypted archive is still seen, so hasHandlingMeta is true while
    // the flags for the other data files, which exist only inside, stay false.
    dir.write("e/handling.meta", "<h/>");
    AddonPack pe = VehicleManager::inspectPack(dir / "e");
    EXPECT_TRUE(pe.dlcRpfEncrypted);
    EXPECT_TRUE(pe.vehicles.empty());
    EXPECT_TRUE(pe.hasHandlingMeta);
    EXPECT_FALSE(pe.hasContentXml);
    EXPECT_FALSE(pe.hasVehiclesMeta);

    // Model files of nested archives when no vehicles.meta names one.
    writePack(dir / "f", {{}, false, true, false, {"adder.yft", "adder_hi.yft", "_hi.yft", "ADDER.YFT", "x.ytd"}});
    AddonPack pf = VehicleManager::inspectPack(dir / "f");
    // adder_hi is left out, but a bare "_hi" has nothing in front of the suffix and stays as a
    // name. ADDER.YFT is lowered and listed a second time, as duplicates are not merged, and x.ytd
    // is not a model file.
    EXPECT_EQ(models(pf), (std::vector<std::string>{"adder", "_hi", "adder"}));
    // A model file gives only the spawn name, so there is no game name to fill in.
    EXPECT_TRUE(pf.vehicles[0].gameName.empty());
    EXPECT_FALSE(pf.hasVehiclesMeta);
    EXPECT_FALSE(pf.hasHandlingMeta);

    // A compressed vehicles.meta entry is inflated.
    writePack(dir / "g", {{"packed"}, true, true, true, {}, false, true});
    EXPECT_EQ(models(VehicleManager::inspectPack(dir / "g")), std::vector<std::string>{"packed"});

    // Names are found in any letter case, as on Windows.
    fs::create_directories(dir / "h");
    fs::copy_file(dir / "g/dlc.rpf", dir / "h/DLC.RPF");
    // The copied archive names "packed", so finding "cased" below proves that the loose file was
    // matched despite its letter case and still wins.
    dir.write("h/Data/Vehicles.Meta", vehiclesMetaXml({"cased"}));
    AddonPack ph = VehicleManager::inspectPack(dir / "h");
    EXPECT_TRUE(ph.hasDlcRpf);
    EXPECT_EQ(models(ph), std::vector<std::string>{"cased"});

    // Entry names inside the archives in any case: the data files, the
    // nested archive and its model files (names given in lower case).
    testsupport::RpfBuilder modelFiles;
    modelFiles.file("Adder.YFT", std::string_view("m")).file("adder_HI.yft", std::string_view("m"));
    modelFiles.file("Buffalo.yft", std::string_view("m")).file("Buffalo.YTD", std::string_view("m"));
    testsupport::RpfBuilder cased;
    cased.file("Content.XML", std::string_view("<x/>")).file("COMMON/data/Handling.Meta", std::string_view("<h/>"));
    // The inner archive is stored as the plain bytes of an entry, so the inspection has to open an
    // archive within the archive to reach the models.
    cased.file("X64/Vehicles.RPF", modelFiles.build().bytes);
    fs::create_directories(dir / "i");
    cased.build().writeTo(dir / "i/dlc.rpf");
    AddonPack pi = VehicleManager::inspectPack(dir / "i");
    // adder_HI.yft is dropped although its suffix is in mixed case, and Buffalo.YTD adds nothing.
    EXPECT_EQ(models(pi), (std::vector<std::string>{"adder", "buffalo"}));
    EXPECT_TRUE(pi.hasContentXml && pi.hasHandlingMeta);
    EXPECT_FALSE(pi.hasVehiclesMeta);
    // The builder keeps its entries, so the second build holds everything from the first plus this
    // file, and writeTo replaces the archive. The model files are still there but no longer count
    // once a vehicles.meta names a vehicle.
    cased.file("Common/Data/VEHICLES.META", vehiclesMetaXml({"metacar"}));
    cased.build().writeTo(dir / "i/dlc.rpf");
    pi = VehicleManager::inspectPack(dir / "i");
    EXPECT_EQ(models(pi), std::vector<std::string>{"metacar"});
    EXPECT_TRUE(pi.hasVehiclesMeta);

    // The folders in front are cut off as well, not just the letters lowered.
    EXPECT_EQ(lowerFileName("x64/Levels/ADDER.YFT"), "adder.yft");
    EXPECT_EQ(lowerFileName("Plain"), "plain");
}

TEST(VehicleData, LooseVehiclesMetaCapIsJudgedBeforeReading) {
    TempDir dir;
    // The cap is inclusive: a file of exactly the limit is read, one byte more is not.
    dir.write("at/vehicles.meta", metaOfSize(kMaxVehiclesMetaBytes));
    EXPECT_EQ(models(VehicleManager::inspectPack(dir / "at")), std::vector<std::string>{"big"});
    dir.write("over/vehicles.meta", metaOfSize(kMaxVehiclesMetaBytes + 1));
    const AddonPack over = VehicleManager::inspectPack(dir / "over");
    // A loose file that is too large is still reported as present; only its vehicles are missing.
    // An archived one is treated differently, as the next test shows.
    EXPECT_TRUE(over.hasVehiclesMeta);
    EXPECT_TRUE(over.vehicles.empty());
}

TEST(VehicleData, ArchivedVehiclesMetaCap) {
    TempDir dir;
    for (const std::uint64_t size : {kMaxVehiclesMetaBytes, kMaxVehiclesMetaBytes + 1}) {
        testsupport::RpfBuilder b;
        b.file("content.xml", std::string_view("<x/>"));
        b.file("vehicles.meta", metaOfSize(size));
        // The size names the folder, so the two archives lie side by side and neither run sees the
        // other's.
        const fs::path folder = dir / std::to_string(size);
        b.build().writeTo(folder / "dlc.rpf");
        const AddonPack pack = VehicleManager::inspectPack(folder);
        EXPECT_EQ(pack.vehicles.size(), size == kMaxVehiclesMetaBytes ? 1u : 0u) << size;
        // Inside an archive an oversized entry counts as absent, unlike a loose file, where the
        // flag stays set.
        EXPECT_EQ(pack.hasVehiclesMeta, size == kMaxVehiclesMetaBytes) << size;
    }
}

TEST(VehicleData, HostileXmlIsRefused) {
    TempDir dir;
    // Nested entities: a is ten characters, and each of the ten entities b to k repeats the one
    // before it ten times. Expanding &k; would give 10 * 10^10, that is 100 billion characters,
    // from a file of a few hundred bytes.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    laughs += "]><r><InitDatas><Item><modelName>&k;</modelName></Item></InitDatas></r>";
    // The vehicle stands before the 100,000 nested elements, so a parser that gave up halfway and
    // kept what it had would show "deep".
    std::string deep = "<r><InitDatas><Item><modelName>deep</modelName></Item></InitDatas>";
    for (int i = 0; i < 100000; ++i) deep += "<d>";
    for (int i = 0; i < 100000; ++i) deep += "</d>";
    deep += "</r>";
    // C3 opens a two-byte UTF-8 sequence, but 28 is an ordinary parenthesis and not a continuation
    // byte.
    const std::string badUtf8 = "<r><InitDatas><Item><modelName>a\xC3\x28</modelName></Item></InitDatas></r>";
    const std::pair<const char*, std::string> cases[] = {{"laughs", laughs}, {"deep", deep}, {"utf8", badUtf8}};
    for (const auto& [name, text] : cases) {
        dir.write(std::string(name) + "/vehicles.meta", text);
        const AddonPack pack = VehicleManager::inspectPack(dir / name);
        // The flag tells that the file exists, not that it could be parsed.
        EXPECT_TRUE(pack.hasVehiclesMeta) << name;
        for (const AddonVehicle& v : pack.vehicles) EXPECT_LT(v.modelName.size(), 1000u) << name;
        EXPECT_TRUE(pack.vehicles.empty()) << name;
    }
}

TEST(VehicleData, EntriesNestedArchivesAndVehiclesAreCapped) {
    TempDir dir;
    // 100,000 entries named vehicles.meta sharing one data block: at most
    // kMaxVehiclesMetaEntries are read.
    {
        const std::uint32_t n = 100000;
        // The length is passed because the text starts with a zero byte, where a plain C string
        // would end. Offset 0 is the empty name of the root, offset 1 the name that all the files
        // share: 1 + 13 + 1 = 15 bytes.
        const std::string names = std::string("\0vehicles.meta\0", 15);
        std::vector<testsupport::RpfWords> words;
        const std::string meta = vehiclesMetaXml({"car"});
        // 16 bytes of header, 16 for each entry including the root, then the names: 16 + 1,600,016
        // + 15 = 1,600,047.
        const std::uint64_t tables = 16 + 16ull * (n + 1) + names.size();
        // Rounded up to whole blocks of 512 bytes so that the data starts behind the tables:
        // 1,600,047 gives block 3126, which begins at byte 1,600,512.
        const std::uint32_t block = static_cast<std::uint32_t>((tables + 511) / 512);
        words.push_back(testsupport::rpfFolderWords(0, 1, n));
        for (std::uint32_t i = 0; i < n; ++i)
            words.push_back(testsupport::rpfFileWords(1, 0, block, static_cast<std::uint32_t>(meta.size())));
        testsupport::RpfImage image = testsupport::rpfRaw(words, names);
        image.put(static_cast<std::uint64_t>(block) * 512, testsupport::bytesOf(meta));
        image.writeTo(dir / "many/dlc.rpf");
        const AddonPack pack = VehicleManager::inspectPack(dir / "many");
        // Each entry that is read adds one "car", and equal names are not merged, so the number of
        // vehicles is the number of entries read.
        EXPECT_EQ(pack.vehicles.size(), kMaxVehiclesMetaEntries);
    }
    // 300 nested archives sharing one slice: at most kMaxNestedArchives opened.
    {
        testsupport::RpfBuilder nestedBuilder;
        nestedBuilder.file("car.yft", std::string_view("model"));
        const Bytes nested = nestedBuilder.build().bytes;
        const std::uint32_t n = 300;
        const std::string names = std::string("\0v.rpf\0", 7);
        const std::uint64_t tables = 16 + 16ull * (n + 1) + names.size();
        // The same rounding as above: the tables take 16 + 16 * 301 + 7 = 4839 bytes, so the
        // shared archive goes to block 10, at byte 5120.
        const std::uint32_t block = static_cast<std::uint32_t>((tables + 511) / 512);
        std::vector<testsupport::RpfWords> words{testsupport::rpfFolderWords(0, 1, n)};
        for (std::uint32_t i = 0; i < n; ++i)
            words.push_back(testsupport::rpfFileWords(1, 0, block, static_cast<std::uint32_t>(nested.size())));
        testsupport::RpfImage image = testsupport::rpfRaw(words, names);
        image.put(static_cast<std::uint64_t>(block) * 512, nested);
        image.writeTo(dir / "nested/dlc.rpf");
        const AddonPack pack = VehicleManager::inspectPack(dir / "nested");
        // Each nested archive holds one model file, so the vehicles count the archives that were
        // opened.
        EXPECT_EQ(pack.vehicles.size(), kMaxNestedArchives);
    }
    // Vehicles per pack.
    {
        std::vector<std::string> many;
        // Ten names above the cap, all different, so the result cannot be explained by duplicates
        // being dropped.
        for (std::size_t i = 0; i < kMaxVehiclesPerPack + 10; ++i) many.push_back("m" + std::to_string(i));
        dir.write("crowd/vehicles.meta", vehiclesMetaXml(many));
        EXPECT_EQ(VehicleManager::inspectPack(dir / "crowd").vehicles.size(), kMaxVehiclesPerPack);
    }
}

TEST(VehicleData, DeflateBombIsNeverInflated) {
    TempDir dir;
    // 64 MiB of blanks deflate to a few kilobytes.
    const Bytes plain(64u * 1024u * 1024u, ' ');
    testsupport::RpfBuilder b;
    b.file("content.xml", std::string_view("<x/>"));
    b.compressedFile("vehicles.meta", plain);
    testsupport::RpfImage image = b.build();
    image.writeTo(dir / "bomb/dlc.rpf");
    const AddonPack bomb = VehicleManager::inspectPack(dir / "bomb");
    EXPECT_TRUE(bomb.vehicles.empty());
    EXPECT_FALSE(bomb.hasVehiclesMeta);  // judged by its recorded size, never read

    // The same data recorded as 1000 bytes: inflating stops at the recorded size.
    const std::size_t entry = image.indexOf("vehicles.meta");
    // Only the recorded size changes; the deflate stream is the same and would still yield
    // 67,108,864 bytes. The size now passes the cap, so the inflating itself has to stop.
    image.setWord(entry, 2, 1000);
    image.writeTo(dir / "liar/dlc.rpf");
    const AddonPack liar = VehicleManager::inspectPack(dir / "liar");
    EXPECT_TRUE(liar.vehicles.empty());
    // An entry whose data does not match its recorded size counts as absent, like the oversized
    // one above.
    EXPECT_FALSE(liar.hasVehiclesMeta);
}

// Inspects the pack folder args[0]: 0 when its FIFOs count as present and
// nothing was read from them.
const testsupport::ChildBody kInspectFifos("vehicle-data-inspect-fifos", [](const testsupport::ChildArgs& args) {
    // This runs in a child process because a read that blocks could not be ended from within the
    // test. at() throws when the argument is missing instead of reading past the end.
    const AddonPack pack = VehicleManager::inspectPack(fs::path(args.at(0)));
    // The exit code is the only result the parent gets, so all the conditions are folded into it:
    // both names are found, no vehicles come out, and the unread archive is not taken for an
    // encrypted one.
    return pack.hasVehiclesMeta && pack.hasDlcRpf && pack.vehicles.empty() && !pack.dlcRpfEncrypted ? 0 : 1;
});

TEST(VehicleData, FifosDoNotHangTheInspection) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "FIFOs are Linux's";
    TempDir dir;
    fs::create_directories(dir / "fifo/data");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so the
    // inspection must recognise the file type before it opens the file.
    ASSERT_TRUE(testsupport::makeFifo(dir / "fifo/vehicles.meta"));
    ASSERT_TRUE(testsupport::makeFifo(dir / "fifo/dlc.rpf"));
    const testsupport::ChildEnd end = testsupport::runChild(kInspectFifos, {(dir / "fifo").string()}, 20);
    // A hang, a death by signal and a wrong answer are told apart by three checks, so a failure
    // says which of them happened.
    EXPECT_FALSE(end.timedOut) << "the inspection waited on a FIFO";
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.exitCode, 0);
}

TEST(VehicleData, UnreadablePackFolderIsAnExistsError) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "a folder that shuts its reader out by its permission bits is Linux's";
    // Permission bits do not hold root back, so the folder would stay readable and no error would
    // come.
    if (testsupport::runningAsRoot()) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    dir.write("locked/inner/content.xml", "<x/>");
    // The parent is locked, not the pack folder itself, so even asking whether "inner" exists is
    // denied. That is an error and not a plain "no", and the throwing form of exists reports it as
    // an exception.
    fs::permissions(dir / "locked", fs::perms::none);
    try {
        VehicleManager::inspectPack(dir / "locked/inner");
        // Reached only when nothing was thrown; without it a silent return would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        // The text must name the failed operation, which shows that the error comes from the
        // existence check and not from a later step.
        EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos);
    }
}
