#pragma once
// Sets environment variables for one test and puts the old values back when
// it ends (HOME and the XDG folders, so that per-user files such as the
// registry stand-in land in a temp folder).
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// Sets or removes a variable of this process's environment (on Windows the
// C library's copy and the system's both).
inline void setVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void clearVariable(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Puts the old values back now; the destructor then changes nothing.
    void restore() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setVariable(name, *value);
            else
                clearVariable(name);
        }
        saved_.clear();
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setVariable(name, value);
    }
    void unset(const std::string& name) {
        remember(name);
        clearVariable(name);
    }
    // The program's data folder (`root`/vintrel): the XDG data home on Linux,
    // the local application data on Windows (which holds the work folders too).
    void dataFolderIn(const std::filesystem::path& root) {
        set("XDG_DATA_HOME", root.string());
        set("LOCALAPPDATA", root.string());
    }
    // The program's work folders (`root`/vintrel/tmp): the XDG cache home on
    // Linux, the local application data on Windows (which holds the data too).
    void workFoldersIn(const std::filesystem::path& root) {
        set("XDG_CACHE_HOME", root.string());
        set("LOCALAPPDATA", root.string());
    }
    // HOME and every XDG folder inside `root` (on Windows the local
    // application data too).
    void userFoldersIn(const std::filesystem::path& root) {
        set("HOME", (root / "home").string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_CACHE_HOME", (root / "cache").string());
#ifdef _WIN32
        // Windows' data home, where the program's folder is.
        set("LOCALAPPDATA", (root / "data").string());
#endif
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = ::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
