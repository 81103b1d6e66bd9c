// Which vehicles an add-on pack adds and which of its data files are present:
// a loose vehicles.meta when there is one, otherwise the vehicles.meta entries
// of the pack's dlc.rpf, and when neither names a vehicle the model files
// (.yft) of the archives nested in dlc.rpf.
//
// Packs are hostile input. Loose files are opened once (O_NONBLOCK, so a FIFO
// cannot hang the scan), judged by fstat (a regular file of at most
// kMaxVehiclesMetaBytes) and read from that descriptor; archive entries are
// judged by their recorded sizes before a byte is read and inflated by the
// project's reader, which refuses data that does not inflate to exactly the
// recorded size; XML goes only through the safe libxml2 wrapper. The caps in
// vehicle_manager.h bound the entries, nested archives and vehicles of a pack.

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/fileops.h"
#include "foundation/helpers.h"
#include "install/vehicle_manager.h"
#include "platform/fd.h"
#include "platform/folder_entries.h"
#include "platform/pathrules.h"
#include "platform/pathtext.h"
#include "rpf/rpf_reader.h"
#include "rpf/xml_document.h"

namespace fs = std::filesystem;

namespace vehicle_data {

[[noreturn]] void throwExists(const fs::path& path, int err) {
    throw fs::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
}

bool isNotFound(int err) { return err == ENOENT || err == ENOTDIR; }

// The names in one folder, looked up as Windows would: the exact name, else
// the one entry that equals it without regard to ASCII case (two such entries
// make the name ambiguous, which counts as absent). A folder that is missing
// or not a folder holds nothing; any other failure to read it is thrown.
class FolderNames {
public:
    // With `parentFd` the folder is opened relative to its parent, by its
    // last name `nameInParent`. `folder` is kept by reference: it must outlive
    // the listing.
    explicit FolderNames(const fs::path& folder, int parentFd = platform::currentFolder, const char* nameInParent = nullptr)
        : folder_(folder) {
        const std::string at = parentFd == platform::currentFolder ? folder.string() : std::string(nameInParent);
        int openErr = 0;
        fd_ = platform::openAt(parentFd, at,
                               platform::Open::read | platform::Open::folder | platform::Open::nonBlocking, openErr);
        if (!fd_) {
            if (isNotFound(openErr)) return;
            throwExists(folder, openErr);
        }
        const int err = platform::forEachFolderEntry(fd_.get(), [&](std::string_view name, platform::FileType type) {
            names_.emplace_back(name);
            types_.push_back(type);
        });
        if (err != 0) throwExists(folder, err);
    }

    // The entry's name as listed, or null.
    const std::string* findName(std::string_view name) const {
        const std::string* folded = nullptr;
        int matches = 0;
        for (const std::string& n : names_) {
            if (n == name) return &n;
            if (platform::equalsFolded(n, name)) {
                folded = &n;
                ++matches;
            }
        }
        return matches == 1 ? folded : nullptr;
    }

    // The listing gave the entry (a name of this listing) as a regular file.
    bool listedRegular(const std::string* name) const {
        return name && types_[static_cast<std::size_t>(name - names_.data())] == platform::FileType::file;
    }

    // The entry's path, or empty.
    fs::path find(std::string_view name) const {
        const std::string* found = findName(name);
        return found ? folder_ / *found : fs::path();
    }

    // The folder, open while this listing lives (-1 when it was not found),
    // and the path of one of its entries.
    int fd() const { return fd_.get(); }
    fs::path pathOf(const std::string& name) const { return folder_ / name; }

private:
    const fs::path& folder_;
    platform::UniqueFd fd_;
    std::vector<std::string> names_;
    std::vector<platform::FileType> types_;  // as the listing gave each name
};

// The first of folder/name, folder/data/name, folder/common/data/name whose
// status (links followed) says it exists; empty when none does.
fs::path findCandidate(const FolderNames& top, std::string_view name) {
    auto exists = [](const fs::path& p) {
        if (p.empty()) return false;
        platform::FileStatus st;
        const int err = platform::statPath(p, st);
        if (err == 0) return true;
        if (isNotFound(err) || err == ELOOP) return false;
        throwExists(p, err);
    };
    if (fs::path p = top.find(name); exists(p)) return p;
    const fs::path data = top.find("data");
    if (!data.empty()) {
        if (fs::path p = FolderNames(data).find(name); exists(p)) return p;
    }
    const fs::path common = top.find("common");
    if (!common.empty()) {
        if (const fs::path commonData = FolderNames(common).find("data"); !commonData.empty()) {
            if (fs::path p = FolderNames(commonData).find(name); exists(p)) return p;
        }
    }
    return {};
}

void addVehicle(AddonPack& pack, AddonVehicle vehicle) {
    if (vehicle.modelName.empty() || pack.vehicles.size() >= kMaxVehiclesPerPack) return;
    pack.vehicles.push_back(std::move(vehicle));
}

// The InitDatas/Item elements of a vehicles.meta (element names exact).
void vehiclesFromMeta(std::string_view bytes, AddonPack& pack) {
    xml::Document doc;
    if (!doc.parse(bytes)) return;
    for (xml::Element init = doc.root().firstChild(); init; init = init.nextSibling()) {
        if (init.name() != "InitDatas") continue;
        for (xml::Element item = init.firstChild(); item; item = item.nextSibling()) {
            if (pack.vehicles.size() >= kMaxVehiclesPerPack) return;
            if (item.name() == "Item") addVehicle(pack, VehicleManager::parseVehicleItem(item));
        }
    }
}

// `s` ends in `suffix` (given in lower case) without regard to ASCII case.
bool endsWithFolded(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && platform::equalsFolded(s.substr(s.size() - suffix.size()), suffix);
}

// each(name, entry) for every non-folder entry below `folder`, in the order
// and over the entries of RpfReader::forEachFile, where name is what follows
// the last "/" of the entry's archive path (a stored name may hold a "/"
// itself) without building that path. The reader's tree is bounded in depth.
template <typename Each>
void forEachFileName(const RpfEntry& folder, Each& each) {
    for (const RpfEntry& child : folder.children) {
        if (child.isFolder()) {
            forEachFileName(child, each);
        } else {
            std::string_view name = child.name();
            if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
            each(name, child);
        }
    }
}

}  // namespace vehicle_data

using namespace vehicle_data;

std::string lowerFileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return toLower(std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)));
}

AddonVehicle VehicleManager::parseVehicleItem(const xml::Element& item) {
    AddonVehicle vehicle;
    for (xml::Element child = item.firstChild(); child; child = child.nextSibling()) {
        const std::string name = child.name();
        if (name == "modelName")
            vehicle.modelName = child.firstText();
        else if (name == "gameName")
            vehicle.gameName = child.firstText();
        else if (name == "handlingId")
            vehicle.handlingId = child.firstText();
    }
    return vehicle;
}

AddonPack VehicleManager::inspectPack(fs::path folder, int parentFd) {
    AddonPack pack;
    // The last component, as filename() gives it, without building a path
    // for it where the folder's text ends in a name.
    const std::string text = platform::utf8OfPath(folder);
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos && slash + 1 < text.size() && (fs::path::preferred_separator == '/' ||
                                                                  text.find('\\', slash) == std::string::npos))
        pack.name.assign(text, slash + 1);
    else
        pack.name = platform::utf8OfPath(folder.filename());
    pack.folder = std::move(folder);
    const FolderNames names(pack.folder, parentFd, pack.name.c_str());
    pack.hasDlcRpf = names.findName("dlc.rpf") != nullptr;
    pack.hasContentXml = names.findName("content.xml") != nullptr;
    pack.isPack = pack.hasDlcRpf || pack.hasContentXml;
    readPackData(pack, names);
    return pack;
}

void VehicleManager::readVehicles(AddonPack& pack) { readPackData(pack, FolderNames(pack.folder)); }

void VehicleManager::readPackData(AddonPack& pack, const FolderNames& names) {
    if (const fs::path meta = findCandidate(names, "vehicles.meta"); !meta.empty()) {
        pack.hasVehiclesMeta = true;
        // Opened once without following a link at its name and without
        // blocking, judged by fstat: a regular file within the cap, or
        // nothing is read.
        fileops::WindowsFileOps ops;
        fileops::Bytes bytes;
        if (ops.readFile(meta, kMaxVehiclesMetaBytes, bytes).isOk())
            vehiclesFromMeta({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, pack);
    }
    if (!findCandidate(names, "handling.meta").empty()) pack.hasHandlingMeta = true;
    if (pack.hasDlcRpf) readPackArchive(pack, names);
}

void VehicleManager::parseVehiclesFromRpf(AddonPack& pack) { readPackArchive(pack, FolderNames(pack.folder)); }

void VehicleManager::readPackArchive(AddonPack& pack, const FolderNames& names) {
    const std::string* dlc = names.findName("dlc.rpf");
    if (!dlc) return;
    // Opened through the listed folder: the path is not walked again.
    RpfReader reader;
    if (!reader.openAt(names.fd(), *dlc, names.pathOf(*dlc), names.listedRegular(dlc))) return;
    if (reader.isEncrypted()) {
        pack.dlcRpfEncrypted = true;
        return;
    }

    // Entries of the reader's tree, which lives as long as the reader.
    std::vector<const RpfEntry*> metaEntries;
    std::vector<const RpfEntry*> nested;
    const auto collectEntries = [&](std::string_view name, const RpfEntry& entry) {
        if (platform::equalsFolded(name, "vehicles.meta")) {
            if (metaEntries.size() < kMaxVehiclesMetaEntries) metaEntries.push_back(&entry);
        } else if (platform::equalsFolded(name, "handling.meta")) {
            pack.hasHandlingMeta = true;
        } else if (platform::equalsFolded(name, "content.xml")) {
            pack.hasContentXml = true;
        } else if (name.size() > 4 && endsWithFolded(name, ".rpf")) {
            if (nested.size() < kMaxNestedArchives) nested.push_back(&entry);
        }
    };
    forEachFileName(reader.root(), collectEntries);

    if (pack.vehicles.empty()) {
        std::uint64_t budget = kMaxVehiclesMetaBytesPerPack;
        std::vector<std::uint8_t> bytes;
        for (const RpfEntry* meta : metaEntries) {
            const RpfEntry& entry = *meta;
            // Judged by the recorded sizes before anything is read or inflated.
            const std::uint64_t size = std::max(entry.size, entry.uncompressedSize);
            if (size > kMaxVehiclesMetaBytes || size > budget) continue;
            if (!reader.readFileData(entry, bytes)) continue;
            budget -= size;
            pack.hasVehiclesMeta = true;
            vehiclesFromMeta({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, pack);
        }
    }

    if (pack.vehicles.empty()) {
        const auto collectModelNames = [&](std::string_view name, const RpfEntry&) {
            if (name.size() <= 4 || !endsWithFolded(name, ".yft")) return;
            const std::string_view stem = name.substr(0, name.size() - 4);
            if (stem.size() > 3 && endsWithFolded(stem, "_hi")) return;
            addVehicle(pack, AddonVehicle{toLower(std::string(stem)), {}, {}});
        };
        for (const RpfEntry* entry : nested) {
            RpfReader child;
            if (!reader.openNested(*entry, child) || child.isEncrypted()) continue;
            forEachFileName(child.root(), collectModelNames);
        }
    }
}
