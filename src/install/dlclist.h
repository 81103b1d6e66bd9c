#pragma once
// The game's dlclist.xml: the list of "dlcpacks:/<pack>/" lines that tells the
// game which DLC packs to load, and the game's own 38 DLC pack names.
//
// The file is read through the safe XML reader (nothing fetched, nesting and
// entity expansion bounded, invalid UTF-8 refused). Its bytes are kept too, and
// saving changes only what was changed: a removed line's Item goes (with its
// own line of the file when it stands alone there), an added line's Item comes
// after the last Item of the Paths element in the file's own indentation and
// line ending. Every other byte stays: the game's own "platform:" lines, other
// Items, comments, white space, line endings. Saving writes the whole file
// durably (side file, flush, rename).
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
        // The Item that holds the line: its place among the Paths element's
        // Item children in the bytes read; -1 for a line added since.
        int item = -1;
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
    // The file's bytes as read; after a successful save, the bytes saved.
    std::string bytes;

    // The pack name of a line: the text between the first separator ("/", ":"
    // or "\") and the next one after a non-empty name.
    static std::string packNameOf(std::string_view line);

    // A loose file; false when it is missing or cannot be read or parsed.
    bool loadFromFile(const std::filesystem::path& file);
    // The bytes of a list read out of an archive; `where` is recorded as path.
    bool loadFromMemory(std::string_view data, const std::filesystem::path& where);

    bool contains(std::string_view line) const;
    bool add(const std::string& line, bool addon);
    bool remove(std::string_view line);

    // The bytes read with the lines changed since. False when the Items of
    // the bytes cannot be told apart as the reader saw them, so that a
    // change would touch more than its own lines. A list without a Paths
    // element becomes a new document that holds only the lines.
    bool render(std::string& out);
    // The rendered text was written: the list now stands for those bytes.
    void keepSaved(std::string text);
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
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;  // one past the last byte
    };
    // Where the Paths element and its Items lie in the bytes.
    struct Layout {
        Span pathsStart;       // the start tag; the whole element when it is "<Paths/>"
        bool pathsEmpty = false;
        Span pathsEnd;         // the end tag; empty for "<Paths/>"
        std::vector<Span> items;              // every Item child of Paths, in order
        std::vector<Span> itemTexts;          // what lies between each Item's tags
        std::vector<std::string> itemLines;   // the dlcpacks line each holds ("" for other Items)
    };
    enum class Shape { noPaths, layout, unknown };

    void reset(const std::filesystem::path& where);
    bool load(std::string_view data);
    bool renderNewDocument(std::string& out);
    // Finds the Paths element of the root SMandatoryPacksData and its Items
    // in a document the reader has accepted; false when the bytes do not
    // show them plainly.
    static bool scanLayout(std::string_view text, Layout& layout);

    Shape shape_ = Shape::noPaths;
    Layout layout_;
};

// A path below the game folder, each component matched without regard to
// letter case where the exact name is missing (links are followed, as a
// reader would). Components that do not exist keep the given names; a path
// the case resolver refuses is joined as given.
std::filesystem::path gamePath(const std::filesystem::path& gameDir, std::string_view rel);

// `rel` (relative to the game folder, "/" or "\" separated) lies in the
// game folder's mods folder, and that folder is a symbolic link. Nothing is
// written through it.
bool isInLinkedModsFolder(const std::filesystem::path& gameDir, std::string_view rel);
// Why a change that would write into a mods folder that is a link is refused.
std::string modsLinkMessage();

// Something of any kind exists at the path (a link counts, even a dangling one).
bool existsAny(const std::filesystem::path& path);

// Whether two paths name the same existing file (links followed); false when
// either is missing or on any error.
bool sameExistingFile(const std::filesystem::path& a, const std::filesystem::path& b);
