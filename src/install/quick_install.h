#pragma once
// An install of a mod that offers no choice, from start to end on the
// caller's thread: prepare the source, classify it, refuse a mod with variants
// to choose between or a plan with errors, then install everything. The
// Vehicles view runs it on its worker and puts its outcome into words.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "game/finding.h"
#include "install/installer.h"
#include "install/prepare.h"

namespace installer {

struct QuickInstall {
    enum class End {
        failed,     // `message` says what went wrong
        planError,  // `planError` is the first error the plan found
        variants,   // the mod has variants to choose between: nothing done
        cancelled,  // cancelled after planning, before anything was written
        installed,  // `outcome` is the installation's outcome
    };
    End end = End::failed;
    std::string message;
    Finding planError;
    std::string name;  // the installed selection's name
    InstallOutcome outcome;
};

// `beforeInstall` runs after planning, just before anything is written (may
// be empty).
QuickInstall quickInstall(const std::string& source, const std::filesystem::path& gameDir, const Progress& progress,
                          const std::atomic<bool>& cancel, const std::function<void()>& beforeInstall = {});

}  // namespace installer
