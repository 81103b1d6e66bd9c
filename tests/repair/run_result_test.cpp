/*
 * Pins down the values a RunResult starts with and the texts made from it: names and sentences for
 * issue codes, and the description of a finished run. The description is tested as a table with
 * one row per operation and one column per outcome. Each row sets the marks on a fresh result, and
 * the loop then adds the detail message and the snapshot name to see how the lines are joined. The
 * sentences are compared in full, so a change of wording has to be made in both places.
 */
#include "repair/run_result.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(RunResult, Defaults) {
    const repair::RunResult r;
    // Outcome 2 is the one described as nothing changed, so a result that has not been filled in
    // does not read as a success.
    EXPECT_EQ(r.outcome, 2);
    EXPECT_EQ(r.reason, 13);
    EXPECT_EQ(r.folderState, 4);
    // Several fields share one check here and in the flags below, so a failure does not tell which
    // of them is wrong.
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
    // The action starts at -1, as 0 is itself used as an action number in the issues described
    // below.
    EXPECT_EQ(issue.action, -1);
}

TEST(RunResult, IssueCodeNames) {
    // The position in the list is the code: "missing" stands at 13 and "installation_changed" at
    // 20, the two codes that DescribeIssue uses below. A name put in the middle would shift the
    // codes after it.
    const char* names[] = {"none", "bad_plan_id", "empty_plan", "too_many_actions", "bad_text", "unsafe_path",
                           "protected_path", "not_allowed_path", "duplicate_target", "not_a_game", "game_through_link",
                           "path_through_link", "not_a_file", "missing", "already_exists", "unreadable",
                           "hotkey_not_found", "hotkey_not_editable", "bad_key_value", "no_change",
                           "installation_changed", "approval_stale", "engine_differs"};
    // The bound 23 is the length of the list and has to grow with it, or a new name goes
    // unchecked. The next check then needs the new first unknown code.
    for (int code = 0; code < 23; ++code) EXPECT_STREQ(repair::issueCodeName(code), names[code]) << code;
    EXPECT_STREQ(repair::issueCodeName(23), "?");
    EXPECT_STREQ(repair::issueCodeName(-1), "?");
}

TEST(RunResult, DescribeIssue) {
    // The path follows after a colon, and with an empty path the colon goes too. Code 20 concerns
    // the whole installation, so its sentence takes no path and drops the one given.
    EXPECT_EQ(repair::describeIssue({13, 0, "plugins/a.dll"}), "The file is missing: plugins/a.dll");
    EXPECT_EQ(repair::describeIssue({13, 0, ""}), "The file is missing");
    EXPECT_EQ(repair::describeIssue({20, -1, "ignored"}),
              "The repair was approved for another game installation. Approve it again.");
    // Code 0 and codes outside the range give an empty text here, while issueCodeName answers "?"
    // for a code outside it.
    EXPECT_EQ(repair::describeIssue({0, -1, "x"}), "");
    EXPECT_EQ(repair::describeIssue({99, -1, "x"}), "");
    EXPECT_EQ(repair::describeIssue({-3, -1, "x"}), "");
}

}  // namespace

namespace {

// Which mark makes which operation, and the first words of its sentences by outcome.
TEST(DescribeResult, OperationByOutcome) {
    // One row of the table: the marks that select an operation, and its seven expected sentences.
    struct Op {
        const char* name;
        // Changes a default RunResult. It has to set the marks alone, since the loop fills in the
        // outcome, the message and the snapshot name afterwards.
        std::function<void(repair::RunResult&)> mark;
        // There is one sentence more than there are outcomes, because outcome 3 has two forms. The
        // loop reads all seven by index, so a shorter list would be read past its end.
        std::vector<std::string> sentences;  // outcomes 0, 1, 2, 3, 3 with files, 4, 5
    };
    // The rows stand in order of precedence. From "one file" to "plugin change", each sets its own
    // mark and also that of the next row, so the test fails if the lower one wins: isFileRestore
    // goes before isOivInstall, that before isPluginInstall, then isPluginChange, then isUndo.
    // With no mark the run is an AI repair. A restoredFileCount of 3 gives the plural, and the
    // default 0 the singular. Two rows have wording of their own: an interrupted OpenIV package
    // asks for a restart of the program, and a reversed AI repair "was undone".
    const std::vector<Op> ops = {
        {"several files", [](repair::RunResult& r) { r.restoredFileCount = 3; r.isFileRestore = true; },
         {"The files were restored from the snapshot and the result verified.",
          "The files were restored, but they did not look as expected when they were read afterwards. Check the game folder.",
          "The files were not restored. Nothing in the game folder was changed.",
          "Restoring the files failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Restoring the files failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Restoring the files was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "Restoring the files failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"one file", [](repair::RunResult& r) { r.isFileRestore = true; r.isOivInstall = true; },
         {"The file was restored from the snapshot and the result verified.",
          "The file was restored, but it did not look as expected when it was read afterwards. Check the game folder.",
          "The file was not restored. Nothing in the game folder was changed.",
          "Restoring the file failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Restoring the file failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Restoring the file was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "Restoring the file failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"OpenIV package", [](repair::RunResult& r) { r.isOivInstall = true; r.isPluginInstall = true; },
         {"The OpenIV package was installed and the result verified. It can be undone in AI Repair, under earlier repairs.",
          "The OpenIV package was installed, but the files did not look as expected when they were read afterwards. Check the game folder.",
          "The OpenIV package was not installed. Nothing in the game folder was changed.",
          "Installing the OpenIV package failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Installing the OpenIV package failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Installing the OpenIV package was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then start the program again.",
          "Installing the OpenIV package failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"plugin install", [](repair::RunResult& r) { r.isPluginInstall = true; r.isPluginChange = true; },
         {"The plugin was installed and the result verified.",
          "The plugin was installed, but the files did not look as expected when they were read afterwards. Check the game folder.",
          "The plugin was not installed. Nothing in the game folder was changed.",
          "Installing the plugin failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Installing the plugin failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Installing the plugin was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "Installing the plugin failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"plugin change", [](repair::RunResult& r) { r.isPluginChange = true; r.isUndo = true; },
         {"The plugin was changed and the result verified.",
          "The plugin was changed, but the files did not look as expected when they were read afterwards. Check the game folder.",
          "The plugin was not changed. Nothing in the game folder was changed.",
          "Changing the plugin failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Changing the plugin failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Changing the plugin was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "Changing the plugin failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"undo", [](repair::RunResult& r) { r.isUndo = true; },
         {"The repair was undone and the result verified.",
          "The repair was undone, but the files did not look as expected when they were read afterwards. Check the game folder.",
          "The repair was not undone. Nothing in the game folder was changed.",
          "Undoing the repair failed, and the attempt was reversed. The game's files are as they were before the attempt.",
          "Undoing the repair failed, and the attempt was reversed, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "Undoing the repair was interrupted, and could not be reversed right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "Undoing the repair failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
        {"AI repair", [](repair::RunResult&) {},
         {"The repair was made and verified.",
          "The repair was made, but the files did not look as expected when they were read afterwards. Check the game folder.",
          "The repair was not made. Nothing in the game folder was changed.",
          "The repair failed and was undone. The game's files are as they were before.",
          "The repair failed and was undone, except for files that another program changed in the meantime. Those were not moved and are as that program left them.",
          "The repair was interrupted, and could not be undone right now. Nothing more was changed. Close the game and other programs that use the files, then choose to restore.",
          "The repair failed, and one or more files could not be restored with certainty. They have been left untouched. No new changes can be made until this has been dealt with."}},
    };
    for (const Op& op : ops) {
        for (int column = 0; column < 7; ++column) {
            // The row name and the column go into each failure, as the same comparisons run 49
            // times, once for each of the 7 x 7 pairs.
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(column));
            // A fresh result for each column, so that the message, snapshot name and left files of
            // the previous one do not carry over.
            repair::RunResult r;
            op.mark(r);
            // Columns 0 to 3 are the outcome itself. From column 4 on it is one less, because
            // outcome 3 takes two columns: column 4 gives 3 again, 5 gives 4 and 6 gives 5.
            r.outcome = column <= 3 ? column : column - 1;
            // The outcome is the same as in column 3. A file in this list is all that switches the
            // sentence to the one about files left as another program made them.
            if (column == 4) r.transaction.rollback.filesLeftChanged = {"a.dll"};
            EXPECT_EQ(repair::describeResult(r), op.sentences[column]);
            // The detail goes on a line of its own after the sentence, for every operation and
            // outcome.
            r.message = "Detail.";
            EXPECT_EQ(repair::describeResult(r), op.sentences[column] + "\nDetail.");
            // The snapshot comes last, after the detail, and its name is printed as it stands,
            // with the folder part in front.
            r.snapshotName = "_repair/20250101_000000_abcd";
            EXPECT_EQ(repair::describeResult(r),
                      op.sentences[column] + "\nDetail.\nSafety snapshot: _repair/20250101_000000_abcd");
            // With the detail gone, the snapshot line has to follow the sentence directly, without
            // an empty line between them.
            r.message.clear();
            EXPECT_EQ(repair::describeResult(r),
                      op.sentences[column] + "\nSafety snapshot: _repair/20250101_000000_abcd");
        }
    }
}

// A removal carries isPluginChange as well, and that mark chooses the sentence as soon as the run
// did not succeed. Outcome 0 speaks of the removal and the copy in _backup. Outcome 3 falls back
// to "Changing the plugin failed", since the plugin is still in its place and no removal can be
// reported.
TEST(DescribeResult, ARemovedPluginIsNamedOnlyWhenMade) {
    repair::RunResult r;
    r.isPluginChange = true;
    r.isPluginRemoval = true;
    r.outcome = 0;
    EXPECT_EQ(repair::describeResult(r),
              "The plugin was removed and a copy kept in the _backup folder. The result was verified.");
    // The marks stay as they are and just the outcome changes, so the different sentence comes
    // from the outcome alone.
    r.outcome = 3;
    EXPECT_EQ(repair::describeResult(r),
              "Changing the plugin failed, and the attempt was reversed. The game's files are as they were before the "
              "attempt.");
}

}  // namespace
