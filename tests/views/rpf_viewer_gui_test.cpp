// The RPF viewer in a window: a plain, an encrypted and an unreadable archive
// (with pictures), a folder's children added only when it is expanded, and
// hostile archives opened and walked without a crash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <wx/frame.h>
#include <wx/log.h>
#include <wx/timer.h>

#include "fuzz/rpf_seeds.h"
#include "gui_support/gui_test.h"
#include "support/rpf_fixture.h"
#include "support/tempdir.h"
#include "ui/theme.h"
#include "ui/view_task.h"
#include "views/rpf_viewer_dialog.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string s(const wxString& text) { return text.ToStdString(wxConvUTF8); }

std::vector<std::string> childLabels(wxTreeCtrl* tree, const wxTreeItemId& item) {
    std::vector<std::string> labels;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie))
        labels.push_back(s(tree->GetItemText(child)));
    return labels;
}

// Expands every item, depth first, as a user clicking through would.
void expandAll(wxTreeCtrl* tree, const wxTreeItemId& item, int depth = 0) {
    if (depth > 0 && tree->ItemHasChildren(item)) tree->Expand(item);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie))
        expandAll(tree, child, depth + 1);
}

// The errors logged while it lives, kept instead of shown.
struct KeptLog : wxLog {
    KeptLog() : enabled(wxLog::EnableLogging(true)), before(wxLog::SetActiveTarget(this)) {}
    ~KeptLog() override {
        wxLog::SetActiveTarget(before);
        wxLog::EnableLogging(enabled);
    }
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        if (level == wxLOG_Error) errors.push_back(s(text));
    }
    std::vector<std::string> errors;
    bool enabled;
    wxLog* before;
};

class GuiRpfViewer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::haveDisplay()) GTEST_SKIP() << "no display";
        frame = new wxFrame(nullptr, wxID_ANY, "RPF viewer");
        frame->SetClientSize(frame->FromDIP(wxSize(700, 500)));
        frame->Show();
        guitest::pump(30);
    }
    void TearDown() override {
        if (frame) {
            frame->Destroy();
            guitest::pump(30);
        }
    }
    void picture(RpfViewerDialog& dialog, const char* name) {
        dialog.Show();
        guitest::pump(100);
        EXPECT_TRUE(guitest::savePicture(&dialog, guitest::shotsFolder() / name));
        dialog.Hide();
    }

    TempDir dir;
    wxFrame* frame = nullptr;
};

TEST_F(GuiRpfViewer, PlainEncryptedAndUnreadable) {
    wxLogNull quiet;
    const fs::path plain = testsupport::RpfBuilder()
                               .file("big.ytd", testsupport::Bytes(1536, 1))
                               .file("small.meta", testsupport::Bytes(500, 2))
                               .file("zero.txt", testsupport::Bytes())
                               .folder("empty")
                               .file("common/data/vehicles.meta", "<x/>")
                               .build()
                               .writeTo(dir / "dlc.rpf");
    {
        RpfViewerDialog dialog(frame, plain);
        EXPECT_EQ(s(dialog.GetTitle()), "RPF contents: dlc.rpf");
        EXPECT_EQ(s(dialog.summaryLine()->GetLabel()).rfind("Version: RPF7 | Entries: ", 0), 0u);
        const auto top = childLabels(dialog.tree(), dialog.tree()->GetRootItem());
        const std::vector<std::string> want = {"big.ytd (2 KB)", "common", "empty", "small.meta (500 B)", "zero.txt"};
        EXPECT_EQ(top, want);
        picture(dialog, "rpf_viewer_plain.png");
    }
    const fs::path encrypted =
        testsupport::RpfBuilder().file("a.txt", "x").encryption(0x0FFFFFF9u).build().writeTo(dir / "enc.rpf");
    {
        RpfViewerDialog dialog(frame, encrypted);
        EXPECT_NE(s(dialog.summaryLine()->GetLabel()).find("Rockstar-encrypted archive"), std::string::npos);
        EXPECT_TRUE(childLabels(dialog.tree(), dialog.tree()->GetRootItem()).empty());
        picture(dialog, "rpf_viewer_encrypted.png");
    }
    {
        RpfViewerDialog dialog(frame, dir / "missing.rpf");
        EXPECT_EQ(s(dialog.summaryLine()->GetLabel()), "Could not read the RPF file.");
        EXPECT_EQ(dialog.tree()->GetCount(), 0u);
        picture(dialog, "rpf_viewer_unreadable.png");
    }
    // A name that is no text (a lone surrogate on Windows, a byte that is not
    // UTF-8 on Linux) shows as U+FFFD in the title, opened at once or on a
    // worker, and in the error that it could not be opened.
#ifdef _WIN32
    const fs::path noText = dir / std::wstring(L"m\xd800.rpf");
#else
    const fs::path noText = dir / "m\xff.rpf";
#endif
    {
        KeptLog log;
        RpfViewerDialog dialog(frame, noText);
        EXPECT_EQ(s(dialog.GetTitle()), "RPF contents: m\xef\xbf\xbd.rpf");
        ASSERT_EQ(log.errors.size(), 1u);
        const std::string& error = log.errors[0];
        EXPECT_EQ(error.rfind("Could not open the RPF file: ", 0), 0u) << error;
        EXPECT_TRUE(error.size() > 8 && error.substr(error.size() - 8) == "m\xef\xbf\xbd.rpf") << error;
    }
    {
        RpfViewerDialog dialog(frame, noText, RpfViewerDialog::OpenOnWorker{});
        EXPECT_EQ(s(dialog.GetTitle()), "RPF contents: m\xef\xbf\xbd.rpf");
        ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isReading(); }, 20000));
    }
}

// The viewer comes up at once and opens the archive on a worker, shown in
// its progress row: held, the row shows the read with Cancel, and Cancel
// closes the viewer (its answer is dropped); let go, the tree follows.
// Pictured light and dark at the default and the smallest size while held.
TEST_F(GuiRpfViewer, TheArchiveIsOpenedOnAWorkerInTheViewersRow) {
    const fs::path plain = testsupport::RpfBuilder()
                               .file("common/data/vehicles.meta", "<x/>")
                               .build()
                               .writeTo(dir / "dlc.rpf");
    for (const std::string theme : {"light", "dark"}) {
        ui::theme::apply(theme);
        guitest::HeldReads held;
        guitest::DialogScript script(wxID_CLOSE);
        bool looked = false;
        wxTimer timer;
        script.push([&](wxDialog* dialog) {
            timer.Bind(wxEVT_TIMER, [&, dialog](wxTimerEvent&) {
                auto* viewer = dynamic_cast<RpfViewerDialog*>(dialog);
                ASSERT_NE(viewer, nullptr);
                EXPECT_TRUE(viewer->isReading());
                ui::ProgressRow* row = viewer->progressRow();
                EXPECT_TRUE(row->IsShown());
                EXPECT_EQ(s(row->statusLine()->GetLabel()), "Reading the archive...");
                EXPECT_TRUE(row->cancelButton()->IsEnabled());
                EXPECT_EQ(viewer->tree()->GetCount(), 0u);
                guitest::expectRunningRowAtEverySize(viewer, row, "rpf_viewer_" + theme + "_reading");
                looked = true;
                guitest::click(row->cancelButton());
            });
            timer.StartOnce(300);
            return static_cast<int>(wxID_NONE);
        });
        // It returns while the read is still held: Cancel closed the viewer.
        showRpfViewer(frame, plain);
        EXPECT_TRUE(looked);
        EXPECT_EQ(held.reads(), 1);
    }
    ui::theme::apply("light");
    // Not held: the tree shows the archive.
    RpfViewerDialog dialog(frame, plain, RpfViewerDialog::OpenOnWorker{});
    ASSERT_TRUE(guitest::pumpUntil([&] { return !dialog.isReading(); }, 20000));
    EXPECT_FALSE(dialog.progressRow()->IsShown());
    EXPECT_EQ(childLabels(dialog.tree(), dialog.tree()->GetRootItem()), std::vector<std::string>{"common"});
    EXPECT_TRUE(s(dialog.summaryLine()->GetLabel()).find("Entries:") != std::string::npos);
}

TEST_F(GuiRpfViewer, AHundredThousandEntriesHoldOnlyTheTopLevelUntilExpanded) {
    testsupport::RpfBuilder builder;
    for (int folder = 0; folder < 10; ++folder)
        for (int file = 0; file < 10000; ++file)
            builder.file("f" + std::to_string(folder) + "/n" + std::to_string(file) + ".bin", testsupport::Bytes());
    const fs::path path = builder.build().writeTo(dir / "huge.rpf");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    RpfViewerDialog dialog(frame, path);
    const auto opened = Clock::now();
    wxTreeCtrl* tree = dialog.tree();
    // The root and the ten folders, each with its expand button.
    EXPECT_EQ(tree->GetCount(), 10u);  // the ten folders (the hidden root is not counted)
    wxTreeItemIdValue cookie;
    const wxTreeItemId first = tree->GetFirstChild(tree->GetRootItem(), cookie);
    EXPECT_TRUE(tree->ItemHasChildren(first));
    tree->Expand(first);
    EXPECT_EQ(tree->GetChildrenCount(first, false), 10000u);
    EXPECT_EQ(tree->GetCount(), 10010u);
    tree->Collapse(first);
    tree->Expand(first);
    EXPECT_EQ(tree->GetChildrenCount(first, false), 10000u);
    // What the window waits for: opening with the top level, and every
    // folder filled (as the viewer once did before showing anything).
    const auto oneFolder = Clock::now();
    expandAll(tree, tree->GetRootItem());
    const auto all = Clock::now();
    EXPECT_EQ(tree->GetCount(), 100010u);
    auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("rpf viewer, 100000 entries: open with the top level %lld ms; all entries added %lld ms more\n",
                ms(opened - start), ms(all - oneFolder));
}

TEST_F(GuiRpfViewer, HostileArchivesOpenWithoutACrash) {
    wxLogNull quiet;
    for (const auto& [name, bytes] : rpffuzz::seedInputs()) {
        SCOPED_TRACE(name);
        const fs::path file = dir / (name + ".rpf");
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        RpfViewerDialog dialog(frame, file);
        expandAll(dialog.tree(), dialog.tree()->GetRootItem());
        EXPECT_FALSE(dialog.summaryLine()->GetLabel().empty());
    }
    // Names with control bytes and bytes that are not UTF-8 show as replacement characters.
    const fs::path odd = testsupport::RpfBuilder().file(std::string("a\x01\xff.txt"), "x").build().writeTo(dir / "odd.rpf");
    RpfViewerDialog dialog(frame, odd);
    const auto top = childLabels(dialog.tree(), dialog.tree()->GetRootItem());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0], "a\xEF\xBF\xBD\xEF\xBF\xBD.txt (1 B)");
}

}  // namespace
