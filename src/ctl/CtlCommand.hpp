#pragma once
// The subcommand table of skelvctl. A subcommand is one function taking the arguments after
// its name; add it to the table in CtlCommands.cpp.

#include <span>
#include <string>
#include <string_view>

namespace skelv::ctl {

// Exit statuses (sysexits.h).
enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 64,
    kExitDataErr = 65,
    kExitNoInput = 66,
    kExitUnavailable = 69,
    kExitSoftware = 70,
    kExitIoErr = 74,
};

using Args = std::span<const std::string_view>;

struct Command {
    std::string_view name;
    std::string_view summary;  ///< one line for `skelvctl --help`
    int (*run)(Args args);     ///< arguments after the command name; returns the exit status
};

/// Every subcommand, in the order `--help` lists them.
std::span<const Command> commands();

/// Prints "skelvctl: <context>: <message>" on standard error and returns status.
int fail(int status, std::string_view context, std::string_view message);

/// Whether arg asks for help ("-h" or "--help").
inline bool isHelp(std::string_view arg) {
    return arg == "-h" || arg == "--help";
}

/// Reads all of path ("-" or empty: standard input) into out. False with error set on failure.
bool readAll(std::string_view path, std::string& out, std::string& error);
/// Writes bytes to standard output and flushes. False on a write error.
bool writeStdout(std::string_view bytes);

}  // namespace skelv::ctl
