/*
 * Runs prepare, plan and install in a row and stops at the first stage that cannot go on. run.end
 * starts as failed, so a return that sets just a message reports a failure, while the other ends
 * are set explicitly. Each stage builds on the one before: the classified units become a
 * selection, plan checks it, and install gets the same selection.
 */
#include "install/quick_install.h"

#include "foundation/message.h"
#include "install/install_selection.h"
#include "install/plan.h"

namespace installer {

QuickInstall quickInstall(const std::string& source, const std::filesystem::path& gameDir, const Progress& progress,
                          const std::atomic<bool>& cancel, const std::function<void()>& beforeInstall) {
    QuickInstall run;
    // The prepared mod (and its work folder) goes when this returns.
    const PrepareResult result = prepare(source, gameDir, progress, cancel);
    if (!result.mod) {
        run.message = result.error.empty() ? trUtf8("The source could not be read.") : result.error;
        return run;
    }
    const ClassifyResult& classes = result.mod->classification;
    // A mod that was merely staged has no units either, so it ends here and its write plan is not
    // carried out.
    if (classes.units.empty()) {
        run.message = classes.message.empty() ? trUtf8("Nothing that can be installed was found.") : classes.message;
        return run;
    }
    if (!classes.groups.empty()) {
        run.end = QuickInstall::End::variants;
        return run;
    }
    InstallSelection selection = makeInstallSelection(classes, collectGroupedUnits(classes), result.mod->info.title);
    const ModInfo info = result.mod->info;
    for (const Finding& f : plan(selection, gameDir, &info))
        if (f.severity == kSeverityError) {
            run.end = QuickInstall::End::planError;
            run.planError = f;
            return run;
        }
    if (selection.files.empty()) {
        run.message = trUtf8("Nothing that can be installed was found.");
        return run;
    }
    if (beforeInstall) beforeInstall();
    // Read after the callback, so a cancel raised during it still stops the run before anything is
    // written.
    if (cancel.load()) {
        run.end = QuickInstall::End::cancelled;
        return run;
    }
    run.name = selection.name;
    run.outcome = install(selection, info, gameDir, progress, cancel);
    if (!run.outcome.ok) {
        run.message = run.outcome.message.empty() ? trUtf8("The installation failed.") : run.outcome.message;
        return run;
    }
    run.end = QuickInstall::End::installed;
    return run;
}

}  // namespace installer
