/*
 * Examines the ELS setup of a game folder: whether ELS.asi is present, which configuration files
 * do not parse, and which name a model nobody knows. The free functions each answer one question
 * and can be used alone; the ConflictChecker methods turn the answers into findings. checkEls
 * collects the packs' model names and hands them to checkElsWithModels, which does the checking. A
 * Status that is not ok is passed up when a folder cannot be listed, while trouble with a single
 * file becomes part of a finding.
 */
#include "install/els_checks.h"

#include <algorithm>
#include <utility>

#include "foundation/file_probe.h"
#include "foundation/helpers.h"
#include "foundation/langpacks.h"  // readSmallFile
#include "foundation/message.h"
#include "install/conflict_checker.h"
#include "install/dlclist.h"  // gamePath
#include "install/folder_listing.h"
#include "rpf/xml_document.h"
#include "platform/pathtext.h"

namespace {

constexpr std::size_t kNameLimit = 6;

}  // namespace

// Names added here must be in lower case, since checkElsWithModels looks them up with lowered file
// names. The set is built on the first call and shared after that, so callers that extend it work
// on a copy.
const std::set<std::string>& baseGameEmergencyModels() {
    static const std::set<std::string> models = {
        "police", "police2", "police3", "police4",   "policeb",   "policet", "policeold1", "policeold2",
        "sheriff", "sheriff2", "fbi",  "fbi2",      "pranger",   "riot",    "riot2",      "ambulance",
        "firetruk", "lguard",  "pbus", "polmav",    "predator",  "pounder"};
    return models;
}

std::filesystem::path elsPackDefaultDir(const std::filesystem::path& gameDir) {
    return gamePath(gameDir, "ELS/pack_default");
}

bool hasEls(const std::filesystem::path& gameDir) { return installer::isRegularFollowed(gamePath(gameDir, "ELS.asi")); }

// Looks at the disk as well as the name: a folder called "police.xml" gives false.
bool isXmlFileName(const std::filesystem::path& entry) {
    if (!installer::isRegularFollowed(entry)) return false;
    return toLower(std::string(fileNameExtension(entry.filename().string()))) == ".xml";
}

bool hasElsConfig(const std::filesystem::path& gameDir, std::string_view model) {
    // An empty model would otherwise search for a file named just ".xml".
    if (model.empty()) return false;
    const std::string wanted = toLower(std::string(model)) + ".xml";
    const std::filesystem::path folder = elsPackDefaultDir(gameDir);
    std::vector<fileops::DirEntry> entries;
    // A folder that cannot be listed counts as holding no configuration. The listing is needed
    // because "POLICE.XML" must match the model "police" even where file names are case-sensitive.
    if (!readOnlyFileOps().listFolder(folder, entries)) return false;
    for (const fileops::DirEntry& e : entries) {
        if (toLower(e.name) == wanted && isXmlFileName(folder / platform::pathFromUtf8(e.name))) return true;
    }
    return false;
}

bool isValidXmlFile(const std::filesystem::path& file) {
    std::string bytes;
    // A file that cannot be read or is over the limit counts as invalid, just like an empty one,
    // so findInvalidElsConfigs names it too.
    if (!readSmallFile(file, kMaxElsConfigSize, bytes) || bytes.empty()) return false;
    xml::Document doc;
    return doc.parse(bytes) && doc.root();
}

fileops::Status findInvalidElsConfigs(fileops::FileOps& ops, const std::filesystem::path& gameDir,
                                      std::vector<std::string>& names) {
    names.clear();
    const std::filesystem::path folder = elsPackDefaultDir(gameDir);
    // No folder means no invalid files, not a failure; checkElsWithModels reports the missing
    // folder on its own.
    if (!installer::isFolderFollowed(folder)) return fileops::Status::ok();
    std::vector<fileops::DirEntry> entries;
    if (fileops::Status status = ops.listFolder(folder, entries); !status) return status;
    for (const fileops::DirEntry& e : entries) {
        const std::filesystem::path file = folder / platform::pathFromUtf8(e.name);
        if (isXmlFileName(file) && !isValidXmlFile(file)) names.push_back(e.name);
    }
    // A directory listing has no fixed order, so sorting keeps the finding's text the same from
    // run to run.
    std::sort(names.begin(), names.end());
    return fileops::Status::ok();
}

// Drops the status, so an empty result means either that no file is invalid or that the folder
// could not be listed. Callers that must tell these apart need the other overload.
std::vector<std::string> findInvalidElsConfigs(const std::filesystem::path& gameDir) {
    std::vector<std::string> names;
    (void)findInvalidElsConfigs(readOnlyFileOps(), gameDir, names);
    return names;
}

fileops::Status ConflictChecker::checkEls(const std::vector<AddonPack>& packs, std::vector<Finding>& findings) const {
    std::set<std::string> models;
    // Lowered to fit the lookup in checkElsWithModels; the set also merges a model that several
    // packs contain.
    for (const AddonPack& pack : packs)
        for (const AddonVehicle& v : pack.vehicles) models.insert(toLower(v.modelName));
    return checkElsWithModels(models, findings);
}

fileops::Status ConflictChecker::checkElsWithModels(const std::set<std::string>& packModels,
                                                    std::vector<Finding>& findings) const {
    const std::wstring area = L"ELS";
    // Without ELS.asi the configurations have no reader, so nothing is reported even if the folder
    // holds broken files.
    if (!hasEls(gameDir)) return fileops::Status::ok();
    const std::filesystem::path folder = elsPackDefaultDir(gameDir);
    if (!installer::isFolderFollowed(folder)) {
        appendFinding(findings, makeFinding(kSeverityWarning, area, translateWide("The ELS folder is missing"),
                                            translateWide("ELS.asi is installed but ELS/pack_default/ does not "
                                                          "exist.")));
        return fileops::Status::ok();
    }

    // A copy, so that the packs' models do not end up in the shared base set. packModels must
    // already be in lower case, because it is merged unchanged.
    std::set<std::string> known = baseGameEmergencyModels();
    known.insert(packModels.begin(), packModels.end());

    std::vector<std::string> invalid;
    if (fileops::Status status = findInvalidElsConfigs(*ops_, gameDir, invalid); !status) return status;
    if (!invalid.empty()) {
        appendFinding(findings,
                      makeFindingWithId(kSeverityWarning, area, translateWide("ELS configuration that is not valid XML"),
                                        formatNameList(invalid, kNameLimit) +
                                            translateWide(". ELS cannot read these files; the vehicles they belong to "
                                                          "get no ELS lights. Replace them with the files from the "
                                                          "vehicle's download."),
                                        "els.invalid-config"));
    }

    std::vector<std::filesystem::path> files;
    if (fileops::Status status = listFilesWithExtension(*ops_, folder, ".xml", files); !status) return status;
    std::vector<std::string> unknown;
    for (const std::filesystem::path& file : files) {
        const std::string name = file.filename().string();
        // Cuts off the extension by its length and lowers the rest: "Police3.XML" has 11
        // characters, less 4 leaves "Police3", which becomes "police3". The finding still shows
        // the name as it is on disk.
        const std::string model = toLower(name.substr(0, name.size() - fileNameExtension(name).size()));
        if (!known.count(model)) unknown.push_back(name);
    }
    if (!unknown.empty()) {
        // A note and not a warning, because the file may belong to a replacement vehicle in an
        // archive that cannot be checked. A file that is also invalid XML can appear in both
        // findings.
        appendFinding(findings,
                      makeFinding(kSeverityNote, area, translateWide("ELS configurations for unknown models"),
                                  formatNameList(unknown, kNameLimit) +
                                      translateWide(". No installed vehicle with that model name was found "
                                                    "(replacement vehicles in encrypted archives cannot be "
                                                    "checked).")));
    }
    return fileops::Status::ok();
}
