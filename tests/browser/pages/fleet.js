'use strict';
// The fleet overview pages: home, a tag page, the tag summaries.
const { assert } = require('../lib/check');

module.exports = [
  {
    name: 'home page lists every server and sorts by a click',
    async run(t) {
      const page = await t.open('/');
      assert.equal(page.refreshSeconds, 10);
      const names = await page.$$eval('#serverlist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
      assert.deepEqual([...names].sort(), ['Browser 1', 'Browser 2', 'Browser 3']);
      await t.sortableColumn(page, '#serverlist', 0);
    },
  },
  {
    name: 'tag page shows the servers of the tag',
    async run(t) {
      const page = await t.open('/tag/group-a');
      assert.equal(await page.title(), 'group-a - Tolvane');
      const names = await page.$$eval('#serverlist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
      assert.deepEqual([...names].sort(), ['Browser 1', 'Browser 3']);
      await t.sortableColumn(page, '#serverlist', 0);
    },
  },
  {
    name: 'user tag summary has one sortable row per user tag',
    async run(t) {
      const page = await t.open('/user-tags');
      assert.equal(await page.title(), 'User Tags - Tolvane');
      assert.equal(page.refreshSeconds, 10);
      const tags = await page.$$eval('#taglist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
      assert.deepEqual(tags, ['browser', 'group-a', 'group-b']);
      const counts = await page.$$eval('#taglist tbody tr td:nth-child(2)', (td) => td.map((c) => c.textContent));
      assert.deepEqual(counts, ['3', '2', '1']);
      await t.sortableColumn(page, '#taglist', 1);
      await page.click('#taglist tbody tr:first-child td:first-child a');
      await page.waitForURL(/\/tag\//);
    },
  },
  {
    name: 'generated tag summary lists the generated tags',
    async run(t) {
      const page = await t.open('/auto-tags');
      assert.equal(await page.title(), 'Generated Tags - Tolvane');
      const tags = await page.$$eval('#taglist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
      assert.ok(tags.length >= 2, `generated tags: ${tags}`);
      assert.ok(!tags.includes('browser'), 'user tags stay on the other summary');
      await t.sortableColumn(page, '#taglist', 0);
    },
  },
  {
    name: 'infographic shows the fleet totals',
    async run(t) {
      const page = await t.open('/infographic');
      assert.equal(page.refreshSeconds, 60);
      const text = await page.textContent('.infographic');
      assert.match(text, /3\s*Instance\(s\)/);
    },
  },
];
