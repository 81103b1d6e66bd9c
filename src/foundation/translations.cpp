/*
 * Converts .po text to .mo images in memory for the wxWidgets translation system and chooses the
 * language of the user interface. initTranslationsWith installs a PoLoader, collects the codes
 * that have a catalogue, lets chooseLanguage pick one and has the toolkit load it, which leads
 * through LoadCatalog to parsePoCatalog. Catalogues come from installed packs and from a folder of
 * .po files. English is the language of the source texts and needs no catalogue. The language in
 * effect is kept in one shared string, which returns to "en" when loading fails.
 */
#include "foundation/translations.h"


#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <wx/arrstr.h>
#include <wx/config.h>
#include <wx/uilocale.h>

#include "foundation/helpers.h"
#include "foundation/program_data.h"
#include "foundation/settings_store.h"
#include "platform/text_case.h"

namespace fs = std::filesystem;

namespace {

// Both loader methods answer only for this domain; a request for another one gets an empty list or
// null.
const char* const kDomain = "vintrel";

// Starts as "en", so currentLanguage() has a valid answer even before the translations are set up.
std::string& currentLanguageStore() {
    static std::string current = "en";
    return current;
}

std::string toUtf8(const wxString& s) { return s.ToStdString(wxConvUTF8); }

// ---- .po parsing -------------------------------------------------------------

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The text between the first double quote at or after `from` and the last one
// of the line, with the escapes \n, \r, \t and \<any>.
std::string quotedText(const std::string& line, std::size_t from) {
    const std::size_t first = line.find('"', from);
    const std::size_t last = line.rfind('"');
    // A line with no quote, or with only one, gives empty text.
    if (first == std::string::npos || last == std::string::npos || last <= first) return {};
    std::string out;
    for (std::size_t i = first + 1; i < last; ++i) {
        const char c = line[i];
        // Escapes are consumed in pairs, so an escaped backslash followed by n stays a backslash
        // and an n instead of becoming a line break. The bound keeps the closing quote from being
        // taken as an escaped character.
        if (c == '\\' && i + 1 < last) {
            const char next = line[++i];
            switch (next) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    out += next;
                    break;
            }
        } else {
            out += c;  // includes a backslash right before the closing quote
        }
    }
    return out;
}

// A state machine fed one line at a time: line() gathers the texts of an entry and close() decides
// whether it is kept. A blank line or the next msgid closes an entry, so the caller must call
// close() once more after the last line.
class PoParser {
public:
    // Keyed by source text, with the catalogue header under the empty key. The map's sorted order
    // is relied on when the .mo tables are written, and a later duplicate replaces an earlier
    // entry.
    std::map<std::string, std::string> entries;

    void line(std::string text) {
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
        if (text.empty()) {
            close();
            return;
        }
        std::size_t start = 0;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        text.erase(0, start);
        if (text.empty()) {
            // A line of blanks only is empty once its trailing blanks are gone.
            close();
            return;
        }
        if (text[0] == '#') {
            // The mark stands before the msgid it belongs to, so it counts only while no entry is
            // open; otherwise it would discard the entry before it.
            if (startsWith(text, "#, fuzzy") && !open_) drop_ = true;
            return;
        }
        // Must be tested before plain msgid, which is a prefix of msgid_plural. Entries with
        // plural forms or a context are discarded whole, and Field::ignore makes their
        // continuation lines go nowhere.
        if (startsWith(text, "msgid_plural") || startsWith(text, "msgctxt") || startsWith(text, "msgstr[")) {
            field_ = Field::ignore;
            drop_ = true;
            return;
        }
        if (startsWith(text, "msgid")) {
            // An open entry is closed here when no blank line came before this one. With none
            // open, only the texts are cleared: drop_ must survive, because a fuzzy mark or a
            // msgctxt above this msgid may have set it.
            if (open_) {
                close();
            } else {
                id_.clear();
                str_.clear();
            }
            open_ = true;
            field_ = Field::id;
            id_ += quotedText(text, 5);
            return;
        }
        if (startsWith(text, "msgstr")) {
            field_ = Field::str;
            str_ += quotedText(text, 6);
            return;
        }
        // A continuation line is added to the field begun last. Long texts are commonly written as
        // an empty msgid or msgstr followed by such lines.
        if (text[0] == '"') {
            if (field_ == Field::id)
                id_ += quotedText(text, 0);
            else if (field_ == Field::str)
                str_ += quotedText(text, 0);
        }
    }

    void close() {
        if (open_ && !drop_) {
            // The header is kept as it is. Other entries need a translation, so that untranslated
            // ones fall back to the source text, and the same placeholders in the same order,
            // because printf would otherwise misread its arguments. For "%d files" a translation
            // with "%5d" is kept and one with "%s" is left out.
            if (id_.empty()) {
                entries[std::string()] = str_;
            } else if (!str_.empty() && printfPlaceholders(str_) == printfPlaceholders(id_)) {
                entries[id_] = str_;
            }
        }
        id_.clear();
        str_.clear();
        open_ = false;
        drop_ = false;
        field_ = Field::none;
    }

private:
    enum class Field { none, id, str, ignore };
    // True from a msgid until the next close().
    bool open_ = false;
    // Makes the next close() discard the entry; close() then resets it.
    bool drop_ = false;
    Field field_ = Field::none;
    std::string id_;
    std::string str_;
};

// Appends the low byte first whatever the machine's own byte order: 0x950412DE becomes DE 12 04
// 95.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Overwrites four bytes in place, so the string must already reach to at + 4.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---- languages ---------------------------------------------------------------

bool contains(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& v : list)
        if (v == value) return true;
    return false;
}

// The first character in upper case (Unicode, whatever the process locale is).
std::string upperFirst(const wxString& text) {
    if (text.empty()) return {};
    wxString out = text;
    out[0] = wxUniChar(static_cast<wxUint32>(platform::upperCaseOf(static_cast<char32_t>(text[0].GetValue()))));
    return toUtf8(out);
}

// Prefers the language's own name, then the toolkit's general description, then the bare code.
// Some native names begin with a small letter, as "français" does, hence upperFirst.
std::string displayNameOf(const std::string& code) {
    const wxLanguageInfo* info = wxUILocale::FindLanguageInfo(wxString::FromUTF8(code));
    if (!info) return code;
    wxString description = info->DescriptionNative;
    if (description.empty()) description = info->Description;
    if (description.empty()) return code;
    return upperFirst(description);
}

// A locale name of the environment ("de_DE.UTF-8@euro") as a UI language
// name ("de-DE").
std::string uiLanguageName(std::string locale) {
    const std::size_t cut = locale.find_first_of(".@");
    if (cut != std::string::npos) locale.resize(cut);
    for (char& c : locale)
        if (c == '_') c = '-';
    return locale;
}

// An unset variable and an empty one look the same to the callers.
std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

// ---- printf conversions --------------------------------------------------------

std::vector<std::string> printfPlaceholders(const std::string& text) {
    // Lists the types of the arguments printf would read, in order. Flags, width and precision are
    // dropped unless a star takes an argument: "%-5.2f" gives "f", "%ld" gives "ld", and "%*d"
    // gives "*" and "d".
    std::vector<std::string> out;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        const std::size_t percent = i;
        // A doubled percent prints one percent sign and takes no argument, so it adds nothing.
        if (percent + 1 < n && text[percent + 1] == '%') {
            i = percent + 2;
            continue;
        }
        std::size_t j = percent + 1;
        std::vector<std::string> stars;  // each "*" takes an argument of its own
        while (j < n && std::strchr("-+ #0", text[j]) != nullptr && text[j] != '\0') ++j;
        if (j < n && text[j] == '*') {
            stars.emplace_back("*");
            ++j;
        } else {
            while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
        }
        if (j < n && text[j] == '.') {
            ++j;
            if (j < n && text[j] == '*') {
                stars.emplace_back("*");
                ++j;
            } else {
                while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
            }
        }
        std::string modifiers;
        while (j < n && std::strchr("hlzjtLqI", text[j]) != nullptr && text[j] != '\0') modifiers += text[j++];
        // strchr also finds the zero that ends its list, so a zero byte in the text has to be
        // ruled out separately.
        if (j < n && text[j] != '\0' && std::strchr("diouxXeEfgGaAcspn", text[j]) != nullptr) {
            out.insert(out.end(), stars.begin(), stars.end());
            out.push_back(modifiers + text[j]);
            i = j + 1;
        } else {
            // A percent that starts no known conversion is recorded as "?", so a translation must
            // carry it too. Scanning goes on right after the percent, so that a conversion soon
            // after it is still found: "%!%d" gives "?" and "d".
            out.emplace_back("?");
            i = percent + 1;
        }
    }
    return out;
}

// ---- .po to .mo ------------------------------------------------------------------

bool parsePoCatalog(const std::string& po, std::string& mo) {
    // Returns true only when at least one translation besides the header was kept; mo is filled in
    // either case.
    PoParser parser;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = po.find('\n', start);
        if (lf == std::string::npos) {
            // The last line may lack a line break. If the text ends with one, this passes an empty
            // line, which merely closes the entry.
            parser.line(po.substr(start));
            break;
        }
        parser.line(po.substr(start, lf - start));
        start = lf + 1;
    }
    parser.close();

    auto& entries = parser.entries;
    // The header tells the reader the character set, so one is supplied when the text has none. It
    // also makes the count at the end dependable, since the header is always one of the entries.
    if (entries.find(std::string()) == entries.end())
        entries[std::string()] = "Content-Type: text/plain; charset=UTF-8\n";

    const auto count = static_cast<std::uint32_t>(entries.size());
    // The image is a header of seven 32-bit words, a table for the ids, a table for the
    // translations and then the strings, with 8 bytes of length and offset per table row. With 3
    // entries the tables begin at 28 and 52 and the strings at 76.
    const std::uint32_t idTable = 28;
    const std::uint32_t strTable = 28 + 8 * count;
    const std::uint32_t strings = 28 + 16 * count;
    std::string image;
    put32(image, 0x950412DE);
    put32(image, 0);
    put32(image, count);
    put32(image, idTable);
    put32(image, strTable);
    // A hash table size of 0 says that there is none. Readers then search the id table by halves,
    // which works only because the ids are sorted.
    put32(image, 0);
    put32(image, strings);
    // Reserves both tables, so that from here on image.size() is the offset of the next string
    // appended.
    image.resize(strings, '\0');
    std::size_t slot = 0;
    for (const auto& [id, str] : entries) {
        // The length leaves out the closing zero byte, though that byte is written after the
        // string.
        set32(image, idTable + 8 * slot, static_cast<std::uint32_t>(id.size()));
        set32(image, idTable + 8 * slot + 4, static_cast<std::uint32_t>(image.size()));
        image += id;
        image += '\0';
        ++slot;
    }
    slot = 0;
    // The second pass walks the unchanged map in the same order, so row n of both tables belongs
    // to the same entry.
    for (const auto& [id, str] : entries) {
        set32(image, strTable + 8 * slot, static_cast<std::uint32_t>(str.size()));
        set32(image, strTable + 8 * slot + 4, static_cast<std::uint32_t>(image.size()));
        image += str;
        image += '\0';
        ++slot;
    }
    mo = std::move(image);
    return count > 1;
}

// ---- sources ------------------------------------------------------------------------

fs::path langFolder() {
    // Without a data folder the path is relative to the current directory.
    const fs::path data = programDataFolder();
    if (data.empty()) return fs::path("lang");
    return data / "lang";
}

TranslationSources TranslationSources::standard() {
    // The leading :: is needed because inside this class the plain name means the member
    // langFolder.
    return TranslationSources{::langFolder(), langpacksFolder(), builtInTrustedKeys()};
}

namespace i18n {

PoLoader::PoLoader() : sources_(TranslationSources::standard()) {}

PoLoader::PoLoader(TranslationSources sources) : sources_(std::move(sources)) {}

PoLoader::~PoLoader() = default;

wxArrayString PoLoader::GetAvailableTranslations(const wxString& domain) const {
    wxArrayString codes;
    if (domain != kDomain) return codes;
    // Codes already listed, so that a language with both a .po file and a pack appears once.
    std::vector<std::string> seen;
    std::error_code ec;
    fs::directory_iterator it(sources_.langFolder, ec);
    // The error code forms do not throw: a folder that cannot be opened skips the loop, and an
    // error on the way ends it. The packs are still listed after either.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc) || it->path().extension() != ".po") continue;
        const std::string code = it->path().stem().string();
        if (code.empty() || contains(seen, code)) continue;
        seen.push_back(code);
        codes.push_back(wxString::FromUTF8(code));
    }
    for (const std::string& code : listInstalledPacks(sources_.packsFolder)) {
        if (contains(seen, code)) continue;
        std::string catalogue;
        // An installed pack is offered only if its catalogue can be obtained. The .po files above
        // are listed by name alone and are not parsed until they are loaded.
        if (!findPackCatalog(code, sources_.trustedKeys, sources_.packsFolder, catalogue)) continue;
        seen.push_back(code);
        codes.push_back(wxString::FromUTF8(code));
    }
    return codes;
}

// Null tells the toolkit that there is no catalogue, whether the domain is foreign, the name
// unsuitable, the source unreadable or the text without a usable translation.
wxMsgCatalog* PoLoader::LoadCatalog(const wxString& domain, const wxString& lang) {
    if (domain != kDomain) return nullptr;
    const std::string code = toUtf8(lang);
    // A language is a file name, never a path.
    if (code.empty() || code.find_first_of("/\\") != std::string::npos || code == "." || code == "..")
        return nullptr;

    std::string text;
    // A pack takes precedence over the .po file of the same language, which is read only when the
    // pack lookup fails.
    if (!findPackCatalog(code, sources_.trustedKeys, sources_.packsFolder, text)) {
        if (!readSmallFile(sources_.langFolder / (code + ".po"), kCatalogueMaxBytes, text)) return nullptr;
    }
    // A UTF-8 byte order mark would hide the keyword at the start of the first line, and the
    // parser would not recognise that line.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.erase(0, 3);

    std::string mo;
    if (!parsePoCatalog(text, mo)) return nullptr;
    // The buffer made by CreateOwned is released with free(), so the memory has to come from
    // malloc.
    void* owned = std::malloc(mo.size());
    if (!owned) return nullptr;
    std::memcpy(owned, mo.data(), mo.size());
    return wxMsgCatalog::CreateFromData(wxScopedCharBuffer::CreateOwned(static_cast<char*>(owned), mo.size()),
                                        domain);
}

}  // namespace i18n

// ---- choice ---------------------------------------------------------------------------

std::string chooseLanguage(const std::string& envValue, const std::string& setting,
                           const std::vector<std::string>& preferred, const std::vector<std::string>& selectable) {
    // The environment value wins over the saved setting, and that over the system's preferences. A
    // value that is not selectable is passed over, and the next source is tried.
    if (!envValue.empty() && contains(selectable, envValue)) return envValue;
    if (!setting.empty() && contains(selectable, setting)) return setting;
    // Each preference is tried in full and then by its base language before the next one: "de-AT"
    // followed by "fr" picks "de" when there is no "de_AT", even if "fr" is available. The copy is
    // needed because hyphens become underscores, the form used in catalogue names.
    for (std::string name : preferred) {
        for (char& c : name)
            if (c == '-') c = '_';
        if (contains(selectable, name)) return name;
        const std::string base = name.substr(0, name.find('_'));
        if (!base.empty() && contains(selectable, base)) return base;
    }
    return "en";
}

// English first, then each language a catalogue is found for. Only the
// codes: naming them needs the toolkit's language table, which a headless run
// that merely picks its language never has to build.
static std::vector<std::string> selectableCodes(const TranslationSources& sources) {
    std::vector<std::string> out{"en"};
    // Uses a loader of its own, so the list does not depend on the one installed in the toolkit.
    const i18n::PoLoader loader(sources);
    for (const wxString& code : loader.GetAvailableTranslations(kDomain)) {
        std::string c = toUtf8(code);
        if (c != "en") out.push_back(std::move(c));
    }
    return out;
}

std::vector<SelectableLanguage> availableLanguages(const TranslationSources& sources) {
    std::vector<SelectableLanguage> out;
    for (const std::string& c : selectableCodes(sources))
        out.push_back({c, languageDisplayName(c)});
    return out;
}

std::vector<SelectableLanguage> availableLanguages() { return availableLanguages(TranslationSources::standard()); }

std::string languageDisplayName(const std::string& code) {
    return code == "en" ? std::string("English") : displayNameOf(code);
}

std::string currentLanguage() { return currentLanguageStore(); }

std::vector<std::string> preferredUiLanguages() {
    std::string locale;
    // The first of these that is not empty decides the locale, in the usual POSIX order.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = envValue(name);
        if (!locale.empty()) break;
    }
    const std::string base = locale.substr(0, locale.find_first_of(".@"));
    // An unset, C or POSIX locale asks for no translation, so LANGUAGE is not consulted either, as
    // in gettext. "C.UTF-8" counts as C once its suffix is cut.
    if (base.empty() || base == "C" || base == "POSIX") return {};

    std::vector<std::string> out;
    auto add = [&out](const std::string& raw) {
        const std::string name = uiLanguageName(raw);
        if (name.empty() || name == "C" || name == "POSIX" || contains(out, name)) return;
        out.push_back(name);
    };
    const std::string list = envValue("LANGUAGE");
    std::size_t start = 0;
    // The locale itself goes last: LANGUAGE "de_AT:fr" with LANG "de_DE.UTF-8" gives "de-AT",
    // "fr", "de-DE". Empty pieces, as after a trailing colon, are ignored by add.
    while (start <= list.size() && !list.empty()) {
        const std::size_t colon = list.find(':', start);
        add(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    add(locale);
    return out;
}

std::string readLanguageSetting() {
    // Passing false keeps the toolkit from creating a configuration object on demand. Without one
    // the result is empty, which chooseLanguage takes as no choice.
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return {};
    wxString value;
    if (!config->Read("/Language", &value)) return {};
    return toUtf8(value);
}

// Stores the choice without changing the running language; it counts the next time the
// translations are set up.
void writeLanguageSetting(const std::string& code) {
    wxConfigBase* config = wxConfigBase::Get(false);
    if (!config) return;
    config->Write("/Language", wxString::FromUTF8(code));
    settings::saveStore();
}

void initTranslationsWith(const TranslationSources& sources, const std::string& envValue,
                          const std::string& setting, const std::vector<std::string>& preferred) {
    auto* translations = new wxTranslations;
    translations->SetLoader(new i18n::PoLoader(sources));
    wxTranslations::Set(translations);  // the toolkit owns both from here on

    const std::vector<std::string> selectable = selectableCodes(sources);
    const std::string chosen = chooseLanguage(envValue, setting, preferred, selectable);
    currentLanguageStore() = chosen;
    // The source texts are English already, so no catalogue is requested.
    if (chosen == "en") return;

    translations->SetLanguage(wxString::FromUTF8(chosen));
    // A listed language can still fail to load, for instance a .po file without any usable
    // translation. The stored language then goes back to "en" to match the texts the user sees.
    if (!translations->AddCatalog(kDomain, wxLANGUAGE_ENGLISH)) currentLanguageStore() = "en";
}

// The configuration object must exist before this call, or the saved language reads as empty and
// is passed over.
void initTranslations() {
    initTranslationsWith(TranslationSources::standard(), getEnv("VINTREL_LANG"), readLanguageSetting(),
                         preferredUiLanguages());
}
