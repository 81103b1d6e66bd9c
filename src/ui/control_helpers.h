#pragma once
// Small helpers the views apply to their report lists, gauges and paths.
#include <filesystem>
#include <string>
#include <functional>

#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

namespace ui {

// Keeps `column` filling the width the other columns leave (at least
// `minimumDip`, or its width now when smaller); the others keep their widths
// as long as they fit, and shrink in proportion (never below 48 DIP) when not.
void stretchColumn(wxListCtrl* list, int column, int minimumDip);

// The widths of a fitting: `preferred` are all columns' preferred widths,
// `room` the width to fill; the stretched column's width is at index `column`.
std::vector<int> fitColumnWidths(const std::vector<int>& preferred, int column, int room, int columnMinimum,
                                 int othersMinimum);

// A tooltip with the whole row while the mouse is over a row that is cut off.
void showRowTips(wxListCtrl* list);

// Calls `action` with the row that is double-clicked (and selects it).
void onRowDoubleClick(wxListCtrl* list, std::function<void(long)> action);

// "Header: cell" lines of a row's non-empty cells.
wxString rowText(wxListCtrl* list, long row);

// The first selected row, or -1.
long selectedRow(wxListCtrl* list);

// A modal message box over `parent`; returns its answer (wxID_YES, wxID_OK...).
int messageBox(wxWindow* parent, const wxString& text, const wxString& caption, long style);

// Puts `text` into `label` wrapped at the client width of the label's parent
// less `reserveDip` (never narrower than 100 DIP); the caller lays out.
void setWrappedLabel(wxStaticText* label, const wxString& text, int reserveDip);

// Shows or hides a gauge (hidden gauges are set back to 0) and lays out its parent.
void showGauge(wxGauge* gauge, bool show);

// The words when a folder could not be shown in a file manager: with the
// folder's path, so that the user can go there another way.
wxString folderNotOpenedText(const std::filesystem::path& folder);
// The modal box over `parent`, titled `caption`, that says no file manager
// could be started and shows the folder's path in a read-only field, to
// select or copy (its Copy button) and go there another way.
void sayFolderNotOpened(wxWindow* parent, const std::filesystem::path& folder, const wxString& caption);
// Puts `text` on the clipboard; false when the clipboard could not take it.
bool copyToClipboard(const wxString& text);
// The same box for a web address that no web browser could be started for.
void sayAddressNotOpened(wxWindow* parent, const std::string& address, const wxString& caption);
// How long an opener is given to fail before it counts as started.
inline constexpr int kOpenerPatienceMs = 1500;
// Opens the web address `address` in the web browser (anything else is not
// opened), waiting for the opener's answer on a worker; when no browser could
// be started, sayAddressNotOpened over `parent` while it is still there.
void openWebPageOrSay(wxWindow* parent, const std::string& address, const wxString& caption);
// Opens `folder` in the file manager; when none can be started,
// sayFolderNotOpened. Waits a moment for the opener's answer: call it where
// a short wait does no harm.
void openFolderOrSay(wxWindow* parent, const std::filesystem::path& folder, const wxString& caption);

// Names the program: "vintrel" for its settings and folders, "Vintrel" where
// the user reads it (the titles of the toolkit's error and warning boxes).
void nameProgram(wxAppConsole& app);

}  // namespace ui

// The path relative to `base` when it lies inside it, otherwise the whole path
// (an empty base: always the whole path); bytes that are not UTF-8 show as
// replacement characters.
wxString displayPath(const std::filesystem::path& path, const std::filesystem::path& base);

namespace ui {

// Keeps the keyboard focus of `topLevel` on a control that can take it: when
// the focused control is disabled (a button that disables itself while its
// task runs), the focus goes on to the next control that accepts it, so that
// keys such as Tab and Esc keep working. Looked at whenever the window's
// events have been handled.
void keepFocusOnEnabledControls(wxTopLevelWindow* topLevel);

}  // namespace ui

namespace ui {

// Gives each column of a report list the width of its widest text (header
// or cell), and the list the width of all its columns, at most `maxWidth`
// pixels (then the columns shrink in proportion and tooltips show the rest).
void fitColumnsToTexts(wxListCtrl* list, int maxWidth);
// Gives a column of a list whose other column stretches (stretchColumn) a new
// preferred width, kept until it is changed again or dragged; in a list
// without one the width is simply set.
void setPreferredColumnWidth(wxListCtrl* list, int column, int width);

// The width that shows the widest text of a column (its heading included)
// whole with its margin, between `minimumDip` and `maximumDip`.
int textColumnWidth(wxListCtrl* list, int column, int minimumDip, int maximumDip);

}  // namespace ui
