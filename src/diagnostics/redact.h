#pragma once
// The privacy mask: every log text that is shown, saved, copied or sent passes
// through redactText, which replaces the game folder, user-profile folder
// names (Windows, Proton prefix and Linux home forms), account and computer
// names, e-mail addresses, account SIDs, Steam ids, network addresses and
// anything that looks like a credential by fixed ASCII placeholders.
//
// Each pass scans its input once from left to right and resumes behind what
// it replaced; later passes see the placeholders of earlier ones. Only the
// user-profile rule is a regular expression, compiled once per process.
// Texts are bytes: nothing here checks or needs valid UTF-8.
//
// The account values: USERNAME is the login name of the calling user (from the
// password database), COMPUTERNAME the host name, USERDOMAIN the environment
// variable of that name; each is at most 511 characters, else unused.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The masked copy of `text`. `gameFolder` may be empty; it is masked when it
// is absolute in POSIX ("/games/gta") or Windows ("C:\Games\GTA") form.
std::string redactText(std::string_view text, const std::filesystem::path& gameFolder);

// The passes, each replacing `text` by its masked form.
void redactGamePath(std::string& text, const std::filesystem::path& gameFolder);
void redactUserProfiles(std::string& text);
void redactTokens(std::string& text);
void redactSecrets(std::string& text);
void redactEmails(std::string& text);
void redactHexRuns(std::string& text, std::string_view placeholder, bool withTrailingEquals);
void redactBase64Runs(std::string& text, std::string_view placeholder, bool withTrailingEquals);
void redactSids(std::string& text);
// The Linux forms the Windows passes do not know: the account name in a home
// folder or below a second drive's mount folder, with either separator, the
// separators doubled or URL-encoded ("/home/<user>/", "Z:\home\<user>\",
// "/run/media/<user>/", "/media/<user>/", "%2Fhome%2F<user>"), Steam account
// ids in their 64-bit, "[U:1:n]", "U:1:n" and "STEAM_x:y:n" forms
// ("<steamid>"), IPv4 and IPv6 addresses ("<ip>"; a dotted quad right after
// the word "version", after a program's or file's name, or in parentheses
// after one is a version number), AWS access key ids, Discord tokens and
// webhook tokens ("<secret>").
void redactHomeFolders(std::string& text);
void redactSteamIds(std::string& text);
void redactIpAddresses(std::string& text);
void redactCloudKeys(std::string& text);
void replaceEnvValue(std::string& text, std::string_view value, std::string_view placeholder);

// True when `needle` stands at `position`: "\" and "/" of the needle meet
// either separator, other bytes compare with "A"-"Z" folded.
bool matchAt(std::string_view text, std::size_t position, std::string_view needle);

namespace redact_detail {
// The account values the last pass masks.
struct AccountValues {
    std::string userName, computerName, userDomain;
};
AccountValues currentAccountValues();
// Test seam: fixed account values instead of the machine's (nullopt: the machine's).
void setAccountValuesOverride(std::optional<AccountValues> values);
}  // namespace redact_detail
