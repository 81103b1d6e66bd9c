#include "foundation/remove_tree.h"

#include <vector>

std::error_code removeFolderTree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code first;
    const auto keep = [&first](const std::error_code& ec) {
        if (ec && !first && ec != std::errc::no_such_file_or_directory) first = ec;
    };
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return {};
    if (fs::is_directory(status)) {
        // The folder's entries first; a listing that fails part way leaves
        // the rest for the folder's own removal to report.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        keep(ec);
        for (const auto& entry : entries) keep(removeFolderTree(entry));
    }
    fs::remove(path, ec);
    keep(ec);
    return first;
}
