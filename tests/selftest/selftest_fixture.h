#pragma once
// Shared set-up of the self-test tests: a fresh report in a temporary folder
// and an empty dialog script before each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selftest/dialog_script.h"
#include "selftest/test_report.h"
#include "support/tempdir.h"

// The lines of a text that ends each line with "\n"; a last line without one is kept too.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

class SelfTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        selftest::closeReport();
        selftest::report() = selftest::TestReport{};
        selftest::dialogScript() = selftest::DialogScript{};
        selftest::installTestDialogHook();
        reportPath = dir.path() / "report.txt";
    }
    void TearDown() override { selftest::closeReport(); }

    // The report's lines so far (the report is flushed line by line).
    std::vector<std::string> lines() const { return splitLines(testsupport::readAll(reportPath)); }
    bool hasLine(const std::string& wanted) const {
        for (const auto& l : lines())
            if (l == wanted) return true;
        return false;
    }
    bool hasLineStarting(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testsupport::TempDir dir;
    std::filesystem::path reportPath;
};
