// Scriptable WebSocket peer on the npm "ws" package, for integration tests and benchmarks.
// Prints "PORT <n>" once listening on 127.0.0.1. Echoes every message back with its type,
// except text messages starting with "cmd:", which make the server act:
//   cmd:close:<code>:<reason>   close with code and reason
//   cmd:ping:<text> / cmd:pong:<text>   send a ping / an unsolicited pong
//   cmd:frag:<n>:<text>         send text in n fragments
//   cmd:big:<bytes>             send a binary message of that size
//   cmd:badtext                 send a text message that is not UTF-8
//   cmd:masked                  send a masked frame (servers must not)
//   cmd:drop                    drop the TCP connection without a close frame
//   cmd:silence                 stop reading (the client's close then stalls)
//   cmd:burst:<n>:<bytes>       send n text messages of random words and expect them back
//                               (a client in echo mode); closes 1000 "echoed <n>" or 4000 "mismatch"
// Options: --port N, --no-deflate, --threshold BYTES (compress above; default 0),
//          --tls CERT KEY, --no-context-takeover, --max-payload BYTES
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { port: 0, deflate: true, threshold: 0, tls: null, noContext: false, maxPayload: 100 * 1024 * 1024 };
for (let i = 0; i < args.length; i++) {
  switch (args[i]) {
    case '--port': opt.port = Number(args[++i]); break;
    case '--no-deflate': opt.deflate = false; break;
    case '--threshold': opt.threshold = Number(args[++i]); break;
    case '--tls': opt.tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) }; break;
    case '--no-context-takeover': opt.noContext = true; break;
    case '--max-payload': opt.maxPayload = Number(args[++i]); break;
    default: console.error('unknown option ' + args[i]); process.exit(2);
  }
}

const perMessageDeflate = opt.deflate ? {
  threshold: opt.threshold,
  serverNoContextTakeover: opt.noContext,
  clientNoContextTakeover: opt.noContext,
} : false;

let server;
let wss;
if (opt.tls) {
  server = https.createServer(opt.tls);
  wss = new WebSocketServer({ server, perMessageDeflate, maxPayload: opt.maxPayload });
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port: opt.port, perMessageDeflate, maxPayload: opt.maxPayload });
}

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
    case 'big': ws.send(Buffer.alloc(Number(arg), 0x61)); break;
    case 'badtext': ws.send(Buffer.from([0x61, 0xc0, 0x62]), { binary: false }); break;
    case 'masked': ws.send('masked', { mask: true }); break;
    case 'drop': ws._socket.destroy(); break;
    case 'silence': ws._socket.pause(); break;
    case 'burst': {
      const [n, size] = rest.map(Number);
      const words = ['cpu', 'memory', 'disk', 'load', '0.42', 'swap', 'fan', 'temperature', 'process'];
      ws.burst = [];
      for (let i = 0; i < n; i++) {
        let text = '';
        while (text.length < size) text += words[Math.floor(Math.random() * words.length)] + ' ';
        ws.burst.push(text.slice(0, size));
        ws.send(ws.burst[i]);
      }
      ws.echoed = 0;
      break;
    }
    default: ws.send('unknown command ' + name);
  }
}

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (ws.burst) {
      if (isBinary || data.toString() !== ws.burst[ws.echoed]) { ws.close(4000, 'mismatch'); return; }
      if (++ws.echoed === ws.burst.length) ws.close(1000, `echoed ${ws.echoed}`);
      return;
    }
    if (!isBinary && data.length >= 4 && data.subarray(0, 4).toString() === 'cmd:') {
      command(ws, data.toString());
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('error', () => {});
});

const listening = () => {
  const address = (server || wss).address();
  process.stdout.write(`PORT ${address.port}\n`);
};
if (server) {
  server.listen(opt.port, '127.0.0.1', listening);
} else {
  wss.on('listening', listening);
}
process.stdin.on('end', () => process.exit(0));  // leave with the test that started us
process.stdin.resume();
