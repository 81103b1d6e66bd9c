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
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setVariable(name, *value);
            else
                clearVariable(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setVariable(name, value);
    }
    void unset(const std::string& name) {
        remember(name);
        clearVariable(name);
    }
    // HOME and every XDG folder inside `root`; on Windows the user's local
    // application data too, which holds the program's data there.
    void userFoldersIn(const std::filesystem::path& root) {
        set("HOME", (root / "home").string());
        set("XDG_DATA_HOME", (root / "data").string());
        set("XDG_CONFIG_HOME", (root / "config").string());
        set("XDG_CACHE_HOME", (root / "cache").string());
#ifdef _WIN32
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
