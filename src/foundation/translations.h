#pragma once
// Set-up of the translation service: the program's catalogues are plain
// gettext ".po" files in "lang" beside the executable (or in a verified
// language pack); the loader turns a catalogue into a GNU ".mo" image in
// memory and hands it to the toolkit. The language is chosen once per run,
// from VINTREL_LANG, the "Language" setting and the user's preferred
// languages, and only among the languages that have a catalogue.
//
// Entries that could do harm or mislead are left out one by one: fuzzy,
// plural and context entries, empty translations and translations whose
// printf conversions differ from the message id's.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <wx/translation.h>

#include "foundation/langpacks.h"

struct SelectableLanguage {
    std::string code;         // such as "de" or "pt_BR"
    std::string displayName;  // UTF-8, such as "Deutsch"
};

// Where catalogues come from.
struct TranslationSources {
    std::filesystem::path langFolder;
    std::filesystem::path packsFolder;
    std::vector<TrustedKey> trustedKeys;

    // The program's own: langFolder(), langpacksFolder(), the built-in keys.
    static TranslationSources standard();
};

namespace i18n {

// The catalogue loader of the domain "vintrel".
class PoLoader : public wxTranslationsLoader {
public:
    PoLoader();
    explicit PoLoader(TranslationSources sources);
    ~PoLoader() override;

    wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override;
    wxArrayString GetAvailableTranslations(const wxString& domain) const override;

private:
    TranslationSources sources_;
};

}  // namespace i18n

// Installs the translation service and chooses the language (once, at
// start-up, on the GUI thread).
void initTranslations();
// The same with the inputs given: where catalogues are, the value of
// VINTREL_LANG, the "Language" setting and the preferred UI languages.
void initTranslationsWith(const TranslationSources& sources, const std::string& envValue,
                          const std::string& setting, const std::vector<std::string>& preferred);

std::string chooseLanguage(const std::string& envValue, const std::string& setting,
                           const std::vector<std::string>& preferred, const std::vector<std::string>& selectable);

// "en"/"English" first, then every language with a catalogue.
std::vector<SelectableLanguage> availableLanguages();
std::vector<SelectableLanguage> availableLanguages(const TranslationSources& sources);

// The name a language gives itself ("Deutsch" for "de", "English" for
// "en"; the code itself when it is not known). Reads nothing from the disk.
std::string languageDisplayName(const std::string& code);

// The language chosen at start-up ("en" when no catalogue is in use).
std::string currentLanguage();

// The user's preferred UI languages in order, such as "de-DE": LANGUAGE
// (colon-separated), then the first set of LC_ALL, LC_MESSAGES and LANG.
// Empty when the locale in force is "C" or "POSIX".
std::vector<std::string> preferredUiLanguages();

// "lang" in the program's data folder (programDataFolder).
std::filesystem::path langFolder();

// The "Language" setting of the settings store (wxConfigBase::Get, not
// created here); "" when missing or when no store is set.
std::string readLanguageSetting();
// Writes the setting and saves the store (nothing when no store is set).
void writeLanguageSetting(const std::string& code);

// Largest catalogue file read from the "lang" folder.
constexpr std::size_t kCatalogueMaxBytes = 8388608;

// Turns ".po" text into a ".mo" image; true when it holds at least one
// translation besides the header.
bool parsePoCatalog(const std::string& po, std::string& mo);

// The printf conversions of a text, such as {"s", "zu"}; a "*" width or
// precision counts as a conversion of its own ("*"); "?" for a malformed one.
std::vector<std::string> printfPlaceholders(const std::string& text);
