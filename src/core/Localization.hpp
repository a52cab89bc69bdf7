#pragma once
// User-visible texts are English and looked up with the English text as key;
// without a translation the key itself is returned.

#include <string>
#include <string_view>
#include <unordered_map>

namespace skelv {

/// Translation of english, or english unchanged when there is no table or entry.
std::string SkelvLocalizedString(std::string_view english);

/// Installs a translation table (english -> translated); an empty map removes it.
void setLocalizationTable(std::unordered_map<std::string, std::string> table);

/// Loads a table of lines `"english" = "translated";` (the usual strings-file
/// syntax). Returns false when the file cannot be read.
bool loadLocalizationFile(const std::string& path);

}  // namespace skelv
