// The resolver of relative paths below a root, on the file system facility:
// each component looked up in the folder held before it (each system's own
// lookup, pathrules_lookup.h), never a path walked again from the root.
#include "platform/pathrules.h"

#include <cerrno>

#include "platform/fs.h"
#include "platform/pathrules_lookup.h"
#include "platform/winerror.h"

namespace platform {

namespace pathlookup {

// The error of a failed open of a folder without following links: Linux
// answers ENOTDIR for a link there, which is reported as the link it is (ELOOP).
std::error_code folderOpenError(int dirFd, const char* name, int err, bool& isLink) {
    isLink = false;
    if (err == ENOTDIR || err == ELOOP) {
        FileStatus st;
        if (statAt(dirFd, name, st, Follow::no) == 0 && st.isLink()) {
            isLink = true;
            return errorFromErrno(ELOOP);
        }
    }
    return errorFromErrno(err);
}

}  // namespace pathlookup

namespace {


Resolution refused(PathRefusal refusal) {
    Resolution r;
    r.refusal = refusal;
    r.error = refusalError(refusal);
    return r;
}

}  // namespace


Resolution resolvePath(const std::filesystem::path& root, std::string_view rel, const ResolveOptions& options) {
    // The root itself may be reached through links (a library folder that is a link is fine).
    int err = 0;
    UniqueFd rootFd = openPath(root, Open::folder, err);
    if (!rootFd) {
        // Refusals of the relative path come first, whatever the root.
        std::vector<std::string> ignored;
        if (auto why = checkRelativePath(rel, &ignored, options.pathRules); why != PathRefusal::none)
            return refused(why);
        Resolution r;
        r.error = err == ENOENT ? winError(kErrPathNotFound) : errorFromErrno(err);
        return r;
    }
    return resolveAt(rootFd.get(), root, rel, options, nullptr);
}

Resolution resolveAt(int rootFd, const std::filesystem::path& rootPath, std::string_view rel,
                     const ResolveOptions& options, UniqueFd* holder) {
    std::vector<std::string> parts;
    if (auto why = checkRelativePath(rel, &parts, options.pathRules); why != PathRefusal::none) return refused(why);

    Resolution r;
    r.path = rootPath;
    UniqueFd current;  // folder of the component being looked up; rootFd while empty
    auto currentFd = [&] { return current ? current.get() : rootFd; };
    bool missing = false;

    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (missing) {
            r.names.push_back(parts[i]);
            r.path /= pathlookup::pathOfName(parts[i]);
            continue;
        }
        std::string found;
        bool ambiguous = false;
        pathlookup::EntryKind kind = pathlookup::EntryKind::missing;
        if (auto ec = pathlookup::lookupName(currentFd(), parts[i], found, ambiguous, kind)) {
            r.error = ec;
            return r;
        }
        if (ambiguous) {
            r.ambiguous = true;
            r.ambiguousAt = i;
            r.error = winError(kErrInvalidName);
            return r;
        }
        if (kind == pathlookup::EntryKind::missing) {
            if (!options.allowNew) {
                r.error = winError(last ? kErrFileNotFound : kErrPathNotFound);
                return r;
            }
            missing = true;
            r.names.push_back(parts[i]);
            r.path /= pathlookup::pathOfName(parts[i]);
            continue;
        }
        r.names.push_back(found);
        r.path /= pathlookup::pathOfName(found);
        r.existing = i + 1;
        if (kind == pathlookup::EntryKind::link && options.refuseLinks) {
            r.link = true;
            r.linkAt = i;
            r.error = errorFromErrno(ELOOP);
            return r;
        }
        if (last) {
            if (kind == pathlookup::EntryKind::folder) {
                r.isFolder = true;
            } else if (kind == pathlookup::EntryKind::link) {
                FileStatus st;
                r.isFolder = statAt(currentFd(), found, st, Follow::yes) == 0 && st.isFolder();
            }
            break;
        }
        // Step into the folder. With refuseLinks, O_NOFOLLOW keeps a link
        // swapped in after the look from being followed.
        int openErr = 0;
        UniqueFd next = openAt(currentFd(), found, options.refuseLinks ? Open::folder | Open::noFollow : Open::folder,
                               openErr);
        if (!next) {
            // A file on the way gives 267; a link swapped in after the look
            // is reported as a link.
            bool isLink = false;
            r.error = pathlookup::folderOpenError(currentFd(), found.c_str(), openErr, isLink);
            if (isLink) {
                r.link = true;
                r.linkAt = i;
            }
            return r;
        }
        current = std::move(next);
    }
    if (holder) {
        int dupErr = 0;
        UniqueFd copy = duplicateFd(currentFd(), dupErr);
        if (!copy) {
            r.error = errorFromErrno(dupErr);
            return r;
        }
        *holder = std::move(copy);
    }
    return r;
}

}  // namespace platform
