/*
 * Turns the data of a prepared mod, its plan and an installation's outcome into the strings the
 * Install view shows. The functions keep no state and open no window; what they return depends on
 * their arguments and the current translation. Fixed wording goes through tr() and std::string
 * data through a UTF-8 conversion before the two are joined. After an installation successBox
 * comes first, with the text and the clipboard lines, and successText can build the text again
 * once the copy has worked.
 */
#include "views/url_install_texts.h"

#include "game/gamedir.h"
#include "install/mod_site.h"
#include "repair/oiv_install.h"
#include "ui/text.h"

using ui::tr;
using ui::utf8;

namespace installview {

wxString siteName() { return wxString::FromUTF8(installer::modSiteHost); }

wxString infoLine(const wxString& sourceLabel, const std::string& version, const std::string& author,
                  const std::vector<std::string>& tags) {
    wxString line = sourceLabel;
    // Each optional part brings its own separator, so an empty version or author leaves no stray
    // bar behind.
    if (!version.empty()) line += tr("  |  version ") + utf8(version);
    if (!author.empty()) line += tr("  |  by ") + utf8(author);
    if (!tags.empty()) {
        line += "  |  ";
        // The seventh tag and later ones are dropped without a mark: eight tags give the first
        // six, joined by commas.
        for (std::size_t i = 0; i < tags.size() && i < 6; ++i) {
            if (i) line += ", ";
            line += utf8(tags[i]);
        }
    }
    return line;
}

wxString variantChoice(const InstallUnit& unit) {
    return wxString::Format(tr("%s   (%s, %zu files)"), utf8(unit.name), wxString(installTypeLabel(unit.kind)),
                            unit.files.size());
}

wxString filesTitle(std::size_t files) { return wxString::Format(tr("Files (%zu)"), files); }
wxString checksTitle(std::size_t errors, std::size_t warnings) {
    return wxString::Format(tr("Checks (%zu errors, %zu warnings)"), errors, warnings);
}
wxString skippedTitle(std::size_t skipped) { return wxString::Format(tr("Skipped (%zu)"), skipped); }

// The owner counts only when the target exists; a file with an owner but no target is still "New".
wxString fileStatus(const ClassifiedFile& file) {
    if (!file.targetExists) return tr("New");
    if (!file.owner.empty()) return tr("Overwrites (") + utf8(file.owner) + ")";
    return tr("Overwrites an existing file");
}

wxString planStatus(InstallType kind, std::size_t files) {
    return wxString::Format(tr("%s - %zu files. Review the plan and click Install."), wxString(installTypeLabel(kind)),
                            files);
}

wxString detailsLine(const wxString& rowText) {
    wxString line = rowText;
    line.Replace("\n", wxString::FromUTF8("   \xC2\xB7   "));
    return line;
}

std::string linkInDetails(const std::string& details) {
    const std::size_t start = details.find("https://");
    if (start == std::string::npos) return {};
    const std::size_t end = details.find(' ', start);
    return details.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

SuccessBox successBox(const std::string& name, const InstallOutcome& outcome) {
    SuccessBox box;
    // The dlclist lines are offered for copying only when a manual step is left; otherwise the
    // clipboard text stays empty.
    if (!outcome.manualSteps.empty())
        for (const std::string& line : outcome.dlclistLines) box.clipboard += utf8(line) + "\n";
    // Nothing has been copied at this point, so the text must not claim it yet.
    box.text = successText(name, outcome, false);
    return box;
}

wxString successText(const std::string& name, const InstallOutcome& outcome, bool copied) {
    wxString text = wxString::Format(
        tr("'%s' was installed (%zu files).\n\nIt is now listed in the Library and can be uninstalled from there."),
        utf8(name), static_cast<std::size_t>(outcome.fileCount));
    if (!outcome.manualSteps.empty()) {
        text += tr("\n\nOne step must be done manually:\n");
        for (const std::string& step : outcome.manualSteps) text += wxString::FromUTF8("\xE2\x80\xA2 ") + utf8(step) + "\n";
        if (copied) text += tr("\nThe line has been copied to the clipboard.");
    }
    if (!outcome.warnings.empty()) {
        text += tr("\n\nWarnings about resource files (not verified):\n");
        for (const std::string& w : outcome.warnings) text += wxString::FromUTF8("\xE2\x80\xA2 ") + utf8(w) + "\n";
    }
    return text;
}

wxString oivQuestion(const repair::OivInstallPlan& plan, bool gameconfig) {
    wxString list;
    for (std::size_t i = 0; i < plan.steps.size() && i < 20; ++i) {
        const std::int32_t kind = plan.steps[i].kind;
        // 0 is replace and 1 is create; every other kind reads as remove.
        const wxString word = kind == 0 ? tr("replace") : kind == 1 ? tr("create") : tr("remove");
        list += "\n  " + word + ": " + utf8(plan.steps[i].path);
    }
    // With 23 steps the loop lists 20 and this line adds "... and 3 more"; with exactly 20 it adds
    // nothing.
    if (plan.steps.size() > 20) list += "\n  " + wxString::Format(tr("... and %zu more"), plan.steps.size() - 20);
    const wxString question =
        gameconfig ? wxString::Format(tr("Install the gameconfig.xml from '%s' in mods/update/update.rpf?"),
                                      utf8(plan.packageName))
                   : wxString::Format(tr("Install the OpenIV package '%s'?"), utf8(plan.packageName));
    return question + "\n" + list + "\n\n" +
           tr("A safety snapshot of exactly these files is taken first, and the installation is undone if anything "
              "fails.");
}

wxString gameFolderRefusal(std::int32_t gameState) {
    if (gameState == gamedir::kLegacy) return wxString();
    return tr("Choose your GTA V Legacy folder in Settings to get started.");
}

PrepareFailure prepareFailure(bool cancelled, const std::string& error) {
    // Cancelling wins over an error: whatever `error` holds is not shown then.
    if (cancelled) return {tr("Cancelled."), tr("Preparing the mod was cancelled."), wxString()};
    return {tr("Failed."), tr("Could not fetch the mod"), wxString::FromUTF8(error)};
}

}  // namespace installview
