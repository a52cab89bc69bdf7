/*
 * Holds the shared helpers for skelvctl subcommands: one-line error reporting, reading a whole
 * file or standard input, and writing to standard output with a flush.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctl/CtlCommand.hpp"

namespace skelv::ctl {

int fail(int status, std::string_view context, std::string_view message) {
    std::string line = "skelvctl: ";
    if (!context.empty()) line.append(context).append(": ");
    line.append(message);
    // One line, whatever the message carried.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    return status;
}

bool readAll(std::string_view path, std::string& out, std::string& error) {
    const bool useStdin = path.empty() || path == "-";
    // Standard input is read but never closed, so only opened files are closed below.
    std::FILE* f = useStdin ? stdin : std::fopen(std::string(path).c_str(), "rb");
    if (!f) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    // fread returning 0 means end of file or an error; ferror tells the two apart.
    if (bad) error = std::string(useStdin ? "standard input" : path) + ": " + std::strerror(errno);
    if (!useStdin) std::fclose(f);
    return !bad;
}

bool writeStdout(std::string_view bytes) {
    // Fails on a short write or a failed flush, so errors surface here rather than at exit.
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

}  // namespace skelv::ctl
