// The same round-trip echo run with ws's own client:
//   node ws-echo-client.js URL COUNT PAYLOAD_FILE IN_FLIGHT [--no-deflate]
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require(path.join(__dirname, '../../tests/peers/node_modules/ws'));

const [url, countText, file, inFlightText, flag] = process.argv.slice(2);
const count = Number(countText);
const inFlight = Number(inFlightText);
const deflate = flag !== '--no-deflate';
const payload = fs.readFileSync(file);

const ws = new WebSocket(url, { perMessageDeflate: deflate, maxPayload: 64 * 1024 * 1024 });
let sent = 0;
let received = 0;
let start;
ws.on('open', () => {
  start = process.hrtime.bigint();
  for (let i = 0; i < inFlight && sent < count; i++) { sent++; ws.send(payload); }
});
ws.on('message', (data) => {
  if (data.length !== payload.length) { console.error('bad echo'); process.exit(1); }
  if (++received === count) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`ws    size=${payload.length} count=${count} inflight=${inFlight} deflate=${deflate ? 'yes' : 'no'} ` +
                `msgs/s=${(count / seconds).toFixed(0)} MB/s=${(count * payload.length / seconds / 1e6).toFixed(1)}`);
    ws.close();
    return;
  }
  if (sent < count) { sent++; ws.send(payload); }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => { console.error(e.message); process.exit(1); });
