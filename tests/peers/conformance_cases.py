"""Situations of the usual WebSocket conformance categories, played against a client in echo mode.

One row per situation: what the server sends and how the client must react.
"""
import random
import zlib

from rawpeer import (BINARY, CLOSE, CONT, PING, PONG, RSV1, RSV2, RSV3, TEXT, Case, Expect, Msg, Pause,
                     Ping, Raw, close_payload, closes, fails, frame, peer)

MIB = 1 << 20
PMD = "permessage-deflate"


def blob(size, seed=1):
    """Compressible bytes whose repeats lie 3000 bytes apart: beyond an 11-bit window, within 12."""
    rnd = random.Random(seed)
    unit = bytes(rnd.getrandbits(8) for _ in range(3000))
    return (unit * (size // 3000 + 1))[:size]


def text(size, seed=1):
    """Valid UTF-8 of exactly `size` bytes with 1- to 4-byte characters, repeating like blob()."""
    rnd = random.Random(seed)
    chars = ["a", "b", " ", "é", "€", "😀", "z", "\n"]
    unit = "".join(rnd.choice(chars) for _ in range(1500)).encode()
    out = (unit * (size // len(unit) + 1))[:size]
    while True:   # cut back to a character boundary, pad with ASCII
        try:
            out.decode()
            break
        except UnicodeDecodeError:
            out = out[:-1]
    return out + b"a" * (size - len(out))


def final_block(data: bytes) -> bytes:
    """A message deflated as a whole stream, ending in a block with BFINAL set."""
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush(zlib.Z_FINISH)


def invalid_utf8(bad: bytes, name: str):
    return Case(f"utf8-invalid-{name}", [Msg(TEXT, b"ok " + bad + b" end", echo=False)],
                fails(1007, "Invalid UTF-8"))


PROTO = "1002"   # readability of the rows below


def cases():
    rows = [
        # ---- framing
        Case("framing-text-length-forms", [Msg(TEXT, text(n, n)) for n in (0, 1, 125, 126, 127, 65535, 65536)]),
        Case("framing-binary-length-forms", [Msg(BINARY, blob(n, n)) for n in (0, 125, 126, 65535, 65536)]),
        Case("framing-chopped-3-bytes", [Msg(TEXT, text(1000)), Msg(BINARY, blob(70000))], chop=3),
        Case("framing-byte-by-byte", [Msg(TEXT, text(300)), Ping(b"p"), Msg(BINARY, b"")], chop=1),
        Case("framing-64-bit-length-top-bit-set", [Raw(frame(BINARY, length=(1 << 63) + 5))],
             closes(1002)),

        # ---- pings and pongs
        Case("ping-payload-0-and-125-then-text",
             [Ping(b""), Ping(bytes(range(125))), Msg(TEXT, b"after pings")]),
        Case("ping-126-bytes", [Raw(frame(PING, b"x" * 126))],
             closes(1002, "Control frames payload must < 126")),
        Case("ping-not-final", [Raw(frame(PING, b"x", fin=False))],
             closes(1002, "Control frames must be final")),
        Case("pong-unsolicited-ignored", [Raw(frame(PONG, b"unasked")), Raw(frame(PONG, b"")),
                                          Msg(TEXT, b"still here")]),

        # ---- reserved bits
        Case("rsv1-data-without-deflate", [Msg(TEXT, b"first"), Pause(), Raw(frame(TEXT, b"x", rsv=RSV1))],
             closes(1002, "Data frames must only use rsv1 bit if permessage-deflate extension is on")),
        Case("rsv2-text", [Msg(TEXT, b"first"), Pause(), Raw(frame(TEXT, b"x", rsv=RSV2))],
             closes(1002, "Data frames must never use rsv2 or rsv3 bits")),
        Case("rsv3-binary-with-deflate", [Raw(frame(BINARY, b"x", rsv=RSV3))],
             closes(1002, "Data frames must never use rsv2 or rsv3 bits"), ext=PMD),
        Case("rsv1-on-ping", [Raw(frame(PING, b"x", rsv=RSV1))],
             closes(1002, "Control frames must not use reserved bits"), ext=PMD),

        # ---- opcodes
        Case("opcode-reserved-data-3", [Msg(TEXT, b"first"), Pause(), Raw(frame(3, b"x"))],
             closes(1002, "Invalid opcode")),
        Case("opcode-reserved-control-11", [Raw(frame(11, b""))], closes(1002, "Invalid opcode")),
        Case("opcode-reserved-15-fragment", [Raw(frame(15, b"x", fin=False))], closes(1002, "Invalid opcode")),

        # ---- fragmentation
        Case("fragments-text-three", [Msg(TEXT, text(5000), split=(1000, 3000))]),
        Case("fragments-empty-pieces", [Msg(TEXT, b"Hello", split=(0, 0, 2, 0))]),
        Case("fragments-ping-between", [Msg(BINARY, blob(2000), split=(10,), ping_between=b"mid"),
                                        Ping(b"after")]),
        Case("fragments-orphan-continuation", [Raw(frame(CONT, b"x"))],
             closes(1002, "Data continuation frames must follow an initial data frame")),
        Case("fragments-new-message-inside-message", [Raw(frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"))],
             closes(1002, "Data frames must not follow an initial data frame unless continuations")),
        Case("fragments-close-inside-message",
             [Raw(frame(TEXT, b"a", fin=False) + frame(CLOSE, close_payload(1001, "going")))],
             peer(1001, "going")),

        # ---- UTF-8
        Case("utf8-valid-all-lengths", [Msg(TEXT, "κόσμε € 😀 \u0800 \uffff \U0010ffff".encode())]),
        Case("utf8-split-inside-code-points",
             [Msg(TEXT, b"\xe2\x82\xac|\xf0\x9f\x98\x80|\xce\xba", split=(1, 4, 3, 2))], chop=1),
        invalid_utf8(b"\xc0\xaf", "c0-overlong"),
        invalid_utf8(b"\xe0\x80\xaf", "overlong-3-byte"),
        invalid_utf8(b"\xed\xa0\x80", "surrogate"),
        invalid_utf8(b"\xf4\x90\x80\x80", "above-10ffff"),
        invalid_utf8(b"\xff", "ff"),
        Case("utf8-truncated-at-end", [Msg(TEXT, b"ab\xe2\x82", echo=False)], fails(1007, "Invalid UTF-8")),
        # Validation works on the fragments as they come, without waiting for the rest.
        Case("utf8-invalid-in-unfinished-message", [Raw(frame(TEXT, b"ab\xc3\x28", fin=False))],
             fails(1007, "Invalid UTF-8")),
        Case("utf8-invalid-in-continuation",
             [Raw(frame(TEXT, "κόσμε".encode(), fin=False) + frame(CONT, b"\xff"))], fails(1007, "Invalid UTF-8")),
        Case("utf8-invalid-in-compressed-text", [Msg(TEXT, b"abc \xed\xbf\xbf", compress=True, echo=False)],
             fails(1007, "Invalid UTF-8"), ext=PMD),

        # ---- close handling
        Case("close-empty-payload", [Raw(frame(CLOSE))], peer(1005, "")),
        Case("close-one-byte-payload", [Raw(frame(CLOSE, b"\x03"))], closes(1002, "Invalid close payload")),
        Case("close-code-only", [Raw(frame(CLOSE, close_payload(1000)))], peer(1000, "")),
        Case("close-reason-123-bytes", [Raw(frame(CLOSE, close_payload(4000, "é" * 61 + "!")))],
             peer(4000, "é" * 61 + "!")),
        Case("close-payload-126-bytes", [Raw(frame(CLOSE, close_payload(1000, "x" * 124)))],
             closes(1002, "Control frames payload must < 126")),
        Case("close-reason-invalid-utf8", [Raw(frame(CLOSE, close_payload(1000, b"\xc3\x28")))],
             closes(1002, "Invalid close reason; must be UTF-8")),
        Case("close-then-data-ignored",
             [Raw(frame(CLOSE, close_payload(1000, "bye")) + frame(TEXT, b"late"))], peer(1000, "bye")),
    ]
    for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999):
        rows.append(Case(f"close-valid-code-{code}", [Raw(frame(CLOSE, close_payload(code, "r")))],
                         peer(code, "r")))
    for code in (0, 999, 1004, 1005, 1006, 1012, 1016, 2999, 5000, 65535):
        rows.append(Case(f"close-invalid-code-{code}", [Raw(frame(CLOSE, close_payload(code)))],
                         closes(1002, "Invalid close code")))

    too_big = Expect("close", 1009, alternatives=(r"fail SkelvWebSocketErrorDomain 1009 .*",))
    rows += [
        # ---- limits
        Case("limit-16-mib-binary", [Msg(BINARY, blob(16 * MIB))], timeout=120),
        Case("limit-8-mib-text-in-64-kib-fragments",
             [Msg(TEXT, text(8 * MIB), split=(65536,) * 127)], timeout=120),
        # Inflates to exactly the limit.
        Case("limit-16-mib-compressed", [Msg(BINARY, blob(16 * MIB, 14), compress=True)], ext=PMD, timeout=120),
        Case("limit-2000-messages-back-to-back",
             [Msg(TEXT if i % 3 else BINARY, b"message %d " % i * (i % 7), compress=bool(i % 2)) for i in range(2000)],
             ext=PMD, timeout=60),
        Case("limit-10000-small-fragments", [Msg(BINARY, blob(100000), split=(10,) * 9999)], timeout=60),
        # Announced lengths past the limit are refused before any payload arrives.
        Case("limit-announced-frame-over-16-mib", [Raw(frame(BINARY, length=16 * MIB + 1))],
             too_big),
        Case("limit-max-message-boundary",
             [Msg(BINARY, blob(1000)), Pause(), Msg(BINARY, blob(1001), echo=False)], too_big,
             args=("--max-message", "1000")),
        Case("limit-fragments-add-up-past-max", [Msg(BINARY, blob(120000), split=(40000, 40000), echo=False)],
             too_big, args=("--max-message", "100000")),
        Case("limit-inflate-bomb", [Msg(BINARY, bytes(24 * MIB), compress=True, echo=False)], too_big,
             ext=PMD, timeout=60),

        # ---- permessage-deflate
        # Without server_max_window_bits the server may use a 15-bit window.
        Case("deflate-default-window-15", [Msg(TEXT, text(100000), compress=True),
                                           Msg(BINARY, blob(100000, 2), compress=True)], ext=PMD,
             expect=Expect("echo", open_line="open deflate=yes")),
        Case("deflate-context-takeover", [Msg(TEXT, text(20000, 3), compress=True),
                                          Msg(TEXT, text(20000, 3), compress=True),
                                          Msg(BINARY, blob(50, 4), compress=True)], ext=PMD),
        Case("deflate-server-no-context-takeover", [Msg(BINARY, blob(9000, 5), compress=True),
                                                    Msg(BINARY, blob(9000, 5), compress=True)],
             ext=PMD + "; server_no_context_takeover"),
        Case("deflate-server-adds-client-no-context-takeover",
             [Msg(TEXT, text(9000, 6), compress=True), Pause(), Msg(TEXT, text(9000, 6), compress=True)],
             ext=PMD + "; client_no_context_takeover"),
        Case("deflate-client-window-9", [Msg(BINARY, blob(50000, 7), compress=True),
                                         Msg(TEXT, text(50000, 7), compress=True)],
             ext=PMD + "; client_max_window_bits=9"),
        Case("deflate-client-window-15", [Msg(BINARY, blob(50000, 8), compress=True)],
             ext=PMD + "; client_max_window_bits=15"),
        # zlib cannot deflate raw streams with an 8-bit window: refusing is as good as valid output.
        Case("deflate-client-window-8", [Msg(BINARY, blob(50000, 9), compress=True)],
             Expect("echo", alternatives=(r"fail SkelvWebSocketErrorDomain 2 "
                                          r"permessage-deflate could not negotiate parameters",)),
             ext=PMD + "; client_max_window_bits=8"),
        Case("deflate-server-window-10-both-parameters",
             [Msg(TEXT, text(30000, 10), compress=True)],
             ext=PMD + "; server_no_context_takeover; client_no_context_takeover; "
                       "server_max_window_bits=10; client_max_window_bits=10"),
        Case("deflate-fragmented-compressed", [Msg(BINARY, blob(40000, 11), compress=True, split=(5, 100, 1000))],
             ext=PMD),
        Case("deflate-ping-between-compressed-fragments",
             [Msg(TEXT, text(30000, 13), compress=True, split=(1000,), ping_between=b"between")], ext=PMD),
        Case("deflate-uncompressed-message-allowed", [Msg(TEXT, b"plain", compress=False),
                                                      Msg(TEXT, b"squeezed", compress=True)], ext=PMD),
        Case("deflate-empty-compressed-message", [Msg(BINARY, b"", compress=True), Msg(TEXT, b"", compress=True)],
             ext=PMD),
        Case("deflate-chopped", [Msg(TEXT, text(20000, 12), compress=True, split=(777,))], ext=PMD, chop=5),
        # Each message its own deflate stream: the client starts over after a final block.
        Case("deflate-final-block-each-message",
             [Msg(TEXT, b"first", wire=frame(TEXT, final_block(b"first"), rsv=RSV1)),
              Msg(TEXT, b"second", wire=frame(TEXT, final_block(b"second"), rsv=RSV1))], ext=PMD),
        Case("deflate-rfc7692-example",
             [Msg(TEXT, b"Hello", wire=frame(TEXT, bytes.fromhex("f248cdc9c90700"), rsv=RSV1)),
              Msg(TEXT, b"Hello", wire=frame(TEXT, bytes.fromhex("f248cd"), fin=False, rsv=RSV1)
                  + frame(CONT, bytes.fromhex("c9c90700")))],
             Expect("echo", open_line="open deflate=yes"), ext=PMD),
    ]
    for r in rows:
        r.group = "conformance"
    return rows
