#pragma once
// The two control files that make the program's override pack (an add-on pack
// of its own that takes replacement models of vehicles no installed pack
// holds) a pack the game loads. Their text is fixed apart from the pack name.
#include <string>
#include <string_view>

namespace installer {

// content.xml of the pack `name`.
std::string contentXml(std::string_view name);
// setup2.xml of the pack `name`.
std::string setup2Xml(std::string_view name);

}  // namespace installer
