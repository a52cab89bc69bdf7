/*
 * Sends every line, under one mutex, either to a replaceable sink or to syslog and standard error.
 * open() sets the echo flag and marks syslog as usable; until it has run, lines go only to stderr.
 * printf formats into a string and then takes the same path as write.
 */
#include "core/Log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace skelv::log {
namespace {
std::mutex gMutex;
Sink gSink;
bool gEcho = false;
bool gOpened = false;

int priorityOf(Level level) {
    switch (level) {
        case Level::Error: return LOG_ERR;
        case Level::Warning: return LOG_WARNING;
        case Level::Notice: return LOG_NOTICE;
        case Level::Info: return LOG_INFO;
        case Level::Debug: return LOG_DEBUG;
    }
    // Reached only for a value outside the enumerators.
    return LOG_NOTICE;
}
}  // namespace

void open(const char* ident) {
    std::lock_guard lock(gMutex);
    const char* env = std::getenv("SKELV_LOG_STDERR");
    gEcho = isatty(STDERR_FILENO) || (env && std::string_view(env) == "1");
    openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    gOpened = true;
}

void write(Level level, std::string_view line) {
    std::lock_guard lock(gMutex);
    // The sink runs while gMutex is held, so it must not log through this module; when a sink is
    // set, syslog and stderr are both skipped.
    if (gSink) {
        gSink(level, line);
        return;
    }
    // Passing the line through "%.*s" keeps any % in it from acting as a format, and the line
    // needs no terminating NUL.
    if (gOpened) syslog(priorityOf(level), "%.*s", static_cast<int>(line.size()), line.data());
    if (gEcho || !gOpened) {
        std::string out(line);
        out.push_back('\n');
        (void)!::write(STDERR_FILENO, out.data(), out.size());
    }
}

void printf(Level level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // The first vsnprintf consumes its list, so the length is measured on a copy; the second call
    // gets n+1 bytes for the terminator, and a formatting error (n<0) logs an empty line.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string buf(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(buf.data(), buf.size() + 1, format, ap);
    va_end(ap);
    write(level, buf);
}

void setSink(Sink sink) {
    std::lock_guard lock(gMutex);
    gSink = std::move(sink);
}

}  // namespace skelv::log
