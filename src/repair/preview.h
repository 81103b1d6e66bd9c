#pragma once
// What the previews of guarded changes share: the preview step the user sees
// and the digest covers, the one line form of a file change in the canonical
// texts, and the look at a file inside the game folder.
//
// A relative path of the game folder is resolved without regard to letter
// case (the name on disk is taken where one exists) and never through a link
// on the way; two entries that differ only in case make a path that cannot be
// changed. The file layer is asked about the resolved path only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "foundation/fileops.h"

namespace repair {

struct PreviewStep {
    std::int32_t kind = 0;  // 0 replace, 1 create, 2 remove
    std::string path;
    std::string beforeSha256;
    std::uint64_t beforeSize = 0;
    std::string afterSha256;
    std::uint64_t afterSize = 0;
    std::string data;
    std::string source;
};

// "replace", "create" or "remove".
const char* changeKindName(std::int32_t kind);

// The kind's name, path, before SHA-256 and size, after SHA-256 and size,
// separated by tabs and ended by a line feed.
std::string stepLine(std::int32_t kind, const std::string& path, const std::string& beforeSha256,
                     std::uint64_t beforeSize, const std::string& afterSha256, std::uint64_t afterSize);

// The lower-case hex SHA-256 of a canonical text; empty when hashing fails.
std::string textDigest(const std::string& text);

// A file inside the game folder as it is now.
struct GameFile {
    enum State : std::int32_t {
        missing = 0,     // nothing there (the file or a folder on its way)
        file = 1,        // a plain file, hashed
        notChangeable = 2,  // a folder, a link on the way or at the end, twins in case, another error
        unreadable = 3,  // a plain file that could not be hashed
    };
    State state = notChangeable;
    std::string path;  // the relative path as resolved: names on disk where they exist
    std::string sha256;
    std::uint64_t size = 0;
    fileops::Status status;
};

// The names of the game folder's folders as one look at many files finds
// them: each folder on the way is read once, its names lower-cased and
// counted, so that the search for twins in case costs one read per folder
// and not one per file. Keep one for a single pass over a list of files (a
// preview, a read-back) and start a new one for the next pass: what it holds
// is the folders as they were when it read them.
class FolderNames {
public:
    // How many entries of the open folder `folderFd` equal `name` without
    // regard to ASCII case; -1 when the folder cannot be read. `key` names
    // the folder: the names on disk from the game folder down, joined by "/".
    int matches(int folderFd, const std::string& key, const std::string& name);

private:
    struct Listing {
        bool read = false;
        std::unordered_map<std::string, int> counts;  // lower-cased name -> entries
    };
    std::unordered_map<std::string, Listing> folders_;
};

// Resolves `relative` below the game folder and looks at what is there
// through the file layer (identity, then hashFile of a plain file). With
// `names`, the folders on the way are read through it.
GameFile inspectGameFile(fileops::FileOps& ops, const std::filesystem::path& gameDir, const std::string& relative,
                         FolderNames* names = nullptr);

// Whether nothing exists at `relative` (a definite answer; a link, twins in
// case or an error are not).
bool isAbsentInGame(const std::filesystem::path& gameDir, const std::string& relative, FolderNames* names = nullptr);

// SHA-256 (hex) and size of the file at `relative`, reached without following
// a link on the way or at the end. False when it cannot be read.
bool hashGameFile(const std::filesystem::path& gameDir, const std::string& relative, std::string& sha256,
                  std::uint64_t& size, FolderNames* names = nullptr);

// A path as UTF-8 text for messages.
std::string pathText(const std::filesystem::path& path);

}  // namespace repair
