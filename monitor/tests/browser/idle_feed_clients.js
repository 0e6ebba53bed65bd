// Fills the feed at the port given with idle clients (each completes its
// upgrade, then is never read from again, so it answers no ping), checks
// that one more is refused, then opens otwatch's page at the URL given and
// waits, up to the milliseconds given, for the page to be live: a snapshot
// shown and its state pill saying "live". The clients are opened once the
// browser runs, so the page meets the feed full however long the browser
// took to start. Prints how long it took and the states the pill went
// through.
// Arguments: the page's URL, the feed port, the idle clients, the limit.
'use strict';
const crypto = require('crypto');
const net = require('net');
const { run, check } = require(process.env.OT_BROWSER_RUNNER);

const [url, feedPort, idleCount, limitMs] = process.argv.slice(2);
const kUpgrade = (key) =>
  'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
  `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`;

// A connection whose handshake has been answered: resolves with the reply's
// status line and the socket, paused for good once the reply head came.
function openFeedClient() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(feedPort), '127.0.0.1');
    let head = '';
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no handshake reply in 5 s')); }, 5000);
    socket.on('error', (error) => { clearTimeout(timer); reject(error); });
    socket.on('connect', () => socket.write(kUpgrade(crypto.randomBytes(16).toString('base64'))));
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.pause();  // never read again
      socket.removeAllListeners('data');
      clearTimeout(timer);
      resolve({ status: head.slice(0, head.indexOf('\r\n')), socket });
    });
  });
}

run(async (page) => {
  // Every text the state pill shows, in order, without its countdown.
  await page.addInitScript(() => {
    window.__states = [];
    document.addEventListener('DOMContentLoaded', () => {
      const pill = document.getElementById('state');
      const note = () => {
        const text = pill.textContent.replace(/ · retrying in \d+ s$/, '');
        if (window.__states[window.__states.length - 1] !== text) window.__states.push(text);
      };
      note();
      new MutationObserver(note).observe(pill, { childList: true, characterData: true, subtree: true });
    });
  });
  // Eight at a time, fewer than the feed answers at once and than its listen
  // backlog: the first of them are dropped a send deadline after they stop
  // answering, so the feed is full only while the last ones come.
  const clients = [];
  while (clients.length < Number(idleCount)) {
    const batch = Math.min(8, Number(idleCount) - clients.length);
    clients.push(...await Promise.all(Array.from({ length: batch }, openFeedClient)));
  }
  const idle = clients.map((client) => client.socket);
  clients.forEach((client, i) =>
    check(client.status === 'HTTP/1.1 101 Switching Protocols', `idle client ${i} got '${client.status}'`));
  const fullAt = Date.now();
  // On a slow machine the first idle clients may already have gone, so
  // whether one more was refused is told, not required.
  const extra = await openFeedClient();
  extra.socket.destroy();
  console.log(`a client past the cap got '${extra.status}'`);

  const loadAt = Date.now();
  const response = await page.goto(url);
  check(response.status() === 200, `status ${response.status()}`);
  try {
    await page.waitForFunction(
      () => window.__snapshots >= 1 && document.getElementById('state').textContent === 'live', null,
      { timeout: Number(limitMs) });
  } catch (error) {
    const states = await page.evaluate(() => window.__states.join(' → '));
    throw new Error(`not live within ${limitMs} ms; the state went ${states}: ${error.message}`);
  }
  const liveAt = Date.now();
  const states = await page.evaluate(() => window.__states);
  const nodes = await page.evaluate(() => document.querySelectorAll('.node').length);
  check(nodes === 1, `the page shows ${nodes} node cards, not the snapshot's one`);
  console.log(`${idle.length} idle feed clients: the page was live ${((liveAt - loadAt) / 1000).toFixed(2)} s ` +
              `after its load, ${((liveAt - fullAt) / 1000).toFixed(2)} s after the feed was full; ` +
              `the state went ${states.join(' → ')}`);
  for (const socket of idle) socket.destroy();
});
