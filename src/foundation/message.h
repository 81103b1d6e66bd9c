#pragma once
// Lookup of user texts: every text shown to a user is an English sentence (the
// message id) translated where it is used. Both lookups answer with the id
// itself until a catalogue has been loaded, and for ids the catalogue lacks.
#include <string>

// The translation of an ASCII message id as UTF-8, or the id itself.
std::string trUtf8(const char* id);
std::string trUtf8(const std::string& id);

// The translation of an ASCII message id as wide text, or the id itself.
std::wstring translateWide(const char* id);
std::wstring translateWide(const std::string& id);
