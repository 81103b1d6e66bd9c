// The privacy mask: every shape and boundary of its passes.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/redact.h"

namespace {

struct FixedAccount : ::testing::Test {
    void SetUp() override { redact_detail::setAccountValuesOverride(redact_detail::AccountValues{"jdoe", "DESKTOP-7Q", "CORP"}); }
    void TearDown() override { redact_detail::setAccountValuesOverride(std::nullopt); }
};

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void runTable(const std::vector<Case>& cases, const std::filesystem::path& game = {}) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactText(c.input, game), c.expected);
    }
}

using RedactText = FixedAccount;

TEST_F(RedactText, LeavesPlainTextAndEmptyText) {
    runTable({
        {"empty", "", ""},
        {"plain", "Loading plugin LSPDFR 0.4 ... done (12 ms)\r\n", "Loading plugin LSPDFR 0.4 ... done (12 ms)\r\n"},
        {"non-utf8 bytes", std::string("caf\xe9 \xff\xfe ok"), std::string("caf\xe9 \xff\xfe ok")},
    });
}

TEST_F(RedactText, GameFolderInWindowsAndPosixForm) {
    const std::filesystem::path win = "C:\\Games\\GTA V\\";
    runTable(
        {
            {"lower case with slashes and sub-folder", "at c:/games/gta v/plugins/x.dll", "at <game>/plugins/x.dll"},
            {"exact", "C:\\Games\\GTA V", "<game>"},
            {"followed by digit", "C:\\Games\\GTA V2\\x", "C:\\Games\\GTA V2\\x"},
            {"followed by letter", "C:\\Games\\GTA Vx", "C:\\Games\\GTA Vx"},
            {"followed by dash", "C:\\Games\\GTA V-old", "C:\\Games\\GTA V-old"},
            {"followed by dot", "C:\\Games\\GTA V.bak", "C:\\Games\\GTA V.bak"},
            {"followed by underscore", "C:\\Games\\GTA V_1", "C:\\Games\\GTA V_1"},
            {"followed by high byte", "C:\\Games\\GTA V\xc3\xa9", "C:\\Games\\GTA V\xc3\xa9"},
            {"followed by quote", "\"C:\\Games\\GTA V\"", "\"<game>\""},
        },
        win);
    runTable({{"posix", "open /srv/games/gta5/GTA5.exe failed", "open <game>/GTA5.exe failed"}},
             "/srv/games/gta5/");
}

TEST_F(RedactText, GameFolderThatMasksNothing) {
    for (const char* folder : {"C:\\", "C:/", "/", "games\\gta", "relative/x", "C:a", "/ab/", "C:\\.", ""}) {
        SCOPED_TRACE(folder);
        // Only the game-folder pass is in question; the text has no other shape.
        std::string text = "path C:\\a\\b /ab/c games\\gta relative/x";
        const std::string before = text;
        redactGamePath(text, folder);
        EXPECT_EQ(text, before);
    }
}

TEST_F(RedactText, GameFolderInsideTheProfileIsMaskedFirst) {
    EXPECT_EQ(redactText("C:\\Users\\Jane Roe\\Games\\GTA\\GTA5.exe and C:\\Users\\Jane Roe\\Desktop",
                         "C:\\Users\\Jane Roe\\Games\\GTA"),
              "<game>\\GTA5.exe and C:\\Users\\<user>\\Desktop");
}

TEST_F(RedactText, UserProfileFolders) {
    runTable({
        {"backslash", "C:\\Users\\Jane Roe\\Documents\\x", "C:\\Users\\<user>\\Documents\\x"},
        {"slashes and case", "d:/users//jane/x", "d:/users//<user>/x"},
        {"documents and settings", "E:\\Documents and Settings\\Bob Smith\\x", "E:\\Documents and Settings\\<user>\\x"},
        {"ends at quote", "\"C:\\Users\\Ann\" rest", "\"C:\\Users\\<user>\" rest"},
        {"ends at line end", "C:\\Users\\Ann\r\nnext", "C:\\Users\\<user>\r\nnext"},
        {"ends at colon", "C:\\Users\\Ann:x", "C:\\Users\\<user>:x"},
        {"proton prefix", "Z:\\x C:\\users\\steamuser\\Documents", "Z:\\x C:\\users\\<user>\\Documents"},
        {"no drive", "\\Users\\Ann", "\\Users\\Ann"},
        {"not the profile root", "C:\\Program Files\\Users", "C:\\Program Files\\Users"},
    });
}

TEST_F(RedactText, JsonWebTokens) {
    const std::string jwt = "eyJhbGciOiJ.eyJzdWIiOi.SflKxwRJ";  // 11, 9, 8
    runTable({
        {"minimal", "token " + jwt + " end", "token <token> end"},
        {"first segment short", "x eyJhbGciOi.eyJzdWIiOi.SflKxwRJ", "x eyJhbGciOi.eyJzdWIiOi.SflKxwRJ"},
        {"second segment short", "x eyJhbGciOiJ.eyJzdWI.SflKxwRJ", "x eyJhbGciOiJ.eyJzdWI.SflKxwRJ"},
        {"third segment short", "x eyJhbGciOiJ.eyJzdWIiOi.SflKxwR", "x eyJhbGciOiJ.eyJzdWIiOi.SflKxwR"},
        {"glued to word", "x" + jwt, "x" + jwt},
        {"glued to dash", "-" + jwt, "-" + jwt},
        {"after dot", "." + jwt, ".<token>"},
        {"lower-case marker", "eyj" + jwt.substr(3), "eyj" + jwt.substr(3)},
    });
}

TEST_F(RedactText, SchemeCredentials) {
    runTable({
        {"bearer", "Authorization: Bearer abc123defg", "Authorization: Bearer <credential>"},
        {"basic keeps case and blanks", "BASIC \t dXNlcjpwYXNz/w==", "BASIC \t <credential>"},
        {"short value", "Bearer abc1234", "Bearer abc1234"},
        {"no digit nor symbol", "Bearer abcdefghijkl", "Bearer abcdefghijkl"},
        {"slash counts", "bearer abcdefg/hij", "bearer <credential>"},
        {"glued word", "xbearer abc123defg", "xbearer abc123defg"},
        {"word continues", "bearers abc123defg", "bearers abc123defg"},
        {"no blank", "bearer:abc123defg", "bearer:abc123defg"},
    });
}

TEST_F(RedactText, KeyWordSecrets) {
    runTable({
        {"equals", "password=hunter2", "password=<secret>"},
        {"colon and blanks", "API_KEY : abc&next", "API_KEY : <secret>&next"},
        {"value ends at blank", "token=abc def", "token=<secret> def"},
        {"value ends at comma", "pwd=xyz,other", "pwd=<secret>,other"},
        {"value keeps high bytes", "secret=\xc3\xa9t\xc3\xa9 x", "secret=<secret> x"},
        {"empty value", "password= ", "password= "},
        {"empty at end", "password=", "password="},
        {"glued before", "mypassword=abc", "mypassword=abc"},
        {"glued after", "password_hint=abc", "password_hint=abc"},
        {"dash key", "api-key=abc", "api-key=<secret>"},
        {"later key word", "client_secret=abc", "client_secret=<secret>"},
        {"licence", "LicenseKey: 1234-ABCD", "LicenseKey: <secret>"},
        {"quoted value", "password=\"hunter2\"", "password=\"<secret>\""},
        {"quoted value with blank", "password='hunter 2' x", "password='<secret>' x"},
        {"json member", "{\"api_key\": \"abc123\", \"n\": 1}", "{\"api_key\": \"<secret>\", \"n\": 1}"},
        {"json empty value", "{\"token\": \"\"}", "{\"token\": \"\"}"},
        {"url query", "https://x.example/?access_token=abc&y=1", "https://x.example/?access_token=<secret>&y=1"},
    });
}

TEST_F(RedactText, EmailAddresses) {
    runTable({
        {"plain", "mail jane.roe+x@example.co.uk now", "mail <email> now"},
        {"domain without dot", "jane@localhost", "jane@localhost"},
        {"digit in last label", "jane@example.c0m", "jane@example.c0m"},
        {"one-letter last label", "jane@example.c", "jane@example.c"},
        {"dot not followed by alnum", "jane@example.com.", "<email>."},
        {"empty local part", "@example.com", "@example.com"},
        {"two addresses", "a@b.cd,e@f.gh", "<email>,<email>"},
        {"second at in domain run", "a@b.cd@e.fg", "<email>@e.fg"},
    });
}

TEST_F(RedactText, HexAndBase64Runs) {
    const std::string hex32(32, 'a');
    const std::string b64 = "QWxhZGRpbjpvcGVuIHNlc2FtZQ0123456789abcd";  // 40
    ASSERT_EQ(b64.size(), 40u);
    runTable({
        {"hex 32", "sha " + hex32 + " end", "sha <secret> end"},
        {"hex 31", "sha " + hex32.substr(1) + " end", "sha " + hex32.substr(1) + " end"},
        {"hex after slash", "/" + hex32, "/" + hex32},
        {"hex glued to underscore", "x_" + hex32, "x_" + hex32},
        {"hex glued to letter g", "g" + hex32, "g" + hex32},
        {"base64 40 with equals", "k " + b64 + "== x", "k <secret> x"},
        {"base64 three equals", b64 + "===", "<secret>="},
        {"base64 no digit", "AbCdEfGhIjAbCdEfGhIjAbCdEfGhIjAbCdEfGhIj", "AbCdEfGhIjAbCdEfGhIjAbCdEfGhIjAbCdEfGhIj"},
        {"base64 after slash", "/" + b64, "/" + b64},
        {"base64 pieces between slashes", "x " + b64 + "/" + b64, "x <secret>/" + b64},
    });
}

TEST_F(RedactText, SidsAndAccountValues) {
    runTable({
        {"sid", "owner S-1-5-21-1004336348-1177238915-682003330-512 x", "owner <sid> x"},
        {"sid lower case", "s-1-5-21-1-2", "s-1-5-21-1-2"},
        {"sid glued", "xS-1-5-21-1-2", "xS-1-5-21-1-2"},
        {"user name", "by jdoe.", "by <user>."},
        {"user name case", "by JDOE", "by <user>"},
        {"user name in word", "jdoes jdoe2 xjdoe", "jdoes jdoe2 xjdoe"},
        {"user name before underscore", "jdoe_backup", "<user>_backup"},
        {"computer and domain", "DESKTOP-7Q\\CORP corp", "<computer>\\<domain> <domain>"},
        {"posix home", "/home/jdoe/.steam", "/home/<user>/.steam"},
    });
    std::string text = "ab ab";
    replaceEnvValue(text, "ab", "<user>");
    EXPECT_EQ(text, "ab ab");
}

TEST_F(RedactText, PersonalShapesAreMaskedAndLookalikesStay) {
    // What must be masked, with what it becomes. The login is "jdoe"; the
    // other account names ("alice", "al") are no login and "al" is shorter
    // than the account values the last pass uses.
    runTable({
        // Linux homes and Proton prefixes.
        {"proton prefix in linux form, both names",
         "/home/alice/.local/share/Steam/steamapps/compatdata/271590/pfx/drive_c/users/steamuser/Documents/x.ini",
         "/home/<user>/.local/share/Steam/steamapps/compatdata/271590/pfx/drive_c/users/<user>/Documents/x.ini"},
        {"prefix with backslashes and case", "Z:\\pfx\\DRIVE_C\\Users\\steamuser\\AppData",
         "Z:\\pfx\\DRIVE_C\\Users\\<user>\\AppData"},
        {"home at the end", "cd /home/carol", "cd /home/<user>"},
        {"home in quotes", "\"/home/dave.smith\"", "\"/home/<user>\""},
        {"fedora atomic home", "/var/home/erin/.steam", "/var/home/<user>/.steam"},
        {"short name", "/home/al/x", "/home/<user>/x"},
        {"doubled slash", "/home//al/x and /home//alice", "/home//<user>/x and /home//<user>"},
        {"wine form of a home", "Z:\\home\\alice\\Games\\GTA V\\x.log", "Z:\\home\\<user>\\Games\\GTA V\\x.log"},
        {"wine form, short name", "z:\\home\\al\\x", "z:\\home\\<user>\\x"},
        {"wine form in json", R"({"path":"Z:\\home\\al\\Games"})", R"({"path":"Z:\\home\\<user>\\Games"})"},
        {"json escaped slashes", R"("\/home\/alice\/x")", R"("\/home\/<user>\/x")"},
        {"url-encoded home", "file=%2Fhome%2Fal%2Fgta and %2fhome%2falice",
         "file=%2Fhome%2F<user>%2Fgta and %2fhome%2f<user>"},
        {"second drive under run", "/run/media/al/Games/GTA V", "/run/media/<user>/Games/GTA V"},
        {"second drive under media", "'/media/alice/Disk2/x'", "'/media/<user>/Disk2/x'"},
        {"second drive in wine form", "Z:\\media\\al\\Disk2 and Z:\\run\\media\\alice\\x",
         "Z:\\media\\<user>\\Disk2 and Z:\\run\\media\\<user>\\x"},
        {"windows profile, short name", "C:\\Users\\al\\Documents", "C:\\Users\\<user>\\Documents"},
        // Steam ids.
        {"steam id 64", "steamid 76561198012345678 logged in", "steamid <steamid> logged in"},
        {"steam id 64 in a path", "userdata/76561198012345678/config", "userdata/<steamid>/config"},
        {"steam id 64 after an underscore", "userdata_76561198012345678.vdf", "userdata_<steamid>.vdf"},
        {"steam id 3", "account [U:1:52079950] ok", "account <steamid> ok"},
        {"steam id 3 without brackets", "account U:1:52079951, U:1:7.", "account <steamid>, <steamid>."},
        {"steam id 2", "STEAM_0:1:26039975,", "<steamid>,"},
        // Network addresses.
        {"ipv4", "connect 192.168.1.20 ok", "connect <ip> ok"},
        {"ipv4 with port", "to 81.2.69.160:443.", "to <ip>:443."},
        {"ipv4 at sentence end", "from 10.0.0.7.", "from <ip>."},
        {"ipv4 after a label", "IP:81.12.34.52 addr:81.12.34.53", "IP:<ip> addr:<ip>"},
        {"ipv4 after an underscore", "host_81.12.34.54", "host_<ip>"},
        {"ipv4 after an address word", "Server 81.12.34.55, IP-Address 81.12.34.56", "Server <ip>, IP-Address <ip>"},
        {"ipv4 with port after a name", "ELS 81.12.34.57:30120", "ELS <ip>:30120"},
        {"ipv6 full", "2001:0db8:0000:0000:0000:ff00:0042:8329 up", "<ip> up"},
        {"ipv6 compressed", "peer 2001:db8:85a3::8a2e:370:7334, ok", "peer <ip>, ok"},
        {"ipv6 after a label", "ip:2a02:810d:4b3f:1200::5 addr:fe80::1ff:fe23:4567:890a", "ip:<ip> addr:<ip>"},
        {"ipv6 with zone in brackets", "[fe80::1ff:fe23:4567:890a%eth0]:9", "[<ip>%eth0]:9"},
        {"ipv6 with ipv4 tail", "::ffff:192.0.2.128", "<ip>"},
        // Keys and tokens.
        {"aws access key id", "key AKIAIOSFODNN7EXAMPLE used", "key <secret> used"},
        {"aws temporary key id", "ASIAY34FZKBOKMUTVV7A", "<secret>"},
        {"aws secret access key", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
         "aws_secret_access_key = <secret>\n"},
        {"aws secret in json", R"({"SecretAccessKey": "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"})",
         R"({"SecretAccessKey": "<secret>"})"},
        {"discord token", "bot NzY1NjExOTgwMTIzNDU2Nzg5.X1a2bC.aBcDeFgHiJkLmNoPqRsTuVwXyZ012 ready",
         "bot <secret> ready"},
        {"discord webhook",
         "post https://discord.com/api/webhooks/1234567890123456789/AbCdEf-ghIJ_klMNop12345678qrSTuvWX-yz ok",
         "post https://discord.com/api/webhooks/1234567890123456789/<secret> ok"},
    });
    // What only looks like the shapes above and must come back unchanged:
    // program and file versions, numbers, names and code.
    const char* kept[] = {
        "ELS 1.10.1.12",
        "NativeUI 2.1.10.5 loaded",
        "Compulite.dll (1.9.12.4)",
        "compulite.dll(1.9.12.4)",
        "1.000.000.000 Bytes",
        "Dead::Beef",
        "'RAGENativeUI, Version=1.9.2.0'",
        "version 1.2.3.4 Version:1.2.3.4",
        "Tool.dll 3.0.0.1, Mod 0.4.9.12, 1.0.0.0",
        "1.0.3095.0 256.1.1.1 1.2.3 1.2.3.4.5 v1.2.3.4",
        "[10:00:03] std::string 00:1A:2B:3C:4D:5E Foo::Bar",
        "x76561198012345678 765611980123456789 U:1:x [U:1:]",
        "AKIAIOSFODNN7EXAMPL XAKIAIOSFODNN7EXAMPLE",
        "System.Windows.Forms.Application.Run",
        "/homework/x /home/ /homes/x",
        "mods/update/x64/media/sounds.rpf x64\\media\\ui",
        "https://discord.com/api/webhooks/ and /api/webhooks/12/short",
    };
    for (const char* text : kept) {
        SCOPED_TRACE(text);
        EXPECT_EQ(redactText(text, {}), text);
    }
}

TEST(MatchAt, SeparatorsAndCase) {
    EXPECT_TRUE(matchAt("C:/GAMES", 0, "c:\\games"));
    EXPECT_TRUE(matchAt("xc:\\games", 1, "C:/Games"));
    EXPECT_FALSE(matchAt("C:/GAME", 0, "c:\\games"));
    EXPECT_FALSE(matchAt("C:-games", 0, "c:\\games"));
    EXPECT_FALSE(matchAt("abc", 4, "a"));
    EXPECT_FALSE(matchAt("\xc3\xa9", 0, "\xc3\x89"));  // only A-Z fold
}

TEST_F(RedactText, HostileLongLinesStayLinear) {
    // A drive colon followed by a long run of separators, and a 4 MiB line of
    // almost-matching shapes: the mask must finish and leave the text alone.
    std::string hostile = "C:" + std::string(1 << 20, '\\') + "Userx";
    EXPECT_EQ(redactText(hostile, {}), hostile);
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "C:\\Users ";
    EXPECT_EQ(redactText(many, {}), many);
}

}  // namespace
