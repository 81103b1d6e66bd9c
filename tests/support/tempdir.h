#pragma once
// A fresh folder under the system temp folder for one test, removed with its
// contents when the test ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/remove_tree.h"

namespace testsupport {

// Makes a new folder "vintrel-test-XXXXXX" (random letters and digits) in
// `parent`, open to its owner only; empty when it cannot.
inline std::filesystem::path makeUniqueFolder(const std::filesystem::path& parent) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "vintrel-test-";
        for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
        const auto folder = parent / name;
        std::error_code ec;
        if (std::filesystem::create_directory(folder, ec)) {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            return folder;
        }
        if (ec && ec != std::errc::file_exists) return {};
    }
    return {};
}

// std::filesystem::remove_all, except on Windows, where the library's version
// tries an entry listed but gone by the time it is removed (a file whose
// deletion waited for another handle to close) again for ever: there the
// program's own removal is used.
inline void removeAll(const std::filesystem::path& path, std::error_code& ec) {
#ifdef _WIN32
    ec = removeFolderTree(path);
#else
    std::filesystem::remove_all(path, ec);
#endif
}

#ifdef _WIN32
// Wine keeps a file's alternate stream ("name:Zone.Identifier") as a file of
// its own, which listings show. Joined to its folder, the stream name of a
// one-letter file reads as a drive-relative path ("a:Zone.Identifier"
// replaces the folder), and Wine never returns from a question about that
// path. Such entries are removed first, by their full spelling. Windows lists
// no streams: there this removes nothing.
inline void removeListedStreams(const std::filesystem::path& folder, int depth = 0) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code ignored;
        if (!entry.has_root_directory())
            fs::remove(fs::path(folder.native() + L"\\" + entry.native()), ignored);
        else if (depth < 64 && fs::is_directory(fs::symlink_status(entry, ignored)))
            folders.push_back(entry);
    }
    for (const auto& inner : folders) removeListedStreams(inner, depth + 1);
}
#endif

// Removes `path` with its contents, as std::filesystem::remove_all does, and
// throws its error. Under Wine the removal of a folder is now and then refused
// just after the files in it were closed ("Access denied", now and then
// "Invalid argument"), and succeeds a moment later: on Windows a refused removal is tried again for up
// to two seconds before its error is thrown, with what was left named on
// stderr. A handle really left open still fails.
inline void removeTree(const std::filesystem::path& path) {
    std::error_code ec;
#ifdef _WIN32
    for (int attempt = 0; attempt < 40; ++attempt) {
        ec.clear();
        removeListedStreams(path);
        removeAll(path, ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "removeTree: %s still refused after 2 s (%s); left in it:\n", path.string().c_str(),
                 ec.message().c_str());
    std::error_code listed;
    for (std::filesystem::recursive_directory_iterator it(path, listed), end; !listed && it != end;
         it.increment(listed))
        std::fprintf(stderr, "  %s\n", it->path().string().c_str());
#endif
    removeAll(path, ec);
    if (ec) throw std::filesystem::filesystem_error("cannot remove all", path, ec);
}

class TempDir {
public:
    TempDir() {
        path_ = makeUniqueFolder(std::filesystem::temp_directory_path());
        if (path_.empty()) std::abort();
    }
    // The folder another TempDir made, seen from a child process of the test:
    // it is left in place for its owner to remove.
    struct Borrowed {};
    TempDir(const std::filesystem::path& existing, Borrowed) : path_(existing), owned_(false) {}
    ~TempDir() {
        if (!owned_) return;
        std::error_code ec;
#ifdef _WIN32
        removeListedStreams(path_);
#endif
        // One walk where nothing stands in the way (each walk of a folder is
        // many calls under Wine).
        removeAll(path_, ec);
        if (!ec) return;
        // Tests may leave read-only folders behind; give write access back and try again.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        removeAll(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const {
        const auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// The whole content of a file ("" when it cannot be read).
inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
