#pragma once
// The RPF viewer: what one RPF archive holds, read-only. A summary line
// (version, entries, encryption) and a tree of folders and files with their
// stored sizes. A folder's children are added when it is first expanded, so
// an archive of a hundred thousand entries opens at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>

#include "rpf/rpf_reader.h"
#include "ui/reader.h"

namespace ui {
class ProgressRow;
}

namespace rpfview {

// An entry's name as shown: bytes that are not UTF-8 and control characters
// become replacement characters.
wxString displayName(std::string_view name);
// A tree label: the name, and for a file with a stored size the size behind it.
wxString entryLabel(std::string_view name, bool folder, std::uint64_t storedSize);
// The summary line of an open archive.
wxString summaryText(std::uint32_t version, std::size_t entries, const std::wstring& encryption, bool encrypted);

}  // namespace rpfview

// Shows the viewer modally at once; the archive is opened on a worker
// meanwhile, shown in the viewer's progress row (its Cancel closes the viewer).
void showRpfViewer(wxWindow* parent, const std::filesystem::path& path);

class RpfViewerDialog : public wxDialog {
public:
    // Opens `path` itself.
    RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path);
    // Takes a reader that already tried to open `path` (open or not).
    RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path, std::unique_ptr<RpfReader> reader);
    // Opens `path` on a worker; the tree follows the read.
    struct OpenOnWorker {};
    RpfViewerDialog(wxWindow* parent, const std::filesystem::path& path, OpenOnWorker);
    ~RpfViewerDialog() override;

    wxTreeCtrl* tree() const { return tree_; }
    wxStaticText* summaryLine() const { return summaryText_; }
    ui::ProgressRow* progressRow() const { return progressRow_; }
    // The archive is being opened on a worker.
    bool isReading() const { return opener_.running(); }

private:
    void build(wxWindow* parent, const std::filesystem::path& path);
    void opened(std::shared_ptr<RpfReader> reader);
    void createControls();
    void summary();
    void addEntries(const wxTreeItemId& parentItem, const RpfEntry& entry);
    void fillChildren(const wxTreeItemId& item);
    void onExpanding(wxTreeEvent& event);

    std::unique_ptr<RpfReader> reader_;
    wxTreeCtrl* tree_ = nullptr;
    wxStaticText* summaryText_ = nullptr;
    ui::ProgressRow* progressRow_ = nullptr;
    std::filesystem::path path_;
    // Its answer is dropped when the viewer closes first.
    ui::Reader<std::shared_ptr<RpfReader>> opener_{this};
};
