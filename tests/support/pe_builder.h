#pragma once
// Builds small Windows PE files in memory for tests: a PE32 or PE32+ image
// with one section that holds, as asked, a version resource and the CLI
// header with .NET metadata (Module, Assembly and AssemblyRef tables, a
// "#Strings" heap). The offsets of the parts are returned, so a test can
// damage exactly one field.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct PeAssemblyRef {
    std::string name;
    std::array<std::uint16_t, 4> version{0, 0, 0, 0};
};

struct PeSpec {
    bool pe32Plus = true;
    // The fixed file version of the version resource; none: no resource.
    std::optional<std::array<std::uint16_t, 4>> fileVersion;
    // Strings of the version resource (with fileVersion only): a
    // StringFileInfo block with one table named `stringTableKey` (empty: made
    // from the first translation as "%04x%04x", else "040904b0") holding these
    // (name, UTF-8 value) pairs, and a VarFileInfo block whose "Translation"
    // holds `translations` (language | code page << 16). Both empty: the
    // fixed part alone. `noTranslation` leaves VarFileInfo out.
    std::vector<std::pair<std::string, std::string>> versionStrings;
    std::vector<std::uint32_t> translations;
    std::string stringTableKey;
    bool noTranslation = false;
    // .NET metadata; none: a native file without a CLI header.
    bool dotnet = false;
    std::string assemblyName;  // empty: no Assembly row
    std::array<std::uint16_t, 4> assemblyVersion{1, 0, 0, 0};
    std::vector<PeAssemblyRef> references;
    bool wideStringIndexes = false;  // HeapSizes bit 0x01
    std::string tablesStreamName = "#~";
    // Extra rows of the TypeRef table (0x01), to move the tables behind it.
    std::uint32_t typeRefRows = 0;
};

struct PeFile {
    std::vector<std::uint8_t> bytes;
    // File offsets of the parts (0 when absent).
    std::uint64_t peOffset = 0;
    std::uint64_t optionalHeader = 0;
    std::uint64_t sectionTable = 0;
    std::uint64_t cliHeader = 0;
    std::uint64_t metadata = 0;
    std::uint64_t streamCount = 0;    // the 16-bit number of streams
    std::uint64_t streamHeaders = 0;  // the first stream header
    std::uint64_t tablesStream = 0;
    std::uint64_t rowCounts = 0;      // the first row count of the tables stream
    std::uint64_t assemblyRefRowCount = 0;
    std::uint64_t stringsHeap = 0;
    std::uint64_t resources = 0;
    std::uint64_t fixedInfo = 0;
    std::uint64_t versionInfo = 0;     // the VS_VERSIONINFO block
    std::uint64_t resourceDataEntry = 0;  // its data entry (RVA, size)
    std::uint64_t stringFileInfo = 0;  // the StringFileInfo node
    std::uint64_t stringTable = 0;     // its table node
    std::uint64_t varFileInfo = 0;     // the VarFileInfo node

    void put16(std::uint64_t at, std::uint16_t v);
    void put32(std::uint64_t at, std::uint32_t v);
};

PeFile buildPe(const PeSpec& spec);

// Writes a PE file (creating its folders) and returns the path.
std::filesystem::path writePe(const std::filesystem::path& path, const PeSpec& spec);
// A .NET assembly of that name and version with the given references (no version resource).
PeSpec dotnetAssembly(const std::string& name, std::array<std::uint16_t, 4> version,
                      std::vector<PeAssemblyRef> references = {});

// A native executable with the given file version (none: no version resource).
std::filesystem::path writeVersionedExe(const std::filesystem::path& path,
                                        std::optional<std::array<std::uint16_t, 4>> version);

}  // namespace testsupport
