"""Handshake and deflate-stream faults that real servers do not produce."""
import base64
import re

from rawpeer import BINARY, TEXT, RSV1, Case, Expect, Msg, Raw, accept_for, fails, closes, frame

PMD = "permessage-deflate"
NEGOTIATE = "permessage-deflate could not negotiate parameters"


def head(*lines) -> bytes:
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def response(req, status="HTTP/1.1 101 Switching Protocols", accept=True, extra=()):
    lines = [status, "Upgrade: websocket", "Connection: Upgrade"]
    if accept is True:
        lines.append("Sec-WebSocket-Accept: " + accept_for(req.get("Sec-WebSocket-Key") or ""))
    elif accept:
        lines.append("Sec-WebSocket-Accept: " + accept)
    return head(*lines, *extra)


def check_request(expect_ext, origin=None, extra=(), target=None):
    """Checks the client's upgrade request; returns the first discrepancy."""
    def check(req, port):
        want = {
            "Host": f"127.0.0.1:{port}",
            "Connection": "upgrade",
            "Upgrade": "websocket",
            "Sec-WebSocket-Version": "13",
            "Origin": origin or f"http://127.0.0.1:{port}",
            "Sec-WebSocket-Extensions": expect_ext,
        }
        want.update(dict(extra))
        if not re.fullmatch(r"GET /f/\S+ HTTP/1\.1", req.line) or (target and req.target != target):
            return f"request line {req.line!r}"
        for name, value in want.items():
            got = req.get(name)
            if (got.lower() if got and name == "Connection" else got) != value:
                return f"{name}: {got!r}, expected {value!r}"
        key = req.get("Sec-WebSocket-Key") or ""
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                return f"Sec-WebSocket-Key {key!r} is not 16 bytes in base64"
        except ValueError:
            return f"Sec-WebSocket-Key {key!r} is not base64"
        names = [n.lower() for n, _ in req.headers]
        if len(names) != len(set(names)):
            return f"repeated header fields: {names}"
        return None
    return check


def cases():
    hello = [Msg(TEXT, b"hello")]
    rows = [
        # ---- the request
        Case("request-fields", hello, check_request=check_request("permessage-deflate; client_max_window_bits",
                                                         extra={"X-Skelv-Test": "yes"}.items(),
                                                         target="/f/request-fields?q=1&r=%20"),
             args=("--header", "X-Skelv-Test: yes"), query="?q=1&r=%20"),
        Case("request-no-deflate-offer", hello, check_request=check_request(None), args=("--no-deflate",),
             expect=Expect("echo", open_line="open deflate=no")),
        Case("request-origin-replaced", hello,
             check_request=check_request("permessage-deflate; client_max_window_bits", origin="https://example.test"),
             args=("--header", "Origin: https://example.test")),

        # ---- the response
        Case("response-bad-accept", hello, fails(2, "Invalid Sec-WebSocket-Accept"),
             handshake=lambda r: response(r, accept=base64.b64encode(b"0" * 20).decode())),
        Case("response-missing-accept", hello, fails(2, "Invalid Sec-WebSocket-Accept"),
             handshake=lambda r: response(r, accept=None)),
        Case("response-status-403", hello, fails(2, "Handshake failed"),
             handshake=lambda r: head("HTTP/1.1 403 Forbidden", "Content-Length: 0")),
        Case("response-version-8", hello, fails(2, "Invalid Sec-WebSocket-Version"),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Version: 8",))),
        Case("response-version-13", hello, Expect("echo", open_line="open deflate=no"),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Version: 13",))),
        Case("response-unrequested-protocol", hello, fails(2, "Invalid Sec-WebSocket-Protocol"),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Protocol: chat",))),
        Case("response-requested-protocol", hello, Expect("echo", open_line="open deflate=no protocol=chat"),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Protocol: chat",)),
             args=("--header", "Sec-WebSocket-Protocol: chat")),
        # Header names are case-insensitive in HTTP.
        Case("response-lower-case-names", hello, Expect("echo", open_line="open deflate=yes"),
             ext=PMD,
             handshake=lambda r: head("HTTP/1.1 101 Switching Protocols", "upgrade: websocket",
                                      "connection: Upgrade",
                                      "sec-websocket-accept: " + accept_for(r.get("Sec-WebSocket-Key")),
                                      "sec-websocket-extensions: permessage-deflate")),
        Case("response-status-without-reason", hello, Expect("echo", open_line="open deflate=no"),
             handshake=lambda r: response(r, status="HTTP/1.1 101")),
        Case("response-header-extra-whitespace", hello, Expect("echo", open_line="open deflate=no"),
             handshake=lambda r: head("HTTP/1.1 101 Switching Protocols", "Upgrade:websocket",
                                      "Connection:   Upgrade  ",
                                      "Sec-WebSocket-Accept: \t" + accept_for(r.get("Sec-WebSocket-Key")) + "  ")),
        # Longer than one read of the socket, well below the limit.
        Case("response-head-10-kib", hello, Expect("echo", open_line="open deflate=no"),
             handshake=lambda r: response(r, extra=[f"X-Filler-{i}: {'y' * 90}" for i in range(100)])),
        Case("response-server-window-16", hello, fails(2, NEGOTIATE),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Extensions: " + PMD +
                                                    "; server_max_window_bits=16",))),
        Case("response-server-window-7", hello, fails(2, NEGOTIATE),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Extensions: " + PMD +
                                                    "; server_max_window_bits=7",))),
        Case("response-client-window-7", hello, fails(2, NEGOTIATE),
             handshake=lambda r: response(r, extra=("Sec-WebSocket-Extensions: " + PMD +
                                                    "; client_max_window_bits=7",))),
        # Both are refused by RFC 6455/7692; a client that goes on must then really inflate.
        Case("response-deflate-not-offered", [Msg(TEXT, b"squeezed " * 300, compress=True)],
             Expect("echo", alternatives=(r"fail SkelvWebSocketErrorDomain 2 .+",)),
             ext=PMD, args=("--no-deflate",)),
        Case("response-unknown-deflate-parameter", [Msg(BINARY, b"\x01\x02" * 3000, compress=True)],
             Expect("echo", alternatives=(r"fail SkelvWebSocketErrorDomain 2 .+",)),
             ext=PMD + "; x_unknown=1"),
        Case("response-head-endless", hello, fails(2, "HTTP headers did not finish after reading 16384 bytes"),
             handshake=lambda r: b"HTTP/1.1 101 Switching Protocols\r\n" + b"X-Filler: yyyyyyyyyyyyyyy\r\n" * 1000),
        Case("response-head-byte-by-byte", hello, chop=1),
        Case("response-and-first-frames-in-one-segment",
             [Msg(TEXT, b"first"), Msg(BINARY, b"\x00\x01second")]),
        Case("response-never-comes", [], fails(1, "Timed out."), handshake=lambda r: None,
             args=("--timeout", "1"), timeout=20),
        Case("response-connection-dropped", [], fails(3, "Input stream end encountered"),
             handshake=lambda r: b""),

        # ---- after the handshake
        Case("stream-dropped-without-close", [], fails(3, "Input stream end encountered"),
             after_handshake="drop"),
        Case("deflate-corrupt-data", [Raw(frame(BINARY, b"\xff\xff\xff\xff garbage", rsv=RSV1))],
             closes(1002, "Failed to inflate bytes"), ext=PMD),
        Case("deflate-corrupt-after-good-message",
             [Msg(TEXT, b"good", compress=True), Raw(frame(TEXT, b"\x07\x00\x00", rsv=RSV1))],
             closes(1002, "Failed to inflate bytes"), ext=PMD),
    ]
    for r in rows:
        r.group = "faults"
    return rows
