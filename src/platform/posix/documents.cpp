/*
 * Finds the Documents folder that belongs to a game's folder. documentsFolder tries the Steam
 * compatibility prefix beside the game first, then a Wine prefix that holds the game, and last the
 * user's own folder from xdgDocumentsFolder. The prefix candidates must exist as directories; the
 * last answer is returned without that check.
 */
#include "platform/documents.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pathrules.h"
#include "platform/wine_registry.h"

namespace platform {

namespace {

std::filesystem::path homeFolder() {
    // A relative HOME is ignored and the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // pw_dir points into `buffer`, so it is turned into a path before the buffer goes away.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

}  // namespace

std::filesystem::path xdgDocumentsFolder() {
    const std::filesystem::path home = homeFolder();
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    else config = home / ".config";
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        // XDG_DOCUMENTS_DIR="$HOME/Documents" (shell syntax; only this form is written by xdg-user-dirs)
        constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
        if (line.rfind(kKey, 0) != 0) continue;
        const std::size_t end = line.find('"', kKey.size());
        if (end == std::string::npos) continue;
        std::string value = line.substr(kKey.size(), end - kKey.size());
        // "$HOME/Documents" leaves "/Documents". relative_path drops the leading slash, because
        // joining an absolute path would replace `home` altogether.
        if (value.rfind("$HOME", 0) == 0) return home / std::filesystem::path(value.substr(5)).relative_path();
        if (!value.empty() && value[0] == '/') return value;
    }
    return home / "Documents";
}

std::filesystem::path documentsFolder(const std::filesystem::path& gameFolder) {
    std::filesystem::path folder = gameFolder.lexically_normal();
    // A trailing slash leaves an empty file name: "/a/steamapps/common/Game/" first becomes
    // ".../Game", so that the next two parents are "common" and "steamapps".
    if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
    const std::filesystem::path common = folder.parent_path();
    const std::filesystem::path steamapps = common.parent_path();
    if (!gameFolder.empty() && equalsFolded(common.filename().string(), "common") &&
        equalsFolded(steamapps.filename().string(), "steamapps")) {
        const std::filesystem::path documents =
            steamapps / "compatdata" / "271590" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents";
        std::error_code ec;
        if (std::filesystem::is_directory(documents, ec)) return documents;
    }
    // A game inside a Wine prefix: the Documents folder of the prefix's user.
    if (const std::filesystem::path prefix = prefixHolding(gameFolder); !prefix.empty()) {
        const std::filesystem::path users = prefix / "drive_c" / "users";
        // The order sets the preference: "steamuser", then the current user, then the other
        // folders as the directory lists them. A name listed twice is merely tested twice.
        std::vector<std::string> names{"steamuser"};
        if (const char* user = std::getenv("USER"); user && *user) names.emplace_back(user);
        std::error_code ec;
        // If the folder cannot be opened, `ec` ends the loop at once and the names gathered so far
        // are still tried.
        for (std::filesystem::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec))
            if (!equalsFolded(it->path().filename().string(), "Public")) names.push_back(it->path().filename().string());
        for (const auto& name : names) {
            const std::filesystem::path documents = users / name / "Documents";
            if (std::filesystem::is_directory(documents, ec)) return documents;
        }
    }
    return xdgDocumentsFolder();
}

}  // namespace platform
