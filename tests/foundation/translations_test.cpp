/*
 * Checks the path a translation takes from PO text through a binary .mo image to the string a
 * caller gets back, and how the language is chosen on the way. The PoCatalog tests work on text in
 * memory and decode the image with decodeMo. The LanguageChoice tests pass in plain values or set
 * environment variables through EnvVar. The TranslationTest fixture builds catalogue and pack
 * folders in a temporary folder and removes the global wxTranslations object after each test. The
 * last test swaps the global wxConfig object and has to put it back itself.
 */
#include "foundation/translations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "foundation/message.h"
#include "support/archives.h"
#include "support/tempdir.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Takes the highest byte first, so the bytes DE 12 04 95 give 0x950412DE on any host byte order. A
// read past the end throws from at(), so a truncated image fails the test.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
    return v;
}

// Reads a ".mo" image back into a map, checking its layout on the way.
std::map<std::string, std::string> decodeMo(const std::string& mo) {
    std::map<std::string, std::string> out;
    EXPECT_EQ(le32(mo, 0), 0x950412DEu);
    // The number of strings fixes the whole layout: a 28-byte header, then two tables of 8 bytes
    // per string, for ids and for translations. With n = 2 they start at 28 and 44, and the texts
    // at 60.
    const std::uint32_t n = le32(mo, 8);
    EXPECT_EQ(le32(mo, 12), 28u);
    EXPECT_EQ(le32(mo, 16), 28 + 8 * n);
    // The hash table is optional in the format; a size of 0 says there is none.
    EXPECT_EQ(le32(mo, 20), 0u);
    EXPECT_EQ(le32(mo, 24), 28 + 16 * n);
    std::string previous;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each table entry holds the length first and the offset second, the reverse of the order
        // substr takes them in.
        const std::string id = mo.substr(le32(mo, 28 + 8 * i + 4), le32(mo, 28 + 8 * i));
        const std::string str = mo.substr(le32(mo, 28 + 8 * n + 8 * i + 4), le32(mo, 28 + 8 * n + 8 * i));
        // Strictly ascending, so a duplicate id fails as well as a misplaced one. Readers of .mo
        // files may find an id by binary search and would miss entries in an unsorted table.
        if (i > 0) EXPECT_LT(previous, id);
        previous = id;
        out[id] = str;
    }
    return out;
}

// The blank line at the end closes the header entry, so a "#, fuzzy" or msgctxt line at the start
// of a case belongs to the entry after it.
const std::string kHeader = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";

// Translations of a catalogue, the header left out.
std::map<std::string, std::string> translationsOf(const std::string& po) {
    std::string mo;
    // The result is not checked, because some cases leave no entry but the header, and
    // parsePoCatalog returns false for those while still filling the image.
    parsePoCatalog(po, mo);
    auto map = decodeMo(mo);
    map.erase("");
    return map;
}

// Sets or clears one environment variable for a scope and restores the earlier state at its end,
// telling an unset variable from an empty one.
class EnvVar {
public:
    // A null value clears the variable. The old value is copied before the change, since the
    // pointer from getenv may not survive it.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            testsupport::setVariable(name, value);
        else
            testsupport::clearVariable(name);
    }
    ~EnvVar() {
        if (old_)
            testsupport::setVariable(name_, *old_);
        else
            testsupport::clearVariable(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A "lang" folder of the test's own, and no translation service afterwards.
class TranslationTest : public ::testing::Test {
protected:
    // The translations object is global to the process; left in place, it would answer lookups in
    // the next test, which expects untranslated text at first.
    void TearDown() override { wxTranslations::Set(nullptr); }

    TranslationSources sources() const { return {tmp_ / "lang", tmp_ / "packs", keys_}; }
    void catalogue(const std::string& code, const std::string& text) {
        testsupport::writeBytes(tmp_ / "lang" / (code + ".po"), text);
    }

    TempDir tmp_;
    // Empty unless a test fills it before calling sources(); without a matching key no language
    // pack is accepted.
    std::vector<TrustedKey> keys_;
};

}  // namespace

// Literals such as "\x96" "ffnen" are split because a hex escape takes every hex digit that
// follows, and "f" is one.
TEST(PoCatalog, EntriesKeptAndDropped) {
    // The placeholder cases compare type and order, since a translation stands in for a printf
    // format: "%s has %d" gives s, d but "%d hat %s" gives d, s, so the entry is dropped.
    const struct {
        const char* what;
        std::string po;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"plain", kHeader + "msgid \"Open\"\nmsgstr \"\xC3\x96" "ffnen\"\n", {{"Open", "\xC3\x96" "ffnen"}}},
        {"continuation lines and escapes",
         kHeader + "msgid \"\"\n\"Line one\\n\"\n\"line \\\"two\\\"\\t\\\\end\"\nmsgstr \"A\\nB\"\n  \"C\"\n",
         {{"Line one\nline \"two\"\t\\end", "A\nBC"}}},
        {"CR LF and blanks", kHeader + "msgid \"Save\"  \r\n\t msgstr \"Speichern\"\t\r\n", {{"Save", "Speichern"}}},
        {"empty translation", kHeader + "msgid \"Open\"\nmsgstr \"\"\n", {}},
        {"fuzzy after a blank line", kHeader + "#, fuzzy\nmsgid \"Open\"\nmsgstr \"Auf\"\n", {}},
        {"fuzzy inside an open entry marks nothing",
         kHeader + "msgid \"Open\"\n#, fuzzy\nmsgstr \"Auf\"\n", {{"Open", "Auf"}}},
        {"fuzzy after an entry without a blank line marks nothing",
         kHeader + "msgid \"Open\"\nmsgstr \"Auf\"\n#, fuzzy\nmsgid \"Close\"\nmsgstr \"Zu\"\n",
         {{"Open", "Auf"}, {"Close", "Zu"}}},
        {"plural", kHeader + "msgid \"%zu file\"\nmsgid_plural \"%zu files\"\nmsgstr[0] \"%zu Datei\"\n", {}},
        {"context before an entry",
         kHeader + "msgctxt \"menu\"\nmsgid \"Open\"\nmsgstr \"Auf\"\n\nmsgid \"Close\"\nmsgstr \"Zu\"\n",
         {{"Close", "Zu"}}},
        {"context inside an open entry drops that entry only",
         kHeader + "msgid \"Open\"\nmsgstr \"Auf\"\nmsgctxt \"x\"\nmsgid \"Close\"\nmsgstr \"Zu\"\n",
         {{"Close", "Zu"}}},
        {"placeholders kept", kHeader + "msgid \"... and %zu more\"\nmsgstr \"... und %zu weitere\"\n",
         {{"... and %zu more", "... und %zu weitere"}}},
        {"placeholder of another type", kHeader + "msgid \"... and %zu more\"\nmsgstr \"... und %d weitere\"\n", {}},
        {"placeholders swapped", kHeader + "msgid \"%s has %d\"\nmsgstr \"%d hat %s\"\n", {}},
        {"star width added", kHeader + "msgid \"%d items\"\nmsgstr \"%*d Dinge\"\n", {}},
        {"star width on both sides", kHeader + "msgid \"%*d items\"\nmsgstr \"%-*d Dinge\"\n",
         {{"%*d items", "%-*d Dinge"}}},
        {"later entry wins", kHeader + "msgid \"A\"\nmsgstr \"1\"\n\nmsgid \"A\"\nmsgstr \"2\"\n", {{"A", "2"}}},
        {"obsolete and other lines ignored",
         kHeader + "#~ msgid \"Old\"\n#~ msgstr \"Alt\"\nrandom words\nmsgid \"New\"\nmsgstr \"Neu\"\n",
         {{"New", "Neu"}}},
        {"last line without line feed", kHeader + "msgid \"End\"\nmsgstr \"Ende\"", {{"End", "Ende"}}},
        {"unbalanced quote appends nothing", kHeader + "msgid \"A\"\nmsgstr \"x\n\"y\"\n", {{"A", "y"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(translationsOf(c.po), c.expected) << c.what;
}

TEST(PoCatalog, HeaderAndImageLayout) {
    std::string mo;
    EXPECT_TRUE(parsePoCatalog("msgid \"Open\"\nmsgstr \"Auf\"\n", mo));
    // Header (added) and one entry: tables at 28 and 44, strings from 60.
    EXPECT_EQ(le32(mo, 8), 2u);
    EXPECT_EQ(le32(mo, 12), 28u);
    EXPECT_EQ(le32(mo, 16), 44u);
    EXPECT_EQ(le32(mo, 24), 60u);
    EXPECT_EQ(le32(mo, 28), 0u);   // empty id first
    EXPECT_EQ(le32(mo, 32), 60u);
    EXPECT_EQ(le32(mo, 36), 4u);   // "Open"
    // Lengths leave out the closing NUL but offsets count it: the empty id takes one byte at 60,
    // so "Open" starts at 61.
    EXPECT_EQ(le32(mo, 40), 61u);
    EXPECT_EQ(le32(mo, 44), 40u);  // the default header
    // 61 + 4 characters + 1 NUL = 66, so the translations follow the ids without a gap.
    EXPECT_EQ(le32(mo, 48), 66u);
    EXPECT_EQ(mo.substr(66, 41), std::string("Content-Type: text/plain; charset=UTF-8\n") + '\0');
    // 66 + 40 + 1 = 107. Taking the rest of the image also shows that nothing follows the last
    // string.
    EXPECT_EQ(mo.substr(107), std::string("Auf") + '\0');

    // A header of its own is kept as it is; a header alone is no catalogue.
    EXPECT_FALSE(parsePoCatalog("msgid \"\"\nmsgstr \"Project-Id-Version: x\\n\"\n", mo));
    EXPECT_EQ(decodeMo(mo), (std::map<std::string, std::string>{{"", "Project-Id-Version: x\n"}}));
    EXPECT_FALSE(parsePoCatalog("", mo));
    // Empty input still yields an image, holding just the default header.
    EXPECT_EQ(le32(mo, 8), 1u);
}

// Each element stands for one argument: length modifier plus conversion letter, with flags and
// digits left out. A star is an element of its own because it consumes an argument, so "%-*.*f"
// gives *, *, f. An unknown or cut-off conversion gives "?", and "%%" gives nothing.
TEST(PoCatalog, PrintfPlaceholders) {
    using V = std::vector<std::string>;
    const struct {
        const char* text;
        V expected;
    } cases[] = {
        {"%s and %zu more", {"s", "zu"}},
        {"%-8.3f%%", {"f"}},
        {"%lld %hhx %Lf %I64d", {"lld", "hhx", "Lf", "?"}},
        {"%*d", {"*", "d"}},
        {"%.*s", {"*", "s"}},
        {"%-*.*f", {"*", "*", "f"}},
        {"100%", {"?"}},
        {"%y", {"?"}},
        {"%%d", {}},
        {"% d %+i %#o %05u", {"d", "i", "o", "u"}},
        {"no conversions", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(printfPlaceholders(c.text), c.expected) << c.text;
}

// The order is environment, setting, preferred list, then "en". A preferred tag matches whole with
// "-" read as "_", or by its language part: "pt-BR" gives "pt_BR" and "de-DE" gives "de". Letter
// case counts in the environment value, so "DE" finds nothing.
TEST(LanguageChoice, FirstMatchWins) {
    // There is no plain "pt", so "pt-PT" matches nothing and the next preferred language is tried.
    const std::vector<std::string> selectable = {"en", "de", "fr", "pt_BR"};
    const struct {
        const char* env;
        const char* setting;
        std::vector<std::string> preferred;
        const char* chosen;
    } cases[] = {
        {"de", "fr", {"pt-BR"}, "de"},
        {"xx", "fr", {"de-DE"}, "fr"},
        {"", "xx", {"de-DE"}, "de"},
        {"", "", {"fr-CA", "de-DE"}, "fr"},
        {"", "", {"pt-BR"}, "pt_BR"},
        {"", "", {"pt-PT", "de"}, "de"},
        {"", "", {"-x", "es-ES"}, "en"},
        {"", "", {}, "en"},
        {"DE", "", {}, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseLanguage(c.env, c.setting, c.preferred, selectable), c.chosen) << c.env << "/" << c.setting;
}

TEST(LanguageChoice, PreferredLanguagesFromTheEnvironment) {
    {
        // LC_ALL is cleared because a value from the surrounding environment could decide the
        // result. The LANGUAGE list supplies the answer, with its repeated and empty items
        // dropped.
        EnvVar all("LC_ALL", nullptr), messages("LC_MESSAGES", "de_DE.UTF-8@euro"), lang("LANG", "fr_FR.UTF-8"),
            list("LANGUAGE", "pt_BR:de_DE:pt_BR::en");
        EXPECT_EQ(preferredUiLanguages(), (std::vector<std::string>{"pt-BR", "de-DE", "en"}));
    }
    {
        // With the others unset, LANG decides; its encoding suffix is cut off and "_" becomes "-".
        EnvVar all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "fr_CA.UTF-8"),
            list("LANGUAGE", nullptr);
        EXPECT_EQ(preferredUiLanguages(), std::vector<std::string>{"fr-CA"});
    }
    {
        // A C locale in LC_ALL means no preference, even though LANGUAGE names one.
        EnvVar all("LC_ALL", "C.UTF-8"), list("LANGUAGE", "de");
        EXPECT_TRUE(preferredUiLanguages().empty());
    }
}

TEST_F(TranslationTest, LoadsTheChosenCatalogue) {
    EXPECT_EQ(trUtf8("Settings"), "Settings");  // nothing installed yet
    // The first three bytes are a UTF-8 byte order mark, which must not keep the first entry from
    // being read.
    catalogue("de", "\xEF\xBB\xBF" + kHeader +
                        "msgid \"Settings\"\nmsgstr \"Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC\"\n\n"
                        "msgid \"%zu files\"\nmsgstr \"%zu Dateien\"\n\n"
                        "msgid \"%d items\"\nmsgstr \"%*d Dinge\"\n");
    catalogue("fr", kHeader + "msgid \"Settings\"\nmsgstr \"Param\xC3\xA8tres\"\n");

    initTranslationsWith(sources(), "", "de", {});
    EXPECT_EQ(currentLanguage(), "de");
    EXPECT_EQ(trUtf8("Settings"), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC");
    EXPECT_EQ(translateWide("Settings"), L"Gr\u00F6\u00DFe \u20AC");
    EXPECT_EQ(trUtf8("%zu files"), "%zu Dateien");
    EXPECT_EQ(trUtf8("%d items"), "%d items");  // would read one argument too many
    EXPECT_EQ(trUtf8("Not in the catalogue"), "Not in the catalogue");

    // A second call replaces the loaded catalogue, and the first choice wins over the second.
    initTranslationsWith(sources(), "fr", "de", {});
    EXPECT_EQ(currentLanguage(), "fr");
    EXPECT_EQ(trUtf8("Settings"), "Param\xC3\xA8tres");
}

TEST_F(TranslationTest, FallsBackToEnglish) {
    catalogue("xx", kHeader);  // header only
    // The filler is a single comment line, so the entry after it is well formed and only the size,
    // just over the limit, can rule the file out.
    catalogue("yy", std::string(kCatalogueMaxBytes + 1 - kHeader.size(), '#') + "\n" + kHeader +
                        "msgid \"Settings\"\nmsgstr \"Big\"\n");
    testsupport::writeBytes(tmp_ / "lang/zz.po", kHeader + "msgid \"Settings\"\nmsgstr \"Z\"\n");
    // Leaves a valid catalogue whose name no longer ends in ".po".
    fs::rename(tmp_ / "lang/zz.po", tmp_ / "lang/zz.po.bak");

    for (const char* code : {"xx", "yy", "zz", "en"}) {
        initTranslationsWith(sources(), code, "", {});
        EXPECT_EQ(currentLanguage(), "en") << code;
        EXPECT_EQ(trUtf8("Settings"), "Settings") << code;
    }
    // No "lang" folder at all.
    initTranslationsWith({tmp_ / "none", tmp_ / "packs", {}}, "", "", {"de-DE"});
    EXPECT_EQ(currentLanguage(), "en");
}

TEST_F(TranslationTest, AvailableLanguagesStartWithEnglishOnce) {
    catalogue("de", kHeader + "msgid \"A\"\nmsgstr \"B\"\n");
    catalogue("en", kHeader + "msgid \"A\"\nmsgstr \"B\"\n");
    catalogue("qq", kHeader + "msgid \"A\"\nmsgstr \"B\"\n");
    testsupport::writeBytes(tmp_ / "lang/notes.txt", "x");
    fs::create_directories(tmp_ / "lang/fr.po");  // a folder is no catalogue

    const auto langs = availableLanguages(sources());
    ASSERT_EQ(langs.size(), 3u);
    EXPECT_EQ(langs[0].code, "en");
    EXPECT_EQ(langs[0].displayName, "English");
    // Collected in a map because the order after English is not part of the check. "qq" has no
    // known name and shows its code.
    std::map<std::string, std::string> names;
    for (std::size_t i = 1; i < langs.size(); ++i) names[langs[i].code] = langs[i].displayName;
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"de", "Deutsch"}, {"qq", "qq"}}));

    // The loader answers for its own domain only, and takes a language as a
    // file name, never as a path.
    i18n::PoLoader loader(sources());
    EXPECT_TRUE(loader.GetAvailableTranslations("wxstd").empty());
    EXPECT_EQ(loader.LoadCatalog("wxstd", "de"), nullptr);
    // This path would lead back to the existing lang/de.po, so the null result comes from refusing
    // the name, not from a missing file.
    EXPECT_EQ(loader.LoadCatalog("vintrel", "../lang/de"), nullptr);
    wxTranslations translations;
    // wxTranslations takes ownership of its loader, hence a separate heap object rather than the
    // local one.
    translations.SetLoader(new i18n::PoLoader(sources()));
    translations.SetLanguage("de");
    ASSERT_TRUE(translations.AddCatalog("vintrel", wxLANGUAGE_ENGLISH));
    const wxString* found = translations.GetTranslatedString("A");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, "B");
}

TEST_F(TranslationTest, VerifiedLanguagePacksAreUsed) {
    testsupport::PackSigner signer;
    // The key's name must equal the manifest's "keyId" for the signature to be checked against it.
    keys_ = {{"k", signer.publicKeyHex()}};
    const std::string po = kHeader + "msgid \"Settings\"\nmsgstr \"Impostazioni\"\n";
    const nlohmann::json manifest = {
        {"schema", 1}, {"app", "desktop"}, {"locale", "it"}, {"version", 1}, {"keyId", "k"},
        {"files", {{{"name", "it.po"}, {"sha256", testsupport::sha256HexOf(po)}, {"size", po.size()}}}}};
    testsupport::writeBytes(tmp_ / "src/manifest.json", manifest.dump());
    // The signature covers the exact bytes of manifest.json; dump() returns the same text on each
    // call. The catalogue is covered through its hash and size in the manifest.
    testsupport::writeBytes(tmp_ / "src/manifest.sig", signer.sign(manifest.dump()));
    testsupport::writeBytes(tmp_ / "src/it.po", po);
    LanguagePackInfo info;
    std::string error;
    ASSERT_TRUE(installLanguagePack(tmp_ / "src", keys_, tmp_ / "packs", info, error)) << error;
    // The folder's own catalogue for the same language is passed over.
    catalogue("it", kHeader + "msgid \"Settings\"\nmsgstr \"Unsigned\"\n");

    const auto langs = availableLanguages(sources());
    // English and "it", the latter listed once although both the pack and the folder offer it.
    ASSERT_EQ(langs.size(), 2u);
    EXPECT_EQ(langs[1].code, "it");
    initTranslationsWith(sources(), "it", "", {});
    EXPECT_EQ(currentLanguage(), "it");
    EXPECT_EQ(trUtf8("Settings"), "Impostazioni");

    // Without the key the pack is neither listed nor loaded.
    fs::remove(tmp_ / "lang/it.po");
    EXPECT_EQ(availableLanguages({tmp_ / "lang", tmp_ / "packs", {}}).size(), 1u);
    initTranslationsWith({tmp_ / "lang", tmp_ / "packs", {}}, "it", "", {});
    EXPECT_EQ(currentLanguage(), "en");
}

TEST(LanguageSetting, ReadsAndWritesTheSettingsStore) {
    // A settings store in memory that counts its flushes.
    class Store : public wxFileConfig {
    public:
        explicit Store(wxInputStream& in) : wxFileConfig(in) {}
        // Counts the call before passing it on, whatever the base class returns.
        bool Flush(bool currentOnly) override {
            ++flushes;
            return wxFileConfig::Flush(currentOnly);
        }
        int flushes = 0;
    };

    EXPECT_EQ(readLanguageSetting(), "");  // no store
    writeLanguageSetting("de");           // nothing to write to
    wxStringInputStream empty("[Other]\nLanguage=fr\n");
    auto* store = new Store(empty);
    // Set hands back the previous store, which the caller must delete; the new one stays installed
    // until the last line of the test.
    delete wxConfigBase::Set(store);
    EXPECT_EQ(readLanguageSetting(), "");  // only the top-level key counts
    // With a relative key the value would land in /Other/Language; the absolute read below shows
    // it at the top level.
    store->SetPath("/Other");              // whatever path the caller left behind
    writeLanguageSetting("pt_BR");
    EXPECT_EQ(store->flushes, 1);
    EXPECT_EQ(readLanguageSetting(), "pt_BR");
    wxString raw;
    EXPECT_TRUE(store->Read("/Language", &raw));
    EXPECT_EQ(raw, "pt_BR");
    writeLanguageSetting("");
    EXPECT_EQ(readLanguageSetting(), "");
    // Deletes the store and leaves none installed for later tests; the store pointer is dangling
    // from here on.
    delete wxConfigBase::Set(nullptr);
}
