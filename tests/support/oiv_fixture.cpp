/*
 * Puts installer test packages together as plain strings. The builder methods append finished
 * elements to two buffers, one for metadata and one for instructions, so elements come out in call
 * order, and build() wraps both in the package frame unchanged. The line helpers return fragments
 * that fit the children argument of text(). writeOiv() stores the finished text beside the content
 * files in a ZIP, and unpackOiv() extracts such a file again.
 */
#include "support/oiv_fixture.h"

#include <cstdlib>

#include "foundation/unpack.h"
#include "support/archives.h"

namespace testsupport {

// Kept out of the two buffers because it becomes an attribute of the package element. A second
// call replaces the value, while a second name() adds another element.
AssemblyBuilder& AssemblyBuilder::target(std::string value) {
    target_ = std::move(value);
    return *this;
}

AssemblyBuilder& AssemblyBuilder::name(std::string value) {
    metadata_ += "<name>" + value + "</name>";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::version(std::string value) {
    metadata_ += "<version>" + value + "</version>";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::author(std::string value) {
    metadata_ += "<author>" + value + "</author>";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::description(std::string value) {
    metadata_ += "<description>" + value + "</description>";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::add(const std::string& source, const std::string& target) {
    content_ += "<add source=\"" + source + "\">" + target + "</add>\n";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::remove(const std::string& target) {
    content_ += "<delete>" + target + "</delete>\n";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::text(const std::string& path, const std::string& children) {
    content_ += "<text path=\"" + path + "\">" + children + "</text>\n";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::xmlEdit(const std::string& path) {
    content_ += "<xml path=\"" + path + "\"><add xpath=\"/a\"><b/></add></xml>\n";
    return *this;
}

AssemblyBuilder& AssemblyBuilder::defragment(const std::string& archive) {
    content_ += "<defragmentation archive=\"" + archive + "\"/>\n";
    return *this;
}

// What is added next lands inside this archive until the matching endArchive(), because text is
// only appended. Archives can nest, and open_ holds the current depth.
AssemblyBuilder& AssemblyBuilder::beginArchive(const std::string& path, bool createIfNotExist) {
    content_ += "<archive path=\"" + path + "\" createIfNotExist=\"" + (createIfNotExist ? "True" : "False") +
                "\" type=\"RPF7\">\n";
    ++open_;
    return *this;
}

AssemblyBuilder& AssemblyBuilder::endArchive() {
    // An unmatched call is a mistake in the test itself, so it stops the process before malformed
    // XML is made.
    if (open_ == 0) std::abort();
    content_ += "</archive>\n";
    --open_;
    return *this;
}

AssemblyBuilder& AssemblyBuilder::raw(const std::string& xml) {
    content_ += xml;
    return *this;
}

std::string AssemblyBuilder::build() const {
    if (open_ != 0) std::abort();
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"2.2\" id=\"{0}\" target=\"" +
                      target_ + "\">\n";
    // Without metadata calls the element is left out, not written empty.
    if (!metadata_.empty()) out += "<metadata>" + metadata_ + "</metadata>\n";
    out += "<content>\n" + content_ + "</content>\n</package>\n";
    return out;
}

namespace {
// The leading space belongs to the result, so callers can append it straight after a tag name or
// attribute.
std::string conditionAttr(const std::string& condition) {
    return condition.empty() ? std::string() : " condition=\"" + condition + "\"";
}
}  // namespace

std::string insertLine(const std::string& where, const std::string& line, const std::string& text,
                       const std::string& condition) {
    return "<insert where=\"" + where + "\" line=\"" + line + "\"" + conditionAttr(condition) + ">" + text +
           "</insert>";
}

std::string replaceLine(const std::string& line, const std::string& text, const std::string& condition) {
    return "<replace line=\"" + line + "\"" + conditionAttr(condition) + ">" + text + "</replace>";
}

std::string deleteLine(const std::string& text, const std::string& condition) {
    return "<delete" + conditionAttr(condition) + ">" + text + "</delete>";
}

bool writeOiv(const std::filesystem::path& oivFile, const std::string& assembly,
              const std::vector<PackageFile>& content) {
    std::vector<ZipFile> files;
    files.push_back({"assembly.xml", assembly});
    for (const PackageFile& file : content) files.push_back({"content/" + file.path, file.data});
    return writeZip(oivFile, files);
}

std::string unpackOiv(const std::filesystem::path& oivFile, const std::filesystem::path& folder) {
    std::string error;
    // An empty return means success, so a failure that brings no message still needs a text.
    if (!extractArchive(oivFile, folder, error)) return error.empty() ? "unpacking failed" : error;
    return {};
}

}  // namespace testsupport
