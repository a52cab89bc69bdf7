/*
 * Checks SkelvWebSocketDriver through the Harness from DriverTestSupport, which feeds server bytes
 * into a driver and records its callbacks as short strings such as "open", "text hi", "binary 5"
 * or "fail 1002 Invalid opcode". The handshake tests cover the request the driver writes, how it
 * validates the server's reply and what permessage-deflate parameters it agrees to. The frame
 * tests cover the order of protocol checks, close frames, fragmentation, length forms and the
 * message size limit, and the deflate tests decode ServerDeflater output with and without context
 * takeover. Further tests show that a stream gives the same events however it is split, parse the
 * client's masked frames back and check the mask and UTF-8 helpers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DriverTestSupport.hpp"
#include "websocket/SkelvWebSocketInflater.hpp"
#include "websocket/SkelvWebSocketUTF8Decoder.hpp"

namespace skelv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Builds a driver, feeds the server's reply with the given extensions header followed by the
// frames, and returns every event; the first is "open" when the handshake is accepted.
std::vector<std::string> openAndFeed(const Bytes& afterHandshake, std::string_view extensions = "permessage-deflate",
                                     bool deflate = true) {
    Harness h("ws://127.0.0.1:9000/chat", deflate);
    h.feed(h.response(extensions) + afterHandshake);
    return h.recorder.events;
}

// --- Opening handshake ---------------------------------------------------------------------------

TEST(DriverHandshake, RequestFieldsInOrder) {
    // The request keeps the query in its target, writes its fields in a fixed order in one write,
    // and offers permessage-deflate with client_max_window_bits when deflate is on; the key is 24
    // base64 characters.
    Harness h("ws://h:8080/p?q=1");
    const std::string key = h.driver->handshakeSecKey();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(h.request(), "GET /p?q=1 HTTP/1.1\r\n"
                           "Host: h:8080\r\n"
                           "Connection: upgrade\r\n"
                           "Upgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: " + key + "\r\n"
                           "Origin: http://h:8080\r\n"
                           "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n");
    EXPECT_EQ(h.recorder.writes, 1);
}

// Origin uses http for ws and https for wss or https, the port appears only when the URL gives
// one, an empty path becomes "/", and IPv6 brackets are kept.
TEST(DriverHandshake, HostAndOriginFromUrl) {
    struct Row { const char* url; const char* host; const char* origin; const char* target; };
    const Row rows[] = {
        {"ws://h:8080/p", "h:8080", "http://h:8080", "/p"},
        {"wss://h", "h", "https://h", "/"},
        {"https://h:443/x", "h:443", "https://h:443", "/x"},
        {"ws://[::1]:9/", "[::1]:9", "http://[::1]:9", "/"},
    };
    for (const auto& row : rows) {
        Harness h(row.url);
        const auto req = h.request();
        EXPECT_THAT(req, HasSubstr(std::string("GET ") + row.target + " HTTP/1.1\r\n")) << row.url;
        EXPECT_THAT(req, HasSubstr(std::string("\r\nHost: ") + row.host + "\r\n")) << row.url;
        EXPECT_THAT(req, HasSubstr(std::string("\r\nOrigin: ") + row.origin + "\r\n")) << row.url;
    }
}

// A caller field with a default's name replaces it (Origin), others are appended, and CR and LF
// are removed from values so "a\r\nInjected: 1" stays on one field line. With deflate off no
// extensions field is sent at all.
TEST(DriverHandshake, CallerFieldsReplaceOrAddAndCannotInjectLines) {
    Harness h("ws://h/", false,
              {{"Origin", "http://other"}, {"Sec-WebSocket-Protocol", "chat"}, {"X-Evil", "a\r\nInjected: 1"}});
    const auto req = h.request();
    EXPECT_THAT(req, HasSubstr("\r\nOrigin: http://other\r\n"));
    EXPECT_EQ(req.find("Origin: http://h"), std::string::npos);
    EXPECT_THAT(req, HasSubstr("\r\nSec-WebSocket-Protocol: chat\r\n"));
    EXPECT_THAT(req, HasSubstr("\r\nX-Evil: aInjected: 1\r\n"));
    EXPECT_EQ(req.find("Sec-WebSocket-Extensions"), std::string::npos);  // no offer when switched off
}

// The base64 cases cover each padding form: 1 byte gives two '=', 2 bytes give one, and 6 bytes
// give none.
TEST(DriverHandshake, AcceptValueOfTheRfcSample) {
    EXPECT_EQ(SkelvWebSocketDriver::acceptHeaderForKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(SkelvWebSocketDriver::base64EncodedData(bytesOf("")), "");
    EXPECT_EQ(SkelvWebSocketDriver::base64EncodedData(bytesOf("f")), "Zg==");
    EXPECT_EQ(SkelvWebSocketDriver::base64EncodedData(bytesOf("fo")), "Zm8=");
    EXPECT_EQ(SkelvWebSocketDriver::base64EncodedData(bytesOf("foobar")), "Zm9vYmFy");
}

// Every row feeds one complete response head and must produce exactly one event, the expected one.
TEST(DriverHandshake, ResponseChecks) {
    struct Row {
        const char* name;
        std::function<std::string(const Harness&)> response;
        std::string expected;  // first event
    };
    // Builds the status line, Upgrade, optionally the correct accept value for this harness's key,
    // the extra fields and the blank line.
    auto head = [](const Harness& h, std::string status, std::string fields, bool accept = true) {
        return "HTTP/1.1 " + status + "\r\nUpgrade: websocket\r\n" +
               (accept ? "Sec-WebSocket-Accept: " + h.accept() + "\r\n" : "") + fields + "\r\n";
    };
    const Row rows[] = {
        {"accepted", [&](auto& h) { return head(h, "101 Switching Protocols", ""); }, "open"},
        {"field names ignore case", [&](auto& h) {
             // Field names match regardless of case.
             return "HTTP/1.1 101 OK\r\nsec-websocket-accept: " + h.accept() + "\r\n\r\n"; }, "open"},
        {"status 200", [&](auto& h) { return head(h, "200 OK", ""); }, "fail 2 Handshake failed"},
        {"status 301", [&](auto& h) { return head(h, "301 Moved", "Location: /x\r\n"); }, "fail 2 Handshake failed"},
        {"accept missing", [&](auto& h) { return head(h, "101 X", "", false); },
         "fail 2 Invalid Sec-WebSocket-Accept"},
        {"accept wrong", [&](auto& h) { return head(h, "101 X", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", false); },
         "fail 2 Invalid Sec-WebSocket-Accept"},
        {"version 13", [&](auto& h) { return head(h, "101 X", "Sec-WebSocket-Version: 13\r\n"); }, "open"},
        {"version 8", [&](auto& h) { return head(h, "101 X", "Sec-WebSocket-Version: 8\r\n"); },
         "fail 2 Invalid Sec-WebSocket-Version"},
        {"unrequested subprotocol", [&](auto& h) { return head(h, "101 X", "Sec-WebSocket-Protocol: chat\r\n"); },
         "fail 2 Invalid Sec-WebSocket-Protocol"},
        {"garbage status line", [&](auto&) { return std::string("HTTX 101\r\n\r\n"); },
         "fail 2 HTTP headers found CRLFCRLF but not complete"},
        {"field without colon", [&](auto& h) { return head(h, "101 X", "Bogus\r\n"); },
         "fail 2 HTTP headers found CRLFCRLF but not complete"},
        {"server window 16", [&](auto& h) {
             // 16 is above the largest window size of 15 bits.
             return head(h, "101 X", "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=16\r\n"); },
         "fail 2 permessage-deflate could not negotiate parameters"},
        {"client window 7", [&](auto& h) {
             return head(h, "101 X", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=7\r\n"); },
         "fail 2 permessage-deflate could not negotiate parameters"},
        {"client window 8 (zlib cannot write it)", [&](auto& h) {
             // A client window of 8 bits is refused even though 9 is accepted in
             // NegotiatedDeflateParameters.
             return head(h, "101 X", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=8\r\n"); },
         "fail 2 permessage-deflate could not negotiate parameters"},
        {"window not a number", [&](auto& h) {
             return head(h, "101 X", "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=x\r\n"); },
         "fail 2 permessage-deflate could not negotiate parameters"},
        {"unknown parameter ignored", [&](auto& h) {
             // Unknown extension parameters do not fail the handshake.
             return head(h, "101 X", "Sec-WebSocket-Extensions: permessage-deflate; foo=bar\r\n"); }, "open"},
    };
    // Each row needs its own harness because the accept value depends on that driver's random key.
    for (const auto& row : rows) {
        Harness h;
        h.feed(bytesOf(row.response(h)));
        ASSERT_FALSE(h.recorder.events.empty()) << row.name;
        EXPECT_EQ(h.recorder.events.front(), row.expected) << row.name;
        EXPECT_EQ(h.recorder.events.size(), 1u) << row.name;
    }
}

// The offer is split at commas, so the server may pick any listed subprotocol, and protocol()
// reports the one it picked.
TEST(DriverHandshake, SubprotocolChosenFromCommaSeparatedOffer) {
    Harness h("ws://h/", true, {{"Sec-WebSocket-Protocol", "chat, superchat"}});
    h.feed(h.response("", "Sec-WebSocket-Protocol: superchat\r\n"));
    EXPECT_THAT(h.recorder.events, ElementsAre("open"));
    EXPECT_EQ(h.driver->protocol(), "superchat");
}

// Window bits are reported negative, and the defaults are -11 for the client and -15 for the
// server. A quoted value such as "9" is accepted, and an unknown extension name leaves deflate off
// with the defaults.
TEST(DriverHandshake, NegotiatedDeflateParameters) {
    struct Row { const char* extensions; bool on; int client; int server; bool clientNoCtx; bool serverNoCtx; };
    const Row rows[] = {
        {"", false, -11, -15, false, false},
        {"permessage-deflate", true, -11, -15, false, false},
        {"permessage-deflate; server_max_window_bits=15", true, -11, -15, false, false},
        {"permessage-deflate; server_max_window_bits=10", true, -11, -10, false, false},
        {"permessage-deflate; server_max_window_bits=12; client_max_window_bits=12", true, -12, -12, false, false},
        {"permessage-deflate;client_max_window_bits=\"9\"; client_no_context_takeover", true, -9, -15, true, false},
        {"permessage-deflate; server_no_context_takeover", true, -11, -15, false, true},
        {"x-webkit-deflate-frame", false, -11, -15, false, false},
    };
    for (const auto& row : rows) {
        Harness h;
        h.feed(h.response(row.extensions));
        EXPECT_THAT(h.recorder.events, ElementsAre("open")) << row.extensions;
        EXPECT_EQ(h.driver->pmdEnabled(), row.on) << row.extensions;
        EXPECT_EQ(h.driver->pmdClientWindowBits(), row.client) << row.extensions;
        EXPECT_EQ(h.driver->pmdServerWindowBits(), row.server) << row.extensions;
        EXPECT_EQ(h.driver->pmdClientNoContextTakeover(), row.clientNoCtx) << row.extensions;
        EXPECT_EQ(h.driver->pmdServerNoContextTakeover(), row.serverNoCtx) << row.extensions;
    }
}

// A server that accepts deflate the client never offered fails the handshake.
TEST(DriverHandshake, DeflateNotOfferedButAccepted) {
    Harness h("ws://h/", false);
    h.feed(h.response("permessage-deflate"));
    EXPECT_THAT(h.recorder.events, ElementsAre("fail 2 permessage-deflate could not negotiate parameters"));
}

// Fed one byte at a time, the driver consumes nothing until the last byte of the head arrives and
// then consumes the whole head at once.
TEST(DriverHandshake, WaitsForTheEndOfTheHeadWithinItsBound) {
    Harness h;
    const Bytes response = h.response();
    for (std::size_t i = 0; i + 1 < response.size(); ++i) {
        h.feed({response[i]});
        ASSERT_EQ(h.consumed, 0u) << i;
    }
    EXPECT_TRUE(h.recorder.events.empty());
    h.feed({response.back()});
    EXPECT_THAT(h.recorder.events, ElementsAre("open"));
    EXPECT_EQ(h.consumed, response.size());

    Harness waiting;
    // 16383 bytes without a blank line only wait; the 16384th byte fails.
    waiting.feed(Bytes(16383, 'a'));
    EXPECT_TRUE(waiting.recorder.events.empty());
    waiting.feed({'a'});
    EXPECT_THAT(waiting.recorder.events, ElementsAre("fail 2 HTTP headers did not finish after reading 16384 bytes"));
    waiting.feed(bytesOf("\r\n\r\n"));  // a failed driver reads nothing more
    EXPECT_EQ(waiting.recorder.events.size(), 1u);
}

// Bytes after the head in the same read are parsed as frames straight away.
TEST(DriverHandshake, FrameInTheSameReadAsTheHead) {
    Harness h;
    h.feed(h.response() + textFrame("hi"));
    EXPECT_THAT(h.recorder.events, ElementsAre("open", "text hi"));
}

// --- Frame reader ----------------------------------------------------------------------------------

TEST(DriverFrames, ChecksInOrderWithTheirTexts) {
    // The rows follow the reader's check order: opcode, then fin and reserved bits for control
    // frames, control frame size, continuation rules, reserved bits on data, masking, length, then
    // UTF-8. The frame fields used here are opcode, payload, fin, reserved bits, masked flag and
    // length form.
    struct Row { const char* name; Bytes bytes; std::string extensions; std::string expected; };
    const Bytes x = bytesOf("x");
    // The "announced length" row declares 2^32 + 1 bytes, so the limit fails it with 1009 from the
    // header alone, while a set top bit in a 64-bit length fails with 1002. The 0xC0 text fails
    // even in a non-final frame, but the cut-off character fails only when its final frame ends.
    const Row rows[] = {
        {"reserved opcode 3", frame({3, x}), "", "fail 1002 Invalid opcode"},
        {"reserved opcode 11", frame({11, x}), "", "fail 1002 Invalid opcode"},
        {"opcode check before fin check", frame({0xB, x, false}), "", "fail 1002 Invalid opcode"},
        {"ping not final", frame({9, x, false}), "", "fail 1002 Control frames must be final"},
        {"ping with rsv1", frame({9, x, true, 0x40}), "permessage-deflate", "fail 1002 Control frames must not use reserved bits"},
        {"close with rsv3", frame({8, {}, true, 0x10}), "", "fail 1002 Control frames must not use reserved bits"},
        {"ping 126 bytes", frame({9, Bytes(126, 'p')}), "", "fail 1002 Control frames payload must < 126"},
        {"orphan continuation", frame({0, x}), "", "fail 1002 Data continuation frames must follow an initial data frame"},
        {"new message inside a message", textFrame("a", false) + textFrame("b"), "",
         "fail 1002 Data frames must not follow an initial data frame unless continuations"},
        {"rsv1 without deflate", frame({1, x, true, 0x40}), "",
         "fail 1002 Data frames must only use rsv1 bit if permessage-deflate extension is on"},
        {"rsv2 on data", frame({2, x, true, 0x20}), "", "fail 1002 Data frames must never use rsv2 or rsv3 bits"},
        {"rsv3 on data", frame({2, x, true, 0x10}), "permessage-deflate", "fail 1002 Data frames must never use rsv2 or rsv3 bits"},
        {"masked from server", frame({1, x, true, 0, true}), "", "fail 1002 Frames must never be masked from server"},
        {"64-bit length with top bit", Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}, "",
         "fail 1002 Invalid frame payload length"},
        {"announced length over the limit", Bytes{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}, "", "fail 1009 Message too big"},
        {"invalid utf-8 at once", frame({1, Bytes{0xC0}, false}), "", "fail 1007 Invalid UTF-8"},
        {"text ends inside a character", frame({1, Bytes{0xE2, 0x82}}), "", "fail 1007 Invalid UTF-8"},
        {"empty text", frame({1, {}}), "", "text "},
    };
    // Reading stops after the first failure, so each row yields exactly "open" plus one event.
    for (const auto& row : rows) {
        const auto events = openAndFeed(row.bytes, row.extensions);
        ASSERT_EQ(events.size(), 2u) << row.name << ": " << ::testing::PrintToString(events);
        EXPECT_EQ(events[1], row.expected) << row.name;
    }
}

// An empty close payload reports 1005, a one-byte payload is invalid, and only the codes in the
// second list are accepted.
TEST(DriverFrames, CloseFrames) {
    // The code is written big-endian in two bytes, followed by the reason.
    auto closeFrame = [](int code, Bytes reason = {}) {
        return frame({8, Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)} + reason});
    };
    EXPECT_EQ(openAndFeed(frame({8, {}})).back(), "close 1005");
    EXPECT_EQ(openAndFeed(frame({8, Bytes{3}})).back(), "fail 1002 Invalid close payload");
    for (int code : {999, 1004, 1005, 1006, 1012, 2999, 5000, 65535}) {
        EXPECT_EQ(openAndFeed(closeFrame(code)).back(), "fail 1002 Invalid close code") << code;
    }
    for (int code : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) {
        EXPECT_EQ(openAndFeed(closeFrame(code)).back(), "close " + std::to_string(code)) << code;
    }
    EXPECT_EQ(openAndFeed(closeFrame(1001, bytesOf("bye"))).back(), "close 1001 bye");
    EXPECT_EQ(openAndFeed(closeFrame(1000, Bytes{0xC3, 0x28})).back(), "fail 1002 Invalid close reason; must be UTF-8");
    // Nothing after a close frame is read.
    EXPECT_EQ(openAndFeed(closeFrame(1000) + textFrame("late")).back(), "close 1000");
}

// Pings and pongs between fragments are delivered right away, and a character split across
// fragments as E2 then 82 AC is valid. Binary fragments of 3, 0 and 2 bytes join into one 5-byte
// message, and a character still unfinished when the message ends fails with 1007.
TEST(DriverFrames, FragmentsPingsAndUtf8AcrossFragments) {
    const Bytes stream = frame({1, Bytes{'a', 0xE2}, false}) + frame({9, bytesOf("p")}) +
                         frame({0, Bytes{0x82, 0xAC}, false}) + frame({10, bytesOf("q")}) + frame({0, bytesOf("z")});
    EXPECT_THAT(openAndFeed(stream), ElementsAre("open", "ping p", "pong q", "text a\u20acz"));
    EXPECT_THAT(openAndFeed(frame({2, Bytes(3, 0), false}) + frame({0, {}, false}) + frame({0, Bytes(2, 0)})),
                ElementsAre("open", "binary 5"));
    EXPECT_THAT(openAndFeed(frame({1, Bytes{0xE2, 0x82}, false}) + frame({0, {}})),
                ElementsAre("open", "fail 1007 Invalid UTF-8"));
}

// A 5-byte payload written in the 64-bit length form is still accepted, and 70000 bytes need the
// 64-bit form.
TEST(DriverFrames, LengthFormsAndLimits) {
    EXPECT_THAT(openAndFeed(frame({2, Bytes(5), true, 0, false, 127})), ElementsAre("open", "binary 5"));
    EXPECT_THAT(openAndFeed(frame({2, Bytes(70000)})), ElementsAre("open", "binary 70000"));

    Harness h;
    h.driver->setMaxMessageLength(100);
    h.feed(h.response() + frame({2, Bytes(60), false}));
    EXPECT_THAT(h.recorder.events, ElementsAre("open"));
    // 60 plus 41 is 101, over the limit of 100, so the failure comes as soon as the second
    // fragment arrives.
    h.feed(frame({0, Bytes(41)}));  // the reassembled message would pass the limit
    EXPECT_THAT(h.recorder.events, ElementsAre("open", "fail 1009 Message too big"));

    Harness exact;
    exact.driver->setMaxMessageLength(100);
    // 60 plus 40 is exactly 100, which the limit still allows.
    exact.feed(exact.response() + frame({2, Bytes(60), false}) + frame({0, Bytes(40)}));
    EXPECT_THAT(exact.recorder.events, ElementsAre("open", "binary 100"));
}

// --- permessage-deflate --------------------------------------------------------------------------

TEST(DriverDeflate, RfcSampleWholeAndByteByByte) {
    // A single compressed text frame with rsv1 set; fed whole, in two fragments or one byte at a
    // time it must give the same text.
    const Bytes hello = {0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
    EXPECT_THAT(openAndFeed(hello), ElementsAre("open", "text Hello"));
    // The same message in two fragments (RFC 7692 section 7.2.3.1).
    EXPECT_THAT(openAndFeed(Bytes{0x41, 0x03, 0xf2, 0x48, 0xcd, 0x80, 0x04, 0xc9, 0xc9, 0x07, 0x00}),
                ElementsAre("open", "text Hello"));
    Harness h;
    h.feed(h.response());
    for (auto b : hello) h.feed({b});
    EXPECT_THAT(h.recorder.events, ElementsAre("open", "text Hello"));
}

// Four compressed messages, each split over three frames with rsv1 only on the first; with context
// takeover later messages may refer back to earlier ones, and both modes must decode all four,
// which gives 5 events with "open".
TEST(DriverDeflate, ContextTakeoverAndNoContextTakeover) {
    for (bool noContext : {false, true}) {
        ServerDeflater server;
        Bytes stream;
        for (int i = 0; i < 4; ++i) {
            const auto text = bytesOf("message number " + std::to_string(i) + " repeats message number");
            const auto z = server.compress(text, noContext);
            // Split the compressed payload over three fragments.
            const auto a = Bytes(z.begin(), z.begin() + 2), b = Bytes(z.begin() + 2, z.begin() + 4),
                       c = Bytes(z.begin() + 4, z.end());
            stream = stream + frame({1, a, false, 0x40}) + frame({0, b, false}) + frame({0, c});
        }
        const auto events = openAndFeed(stream, noContext ? "permessage-deflate; server_no_context_takeover"
                                                           : "permessage-deflate");
        ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
        EXPECT_EQ(events[4], "text message number 3 repeats message number");
    }
}

// The repeat lies 20000 bytes back, more than a 14-bit window of 16384 bytes holds, so decoding
// needs the full 15-bit window when the server states none.
TEST(DriverDeflate, UnstatedServerWindowMeansFifteenBits) {
    // Far back-references: a block of noise repeated 20 KiB later.
    Bytes noise(20000);
    std::uint32_t x = 1;
    // Fills the block from a fixed recurrence so every run compresses the same bytes.
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    ServerDeflater server(15);
    const auto z = server.compress(noise + noise);
    Harness h;
    h.feed(h.response("permessage-deflate") + frame({2, z, true, 0x40}));
    EXPECT_THAT(h.recorder.events, ElementsAre("open", "binary 40000"));
}

TEST(DriverDeflate, FinalBlockEndsAStreamWithoutLosingLaterMessages) {
    // Some senders end each message with a BFINAL block (RFC 7692 section 7.2.3.4).
    ServerDeflater server;
    // Z_FINISH ends each message with a final block, so the driver must start a fresh stream for
    // the next message.
    auto finished = [&](std::string_view s) {
        auto z = server.compress(bytesOf(s), false, Z_FINISH);
        return frame({1, z, true, 0x40});
    };
    EXPECT_THAT(openAndFeed(finished("first") + finished("second")), ElementsAre("open", "text first", "text second"));
}

// Bytes that do not inflate fail with 1002. 4 MiB of one byte compresses small but inflates past
// the 1 MiB limit, so the limit applies to inflated size and fails with 1009.
TEST(DriverDeflate, FaultsAndBombs) {
    EXPECT_THAT(openAndFeed(frame({2, Bytes{0xFF, 0xFF, 0xFF}, true, 0x40})),
                ElementsAre("open", "fail 1002 Failed to inflate bytes"));
    ServerDeflater server;
    const auto bomb = server.compress(Bytes(4 << 20, 'a'));
    Harness h;
    h.driver->setMaxMessageLength(1 << 20);
    h.feed(h.response() + frame({2, bomb, true, 0x40}));
    EXPECT_THAT(h.recorder.events, ElementsAre("open", "fail 1009 Message too big"));
    // A compressed message whose last fragment is empty still completes.
    ServerDeflater s2;
    const auto z = s2.compress(bytesOf("tail"));
    // The empty continuation still finishes the compressed message, and the next message decodes
    // on the same stream.
    EXPECT_THAT(openAndFeed(frame({1, z, false, 0x40}) + frame({0, {}}) + frame({1, s2.compress(bytesOf("next")), true, 0x40})),
                ElementsAre("open", "text tail", "text next"));
}

// --- Splitting: the same stream gives the same events however it arrives -------------------------

TEST(DriverSplit, WholeByteByByteAndEverySplitAgree) {
    // Mixes plain, fragmented and compressed messages, a ping between fragments, é split across
    // two fragments, and a closing frame with code 1001 and reason "done".
    ServerDeflater server;
    Bytes frames = textFrame("plain") + frame({2, Bytes(300, 7)}) + frame({1, bytesOf("frag"), false}) +
                   frame({9, bytesOf("ping")}) + frame({0, bytesOf("ment") + Bytes{0xC3}, false}) + frame({0, Bytes{0xA9}});
    frames = frames + frame({1, server.compress(bytesOf("squeezed squeezed squeezed")), true, 0x40});
    frames = frames + frame({2, server.compress(Bytes(1000, 9)), true, 0x40});
    frames = frames + frame({8, Bytes{0x03, 0xE9} + bytesOf("done")});

    Harness whole;
    const Bytes stream = whole.response() + frames;
    whole.feed(stream);
    const auto expected = whole.recorder.events;
    ASSERT_THAT(expected, ElementsAre("open", "text plain", "binary 300", "ping ping", "text fragment\u00e9",
                                      "text squeezed squeezed squeezed", "binary 1000", "close 1001 done"));

    Harness bytewise;
    for (auto b : bytewise.response() + frames) bytewise.feed({b});
    EXPECT_THAT(bytewise.recorder.events, ElementsAreArray(expected));

    // Every cut into two reads, from nothing first to everything first, must give the same events;
    // the response is rebuilt per harness because the key differs.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Harness h;
        const Bytes s = h.response() + frames;  // the key differs per driver
        h.feed(Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut)));
        h.feed(Bytes(s.begin() + static_cast<std::ptrdiff_t>(cut), s.end()));
        ASSERT_THAT(h.recorder.events, ElementsAreArray(expected)) << "cut at " << cut;
    }
}

// --- Writer ----------------------------------------------------------------------------------------

struct Written { std::uint8_t b0; std::uint64_t length; Bytes payload; };

// Reads the 7-bit, 16-bit or 64-bit length, takes the 4-byte key that follows and unmasks the
// payload; the frame must fill the write buffer exactly. A 300-byte payload, for example, carries
// 126 then the two bytes 0x01 0x2C.
Written parseClientFrame(const Bytes& w) {
    Written out{w[0], static_cast<std::uint64_t>(w[1] & 0x7F), {}};
    EXPECT_TRUE(w[1] & 0x80) << "client frames are masked";
    std::size_t pos = 2;
    if (out.length == 126) {
        out.length = (w[2] << 8) | w[3];
        pos = 4;
    } else if (out.length == 127) {
        out.length = 0;
        for (int i = 0; i < 8; ++i) out.length = (out.length << 8) | w[2 + static_cast<std::size_t>(i)];
        pos = 10;
    }
    const std::uint8_t* key = w.data() + pos;
    pos += 4;
    for (std::size_t i = 0; i < out.length; ++i) out.payload.push_back(w[pos + i] ^ key[i % 4]);
    EXPECT_EQ(pos + out.length, w.size());
    return out;
}

// 125 fits the 7-bit field, 126 and 65535 use the 16-bit form, 65536 needs the 64-bit form; 0x82
// is FIN with the binary opcode.
TEST(DriverWriter, LengthFormsAndMasking) {
    struct Row { std::size_t size; std::uint8_t code; };
    for (const Row& row : {Row{0, 0}, Row{125, 125}, Row{126, 126}, Row{65535, 126}, Row{65536, 127}}) {
        Harness h("ws://h/", false);
        h.feed(h.response(""));
        h.recorder.written.clear();
        Bytes payload(row.size);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        h.driver->sendBinary(payload);
        EXPECT_EQ(h.recorder.written[1] & 0x7F, row.code) << row.size;
        const auto f = parseClientFrame(h.recorder.written);
        EXPECT_EQ(f.b0, 0x82);
        EXPECT_EQ(f.payload, payload) << row.size;
    }
}

// The first byte is FIN plus the opcode: 0x81 text, 0x89 ping, 0x8A pong, 0x88 close. A close
// payload is the big-endian code followed by the reason, or the code alone when there is no
// reason.
TEST(DriverWriter, SendOperations) {
    Harness h("ws://h/", false);
    h.feed(h.response(""));
    auto sent = [&](auto send) {
        h.recorder.written.clear();
        send();
        return parseClientFrame(h.recorder.written);
    };
    auto f = sent([&] { h.driver->sendText("h\u00e9"); });
    EXPECT_EQ(f.b0, 0x81);
    EXPECT_EQ(f.payload, bytesOf("h\u00e9"));
    f = sent([&] { h.driver->sendPing(bytesOf("p")); });
    EXPECT_EQ(f.b0, 0x89);
    f = sent([&] { h.driver->sendPong(bytesOf("q")); });
    EXPECT_EQ(f.b0, 0x8A);
    f = sent([&] { h.driver->sendCloseCode(1001, "away"); });
    EXPECT_EQ(f.b0, 0x88);
    EXPECT_EQ(f.payload, Bytes({0x03, 0xE9}) + bytesOf("away"));
    f = sent([&] { h.driver->sendCloseCode(1000, std::nullopt); });
    EXPECT_EQ(f.payload, Bytes({0x03, 0xE8}));
}

// With a 9-bit client window agreed, one inflate stream decodes every message in turn, which only
// works if the driver keeps its compression context between messages; 0xC1 is FIN, rsv1 and text.
TEST(DriverWriter, CompressedMessagesRoundTripWithContext) {
    Harness h;
    h.feed(h.response("permessage-deflate; client_max_window_bits=9"));
    z_stream z{};
    inflateInit2(&z, -9);
    for (std::string text : {"a", "hello hello hello hello", "hello hello hello hello", ""}) {
        h.recorder.written.clear();
        h.driver->sendText(text);
        const auto f = parseClientFrame(h.recorder.written);
        if (text.empty()) {
            EXPECT_EQ(f.b0, 0x81) << "empty messages go out plain";
            continue;
        }
        EXPECT_EQ(f.b0, 0xC1);
        ASSERT_GE(f.payload.size(), 1u);
        // The four bytes 00 00 FF FF are appended because the sender strips them from the end of
        // each compressed message.
        Bytes in = f.payload + Bytes{0, 0, 0xFF, 0xFF};
        Bytes out(1000);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
        out.resize(out.size() - z.avail_out);
        EXPECT_EQ(out, bytesOf(text));
    }
    inflateEnd(&z);
}

// Lengths of 0, around 8 and around 32 check that SkelvWebSocketMask gives the plain rule dst[i] =
// src[i] ^ key[i % 4] for every length.
TEST(DriverWriter, MaskMatchesTheByteRule) {
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u}) {
        Bytes src(n);
        for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<std::uint8_t>(i * 13 + 5);
        Bytes dst(n);
        SkelvWebSocketMask(dst.data(), src.data(), n, key);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], src[i] ^ key[i % 4]) << n << " " << i;
    }
}

// --- UTF-8 validator ----------------------------------------------------------------------------------

TEST(DriverUtf8, Validator) {
    // Valid rows cover ASCII, two-byte, four-byte and the highest code point; invalid rows cover
    // values above it, surrogates, overlong forms, a bad lead byte, a lone continuation byte and a
    // truncated sequence.
    struct Row { Bytes bytes; bool valid; };
    const Row rows[] = {
        {bytesOf("plain ascii text longer than eight"), true},
        {{0xCE, 0xBA, 0xE1, 0xBD, 0xB9, 0xCF, 0x83, 0xCE, 0xBC, 0xCE, 0xB5}, true},
        {{0xF0, 0x9F, 0x98, 0x80}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
        {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
        {{0xED, 0xA0, 0x80}, false},  // surrogate
        {{0xC0, 0xAF}, false},  // overlong
        {{0xE0, 0x80, 0xAF}, false},  // overlong
        {{0xF0, 0x80, 0x80, 0xAF}, false},
        {{0xFE}, false},
        {{0x80}, false},
        {{0xE2, 0x82}, false},  // incomplete
    };
    // The bytes are printed on failure so the failing row can be identified.
    for (const auto& row : rows) {
        EXPECT_EQ(SkelvWebSocketUTF8IsValid(row.bytes.data(), row.bytes.size()), row.valid)
            << ::testing::PrintToString(row.bytes);
    }
}

}  // namespace
}  // namespace skelv::test
