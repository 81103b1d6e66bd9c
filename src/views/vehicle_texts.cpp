/*
 * Turns pack snapshots, conflict lists and install results into the wording and list decisions of
 * a vehicle view. The functions keep no state and touch no files or controls: each works from its
 * arguments alone, so they can be called in any order. Pack data stays in UTF-8 std::string while
 * it is joined or compared and becomes wxString where it meets translated text. Names and error
 * texts go into translated formats as arguments, never as the format itself, so a percent sign in
 * them does no harm.
 */
#include "views/vehicle_texts.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "ui/text.h"

using ui::tr;
using ui::utf8;

namespace {

// The separator is written only once there is text before it, so none leads or trails, and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

namespace vehicleview {

// The caller must pass the needle already in lower case, since only the pack's texts are lowered
// here. Filter 1 keeps enabled packs, 2 keeps disabled ones, and any other value lets both
// through. The filter applies before the search, so a matching name does not bring back a pack the
// filter hides.
bool packShown(const AddonPack& pack, const std::string& needleLower, int filter) {
    if (filter == 1 && !pack.enabled) return false;
    if (filter == 2 && pack.enabled) return false;
    if (needleLower.empty()) return true;
    auto has = [&needleLower](const std::string& text) { return toLower(text).find(needleLower) != std::string::npos; };
    if (has(pack.name) || has(pack.folder.string())) return true;
    // A vehicle's name is enough to show its whole pack.
    return std::any_of(pack.vehicles.begin(), pack.vehicles.end(),
                       [&has](const AddonVehicle& v) { return has(v.modelName) || has(v.gameName); });
}

wxString countText(std::size_t shown, std::size_t total) {
    if (shown == total) return wxString::Format(tr("%zu addon packs"), total);
    // With 3 of 12 packs shown this gives "3 of 12 addon packs shown". The cast makes the first
    // argument fit %ld.
    return wxString::Format(tr("%ld of %zu addon packs shown"), static_cast<long>(shown), total);
}

wxString conflictNoteText(std::size_t conflicts) {
    if (conflicts == 0) return wxString();
    return wxString::Format(
        tr("%zu spawn names are in more than one enabled addon pack. The game loads only one of them."), conflicts);
}

// Builds up to three parts: the vehicle names or the reason there are none, the ELS lines, and one
// line for each conflict this pack takes part in. Without hasEls the ELS lines are left out
// entirely, rather than listing every vehicle as not configured.
wxString detailsText(const VehiclePackRow& row, bool hasEls, const std::vector<SpawnNameConflict>& conflicts) {
    const AddonPack& pack = row.pack;
    std::string text;
    if (pack.vehicles.empty())
        text = pack.dlcRpfEncrypted ? trUtf8("The pack's dlc.rpf is encrypted, so its vehicles cannot be read.")
                                    : trUtf8("No vehicles were found in the pack.");
    for (const AddonVehicle& v : pack.vehicles) {
        if (!text.empty()) text += ", ";
        text += v.modelName;
        // The game name is added only when it tells more than the model name.
        if (!v.gameName.empty() && v.gameName != v.modelName) text += " (" + v.gameName + ")";
    }
    wxString out = utf8(text);
    if (hasEls && !pack.vehicles.empty()) {
        std::vector<std::string> with, without;
        // elsConfigured runs parallel to pack.vehicles by index. A vehicle past its end counts as
        // not configured: with three vehicles and flags {true, false}, the first goes to "with"
        // and the other two to "without".
        for (std::size_t i = 0; i < pack.vehicles.size(); ++i)
            (i < row.elsConfigured.size() && row.elsConfigured[i] ? with : without).push_back(pack.vehicles[i].modelName);
        if (!with.empty()) out += "\n" + wxString::Format(tr("ELS configuration: %s"), utf8(joined(with, ", ")));
        if (!without.empty())
            out += "\n" + wxString::Format(tr("No ELS configuration: %s"), utf8(joined(without, ", ")));
    }
    for (const SpawnNameConflict& c : conflicts) {
        // The conflicts cover other packs too; those that don't name this pack are passed over.
        if (std::find(c.packs.begin(), c.packs.end(), pack.name) == c.packs.end()) continue;
        std::vector<std::string> others;
        for (const std::string& p : c.packs)
            if (p != pack.name) others.push_back(p);
        out += "\n" + wxString::Format(tr("%s is also in: %s"), utf8(c.name), utf8(joined(others, ", ")));
    }
    return out;
}

// One model name per line, the last one also ended by a newline. Game names are left out, and a
// pack without vehicles gives an empty string.
std::string spawnNamesClipboard(const AddonPack& pack) {
    std::string text;
    for (const AddonVehicle& v : pack.vehicles) text += v.modelName + "\n";
    return text;
}

// Missing lines come first, in their given order, repeats included. Missing {a, a} with duplicates
// {a, b} gives a, a, then b marked as listed twice.
std::vector<BadDlcLine> mergeBadLines(const std::vector<std::string>& missing,
                                      const std::vector<std::string>& duplicates) {
    std::vector<BadDlcLine> result;
    for (const std::string& line : missing) result.push_back({line, false});
    for (const std::string& line : duplicates) {
        // The comparison is on the exact text, so lines that differ in case or spacing count as
        // different.
        const bool listed = std::any_of(missing.begin(), missing.end(), [&line](const std::string& m) { return m == line; });
        if (!listed) result.push_back({line, true});
    }
    return result;
}

wxString warningText(std::size_t lines) {
    return wxString::Format(tr("dlclist.xml has %zu lines for addon packs that are not there or are listed twice. The "
                               "game can stop on the loading screen."),
                            lines);
}

wxString removeLinesQuestion(const std::vector<BadDlcLine>& lines) {
    const std::size_t n = lines.size();
    wxString text = wxString::Format(tr("Remove these %zu lines from dlclist.xml?"), n) + "\n\n";
    // The question names at most 25 lines so that the dialog stays bounded, and the rest are only
    // counted: 30 lines give 25 names and "... and 5 more".
    for (std::size_t i = 0; i < n && i < 25; ++i)
        text += "    " + utf8(lines[i].line) + "   " +
                (lines[i].listedTwice ? tr("(listed twice)") : tr("(the pack is not there)")) + "\n";
    if (n > 25) text += "    " + wxString::Format(tr("... and %zu more"), n - 25) + "\n";
    text += "\n" + tr("One line is kept for a pack that is listed twice. dlclist.xml is saved first. No files are "
                      "removed.");
    return text;
}

// Unlike the question before the removal, this names every line without a limit, because the user
// needs each one to finish by hand.
wxString linesLeftText(const std::vector<BadDlcLine>& left) {
    wxString text =
        wxString::Format(tr("%zu lines could not be removed and must be removed by hand in OpenIV:"), left.size()) +
        "\n\n";
    for (const BadDlcLine& line : left) text += "    " + utf8(line.line) + "\n";
    return text;
}

// Manual steps come first, then the dlclist lines, then the warnings under their own heading. The
// result is empty when the outcome has none of these, so an empty string means there is nothing to
// tell.
std::string installNotes(const InstallOutcome& outcome) {
    std::string notes;
    for (const std::string& step : outcome.manualSteps) notes += step + "\n";
    for (const std::string& line : outcome.dlclistLines) notes += line + "\n";
    if (!outcome.warnings.empty()) {
        notes += "\n" + trUtf8("Warnings:") + "\n";
        for (const std::string& warning : outcome.warnings) notes += warning + "\n";
    }
    return notes;
}

// The heading is added even when the notes are empty, so it is for the caller to check them first.
wxString doneWithNotes(const wxString& done, const wxString& notes) {
    return done + "\n\n" + tr("To finish, or to be aware of:") + "\n\n" + notes;
}

wxString enabledText(const std::vector<std::string>& names, bool enable) {
    if (names.size() == 1) return (enable ? tr("Enabled: ") : tr("Disabled: ")) + utf8(names.front());
    return wxString::Format(enable ? tr("Enabled %zu addon packs") : tr("Disabled %zu addon packs"), names.size());
}

// For several packs the text says that none was changed. That holds only while the packs are
// switched together in one write; switching them one by one would make it untrue.
wxString enableFailedText(const std::vector<std::string>& names, bool enable, const std::string& error) {
    if (names.size() == 1)
        return wxString::Format(enable ? tr("Could not enable the pack '%s':\n\n%s")
                                       : tr("Could not disable the pack '%s':\n\n%s"),
                                utf8(names.front()), utf8(error));
    return wxString::Format(enable ? tr("Could not enable the %zu selected packs. None of them was changed.\n\n%s")
                                   : tr("Could not disable the %zu selected packs. None of them was changed.\n\n%s"),
                            names.size(), utf8(error));
}

// The wording states where the folder goes and that nothing is deleted, so it must change together
// with the removal itself.
wxString removeQuestion(const std::string& name) {
    return wxString::Format(tr("Remove the addon pack '%s'?\n\nIts line is removed from dlclist.xml and the pack's "
                               "folder is moved to .vintrel/removed_addons in the game folder. Nothing is deleted."),
                            utf8(name));
}

InstallRun installRun(const installer::QuickInstall& run) {
    InstallRun out;
    // ok and installed answer different questions: a cancelled run is ok but installed nothing, so
    // code that acts on a new pack must look at installed. The failed, planError and variants ends
    // set only the text.
    switch (run.end) {
    case installer::QuickInstall::End::failed: out.text = utf8(run.message); break;
    case installer::QuickInstall::End::planError:
        out.text = wxString(run.planError.title) + "\n\n" + wxString(run.planError.detail);
        break;
    case installer::QuickInstall::End::variants:
        out.text = tr("This mod contains several variants to choose between. Install it from the Install view, "
                      "where the variant can be chosen.");
        break;
    case installer::QuickInstall::End::cancelled:
        out.ok = true;
        out.text = tr("Cancelled.");
        break;
    case installer::QuickInstall::End::installed:
        out.ok = out.installed = true;
        // Notes are filled only for a finished installation, apart from the done text, so the
        // caller can join the two with doneWithNotes.
        out.notes = utf8(installNotes(run.outcome));
        out.text = wxString::Format(tr("Installed '%s': %zu files."), utf8(run.name),
                                    static_cast<std::size_t>(run.outcome.fileCount));
        break;
    }
    return out;
}

}  // namespace vehicleview
