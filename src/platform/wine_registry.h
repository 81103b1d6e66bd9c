#pragma once
// The registry of a Wine or Proton prefix: the Linux form of the registry that
// programs inside the prefix (the game, its launchers, the .NET Framework and
// runtime installers) write to.
//
// Wine keeps it as text files in the prefix: "system.reg" holds
// HKEY_LOCAL_MACHINE, "user.reg" HKEY_CURRENT_USER. Their form:
//
//   WINE REGISTRY Version 2
//   ;; All keys relative to \\Machine
//   #arch=win64
//
//   [Software\\Rockstar Games\\Grand Theft Auto V] 1700000000
//   #time=1da0c0e0f0a0b0c
//   "InstallFolder"="C:\\Program Files\\Rockstar Games\\Grand Theft Auto V"
//   "Release"=dword:00080ff8
//   @="the default value"
//   "Data"=hex:01,02,03
//   "Path"=str(2):"%SystemRoot%\\system32"
//   "List"=hex(7):61,00,00,00,00,00
//
// Key names and strings carry C escapes (\\ \" \n \t ..., \x and 1 to 4 hex
// digits for a UTF-16 unit, octal digits); hex data may run on over lines that
// end in a backslash. The 32-bit view of a 64-bit prefix is the key "Wow6432Node" in
// the path, as on Windows. Keys and value names match without regard to ASCII
// letter case.
//
// A file is checked whole when it is read: one that does not begin with the
// header or holds a line that is none of the above is refused with 13 and a
// text that says where (no value of a damaged file is trusted). The file is
// kept as read; values are decoded when asked for.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace platform {

class WineRegistryFile {
public:
    // Reads and checks a file: 2 when it is missing, 13 when it is damaged or
    // too large (problem() says why), otherwise the mapped errno.
    std::error_code load(const std::filesystem::path& file);
    // Checks and keeps a text, as load does.
    std::error_code parse(std::string text);

    // Why the last load or parse failed, in English ("line 12: ..."); empty otherwise.
    const std::string& problem() const { return problem_; }

    // One value: 2 when the key or the value is not there. Types other than
    // strings, numbers and lists of strings read as `other`.
    std::error_code read(std::string_view subKey, std::string_view valueName, RegistryValue& out) const;

private:
    // One key of the file: where its escaped name and its value lines lie in the text.
    struct Key {
        std::size_t nameBegin = 0, nameEnd = 0;
        std::size_t bodyBegin = 0, bodyEnd = 0;
    };
    std::error_code index();

    std::string text_;                    // a text given to parse
    std::shared_ptr<const void> mapping_; // or the file, mapped read-only
    std::string_view view_;               // what is read: either of them
    std::vector<Key> keys_;
    std::string problem_;
};

// A prefix's registry, both files read on first use and kept.
class PrefixRegistry {
public:
    explicit PrefixRegistry(std::filesystem::path prefix);

    const std::filesystem::path& prefix() const { return prefix_; }

    // HKEY_LOCAL_MACHINE from system.reg, HKEY_CURRENT_USER from user.reg.
    // `problem`, when given, receives the damaged file's name and reason.
    std::error_code read(RegistryRoot root, std::string_view subKey, std::string_view valueName, RegistryValue& out,
                         std::string* problem = nullptr) const;

    // A string value (REG_SZ or REG_EXPAND_SZ, not expanded); "" on any failure.
    std::string readString(RegistryRoot root, std::string_view subKey, std::string_view valueName) const;

private:
    struct Loaded {
        bool tried = false;
        std::error_code error;
        WineRegistryFile file;
    };
    std::filesystem::path prefix_;
    std::shared_ptr<Loaded> machine_ = std::make_shared<Loaded>();
    std::shared_ptr<Loaded> user_ = std::make_shared<Loaded>();
};

// True when the folder is a Wine prefix: it holds "system.reg" and "drive_c".
bool isWinePrefix(const std::filesystem::path& folder);

// The prefix that holds a path: the nearest folder on its way that is a prefix
// and whose "drive_c" (or a "dosdevices" drive) the path lies in; empty when none.
std::filesystem::path prefixHolding(const std::filesystem::path& path);

// A Windows path of the prefix ("C:\Program Files\X", "c:/x", "Z:\home\x")
// as a path on this system: the drive through the prefix's "dosdevices" link
// (or "drive_c" for C: when there is no such link), each following name
// matched without regard to case as Windows would. Empty when the text is no
// drive path or the drive is unknown. Names that are not found stay as given.
std::filesystem::path hostPathInPrefix(const std::filesystem::path& prefix, std::string_view windowsPath);

}  // namespace platform
