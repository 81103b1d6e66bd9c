#pragma once
// The mod-hosting site whose mod pages and search the program links to; one
// constant for the link resolution and the install plan's search link.
namespace installer {

inline constexpr const char* modSiteHost = "www.gta5-mods.com";

}  // namespace installer
