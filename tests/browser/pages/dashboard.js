'use strict';
// The dashboard: three servers, three charts each, drawn by Chart.js from
// the chart endpoints (read through the library's API, not pixels).
const { assert } = require('../lib/check');

module.exports = [
  {
    name: 'dashboard draws three charts for each of three servers',
    async run(t) {
      const page = await t.open('/dashboard/');
      assert.equal(await page.title(), 'Dashboard');
      assert.equal(page.refreshSeconds, 10);
      const headings = await page.$$eval('.dashboard-server h4 a', (as) => as.map((a) => a.textContent));
      assert.deepEqual(headings, ['Browser 1', 'Browser 2', 'Browser 3']);
      const ids = [];
      for (let i = 0; i < 3; i++) ids.push(`a${i}cpu`, `a${i}disk`, `a${i}wait`);
      const charts = await t.chartsIn(page, ids);
      for (let i = 0; i < 3; i++) {
        const cpu = charts[`a${i}cpu`];
        const disk = charts[`a${i}disk`];
        const wait = charts[`a${i}wait`];
        for (const [id, c] of [[`a${i}cpu`, cpu], [`a${i}disk`, disk], [`a${i}wait`, wait]]) {
          assert.equal(c.error, null, `${id}: ${c.error}`);
          assert.ok(c.drawn, `${id} has a chart`);
          assert.equal(c.xType, 'time', `${id} has a time axis`);
          assert.equal(c.xSpanMs, 3720000, `${id} spans an hour and two minutes`);
          assert.equal(c.height, 250, `${id} is 250 pixels high`);
        }
        assert.equal(cpu.title, 'CPU Usage & Activity');
        assert.deepEqual(cpu.datasets.map((d) => d.label), ['Other CPU', 'SQL CPU', 'Batches / sec']);
        assert.ok(cpu.datasets[1].nonNull > 0, 'SQL CPU has points');
        assert.equal(cpu.datasets[2].axis, 'y1');
        assert.deepEqual(disk.datasets.map((d) => d.label),
                         ['MB Read/sec', 'MB Written/sec', 'Page Life Expectency (sec)']);
        assert.ok(disk.datasets[2].nonNull > 0, 'page life expectancy has points');
        // Six groups in the history: the five largest, smallest first.
        assert.deepEqual(wait.datasets.map((d) => d.label),
                         ['Latch', 'Network IO', 'Buffer IO', 'Lock', 'CPU']);
        assert.ok(wait.datasets.every((d) => d.points >= 28), 'an hour of wait snapshots');
      }
    },
  },
  {
    name: 'dashboard of chosen servers skips unknown keys',
    async run(t) {
      const [a, b] = t.fleet.servers.map((s) => s.key);
      const page = await t.open(`/dashboard/${b}/no-such-key/${a}`);
      const headings = await page.$$eval('.dashboard-server h4 a', (as) => as.map((x) => x.getAttribute('href')));
      assert.equal(headings.length, 2);
      assert.deepEqual([...headings].sort(), [`/server/${a}`, `/server/${b}`].sort());
      const charts = await t.chartsIn(page, ['a0cpu', 'a1wait']);
      assert.equal(charts.a0cpu.datasets.length, 3);
      assert.equal(charts.a1wait.datasets.length, 5);
    },
  },
];
