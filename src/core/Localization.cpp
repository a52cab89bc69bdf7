/*
 * Keeps one process-wide English-to-translation table guarded by gMutex. Lookups copy the result
 * while holding the lock and fall back to the English text. Loading a strings file builds a new
 * table without the lock and then swaps it in whole.
 */
#include "core/Localization.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

namespace skelv {
namespace {
std::mutex gMutex;
std::unordered_map<std::string, std::string> gTable;

// Reads one quoted token starting at s[i] == '"'; handles \" and \\ and \n.
bool readQuoted(const std::string& s, std::size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\' && i < s.size()) {
            char e = s[i++];
            out.push_back(e == 'n' ? '\n' : e);
        } else {
            out.push_back(c);
        }
    }
    // A token with no closing quote is rejected.
    return false;
}
}  // namespace

std::string SkelvLocalizedString(std::string_view english) {
    std::lock_guard lock(gMutex);
    if (!gTable.empty()) {
        auto it = gTable.find(std::string(english));
        if (it != gTable.end()) return it->second;
    }
    return std::string(english);
}

void setLocalizationTable(std::unordered_map<std::string, std::string> table) {
    std::lock_guard lock(gMutex);
    gTable = std::move(table);
}

bool loadLocalizationFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::unordered_map<std::string, std::string> table;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = line.find('"');
        if (i == std::string::npos) continue;
        std::string key, value;
        if (!readQuoted(line, i, key)) continue;
        // Whatever lies between the key and the value, such as " = ", is skipped up to the next
        // quote.
        i = line.find('"', i);
        if (i == std::string::npos || !readQuoted(line, i, value)) continue;
        // emplace keeps the first entry when a key repeats.
        table.emplace(std::move(key), std::move(value));
    }
    // The whole table is replaced even if no line parsed, so a readable file without entries
    // removes all translations; a file that cannot be opened keeps the old table.
    setLocalizationTable(std::move(table));
    return true;
}

}  // namespace skelv
