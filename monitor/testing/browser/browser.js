// The headless-browser runner for the monitor's page tests: Debian's
// chromium driven by the pinned playwright-core beside this file, with a
// fresh HOME and profile for every run (chromium writes under HOME whatever
// its profile says). A test script requires this module by the path in
// OT_BROWSER_RUNNER and hands run() an async function of the page; the
// script ends with status 0 when that function returns, 1 when it throws or
// the time limit passes.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const kChromium = '/usr/bin/chromium';
const kArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

async function withBrowserPage(test) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ot-browser-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
      executablePath: kChromium,
      headless: true,
      args: kArgs,
      env: { ...process.env, HOME: home },
    });
    const page = context.pages()[0] || (await context.newPage());
    page.on('console', (message) => console.log(`console: ${message.text()}`));
    await test(page);
  } finally {
    if (context) await context.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// Throws with the message unless the condition holds.
function check(condition, message) {
  if (!condition) throw new Error(message);
}

function run(test, timeLimitMs = 45000) {
  const limit = setTimeout(() => {
    console.error(`browser: no result within ${timeLimitMs} ms`);
    process.exit(1);
  }, timeLimitMs);
  withBrowserPage(test).then(
    () => {
      clearTimeout(limit);
      console.log('browser: passed');
      process.exit(0);
    },
    (error) => {
      console.error(`browser: ${(error && error.stack) || error}`);
      process.exit(1);
    });
}

module.exports = { withBrowserPage, check, run };
