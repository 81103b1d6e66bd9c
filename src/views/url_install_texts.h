#pragma once
// The texts and small decisions of the Install view, without a window: the
// mod's info line, the titles and rows of its pages, the words after an
// installation or a failed preparation, and the OpenIV confirmation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "game/install_type.h"
#include "install/classifier.h"
#include "install/installer.h"

namespace repair {
struct OivInstallPlan;
}

namespace installview {

// The mod-hosting site's name as the view shows it.
wxString siteName();
// "Local file  |  version 2.1  |  by A  |  a, b" (at most six tags).
wxString infoLine(const wxString& sourceLabel, const std::string& version, const std::string& author,
                  const std::vector<std::string>& tags);
// "name   (kind label, n files)".
wxString variantChoice(const InstallUnit& unit);
wxString filesTitle(std::size_t files);
wxString checksTitle(std::size_t errors, std::size_t warnings);
wxString skippedTitle(std::size_t skipped);
// "Overwrites (owner)", "Overwrites an existing file" or "New".
wxString fileStatus(const ClassifiedFile& file);
wxString planStatus(InstallType kind, std::size_t files);
// A row's text on one line: line breaks become "   ·   ".
wxString detailsLine(const wxString& rowText);
// The first "https://" address in a text, up to the first blank; empty when none.
std::string linkInDetails(const std::string& details);

// The box after a successful installation and what goes on the clipboard.
struct SuccessBox {
    wxString text;
    wxString clipboard;  // the dlclist lines, each with a line feed; empty: nothing to copy
};
// `copied` tells whether the clipboard took the lines (the text says so only then).
SuccessBox successBox(const std::string& name, const InstallOutcome& outcome);
wxString successText(const std::string& name, const InstallOutcome& outcome, bool copied);

// The confirmation of the OpenIV road (at most 20 steps listed).
wxString oivQuestion(const repair::OivInstallPlan& plan, bool gameconfig);

// The view's lines after a preparation that gave no mod: a cancelled one says
// so, a failed one names what failed.
struct PrepareFailure {
    wxString status, title, info;
};
PrepareFailure prepareFailure(bool cancelled, const std::string& error);

// The refusal while no GTA V Legacy folder is chosen; empty when the state is 2.
wxString gameFolderRefusal(std::int32_t gameState);

}  // namespace installview
