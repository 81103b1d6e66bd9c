/*
 * Turns ledger data into the words and small decisions of a view: row texts and filtering, group
 * names, file check results, uninstall messages, and which dlclist entries may go. The functions
 * keep no state and touch neither files nor windows, so a result depends on the arguments and the
 * current translation. rowTexts builds the texts that matches later compares with the search and
 * filters. Both check summaries read the same state numbers that fileStateText puts into words.
 * The two helpers at the top reduce a dlclist entry and a recorded path to the same lower-case
 * pack name, which dlcEntriesToRemove compares.
 */
#include "views/installs_texts.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "ui/text.h"

using ui::tr;
using ui::utf8;

namespace {

// The pack name of a dlclist entry "dlcpacks:/name/", lower case; empty when
// the entry has another form.
std::string packOfEntry(const std::string& entry) {
    const std::string prefix = "dlcpacks:/";
    // substr stops at the end of a short entry, so an entry shorter than the prefix simply
    // compares unequal. "DLCPACKS:/MyCar/" passes and ends as "mycar".
    if (toLower(entry.substr(0, prefix.size())) != prefix) return {};
    std::string name = entry.substr(prefix.size());
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    // A separator left inside the name means a deeper path: "dlcpacks:/a/b/" becomes "a/b" and is
    // no pack name.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) return {};
    return toLower(name);
}

// The pack whose dlc.rpf a recorded path is ("…/dlcpacks/<name>/dlc.rpf"), lower case.
std::string packOfPath(const std::string& path) {
    const std::string p = toLower(genericRelativePath(path));
    const std::string tail = "/dlc.rpf";
    // The size test comes first because the subtraction after it is unsigned and would wrap for a
    // shorter path.
    if (p.size() <= tail.size() || p.compare(p.size() - tail.size(), tail.size(), tail) != 0) return {};
    const std::string folder = p.substr(0, p.size() - tail.size());
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return {};
    const std::string parent = folder.substr(0, slash);
    // 9 is the length of "/dlcpacks". The leading slash asks for a whole folder name:
    // "x/dlcpacks/car/dlc.rpf" gives "car", while "x/mydlcpacks/car/dlc.rpf" gives nothing.
    if (parent != "dlcpacks" && (parent.size() < 9 || parent.compare(parent.size() - 9, 9, "/dlcpacks") != 0))
        return {};
    return folder.substr(slash + 1);
}

}  // namespace

namespace libraryview {

RowTexts rowTexts(const InstallLedger::Installation& installation, const wxString& group) {
    RowTexts row;
    row.name = utf8(installation.name);
    row.type = wxString(installTypeLabel(installation.type));
    row.version = installation.version.empty() ? wxString("-") : utf8(installation.version);
    row.source = utf8(installation.source);
    row.group = group;
    return row;
}

// The type and group filters need the exact text, case included, and both must hold. The search
// then needs just one of the five texts to contain it, in either case. A blank typed at its end is
// part of what is looked for.
bool matches(const RowTexts& row, const wxString& search, const wxString& type, const wxString& group) {
    if (!type.empty() && type != row.type) return false;
    if (!group.empty() && group != row.group) return false;
    if (search.empty()) return true;
    const wxString needle = search.Lower();
    for (const wxString* text : {&row.name, &row.type, &row.version, &row.source, &row.group})
        if (text->Lower().Find(needle) != wxNOT_FOUND) return true;
    return false;
}

wxString cleanGroup(const wxString& text) {
    wxString out;
    // Control characters become blanks before the trim, so a tab or line break at either end
    // disappears with it. Blanks inside the text stay.
    for (wxUniChar c : text) out += (c.GetValue() < 32 || c.GetValue() == 127) ? wxUniChar(' ') : c;
    out.Trim(true).Trim(false);
    if (out.length() > kGroupLimit) {
        out.Truncate(kGroupLimit);
        // The cut can fall right behind a blank: 39 letters, a blank and more text are cut to 40
        // characters and end as the 39 letters.
        out.Trim(true);
    }
    return out;
}

bool groupKeyAllowed(const std::string& id) { return isValidLedgerId(id); }

// State 5 and numbers unknown here share the last text. Only state 4 reads the owner.
wxString fileStateText(const InstallLedger::FileCheck& check) {
    switch (check.state) {
    case 0: return tr("OK");
    case 1: return tr("Disabled (kept as .disabled, content OK)");
    case 2: return tr("CHANGED since installation");
    case 3: return tr("MISSING");
    case 4: return tr("Replaced by: ") + utf8(check.owner);
    default: return tr("Could not be checked");
    }
}

wxString singleCheckText(const std::string& name, const std::vector<InstallLedger::FileCheck>& checks) {
    std::size_t counts[6] = {};
    // The range test keeps an unknown state from indexing outside the array; such a file appears
    // in none of the numbers. States 0, 0, 1 and 3 give "3 OK (1 of them disabled)" and 1 missing.
    for (const InstallLedger::FileCheck& c : checks)
        if (c.state >= 0 && c.state <= 5) ++counts[c.state];
    return wxString::Format(tr("'%s': %zu OK (%zu of them disabled), %zu changed, %zu missing, %zu replaced by a later "
                               "installation, %zu could not be checked."),
                            utf8(name), counts[0] + counts[1], counts[1], counts[2], counts[3], counts[4], counts[5]);
}

AllChecks allChecksText(const std::vector<std::pair<std::string, std::vector<InstallLedger::FileCheck>>>& results,
                        std::size_t installations) {
    std::size_t problems = 0, fine = 0;
    wxString details;
    for (const auto& [name, checks] : results) {
        wxString lines;
        for (const InstallLedger::FileCheck& c : checks) {
            // Changed, missing and uncheckable files are problems. A disabled file and one
            // replaced by another installation count as fine, and an unknown state counts as
            // neither.
            if (c.state == 2 || c.state == 3 || c.state == 5) {
                ++problems;
                lines += "    " + utf8(c.path) + "  -  " + fileStateText(c) + "\n";
            } else if (c.state == 0 || c.state == 1 || c.state == 4) {
                ++fine;
            }
        }
        // An installation gets its heading only when it has at least one problem line.
        if (!lines.empty()) details += utf8(name) + ":\n" + lines;
    }
    AllChecks out;
    // With no installation the box says so whatever the results hold; the status line below is
    // still filled.
    if (installations == 0) {
        out.boxText = tr("Nothing has been installed with this program yet.");
    } else if (problems) {
        out.warning = true;
        out.boxText =
            wxString::Format(tr("%zu file(s) differ from what was installed (%zu are fine):\n\n"), problems, fine) +
            details;
    } else {
        out.boxText = wxString::Format(tr("All %zu installed files are as they were when they were installed."), fine);
    }
    out.status = wxString::Format(tr("Checked: %zu files OK, %zu with problems."), fine, problems);
    return out;
}

wxString uninstallQuestion(const std::string& name, std::size_t files) {
    return wxString::Format(tr("Uninstall '%s'?\n\n%zu files will be removed, also those that are disabled. Files the "
                               "installation overwrote are restored from backup.\n\nFiles changed after the "
                               "installation are left in place."),
                            utf8(name), files);
}

// A busy result counts as unchanged without a look at its lists. Otherwise the uninstall must have
// failed with all three lists empty: a success with empty lists still counts as done.
bool uninstallChangedNothing(const InstallLedger::UninstallResult& result) {
    if (result.busy) return true;
    return !result.ok && result.removed.empty() && result.restored.empty() && result.left.empty();
}

wxString uninstallText(const std::string& name, const InstallLedger::UninstallResult& result) {
    wxString text = wxString::Format(tr("'%s' uninstalled: %zu removed, %zu restored"), utf8(name),
                                     result.removed.size(), result.restored.size());
    if (!result.left.empty()) text += wxString::Format(tr(", %zu left in place"), result.left.size());
    return text;
}

wxString notUninstalledText(const std::string& name, const std::string& why) {
    wxString text = wxString::Format(tr("'%s' was not uninstalled. Nothing in the game folder was changed."), utf8(name));
    if (!why.empty()) text += "\n\n" + utf8(why);
    return text;
}

wxString leftInPlaceText(const std::vector<std::string>& left) {
    wxString text = tr("The following files were left in place because they were changed after the installation or "
                       "are used by a later installation:\n\n");
    for (std::size_t i = 0; i < left.size() && i < 20; ++i) text += utf8(left[i]) + "\n";
    // Exactly 20 files are listed without the mark; with 21 the first 20 are followed by it.
    if (left.size() > 20) text += wxString::FromUTF8("\xE2\x80\xA6") + "\n";
    return text;
}

wxString dlclistBoxText(const std::vector<std::string>& entries, const std::string& why) {
    wxString text = why.empty() ? wxString() : utf8(why) + "\n\n";
    text += tr("The following line(s) could not be removed from dlclist.xml in mods/update/update.rpf. Remove "
                       "them with OpenIV:\n\n");
    for (const std::string& e : entries) text += "<Item>" + utf8(e) + "</Item>\n";
    return text;
}

// If "dlcpacks:/CarA/" and "dlcpacks:/CarB/" are given and "mods/dlcpacks/cara/dlc.rpf" was left,
// only CarB's entry is returned. An entry of another form has no pack name to compare and is
// returned too. Order and spelling stay as given.
std::vector<std::string> dlcEntriesToRemove(const std::vector<std::string>& entries,
                                            const std::vector<std::string>& leftPaths) {
    std::vector<std::string> keptPacks;
    for (const std::string& path : leftPaths)
        if (std::string pack = packOfPath(path); !pack.empty()) keptPacks.push_back(pack);
    std::vector<std::string> out;
    for (const std::string& entry : entries) {
        const std::string pack = packOfEntry(entry);
        if (!pack.empty() && std::find(keptPacks.begin(), keptPacks.end(), pack) != keptPacks.end()) continue;
        out.push_back(entry);
    }
    return out;
}

// A running task turns off uninstall and verify, while refresh goes off only during a change to
// the folder. So a plain check of the files leaves refresh, the group and the source usable.
Buttons buttonStates(bool selected, bool webSource, bool taskRuns, bool changing) {
    Buttons b;
    b.refresh = !changing;
    b.uninstall = selected && !taskRuns;
    b.verify = !taskRuns;
    b.setGroup = selected;
    b.openSource = selected && webSource;
    return b;
}

}  // namespace libraryview
