// skelvctl archive encode|decode: keyed archives to and from typed JSON, for checking
// server captures and building test messages by hand.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "core/KeyedArchive.hpp"
#include "core/TypedJson.hpp"
#include "ctl/CtlCommand.hpp"

namespace skelv::ctl {
namespace {

constexpr const char* kHelp =
    "usage: skelvctl archive encode [FILE]\n"
    "       skelvctl archive decode [--pretty] [--max-size BYTES] [FILE]\n"
    "\n"
    "encode  reads one typed-JSON document (FILE or standard input) and writes its\n"
    "        keyed archive (binary property list) to standard output.\n"
    "decode  reads a keyed archive and writes it as typed JSON, compact unless --pretty.\n"
    "\n"
    "Typed JSON: objects, arrays, strings, booleans and null as they are; a number\n"
    "without fraction or exponent is an integer, any other number a 64-bit real\n"
    "(NaN, Infinity, -Infinity allowed); {\"$date\": <seconds since 2001-01-01 UTC>} is a\n"
    "date; {\"$data\": \"<base64>\"} is raw data.\n"
    "\n"
    "Exit status: 0 success, 64 usage error, 65 malformed input, 66 unreadable input,\n"
    "74 output error.\n";

// Appends the pointer to the archive help, so every usage error ends the same way, and returns the
// usage status 64.
int usage(std::string_view context, std::string_view message) {
    return fail(kExitUsage, context, std::string(message) + "; see 'skelvctl archive --help'");
}

// Takes at most one input path; with none, or with "-", input comes from standard input. The text
// must parse as typed JSON before anything is encoded, and nothing reaches standard output unless
// the whole archive was built.
int encode(Args args) {
    std::string_view path;
    for (auto a : args) {
        if (isHelp(a)) return std::fputs(kHelp, stdout), kExitOk;
        // A lone "-" passes this test and is taken as the path, so it names standard input rather
        // than an option.
        if (a.size() > 1 && a[0] == '-') return usage("archive encode", "unknown option " + std::string(a));
        if (!path.empty()) return usage("archive encode", "more than one input file");
        path = a;
    }
    // Checked before any input is read, so a run aimed at a terminal fails at once instead of
    // first waiting on standard input.
    if (isatty(STDOUT_FILENO))
        return usage("archive encode",
                     "refusing to write a binary archive to a terminal; redirect or pipe it");
    std::string text, error;
    if (!readAll(path, text, error)) return fail(kExitNoInput, "archive encode", error);
    auto value = parseTypedJson(text, &error);
    // Names the input in parse errors as "<stdin>" or the given path, placed before the parser's
    // message.
    const std::string source = path.empty() || path == "-" ? "<stdin>" : std::string(path);
    if (!value) return fail(kExitDataErr, "archive encode", source + ":" + error);
    const Data archive = encodeKeyedArchive(*value);
    if (!writeStdout({reinterpret_cast<const char*>(archive.data()), archive.size()}))
        return fail(kExitIoErr, "archive encode", "cannot write standard output");
    return kExitOk;
}

// Options and the single path may come in any order, and the last --max-size wins. The decoder
// gets the byte limit, and the JSON gets a trailing newline so each run ends a line.
int decode(Args args) {
    std::string_view path;
    TypedJsonOptions json;
    DecodeLimits limits;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto a = args[i];
        if (isHelp(a)) return std::fputs(kHelp, stdout), kExitOk;
        if (a == "--pretty") {
            json.pretty = true;
        } else if (a == "--max-size") {
            if (++i == args.size()) return usage("archive decode", "--max-size needs a number of bytes");
            std::size_t n = 0;
            const auto v = args[i];
            // Parsing must consume the whole argument and give a nonzero value: "4096" sets 4096,
            // while "4k", "-1", "0" or a number too large for size_t are refused.
            auto res = std::from_chars(v.data(), v.data() + v.size(), n);
            if (res.ec != std::errc() || res.ptr != v.data() + v.size() || n == 0)
                return usage("archive decode", "--max-size needs a positive number of bytes");
            limits.maxInputBytes = n;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("archive decode", "unknown option " + std::string(a));
        } else {
            if (!path.empty()) return usage("archive decode", "more than one input file");
            path = a;
        }
    }
    std::string bytes, error;
    if (!readAll(path, bytes, error)) return fail(kExitNoInput, "archive decode", error);
    auto value = decodeKeyedArchive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                    &error, limits);
    if (!value) return fail(kExitDataErr, "archive decode", error);
    std::string out = toTypedJson(*value, json);
    out += '\n';
    if (!writeStdout(out)) return fail(kExitIoErr, "archive decode", "cannot write standard output");
    return kExitOk;
}

}  // namespace

int runArchive(Args args) {
    // Only the first argument picks the subcommand, and the rest is passed on without it, so
    // "archive decode --pretty" gives decode just "--pretty".
    if (args.empty()) return usage("archive", "missing subcommand");
    if (isHelp(args[0])) return std::fputs(kHelp, stdout), kExitOk;
    if (args[0] == "encode") return encode(args.subspan(1));
    if (args[0] == "decode") return decode(args.subspan(1));
    return usage("archive", "unknown subcommand '" + std::string(args[0]) + "'");
}

}  // namespace skelv::ctl
