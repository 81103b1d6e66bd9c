#pragma once
// OpenIV packages for tests, made by code: an "assembly.xml" text put together
// element by element, and the ".oiv" ZIP that holds it with its "content/"
// files (written through writeZip), unpacked again the way the installer does.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Builds the text of an "assembly.xml". Paths and texts are written into the
// XML as given (no escaping), so tests can put hostile text anywhere.
class AssemblyBuilder {
public:
    AssemblyBuilder& target(std::string value);  // "five" unless set
    AssemblyBuilder& name(std::string value);
    AssemblyBuilder& version(std::string value);  // the whole inner XML of <version>
    AssemblyBuilder& author(std::string value);   // the whole inner XML of <author>
    AssemblyBuilder& description(std::string value);

    AssemblyBuilder& add(const std::string& source, const std::string& target);
    AssemblyBuilder& remove(const std::string& target);
    // <text path="..."> with the given child elements.
    AssemblyBuilder& text(const std::string& path, const std::string& children);
    AssemblyBuilder& xmlEdit(const std::string& path);
    AssemblyBuilder& defragment(const std::string& archive);
    AssemblyBuilder& beginArchive(const std::string& path, bool createIfNotExist = false);
    AssemblyBuilder& endArchive();
    // Any XML inside the current content or archive element.
    AssemblyBuilder& raw(const std::string& xml);

    std::string build() const;

private:
    std::string target_ = "five";
    std::string metadata_;
    std::string content_;
    int open_ = 0;
};

// An <insert> child of a text instruction.
std::string insertLine(const std::string& where, const std::string& line, const std::string& text,
                       const std::string& condition = "");
std::string replaceLine(const std::string& line, const std::string& text, const std::string& condition = "");
std::string deleteLine(const std::string& text, const std::string& condition = "");

struct PackageFile {
    std::string path;  // below "content/"
    std::string data;
};

// Writes an ".oiv" package: "assembly.xml" and "content/<path>" for each file.
bool writeOiv(const std::filesystem::path& oivFile, const std::string& assembly,
              const std::vector<PackageFile>& content);

// Unpacks an ".oiv" into `folder` with the program's unpacking; "" or its error.
std::string unpackOiv(const std::filesystem::path& oivFile, const std::filesystem::path& folder);

}  // namespace testsupport
