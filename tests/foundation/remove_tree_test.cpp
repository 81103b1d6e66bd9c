#include "foundation/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const char* text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// A tree of folders and files goes whole; a link in it goes as a link, and
// what it points at stays; a path that is not there is no error.
TEST(RemoveFolderTree, RemovesTheTreeButNeverWhatALinkInItReaches) {
    testsupport::TempDir t;
    const fs::path outside = t / "outside";
    writeFile(outside / "keep.txt", "kept");
    const fs::path tree = t / "tree";
    writeFile(tree / "a.txt", "a");
    writeFile(tree / "sub" / "b.txt", "b");
    writeFile(tree / "sub" / "deeper" / "c.txt", "c");
    fs::create_directories(tree / "empty");
    std::error_code linked;
    fs::create_directory_symlink(outside, tree / "sub" / "toOutside", linked);
    fs::create_symlink(outside / "keep.txt", tree / "fileLink", linked);

    EXPECT_FALSE(removeFolderTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    EXPECT_FALSE(removeFolderTree(t / "never-made"));
    const fs::path single = t / "single.txt";
    writeFile(single, "x");
    EXPECT_FALSE(removeFolderTree(single));
    EXPECT_FALSE(fs::exists(single));
}

#ifdef _WIN32
// A file deleted while another handle still has it open stays listed in its
// folder until that handle closes, and cannot be removed again: the removal
// takes the rest, says the folder could not go, and ends; once the handle is
// closed (and the file has gone from the listing) a second removal finishes.
TEST(RemoveFolderTree, AFileDeletedButStillOpenEndsTheRemovalWithAnError) {
    testsupport::TempDir t;
    const fs::path tree = t / "tree";
    writeFile(tree / "open.txt", "held");
    writeFile(tree / "other.txt", "other");
    writeFile(tree / "sub" / "inner.txt", "inner");
    HANDLE held = CreateFileW((tree / "open.txt").c_str(), GENERIC_READ | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeleteFileW((tree / "open.txt").c_str()));

    const std::error_code first = removeFolderTree(tree);
    EXPECT_FALSE(fs::exists(tree / "other.txt"));
    EXPECT_FALSE(fs::exists(tree / "sub"));
    if (fs::exists(tree)) EXPECT_TRUE(first) << "the folder is left, so its removal must say so";

    CloseHandle(held);
    EXPECT_FALSE(removeFolderTree(tree));
    EXPECT_FALSE(fs::exists(tree));
}
#endif
