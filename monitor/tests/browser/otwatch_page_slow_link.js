// otwatch's page at the URL given, in Chromium behind the test's shaped
// link, watched for the milliseconds given once its first snapshot came:
// the state pill must read "live" at every look (four a second), the
// figures never stale, the feed never dropped, and snapshots keep coming
// (at least two of every three the feed sends, one every 500 ms). Prints
// what it saw: snapshots, their bytes, the longest gap between two and the
// longest task.
// Arguments: the page's URL, the milliseconds to watch.
'use strict';
const { run, check } = require(process.env.OT_BROWSER_RUNNER);

const [url, watchMs] = process.argv.slice(2);

run(async (page) => {
  await page.addInitScript(() => {
    window.__bytes = 0;
    window.__arrivals = [];
    const onmessage = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
    Object.defineProperty(WebSocket.prototype, 'onmessage', {
      set(handler) {
        onmessage.set.call(this, handler && ((event) => {
          window.__bytes += event.data.length;
          window.__arrivals.push(performance.now());
          handler(event);
        }));
      },
      get() { return onmessage.get.call(this); },
    });
    window.__longestTaskMs = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longestTaskMs = Math.max(window.__longestTaskMs, entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(url);
  await page.waitForFunction(() => window.__snapshots > 0, null, { timeout: 30000 });
  const from = await page.evaluate(() => ({ snapshots: window.__snapshots, at: performance.now() }));
  const states = new Map();
  const end = Date.now() + Number(watchMs);
  while (Date.now() < end) {
    const look = await page.evaluate(() => ({
      state: document.getElementById('state').hidden ? 'stale' : document.getElementById('state').textContent,
      stale: document.body.classList.contains('is-stale'),
    }));
    const key = look.stale ? `stale (${look.state})` : look.state;
    states.set(key, (states.get(key) || 0) + 1);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const seen = await page.evaluate((f) => {
    const arrivals = window.__arrivals.filter((t) => t >= f.at);
    let gap = 0;
    for (let i = 1; i < arrivals.length; ++i) gap = Math.max(gap, arrivals[i] - arrivals[i - 1]);
    return { snapshots: window.__snapshots - f.snapshots, bytes: window.__bytes, gapMs: gap,
             longestTaskMs: window.__longestTaskMs, rows: document.querySelectorAll('tbody tr').length,
             elements: document.getElementsByTagName('*').length };
  }, from);
  console.log(`behind the shaped link for ${watchMs} ms: states ${JSON.stringify([...states])}; ` +
              `${seen.snapshots} snapshots (${seen.bytes} bytes in all), the longest gap ${seen.gapMs.toFixed(0)} ms, ` +
              `the longest task ${seen.longestTaskMs.toFixed(0)} ms, ${seen.rows} worker rows, ${seen.elements} elements`);
  check(states.size === 1 && states.has('live'), `the page was not live at every look: ${JSON.stringify([...states])}`);
  const sent = Number(watchMs) / 500;
  check(seen.snapshots >= (2 * sent) / 3, `${seen.snapshots} snapshots of about ${sent} sent`);
  check(seen.gapMs < 2000, `a gap of ${seen.gapMs} ms between snapshots`);
});
