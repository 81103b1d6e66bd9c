#pragma once
// ELS configurations of a game folder: ELS (loaded as ELS.asi from the game
// folder) reads one XML file per vehicle model from ELS/pack_default. These
// helpers serve the conflict checks and the Vehicles view. Every file of that
// folder is hostile input: it is opened once without blocking, read only when
// it is a regular file of at most 1 MiB, and parsed by the safe XML reader
// (nothing fetched, entity expansion and nesting bounded, nothing printed).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileops.h"

// Largest configuration file parsed (1 MiB; exactly 1 MiB is parsed).
inline constexpr std::uint64_t kMaxElsConfigSize = 1048576;

// The 22 emergency vehicle models of the base game, in lower case.
const std::set<std::string>& baseGameEmergencyModels();

// <game>/ELS/pack_default (names found without regard to letter case).
std::filesystem::path elsPackDefaultDir(const std::filesystem::path& gameDir);
// <game>/ELS.asi is a regular file.
bool hasEls(const std::filesystem::path& gameDir);
// The configuration folder holds a configuration for `model` (any ASCII case).
bool hasElsConfig(const std::filesystem::path& gameDir, std::string_view model);

// A regular file (links followed) whose extension, ASCII-lowered, is ".xml".
bool isXmlFileName(const std::filesystem::path& entry);
// The file parses as an XML document with a root element: a regular file of
// 1 to kMaxElsConfigSize bytes, read through one descriptor.
bool isValidXmlFile(const std::filesystem::path& file);

// The names of the configuration files that are not valid XML, sorted by bytes.
fileops::Status findInvalidElsConfigs(fileops::FileOps& ops, const std::filesystem::path& gameDir,
                                      std::vector<std::string>& names);
std::vector<std::string> findInvalidElsConfigs(const std::filesystem::path& gameDir);
