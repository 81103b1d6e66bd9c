/*
 * Checks how a .NET assembly's name, version and references are read from raw bytes, and how a
 * game folder is searched for files that satisfy its plugins' references. Images come from a
 * builder that also reports field offsets, so a test can damage one field and expect a given
 * result: 0 for read, 1 for no .NET assembly, 2 for metadata that cannot be read whole, 3 for a
 * file that is missing or too large. The later tests fill a temporary game folder and compare the
 * problems found, where kind 0 means not found and kind 1 found but older.
 */
#include "game/dotnet_refs.h"

#include "platform/pathtext.h"
#include "support/links.h"
#include "support/file_size.h"
#include "support/pe_builder.h"
#include "support/special_files.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <random>

namespace fs = std::filesystem;
using testsupport::PeSpec;
using testsupport::TempDir;
using V = std::array<std::uint16_t, 4>;

namespace {

PeSpec assembly(const std::string& name, V version, std::vector<testsupport::PeAssemblyRef> refs = {}) {
    return testsupport::dotnetAssembly(name, version, std::move(refs));
}

// An empty vector arrives as size 0, and its data pointer may then be null, so the reader has to
// check the size before it touches a byte.
int read(const std::vector<std::uint8_t>& bytes, AssemblyInfo& info) {
    return readDotNetReferences(bytes.data(), bytes.size(), info);
}

TEST(DotNetReadTest, ReadsNameVersionAndReferences) {
    // Heap index width changes the row size, and both stream names can hold the tables, so the
    // four combinations must give the same answer.
    for (const bool wide : {false, true}) {
        for (const char* stream : {"#~", "#-"}) {
            PeSpec spec = assembly("MyPlugin", V{1, 2, 3, 4}, {{"Helper", V{1, 9, 0, 0}}, {"mscorlib", V{4, 0, 0, 0}}});
            spec.wideStringIndexes = wide;
            spec.tablesStreamName = stream;
            // Tables are stored in number order, so the TypeRef rows (0x01) lie before Assembly
            // (0x20) and AssemblyRef (0x23). A wrong TypeRef row size would shift everything read
            // after them.
            spec.typeRefRows = 3;
            // Ties the header kind to the index width: narrow indexes run with PE32+ and wide ones
            // with PE32, so both optional header layouts are read.
            spec.pe32Plus = !wide;
            AssemblyInfo info;
            ASSERT_EQ(read(testsupport::buildPe(spec).bytes, info), 0) << wide << stream;
            EXPECT_EQ(info.name, "MyPlugin");
            EXPECT_EQ(info.version, (AssemblyVersion{1, 2, 3, 4}));
            ASSERT_EQ(info.references.size(), 2u);
            EXPECT_EQ(info.references[0].name, "Helper");
            EXPECT_EQ(info.references[0].version, (AssemblyVersion{1, 9, 0, 0}));
            EXPECT_EQ(info.references[1].name, "mscorlib");
        }
    }
    // No Assembly row and no references: read, empty.
    AssemblyInfo info;
    EXPECT_EQ(read(testsupport::buildPe(assembly("", V{})).bytes, info), 0);
    EXPECT_TRUE(info.name.empty());
    // All four parts are printed, zeros included.
    EXPECT_EQ(formatAssemblyVersion(AssemblyVersion{1, 0, 12, 0}), "1.0.12.0");
}

TEST(DotNetReadTest, ForeignAndDamagedFiles) {
    AssemblyInfo info;
    EXPECT_EQ(read({}, info), 1);
    // 63 bytes is one short of the 64-byte DOS header.
    EXPECT_EQ(read(std::vector<std::uint8_t>(63, 'M'), info), 1);
    // A well-formed PE file without .NET metadata gives the same result as a file that is no PE at
    // all.
    PeSpec native;
    native.fileVersion = V{1, 0, 0, 0};
    EXPECT_EQ(read(testsupport::buildPe(native).bytes, info), 1);

    const auto good = testsupport::buildPe(assembly("P", V{1, 0, 0, 0}, {{"Dep", V{1, 0, 0, 0}}}));
    // Each row changes one thing in a copy of the good image. The offsets are those of PE32+: the
    // directory count at 108, the directories from 112 at 8 bytes each, so the CLI entry, number
    // 14, starts at 112 + 14 * 8 = 224 and its size at 228. With a count of 14 the last entry is
    // number 13, and the file counts as not .NET.
    struct Case {
        const char* what;
        int expected;
        // In a stream header the offset is at 0, the size at 4 and the name at 8. "#~" is padded
        // to 4 bytes, so the second header starts at 12 and its size is at 16. A row count of
        // 0x10000000 times 20 bytes a row is 0x140000000, which no longer fits 32 bits, so the
        // size must be worked out in a wider type.
        std::function<void(testsupport::PeFile&)> damage;
    } cases[] = {
        {"no PE signature", 1, [](auto& f) { f.bytes[f.peOffset] = 'X'; }},
        {"unknown optional header", 1, [](auto& f) { f.put16(f.optionalHeader, 0x107); }},
        {"14 directories", 1, [](auto& f) { f.put32(f.optionalHeader + 108, 14); }},
        {"CLI directory empty", 1, [](auto& f) { f.put32(f.optionalHeader + 112 + 14 * 8 + 4, 0); }},
        {"97 sections", 2, [](auto& f) { f.put16(f.peOffset + 6, 97); }},
        {"CLI header outside every section", 2, [](auto& f) { f.put32(f.optionalHeader + 112 + 14 * 8, 0x90000); }},
        {"metadata size 31", 2, [](auto& f) { f.put32(f.cliHeader + 12, 31); }},
        {"metadata beyond its section", 2, [](auto& f) { f.put32(f.cliHeader + 12, 0x7FFFFFFF); }},
        {"metadata signature", 2, [](auto& f) { f.put32(f.metadata, 0x12345678); }},
        {"version length 256", 2, [](auto& f) { f.put32(f.metadata + 12, 256); }},
        {"17 streams", 2, [](auto& f) { f.put16(f.streamCount, 17); }},
        {"no streams", 2, [](auto& f) { f.put16(f.streamCount, 0); }},
        {"stream outside the metadata", 2, [](auto& f) { f.put32(f.streamHeaders + 4, 0xFFFFFFF0u); }},
        {"stream name of 32 characters", 2,
         [](auto& f) {
             // Runs on over the headers that follow, so no zero byte ends the name within its
             // first 32 bytes.
             for (int i = 0; i < 32; ++i) f.bytes[f.streamHeaders + 8 + i] = 'A';
         }},
        {"no tables stream", 2, [](auto& f) { f.bytes[f.streamHeaders + 9] = 'x'; }},
        {"row count beyond the stream", 2, [](auto& f) { f.put32(f.assemblyRefRowCount, 0x10000000); }},
        {"4097 references declared", 2, [](auto& f) { f.put32(f.assemblyRefRowCount, 4097); }},
        {"string index beyond the heap", 2, [](auto& f) { f.put32(f.streamHeaders + 16, 1); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one damage from hiding the next.
        auto file = good;
        c.damage(file);
        EXPECT_EQ(read(file.bytes, info), c.expected) << c.what;
    }
    // A real table of 4097 references is refused too.
    std::vector<testsupport::PeAssemblyRef> many(4097, {"A", V{1, 0, 0, 0}});
    // The damaged row above only claims 4097 references, which the table's size could rule out as
    // well. Here the rows exist, so it is the limit that refuses them.
    EXPECT_EQ(read(testsupport::buildPe(assembly("P", V{}, many)).bytes, info), 2);
    many.pop_back();
    // 4096 is the last count accepted.
    EXPECT_EQ(read(testsupport::buildPe(assembly("P", V{}, many)).bytes, info), 0);
    EXPECT_EQ(info.references.size(), 4096u);
    // A name that is not plausible ends the reading, keeping what was read.
    EXPECT_EQ(read(testsupport::buildPe(assembly("P", V{}, {{"Good", V{}}, {"a/b", V{}}})).bytes, info), 2);
    // Result 2 does not clear the output: "Good" came before the name with the slash and is still
    // there.
    ASSERT_EQ(info.references.size(), 1u);
    EXPECT_EQ(info.references[0].name, "Good");
}

TEST(DotNetReadTest, TruncatedAndFlippedFilesAreReadSafely) {
    const auto good = testsupport::buildPe(assembly("Plugin", V{1, 0, 0, 0}, {{"A", V{}}, {"B", V{}}}));
    AssemblyInfo info;
    // A cut at stringsHeap still lacks the heap's first byte, so no length tried here can hold a
    // name. The result may be 1 or 2 depending on where the cut falls, hence only "not 0".
    for (std::size_t n = 0; n <= good.stringsHeap; n += 3) {
        std::vector<std::uint8_t> cut(good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(read(cut, info), 0) << n;
    }
    // The fixed seed gives the same 5000 files on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 5000; ++round) {
        auto bytes = good.bytes;
        // The new value is drawn before the position, as the right side of an assignment is
        // evaluated first. Two of the three changes may hit the same byte. Some files stay
        // readable, so the result is ignored and the test only asks that reading ends without a
        // crash.
        for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        (void)read(bytes, info);
    }
}

TEST(DotNetReadTest, RowSizes) {
    std::array<std::uint32_t, 64> rows{};
    std::uint32_t size = 0;
    // 0x24 is one past AssemblyRef (0x23) and is refused.
    EXPECT_FALSE(computeMetadataRowSizes(rows, 2, 2, 2, 0x24, size));
    ASSERT_TRUE(computeMetadataRowSizes(rows, 2, 2, 2, 0x00, size));
    // Module: a 2-byte generation, one string and three GUID indexes, 2 + 2 + 3 * 2 = 10.
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(computeMetadataRowSizes(rows, 4, 2, 4, 0x23, size));
    // AssemblyRef: 8 bytes of version, 4 of flags, then two blob and two string indexes of 4
    // bytes, 12 + 16 = 28. The middle width is for GUID indexes, which this row has none of.
    EXPECT_EQ(size, 28u);
    ASSERT_TRUE(computeMetadataRowSizes(rows, 2, 2, 2, 0x20, size));
    // Assembly: 4 for the hash algorithm, 8 for the version, 4 for flags and three 2-byte indexes,
    // 22 in all.
    EXPECT_EQ(size, 22u);
    // A coded index widens when a table it can point to is large.
    rows[0x01] = 1u << 14;  // ResolutionScope has 2 tag bits
    ASSERT_TRUE(computeMetadataRowSizes(rows, 2, 2, 2, 0x01, size));
    // The tag leaves 14 of 16 bits for the row number, so 16384 rows need a 4-byte index: 4 + 2 +
    // 2 = 8. One row fewer, below, fits in 2 bytes and gives 6.
    EXPECT_EQ(size, 8u);
    rows[0x01] = (1u << 14) - 1;
    ASSERT_TRUE(computeMetadataRowSizes(rows, 2, 2, 2, 0x01, size));
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(isFrameworkAssembly("System.Windows.Forms"));
    EXPECT_TRUE(isFrameworkAssembly("Microsoft.CSharp"));
    EXPECT_TRUE(isFrameworkAssembly("UIAutomationClient"));
    EXPECT_TRUE(isFrameworkAssembly("MSCORLIB"));
    // The prefix counts only with its dot, so a name that merely begins with the same letters is
    // not a framework assembly. A "Microsoft." name is not enough by itself either, as the next
    // line shows.
    EXPECT_FALSE(isFrameworkAssembly("Systemic"));
    EXPECT_FALSE(isFrameworkAssembly("Microsoft.Xna"));
    EXPECT_FALSE(isPlausibleAssemblyName(""));
    EXPECT_FALSE(isPlausibleAssemblyName(std::string(513, 'a')));
    // 512 characters is the longest name accepted, 513 is refused above.
    EXPECT_TRUE(isPlausibleAssemblyName(std::string(512, 'a')));
    EXPECT_FALSE(isPlausibleAssemblyName("a:b"));
    EXPECT_FALSE(isPlausibleAssemblyName("a\x1f"));
}

// Gives every test its own empty game folder; put() writes a built image at a path relative to it.
class PluginReferences : public ::testing::Test {
protected:
    fs::path put(const std::string& rel, const PeSpec& spec) { return testsupport::writePe(dir / rel, spec); }
    TempDir dir;
};

// Framework assemblies are passed over, and so is the plugin's reference to itself, though it
// differs in case and asks for 9.9.9.9. The problems come in the order of the references.
TEST_F(PluginReferences, MissingAndOlderReferences) {
    put("plugins/Plugin.dll", assembly("Plugin", V{1, 0, 0, 0},
                                       {{"Helper", V{1, 9, 0, 0}},
                                        {"System.Windows.Forms", V{4, 0, 0, 0}},
                                        {"Microsoft.CSharp", V{4, 0, 0, 0}},
                                        {"UIAutomationClient", V{4, 0, 0, 0}},
                                        {"plugin", V{9, 9, 9, 9}},
                                        {"RagePluginHookSDK", V{0, 56, 0, 0}},
                                        {"Gone", V{1, 0, 0, 0}}}));
    // Found in the game folder itself, but 1.8 is below the wanted 1.9, so it is reported as older
    // and not as missing.
    put("Helper.dll", assembly("Helper", V{1, 8, 0, 0}));
    auto problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].kind, 1);
    EXPECT_EQ(problems[0].plugin, "plugins/Plugin.dll");
    EXPECT_EQ(problems[0].reference, "Helper");
    EXPECT_EQ(problems[0].wanted, (AssemblyVersion{1, 9, 0, 0}));
    EXPECT_EQ(problems[0].found, (AssemblyVersion{1, 8, 0, 0}));
    EXPECT_EQ(problems[0].foundFile, "Helper.dll");
    EXPECT_EQ(problems[1].reference, "RagePluginHookSDK");
    EXPECT_EQ(problems[1].kind, 0);
    EXPECT_EQ(problems[2].reference, "Gone");
    // The launcher in the game folder provides the SDK; a newer or equal helper is fine.
    dir.write("RAGEPluginHook.exe", "MZ");
    // Replaces the older helper. The launcher written above is just two bytes, so its presence
    // alone settles the SDK reference.
    put("Helper.dll", assembly("Helper", V{2, 0, 0, 0}));
    problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reference, "Gone");
    // A found file that is no assembly counts as present.
    dir.write("Gone.exe", "not a PE file");
    EXPECT_TRUE(collectPluginReferences(dir.path()).empty());
}

TEST_F(PluginReferences, WhereTheLoadersLook) {
    // Plugins are looked for in sub-folders of plugins, but a file below scripts/sub is neither
    // checked nor found for a reference.
    put("plugins/Corvane/Callouts.dll", assembly("Callouts", V{1, 0, 0, 0}, {{"Shared", V{1, 0, 0, 0}}, {"Deep", V{1, 0, 0, 0}}}));
    put("plugins/Shared.dll", assembly("Shared", V{1, 0, 0, 0}));
    put("scripts/sub/Deep.dll", assembly("Deep", V{1, 0, 0, 0}));
    put("scripts/Backup.dll.bak", assembly("Backup", V{1, 0, 0, 0}, {{"Nothing", V{1, 0, 0, 0}}}));
    dir.write("plugins/native.dll", "MZ not managed");
    const auto files = pluginFiles(dir.path());
    std::vector<std::string> rel;
    for (const auto& f : files) rel.push_back(f.lexically_relative(dir.path()).generic_string());
    // The list is sorted. native.dll is in it because only the name counts here; it yields no
    // problem later as it is no .NET assembly. The .bak file is left out by its extension.
    EXPECT_EQ(rel, (std::vector<std::string>{"plugins/Corvane/Callouts.dll", "plugins/Shared.dll",
                                             "plugins/native.dll"}));
    const auto problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reference, "Deep");  // only in a sub-folder of scripts
    // The installer's extra folders are searched last.
    const auto withExtra =
        checkPluginReferences(dir.path(), dir / "plugins/Corvane/Callouts.dll", {dir / "scripts/sub"});
    // With scripts/sub given as an extra folder, "Deep" is found and nothing is left to report.
    EXPECT_TRUE(withExtra.empty());
}

// A plugin reached through a link is neither checked nor counted as present.
TEST_F(PluginReferences, LinkedFilesAreNotPlugins) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "plugins");
    put("elsewhere/Linked.dll", assembly("Linked", V{1, 0, 0, 0}));
    ASSERT_TRUE(testsupport::makeLink(dir / "elsewhere/Linked.dll", dir / "plugins/Linked.dll"));
    // The upper-case extension still makes it a plugin. It refers to the linked file, which exists
    // under plugins but must be reported as missing.
    put("scripts/Uses.DLL", assembly("Uses", V{1, 0, 0, 0}, {{"Linked", V{1, 0, 0, 0}}}));
    std::vector<std::string> rel;
    for (const auto& f : pluginFiles(dir.path())) rel.push_back(f.lexically_relative(dir.path()).generic_string());
    EXPECT_EQ(rel, (std::vector<std::string>{"scripts/Uses.DLL"}));
    const auto problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reference, "Linked");
}

// A reference beyond ASCII finds the file of that name, also in another case.
TEST_F(PluginReferences, NamesBeyondAscii) {
    // The literal is split after \x9c because "b" and "e" are hex digits and would be taken into
    // the escape.
    put("plugins/A.dll", assembly("A", V{1, 0, 0, 0}, {{"\xc3\x9c" "ber", V{1, 0, 0, 0}}, {"Na\xc3\xafve", V{2, 0, 0, 0}}}));
    // Built from UTF-8 explicitly, so the name on disk does not depend on the system's narrow
    // encoding.
    testsupport::writePe(dir / platform::pathFromUtf8("plugins/\xc3\x9c" "ber.dll"), assembly("\xc3\x9c" "ber", V{1, 0, 0, 0}));
    testsupport::writePe(dir / platform::pathFromUtf8("NA\xc3\xafVE.dll"), assembly("Na\xc3\xafve", V{1, 0, 0, 0}));
    const auto problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reference, "Na\xc3\xafve");
    EXPECT_EQ(problems[0].kind, 1);  // found, older
    EXPECT_EQ(problems[0].foundFile, "NA\xc3\xafVE.dll");
}

TEST_F(PluginReferences, NamesFoundAsTheCaseResolverFindsThem) {
    if (!testsupport::kPosixFiles) GTEST_SKIP() << "two names that differ only in case are two files on Linux only";
    put("plugins/A.dll", assembly("A", V{1, 0, 0, 0}, {{"Exact", V{1, 0, 0, 0}}, {"Folded", V{1, 0, 0, 0}},
                                                      {"Twice", V{1, 0, 0, 0}}, {"Later", V{1, 0, 0, 0}}}));
    put("plugins/Exact.dll", assembly("Exact", V{1, 0, 0, 0}));
    // Version 0.1 would be reported as older if this file were picked, so the absence of a problem
    // for "Exact" proves the choice.
    put("plugins/EXACT.dll", assembly("Exact", V{0, 1, 0, 0}));   // the exact name wins over its case twin
    put("FOLDED.DLL", assembly("Folded", V{1, 0, 0, 0}));          // the one entry equal without regard to case
    put("scripts/twice.dll", assembly("Twice", V{1, 0, 0, 0}));    // two that differ only in case: neither
    put("scripts/TWICE.dll", assembly("Twice", V{1, 0, 0, 0}));
    auto problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].reference, "Twice");
    EXPECT_EQ(problems[1].reference, "Later");
    // Every check reads the folders afresh: a file added since is found.
    put("Later.exe", assembly("Later", V{1, 0, 0, 0}));
    problems = collectPluginReferences(dir.path());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].reference, "Twice");
}

TEST_F(PluginReferences, FileSizeLimit) {
    // The stream is closed at the end of its block, before the size is set, so no late write can
    // change the file afterwards.
    const fs::path big = dir / "big.dll";
    { std::ofstream(big) << "MZ"; }
    ASSERT_EQ(testsupport::setFileSize(big, kMaxAssemblyFile + 1), 0);
    AssemblyInfo info;
    // One byte over the limit gives the same result as a missing file.
    EXPECT_EQ(readAssemblyFile(big, info), 3);
    EXPECT_EQ(readAssemblyFile(dir / "missing.dll", info), 3);
    ASSERT_EQ(testsupport::setFileSize(big, kMaxAssemblyFile), 0);
    // At exactly the limit the file is read, and result 1 then comes from its content.
    EXPECT_EQ(readAssemblyFile(big, info), 1);
}

}  // namespace
