// otwatch's page in Chromium through the states a feed goes through, served
// here: the page file as otwatch serves it, and a feed that sends the
// snapshot file given (built by the monitor's own snapshot writer) every
// 500 ms with the live programs' tiles moving on. On a 390x844 screen:
// first paint with the snapshot's many ended programs measured, only the
// newest of them shown, those whose workers the feed lists first, with a
// count of the rest (those the feed let go included), nothing wider than the screen and worker names on a line of
// their own; a daemon's unknown free memory said so, with no bar, and
// each memory block laid out in its rows and columns (at 1280 px too).
// Tiles a second as sent; then the monitor stops for 4 s while the
// programs work on, and on its return reads what piled up over two
// snapshots: no rate drawn over the gap, nor from its backlog, and the
// true one again after. A program that ran since long before the others
// ends and is shown first. The feed goes silent while
// open: every figure stale and no "live" pill, then live again. Then the
// feed drops and refuses pages as a full monitor does (503 before the
// upgrade): every figure stale (dimmed, pills neutral, "as of" a time), the
// header saying the monitor is full, and a page opened then claiming no
// empty lists; then otwatch gone altogether: "disconnected".
// Screenshots of each state go into the folder given.
// Arguments: the page file, the snapshot file, the screenshot folder.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { run, check } = require(process.env.OT_BROWSER_RUNNER);

const [pageFile, snapshotFile, screenshotDir] = process.argv.slice(2);
const kEndedShown = 20;  // as the page shows

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The feed's side of the WebSocket protocol, as far as the page needs it:
// the handshake, and unmasked text frames.
function acceptKey(key) {
  return crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
}
function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

function colorOf(page, selector) {
  return page.$eval(selector, (e) => getComputedStyle(e).backgroundColor);
}
// Nothing wider than a 390 px screen, whatever the header says.
async function checkFits(page, when) {
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  check(width <= 390, `${when}, the page is ${width} px wide on a 390 px screen`);
}
// Each daemon's memory block: a row for VRAM and one below it for RAM,
// each with its label, its bar (drawn or not) and its figure side by side
// in that order, the columns lined up from row to row, and the note on a
// row of its own below them. For a daemon that knows its free device
// memory, one that does not, and one never reached.
async function checkMemoryGrid(page, width) {
  const blocks = await page.$$eval('.node .mem', (mems) => mems.map((mem) => [...mem.children].map((e) => {
    const r = e.getBoundingClientRect();
    return { cls: e.className, text: e.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  })));
  check(blocks.length === 3, `${blocks.length} memory blocks at ${width} px`);
  blocks.forEach((items, n) => {
    const where = `at ${width} px, daemon ${n}'s memory block ${JSON.stringify(items)}`;
    check(items.length === 7 && items[6].cls === 'note', `${where}: not two rows of three and a note`);
    const rows = [items.slice(0, 3), items.slice(3, 6)];
    rows.forEach((row, r) => {
      const [label, bar, figure] = row;
      check(label.cls === 'label' && label.text === ['VRAM', 'RAM'][r] && bar.cls.startsWith('bar') &&
            figure.cls === 'figure', `${where}: row ${r} holds ${row.map((e) => e.cls)}`);
      const middle = (e) => (e.top + e.bottom) / 2;
      for (const e of [bar, figure]) {
        check(Math.abs(middle(e) - middle(label)) < 4, `${where}: row ${r}'s ${e.cls} is off its row`);
      }
      check(label.right <= bar.left && bar.right <= figure.left, `${where}: row ${r} out of column order`);
    });
    check(rows[0][0].bottom <= rows[1][0].top, `${where}: the RAM row is not below the VRAM row`);
    for (let c = 0; c < 3; ++c) {
      check(Math.abs(rows[0][c].left - rows[1][c].left) < 1 || (c === 2 && Math.abs(rows[0][c].right - rows[1][c].right) < 1),
            `${where}: column ${c} is not lined up`);
    }
    check(items[6].top >= rows[1][0].bottom - 1, `${where}: the note is not below the rows`);
  });
}
async function waitForState(page, prefix, timeout) {
  try {
    await page.waitForFunction((p) => document.getElementById('state').textContent.startsWith(p), prefix,
                               { timeout });
  } catch (error) {
    throw new Error(`the state is '${await page.textContent('#state')}', not '${prefix}...': ${error.message}`);
  }
}

run(async (page) => {
  const snapshot = JSON.parse(fs.readFileSync(snapshotFile, 'utf8'));
  // The first program still runs, long after the others ended.
  const longRunning = snapshot.programs[0];
  check(longRunning.live, 'the first program of the snapshot has ended');
  const endedListed = snapshot.programs.filter((p) => !p.live).length;
  const endedTotal = endedListed + snapshot.programsLetGo;
  check(snapshot.programsLetGo > 0, 'the snapshot lets no program go');
  const liveTotal = snapshot.programs.length - endedListed;
  // The feed lists the workers of the programs that ended last, which need
  // not be those that started last: here every other one of the newest
  // 40 ended; the others only count theirs.
  const endedPrograms = snapshot.programs.filter((p) => !p.live);
  endedPrograms.forEach((p, i) => {
    const fromNewest = endedPrograms.length - 1 - i;
    if (fromNewest < 2 * kEndedShown && fromNewest % 2 === 1) return;
    p.moreWorkers = { count: p.workers.length, out: p.workers.reduce((sum, w) => sum + w.out, 0),
                      done: p.workers.reduce((sum, w) => sum + w.done, 0) };
    p.workers = [];
  });
  // 'silent' while the feed keeps its pages and sends nothing, 'stopped'
  // while the monitor is stopped and the programs work on, then 'full'
  // while it turns pages away.
  let mode = 'live';
  const feedSockets = new Set();
  const startT = snapshot.t;
  const started = Date.now();
  const frame = () => {
    snapshot.t = startT + (Date.now() - started);  // the monitor's clock
    return textFrame(JSON.stringify(snapshot));
  };
  // Each live program's worker i finishes 30 + 10 i tiles a second. While
  // the monitor is stopped they pile up unread; back, it has read 0.5 s
  // more of them by its first snapshot, and the rest by its second.
  const tilesPerSecond = (i) => 30 + 10 * i;
  const doneAtStart = snapshot.programs.map((program) => program.workers.map((worker) => worker.done));
  let stoppedAt = null;
  const feed = http.createServer((request, response) => { response.writeHead(400); response.end(); });
  feed.on('upgrade', (request, socket) => {
    if (mode !== 'live') {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 `Sec-WebSocket-Accept: ${acceptKey(request.headers['sec-websocket-key'])}\r\n\r\n`);
    feedSockets.add(socket);
    socket.write(frame());
    socket.on('error', () => {});
    socket.on('close', () => feedSockets.delete(socket));
  });
  const feedPort = await listen(feed);
  const sender = setInterval(() => {
    if (mode === 'silent' || mode === 'stopped') return;
    let readUpTo = Date.now();
    if (stoppedAt !== null) {
      readUpTo = stoppedAt + 500;
      stoppedAt = null;
    }
    snapshot.programs.forEach((program, p) => {
      if (!program.live) return;
      program.workers.forEach((worker, i) => {
        worker.done = doneAtStart[p][i] + Math.floor(tilesPerSecond(i) * (readUpTo - started) / 1000);
      });
    });
    const next = frame();
    for (const socket of feedSockets) socket.write(next);
  }, 500);
  const pageText = fs.readFileSync(pageFile, 'utf8').split('__FEED_PORT__').join(String(feedPort));
  const pageServer = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(pageText);
  });
  const pagePort = await listen(pageServer);
  const shot = (name) => page.screenshot({ path: path.join(screenshotDir, `otwatch_page_${name}.png`) });

  try {
    await page.setViewportSize({ width: 390, height: 844 });
    // Frames and long tasks from the start, so the first paint of the
    // snapshot is timed from the page's own navigation.
    await page.addInitScript(() => {
      // How long the page takes over each snapshot, from its arrival.
      window.__messageMs = [];
      // The tiles a second each snapshot left shown, by live program.
      window.__rates = [];
      const onmessage = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
      Object.defineProperty(WebSocket.prototype, 'onmessage', {
        set(handler) {
          onmessage.set.call(this, handler && ((event) => {
            const start = performance.now();
            if (window.__firstArrivalMs === undefined) window.__firstArrivalMs = start;
            handler(event);
            window.__messageMs.push(performance.now() - start);
            window.__rates.push([...document.querySelectorAll('#live-programs .program')].map(
              (program) => [...program.querySelectorAll('tbody tr')].map((tr) => tr.children[4].textContent)));
          }));
        },
        get() { return onmessage.get.call(this); },
      });
      window.__longestTaskMs = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__longestTaskMs = Math.max(window.__longestTaskMs, entry.duration);
      }).observe({ type: 'longtask', buffered: true });
      let seenAt = 0;
      const frame = () => {
        // The frame after the one that found the snapshot drawn: that one
        // was painted.
        if (seenAt) {
          window.__firstPaintMs = performance.now();
          return;
        }
        if (window.__snapshots > 0) seenAt = performance.now();
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await page.goto(`http://127.0.0.1:${pagePort}/`);
    await page.waitForFunction(() => window.__firstPaintMs !== undefined, null, { timeout: 30000 });
    const timing = await page.evaluate(() => ({
      firstPaintMs: window.__firstPaintMs,
      arrivalMs: window.__firstArrivalMs,
      messageMs: window.__messageMs,
      longestTaskMs: window.__longestTaskMs,
      elements: document.getElementsByTagName('*').length,
    }));
    console.log(`first paint of ${snapshot.programs.length} programs (${endedTotal} ended, ` +
                `${fs.statSync(snapshotFile).size} bytes): ${timing.firstPaintMs.toFixed(0)} ms after navigation, ` +
                `${(timing.firstPaintMs - timing.arrivalMs).toFixed(0)} ms after the snapshot arrived; ` +
                `longest task ${timing.longestTaskMs.toFixed(0)} ms, ${timing.elements} elements`);
    check(timing.elements < 3000, `${timing.elements} elements for ${endedTotal} ended programs`);
    check(timing.firstPaintMs < 15000, `first paint ${timing.firstPaintMs} ms after navigation`);

    // Only the newest ended programs, and a count of the rest.
    const shownIds = await page.$$eval('#ended-programs .pid', (pids) => pids.map((p) => p.textContent));
    const newestEnded = endedPrograms.filter((p) => p.workers.length > 0).reverse().map((p) => `#${p.id}`);
    check(JSON.stringify(shownIds) === JSON.stringify(newestEnded), `ended programs shown: ${shownIds}`);
    check((await page.textContent('#ended-more')) === `and ${endedTotal - kEndedShown} earlier, not shown`,
          `the count of the rest reads '${await page.textContent('#ended-more')}'`);
    check((await page.textContent('#ended-summary')) === `${endedTotal} ended programs`, 'ended summary');
    check((await page.textContent('#program-count')) === `${liveTotal} live, ${endedTotal} ended`, 'program count');
    check((await page.$$('#live-programs .program')).length === liveTotal, 'a live program is missing');

    // 390 px: nothing sideways, and a worker's name has the card's width.
    await page.waitForFunction(() => window.__snapshots >= 2, null, { timeout: 5000 });
    const messageMs = await page.evaluate(() => window.__messageMs.map((ms) => ms.toFixed(0)).join(', '));
    console.log(`the page's work on each snapshot: ${messageMs} ms`);
    const layout = await page.evaluate(() => ({
      scrollWidth: document.documentElement.scrollWidth,
      headerHeight: document.querySelector('header').offsetHeight,
      nameWidth: Math.min(...[...document.querySelectorAll('#live-programs td.wname')].map((td) => td.clientWidth)),
      cardWidth: document.querySelector('#live-programs .program').clientWidth,
    }));
    console.log(`390 px: scrollWidth ${layout.scrollWidth}, header ${layout.headerHeight} px high, ` +
                `worker names ${layout.nameWidth} px wide in cards of ${layout.cardWidth} px`);
    await checkFits(page, 'live');
    check(layout.nameWidth >= layout.cardWidth - 40, `worker names get ${layout.nameWidth} px`);
    // The second daemon cannot tell its free device memory: said so with
    // its total, and no bar; the others' bars as their figures say.
    await checkMemoryGrid(page, 390);
    await page.setViewportSize({ width: 1280, height: 800 });
    await checkMemoryGrid(page, 1280);
    await page.setViewportSize({ width: 390, height: 844 });
    const memory = await page.$$eval('.node', (nodes) => nodes.map((node) => {
      const bars = [...node.querySelectorAll('.mem .bar')];
      return { figures: [...node.querySelectorAll('.mem .figure')].map((f) => f.textContent),
               bars: bars.map((bar) => (getComputedStyle(bar).visibility !== 'visible' ? 'none'
                 : bar.firstChild.getBoundingClientRect().width / bar.getBoundingClientRect().width)) };
    }));
    console.log(`memory shown: ${JSON.stringify(memory)}`);
    check(memory[1].figures[0] === 'free not reported, 8192 MB in all', `unknown VRAM reads '${memory[1].figures[0]}'`);
    check(memory[1].bars[0] === 'none', `unknown VRAM has a bar ${memory[1].bars[0]} full`);
    check(memory[0].figures[0] === '6000 MB free of 8192 MB', `VRAM reads '${memory[0].figures[0]}'`);
    check(Math.abs(memory[0].bars[0] - 2192 / 8192) < 0.02, `a VRAM bar ${memory[0].bars[0]} full`);
    check(memory[2].figures.join() === 'not known,not known' && memory[2].bars.join() === 'none,none',
          `a daemon never reached shows ${JSON.stringify(memory[2])}`);

    // Tiles a second: as sent while snapshots come every 500 ms; none drawn
    // over the 4 s the monitor was stopped, nor from what piled up then;
    // the true ones again after. A rate shown is within 20 % of the true one.
    const ratesShown = async (count) => {
      const from = await page.evaluate(() => window.__rates.length);
      await page.waitForFunction((n) => window.__rates.length >= n, from + count, { timeout: 10000 });
      return page.evaluate((f) => window.__rates.slice(f), from);
    };
    const checkRates = (rates, when, mustShow) => {
      let shown = 0;
      for (const programs of rates) {
        for (const workers of programs) {
          workers.forEach((text, i) => {
            if (text === '') return;
            ++shown;
            const rate = Number(text);
            check(Math.abs(rate - tilesPerSecond(i)) <= 0.2 * tilesPerSecond(i),
                  `${when}: worker ${i} shows ${text} tiles/s for ${tilesPerSecond(i)}; all shown: ${JSON.stringify(rates)}`);
          });
        }
      }
      if (mustShow) check(shown > 0, `${when}: no rate shown`);
    };
    checkRates((await ratesShown(4)).slice(2), 'live', true);
    mode = 'stopped';
    stoppedAt = Date.now();
    await new Promise((resolve) => setTimeout(resolve, 4000));
    mode = 'live';
    const afterStop = await ratesShown(5);
    console.log(`tiles/s of the first live program after the monitor stopped 4 s: ` +
                `${JSON.stringify(afterStop.map((programs) => programs[0]))}`);
    checkRates(afterStop, 'after the monitor stopped', false);
    checkRates(afterStop.slice(-1), 'live again', true);

    const live = { online: await colorOf(page, '.node .pill.online'), live: await colorOf(page, '.program .pill.live') };
    check(await page.isHidden('#stale'), 'a live feed shows stale');
    await shot('live_390x844');
    await page.locator('#ended-more').scrollIntoViewIfNeeded();
    await shot('ended_390x844');

    // The long-running program ends: the newest ended one, shown first
    // though it started first.
    longRunning.live = false;
    try {
      await page.waitForFunction((pid) => document.querySelector('#ended-programs .pid').textContent === pid,
                                 `#${longRunning.id}`, { timeout: 10000 });
    } catch (error) {
      throw new Error(`the program that ended last is not shown first: ${error.message}`);
    }
    check((await page.textContent('#ended-more')) === `and ${endedTotal + 1 - kEndedShown} earlier, not shown`,
          `after one more ended, the count of the rest reads '${await page.textContent('#ended-more')}'`);

    // The feed stays open and goes silent: stale after 2 s, and live again
    // with its next snapshot.
    mode = 'silent';
    try {
      await page.waitForFunction(() => document.body.classList.contains('is-stale'), null, { timeout: 10000 });
    } catch (error) {
      throw new Error(`a silent feed's figures do not look stale: ${error.message}`);
    }
    check(!(await page.isHidden('#stale')), 'a silent feed shows no stale pill');
    check(await page.isHidden('#state'), `a silent feed shows '${await page.textContent('#state')}' beside the stale pill`);
    check((await colorOf(page, '.node .pill.online')) !== live.online, 'a silent feed keeps the online pill green');
    mode = 'live';
    await page.waitForFunction(() => !document.body.classList.contains('is-stale'), null, { timeout: 10000 });
    check(await page.isVisible('#state') && (await page.textContent('#state')) === 'live', 'a feed live again is not live');

    // The feed drops this page and refuses it again: a full monitor.
    mode = 'full';
    for (const socket of feedSockets) socket.destroy();
    await waitForState(page, 'disconnected', 5000);
    const stale = await page.evaluate(() => ({
      opacity: getComputedStyle(document.querySelector('main')).opacity,
      updated: document.getElementById('updated').textContent,
      bar: getComputedStyle(document.querySelector('.bar > span')).backgroundColor,
    }));
    const staleColors = { online: await colorOf(page, '.node .pill.online'),
                          live: await colorOf(page, '.program .pill.live') };
    console.log(`stale: opacity ${stale.opacity}, '${stale.updated}', pills ${JSON.stringify(staleColors)} ` +
                `after ${JSON.stringify(live)}`);
    check(Number(stale.opacity) < 0.7, `stale figures at opacity ${stale.opacity}`);
    check(/^as of \d\d:\d\d:\d\d /.test(stale.updated), `stale figures '${stale.updated}'`);
    for (const pill of ['online', 'live']) {
      check(staleColors[pill] !== live[pill], `the ${pill} pill keeps its colour ${live[pill]} when stale`);
      check(staleColors[pill] === staleColors.online, `stale pills differ: ${JSON.stringify(staleColors)}`);
    }
    check(stale.bar === 'rgb(91, 100, 117)', `a stale bar is ${stale.bar}`);
    await checkFits(page, 'disconnected');
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot('stale_390x844');
    await waitForState(page, 'monitor full', 10000);
    await checkFits(page, 'refused');
    check(await page.$eval('body', (b) => b.classList.contains('is-stale')), 'a refused page looks live');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot('full_1280x800');
    // A page opened while the feed turns pages away has no snapshot: it
    // knows of no daemon and no program, and says neither that there are
    // none.
    const fresh = await page.context().newPage();
    try {
      await fresh.goto(`http://127.0.0.1:${pagePort}/`);
      await waitForState(fresh, 'monitor full', 10000);
      for (const empty of ['#nodes-empty', '#programs-empty']) {
        check(await fresh.isHidden(empty), `before any snapshot, a refused page says '${await fresh.textContent(empty)}'`);
      }
    } finally {
      await fresh.close();
    }

    // otwatch gone: neither the page nor the feed answers.
    pageServer.close();
    pageServer.closeAllConnections();
    feed.close();
    await waitForState(page, 'disconnected', 10000);
    check(await page.$eval('body', (b) => b.classList.contains('is-stale')), 'a disconnected page looks live');
  } finally {
    clearInterval(sender);
    for (const socket of feedSockets) socket.destroy();
    feed.close();
    pageServer.close();
  }
}, 80000);  // within the test's own limit, for a loaded machine
