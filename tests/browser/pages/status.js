'use strict';
// The status pages: the polling table sorts, the log filter works in the
// browser, and the information page masks the session cookie.
const { assert } = require('../lib/check');

module.exports = [
  {
    name: 'polling page lists every server and sorts by instance',
    async run(t) {
      const page = await t.open('/polling');
      assert.equal(await page.title(), 'Tolvane - Polling');
      assert.equal(page.refreshSeconds, 10);
      const names = await page.$$eval('#pollinglist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
      assert.deepEqual([...names].sort(), ['Browser 1', 'Browser 2', 'Browser 3']);
      const durations = await page.$$eval('#pollinglist tbody tr td:nth-child(4)', (tds) =>
        tds.map((c) => [c.textContent.trim(), Number(c.getAttribute('data-text'))]));
      for (const [text, ns] of durations) {
        assert.ok(ns > 0, `a poll took time: ${text}`);
        assert.match(text, /^[\d.]+(ns|µs|ms|s|m\d)/);
      }
      await t.sortableColumn(page, '#pollinglist', 0);
    },
  },
  {
    name: 'log page filters its rows as the operator types',
    async run(t) {
      const page = await t.open('/log');
      assert.equal(await page.title(), 'Log Events');
      assert.equal(page.refreshSeconds, 60);
      const visible = () => page.$$eval('#loglist tbody tr', (rows) =>
        rows.filter((r) => r.offsetParent !== null).map((r) => r.cells[1].textContent));
      const all = await visible();
      assert.ok(all.length >= 2, `log rows: ${all.length}`);
      const needle = 'View the site';
      const expected = all.filter((m) => m.toLowerCase().includes(needle.toLowerCase()));
      assert.ok(expected.length >= 1 && expected.length < all.length, 'the filter keeps some rows');
      await page.fill('#filter', needle.toUpperCase());
      assert.deepEqual(await visible(), expected);
      await page.fill('#filter', '');
      assert.equal((await visible()).length, all.length);
    },
  },
  {
    name: 'information page masks the session cookie',
    async run(t) {
      const page = await t.open('/info');
      const secret = 'not-a-real-session-value-7f3a';
      await page.context().addCookies([{ name: 'tolvane-session', value: secret, url: t.baseURL }]);
      await page.reload();
      const text = await page.textContent('#values');
      assert.ok(!text.includes(secret), 'the cookie value is not shown');
      assert.match(text, /Request Header: Cookie\s*tolvane-session=\(hidden\)/);
      assert.match(text, /Net: Request-RemoteAddr\s*127\.0\.0\.1:\d+/);
    },
  },
];
