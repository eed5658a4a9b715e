'use strict';
// The fleet reports: missing backups (with the ignore file), availability
// groups (the lagging group marked), and the usage page's core figures.
const fs = require('node:fs');
const path = require('node:path');
const { assert } = require('../lib/check');
const { eventually } = require('../lib/fleet');

async function json(t, p) {
  const r = await fetch(t.baseURL + p);
  assert.equal(r.status, 200, p);
  return r.json();
}

// The rows of the database table as { domain, server, db }.
function databaseRows(page) {
  return page.$$eval('#databasebackups tbody tr', (rows) => rows.map((r) => ({
    domain: r.cells[0].textContent.trim(),
    server: r.cells[1].textContent.trim(),
    db: r.cells[2].textContent.trim(),
  })));
}

// Resolves once the backup alerts have settled. A database of an availability
// group counts the backups taken on any replica, so an instance that read its
// databases before another replica fed the fleet's backup table changes its
// alerts at its next full poll. Once every server has had a full poll after
// all of them had their first, the alerts stay as they are.
async function backupAlertsSettled(t) {
  await eventually('a second full poll of every server', async () => {
    const polls = await Promise.all(t.fleet.servers.map(async ({ key }) =>
      Date.parse((await json(t, `/server/${key}/json`)).last_big_poll)));
    return polls.every((p) => p > t.fleet.allPolledAt);
  }, 75000);
}

// Bootstrap's row colours, as the browser computes them for a cell.
const ROW_COLOURS = { warning: 'rgb(252, 248, 227)', danger: 'rgb(242, 222, 222)' };

module.exports = [
  {
    name: 'backups page lists the overdue databases and leaves out ignored ones',
    timeoutMs: 120000,  // may wait for a full poll cycle when run alone
    async run(t) {
      await backupAlertsSettled(t);
      // Backups are polled with the first full poll; wait until they are in.
      const summary = await eventually('backup alerts', async () => {
        const s = await json(t, '/backups/json');
        return s.length >= 2 ? s : null;
      }, 30000);
      const page = await t.open('/backups');
      assert.equal(await page.title(), 'Backup Issues - Tolvane');
      assert.equal(page.refreshSeconds, 120);

      // One database row per overdue database the summary counts.
      const rows = await databaseRows(page);
      const perServer = {};
      for (const r of rows) perServer[r.server] = (perServer[r.server] || 0) + 1;
      const expected = {};
      for (const s of summary) expected[s.ServerName] = s.Count;
      assert.deepEqual(perServer, expected);
      const instances = await page.$$eval('#instancebackups tbody tr', (trs) =>
        trs.map((r) => [r.cells[1].textContent.trim(), Number(r.cells[2].textContent)]));
      assert.deepEqual(Object.fromEntries(instances), expected);
      await t.sortableColumn(page, '#instancebackups', 1);
      await t.sortableColumn(page, '#databasebackups', 2);

      // Ignore one database and every database of a second instance.
      const [gone] = rows;
      const other = rows.find((r) => r.server !== gone.server);
      assert.ok(other, 'overdue databases on two instances');
      const file = path.join(t.fleet.appDir, 'config', 'ignoredBackups.txt');
      fs.writeFileSync(file, `# test\n${gone.domain}, ${gone.server}, ${gone.db}\n` +
                             `${other.domain.toLowerCase()}, ${other.server.toLowerCase()}\n`);
      try {
        const after = await t.open('/backups');
        const left = await databaseRows(after);
        assert.equal(left.length, rows.filter((r) => r.server !== other.server).length - 1);
        assert.ok(!left.some((r) => r.server === other.server), 'the ignored instance is gone');
        assert.ok(!left.some((r) => r.server === gone.server && r.db === gone.db),
                  'the ignored database is gone');
        const shown = await after.textContent('#ignoredbackups');
        assert.ok(shown.includes(`${gone.domain}, ${gone.server}, ${gone.db}`), shown);
      } finally {
        fs.rmSync(file, { force: true });
      }
    },
  },
  {
    name: 'availability group page marks the lagging group',
    async run(t) {
      const groups = await eventually('availability groups', async () => {
        const g = await json(t, '/ag/json');
        return g.length ? g : null;
      }, 30000);
      const page = await t.open('/ag');
      assert.equal(await page.title(), 'Availability Groups - Tolvane');
      assert.equal(page.refreshSeconds, 10);
      const rows = await page.$$eval('#aglist tbody tr', (trs) => trs.map((r) => ({
        name: r.cells[0].textContent.trim(),
        cls: r.className,
        colour: getComputedStyle(r.cells[0]).backgroundColor,
      })));
      assert.deepEqual(rows.map((r) => r.name).sort(), groups.map((g) => g.name).sort());
      // The fleet's settings warn from 1 MB of queue; AG01's asynchronous
      // replica keeps more than 2 MB queued.
      const lagging = rows.find((r) => r.name === 'AG01');
      assert.ok(lagging, 'AG01 is listed');
      assert.ok(['warning', 'danger'].includes(lagging.cls), `class of AG01: "${lagging.cls}"`);
      assert.equal(lagging.colour, ROW_COLOURS[lagging.cls], 'AG01 is drawn in its colour');
      for (const r of rows) {
        const g = groups.find((x) => x.name === r.name);
        assert.equal(r.cls, g.html_class, `class of ${r.name} as in the JSON twin`);
      }
      // The group's own section lists its three replicas.
      const replicas = await page.$$eval(`[id="${groups[0].guid}"] tbody tr`, (trs) => trs.length);
      assert.ok(replicas >= 2, `replica rows: ${replicas}`);
    },
  },
  {
    name: 'usage page shows cores with one decimal and the peak as tooltip',
    async run(t) {
      const page = await t.open('/usage');
      assert.equal(await page.title(), 'Usage - Tolvane');
      const cells = await page.$$eval('#usagelist tbody tr td:nth-child(6), #usagelist tbody tr td:nth-child(7)',
        (tds) => tds.map((c) => [c.textContent.trim(), c.getAttribute('title')]));
      assert.equal(cells.length, 6);
      for (const [text, title] of cells) {
        assert.match(text, /^\d+\.\d$/);
        assert.match(title, /^peak \d+\.\d$/);
        assert.ok(Number(title.slice(5)) >= Number(text), `peak ${title} below average ${text}`);
      }
      await t.sortableColumn(page, '#usagelist', 0);
    },
  },
];
