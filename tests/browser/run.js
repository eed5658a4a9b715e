'use strict';
// The browser test runner: starts the fleet (lib/fleet.js), launches
// Debian's chromium through playwright-core, runs every test of every file
// in pages/ (or those whose name contains --only TEXT), and stops
// everything it started. On a failure it saves a screenshot of each page
// the test opened and the program's logs into --artifacts (default:
// ./browser-artifacts in the working folder). Exit status 0 when all pass.
//
//   node run.js --build <cmake build folder> [--only TEXT] [--artifacts DIR]
//               [--screenshots always]   (also keep screenshots of passing tests)

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { Fleet } = require('./lib/fleet');
const { PageTest } = require('./lib/check');

const CHROMIUM = '/usr/bin/chromium';
const TEST_TIMEOUT_MS = 60000;

function args() {
  const a = { build: null, only: '', artifacts: path.resolve('browser-artifacts'), screenshots: '' };
  for (let i = 2; i < process.argv.length; i += 2) {
    const k = process.argv[i].replace(/^--/, '');
    a[k] = process.argv[i + 1];
  }
  if (!a.build) throw new Error('usage: node run.js --build <build folder>');
  return a;
}

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise,
    new Promise((_, reject) => { t = setTimeout(() => reject(new Error(`${what}: timed out`)), ms); }),
  ]).finally(() => clearTimeout(t));
}

async function main() {
  const opts = args();
  const files = fs.readdirSync(path.join(__dirname, 'pages')).filter((f) => f.endsWith('.js')).sort();
  const tests = [];
  // A page file may also export `scenario.instances`: simsql settings per
  // instance, merged into one scenario (a key set by two files is an error).
  const instances = [];
  for (const f of files) {
    const mod = require(path.join(__dirname, 'pages', f));
    for (const t of mod) tests.push({ ...t, file: f });
    for (const [i, keys] of ((mod.scenario && mod.scenario.instances) || []).entries()) {
      instances[i] = instances[i] || {};
      for (const [k, v] of Object.entries(keys || {})) {
        if (k in instances[i]) throw new Error(`${f}: simsql key ${k} of instance ${i + 1} is set twice`);
        instances[i][k] = v;
      }
    }
  }
  const chosen = tests.filter((t) => t.name.includes(opts.only));
  if (!chosen.length) throw new Error(`no test matches "${opts.only}"`);

  const scenario = instances.length ? { instances: Array.from(instances, (x) => x || {}) } : null;
  const fleet = new Fleet(path.resolve(opts.build), scenario);
  let browser;
  let failed = 0;
  const cleanup = async () => {
    if (browser) await browser.close().catch(() => {});
    await fleet.stop();
  };
  process.on('SIGTERM', () => cleanup().finally(() => process.exit(2)));
  try {
    await fleet.start();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // launch() gives every run a fresh temporary profile.
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    for (const t of chosen) {
      const pt = new PageTest(browser, fleet);
      const started = Date.now();
      let error = null;
      try {
        await withTimeout(t.run(pt), t.timeoutMs || TEST_TIMEOUT_MS, t.name);
        if (pt.problems.length) error = new Error(pt.problems.join('\n'));
      } catch (e) {
        error = e;
        if (pt.problems.length) error.message += '\n' + pt.problems.join('\n');
      }
      const ms = Date.now() - started;
      if (error || opts.screenshots === 'always') {
        const slug = `${t.file.replace(/\.js$/, '')}-${t.name.replace(/[^a-z0-9]+/gi, '-')}`.slice(0, 80);
        fs.mkdirSync(opts.artifacts, { recursive: true });
        for (const [i, page] of pt.pages.entries()) {
          const shot = path.join(opts.artifacts, `${slug}-${i}.png`);
          await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
          console.log(`  screenshot: ${shot}`);
        }
      }
      if (error) {
        failed++;
        console.log(`FAIL ${t.file}: ${t.name} (${ms} ms)\n  ${error.stack || error}`);
      } else {
        console.log(`ok   ${t.file}: ${t.name} (${ms} ms)`);
      }
      await pt.close();
    }
  } catch (e) {
    failed++;
    console.log(`FAIL set-up: ${e.stack || e}`);
  }
  if (failed) {
    fleet.keepLogs(opts.artifacts);
    console.log(`logs kept in ${opts.artifacts}`);
  }
  await cleanup();
  console.log(`${chosen.length} tests, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
