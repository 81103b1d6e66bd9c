#include "repair/run_result.h"

#include <gtest/gtest.h>

namespace {

TEST(RunResult, Defaults) {
    const repair::RunResult r;
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 13);
    EXPECT_EQ(r.folderState, 4);
    EXPECT_TRUE(r.message.empty() && r.issues.empty() && r.snapshotName.empty() && r.snapshotFolder.empty());
    EXPECT_FALSE(r.isUndo || r.isFileRestore || r.isPluginChange || r.isPluginRemoval || r.isPluginInstall ||
                 r.isOivInstall);
    EXPECT_EQ(r.restoredFileCount, 0u);
    EXPECT_FALSE(r.snapshotCheck.ok);
    EXPECT_EQ(r.snapshotCheck.reason, 1);
    EXPECT_FALSE(r.targetedSnapshot.ok);
    EXPECT_EQ(r.targetedSnapshot.code, 1);
    EXPECT_FALSE(r.prune.ok);
    EXPECT_FALSE(r.snapshotReport.cancelled);
    EXPECT_FALSE(r.transaction.started);
    EXPECT_TRUE(r.transaction.rollback.filesLeftChanged.empty());
    const repair::Issue issue;
    EXPECT_EQ(issue.code, 0);
    EXPECT_EQ(issue.action, -1);
}

TEST(RunResult, IssueCodeNames) {
    const char* names[] = {"none", "bad_plan_id", "empty_plan", "too_many_actions", "bad_text", "unsafe_path",
                           "protected_path", "not_allowed_path", "duplicate_target", "not_a_game", "game_through_link",
                           "path_through_link", "not_a_file", "missing", "already_exists", "unreadable",
                           "hotkey_not_found", "hotkey_not_editable", "bad_key_value", "no_change",
                           "installation_changed", "approval_stale", "engine_differs"};
    for (int code = 0; code < 23; ++code) EXPECT_STREQ(repair::issueCodeName(code), names[code]) << code;
    EXPECT_STREQ(repair::issueCodeName(23), "?");
    EXPECT_STREQ(repair::issueCodeName(-1), "?");
}

TEST(RunResult, DescribeIssue) {
    EXPECT_EQ(repair::describeIssue({13, 0, "plugins/a.dll"}), "The file is missing: plugins/a.dll");
    EXPECT_EQ(repair::describeIssue({13, 0, ""}), "The file is missing");
    EXPECT_EQ(repair::describeIssue({20, -1, "ignored"}),
              "The repair was approved for another game installation. Approve it again.");
    EXPECT_EQ(repair::describeIssue({0, -1, "x"}), "");
    EXPECT_EQ(repair::describeIssue({99, -1, "x"}), "");
    EXPECT_EQ(repair::describeIssue({-3, -1, "x"}), "");
}

}  // namespace
