'use strict';
// The server pages once an instance stops answering: its page keeps the
// tabs, the edit link and the charts of the history already held, with the
// error at the top. The waits tab and the databases page's links to table
// sizes lead to pages that load cleanly.
//
// The unreachable server is one of a program of its own, watching an
// instance of its own that the test stops after the first full poll, so the
// shared fleet the other tests look at stays as it is.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { assert } = require('../lib/check');
const { eventually, freePort } = require('../lib/fleet');

// Starts simsql (one instance) and the program watching it; resolves to
// { baseURL, key, simsql, stop }.
async function startLoneServer(fleet) {
  const dir = fs.mkdtempSync(path.join(fleet.dir, 'unreachable-'));
  const children = [];
  const spawnLogged = (name, bin, args, cwd) => {
    const child = fleet.spawnLogged(`unreachable-${name}`, bin, args, cwd);
    children.push(child);
    return child;
  };
  const stop = async () => {
    for (const c of children.reverse()) await fleet.stopChild(c);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const login = 'lone';
    const password = 'Lo-' + crypto.randomBytes(9).toString('base64url');
    const simsql = spawnLogged('simsql', path.join(fleet.buildDir, 'tools/simsql/simsql'),
                               ['--port', '0', '--count', '1', '--login', login, '--password', password],
                               dir);
    let out = '';
    simsql.stdout.on('data', (b) => { out += b.toString(); });
    const sqlPort = await eventually('simsql to listen', () => {
      const m = out.match(/listening 127\.0\.0\.1:(\d+)/);
      return m && Number(m[1]);
    }, 30000);

    const app = path.join(dir, 'app');
    fs.mkdirSync(path.join(app, 'config'), { recursive: true });
    const exe = path.join(app, 'tolvane');
    const bin = path.join(fleet.buildDir, 'src/app/tolvane');
    try { fs.linkSync(bin, exe); } catch { fs.copyFileSync(bin, exe); fs.chmodSync(exe, 0o755); }
    const port = await freePort();
    fs.writeFileSync(path.join(app, 'config/settings.json'), JSON.stringify({ port }));
    fs.writeFileSync(path.join(app, 'servers.txt'),
                     `"Driver={SQL Server};Server=127.0.0.1,${sqlPort};UID=${login};PWD=${password}",Lone\n`);
    spawnLogged('tolvane', exe, [], app);
    const baseURL = `http://127.0.0.1:${port}`;
    const conns = path.join(app, 'config/connections.json');
    const key = await eventually('the import of servers.txt', () => {
      const m = fs.existsSync(conns) && fs.readFileSync(conns, 'utf8').match(/"serverKey":\s*"([0-9a-f-]{36})"/i);
      return m && m[1];
    }, 60000);
    await eventually('the first full poll', async () => {
      const j = await (await fetch(`${baseURL}/api/cpu/${key}`)).json();
      return j.series.length === 3 && j.series[0].data && j.series[0].data.length > 0;
    }, 90000);
    // The wait chart needs two wait snapshots (two full polls, a minute apart).
    await eventually('a wait history', async () => (await fetch(`${baseURL}/api/waits/${key}`)).ok,
                     150000);
    return { baseURL, key, simsql, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = [
  {
    name: 'an unreachable server keeps its tabs, edit link and charts, with the error on top',
    timeoutMs: 300000,  // two full polls of its own instance first
    async run(t) {
      const lone = await startLoneServer(t.fleet);
      try {
        await t.fleet.stopChild(lone.simsql);
        await eventually('a failed poll', async () =>
          (await (await fetch(`${lone.baseURL}/server/${lone.key}/json`)).json()).last_poll_error, 30000);

        const page = await t.on(lone.baseURL).open(`/server/${lone.key}`);
        const alert = page.locator('.server-unreachable');
        assert.match(await alert.textContent(), /The last poll failed:/);
        assert.match(await alert.textContent(), /as of the last poll that answered, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
        assert.deepEqual(await page.locator('.nav-tabs a').allTextContents(),
                         ['Activity', 'Waits', 'Databases', 'Query Stats', 'Extended Events']);
        assert.equal(await page.locator(`a[href="/settings/servers/edit/${lone.key}"]`).count(), 1);
        const charts = await t.chartsIn(page, ['cpuChartDiv', 'diskChartDiv', 'waitChartDiv']);
        for (const [id, c] of Object.entries(charts)) {
          assert.equal(c.error, null, id);
          assert.ok(c.drawn, `${id} is drawn`);
        }
        assert.ok(charts.cpuChartDiv.datasets.some((d) => d.nonNull > 0), 'the CPU history is shown');

        await page.locator('.nav-tabs a', { hasText: 'Waits' }).click();
        await page.waitForURL(`**/server/${lone.key}/waits`);
        assert.equal(await page.locator('.nav-tabs li.active a').textContent(), 'Waits');
        assert.equal(await page.locator('#waitlist').count(), 1);
      } finally {
        await lone.stop();
      }
    },
  },
  {
    name: 'the databases page links each database to its table sizes',
    async run(t) {
      const { key } = t.fleet.servers[0];
      const page = await t.open(`/server/${key}/databases`);
      const links = page.locator('#databases tbody td:first-child a');
      assert.ok(await links.count() >= 2, 'databases with links');
      const name = (await links.first().textContent()).trim();
      assert.equal(await links.first().getAttribute('href'),
                   `/server/${key}/databasesx/${encodeURIComponent(name)}`);
      await links.first().click();
      await page.waitForURL(`**/server/${key}/databasesx/**`);
      assert.equal(await page.locator('#tables').count(), 1);
      assert.match(await page.title(), new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} - `));
    },
  },
];
