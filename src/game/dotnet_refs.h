#pragma once
// The .NET plugin reference check: reads each plugin DLL's CLI metadata
// straight from its bytes (nothing is loaded or run), lists the assemblies it
// references, leaves out framework assemblies and its own name, and looks for
// every other one as a file where the plugin loaders find it. Every offset and
// length from the file is checked against the data with 64-bit arithmetic
// before it is used; the PE headers are read by the platform's PE reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct AssemblyVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
    auto operator<=>(const AssemblyVersion&) const = default;
};

struct AssemblyReference {
    std::string name;
    AssemblyVersion version;
};

struct AssemblyInfo {
    std::string name;  // empty when the file has no Assembly row
    AssemblyVersion version;
    std::vector<AssemblyReference> references;
};

struct ReferenceProblem {
    std::int32_t kind = 0;  // 0 not found, 1 found but older than referenced
    std::string plugin;     // relative to the game folder, "/" separators
    std::string reference;
    AssemblyVersion wanted;
    AssemblyVersion found;
    std::string foundFile;  // kind 1: relative to the game folder
};

// Result codes of reading an assembly.
enum AssemblyReadResult : int { kAssemblyRead = 0, kNotAnAssembly = 1, kAssemblyDamaged = 2, kAssemblyUnreadable = 3 };

inline constexpr std::uint64_t kMaxAssemblyFile = 67108864;  // 64 MiB
inline constexpr std::uint32_t kMaxAssemblyRefs = 4096;

std::vector<ReferenceProblem> collectPluginReferences(const std::filesystem::path& gameFolder);
std::vector<ReferenceProblem> checkPluginReferences(const std::filesystem::path& gameFolder,
                                                    const std::filesystem::path& pluginFile,
                                                    const std::vector<std::filesystem::path>& extraFolders);
// The ".dll" files directly in "plugins", "plugins/Corvane" and "scripts"
// (regular files, links not taken), sorted by path.
std::vector<std::filesystem::path> pluginFiles(const std::filesystem::path& gameFolder);

int readAssemblyFile(const std::filesystem::path& path, AssemblyInfo& info);
int readDotNetReferences(const std::uint8_t* data, std::size_t size, AssemblyInfo& info);

// Row size in bytes of metadata table `table` (0x00 to 0x23) for the given row
// counts and heap index widths (2 or 4); false for a table above 0x23.
bool computeMetadataRowSizes(const std::array<std::uint32_t, 64>& rowCounts, unsigned stringIndexSize,
                             unsigned guidIndexSize, unsigned blobIndexSize, unsigned table, std::uint32_t& rowSize);

// Reads fields of the tables stream within its bounds; a field outside clears `inRange`.
struct MetadataReader {
    const std::uint8_t* tables = nullptr;
    std::uint64_t tablesSize = 0;
    const std::uint8_t* strings = nullptr;
    std::uint64_t stringsSize = 0;
    unsigned stringIndexSize = 2;
    bool inRange = true;
};
// The string whose index lies at `pos` of the tables stream.
bool readStringHeapEntry(MetadataReader& reader, std::uint64_t pos, std::string& out);
// Four 16-bit numbers at `pos`.
bool readRowVersion(MetadataReader& reader, std::uint64_t pos, AssemblyVersion& out);

bool isPlausibleAssemblyName(const std::string& name);
bool isFrameworkAssembly(const std::string& name);
std::string formatAssemblyVersion(const AssemblyVersion& version);
