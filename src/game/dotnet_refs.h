#pragma once
// References of .NET plugins, and two small helpers shared by many subsystems.
#include <filesystem>
#include <string>

// Lower-cases the ASCII letters A-Z; every other byte (UTF-8 included) stays.
std::string toLower(std::string text);

// True when the path names a regular file, without following links.
bool isRegularFile(const std::filesystem::path& path);
