#pragma once
// The game's dlclist.xml: the list of "dlcpacks:/<pack>/" lines that tells the
// game which DLC packs to load, and the game's own 38 DLC pack names.
//
// The file is read through the safe XML reader (nothing fetched, nesting and
// entity expansion bounded, invalid UTF-8 refused) and kept as a document, so
// that saving rewrites only the list of lines and leaves everything else as it
// was read. Saving writes the whole file durably (side file, flush, rename).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rpf/xml_document.h"

// "dlcpacks:/" + name + "/".
std::string dlcPackLine(std::string_view packName);
// Starts with "dlcpacks:" (exactly) and ends in "/" or "\".
bool isDlcPackLine(std::string_view text);
// The line's pack name, lower-cased, is one of the game's own packs.
bool isBuiltInDlcLine(std::string_view line);
// The game's own 38 DLC pack names, in the game's order.
const std::vector<std::string>& builtInDlcPackNames();

class DlcList {
public:
    struct Entry {
        std::string line;    // exactly as in the file
        bool addon = false;  // not one of the game's own packs
    };

    // Where the list was read from: the loose file, or for a list read out of
    // an archive the archive's path joined with "common/data/dlclist.xml";
    // after a successful save, the path saved to.
    std::filesystem::path path;
    std::vector<Entry> entries;
    bool changed = false;
    bool fromArchive = false;
    xml::Document document;
    xml::Element pathsNode;  // the Paths element; empty until parsing finds one

    // The pack name of a line: the text between the first separator ("/", ":"
    // or "\") and the next one after a non-empty name.
    static std::string packNameOf(std::string_view line);

    // A loose file; false when it is missing or cannot be read or parsed.
    bool loadFromFile(const std::filesystem::path& file);
    // The bytes of a list read out of an archive; `where` is recorded as path.
    bool loadFromMemory(std::string_view bytes, const std::filesystem::path& where);

    bool contains(std::string_view line) const;
    bool add(const std::string& line, bool addon);
    bool remove(std::string_view line);

    // The document with the current lines as text (the Paths element rebuilt).
    bool render(std::string& out);
    bool saveTo(const std::filesystem::path& file);
    // Saves a loose list to its own path; false for a list from an archive.
    bool saveLoose();
    // The list came out of <game>/mods/update/update.rpf (same file).
    bool isModsUpdateRpf(const std::filesystem::path& gameDir) const;
    // The archive a list was read from: path without "common/data/dlclist.xml".
    std::filesystem::path archivePath() const;

    void parse();
    void markBuiltIn();

private:
    void reset(const std::filesystem::path& where);
};

// A path below the game folder, each component matched without regard to
// letter case where the exact name is missing (links are followed, as a
// reader would). Components that do not exist keep the given names; a path
// the case resolver refuses is joined as given.
std::filesystem::path gamePath(const std::filesystem::path& gameDir, std::string_view rel);

// Something of any kind exists at the path (a link counts, even a dangling one).
bool existsAny(const std::filesystem::path& path);

// Whether two paths name the same existing file (links followed); false when
// either is missing or on any error.
bool sameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b);
