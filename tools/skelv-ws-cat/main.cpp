// skelv-ws-cat: a command-line WebSocket client on the Skelv library, for trying
// servers by hand and for tests. One line per event on standard output.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "websocket/SkelvWebSocket.hpp"

namespace {

using skelv::Data;

const char* kUsage =
    "usage: skelv-ws-cat [options] URL\n"
    "  --echo               send every received message back unchanged (same type)\n"
    "  --send-text TEXT     after the open, send TEXT as a text message (repeatable)\n"
    "  --send-file PATH     after the open, send the file's bytes as one binary message (repeatable)\n"
    "  --ping TEXT          after the open, send a ping (repeatable)\n"
    "  --close [CODE]       after the sends, close (default 1000)\n"
    "  --header 'N: V'      add a request header field (repeatable)\n"
    "  --timeout SECONDS    the request's time-out interval for the handshake (default 60, 0 = none)\n"
    "  --no-deflate         do not offer permessage-deflate\n"
    "  --cafile PATH        trust this CA certificate too (wss)\n"
    "  --max-message BYTES  largest message accepted (default: the library's limit)\n";

// One step run by didOpen. value holds the text, the file path or the ping payload; bytes is
// filled only for File, read at parse time.
struct Action {
    enum Kind { Text, File, Ping } kind;
    std::string value;
    Data bytes;
};

struct Options {
    std::string url;
    bool echo = false;
    std::vector<Action> actions;
    // Unset means the tool never closes on its own; set means close with this code after all
    // actions.
    std::optional<std::int64_t> closeCode;
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout = 60;
    bool deflate = true;
    std::vector<std::string> caFiles;
    std::optional<std::uint64_t> maxMessage;
};

// Prints the problem, if any, and the usage text on standard error, then exits with status 2.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "skelv-ws-cat: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Empty strings are rejected, as are signs and spaces, so stoll and stoull only ever see plain
// digits.
bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Consumes the argument after option i and advances i past it, or exits through usage when the
    // option is the last argument.
    auto value = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= args.size()) usage(args[i] + " needs a value");
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--echo") {
            o.echo = true;
        } else if (a == "--send-text") {
            o.actions.push_back({Action::Text, value(i), {}});
        } else if (a == "--send-file") {
            const std::string path = value(i);
            // The whole file is read now, so an unreadable path fails before any connection is
            // made.
            std::ifstream in(path, std::ios::binary);
            if (!in) usage("cannot read " + path);
            Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            o.actions.push_back({Action::File, path, std::move(bytes)});
        } else if (a == "--ping") {
            o.actions.push_back({Action::Ping, value(i), {}});
        } else if (a == "--close") {
            o.closeCode = 1000;
            if (i + 1 < args.size() && allDigits(args[i + 1])) o.closeCode = std::stoll(args[++i]);
        } else if (a == "--header") {
            const std::string& h = value(i);
            // Splits at the first colon and strips leading blanks from the value, so "X-A:  b:c"
            // gives name "X-A" and value "b:c". A value of only blanks becomes empty, and an empty
            // name is refused.
            const auto colon = h.find(':');
            if (colon == std::string::npos || colon == 0) usage("--header wants 'Name: value'");
            std::string v = h.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            o.headers.emplace_back(h.substr(0, colon), v);
        } else if (a == "--timeout") {
            char* end = nullptr;
            const std::string& v = value(i);
            o.timeout = std::strtod(v.c_str(), &end);
            // strtod must consume the whole argument, so "5s" is refused while "0.5" gives half a
            // second.
            if (*end != '\0' || o.timeout < 0) usage("--timeout wants a number of seconds");
        } else if (a == "--no-deflate") {
            o.deflate = false;
        } else if (a == "--cafile") {
            o.caFiles.push_back(value(i));
        } else if (a == "--max-message") {
            const std::string& v = value(i);
            if (!allDigits(v)) usage("--max-message wants a number of bytes");
            o.maxMessage = std::stoull(v);
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a.rfind("--", 0) == 0) {
            // Any other argument starting with -- is unknown; anything else is the URL, and only
            // one URL is allowed.
            usage("unknown option " + a);
        } else if (o.url.empty()) {
            o.url = a;
        } else {
            usage("more than one URL");
        }
    }
    if (o.url.empty()) usage("no URL");
    // The URL is checked with the library's own parser before anything starts.
    if (!skelv::SkelvURL::parse(o.url)) usage("not a URL: " + o.url);
    return o;
}

// One-shot SHA-256 through OpenSSL's EVP interface. Each digest byte becomes two lowercase hex
// digits, high nibble first, so 32 bytes give 64 characters.
std::string sha256Hex(const Data& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

void line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing every line lets a reader on a pipe see each event as it happens, and leaves nothing
    // buffered when main ends through _Exit.
    std::fflush(stdout);
}

class Cat : public skelv::SkelvWebSocketDelegate {
public:
    Cat(const Options& options, asio::io_context& main) : _options(options), _main(main) {}
    // The exit status stays 1 unless the close callback sets 0.
    int status = 1;

    void didOpen(skelv::SkelvWebSocket& socket) override {
        const auto protocol = socket.protocol();
        line(std::string("open deflate=") + (socket.perMessageDeflateNegotiated() ? "yes" : "no") +
             (protocol ? " protocol=" + *protocol : ""));
        // Actions go out in command-line order, all queued from inside the open callback, and the
        // close is requested only after every one of them.
        for (const auto& action : _options.actions) {
            switch (action.kind) {
                case Action::Text: socket.send(action.value); break;
                case Action::File: socket.send(action.bytes); break;
                case Action::Ping: socket.ping(Data(action.value.begin(), action.value.end())); break;
            }
        }
        if (_options.closeCode) socket.closeWithCode(*_options.closeCode, std::nullopt);
    }
    void didReceiveMessage(skelv::SkelvWebSocket& socket, const skelv::SkelvWebSocketMessage& m) override {
        line(std::string("message ") + (m.isText ? "text " : "binary ") + std::to_string(m.data.size()) + " " +
             sha256Hex(m.data));
        // Echo keeps the message type: text goes back through the string overload and binary
        // through the byte overload.
        if (!_options.echo) return;
        if (m.isText) {
            socket.send(m.text());
        } else {
            socket.send(m.data);
        }
    }
    void didReceivePong(skelv::SkelvWebSocket&, const Data& payload) override {
        line("pong " + std::to_string(payload.size()));
    }
    void didCloseWithCode(skelv::SkelvWebSocket&, std::int64_t code, const std::optional<std::string>& reason,
                          bool wasClean) override {
        line("close " + std::to_string(code) + (wasClean ? " true " : " false ") + reason.value_or(""));
        // Any close, clean or not, counts as success; only didFailWithError makes the status 1.
        finish(0);
    }
    void didFailWithError(skelv::SkelvWebSocket&, const skelv::SkelvWebSocketError& e) override {
        line("fail " + e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription);
        finish(1);
    }

private:
    void finish(int code) {
        status = code;
        // Stopping the main context makes main.run() return even though the work guard is still
        // held.
        _main.stop();
    }
    const Options& _options;
    asio::io_context& _main;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    asio::io_context main(1);
    skelv::SkelvWebSocket::setMainContext(main);
    // Without the guard, run could return at once while no handler is yet queued on this context.
    auto guard = asio::make_work_guard(main);

    Cat cat(options, main);
    auto socket = skelv::SkelvWebSocket::clientSocketWithRequest({options.url, options.headers, options.timeout});
    socket->setDelegate(&cat);
    socket->setPerMessageDeflateEnabled(options.deflate);
    for (const auto& file : options.caFiles) socket->addTrustedCertificateFile(file);
    if (options.maxMessage) socket->setMaxMessageLength(*options.maxMessage);

    // Ctrl-C closes politely; a second one leaves at once.
    asio::signal_set signals(main, SIGINT, SIGTERM);
    // A cancelled wait (error set) does nothing. Otherwise the close is requested and a fresh wait
    // is armed, since each async_wait serves one signal.
    signals.async_wait([&](const std::error_code& ec, int) {
        if (ec) return;
        socket->close();
        signals.async_wait([](const std::error_code&, int) { std::_Exit(1); });
    });

    socket->open();
    main.run();
    // Flush before _Exit, which skips stdio flushing and destructors.
    std::fflush(stdout);
    // The network thread keeps running; leave without tearing down what it may touch.
    std::_Exit(cat.status);
}
