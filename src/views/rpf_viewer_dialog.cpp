/*
 * Shows the contents of one RPF archive in a modal dialog, as a summary line above a tree. Each
 * constructor ends up with a reader in reader_, open or not, and summary() then writes the line
 * and adds the top level of the tree. Deeper levels are added by onExpanding through fillChildren,
 * one folder at a time. Tree items keep raw pointers to the reader's entries, so reader_ must be
 * settled before summary() runs and must not be replaced afterwards.
 */
#include "views/rpf_viewer_dialog.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include "foundation/helpers.h"
#include "foundation/message.h"
#include "platform/pathrules.h"
#include "ui/control_helpers.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/view_task.h"

namespace {

using ui::tr;

// The entry a folder item stands for, until its children are added.
class FolderData : public wxTreeItemData {
public:
    // Points into the entry tree of the dialog's reader_ and owns nothing; it is valid only as
    // long as that reader keeps its entries.
    explicit FolderData(const RpfEntry* entry) : entry(entry) {}
    const RpfEntry* entry;
    // Set on the first expansion, so collapsing and expanding a folder again does not add its
    // children twice.
    bool filled = false;
};

}  // namespace

namespace rpfview {

// The loop has no step of its own: decodeUtf8At has to move i on, also when it fails. Control
// characters, 0x7F and 0x80 to 0x9F are replaced too, so "a", 0x07, "b" becomes "a", U+FFFD, "b".
// Building clean UTF-8 first matters because wxString::FromUTF8 gives an empty string for invalid
// input, which would lose the whole name.
wxString displayName(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t cp = 0;
        if (!platform::decodeUtf8At(name, i, cp) || cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            cp = 0xFFFD;
        platform::appendUtf8(out, cp);
    }
    return wxString::FromUTF8(out);
}

// A stored size of 0 is left out, so such a file shows its bare name, as a folder does whatever
// its size.
wxString entryLabel(std::string_view name, bool folder, std::uint64_t storedSize) {
    wxString label = displayName(name);
    if (!folder && storedSize != 0) label += " (" + wxString::FromUTF8(formatSize(storedSize)) + ")";
    return label;
}

wxString summaryText(std::uint32_t version, std::size_t entries, const std::wstring& encryption, bool encrypted) {
    // The cast matches the %d in the format, since wxString::Format checks argument types against
    // it.
    wxString text = wxString::Format(tr("Version: RPF%d | Entries: %zu | Encryption: %s"), static_cast<int>(version),
                                     entries, wxString(encryption));
    if (encrypted)
        text += tr("  -  Rockstar-encrypted archive, the contents cannot be shown. Archives edited in OpenIV (the "
                   "mods folder) can be read.");
    return text;
}

}  // namespace rpfview

void showRpfViewer(wxWindow* parent, const std::filesystem::path& path) {
    // The dialog lives on the stack: ShowModal returns only once it is closed, and the destructor
    // then closes the reader.
    RpfViewerDialog dialog(parent, path, RpfViewerDialog::OpenOnWorker{});
    dialog.ShowModal();
}

// Reads on the calling thread, so the window appears only after the read. The result of open() is
// not looked at here, because build() asks isOpen().
RpfViewerDialog::RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path)
    : reader_(std::make_unique<RpfReader>()) {
    reader_->open(path, 0, 0);
    build(parent, path);
}

// A null reader is replaced by an unopened one, so build() can use reader_ without a null check
// and reports the failure as usual.
RpfViewerDialog::RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path,
                                 std::unique_ptr<RpfReader> reader)
    : reader_(reader ? std::move(reader) : std::make_unique<RpfReader>()) {
    build(parent, path);
}

// reader_ stays null until opened() runs. That is harmless meanwhile, because the tree is still
// empty and no folder can be expanded.
RpfViewerDialog::RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path, OpenOnWorker)
    : path_(path) {
    const wxSize size = parent ? parent->FromDIP(wxSize(600, 500)) : wxSize(600, 500);
    const wxString title = tr("RPF contents: ") + displayPath(path.filename(), {});
    Create(parent, wxID_ANY, title, wxDefaultPosition, size, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    if (parent) SetFont(ui::bodyFont(parent));
    createControls();
    progressRow_->begin(tr("Reading the archive..."));
    // A read cannot be stopped: Cancel closes the viewer and its answer is dropped.
    progressRow_->onCancel = [this] {
        opener_.forget();
        // EndModal is valid only for a dialog shown modally; otherwise Cancel just drops the
        // answer.
        if (IsModal()) EndModal(wxID_CLOSE);
    };
    // The first callable does the reading and captures a copy of the path, not the dialog. A
    // failed read arrives as a null reader, and its message is not shown.
    opener_.request(
        [path] {
            auto reader = std::make_shared<RpfReader>();
            reader->open(path, 0, 0);
            return reader;
        },
        [this](std::shared_ptr<RpfReader> reader) { opened(std::move(reader)); },
        [this](const std::string&) { opened(nullptr); });
}

void RpfViewerDialog::opened(std::shared_ptr<RpfReader> reader) {
    progressRow_->end();
    // Null becomes an unopened reader, so the check below covers both failures. The move has to
    // come before summary(), which hands out pointers to the entries.
    reader_ = reader ? std::make_unique<RpfReader>(std::move(*reader)) : std::make_unique<RpfReader>();
    if (!reader_->isOpen())
        wxLogError(tr("Could not open the RPF file: %s"), displayPath(path_, {}));
    summary();
}

RpfViewerDialog::~RpfViewerDialog() {
    // Null when the viewer is closed before the worker has answered.
    if (reader_) reader_->close();
}

void RpfViewerDialog::build(wxWindow* parent, const std::filesystem::path& path) {
    const wxSize size = parent ? parent->FromDIP(wxSize(600, 500)) : wxSize(600, 500);
    const wxString title = tr("RPF contents: ") + displayPath(path.filename(), {});
    Create(parent, wxID_ANY, title, wxDefaultPosition, size, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    if (parent) SetFont(ui::bodyFont(parent));
    if (!reader_->isOpen())
        wxLogError(tr("Could not open the RPF file: %s"), displayPath(path, {}));
    createControls();
    summary();
}

void RpfViewerDialog::createControls() {
    auto* column = new wxBoxSizer(wxVERTICAL);
    const int border = FromDIP(10);
    summaryText_ = new wxStaticText(this, wxID_ANY, wxString());
    column->Add(summaryText_, 0, wxEXPAND | wxALL, border);
    tree_ = new wxTreeCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                           wxTR_HAS_BUTTONS | wxTR_TWIST_BUTTONS | wxTR_NO_LINES | wxTR_LINES_AT_ROOT |
                               wxTR_HIDE_ROOT | wxTR_FULL_ROW_HIGHLIGHT);
    column->Add(tree_, 1, wxEXPAND | wxLEFT | wxRIGHT, border);
    progressRow_ = new ui::ProgressRow(this);
    column->Add(progressRow_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, border);
    auto* close = new wxButton(this, wxID_CLOSE, tr("Close"));
    column->Add(close, 0, wxALIGN_RIGHT | wxALL, border);
    SetSizer(column);
    // A minimum of its own: the best size leaves the progress row's status no
    // room where an ellipsized text asks for no width (Windows).
    SetMinSize(FromDIP(wxSize(440, 320)));
    SetEscapeId(wxID_CLOSE);
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); });
    tree_->Bind(wxEVT_TREE_ITEM_EXPANDING, &RpfViewerDialog::onExpanding, this);
}

// Runs once per dialog, since a wxTreeCtrl takes only one root. An unreadable archive leaves the
// tree without items.
void RpfViewerDialog::summary() {
    if (!reader_->isOpen()) {
        summaryText_->SetLabel(tr("Could not read the RPF file."));
        return;
    }
    summaryText_->SetLabel(rpfview::summaryText(reader_->version(), reader_->entries().size(),
                                                reader_->encryptionName(), reader_->isEncrypted()));
    // The note of an encrypted archive is longer than the dialog is wide.
    summaryText_->Wrap(GetClientSize().GetWidth() - FromDIP(20));
    // The wrapped label may now need more lines, so the tree below has to move.
    Layout();
    const RpfEntry& root = reader_->root();
    // Hidden by wxTR_HIDE_ROOT, so the root's children appear as the top level.
    const wxTreeItemId rootItem = tree_->AddRoot(rpfview::displayName(root.name()));
    tree_->Freeze();
    for (const RpfEntry& child : root.children) addEntries(rootItem, child);
    tree_->Thaw();
}

// One entry under `parentItem`. A folder with children gets its expand
// button now and its children when it is first expanded.
void RpfViewerDialog::addEntries(const wxTreeItemId& parentItem, const RpfEntry& entry) {
    const wxTreeItemId item =
        tree_->AppendItem(parentItem, rpfview::entryLabel(entry.name(), entry.isFolder(), entry.size));
    if (entry.isFolder() && !entry.children.empty()) {
        // The tree takes ownership of the data object. Empty folders get none and no expand
        // button.
        tree_->SetItemData(item, new FolderData(&entry));
        tree_->SetItemHasChildren(item, true);
    }
}

void RpfViewerDialog::fillChildren(const wxTreeItemId& item) {
    auto* data = dynamic_cast<FolderData*>(tree_->GetItemData(item));
    // Files and empty folders carry no data, so they end here.
    if (!data || data->filled) return;
    data->filled = true;
    tree_->Freeze();
    for (const RpfEntry& child : data->entry->children) addEntries(item, child);
    tree_->Thaw();
}

// The event comes before the folder opens, so the children are there in time for it.
void RpfViewerDialog::onExpanding(wxTreeEvent& event) {
    fillChildren(event.GetItem());
    event.Skip();
}
