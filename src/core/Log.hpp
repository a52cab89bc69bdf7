#pragma once
// System log: syslog(3) (journald under systemd), echoed to standard error when
// that is a terminal. One line per event.

#include <functional>
#include <string_view>

namespace skelv::log {

enum class Level { Error, Warning, Notice, Info, Debug };

/// Opens the system log under ident; echoes to stderr when it is a terminal or
/// SKELV_LOG_STDERR=1.
void open(const char* ident);

void write(Level level, std::string_view line);
void printf(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline void notice(std::string_view line) { write(Level::Notice, line); }
inline void error(std::string_view line) { write(Level::Error, line); }
inline void warning(std::string_view line) { write(Level::Warning, line); }
inline void info(std::string_view line) { write(Level::Info, line); }

/// Replaces the output (tests capture lines); an empty function restores syslog.
using Sink = std::function<void(Level, std::string_view)>;
void setSink(Sink sink);

}  // namespace skelv::log
