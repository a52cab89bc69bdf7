#!/usr/bin/env node
// WebSocket peer on the npm `ws` package for the client's integration tests and benchmarks.
//
//   node ws_peer.js [--port 0] [--deflate on|off] [--threshold BYTES] [--no-context-takeover]
//                   [--cert PEM --key PEM] [--payload-dir DIR] [--lifetime S]
//
// Listens on 127.0.0.1 only, prints "READY <port>", exits after the lifetime. The request path picks
// the behaviour; what the server saw of the client is printed as "EVENT <json>" lines.
//   /echo[?n=N]                echo every message (same type); close 1000 "echoed N" after N of them.
//                              Text messages starting with "cmd:" make the server act instead, in order:
//                                cmd:close:<code>:<reason>          close with code and reason
//                                cmd:ping:<text> / cmd:pong:<text>  a ping / an unsolicited pong
//                                cmd:frag:<n>:<text>                text in n fragments
//                                cmd:silence                        stop reading (a client close then stalls)
//   /source?m=text:F&m=binary:F[&frag=K]
//                              send the files as messages (in K fragments); the client echoes them;
//                              close 1000 "verified" when all came back unchanged, else 4000 "mismatch ..."
//   /ping?p=HEX                ping with that payload; close 1000 "pong ok" when the pong matches
//   /close?code=C&reason=R     close at once with that code and reason
//   /masked                    a masked text frame (servers must not mask)
//   /badutf8                   a text frame that is not UTF-8
//   /bomb                      a compressed binary message that inflates to 24 MiB of zeros
//   /drop                      drop the TCP connection without a close frame
'use strict';

const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const deflate = option('deflate', 'on') === 'on';
const noContext = process.argv.includes('--no-context-takeover');
const cert = option('cert');
const key = option('key');
const payloadDir = option('payload-dir', '.');
const lifetime = Number(option('lifetime', '900'));

function event(obj) {
  process.stdout.write('EVENT ' + JSON.stringify(obj) + '\n');
}

const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
server.on('request', (req, res) => { res.writeHead(426); res.end(); });

const wss = new WebSocketServer({
  server,
  // Threshold 0 by default: even the smallest messages go out compressed.
  perMessageDeflate: deflate ? {
    threshold: Number(option('threshold', '0')),
    serverNoContextTakeover: noContext,
    clientNoContextTakeover: noContext,
  } : false,
  maxPayload: 64 * 1024 * 1024,
});

function command(ws, text) {
  const [, name, ...rest] = text.split(':');
  const arg = rest.join(':');
  switch (name) {
    case 'close': {
      const [code, ...reason] = rest;
      ws.close(Number(code), reason.join(':'));
      break;
    }
    case 'ping': ws.ping(Buffer.from(arg)); break;
    case 'pong': ws.pong(Buffer.from(arg)); break;
    case 'frag': {
      const [n, ...t] = rest;
      const body = Buffer.from(t.join(':'));
      const count = Number(n);
      const size = Math.ceil(body.length / count);
      for (let i = 0; i < count; i++) {
        ws.send(body.subarray(i * size, (i + 1) * size), { binary: false, fin: i === count - 1 });
      }
      break;
    }
    case 'silence': ws._socket.pause(); break;
    default: ws.send('unknown command ' + name);
  }
}

wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const id = url.searchParams.get('id') || '';
  const ext = req.headers['sec-websocket-extensions'] || '';
  event({ id, path: url.pathname, open: true, offer: ext });
  ws.on('close', (code, reason) => event({ id, close: code, reason: reason.toString() }));
  ws.on('error', (err) => event({ id, error: String(err && err.message) }));

  switch (url.pathname) {
    case '/echo': {
      const n = Number(url.searchParams.get('n') || '0');
      let seen = 0;
      ws.on('message', (data, isBinary) => {
        if (!isBinary && data.length >= 4 && data.subarray(0, 4).toString() === 'cmd:') {
          command(ws, data.toString());
          return;
        }
        ws.send(data, { binary: isBinary });
        seen += 1;
        if (seen === n) ws.close(1000, `echoed ${n}`);
      });
      break;
    }
    case '/source': {
      const messages = url.searchParams.getAll('m').map((m) => {
        const [type, file] = m.split(':');
        return { binary: type === 'binary', data: fs.readFileSync(path.join(payloadDir, file)) };
      });
      const frag = Number(url.searchParams.get('frag') || '1');
      let next = 0;
      ws.on('message', (data, isBinary) => {
        const want = messages[next];
        if (!want || want.binary !== isBinary || !want.data.equals(data)) {
          ws.close(4000, `mismatch ${next}: ${isBinary ? 'binary' : 'text'} ${data.length}`);
          return;
        }
        next += 1;
        if (next === messages.length) ws.close(1000, 'verified');
      });
      for (const m of messages) {
        const size = Math.ceil(m.data.length / frag) || 1;
        for (let i = 0; i < frag; i++) {
          const piece = m.data.subarray(i * size, Math.min((i + 1) * size, m.data.length));
          ws.send(piece, { binary: m.binary, fin: i === frag - 1 });
        }
      }
      if (messages.length === 0) ws.close(1000, 'verified');
      break;
    }
    case '/ping': {
      const payload = Buffer.from(url.searchParams.get('p') || '', 'hex');
      ws.on('pong', (data) => ws.close(data.equals(payload) ? 1000 : 4001,
                                       data.equals(payload) ? 'pong ok' : 'pong mismatch'));
      ws.ping(payload);
      break;
    }
    case '/close':
      ws.close(Number(url.searchParams.get('code')), url.searchParams.get('reason') || '');
      break;
    case '/masked':
      ws.send('masked hello', { mask: true });
      break;
    case '/badutf8':
      ws.send(Buffer.from([0x61, 0x62, 0xc0, 0xaf]), { binary: false });
      break;
    case '/bomb':
      ws.send(Buffer.alloc(24 * 1024 * 1024), { binary: true, compress: true });
      break;
    case '/drop':
      ws._socket.end();  // after the 101 has gone out
      break;
    default:
      ws.close(4004, 'no such path');
  }
});

server.listen(Number(option('port', '0')), '127.0.0.1', () => {
  process.stdout.write(`READY ${server.address().port}\n`);
});
setTimeout(() => process.exit(0), lifetime * 1000).unref();
