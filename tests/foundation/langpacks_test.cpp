/*
 * Checks signed language packs from the text helpers up to a full install. Each fixture test
 * builds pack folders under its own temporary folder, signs them with the fixture's key pair, and
 * passes them to the verify, install and lookup functions. The install tests read the result back
 * from disk: the catalogue, the manifest copy and versions.json, which holds the version that
 * later installs and lookups are compared with. The environment has to be redirected before a work
 * folder is made, because functions such as makeUnpackFolder take no root folder argument.
 */
#include "foundation/langpacks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <memory>

#include "support/archives.h"
#include "support/tempdir.h"
#include "platform/fs.h"
#include "support/special_files.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

using TestSigner = testsupport::PackSigner;
using testsupport::sha256HexOf;

// A header entry with an empty msgid and one real message. The tampering test searches it for
// "Einstellungen" and swaps in another word of the same length, so a change of the text here has
// to keep that word.
const char* const kCatalogue =
    "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
    "msgid \"Settings\"\nmsgstr \"Einstellungen\"\n";

// The defaults describe a pack that verifies: the key id is the name under which SetUp lists the
// public key of signer_. A test changes just the field it is about, such as version = 2 for an
// older pack.
struct PackSpec {
    std::string locale = "de";
    std::uint64_t version = 3;
    std::string keyId = "test-key";
    std::string catalogue = kCatalogue;
};

// The hash and the size are computed from the same catalogue text, so an untouched result matches
// its file. Tests that need a bad manifest change the returned JSON before it is signed. The extra
// pair of braces around the file entry makes "files" an array holding one object, which is why
// tests reach it as ["files"][0].
nlohmann::json manifestFor(const PackSpec& spec) {
    return {{"schema", 1},
            {"app", "desktop"},
            {"locale", spec.locale},
            {"version", spec.version},
            {"keyId", spec.keyId},
            {"files", {{{"name", spec.locale + ".po"}, {"sha256", sha256HexOf(spec.catalogue)},
                        {"size", spec.catalogue.size()}}}}};
}

// Writes a signed pack folder.
void writePack(const fs::path& folder, const TestSigner& signer, const nlohmann::json& manifest,
               const std::string& catalogueName, const std::string& catalogue) {
    // The text is made once, and the same bytes are both written and signed. The signature covers
    // exact bytes, so writing the JSON with other spacing than was signed would make it invalid.
    const std::string bytes = manifest.dump();
    testsupport::writeBytes(folder / "manifest.json", bytes);
    testsupport::writeBytes(folder / "manifest.sig", signer.sign(bytes));
    // The catalogue comes in separately from the manifest, so a caller can store a file that the
    // manifest does not describe.
    testsupport::writeBytes(folder / catalogueName, catalogue);
}

// Writes a consistent pack: the manifest, the file name and the catalogue come from one spec. For
// the default spec the folder holds manifest.json, manifest.sig and de.po.
void writePack(const fs::path& folder, const TestSigner& signer, const PackSpec& spec = {}) {
    writePack(folder, signer, manifestFor(spec), spec.locale + ".po", spec.catalogue);
}

// The per-user folders point into a temporary folder for the test.
class LangPackTest : public ::testing::Test {
protected:
    // The variables for both platforms are set on either one, so no branch is needed here. packs()
    // and workRoot() below have to spell out the same folders, or the checks that nothing was left
    // behind would look in the wrong place.
    void SetUp() override {
        env_.set("XDG_DATA_HOME", (tmp_ / "data").string());
        env_.set("XDG_CACHE_HOME", (tmp_ / "cache").string());
        env_.set("LOCALAPPDATA", (tmp_ / "local").string());
        // The unrelated key stands first on purpose: a verifier that took the first key instead of
        // looking up "test-key" would refuse the good pack. Only the public key text of the
        // temporary signer is kept.
        keys_ = {{"other-key", TestSigner().publicKeyHex()}, {"test-key", signer_.publicKeyHex()}};
    }

#ifdef _WIN32
    // Data and work folders are in the user's local application data.
    fs::path packs() const { return tmp_ / "local" / "vintrel" / "langpacks"; }
    fs::path workRoot() const { return tmp_ / "local" / "vintrel" / "tmp"; }
#else
    fs::path packs() const { return tmp_ / "data/vintrel/langpacks"; }
    fs::path workRoot() const { return tmp_ / "cache/vintrel/tmp"; }
#endif
    // A work root that does not exist sets ec, the loop does not run and the list is empty. An
    // empty list therefore means "nothing left over" whether or not the root was ever created; a
    // test that cares about the difference checks workRoot() itself.
    std::vector<std::string> workFolders() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(workRoot(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }

    // For packs that must be refused. If one is accepted, EXPECT_FALSE records the failure and the
    // function still returns the error text, so the caller's comparison runs too. The output
    // objects are new for each call, so nothing carries over from an earlier case.
    std::string verifyError(const fs::path& folder, const std::vector<TrustedKey>& keys) {
        LanguagePackInfo info;
        LanguagePackFiles files;
        std::string error;
        EXPECT_FALSE(verifyLanguagePack(folder, keys, info, files, error));
        return error;
    }

    // Members are destroyed in reverse order, so env_, declared last, goes before the temporary
    // folder its values point into.
    TempDir tmp_;
    TestSigner signer_;
    std::vector<TrustedKey> keys_;
    testsupport::ScopedEnv env_;
};

}  // namespace

// The table pins both ends of the length range: one letter is refused, 12 are accepted and 13 are
// not. Windows device names are refused in either case, with COMX showing that the prefix alone is
// harmless. Dots and slashes are refused as well, which matters because a locale becomes a folder
// name and a file name.
TEST(LangPackCodes, ValidLanguageCodesAndHex) {
    const struct {
        const char* code;
        bool valid;
    } codes[] = {{"de", true},     {"pt_BR", true},  {"zh-Hant", true},        {"COMX", true},  {"com0", false},
                 {"d", false},     {"abcdefghijklm", false}, {"abcdefghijkl", true}, {"con", false},
                 {"COM1", false},  {"lpt9", false},  {"de.po", false},         {"de/x", false}, {"", false}};
    for (const auto& c : codes) EXPECT_EQ(isValidLanguageCode(c.code), c.valid) << c.code;

    std::string bytes;
    EXPECT_TRUE(hexToBytes("00aBfF", bytes));
    // The length is given because the expected text begins with a zero byte; built from the
    // literal alone, the string would end there and be empty.
    EXPECT_EQ(bytes, std::string("\x00\xab\xff", 3));
    // Empty input counts as valid and has to clear the three bytes left in the output by the call
    // above.
    EXPECT_TRUE(hexToBytes("", bytes));
    EXPECT_TRUE(bytes.empty());
    // In order: an odd number of digits, a letter beyond f, a leading space, and a 0x prefix. The
    // last three have an even length, so only the check of each character can refuse them.
    for (const char* bad : {"abc", "0g", " 0", "0x00"}) EXPECT_FALSE(hexToBytes(bad, bytes)) << bad;
}

TEST(LangPackCodes, EcdsaSignatureChecks) {
    TestSigner signer;
    const std::string key = signer.publicKeyHex();
    const std::string message = "{\"schema\":1}";
    const std::string sig = signer.sign(message);
    EXPECT_TRUE(verifyEcdsaP256(key, message, sig));

    // Fill characters and line breaks anywhere are skipped.
    std::string spaced = sig.substr(0, 20) + "\r\n \t" + sig.substr(20) + "\n";
    EXPECT_TRUE(verifyEcdsaP256(key, message, spaced));

    EXPECT_FALSE(verifyEcdsaP256(key, message + " ", sig));
    EXPECT_FALSE(verifyEcdsaP256(TestSigner().publicKeyHex(), message, sig));
    // Dropping two hex digits removes one whole byte, so the key text is still valid hex and is
    // refused for what it holds, not for its spelling.
    EXPECT_FALSE(verifyEcdsaP256(key.substr(2), message, sig));
    EXPECT_FALSE(verifyEcdsaP256(key, message, sig.substr(0, 80)));
    // Only fill characters are skipped: extra letters after the signature, or a foreign character
    // before it, make it invalid instead of being ignored.
    EXPECT_FALSE(verifyEcdsaP256(key, message, sig + "AAAA"));
    EXPECT_FALSE(verifyEcdsaP256(key, message, "*" + sig));
    std::string flipped = sig;
    // The replacement differs from what was there in either case: an A becomes B and anything else
    // becomes A. Writing a fixed letter could leave the signature unchanged in some runs, since
    // the key and signature are made anew.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifyEcdsaP256(key, message, flipped));
}

TEST_F(LangPackTest, VerifiesASignedPackAndRefusesTampering) {
    const fs::path good = tmp_ / "good";
    // Later steps copy this folder and finally verify it again with an empty key list, so it must
    // stay unmodified throughout the test.
    writePack(good, signer_);
    {
        LanguagePackInfo info;
        LanguagePackFiles files;
        std::string error;
        ASSERT_TRUE(verifyLanguagePack(good, keys_, info, files, error)) << error;
        EXPECT_EQ(info.locale, "de");
        EXPECT_EQ(info.version, 3u);
        EXPECT_EQ(info.keyId, "test-key");
        EXPECT_EQ(files.catalogue, kCatalogue);
        // The manifest is handed back as the bytes found on disk, not as JSON written out again;
        // the signature only fits those bytes.
        EXPECT_EQ(files.manifest, testsupport::readAll(good / "manifest.json"));
    }

    // The changed manifest is signed with the trusted key, so its signature is valid and a refusal
    // must come from a rule about its content. The catalogue is stored as de.po even when the
    // manifest names another locale or file.
    auto variant = [&](const std::string& name, const nlohmann::json& manifest,
                       const std::string& catalogue = kCatalogue) {
        const fs::path folder = tmp_ / name;
        writePack(folder, signer_, manifest, "de.po", catalogue);
        return folder;
    };
    nlohmann::json upper = manifestFor({});
    std::string hash = upper["files"][0]["sha256"];
    // toupper is undefined for negative values other than EOF, hence the step through unsigned
    // char. The upper-case hash must be accepted, as hex digits have no fixed case.
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["files"][0]["sha256"] = hash;
    {
        LanguagePackInfo info;
        LanguagePackFiles files;
        std::string error;
        EXPECT_TRUE(verifyLanguagePack(variant("upper", upper), keys_, info, files, error)) << error;
    }

    auto with = [](const char* member, nlohmann::json value) {
        nlohmann::json m = manifestFor({});
        m[member] = std::move(value);
        return m;
    };
    // The manifest's locale is still "de", so it needs an entry for de.po; with only fr.po listed,
    // it describes no catalogue for its own language.
    nlohmann::json noEntry = manifestFor({});
    noEntry["files"][0]["name"] = "fr.po";
    nlohmann::json emptyHash = manifestFor({});
    emptyHash["files"][0]["sha256"] = "";
    nlohmann::json textSize = manifestFor({});
    textSize["files"][0]["size"] = "99";

    const std::string unsupported = "The language pack manifest has an unsupported format.";
    // The pack folders are written while this table is being built, so each row needs a folder
    // name of its own. The last rows separate two answers about the key: a keyId of the wrong JSON
    // type is a format error, while an unknown or absent one is reported as an untrusted key.
    const struct {
        const char* what;
        fs::path folder;
        std::string error;
    } cases[] = {
        {"app", variant("app", with("app", "server")), unsupported},
        {"schema", variant("schema", with("schema", 2)), unsupported},
        {"locale", variant("locale", with("locale", "con")), unsupported},
        {"negative version", variant("version", with("version", -1)), unsupported},
        {"files not array", variant("files", with("files", "de.po")), unsupported},
        {"no catalogue entry", variant("noentry", noEntry), unsupported},
        {"empty sha256", variant("emptyhash", emptyHash), unsupported},
        {"size as text", variant("textsize", textSize), unsupported},
        {"keyId as number", variant("keynum", with("keyId", 7)), unsupported},
        {"untrusted key", variant("untrusted", with("keyId", "nobody")),
         "The language pack is signed with a key this version does not trust."},
        {"no key id", variant("nokey", [] {
             nlohmann::json m = manifestFor({});
             m.erase("keyId");
             return m;
         }()),
         "The language pack is signed with a key this version does not trust."},
    };
    for (const auto& c : cases) EXPECT_EQ(verifyError(c.folder, keys_), c.error) << c.what;

    // Tampering after signing.
    auto copyOfGood = [&](const std::string& name) {
        // Copies the files without signing anything again, so each change below meets the
        // signature and the hash made for the original.
        const fs::path folder = tmp_ / name;
        fs::copy(good, folder, fs::copy_options::recursive);
        return folder;
    };
    const fs::path manifestChanged = copyOfGood("m");
    std::string manifest = testsupport::readAll(manifestChanged / "manifest.json");
    // The 11 characters are exactly "version":3 with its quotes, as the compact dump writes it.
    // The result is still a well-formed manifest, so nothing but the signature can give the change
    // away. If the text were not found, replace would throw.
    manifest.replace(manifest.find("\"version\":3"), 11, "\"version\":9");
    testsupport::writeBytes(manifestChanged / "manifest.json", manifest);
    EXPECT_EQ(verifyError(manifestChanged, keys_), "The language pack signature is not valid.");

    const fs::path otherSignature = copyOfGood("s");
    // A genuine signature by the trusted key, but for another text. It shows that the signature is
    // checked against this manifest and not merely for who made it.
    testsupport::writeBytes(otherSignature / "manifest.sig", signer_.sign("something else"));
    EXPECT_EQ(verifyError(otherSignature, keys_), "The language pack signature is not valid.");

    const fs::path sameSize = copyOfGood("c1");
    std::string catalogue = kCatalogue;
    // Both words have 13 letters, so the size still agrees with the manifest and only the hash
    // differs. The next case adds two bytes and gets the message about the size instead.
    catalogue.replace(catalogue.find("Einstellungen"), 13, "Einstellungex");
    testsupport::writeBytes(sameSize / "de.po", catalogue);
    EXPECT_EQ(verifyError(sameSize, keys_), "The language pack file does not match its manifest.");

    const fs::path longer = copyOfGood("c2");
    testsupport::writeBytes(longer / "de.po", std::string(kCatalogue) + "#\n");
    EXPECT_EQ(verifyError(longer, keys_), "The language pack file is missing or has the wrong size.");

    const fs::path noCatalogue = copyOfGood("c3");
    fs::remove(noCatalogue / "de.po");
    EXPECT_EQ(verifyError(noCatalogue, keys_), "The language pack file is missing or has the wrong size.");

    const fs::path noSig = copyOfGood("n");
    fs::remove(noSig / "manifest.sig");
    EXPECT_EQ(verifyError(noSig, keys_), "The language pack is incomplete (manifest.json or manifest.sig is missing).");

    const fs::path bigSig = copyOfGood("b");
    // An oversized signature file of 4097 bytes gets the same answer as a missing one, not the
    // answer for an invalid signature.
    testsupport::writeBytes(bigSig / "manifest.sig", std::string(4097, 'A'));
    EXPECT_EQ(verifyError(bigSig, keys_), "The language pack is incomplete (manifest.json or manifest.sig is missing).");

    const fs::path notJson = copyOfGood("j");
    // The signature does not fit these bytes either, yet the message is about JSON. The manifest
    // has to be parsed before the signature is checked, because it names the key to check with.
    testsupport::writeBytes(notJson / "manifest.json", "[1, 2");
    EXPECT_EQ(verifyError(notJson, keys_), "The language pack manifest is not valid JSON.");

    EXPECT_EQ(verifyError(good, {}), "This version of the program has no trusted key for language packs.");
}

TEST_F(LangPackTest, NoTrustedKeyRefusesBeforeUnpacking) {
    writePack(tmp_ / "src", signer_);
    // Archive and folder both hold a correctly signed pack, so the empty key list is the only
    // reason left for a refusal.
    ASSERT_TRUE(testsupport::writeZip(tmp_ / "pack.zip",
                                      {{"manifest.json", testsupport::readAll(tmp_ / "src/manifest.json")},
                                       {"manifest.sig", testsupport::readAll(tmp_ / "src/manifest.sig")},
                                       {"de.po", kCatalogue}}));
    for (const fs::path& source : {tmp_ / "pack.zip", tmp_ / "src"}) {
        LanguagePackInfo info;
        std::string error;
        EXPECT_FALSE(installLanguagePack(source, builtInTrustedKeys(), packs(), info, error));
        EXPECT_EQ(error, "This version of the program has no trusted key for language packs.");
    }
    // The refusals above and the failed lookup below depend on this list being empty. Once a key
    // is built in, this test needs new expectations.
    EXPECT_TRUE(builtInTrustedKeys().empty());
    EXPECT_FALSE(fs::exists(packs()));
    EXPECT_FALSE(fs::exists(workRoot()));  // nothing was unpacked anywhere
    std::string catalogue;
    EXPECT_FALSE(findPackCatalog("de", builtInTrustedKeys(), packs(), catalogue));
}

TEST_F(LangPackTest, InstallsFromZipAndFolderWithVersionRules) {
    writePack(tmp_ / "v3", signer_);
    ASSERT_TRUE(testsupport::writeZip(tmp_ / "v3.zip",
                                      {{"manifest.json", testsupport::readAll(tmp_ / "v3/manifest.json")},
                                       {"manifest.sig", testsupport::readAll(tmp_ / "v3/manifest.sig")},
                                       {"de.po", kCatalogue}}));
    LanguagePackInfo info;
    std::string error;
    ASSERT_TRUE(installLanguagePack(tmp_ / "v3.zip", keys_, packs(), info, error)) << error;
    EXPECT_EQ(info.locale, "de");
    EXPECT_EQ(info.version, 3u);
    EXPECT_EQ(testsupport::readAll(packs() / "de/de.po"), kCatalogue);
    EXPECT_EQ(testsupport::readAll(packs() / "de/manifest.json"), testsupport::readAll(tmp_ / "v3/manifest.json"));
    // The record is compared byte for byte: two spaces of indentation and no line break at the
    // end.
    EXPECT_EQ(testsupport::readAll(packs() / "versions.json"), "{\n  \"de\": 3\n}");
    EXPECT_TRUE(workFolders().empty());  // the unpack folder is gone
    EXPECT_FALSE(fs::exists(packs() / "de/de.po.tmp"));

    std::string catalogue;
    LanguagePackInfo found;
    ASSERT_TRUE(findPackCatalog("de", keys_, packs(), catalogue, &found));
    EXPECT_EQ(catalogue, kCatalogue);
    EXPECT_EQ(found.version, 3u);
    // versions.json lies in the same folder as the packs and must not be listed as one.
    EXPECT_EQ(listInstalledPacks(packs()), std::vector<std::string>{"de"});

    // An older pack is refused; the same version installs again.
    PackSpec v2;
    v2.version = 2;
    writePack(tmp_ / "v2", signer_, v2);
    EXPECT_FALSE(installLanguagePack(tmp_ / "v2", keys_, packs(), info, error));
    EXPECT_EQ(error, "The language pack is older than the one already installed.");
    // The rule is "not lower than the recorded version": 2 after 3 is refused, while 3 after 3
    // passes, which lets a user repair a damaged pack.
    EXPECT_TRUE(installLanguagePack(tmp_ / "v3", keys_, packs(), info, error)) << error;

    // A pack folder replaced by an older signed pack is not used.
    fs::remove_all(packs() / "de");
    // The folder is replaced without the installer, so versions.json still says 3 while the pack
    // says 2. The signature is genuine, and only the recorded version can expose the older pack.
    fs::copy(tmp_ / "v2", packs() / "de", fs::copy_options::recursive);
    EXPECT_FALSE(findPackCatalog("de", keys_, packs(), catalogue));
    // Nor is a tampered one, nor one without a recorded version.
    fs::remove_all(packs() / "de");
    fs::copy(tmp_ / "v3", packs() / "de", fs::copy_options::recursive);
    // The same replacement with version 3 is accepted, which proves that the refusal above was due
    // to the version and not to the copying.
    EXPECT_TRUE(findPackCatalog("de", keys_, packs(), catalogue));
    testsupport::writeBytes(packs() / "de/de.po", std::string(kCatalogue) + "#\n");
    EXPECT_FALSE(findPackCatalog("de", keys_, packs(), catalogue));
    PackSpec fr;
    fr.locale = "fr";
    // Placed by hand and correctly signed, but versions.json has no entry for "fr", so the lookup
    // must not use it.
    writePack(packs() / "fr", signer_, fr);
    EXPECT_FALSE(findPackCatalog("fr", keys_, packs(), catalogue));
}

TEST_F(LangPackTest, UnreadableVersionsBlockInstalling) {
    writePack(tmp_ / "pack", signer_);
    // Negative, text, fraction, wrong outer type, and cut short. If such a record counted as
    // "nothing installed", damaging it would be enough to let an older pack in, so the install
    // stops instead.
    for (const char* text : {"{\"de\": -1}", "{\"de\": \"3\"}", "{\"de\": 1.5}", "[3]", "{"}) {
        testsupport::writeBytes(packs() / "versions.json", text);
        LanguagePackInfo info;
        std::string error;
        EXPECT_FALSE(installLanguagePack(tmp_ / "pack", keys_, packs(), info, error)) << text;
        EXPECT_EQ(error, "The list of installed language pack versions cannot be read, so no language pack is "
                         "installed: " +
                             (packs() / "versions.json").string())
            << text;
        EXPECT_FALSE(fs::exists(packs() / "de")) << text;
        // Only the return value is checked: it must be false for a record that cannot be read,
        // whatever the two outputs start with.
        std::uint64_t version = 0;
        bool found = true;
        EXPECT_FALSE(installedPackVersion(packs(), "de", version, found)) << text;
    }
    testsupport::writeBytes(packs() / "versions.json", "{\"fr\": 1, \"de\": 2}");
    LanguagePackInfo info;
    std::string error;
    ASSERT_TRUE(installLanguagePack(tmp_ / "pack", keys_, packs(), info, error)) << error;
    // The entry for "de" rises from 2 to 3 and the one for "fr" survives. The file is written anew
    // with sorted keys, so the order differs from the text stored above.
    EXPECT_EQ(testsupport::readAll(packs() / "versions.json"), "{\n  \"de\": 3,\n  \"fr\": 1\n}");
}

TEST_F(LangPackTest, BadArchivesFailWithTheUnpackerText) {
    testsupport::writeBytes(tmp_ / "pack.tar", "not a pack");
    LanguagePackInfo info;
    std::string error;
    EXPECT_FALSE(installLanguagePack(tmp_ / "pack.tar", keys_, packs(), info, error));
    EXPECT_EQ(error, "Unknown archive format: .tar");

    // The archive is put together from raw entries so that it can carry a name leading out of the
    // unpack folder.
    std::vector<testsupport::RawZipEntry> entries(1);
    entries[0].name = "../manifest.json";
    entries[0].data = "{}";
    testsupport::writeBytes(tmp_ / "evil.zip", testsupport::rawZip(entries));
    EXPECT_FALSE(installLanguagePack(tmp_ / "evil.zip", keys_, packs(), info, error));
    EXPECT_EQ(error, "The archive contains a file name that cannot be unpacked safely: ../manifest.json");
    EXPECT_TRUE(workFolders().empty());
    // A failed archive must leave neither a work folder nor the packs folder, so the target is not
    // created ahead of a successful unpacking.
    EXPECT_FALSE(fs::exists(packs()));
}

TEST_F(LangPackTest, UnpackFolderIsPrivate) {
    platform::HeldFolder held;
    // The function returns an error value, so false means success here and in the second call
    // below.
    ASSERT_FALSE(langpack_detail::makeUnpackFolder(held));
    const fs::path folder = held.path();
    EXPECT_EQ(folder.parent_path(), workRoot());
    const std::string name = folder.filename().string();
    EXPECT_EQ(name.rfind("vintrel_langpack_", 0), 0u) << name;
    // The prefix has 17 characters, so the whole name has 17 + 15 + 1 + 6 = 39.
    EXPECT_EQ(name.size(), std::string("vintrel_langpack_").size() + 15 + 1 + 6) << name;
    platform::FileStatus st;
    ASSERT_EQ(platform::statPath(folder, st, platform::Follow::no), 0);
    EXPECT_TRUE(st.isFolder());
    if (testsupport::kPosixFiles) {  // owner and permission bits are the Linux form of a private folder
        EXPECT_EQ(st.permissions & 0777, 0700u);
        EXPECT_EQ(st.owner, platform::currentUserId());
    }
    platform::HeldFolder second;
    ASSERT_FALSE(langpack_detail::makeUnpackFolder(second));
    EXPECT_NE(folder, second.path());
    // Held while they live: a sweep leaves both, and removes them once they
    // are no longer held.
    EXPECT_EQ(removeLeftoverLanguagePackFolders(), 0);
    // Only the second folder loses its holder. The sweep then counts one removal, and the first
    // folder survives because held is still in scope.
    second.release();
    EXPECT_EQ(removeLeftoverLanguagePackFolders(), 1);
    EXPECT_TRUE(fs::exists(folder));
}

TEST_F(LangPackTest, SmallFilesAndReplacedFiles) {
    const fs::path file = tmp_ / "f.bin";
    testsupport::writeBytes(file, std::string(100, 'x'));
    std::string bytes;
    // The limit is inclusive: a file of 100 bytes is read with a limit of 100 and refused with 99,
    // rather than being cut off.
    EXPECT_TRUE(readSmallFile(file, 100, bytes));
    EXPECT_EQ(bytes.size(), 100u);
    EXPECT_FALSE(readSmallFile(file, 99, bytes));
    EXPECT_FALSE(readSmallFile(tmp_ / "missing", 100, bytes));
    EXPECT_FALSE(readSmallFile(tmp_.path(), 100, bytes));
    if (testsupport::kPosixFiles) {
        ASSERT_TRUE(testsupport::makeFifo(tmp_ / "fifo"));
        EXPECT_FALSE(readSmallFile(tmp_ / "fifo", 100, bytes));  // returns instead of waiting for a writer
    }

    // The file held 100 bytes before, so reading back exactly "new" shows that the old content was
    // replaced and not partly overwritten.
    EXPECT_TRUE(writeFileViaTmp(file, "new"));
    EXPECT_EQ(testsupport::readAll(file), "new");
    EXPECT_FALSE(fs::exists(tmp_ / "f.bin.tmp"));
    // Missing parent folders are an error; the function does not create them.
    EXPECT_FALSE(writeFileViaTmp(tmp_ / "no/such/folder/f", "x"));
}
