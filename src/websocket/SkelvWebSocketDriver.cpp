/*
 * Implements the client side of a WebSocket connection as a byte-driven state machine. start
 * writes the HTTP upgrade request through the delegate. execute then feeds received bytes to
 * readBytes, which dispatches on _state to the handshake reader or to the header, extended-header
 * and payload readers; each returns the bytes it consumed, or 0 to wait for more. A finished frame
 * goes to processFramesAndDelegate, which delivers reassembled data messages (inflated and
 * UTF-8-checked as they arrive), pings, pongs and close to the delegate. The writer sends each
 * outgoing message as one final masked frame, compressed when permessage-deflate was negotiated.
 */
#include "websocket/SkelvWebSocketDriver.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "websocket/SkelvWebSocketDeflater.hpp"
#include "websocket/SkelvWebSocketInflater.hpp"
#include "websocket/SkelvWebSocketUTF8Decoder.hpp"

namespace skelv {
namespace {

// Fixed GUID from RFC 6455, appended to the client key before hashing to form the expected
// Sec-WebSocket-Accept value.
constexpr const char* kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Lengths are compared first, so strncasecmp only runs over equal-sized views and never reads past
// either one.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Removes only spaces and tabs, the optional whitespace of HTTP fields. An all-blank input yields
// an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Header field text never carries line breaks: a caller's value cannot inject fields.
std::string stripLineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

// Splits on any separator character, trims each piece and drops the empty ones. With ", " as
// separators, "a, ,b" gives a and b, and an empty string gives no parts.
std::vector<std::string_view> splitAny(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The <= bound processes the piece after the last separator. When start reaches the size, the
    // substring is empty and gets skipped.
    while (start <= s.size()) {
        const auto end = s.find_first_of(separators, start);
        const auto part = trim(s.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                              : end - start));
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Status code and header fields of the handshake answer, kept in arrival order with duplicates.
struct ResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> value(std::string_view name) const {
        std::optional<std::string> result;
        for (const auto& [n, v] : fields) {
            if (!equalsIgnoringCase(n, name)) continue;
            // Two Sec-WebSocket-Extensions lines "a" and "b" give "a, b". A name that never
            // appears gives nullopt.
            result = result ? *result + ", " + v : v;  // repeated fields combine (RFC 9110 5.3)
        }
        return result;
    }
};

// Parses "HTTP/1.x SSS reason" and the field lines of a head that ends in CRLFCRLF.
bool parseResponseHead(std::string_view head, ResponseHead& out) {
    // The caller passes a head that ends in CRLFCRLF, so this first search always finds the end of
    // the status line.
    auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // Twelve characters is the shortest acceptable form: eight for "HTTP/1.1", one space and a
    // three-digit code.
    if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" ) return false;
    const auto space = statusLine.find(' ');
    // Makes sure the three code characters after the first space exist.
    if (space == std::string_view::npos || space + 4 > statusLine.size()) return false;
    const auto code = statusLine.substr(space + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // The code must end the line or be followed by a space, so "HTTP/1.1 1010" is refused.
    if (space + 4 < statusLine.size() && statusLine[space + 4] != ' ') return false;
    // "101" gives 1*100 + 0*10 + 1 = 101.
    out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        lineEnd = head.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) return false;
        const std::string_view line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        // The empty line closes the head. Nothing after it is examined.
        if (line.empty()) break;
        const auto colon = line.find(':');
        // A line that starts with whitespace would continue the previous field. Such lines are
        // refused instead of joined, as are lines with no name before the colon.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return false;
        const auto name = line.substr(0, colon);
        // Whitespace between a field name and its colon is refused.
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        out.fields.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

// Most significant byte first: {0x01, 0x00} with n = 2 gives 256.
std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// XORs the four-byte key over the data, with key byte i & 3 masking byte i, as RFC 6455 framing
// requires. dst may be the same buffer as src, since every block is read fully before it is
// written.
void SkelvWebSocketMask(std::uint8_t* dst, const std::uint8_t* src, std::size_t length,
                        const std::uint8_t key[4]) {
    std::uint32_t key32;
    std::memcpy(&key32, key, 4);
    // memcpy keeps the key's byte order in memory, so the 64-bit value is key[0..3] twice over on
    // either endianness. It lines up with any eight-byte chunk that starts at a multiple of four.
    const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
    std::size_t i = 0;
    // Masks 32-byte blocks, then 8-byte words, then single bytes. The memcpy in and out avoids any
    // alignment demand on src or dst.
    for (; i + 32 <= length; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, src + i, 32);
        w[0] ^= key64;
        w[1] ^= key64;
        w[2] ^= key64;
        w[3] ^= key64;
        std::memcpy(dst + i, w, 32);
    }
    for (; i + 8 <= length; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= key64;
        std::memcpy(dst + i, &w, 8);
    }
    // After the word loops i is a multiple of 8, so i & 3 picks the same key byte that a plain
    // per-byte loop would use there.
    for (; i < length; ++i) dst[i] = src[i] ^ key[i & 3];
}

std::unique_ptr<SkelvWebSocketDriver> SkelvWebSocketDriver::clientDriverWithRequest(
    const SkelvWebSocketRequest& request) {
    return std::make_unique<SkelvWebSocketDriver>(request);
}

SkelvWebSocketDriver::SkelvWebSocketDriver(SkelvWebSocketRequest request) : _request(std::move(request)) {}

SkelvWebSocketDriver::~SkelvWebSocketDriver() = default;

void SkelvWebSocketDriver::randomBytes(std::uint8_t* bytes, std::size_t length) {
    // An injected generator, when set, replaces the pool for every caller: handshake keys and
    // masking keys alike.
    if (_random) {
        _random(bytes, length);
        return;
    }
    // One call of the generator per 256 bytes: a call per 4-byte masking key costs more
    // than masking a small frame.
    for (std::size_t i = 0; i < length; ++i) {
        // The pool refills only once every byte in it has been handed out, so the 16-byte
        // handshake key and later 4-byte masking keys draw on the same refill.
        if (_randomPoolUsed == _randomPool.size()) {
            if (RAND_bytes(_randomPool.data(), static_cast<int>(_randomPool.size())) != 1) {
                // Masking keys only need to be unpredictable to scripts in a browser; carry on.
                for (auto& b : _randomPool) b = static_cast<std::uint8_t>(std::rand());
            }
            _randomPoolUsed = 0;
        }
        // Each pool byte is handed out exactly once.
        bytes[i] = _randomPool[_randomPoolUsed++];
    }
}

std::string SkelvWebSocketDriver::base64EncodedData(std::span<const std::uint8_t> data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every three input bytes become four characters, rounded up: 16 bytes reserve (16 + 2) / 3 *
    // 4 = 24.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Packs three bytes into 24 bits and emits four 6-bit indexes into the alphabet.
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes are padded with '='. The 16-byte key leaves one byte, giving two
    // characters and "==". A 20-byte SHA-1 digest leaves two, giving three characters and "=".
    if (const auto rest = data.size() - i; rest > 0) {
        const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The expected accept value is the base64 of SHA-1 over the sent key followed by the GUID. The
// 20-byte digest becomes 28 characters.
std::string SkelvWebSocketDriver::acceptHeaderForKey(const std::string& key) {
    const std::string text = key + kGUID;
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    return base64EncodedData({digest, length});
}

// --- Opening handshake (RFC 6455 section 4.1) -------------------------------------------------

void SkelvWebSocketDriver::start() {
    // Only a driver still in NotStarted may start. Writing the request is the only effect, and
    // execute must come after it.
    assert(_state == NotStarted && "Cannot start a driver more than once");
    writeHandshakeRequest();
}

void SkelvWebSocketDriver::writeHandshakeRequest() {
    // Sixteen random bytes, base64-encoded, form the key RFC 6455 asks for. The encoded form is
    // kept so the answer's accept value can be checked against it.
    std::uint8_t key[16];
    randomBytes(key, sizeof key);
    _handshakeSecKey = base64EncodedData(key);

    // A URL that fails to parse gives an empty Host value, "/" as the resource and a plain-http
    // Origin.
    const auto url = SkelvURL::parse(_request.url);
    std::string hostValue = url ? url->hostForHeader() : std::string();
    // A port is appended only when the parsed URL carries one.
    if (url && url->port) hostValue += ":" + std::to_string(*url->port);
    const bool secure = url && url->isSecure();

    // The defaults come first. Caller headers and the extension offer then replace matching names
    // in place or append new ones.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"Host", hostValue},
        {"Connection", "upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", _handshakeSecKey},
        {"Origin", std::string("http") + (secure ? "s" : "") + "://" + hostValue},
    };
    // Matching is case-insensitive and keeps the default's spelling and position: a caller "host:
    // x" only changes the Host value. CR and LF are stripped from both name and value first.
    auto set = [&fields](std::string name, std::string value) {
        name = stripLineBreaks(name);
        value = stripLineBreaks(value);
        for (auto& field : fields) {
            if (equalsIgnoringCase(field.first, name)) {
                field.second = std::move(value);
                return;
            }
        }
        fields.emplace_back(std::move(name), std::move(value));
    };
    // Caller headers are applied after the defaults, so they win over them.
    for (const auto& [name, value] : _request.headers) set(name, value);
    // _pmdOffered records whether compression was offered, so the answer can be refused if it
    // enables an extension that was never asked for.
    const auto offer = pmdExtensionsHeaderComponents();
    _pmdOffered = !offer.empty();
    if (_pmdOffered) {
        std::string joined;
        // Gives "permessage-deflate; client_max_window_bits". This is set after the caller
        // headers, so it replaces any caller Sec-WebSocket-Extensions.
        for (const auto& component : offer) joined += (joined.empty() ? "" : "; ") + component;
        set("Sec-WebSocket-Extensions", joined);
    }

    // The resource has CR and LF stripped like the field values, so it cannot break the request
    // line.
    std::string head = "GET " + stripLineBreaks(url ? url->resource : "/") + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // The state changes before the delegate's write runs.
    _state = AwaitingHandshake;
    if (_delegate) _delegate->write(*this, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
}

std::int64_t SkelvWebSocketDriver::readHandshakeResponse(const std::uint8_t* bytes, std::size_t length,
                                                         SkelvWebSocketError* error) {
    // The same unconsumed bytes are offered again with more; resume the scan near where it stopped.
    const std::size_t limit = std::min(length, kMaxHandshakeLength);
    // Going back three bytes catches a CRLFCRLF split over two offers. If a 100-byte scan ended in
    // "\r\n\r", only positions up to 96 were tested, so the next scan starts at 97.
    std::size_t from = _handshakeScanned > 3 ? _handshakeScanned - 3 : 0;
    std::size_t end = 0;
    for (std::size_t i = from; i + 4 <= limit; ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' && bytes[i + 3] == '\n') {
            end = i + 4;
            break;
        }
    }
    // Remembers how far the scan got, so the next call only looks at new bytes plus the three-byte
    // overlap.
    _handshakeScanned = limit;
    if (end == 0) {
        // Without a terminator, fewer bytes than the limit means wait for more. Once the limit is
        // reached, the handshake fails.
        if (length < kMaxHandshakeLength) return 0;
        *error = SkelvWebSocketError::make(2, "HTTP headers did not finish after reading 16384 bytes");
        return -1;
    }
    ResponseHead head;
    // The parsed text includes the final CRLFCRLF, so the field loop stops on the blank line.
    if (!parseResponseHead({reinterpret_cast<const char*>(bytes), end}, head)) {
        *error = SkelvWebSocketError::make(2, "HTTP headers found CRLFCRLF but not complete");
        return -1;
    }
    // Only 101 Switching Protocols is accepted. Any redirect or other status ends the connection
    // attempt.
    if (head.status != 101) {
        *error = SkelvWebSocketError::make(2, "Handshake failed");
        return -1;
    }
    // A subprotocol is checked only when the server names one, and it must match a requested entry
    // exactly: with "chat, superchat" requested, "chat" passes and "Chat" fails.
    if (const auto chosen = head.value("Sec-WebSocket-Protocol")) {
        // RFC 6455 lists subprotocols separated by commas; accept spaces too.
        const auto requested = _request.valueForHeader("Sec-WebSocket-Protocol");
        // Without a requested Sec-WebSocket-Protocol the list is empty, so any subprotocol the
        // server names is refused.
        const auto offered = requested ? splitAny(*requested, ", ") : std::vector<std::string_view>{};
        if (std::find(offered.begin(), offered.end(), std::string_view(*chosen)) == offered.end()) {
            *error = SkelvWebSocketError::make(2, "Invalid Sec-WebSocket-Protocol");
            return -1;
        }
        _protocol = *chosen;
    }
    const auto accept = head.value("Sec-WebSocket-Accept");
    // A missing accept value fails. A present one must equal, byte for byte, the value computed
    // from the key this driver sent.
    if (!accept || *accept != acceptHeaderForKey(_handshakeSecKey)) {
        *error = SkelvWebSocketError::make(2, "Invalid Sec-WebSocket-Accept");
        return -1;
    }
    // A missing version is accepted. A present one must be exactly "13".
    if (const auto version = head.value("Sec-WebSocket-Version"); version && *version != "13") {
        *error = SkelvWebSocketError::make(2, "Invalid Sec-WebSocket-Version");
        return -1;
    }
    std::vector<std::string> components;
    if (const auto extensions = head.value("Sec-WebSocket-Extensions")) {
        // Splitting on both ';' and ',' flattens every extension and parameter into one list.
        // "permessage-deflate; server_max_window_bits=10" gives two components.
        for (auto part : splitAny(*extensions, ";,")) components.emplace_back(part);
    }
    // This runs even with no extensions header. It then turns compression off for the connection
    // and still creates the inflater and deflater.
    if (!pmdConfigureWithExtensionsHeaderComponents(components)) {
        *error = SkelvWebSocketError::make(2, "permessage-deflate could not negotiate parameters");
        return -1;
    }
    // Frame reading begins only after every check passes. The returned head length lets execute
    // pass any frame bytes that came in the same read to the frame reader.
    _state = FrameHeader;
    if (_delegate) _delegate->driverDidOpen(*this);
    return static_cast<std::int64_t>(end);
}

// --- permessage-deflate negotiation (RFC 7692 section 7.1) ---------------------------------------

std::vector<std::string> SkelvWebSocketDriver::pmdExtensionsHeaderComponents() const {
    // Before the handshake, _pmdEnabled decides whether compression is offered.
    // pmdConfigureWithExtensionsHeaderComponents then overwrites it with what the server accepted.
    if (!_pmdEnabled) return {};
    // The window-bits parameter is sent without a value, which lets the server choose the client's
    // window.
    return {"permessage-deflate", "client_max_window_bits"};
}

bool SkelvWebSocketDriver::pmdConfigureWithExtensionsHeaderComponents(
    const std::vector<std::string>& components) {
    // Every setting is reset before parsing, so nothing from the offer leaks into the negotiated
    // state unless the server repeats it.
    _pmdEnabled = false;
    _pmdClientWindowBits = -11;  // any window up to the server's limit will do; 11 bits keeps memory low
    // A server that states no limit may use a 15-bit window (RFC 7692 section 7.1.2.1); inflating
    // with less fails on the first back-reference further than 2 KiB.
    _pmdServerWindowBits = -15;
    _pmdClientNoContextTakeover = false;
    _pmdServerNoContextTakeover = false;
    // Strips one pair of surrounding quotes and parses a whole decimal number. "\"10\"" gives 10,
    // while "abc" or "10x" give 0, which the range checks below then refuse.
    auto bits = [](std::string_view value) -> std::int64_t {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        return ec == std::errc() && end == value.data() + value.size() ? n : 0;
    };
    for (const auto& component : components) {
        const auto eq = component.find('=');
        const std::string_view name = trim(std::string_view(component).substr(0, eq));
        const std::string_view value =
            eq == std::string::npos ? std::string_view() : trim(std::string_view(component).substr(eq + 1));
        // A component is compared whole, which works because splitAny already trimmed each one and
        // split off the parameters.
        if (component == "permessage-deflate") {
            _pmdEnabled = true;
        } else if (name == "client_max_window_bits" && eq != std::string::npos) {
            // zlib selects raw streams with negative windowBits, so "client_max_window_bits=10"
            // becomes -10. A bare parameter without '=' leaves the default.
            _pmdClientWindowBits = -bits(value);
        } else if (name == "server_max_window_bits" && eq != std::string::npos) {
            _pmdServerWindowBits = -bits(value);
        } else if (component == "client_no_context_takeover") {
            _pmdClientNoContextTakeover = true;
        } else if (component == "server_no_context_takeover") {
            _pmdServerNoContextTakeover = true;
        }
    }
    // A server may not switch on an extension the client did not offer (RFC 6455 section 9.1).
    if (_pmdEnabled && !_pmdOffered) return false;
    // The server may use any window from 8 to 15 bits, since only the inflater has to match it.
    if (_pmdServerWindowBits < -15 || _pmdServerWindowBits > -8) return false;
    // zlib cannot write a raw stream with an 8-bit window (it silently uses 9, which an
    // 8-bit inflater rejects), so a demand for 8 bits is refused rather than broken later.
    if (_pmdClientWindowBits < -15 || _pmdClientWindowBits > -9) return false;
    // Each negotiation creates a fresh inflater and deflater, the deflater at zlib memory level 8.
    _inflater = std::make_unique<SkelvWebSocketInflater>(_pmdServerWindowBits);
    _deflater = std::make_unique<SkelvWebSocketDeflater>(_pmdClientWindowBits, 8);
    return true;
}

// --- Input loop and frame reader (RFC 6455 section 5) --------------------------------------------

std::int64_t SkelvWebSocketDriver::execute(const std::uint8_t* bytes, std::size_t maxLength) {
    // After a failure, or on empty input, nothing is consumed.
    if (_failed || maxLength == 0) return 0;
    std::size_t total = 0;
    // Each readBytes call consumes one piece: the handshake head, a frame header, an extended
    // header or a chunk of payload. Ten bytes holding a 2-byte header and an 8-byte payload take
    // two passes.
    while (total < maxLength && !_failed) {
        SkelvWebSocketError error;
        // A code of 0 marks that no error was filled in, so a reader that returns -1 without one
        // still fails, with the generic code -1.
        error.code = 0;
        const auto n = readBytes(bytes + total, maxLength - total, &error);
        if (n < 0) {
            if (error.code != 0) {
                failWithError(error);
            } else {
                failWithErrorCode(-1, "An unknown error occurred");
            }
            break;
        }
        // Zero means the current piece is incomplete. The caller must offer the unconsumed bytes
        // again together with the next ones.
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    // Consumed bytes stay consumed even when a later piece failed in the same call.
    return static_cast<std::int64_t>(total);
}

std::int64_t SkelvWebSocketDriver::readBytes(const std::uint8_t* bytes, std::size_t length,
                                             SkelvWebSocketError* error) {
    assert(length > 0 && "Must have 1 or more bytes");
    // Nothing may follow a close frame (RFC 6455 section 5.5.1).
    if (_closeReceived) return 0;
    // Once a close frame has arrived, the check above returns 0 for all further input.
    switch (_state) {
        case AwaitingHandshake: return readHandshakeResponse(bytes, length, error);
        case FrameHeader: return readFrameHeader(bytes, length, error);
        case FrameExtendedHeader: return readFrameExtendedHeader(bytes, length, error);
        case FramePayload: return readFramePayload(bytes, length, error);
        // A driver that has not started consumes nothing.
        default: return 0;
    }
}

std::int64_t SkelvWebSocketDriver::readFrameHeader(const std::uint8_t* bytes, std::size_t length,
                                                   SkelvWebSocketError* error) {
    // Both fixed header bytes must be present, otherwise nothing is consumed.
    if (length < 2) return 0;
    SkelvWebSocketFrame frame;
    frame.fin = bytes[0] & 0x80;
    frame.rsv1 = bytes[0] & 0x40;
    frame.rsv2 = bytes[0] & 0x20;
    frame.rsv3 = bytes[0] & 0x10;
    frame.opcode = bytes[0] & 0x0F;
    frame.masked = bytes[1] & 0x80;
    const std::uint8_t length7 = bytes[1] & 0x7F;
    // The extension is 4 mask bytes when masked, plus 2 length bytes for 126 or 8 for 127. An
    // unmasked frame with 127 needs 8.
    frame.headerExtraLength = (frame.masked ? 4 : 0) + (length7 == 126 ? 2 : 0) + (length7 == 127 ? 8 : 0);
    frame.control = SkelvWebSocketOpCodeIsControl(frame.opcode);
    // A fragmented data message is in progress while _initialFrame holds its first frame.
    const bool messageInProgress = _initialFrame.has_value();

    auto fail = [error](const char* reason) {
        *error = SkelvWebSocketError::make(1002, reason);
        return -1;
    };
    if (!SkelvWebSocketOpCodeIsValid(frame.opcode)) return fail("Invalid opcode");
    if (frame.control) {
        if (!frame.fin) return fail("Control frames must be final");
        if (frame.rsv1 || frame.rsv2 || frame.rsv3) return fail("Control frames must not use reserved bits");
        // Control payloads must fit the 7-bit field, so the extended-length markers 126 and 127
        // are refused.
        if (length7 >= 126) return fail("Control frames payload must < 126");
    } else {
        // Data frames must follow fragmentation order. Control frames skip these checks, so they
        // may arrive between fragments without disturbing _initialFrame.
        if (frame.opcode == SkelvWebSocketOpCodeContinuation && !messageInProgress) {
            return fail("Data continuation frames must follow an initial data frame");
        }
        if (frame.opcode != SkelvWebSocketOpCodeContinuation && messageInProgress) {
            return fail("Data frames must not follow an initial data frame unless continuations");
        }
        if (frame.rsv1 && !_pmdEnabled) {
            return fail("Data frames must only use rsv1 bit if permessage-deflate extension is on");
        }
        if (frame.rsv2 || frame.rsv3) return fail("Data frames must never use rsv2 or rsv3 bits");
    }
    // Servers must never mask their frames, so any masked frame fails the connection.
    if (frame.masked) return fail("Frames must never be masked from server");

    // The 7-bit value is provisional. For 126 or 127 it is replaced once the extended header is
    // read.
    frame.payloadLength = frame.payloadRemainingLength = length7;
    if (frame.control) {
        // Control payloads go to their own buffer, so a ping between two fragments leaves the
        // partial message untouched.
        _controlBuffer.clear();
    } else if (messageInProgress) {
        // A continuation takes over the message's opcode, so text validation and delivery see the
        // real message type.
        frame.opcode = _initialFrame->opcode;
        // RFC 7692 section 6: RSV1 is only meaningful on the first frame of a message.
        if (frame.rsv1) return fail("Continuation frames must not use rsv1 bit");
    } else {
        // The first frame of a new message clears the message buffer, the inflate flag and the
        // UTF-8 decoder.
        _messageBuffer.clear();
        _inflateStarted = false;
        _utf8DecoderState = 0;
        _utf8DecoderCodePoint = 0;
        _initialFrame = frame;
    }
    // _frame is the working state that the extended-header and payload readers update.
    _frame = frame;

    if (frame.headerExtraLength != 0) {
        _state = FrameExtendedHeader;
    } else {
        // Here the length is already final, so the size limit can be checked now. Extended lengths
        // are checked after they are read.
        if (!payloadLengthKnown(error)) return -1;
        if (length7 != 0) {
            _state = FramePayload;
        } else {
            _state = FrameHeader;
            // A zero-length frame, such as an empty ping or an empty final continuation, completes
            // at once.
            if (!processFramesAndDelegate(error)) return -1;
        }
    }
    // Exactly the two fixed header bytes are consumed.
    return 2;
}

std::int64_t SkelvWebSocketDriver::readFrameExtendedHeader(const std::uint8_t* bytes, std::size_t length,
                                                           SkelvWebSocketError* error) {
    const auto extra = static_cast<std::size_t>(_frame.headerExtraLength);
    // Nothing is consumed until the whole extension has arrived.
    if (length < extra) return 0;
    if (_frame.payloadLength == 126) {
        // The marker 126 means a 16-bit length follows.
        _frame.payloadLength = readBigEndian(bytes, 2);
    } else if (_frame.payloadLength == 127) {
        _frame.payloadLength = readBigEndian(bytes, 8);
        if (_frame.payloadLength >> 63) {
            // RFC 6455 section 5.2: the most significant bit of a 64-bit length must be 0.
            *error = SkelvWebSocketError::make(1002, "Invalid frame payload length");
            return -1;
        }
    }
    _frame.payloadRemainingLength = _frame.payloadLength;
    if (_frame.masked) {
        // The mask key takes the last four bytes of the extension, after any length bytes.
        std::memcpy(_frame.maskKey.data(), bytes + extra - 4, 4);
        _frame.maskOffset = 0;
    }
    if (!payloadLengthKnown(error)) return -1;
    if (_frame.payloadLength != 0) {
        _state = FramePayload;
    } else {
        _state = FrameHeader;
        if (!processFramesAndDelegate(error)) return -1;
    }
    // Returns the number of extension bytes, from 0 to 12.
    return static_cast<std::int64_t>(extra);
}

// Fails when the limit is set (0 means no limit) and this frame would push the buffered message
// past it. With a limit of 1000, 600 buffered bytes and a 500-byte frame, the total is 1100 and
// the result is 1009. Testing the length alone first keeps a length near 2^63 from being added to
// the buffered size.
bool SkelvWebSocketDriver::payloadLengthKnown(SkelvWebSocketError* error) {
    // The announced length alone may not make us allocate past the limit.
    if (!_frame.control && _maxMessageLength != 0 &&
        (_frame.payloadLength > _maxMessageLength ||
         _messageBuffer.size() + _frame.payloadLength > _maxMessageLength)) {
        *error = SkelvWebSocketError::make(1009, "Message too big");
        return false;
    }
    return true;
}

// A data frame counts as compressed when it or the first frame of its message has RSV1 set.
// Continuations with RSV1 are already refused, so the message's first frame decides.
bool SkelvWebSocketDriver::isCompressed(const SkelvWebSocketFrame& frame) const {
    return _pmdEnabled && !frame.control && (frame.rsv1 || (_initialFrame && _initialFrame->rsv1));
}

// Decodes only the bytes appended since from, keeping decoder state across chunks and frames, so a
// code point split between frames decodes correctly. At message end the decoder must be in the
// accept state: text ending in the lone byte C3 fails.
bool SkelvWebSocketDriver::validateText(std::size_t from, bool messageComplete, SkelvWebSocketError* error) {
    if (_frame.control || _frame.opcode != SkelvWebSocketOpCodeText) return true;
    if (from < _messageBuffer.size()) {
        SkelvWebSocketUTF8DecoderDecodeBytes(&_utf8DecoderState, &_utf8DecoderCodePoint,
                                             _messageBuffer.data() + from, _messageBuffer.size() - from);
    }
    if (_utf8DecoderState == SkelvWebSocketUTF8Reject ||
        (messageComplete && _utf8DecoderState != SkelvWebSocketUTF8Accept)) {
        *error = SkelvWebSocketError::make(1007, "Invalid UTF-8");
        return false;
    }
    return true;
}

std::int64_t SkelvWebSocketDriver::readFramePayload(const std::uint8_t* bytes, std::size_t length,
                                                    SkelvWebSocketError* error) {
    // Consumes as much of the remaining payload as this call offers. With 1000 bytes left and 300
    // offered, n is 300.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(_frame.payloadRemainingLength, length));
    Data& target = _frame.control ? _controlBuffer : _messageBuffer;
    const std::size_t before = target.size();
    // True while none of this frame's payload has been consumed yet.
    const bool firstChunk = _frame.payloadRemainingLength == _frame.payloadLength;
    const bool completesFrame = _frame.payloadRemainingLength == n;
    // Compressed payload never lands in target. The inflater writes its output into
    // _messageBuffer.
    if (isCompressed(_frame)) {
        if (!_inflateStarted) {
            // With server_no_context_takeover, the inflater is reset once at the start of each
            // compressed message, never between its frames.
            if (_pmdServerNoContextTakeover) _inflater->reset();
            _inflateStarted = true;
        }
        // Passes the message size limit on to the inflater before every chunk.
        _inflater->setMaxOutputLength(_maxMessageLength);
        // begin runs at each frame's first chunk. end runs only after the last chunk of the
        // message's final frame.
        if (firstChunk && !_inflater->begin(&_messageBuffer, error)) return -1;
        if (!_inflater->appendBytes(bytes, n, error)) return -1;
        if (completesFrame && _frame.fin && !_inflater->end(error)) return -1;
    } else {
        // Reserves the whole frame once on its first chunk instead of growing per chunk. When a
        // limit is set, payloadLengthKnown has already bounded this size.
        if (firstChunk && target.capacity() < before + _frame.payloadLength) {
            target.reserve(before + static_cast<std::size_t>(_frame.payloadLength));
        }
        target.insert(target.end(), bytes, bytes + n);
    }
    // Checks only the bytes this chunk added, including inflated ones, because before was taken
    // from the same buffer.
    if (!validateText(before, completesFrame && _frame.fin, error)) return -1;
    _frame.payloadRemainingLength -= n;
    // A finished frame returns the reader to headers before delivery, so the next frame's bytes
    // are parsed correctly.
    if (_frame.payloadRemainingLength == 0) {
        _state = FrameHeader;
        if (!processFramesAndDelegate(error)) return -1;
    }
    return static_cast<std::int64_t>(n);
}

bool SkelvWebSocketDriver::processFramesAndDelegate(SkelvWebSocketError* error) {
    // A non-final data frame only waits for more fragments. Control frames always arrive final.
    if (!_frame.fin) return true;
    if (_frame.control) {
        // The payload is moved out and the buffer reset to empty for the next control frame.
        Data payload = std::move(_controlBuffer);
        _controlBuffer = Data();
        switch (_frame.opcode) {
            case SkelvWebSocketOpCodeClose: {
                // 1005 is reported when the close frame carries no status code.
                std::int64_t code = 1005;
                std::optional<std::string> reason;
                // One byte cannot hold the two-byte status code.
                if (payload.size() == 1) {
                    *error = SkelvWebSocketError::make(1002, "Invalid close payload");
                    return false;
                }
                if (payload.size() >= 2) {
                    code = static_cast<std::int64_t>(readBigEndian(payload.data(), 2));
                    if (!SkelvWebSocketCloseCodeIsValid(code)) {
                        *error = SkelvWebSocketError::make(1002, "Invalid close code");
                        return false;
                    }
                    if (payload.size() > 2) {
                        if (!SkelvWebSocketUTF8IsValid(payload.data() + 2, payload.size() - 2)) {
                            *error = SkelvWebSocketError::make(1002, "Invalid close reason; must be UTF-8");
                            return false;
                        }
                        // The reason is copied into a string only after it passes the UTF-8 check.
                        reason.emplace(payload.begin() + 2, payload.end());
                    }
                }
                // No close frame is sent back here. The delegate receives the code and reason and
                // decides how to answer.
                _closeReceived = true;
                if (_delegate) _delegate->didCloseWithCode(*this, code, std::move(reason));
                return true;
            }
            case SkelvWebSocketOpCodePing:
                // No pong is sent automatically. The delegate receives the ping payload.
                if (_delegate) _delegate->didReceivePing(*this, std::move(payload));
                return true;
            case SkelvWebSocketOpCodePong:
                if (_delegate) _delegate->didReceivePong(*this, std::move(payload));
                return true;
            default:
                return true;
        }
    }
    // A compressed message whose last frame is empty still needs the stripped tail.
    if (_frame.payloadLength == 0 && isCompressed(_frame)) {
        // The inflater gets a begin and end with no new bytes, so output from the earlier frames
        // is completed and then checked from before.
        const std::size_t before = _messageBuffer.size();
        if (!_inflateStarted) {
            if (_pmdServerNoContextTakeover) _inflater->reset();
            _inflateStarted = true;
        }
        _inflater->setMaxOutputLength(_maxMessageLength);
        if (!_inflater->begin(&_messageBuffer, error) || !_inflater->end(error)) return false;
        if (!validateText(before, true, error)) return false;
    } else if (_frame.payloadLength == 0 && !validateText(_messageBuffer.size(), true, error)) {
        // An empty uncompressed final frame decodes nothing new, but still fails when the message
        // ended mid-sequence.
        return false;
    }
    // The type comes from the first frame. Message state is cleared before the delegate runs, so
    // the next message starts fresh.
    const bool isText = _initialFrame->opcode == SkelvWebSocketOpCodeText;
    _initialFrame.reset();
    _utf8DecoderState = 0;
    _utf8DecoderCodePoint = 0;
    SkelvWebSocketMessage message{isText, std::move(_messageBuffer)};
    // The moved-from buffer is reassigned, so it is certainly empty for the next message.
    _messageBuffer = Data();
    if (_delegate) _delegate->didReceiveMessage(*this, std::move(message));
    return true;
}

// --- Writer ---------------------------------------------------------------------------------------

void SkelvWebSocketDriver::sendText(std::string_view text) {
    // Outgoing text is sent as given, without a UTF-8 check.
    writeMessageWithOpCode(SkelvWebSocketOpCodeText, {reinterpret_cast<const std::uint8_t*>(text.data()),
                                                      text.size()});
}
void SkelvWebSocketDriver::sendBinary(std::span<const std::uint8_t> data) {
    writeMessageWithOpCode(SkelvWebSocketOpCodeBinary, data);
}
void SkelvWebSocketDriver::sendPing(std::span<const std::uint8_t> data) {
    writeMessageWithOpCode(SkelvWebSocketOpCodePing, data);
}
void SkelvWebSocketDriver::sendPong(std::span<const std::uint8_t> data) {
    writeMessageWithOpCode(SkelvWebSocketOpCodePong, data);
}

// The code goes first, big-endian, then the reason bytes: 1000 gives 0x03 0xE8.
void SkelvWebSocketDriver::sendCloseCode(std::int64_t code, std::optional<std::string_view> reason) {
    Data payload;
    payload.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(code & 0xFF));
    if (reason) payload.insert(payload.end(), reason->begin(), reason->end());
    writeMessageWithOpCode(SkelvWebSocketOpCodeClose, payload);
}

// Each call writes one final frame whose header is at most 14 bytes: 2 fixed bytes, 8 length bytes
// and a 4-byte mask key.
void SkelvWebSocketDriver::writeMessageWithOpCode(std::uint8_t opcode, std::span<const std::uint8_t> data) {
    std::uint8_t header[14];
    std::size_t headerLength = 2;
    header[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    // Holds the deflated copy. Control frames and empty messages are never compressed.
    Data compressed;
    // Before the handshake answer no deflater exists yet: such early messages go out plain.
    if (_pmdEnabled && _deflater && !SkelvWebSocketOpCodeIsControl(opcode) && !data.empty()) {
        // With client_no_context_takeover, each message starts from a reset deflater, which begin
        // then sets up again with an empty window.
        if (_pmdClientNoContextTakeover) _deflater->reset();
        // A quarter of the input is only a first guess; appendBytes grows the vector as needed.
        compressed.reserve((data.size() + 3) / 4);
        SkelvWebSocketError error;
        if (!_deflater->begin(&compressed, &error) || !_deflater->appendBytes(data.data(), data.size(), &error) ||
            !_deflater->end(&error)) {
            // Nothing is written for a message that failed to compress. The deflater is reset so a
            // later message starts a new stream.
            failWithError(error);
            _deflater->reset();
            return;
        }
        // From here on, data refers to the compressed bytes, and RSV1 marks the message as
        // compressed.
        data = compressed;
        header[0] |= 0x40;
    }
    const std::uint64_t length = data.size();
    // Lengths below 126 fit the 7-bit field, lengths up to 65535 take 2 bytes and larger ones 8.
    // For example, 300 becomes 126, 0x01, 0x2C.
    if (length < 126) {
        header[1] = static_cast<std::uint8_t>(length);
    } else if (length <= 0xFFFF) {
        header[1] = 126;
        header[2] = static_cast<std::uint8_t>(length >> 8);
        header[3] = static_cast<std::uint8_t>(length);
        headerLength = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
        headerLength = 10;
    }
    // The mask bit is always set, because client frames must be masked.
    header[1] |= 0x80;
    std::uint8_t* key = header + headerLength;
    randomBytes(key, 4);
    headerLength += 4;
    // Plain data is masked into _scratch so the caller's bytes stay unchanged. Compressed bytes
    // belong to this call and are masked in place.
    if (compressed.empty() && !data.empty()) {
        _scratch.resize(data.size());
        SkelvWebSocketMask(_scratch.data(), data.data(), data.size(), key);
        data = _scratch;
    } else if (!data.empty()) {
        SkelvWebSocketMask(compressed.data(), compressed.data(), compressed.size(), key);
    }
    // Without a delegate, the frame is built and then dropped.
    if (!_delegate) return;
    _delegate->write(*this, {header, headerLength});
    if (!data.empty()) _delegate->write(*this, data);
    if (_scratch.capacity() > (1u << 20)) Data().swap(_scratch);  // keep no 16 MiB scratch for ever
}

void SkelvWebSocketDriver::failWithErrorCode(std::int64_t code, std::string_view reason) {
    failWithError(SkelvWebSocketError::make(code, reason));
}

// _failed stops execute from consuming any more input. The delegate hears of each failure passed
// here.
void SkelvWebSocketDriver::failWithError(const SkelvWebSocketError& error) {
    _failed = true;
    if (_delegate) _delegate->didFailWithError(*this, error);
}

}  // namespace skelv
