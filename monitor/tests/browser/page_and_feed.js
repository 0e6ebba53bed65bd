// Loads the page that the test serves at the URL given and checks that its
// body has the SHA-256 given, then (with "feed") waits for the page's
// WebSocket to receive the frames the test sends and prints the SHA-256 of
// each message's UTF-8 bytes, one line each; with "busy", keeps the tab's
// thread busy for the milliseconds given once a message came, then checks
// that the WebSocket is still open and more messages follow.
'use strict';
const crypto = require('crypto');
const { run, check } = require(process.env.OT_BROWSER_RUNNER);

const [url, mode, feedPort, bodySha256, count] = process.argv.slice(2);
const sha256 = (bytes, encoding) => crypto.createHash('sha256').update(bytes, encoding).digest('hex');

run(async (page) => {
  const response = await page.goto(url);
  check(response.status() === 200, `status ${response.status()}`);
  check(response.headers()['content-type'] === 'text/html; charset=utf-8', 'content type');
  check(sha256(await response.body()) === bodySha256, 'the body differs from the page served');
  const port = await page.textContent('#feed-port');
  check(port === feedPort, `the page shows feed port '${port}'`);
  check((await page.title()) === 'otwatch test page', 'title');
  if (mode === 'busy') {
    // The tab's one thread is busy for longer than the feed's send deadline
    // after each ping; the feed must still see its pongs (answered below the
    // page's thread), and the page takes the snapshots that came meanwhile.
    await page.waitForFunction(() => window.__messages.length >= 1, null, { timeout: 20000 });
    await page.evaluate((ms) => { const end = Date.now() + ms; while (Date.now() < end) {} }, Number(count));
    const after = await page.evaluate(() => window.__messages.length);
    await page.waitForFunction((n) => window.__messages.length >= n + 3, after, { timeout: 10000 });
    const state = await page.evaluate(() => window.__state);
    check(state === 'open', `the WebSocket is ${state} after the busy spell`);
    console.log(`busy: ${after} snapshots by the end of the busy spell, the socket still open`);
    return;
  }
  if (mode !== 'feed') return;
  await page.waitForFunction((n) => window.__messages.length >= n, Number(count), { timeout: 20000 });
  const messages = await page.evaluate(() => window.__messages);
  const state = await page.evaluate(() => window.__state);
  check(state === 'open', `the WebSocket is ${state}`);
  for (const message of messages) {
    console.log(`message ${sha256(message, 'utf8')}`);
  }
});
