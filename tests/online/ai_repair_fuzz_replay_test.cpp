// Runs sample inputs through the AI Repair store's fuzz targets' entry
// functions, so every build exercises the promises the fuzzers check.
#include <gtest/gtest.h>

#include "fuzz/ai_store_fuzz_entry.h"

namespace {

// The length is passed beside the pointer, so a zero byte would not cut the input short. An empty
// string gives length 0 with a pointer that is still not null.
int run(int (*fn)(const std::uint8_t*, std::size_t), const std::string& input) {
    return fn(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(AiStoreFuzzReplay, SampleInputsRunClean) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::vector<std::string> conversations = {
        R"({"analysisId":")" + id + R"(","body":"b","closed":false,"createdAt":-9223372036854775808,)"
        R"("first":{"cause":"","explanation":"","question":""},"followups":[],"feedback":true})",
        R"({"analysisId":")" + id + R"(","body":"\u0000","closed":true,"createdAt":18446744073709551615,)"
        R"("first":{"cause":"","explanation":"","question":""},"followups":[]})",
        R"({"analysisId":")" + id + R"(","body":"b","closed":true,"createdAt":1,"x":[[[]]],)"
        R"("first":{"cause":"\ud83d\ude00","explanation":"","question":"","more":1},"followups":[]})",
        "\xef\xbb\xbf{}", "", "[", "{\"analysisId\":1}", std::string(70, '[')};
    // A return of 0 is the whole check. It does not tell whether the input was accepted or
    // refused.
    for (const auto& c : conversations) EXPECT_EQ(run(aistorefuzz::runConversation, c), 0);
    const std::vector<std::string> waiting = {
        R"({"key":")" + id + R"(","body":"b","analysisId":"","startedAt":0})",
        R"({"key":")" + id + R"(","body":"b","analysisId":")" + id + R"(","startedAt":0,"question":7})",
        R"({"key":")" + id + R"(","body":"b","analysisId":"","startedAt":0,"followupOf":")" + id + R"(","question":"q"})",
        R"({"key":")" + id + R"(","body":"b","analysisId":"","startedAt":0.5})", "null", "{\"key\":\"\xff\"}"};
    for (const auto& w : waiting) EXPECT_EQ(run(aistorefuzz::runWaiting, w), 0);
    for (const char* b : {R"({"question":"q"})", R"({"question":"\u0000"})", "{", R"("question")", "\xff", ""})
        EXPECT_EQ(run(aistorefuzz::runQuestion, b), 0);
}

}  // namespace
