#!/usr/bin/python3
"""Drives skelv-ws-cat against real WebSocket peers on 127.0.0.1.

    run_peer_tests.py --ws-cat PATH [--peers DIR] [--only REGEX] [--list] [--verbose]

Peers: the npm `ws` package (plain, compressed, wss with a CA made here), Debian's python3-websockets
and python3-autobahn, and our scripted raw server playing the conformance and fault tables. One line per case, then
"N passed, N failed"; exit status 1 when any case failed.
"""
import argparse
import hashlib
import json
import os
import queue
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DOMAIN = "SkelvWebSocketErrorDomain"
MIB = 1 << 20
SIZES = (0, 125, 126, 65535, 65536, MIB)
# What the peers that narrow the windows answer (as they report it).
NARROWED = {
    "websockets": ("server_max_window_bits=12", "client_max_window_bits=12"),
    "autobahn-narrow": ("client_no_context_takeover = True", "client_max_window_bits = 9"),
}


# ---------------------------------------------------------------- peers

class Peer:
    """A peer server process: waits for its READY line, collects its EVENT and RESULT lines."""

    def __init__(self, name, cmd, cwd, log_dir):
        self.name = name
        self.lines = queue.Queue()
        self.events = []
        self.results = {}
        self.cond = threading.Condition()
        self.stderr = open(os.path.join(log_dir, name + ".stderr"), "wb")
        self.proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        self.port = None
        threading.Thread(target=self._read, daemon=True).start()
        try:
            first = self.lines.get(timeout=30)
        except queue.Empty:
            first = ""
        m = re.fullmatch(r"READY (\d+)", first or "")
        if not m:
            self.stop()
            raise RuntimeError(f"peer {name} did not start (see {self.stderr.name})")
        self.port = int(m.group(1))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("READY"):
                self.lines.put(line)
            elif line.startswith("EVENT "):
                with self.cond:
                    self.events.append(json.loads(line[6:]))
                    self.cond.notify_all()
            elif line.startswith("RESULT "):
                r = json.loads(line[7:])
                with self.cond:
                    self.results[r["case"]] = r
                    self.cond.notify_all()
        self.lines.put(None)

    def wait_for(self, pred, timeout=10):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                v = pred()
                if v or time.monotonic() >= end:
                    return v
                self.cond.wait(max(0.01, end - time.monotonic()))

    def events_of(self, ident):
        with self.cond:
            return [e for e in self.events if e.get("id") == ident]

    def take_result(self, case, timeout=15):
        r = self.wait_for(lambda: self.results.get(case), timeout)
        with self.cond:
            self.results.pop(case, None)
        return r

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Placeholder:
    """Stands in for a peer while the case names are listed."""
    port = 0
    events = []

    def events_of(self, ident):
        return []


def make_certificates(d):
    """A test CA, a server certificate for 127.0.0.1 and one for another name."""
    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Skelv Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wrong", "DNS:wrong-name.test")):
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={san.split(':')[1].split(',')[0]}")
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        ssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")


# ---------------------------------------------------------------- payloads

def payload(kind, size, seed):
    """Compressible data whose repeats lie 3000 bytes apart (past an 11-bit window); text is UTF-8."""
    rnd = random.Random(seed * 7919 + size)
    if kind == "binary":
        unit = bytes(rnd.getrandbits(8) for _ in range(3000))
        return (unit * (size // 3000 + 1))[:size]
    unit = "".join(rnd.choice(["a", "Z", " ", "é", "€", "😀", "\t"]) for _ in range(1500)).encode()
    out = (unit * (size // len(unit) + 1))[:size]
    while True:
        try:
            out.decode()
            break
        except UnicodeDecodeError:
            out = out[:-1]
    return out + b"q" * (size - len(out))


def line_for(kind, data):
    return f"message {kind} {len(data)} {hashlib.sha256(data).hexdigest()}"


# ---------------------------------------------------------------- running the client

class Run:
    def __init__(self, argv, proc=None, error=None):
        self.argv = argv
        self.lines = proc.stdout.decode("utf-8", "replace").splitlines() if proc else []
        self.stderr = proc.stderr.decode("utf-8", "replace") if proc else ""
        self.status = proc.returncode if proc else None
        self.error = error

    def summary(self):
        shown = self.lines if len(self.lines) <= 8 else self.lines[:3] + ["..."] + self.lines[-4:]
        s = f"exit {self.status}; stdout {shown}"
        if self.error:
            s = self.error + "; " + s
        if self.stderr.strip():
            s += f"; stderr {self.stderr.strip()[-300:]!r}"
        return s


class Suite:
    def __init__(self, args):
        self.args = args
        self.passed = self.failed = 0

    def run_cat(self, options, url, timeout=60):
        argv = [self.args.ws_cat, *options, url]
        try:
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            r = Run(argv, None, f"no exit within {timeout} s")
            r.lines = (e.stdout or b"").decode("utf-8", "replace").splitlines()
            return r
        return Run(argv, proc)

    def report(self, name, problems, run=None):
        if problems:
            self.failed += 1
            detail = "; ".join(problems)
            if run is not None:
                detail += " || " + run.summary()
            print(f"FAIL {name}: {detail}", flush=True)
            if self.args.verbose and run is not None:
                print("     " + " ".join(repr(a) if " " in a else a for a in run.argv[:12]), flush=True)
        else:
            self.passed += 1
            print(f"PASS {name}", flush=True)

    def wanted(self, name):
        if self.args.list:
            print(name)
            return False
        return not self.args.only or re.search(self.args.only, name)


def check_lines(run, want_open, messages, final, status):
    """Compares the client's output: open line, message lines, last line (regexes) and exit status."""
    problems = []
    if run.error:
        problems.append(run.error)
    lines = list(run.lines)
    if want_open is not None:
        if not lines or not re.fullmatch(want_open, lines[0]):
            problems.append(f"first line should match {want_open!r}")
        else:
            lines = lines[1:]
    got_msgs = [ln for ln in lines if ln.startswith("message ")]
    if got_msgs != messages:
        for i, (w, g) in enumerate(zip(messages, got_msgs)):
            if w != g:
                problems.append(f"message {i}: expected {w!r}, got {g!r}")
                break
        else:
            problems.append(f"{len(got_msgs)} message lines, expected {len(messages)}")
    finals = [ln for ln in lines if ln.startswith(("close ", "fail "))]
    if len(finals) != 1:
        problems.append(f"{len(finals)} close/fail lines, expected exactly 1")
    if not lines or not any(re.fullmatch(f, lines[-1]) for f in final):
        problems.append(f"last line should match {' or '.join(map(repr, final))}")
    if run.status not in status:
        problems.append(f"exit status {run.status}, expected {'/'.join(map(str, status))}")
    return problems


def close_re(code, reason):
    if reason is None:
        return rf"close {code} true( .*)?"
    return rf"close {code} true ?" if reason == "" else rf"close {code} true {re.escape(reason)}"


def fail_re(code, reason):
    return rf"fail {DOMAIN} {code} {re.escape(reason) if reason is not None else '.*'}"


# ---------------------------------------------------------------- ws, websockets and autobahn peers

def peer_cases(s, peers, pdir):
    ids = iter(range(1, 1 << 30))

    def url(peer, path, scheme="ws", **query):
        ident = f"n{next(ids)}"
        q = [("id", ident)] + [(k, v) for k, vs in query.items() for v in (vs if isinstance(vs, list) else [vs])]
        return f"{scheme}://127.0.0.1:{peer.port}{path}?{urllib.parse.urlencode(q)}", ident

    def files(kind, sizes, seed):
        out = []
        for n in sizes:
            name = f"{kind}-{n}-{seed}.dat"
            data = payload(kind, n, seed)
            with open(os.path.join(pdir, name), "wb") as f:
                f.write(data)
            out.append((kind, name, data))
        return out

    def server_close(peer, ident, code=None, timeout=10):
        ev = peer.wait_for(lambda: [e for e in peer.events_of(ident) if "close" in e], timeout)
        if not ev:
            return ["server saw no end of the connection"]
        if code is not None and ev[0]["close"] != code:
            return [f"server got close {ev[0]['close']} {ev[0].get('reason', '')!r}, expected {code}"]
        return []

    text_all = files("text", SIZES, 1)
    binary_all = files("binary", SIZES, 2)
    text_args = files("text", SIZES[:-1], 3)   # a command line cannot carry 1 MiB
    offer = "permessage-deflate; client_max_window_bits"

    for flavour, peer, deflate in (("ws-deflate", peers.get("ws-deflate"), "yes"),
                                   ("ws-plain", peers.get("ws-plain"), "no"),
                                   ("websockets", peers.get("websockets"), "yes"),
                                   ("autobahn", peers.get("autobahn"), "yes"),
                                   ("autobahn-narrow", peers.get("autobahn-narrow"), "yes")):
        if peer is None:
            continue
        # The client sends, the peer echoes.
        name = f"{flavour}/send-text-sizes"
        if s.wanted(name):
            opts = [a for _, _, d in text_args for a in ("--send-text", d.decode())]
            u, ident = url(peer, "/echo", n=str(len(text_args)))
            r = s.run_cat(opts, u)
            p = check_lines(r, rf"open deflate={deflate}", [line_for("text", d) for _, _, d in text_args],
                            [close_re(1000, f"echoed {len(text_args)}")], (0,))
            seen = [e.get("offer") for e in peer.events_of(ident) if "offer" in e]
            if flavour.startswith("ws-") and seen != [offer]:
                p.append(f"the peer saw the extension offer {seen}, expected {offer!r}")
            s.report(name, p + server_close(peer, ident), r)
        name = f"{flavour}/send-file-sizes"
        if s.wanted(name):
            opts = [a for _, f, _ in binary_all for a in ("--send-file", os.path.join(pdir, f))]
            u, ident = url(peer, "/echo", n=str(len(binary_all)))
            r = s.run_cat(opts, u)
            p = check_lines(r, rf"open deflate={deflate}", [line_for("binary", d) for _, _, d in binary_all],
                            [close_re(1000, f"echoed {len(binary_all)}")], (0,))
            s.report(name, p + server_close(peer, ident), r)
        # The peer sends, the client echoes, the peer compares.
        name = f"{flavour}/echo-text-and-binary-sizes"
        if s.wanted(name):
            msgs = [m for pair in zip(text_all, binary_all) for m in pair]
            u, ident = url(peer, "/source", m=[f"{k}:{f}" for k, f, _ in msgs])
            r = s.run_cat(["--echo"], u, timeout=120)
            p = check_lines(r, rf"open deflate={deflate}", [line_for(k, d) for k, _, d in msgs],
                            [close_re(1000, "verified")], (0,))
            # Guards the situation itself: these peers must really have narrowed the windows.
            opened = [e for e in peer.events_of(ident) if "extensions" in e]
            got = str(opened[0]["extensions"]) if opened else ""
            p += [f"peer negotiated {got!r}, expected {w!r}" for w in NARROWED.get(flavour, ()) if w not in got]
            s.report(name, p, r)

    for flavour, peer, deflate in (("ws-deflate", peers.get("ws-deflate"), "yes"),
                                   ("ws-plain", peers.get("ws-plain"), "no")):
        if peer is None:
            continue
        name = f"{flavour}/fragments"
        if s.wanted(name):
            msgs = files("text", (100000,), 4) + files("binary", (MIB,), 5)
            u, ident = url(peer, "/source", m=[f"{k}:{f}" for k, f, _ in msgs], frag="4")
            r = s.run_cat(["--echo"], u, timeout=120)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [line_for(k, d) for k, _, d in msgs],
                                       [close_re(1000, "verified")], (0,)), r)
        name = f"{flavour}/send-file-16-mib"
        if s.wanted(name):
            big = files("binary", (16 * MIB,), 8)
            u, ident = url(peer, "/echo", n="1")
            r = s.run_cat(["--send-file", os.path.join(pdir, big[0][1])], u, timeout=180)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [line_for("binary", big[0][2])],
                                       [close_re(1000, "echoed 1")], (0,)), r)
        name = f"{flavour}/ping-from-server"
        if s.wanted(name):
            u, ident = url(peer, "/ping", p="00ff" + "ab" * 60)
            r = s.run_cat(["--echo"], u)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [], [close_re(1000, "pong ok")], (0,)), r)
        name = f"{flavour}/ping-from-client"
        if s.wanted(name):
            u, ident = url(peer, "/echo", n="1")
            r = s.run_cat(["--ping", "hello", "--ping", "", "--send-text", "after pings"], u)
            p = check_lines(r, rf"open deflate={deflate}", [line_for("text", b"after pings")],
                            [close_re(1000, "echoed 1")], (0,))
            pongs = sorted(ln for ln in r.lines if ln.startswith("pong "))
            if pongs != ["pong 0", "pong 5"]:
                p.append(f"pong lines {pongs}, expected 'pong 5' and 'pong 0'")
            s.report(name, p, r)
        name = f"{flavour}/server-close-code-and-reason"
        if s.wanted(name):
            u, ident = url(peer, "/close", code="4321", reason="bye now ✓")
            r = s.run_cat(["--echo"], u)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [], [close_re(4321, "bye now ✓")], (0,))
                     + server_close(peer, ident), r)
        name = f"{flavour}/client-close-with-code"
        if s.wanted(name):
            u, ident = url(peer, "/echo", n="99")
            r = s.run_cat(["--send-text", "x", "--close", "4100"], u)
            s.report(name, _client_close_problems(r, deflate) + server_close(peer, ident, 4100), r)
        name = f"{flavour}/client-close-default-1000"
        if s.wanted(name):
            u, ident = url(peer, "/echo", n="99")
            r = s.run_cat(["--close"], u)
            s.report(name, _client_close_problems(r, deflate) + server_close(peer, ident, 1000), r)
        name = f"{flavour}/masked-frame-from-server"
        if s.wanted(name):
            u, ident = url(peer, "/masked")
            r = s.run_cat(["--echo"], u)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [],
                                       [close_re(1002, "Frames must never be masked from server")], (0,))
                     + server_close(peer, ident, 1002), r)
        name = f"{flavour}/invalid-utf8-text"
        if s.wanted(name):
            u, ident = url(peer, "/badutf8")
            r = s.run_cat(["--echo"], u)
            s.report(name, check_lines(r, rf"open deflate={deflate}", [], [fail_re(1007, "Invalid UTF-8")], (1,)),
                     r)

    peer = peers.get("ws-deflate")
    if peer is not None and s.wanted("ws-deflate/inflate-bomb"):
        u, ident = url(peer, "/bomb")
        r = s.run_cat(["--echo"], u, timeout=120)
        p = check_lines(r, "open deflate=yes", [], [close_re(1009, None), fail_re(1009, None)], (0, 1))
        if r.lines and r.lines[-1].startswith("close"):
            p += server_close(peer, ident, 1009)
        s.report("ws-deflate/inflate-bomb", p, r)

    # wss with the test CA
    peer = peers.get("wss")
    if peer is not None:
        ca = os.path.join(peers["certs"], "ca.pem")
        name = "wss/echo-with-test-ca"
        if s.wanted(name):
            msgs = files("text", (70000,), 6) + files("binary", (MIB,), 7)
            u, ident = url(peer, "/source", scheme="wss", m=[f"{k}:{f}" for k, f, _ in msgs])
            r = s.run_cat(["--echo", "--cafile", ca], u, timeout=120)
            s.report(name, check_lines(r, "open deflate=yes", [line_for(k, d) for k, _, d in msgs],
                                       [close_re(1000, "verified")], (0,)), r)
        name = "wss/untrusted-certificate-fails"
        if s.wanted(name):
            u, ident = url(peer, "/echo", scheme="wss", n="1")
            r = s.run_cat(["--send-text", "must not arrive"], u)
            p = check_lines(r, None, [], [r"fail \S+ -?\d+ .+"], (1,))
            if peer.events_of(ident):
                p.append("the handshake reached the server")
            s.report(name, p, r)
    peer = peers.get("wss-wrong-name")
    if peer is not None and s.wanted("wss/host-name-mismatch-fails"):
        u, ident = url(peer, "/echo", scheme="wss", n="1")
        r = s.run_cat(["--send-text", "must not arrive", "--cafile", os.path.join(peers["certs"], "ca.pem")], u)
        p = check_lines(r, None, [], [r"fail \S+ -?\d+ .+"], (1,))
        if peer.events_of(ident):
            p.append("the handshake reached the server")
        s.report("wss/host-name-mismatch-fails", p, r)


def _client_close_problems(r, deflate):
    # Whether the close line carries our code, 0 or the peer's reply is the library's business;
    # it must be a clean close and the only final line.
    return check_lines(r, rf"open deflate={deflate}", [ln for ln in r.lines if ln.startswith("message ")],
                       [r"close \d+ true.*"], (0,))


# ---------------------------------------------------------------- scripted tables

def table_cases(s, peer, peers_dir):
    sys.path.insert(0, peers_dir)
    import rawpeer
    import conformance_cases
    import fault_cases

    for prefix, table in (("c", conformance_cases.cases()), ("f", fault_cases.cases())):
        for case in table:
            name = f"{case.group}/{case.name}"
            if not s.wanted(name):
                continue
            u = f"ws://127.0.0.1:{peer.port}/{prefix}/{case.name}{case.query}"
            r = s.run_cat(["--echo", *case.args], u, timeout=case.timeout * 2 + 20)
            ex = case.expect
            echoes = [it for it in case.items if isinstance(it, rawpeer.Msg) and it.echo]
            msgs = [line_for("text" if it.opcode == rawpeer.TEXT else "binary", it.payload) for it in echoes]
            handshake_fails = ex.kind == "fail" and (ex.code in (1, 2) or case.handshake is not None)
            want_open = None if handshake_fails else (ex.open_line and re.escape(ex.open_line)
                                                      or r"open deflate=(yes|no)( protocol=\S+)?")
            if ex.kind == "echo":
                final, status = [close_re(1000, "done")], (0,)
            elif ex.kind in ("close", "peer"):
                final, status = [close_re(ex.code, ex.reason)], (0,)
            else:
                final, status = [fail_re(ex.code, ex.reason)], (1,)
                msgs = []
            if ex.kind == "close":
                # Messages before the violation come back; the rest is cut off.
                got = [ln for ln in r.lines if ln.startswith("message ")]
                msgs = msgs[:len(got)] if got == msgs[:len(got)] else msgs
            final = final + list(ex.alternatives)
            if ex.alternatives and r.lines and any(re.fullmatch(a, r.lines[-1]) for a in ex.alternatives):
                status = (0, 1)
                if r.lines[-1].startswith("fail"):
                    want_open, msgs = None, []
            p = check_lines(r, want_open, msgs, final, status)
            res = peer.take_result(case.name, timeout=case.timeout + 10)
            if res is None:
                p.append("no verdict from the server")
            elif not res["ok"]:
                # A client that refused the handshake leaves the server's script unplayed.
                if not (r.lines and r.lines[-1].startswith("fail") and any(
                        re.fullmatch(a, r.lines[-1]) for a in ex.alternatives)):
                    p.append("server: " + res["detail"])
            s.report(name, p, r)


# ---------------------------------------------------------------- interface basics

def interface_cases(s):
    if s.wanted("interface/usage-errors"):
        p = []
        for argv in ([], ["--no-such-option", "ws://127.0.0.1:9/"], ["--timeout"]):
            r = s.run_cat(argv[:-1], argv[-1], timeout=20) if argv else None
            if r is None:
                try:
                    proc = subprocess.run([s.args.ws_cat], capture_output=True, timeout=20)
                    status = proc.returncode
                except subprocess.TimeoutExpired:
                    status = "timeout"
            else:
                status = r.status
            if status != 2:
                p.append(f"{argv or 'no arguments'}: exit {status}, expected 2")
        s.report("interface/usage-errors", p)
    if s.wanted("interface/connection-refused"):
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        r = s.run_cat(["--echo"], f"ws://127.0.0.1:{port}/")
        s.report("interface/connection-refused", check_lines(r, None, [], [r"fail \S+ -?\d+ .+"], (1,)), r)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ws-cat", required=True)
    ap.add_argument("--peers", default=os.path.normpath(os.path.join(HERE, "..", "..", "peers")))
    ap.add_argument("--only", help="run the cases whose name matches this regex")
    ap.add_argument("--list", action="store_true", help="list the case names")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    s = Suite(args)
    work = tempfile.mkdtemp(prefix="skelv-peers-")
    pdir = os.path.join(work, "payloads")
    os.makedirs(pdir)
    peers = {"certs": work}
    started = []
    setup_problems = []

    def start(name, cmd):
        try:
            p = Peer(name, cmd, args.peers, work)
            started.append(p)
            peers[name] = p
        except (RuntimeError, OSError) as e:
            setup_problems.append(str(e))

    if args.list:
        for name in ("ws-deflate", "ws-plain", "wss", "wss-wrong-name", "websockets", "autobahn",
                     "autobahn-narrow", "raw"):
            peers[name] = None if name == "raw" else Placeholder()
    try:
        if not args.list:
            node_ok = os.path.isdir(os.path.join(args.peers, "node_modules", "ws"))
            if not node_ok and shutil.which("npm"):
                subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=args.peers,
                               timeout=600, check=False)
                node_ok = os.path.isdir(os.path.join(args.peers, "node_modules", "ws"))
            if not node_ok:
                setup_problems.append(f"npm package ws missing: run 'npm ci' in {args.peers}")
            node = shutil.which("node") or shutil.which("nodejs")
            make_certificates(work)
            common = ["--payload-dir", pdir, "--lifetime", "1800"]
            if node_ok and node:
                start("ws-deflate", [node, "ws_peer.js", "--deflate", "on", *common])
                start("ws-plain", [node, "ws_peer.js", "--deflate", "off", *common])
                start("wss", [node, "ws_peer.js", "--cert", os.path.join(work, "server.pem"),
                              "--key", os.path.join(work, "server.key"), *common])
                start("wss-wrong-name", [node, "ws_peer.js", "--cert", os.path.join(work, "wrong.pem"),
                                         "--key", os.path.join(work, "wrong.key"), *common])
            # Debian's Python modules are visible to the system interpreter only.
            start("websockets", ["/usr/bin/python3", "websockets_peer.py", *common])
            start("autobahn", ["/usr/bin/python3", "autobahn_peer.py", "--variant", "plain", *common])
            start("autobahn-narrow", ["/usr/bin/python3", "autobahn_peer.py", "--variant", "narrow", *common])
            start("raw", ["/usr/bin/python3", "rawpeer.py", "--lifetime", "3600"])
        for prob in setup_problems:
            s.report("setup", [prob])
        interface_cases(s)
        peer_cases(s, peers, pdir)
        if "raw" in peers or args.list:
            table_cases(s, peers.get("raw"), args.peers)
    finally:
        for p in started:
            p.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"work directory: {work}")
    if args.list:
        return 0
    print(f"{s.passed} passed, {s.failed} failed", flush=True)
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main())
