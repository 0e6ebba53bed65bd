// otwatch's own page in Chromium against a running otwatch: "live" and the
// offline -at node; a trace sent here shown within moments; names from the
// network shown as text only, invalid UTF-8 leaving the feed open; a closed
// trace shown ended; otwatch stopped five times, each shown disconnected
// (never "monitor full"), and the page back live once otwatch runs again
// (started here with the same arguments).
// The real otd shows online with its IDENT and round trip, then offline
// with its name kept once it is stopped here.
// Arguments: the page URL, the trace port, otwatch's process id, its path,
// its page, its settings folder, the screenshot's path, otd's address and
// process id, then otwatch's arguments.
'use strict';
const net = require('net');
const { spawn } = require('child_process');
const { run, check } = require(process.env.OT_BROWSER_RUNNER);

const [url, tracePort, pid, program, pageFile, settingsDir, screenshot, daemon, daemonPid, ...otwatchArgs] =
  process.argv.slice(2);

function record(kind, index, value, text) {
  const bytes = Buffer.alloc(48);
  bytes[0] = kind;
  bytes[1] = index;
  bytes.writeUInt32LE(value, 4);
  if (text) text.copy(bytes, 8, 0, Math.min(40, text.length));
  return bytes;
}

function openTrace() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(tracePort), '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  });
}

const stateText = (page) => page.textContent('#state');
async function waitForState(page, prefix, timeout) {
  await page.waitForFunction((p) => document.getElementById('state').textContent.startsWith(p), prefix,
                             { timeout });
}

run(async (page) => {
  let restarted;
  try {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(url);
    await waitForState(page, 'live', 10000);
    await page.waitForFunction(() => [...document.querySelectorAll('.node')].some(
      (n) => n.querySelector('.ident').textContent === '127.0.0.1:1' &&
             n.querySelector('.pill').textContent === 'offline'), null, { timeout: 5000 });
    check(await page.isHidden('.node .pill.available, .node .pill.busy'),
          'an offline node shows available or busy');
    // The daemon: its IDENT big, its address small, online and available,
    // with a round trip.
    await page.waitForFunction((id) => [...document.querySelectorAll('.node')].some(
      (n) => n.querySelector('.where').textContent === id && n.querySelector('.pill').textContent === 'online' &&
             /round trip/.test(n.querySelector('.rtt').textContent) &&
             n.querySelector('.pill.available') !== null), daemon, { timeout: 30000 });
    const daemonIdent = await page.evaluate((id) => [...document.querySelectorAll('.node')].find(
      (n) => n.querySelector('.where').textContent === id).querySelector('.ident').textContent, daemon);
    check(daemonIdent.length > 0 && daemonIdent !== daemon, `the daemon shows as '${daemonIdent}'`);
    check(await page.isHidden('#nodes-empty'), 'the daemons\' empty state shows beside a node');
    check(await page.isVisible('#programs-empty'), 'no program yet, and no empty state');

    const trace = await openTrace();
    const header = Buffer.alloc(16);
    header.write('OT');
    const sentAt = Date.now();
    trace.write(Buffer.concat([
      header, record(1, 0, 5), record(2, 0, 0, Buffer.from('vk0')), record(3, 0, 0, Buffer.from('saxpy')),
      record(4, 0, 0), record(4, 0, 0), record(4, 0, 0), record(5, 0, 0)]));
    await page.waitForFunction(() => {
      const p = document.querySelector('.program');
      if (!p) return false;
      const cells = [...p.querySelectorAll('tbody tr td')].map((td) => td.textContent);
      return p.querySelector('.pid').textContent === '#1' && p.querySelector('.pill').textContent === 'live' &&
        p.querySelector('.block').textContent === 'saxpy' && p.querySelector('.facts').textContent === 'run 5' &&
        cells[0] === 'vk0' && cells[1] === '2' && cells[3] === '1';
    }, null, { timeout: 5000 });
    console.log(`trace shown after ${Date.now() - sentAt} ms`);

    // Names the page must show as they are: markup, a byte 0xFF, and 40
    // bytes that end inside "é".
    const markup = '<img src=x onerror="window.__x=1">';
    trace.write(Buffer.concat([
      record(2, 1, 0, Buffer.from(markup)),
      record(2, 2, 0, Buffer.from([0x61, 0xff, 0x62])),
      record(2, 3, 0, Buffer.concat([Buffer.alloc(39, 'a'), Buffer.from('é')]))]));
    await page.waitForFunction(() => document.querySelectorAll('.program tbody tr').length === 4, null,
                               { timeout: 5000 });
    const names = await page.$$eval('.program td.wname', (cells) => cells.map((td) => td.textContent));
    check(names[1] === markup, `the markup name shows as '${names[1]}'`);
    check(names[2] === 'a\ufffdb', `the 0xFF name shows as '${names[2]}'`);
    check(names[3] === 'a'.repeat(39) + '\ufffd', `the cut name shows as '${names[3]}'`);
    check(await page.evaluate(() => window.__x === undefined && !document.querySelector('.program img')),
          'the markup ran');
    const count = await page.evaluate(() => window.__snapshots);
    await page.waitForFunction((n) => window.__snapshots >= n + 2, count, { timeout: 5000 });
    check((await stateText(page)) === 'live', 'the feed is still live after the bad names');
    await page.screenshot({ path: screenshot });

    process.kill(Number(daemonPid), 'SIGTERM');
    const stoppedAt = Date.now();
    await page.waitForFunction(([id, ident]) => [...document.querySelectorAll('.node')].some(
      (n) => n.querySelector('.where').textContent === id && n.querySelector('.pill').textContent === 'offline' &&
             n.querySelector('.ident').textContent === ident), [daemon, daemonIdent], { timeout: 10000 });
    console.log(`daemon shown offline ${Date.now() - stoppedAt} ms after its stop`);

    trace.end();
    await page.waitForFunction(() => document.querySelector('.program .pill').textContent === 'ended', null,
                               { timeout: 5000 });

    // otwatch paused: the feed stays open but silent, and the page says its
    // figures are stale until snapshots come again.
    check(await page.isHidden('#stale'), 'a live feed shows the stale warning');
    process.kill(Number(pid), 'SIGSTOP');
    try {
      await page.waitForSelector('#stale', { state: 'visible', timeout: 10000 });
      check(await page.isHidden('#state'), `a silent open feed shows '${await stateText(page)}' beside the stale warning`);
    } finally {
      process.kill(Number(pid), 'SIGCONT');
    }
    await page.waitForSelector('#stale', { state: 'hidden', timeout: 10000 });
    check(await page.isVisible('#state') && (await stateText(page)) === 'live', 'a feed live again does not say so');

    // otwatch stopped, five times over: each time its first retry a second
    // later finds neither the feed nor the page server, and the page says
    // it is disconnected, never that the monitor is full; it is back live
    // once otwatch runs again.
    await page.evaluate(() => {
      window.__states = [];
      new MutationObserver(() => window.__states.push(document.getElementById('state').textContent))
        .observe(document.getElementById('state'), { childList: true, characterData: true, subtree: true });
    });
    let running = Number(pid);
    for (let stop = 1; stop <= 5; ++stop) {
      const beforeStop = await page.evaluate(() => { window.__states = []; return window.__snapshots; });
      process.kill(running, 'SIGTERM');
      await page.waitForFunction(
        () => window.__states.some((s) => /^(disconnected|monitor full) · retrying in 2 s$/.test(s)), null,
        { timeout: 10000 });
      const states = await page.evaluate(() => window.__states);
      check(states.some((s) => s.startsWith('disconnected')) && !states.some((s) => s.startsWith('monitor full')),
            `stop ${stop}: otwatch gone shows ${JSON.stringify(states)}`);
      restarted = spawn(program, otwatchArgs, {
        env: { ...process.env, OTWATCH_PAGE: pageFile, OT_PAR_WARMUP: '0', OTK_SETTINGS_DIR: settingsDir },
        stdio: 'ignore',
      });
      running = restarted.pid;
      await waitForState(page, 'live', 20000);
      await page.waitForFunction((n) => window.__snapshots > n, beforeStop, { timeout: 5000 });
    }
  } finally {
    if (restarted) restarted.kill('SIGTERM');
  }
}, 80000);  // within the test's own limit, for a loaded machine
