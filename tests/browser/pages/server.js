'use strict';
// The server pages: the activity page (three charts, the blocking chain,
// a long statement shortened), the databases page's overdue backups, and
// text from the instance that tries to become markup.
const { assert } = require('../lib/check');
const { eventually } = require('../lib/fleet');

// Text that would run or add markup if it reached the page unescaped.
const HOSTILE = {
  login: 'CORP\\<script>window.__pwned = 1</script>',
  host: '"onmouseover="window.__pwned=2" x="',
  app: "App & 'Co' <b>bold</b>",
  database: 'Sales"><img src=x onerror="window.__pwned=3">',
  waitResource: "KEY: 7:1 '><svg onload=window.__pwned=4>",
};
const LONG_STATEMENT =
  "UPDATE dbo.Orders SET Note = N'<script>window.__pwned = 5</script>', Status = N'Geprüft & \"fertig\"' " +
  'WHERE OrderID IN (' + Array.from({ length: 60 }, (_, i) => 1000 + i).join(', ') + ') -- end of the statement';
const OBJECT_NAME = 'dbo.<img src=x onerror=window.__pwned=6>';

// The first instance ("Browser 1") shows a chain of its own: 71 blocks 72,
// 72 blocks 73; 74 runs on its own.
const sessions = [
  { sessionId: 71, requestSessionId: 0, startedSecondsAgo: 400, status: 'sleeping', database: HOSTILE.database,
    hostName: HOSTILE.host, programName: HOSTILE.app, loginName: HOSTILE.login },
  { sessionId: 72, requestSessionId: 72, startedSecondsAgo: 95, status: 'suspended', command: 'UPDATE',
    batchText: LONG_STATEMENT, database: 'Sales', blockingSessionId: 71, waitType: 'LCK_M_X',
    waitTimeMs: 94000, waitResource: HOSTILE.waitResource, hostName: 'WEB02', programName: 'OrderService',
    loginName: 'orders_app' },
  { sessionId: 73, requestSessionId: 73, startedSecondsAgo: 40, status: 'suspended', command: 'SELECT',
    batchText: 'SELECT Total FROM dbo.Orders WHERE OrderID = 1001;', database: 'Sales', blockingSessionId: 72,
    waitType: 'LCK_M_S', waitTimeMs: 39000, waitResource: 'KEY: 7:1', hostName: 'REPORTS01',
    programName: 'Reports', loginName: 'analyst' },
  { sessionId: 74, requestSessionId: 74, startedSecondsAgo: 3, status: 'running', command: 'SELECT',
    batchText: 'SELECT COUNT(*) FROM dbo.Customers;', database: 'Sales', hostName: 'APP01',
    programName: 'Portal', loginName: 'portal' },
];
const queryStats = [
  { database: HOSTILE.database, object: OBJECT_NAME, statement: LONG_STATEMENT, createdMinutesAgo: 30,
    lastExecutionSecondsAgo: 5, executionCount: 12, avgWorkerTimeMs: 40, avgLogicalReads: 900 },
];

async function json(t, p) {
  const r = await fetch(t.baseURL + p);
  assert.equal(r.status, 200, p);
  return r.json();
}

// The key of the instance whose server name is `name`.
async function keyOf(t, name) {
  for (const { key } of t.fleet.servers) {
    if ((await json(t, `/server/${key}/json`)).server_name === name) return key;
  }
  throw new Error(`no server named ${name}`);
}

// Opens a page and records every dialog it raises (none is expected).
async function openWatched(t, p, dialogs) {
  const page = await t.open(p);
  page.on('dialog', (d) => { dialogs.push(`${p}: ${d.message()}`); d.dismiss().catch(() => {}); });
  return page;
}

// Whatever the hostile text could have added to the document.
function injected(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : window.__pwned,
    handlers: document.querySelectorAll('[onerror],[onload],[onmouseover]').length,
    elements: document.querySelectorAll('img[src="x"], svg').length +
              [...document.querySelectorAll('b')].filter((b) => b.textContent === 'bold').length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes('__pwned')).length,
  }));
}
const INERT = { pwned: null, handlers: 0, elements: 0, scripts: 0 };

function rowColour(page, selector) {
  return page.$eval(selector, (tr) => getComputedStyle(tr.cells[0]).backgroundColor);
}

module.exports = [
  {
    name: 'server page draws its charts and shows the blocking chain',
    async run(t) {
      const key = await keyOf(t, 'SIMSQL01001');
      const page = await t.open(`/server/${key}`);
      assert.equal(await page.title(), 'Browser 1 (SIMSQL01001) - Tolvane');
      assert.equal(page.refreshSeconds, 60);

      const charts = await t.chartsIn(page, ['cpuChartDiv', 'diskChartDiv', 'waitChartDiv']);
      for (const [id, c] of Object.entries(charts)) {
        assert.equal(c.error, null, `${id}: ${c.error}`);
        assert.ok(c.drawn, `${id} has a chart`);
        assert.equal(c.height, 300, `${id} is 300 pixels high`);
        assert.ok(c.datasets.some((d) => d.nonNull > 0), `${id} has points`);
      }
      assert.equal(charts.cpuChartDiv.title, 'CPU Usage & Activity');

      const rows = await page.$$eval('#sessions tbody tr', (trs) => trs.map((tr) => ({
        spid: tr.cells[0].childNodes[0].textContent.trim(),
        cls: tr.className,
        label: tr.cells[0].querySelector('.label') ? tr.cells[0].querySelector('.label').textContent : '',
        blockedBy: tr.cells[2].textContent.trim(),
      })));
      assert.deepEqual(rows.map((r) => [r.spid, r.cls, r.blockedBy]).sort(), [
        ['71', 'head-blocker', ''], ['72', 'blocked', '71'], ['73', 'blocked', '72'], ['74', '', ''],
      ]);
      assert.equal(rows.find((r) => r.spid === '71').label, 'head blocker');
      // Marked at a glance: the chain's rows stand out from the others.
      const plain = await rowColour(page, 'tr[data-spid="74"]');
      const head = await rowColour(page, 'tr[data-spid="71"]');
      const blocked = await rowColour(page, 'tr[data-spid="73"]');
      assert.notEqual(head, plain);
      assert.notEqual(blocked, plain);
      assert.notEqual(blocked, head);
      assert.ok(await page.isVisible('tr[data-spid="71"] .label'), 'the head blocker label is shown');

      // The long statement is shortened; the toggle shows it in full and back.
      const cell = page.locator('tr[data-spid="72"] td.text-toggle-box');
      const toggle = cell.locator('a.text-toggle');
      assert.ok(await cell.locator('.text-short').isVisible());
      assert.ok(!(await cell.locator('.text-full').isVisible()));
      assert.ok(!(await cell.innerText()).includes('end of the statement'));
      await toggle.click();
      assert.equal(await cell.locator('.text-full').innerText(), LONG_STATEMENT);
      assert.ok(!(await cell.locator('.text-short').isVisible()));
      assert.equal(await toggle.innerText(), '(Shorten)');
      await toggle.click();
      assert.ok(!(await cell.locator('.text-full').isVisible()));
      assert.equal(await toggle.innerText(), '(Show Full Query)');
    },
  },
  {
    name: 'hostile text from the instance stays text on the server, query and event pages',
    async run(t) {
      const key = await keyOf(t, 'SIMSQL01001');
      const dialogs = [];
      const page = await openWatched(t, `/server/${key}`, dialogs);
      const head = page.locator('tr[data-spid="71"]');
      await head.locator('td').nth(3).hover();
      await page.locator('tr[data-spid="72"] td').nth(4).hover();
      await page.locator('tr[data-spid="72"] a.text-toggle').click();
      assert.deepEqual(await injected(page), INERT);
      assert.equal(await head.locator('td').nth(3).innerText(), HOSTILE.login);
      assert.equal(await head.locator('td').nth(3).getAttribute('title'),
                   `Host: ${HOSTILE.host}\nProgram: ${HOSTILE.app}\nDatabase: ${HOSTILE.database}`);
      assert.equal(await page.locator('tr[data-spid="72"] td').nth(4).getAttribute('title'), HOSTILE.waitResource);
      assert.ok((await page.locator('tr[data-spid="72"] .text-short').textContent())
        .startsWith("UPDATE dbo.Orders SET Note = N'<script>window.__pwned = 5</script>'"));

      const qs = await openWatched(t, `/server/${key}/qs`, dialogs);
      const row = qs.locator('#querystats tbody tr').first();
      await row.hover();
      for (const a of await qs.locator('#querystats a.text-toggle').all()) await a.click();
      assert.deepEqual(await injected(qs), INERT);
      const text = await row.innerText();
      for (const s of [HOSTILE.database, OBJECT_NAME, 'end of the statement', 'Geprüft & "fertig"']) {
        assert.ok(text.includes(s), `query row shows ${s}: ${text}`);
      }

      // The instance's own error events carry "<", "&" and non-ASCII text.
      const xe = await openWatched(t, `/server/${key}/xe`, dialogs);
      assert.ok(await xe.locator('#events tbody tr').count() > 0, 'events are listed');
      assert.deepEqual(await injected(xe), INERT);
      assert.deepEqual(dialogs, []);
    },
  },
  {
    name: 'databases page marks the overdue databases of each server',
    async run(t) {
      let marked = 0;
      for (const { key } of t.fleet.servers) {
        // The alerts follow the polls: compare with a record that did not
        // change while the page was built.
        const { page, expected, record } = await eventually(`a steady record of ${key}`, async () => {
          const alerts = (r) => Object.values(r.databases || {}).filter((d) => d.backup_alert)
            .map((d) => d.name).sort();
          const before = await json(t, `/server/${key}/json`);
          const p = await t.open(`/server/${key}/databases`);
          const after = await json(t, `/server/${key}/json`);
          const same = JSON.stringify(alerts(before)) === JSON.stringify(alerts(after)) &&
                       before.current_time === after.current_time;
          return same ? { page: p, expected: alerts(after), record: after } : null;
        }, 30000);
        const shown = await page.$$eval('#databases tbody tr.backup-alert', (trs) =>
          trs.map((tr) => tr.cells[0].textContent.trim()));
        assert.deepEqual(shown.sort(), expected, `overdue databases of ${record.server_name}`);
        marked += shown.length;

        const plain = await page.$eval('#databases tbody tr:not(.backup-alert)',
                                       (tr) => getComputedStyle(tr.cells[0]).backgroundColor);
        for (const name of expected) {
          const tr = page.locator('#databases tbody tr.backup-alert', { hasText: name }).first();
          assert.ok(await tr.locator('.glyphicon-warning-sign').isVisible(), `${name} has the warning icon`);
          assert.notEqual(await tr.locator('td').first().evaluate((td) => getComputedStyle(td).backgroundColor),
                          plain, `${name} is highlighted`);
          // The full backup's exact time and device on hover.
          const db = record.databases[name];
          const full = tr.locator('td').nth(6);
          if (db.last_backup.startsWith('0001-')) {
            assert.equal(await full.innerText(), 'never');
          } else {
            assert.match(await full.innerText(), /^\d+[smhd]$/);
            const title = await full.getAttribute('title');
            assert.ok(title.startsWith(db.last_backup.slice(0, 10)) &&
                      title.endsWith(` to ${db.last_backup_device} on ${db.last_backup_instance}`), title);
          }
        }

        // Sorting by the full backup's age puts never-backed-up databases last.
        // The sorter reorders the rows shortly after the click, together
        // with the header's sort state.
        await page.locator('#databases thead th').nth(6).click();
        await page.waitForFunction(() =>
          document.querySelectorAll('#databases thead th')[6].getAttribute('aria-sort') === 'ascending');
        const ages = await page.$$eval('#databases tbody tr', (trs) => trs.map((tr) => tr.cells[6].textContent));
        const firstNever = ages.indexOf('never');
        if (firstNever >= 0) assert.ok(ages.slice(firstNever).every((a) => a === 'never'), ages.join(','));
      }
      assert.ok(marked >= 3, `the simulated fleet has overdue databases (${marked})`);
    },
  },
];

module.exports.scenario = { instances: [{ activity: { sessions, queryStats } }] };
