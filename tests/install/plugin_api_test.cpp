// Plugin updates: the community-site API's addresses, its secure hosts and
// the JSON members its replies are read by.
#include "install/plugin_update.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

constexpr const char* kApiPath = "/applications/downloadsng/interface/api.php?do=checkForUpdates&fileId=";

// Scalars come back as text, so 2 and "2" read alike. Null, arrays, objects, a missing member and
// a reply that is no object all give the empty string, and so does invalid JSON: a caller cannot
// tell these apart.
TEST(PluginApi, JsonMembers) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":"1.2"})", "1.2"},
        {R"({"version":2})", "2"},
        {R"({"version":1.5})", "1.5"},
        {R"({"version":true})", "true"},
        {R"({"version":null})", ""},
        {R"({"version":[1]})", ""},
        {R"({"version":{"a":1}})", ""},
        {R"({"other":"1"})", ""},
        {R"(["version"])", ""},
        {R"("version")", ""},
        {"not json", ""},
        {R"({"version":"1"} trailing)", ""},
        {"{\"version\":\"\xff\"}", ""},
        {"", ""},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(pluginupdate::jsonStringField(text, "version"), value) << text;
}

TEST(PluginApi, AddressesAndSiteHosts) {
    // An empty key leaves out the whole "&key=" part.
    EXPECT_EQ(pluginupdate::apiAddress(42, ""), std::string("https://www.lcpdfr.com") + kApiPath + "42");
    // The key is escaped byte by byte: the two UTF-8 bytes of é become %C3%A9, and & must become
    // %26 or it would start a new parameter.
    EXPECT_EQ(pluginupdate::apiAddress(7, "a&b+c d/\xc3\xa9"),
              std::string("https://www.lcpdfr.com") + kApiPath + "7&key=a%26b%2Bc%20d%2F%C3%A9");
    // Subdomains count only after a dot, so evillcpdfr.com fails although it ends in lcpdfr.com.
    // Case is ignored; plain http and a user part are refused.
    const std::pair<const char*, bool> hosts[] = {
        {"https://www.lcpdfr.com/files/x.zip", true},
        {"https://lcpdfr.com/x", true},
        {"HTTPS://Cdn.LCPDFR.com/x", true},
        {"http://www.lcpdfr.com/x", false},
        {"https://evillcpdfr.com/x", false},
        {"https://lcpdfr.com.evil.test/x", false},
        {"https://user@lcpdfr.com/x", false},
        {"https://example.org/x", false},
    };
    for (const auto& [url, ok] : hosts) EXPECT_EQ(pluginupdate::isSiteHttpsUrl(url), ok) << url;
}

}  // namespace
