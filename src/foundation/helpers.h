#pragma once
// Small file, path, text and time helpers shared by the whole program.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The value of an environment variable as UTF-8; "" when unset, empty, or
// 512 UTF-16 units long or longer.
std::string getEnv(const char* name);

// Full path of the running executable; empty on failure.
std::filesystem::path programPath();

// Reads a text file as UTF-8 (UTF-8 and UTF-16LE byte-order marks honoured
// and dropped). When the text is longer than `maxBytes`, only its end is kept,
// starting at the first whole line inside the last `maxBytes` bytes, and
// `truncated` is set. False when the file's size cannot be read or it cannot
// be opened.
bool readTextFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& text,
                  bool* truncated = nullptr);
// The same on a descriptor the caller opened (and judged) itself; the size is
// the descriptor's own.
bool readTextFd(int fd, std::uint64_t maxBytes, std::string& text, bool* truncated = nullptr);

// Copies a file so that the destination is either left as it was or is the
// complete copy: the copy goes to a fresh hidden side file beside it (made
// with O_EXCL; side files of other copies are never touched), is flushed, then
// moved over the destination and the folder flushed. A
// source whose length differs from its size at open fails with 38, one
// changed in place meanwhile with 32. `error` holds a Windows error number.
bool copyFileDurably(const std::filesystem::path& source, const std::filesystem::path& destination,
                     std::error_code& error);

// Joins a relative path ("\" or "/" separators) onto a root. Refused (nullopt):
// an empty root or path, a rooted or drive path, "..", a ":" or a reserved
// device name, and any result outside the root after links are followed.
// Existing components take their name on disk when only the letter case
// differs. The result is in weakly canonical form.
std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& root, std::string_view relative);
// The same onto a root already in weakly canonical form (as safeJoin makes
// it): for many joins onto one root, which is then resolved once. When given,
// `existing` receives, for a path accepted as found with no link on the way,
// how many of its leading components exist (the rest are new: the first of
// them is missing, all before it are folders); otherwise npos.
std::optional<std::filesystem::path> safeJoinCanonical(const std::filesystem::path& canonicalRoot,
                                                       std::string_view relative, std::size_t* existing = nullptr);
// The root as safeJoin resolves it before joining, for safeJoinCanonical;
// empty for an empty root or one that cannot be resolved.
std::filesystem::path canonicalJoinRoot(const std::filesystem::path& root);

// A copy without " \t\r\n" at both ends.
std::string trimSpace(std::string_view text);
// The same as a view into `text`.
std::string_view trimSpaceView(std::string_view text);

// "1023 B", "1 KB", "1.5 MB", "2.0 GB".
std::string formatSize(std::uint64_t bytes);

// At most `limit` lines, plus the translated "... and %zu more" when some were left out.
std::vector<std::wstring> listWithMore(const std::vector<std::string>& lines, std::size_t limit);

// The local time now as "%Y-%m-%dT%H:%M:%S".
std::string nowLocalIso();

// The same local time stamp under the name the install ledger and plans use.
std::string isoLocalTime();

// The moment `t` (seconds since the epoch) in local time as "%Y-%m-%d %H:%M",
// as lists and status lines show times; "" when the system cannot convert it.
std::string localMinuteText(std::int64_t t);

// The local time now as "%Y%m%d_%H%M%S" (15 characters, such as 20250314_093005),
// used in the names of snapshots, work folders and backups.
std::string makeTimestamp();

// The path itself when nothing exists there; otherwise the first free
// variant stem_2.ext, stem_3.ext, ... up to _9999; the path itself when all
// are taken.
std::filesystem::path uniquePath(const std::filesystem::path& path);

// RFC 3986 unreserved characters kept, every other byte as %XX (upper case).
std::string percentEncode(std::string_view text);
// Appends one byte as %XX (upper case).
void appendPercentByte(std::string& out, unsigned char byte);

// Lower-cases the ASCII letters A-Z; every other byte (UTF-8 included) stays.
std::string toLower(std::string text);

// True when the path names a regular file, without following links.
bool isRegularFile(const std::filesystem::path& path);

// The entries of `folder` named `name` as Windows would match it: the exact
// name when it is there, otherwise every entry equal to it without regard to
// ASCII letter case (none when the folder cannot be read).
std::vector<std::filesystem::path> entriesNamed(const std::filesystem::path& folder, const std::string& name);

// True when "GTA5.exe" in the folder is a regular file (a link does not
// count) and "GTA5_Enhanced.exe" is not. Names match without regard to case.
bool isLegacyGameExe(const std::filesystem::path& folder);

namespace helpers_detail {
// Test seam: called by copyFileDurably right after the source was opened and
// its size taken, with the source's descriptor. Null in the program.
using SourceOpenedHook = void (*)(int fd);
void setCopySourceOpenedHook(SourceOpenedHook hook);
}  // namespace helpers_detail
