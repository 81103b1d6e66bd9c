#pragma once
// The outside sites the program knows by name: the mod-hosting site whose mod
// pages it reads and links to, the police-mod community site whose download
// API it asks about plugins, and the services whose links it cannot use.
// Fixed in the program, not user-editable. Hosts are written without "www.".
namespace installer {

inline constexpr const char* modSiteHost = "gta5-mods.com";
inline constexpr const char* communitySiteHost = "lcpdfr.com";
// The file-sharing service whose links are encrypted, by its two hosts.
inline constexpr const char* fileSharingHosts[] = {"mega.nz", "mega.co.nz"};
inline constexpr const char* fileSharingName = "MEGA";
// A cloud-storage service's document host, a file-hosting service and a
// second cloud-storage service.
inline constexpr const char* unsupportedFileHosts[] = {"drive.google.com", "mediafire.com", "dropbox.com"};
inline constexpr const char* codeHostingHost = "github.com";

}  // namespace installer
