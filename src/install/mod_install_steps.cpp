/*
 * Wraps the steps of an installation so that standard exceptions from preparing, planning and
 * installing come back as text in the result. A source is prepared, its selection planned, then
 * installed after a safety snapshot when a snapshot folder is given. Packages with a write plan
 * take a separate path through the repair functions, where planning and installing share one set
 * of options.
 */
#include "install/mod_install_steps.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "install/classifier.h"
#include "install/plan.h"
#include "repair/run_result.h"
#include "snapshots/snapshot_manager.h"

namespace installer {

namespace {

// Both the plan and the installation of a package take their options here, so a change reaches the
// two together and they cannot drift apart.
repair::RunOptions oivOptions() {
    repair::RunOptions options;
    options.snapshotMode = 1;
    options.snapshotDays = 30;
    options.now = 0;
    return options;
}

// What `run` gives back, or a failed outcome with an exception's text.
template <typename Run>
InstallOutcome outcomeOf(Run run) {
    // When run throws, the assignment below never happens, so the outcome keeps its defaults apart
    // from ok and message.
    InstallOutcome outcome;
    try {
        outcome = run();
    } catch (const std::exception& e) {
        outcome.ok = false;
        outcome.message = e.what();
    } catch (...) {
        outcome.ok = false;
        outcome.message = trUtf8("An unknown error occurred.");
    }
    return outcome;
}

}  // namespace

PrepareResult prepareSource(const std::string& source, const std::filesystem::path& gameDir,
                            const Progress& progress, const std::atomic<bool>& cancel) {
    PrepareResult result;
    try {
        result = prepare(source, gameDir, progress, cancel);
    } catch (const std::exception& e) {
        // A result that carries an exception's text holds no mod, so a caller cannot go on with a
        // half-prepared one.
        result.mod.reset();
        result.error = e.what();
    } catch (...) {
        result.mod.reset();
        result.error = trUtf8("An unknown error occurred.");
    }
    return result;
}

// The selection is handed to plan by reference and may come back changed, so the same object
// should go on to the installation. An exception in planning fills error and leaves findings
// empty.
PlanChecks planSelection(InstallSelection& selection, const std::filesystem::path& gameDir,
                         const std::filesystem::path& snapshotDir, const ModInfo* info) {
    PlanChecks checks;
    try {
        checks.findings = plan(selection, gameDir, info);
    } catch (const std::exception& e) {
        checks.error = e.what();
    } catch (...) {
        checks.error = trUtf8("An unknown error occurred.");
    }
    // Outside the try, so the snapshot answer is filled in even when planning failed.
    checks.earlierSnapshot = earlierSnapshotPresent(gameDir, snapshotDir);
    return checks;
}

bool earlierSnapshotPresent(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir) {
    try {
        std::error_code ec;
        // The folder test comes before the manager is built. With the error code overload, a
        // missing or unreadable folder gives false instead of throwing.
        if (snapshotDir.empty() || !std::filesystem::is_directory(snapshotDir, ec)) return false;
        const SnapshotManager store(gameDir, snapshotDir);
        return !store.linkBase(std::string()).empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::string safetySnapshotName(const std::string& selectionName, const std::string& timestamp,
                               const std::filesystem::path& snapshotDir) {
    const std::string name = "before_" + classifier::sanitisePackName(selectionName) + "_" + timestamp;
    // uniquePath works on the full path within the snapshot folder, but only the last component is
    // returned, since the store takes a name and not a path.
    return uniquePath(snapshotDir / name).filename().string();
}

InstallOutcome installWithSnapshot(const InstallSelection& selection, const ModInfo& info,
                                   const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                   const Progress& progress, const std::atomic<bool>& cancel) {
    // The snapshot comes first and has to be free of problems before install touches the game
    // folder. With an empty snapshotDir the installation goes ahead without one.
    return outcomeOf([&] {
        if (!snapshotDir.empty()) {
            progress(0, 0, trUtf8("Creating snapshot..."));
            SnapshotManager store(gameDir, snapshotDir);
            const std::string name = safetySnapshotName(selection.name, makeTimestamp(), snapshotDir);
            const SnapshotReport report = store.create(
                name,
                [&progress](std::uint64_t done, std::uint64_t total, const std::string& text) {
                    progress(done, total, "Snapshot: " + text);
                },
                cancel, 1, "install");
            // A cancelled snapshot is not reported as a failure here; the check of cancel below
            // turns it into the cancelled outcome. The throw for real problems is caught by
            // outcomeOf and becomes the message.
            if (!report.cancelled && !report.problems.empty())
                throw std::runtime_error(trUtf8("The snapshot before the installation could not be "
                                                "completed, so nothing was installed. First problem: ") +
                                         report.problems.front());
        }
        // Read again after the snapshot, so a cancel that arrives while it is being made stops the
        // run before install is entered.
        if (!cancel.load()) return install(selection, info, gameDir, progress, cancel);
        InstallOutcome cancelled;
        cancelled.message = trUtf8("Cancelled");
        return cancelled;
    });
}

repair::OivInstallPlan planOivPackage(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                      const std::string& name, const oiv::WritePlan& plan) {
    return repair::planOivInstall(gameDir, snapshotDir, name, plan, oivOptions());
}

InstallOutcome installOivPackage(const std::filesystem::path& gameDir, const std::filesystem::path& snapshotDir,
                                 const std::filesystem::path& workFolder, const std::string& name,
                                 const oiv::WritePlan& plan, const std::string& digest) {
    InstallOutcome outcome = outcomeOf([&] {
        const repair::RunResult result =
            repair::installOiv(gameDir, snapshotDir, workFolder, name, plan, digest, oivOptions());
        InstallOutcome done;
        // Only an outcome of 0 counts as success; the description is filled in either way, so a
        // failed run explains itself through message.
        done.ok = result.outcome == 0;
        done.message = repair::describeResult(result);
        return done;
    });
    // Set after outcomeOf returns, so that failures and caught exceptions carry this id as well as
    // successes.
    outcome.id = "-1";
    return outcome;
}

}  // namespace installer
