'use strict';
// The alerting pages: /alerts with the fleet's overdue backups and the
// count in the top menu, muting a server, and /settings/alerts saving a
// webhook whose secret stays hidden and sending it a signed test alert.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { assert } = require('../lib/check');
const { eventually } = require('../lib/fleet');

// Opens /alerts until its firing table shows a row (evaluation follows the
// polls within seconds).
async function firingPage(t) {
  let page = null;
  await eventually('firing alerts on /alerts', async () => {
    page = await t.open('/alerts');
    return (await page.locator('#firing tbody tr').count()) >= 2;
  }, 60000);
  return page;
}

function utcMinute(d) {
  return d.toISOString().slice(0, 16);  // YYYY-MM-DDTHH:MM
}

module.exports = [
  {
    name: 'alerts page lists overdue backups as firing alerts, sorts, and the menu counts them',
    async run(t) {
      const page = await firingPage(t);
      const rows = await page.$$eval('#firing tbody tr', (trs) => trs.map((tr) => ({
        rule: tr.cells[2].textContent.trim(),
        summary: tr.cells[4].textContent.trim(),
        href: tr.cells[1].querySelector('a') && tr.cells[1].querySelector('a').getAttribute('href'),
      })));
      const backups = rows.filter((r) => r.rule === 'backup_overdue');
      assert.ok(backups.length >= 2, `overdue backups among ${JSON.stringify(rows)}`);
      const keys = t.fleet.servers.map((s) => s.key);
      for (const r of backups) {
        assert.match(r.summary, /backups of database .+ are overdue/);
        assert.ok(keys.some((k) => r.href === `/server/${k}`), `server link ${r.href}`);
      }
      // The count in the menu is read while the page renders; an evaluation
      // may fall between the table and the menu, so look again until they agree.
      await eventually('the top menu counting the firing alerts', async () => {
        const p = await t.open('/alerts');
        const n = await p.locator('#firing tbody tr').count();
        return Number(await p.locator('#menu-alerts .badge').textContent()) === n;
      }, 20000);
      await t.sortableColumn(page, '#firing', 4);
      // Every page carries the count.
      const home = await t.open('/');
      assert.ok(Number(await home.locator('#menu-alerts .badge').textContent()) >= 2);
    },
  },
  {
    name: 'muting a server until a time marks its alerts muted',
    async run(t) {
      let page = await firingPage(t);
      const key = t.fleet.servers[0].key;
      await page.selectOption('#mute-target', `server:${key}`);
      await page.fill('#mute-until', utcMinute(new Date(Date.now() + 3 * 3600 * 1000)));
      await page.fill('#mute-comment', 'patching <b>now</b>');
      await Promise.all([page.waitForNavigation(), page.click('#mute')]);
      assert.match(await page.locator('#message').textContent(), /^Muted until /);
      const mutes = await page.$$eval('#mutes tbody tr', (trs) => trs.map((tr) => tr.cells[2].textContent));
      assert.deepEqual(mutes, ['patching <b>now</b>'], 'the comment is shown as text');
      await eventually('muted alerts', async () => {
        page = await t.open('/alerts');
        const marks = await page.$$eval('#firing tbody tr', (trs, k) => trs
          .filter((tr) => tr.cells[1].querySelector(`a[href="/server/${k}"]`))
          .map((tr) => !!tr.cells[0].querySelector('.label')), key);
        return marks.length > 0 && marks.every((m) => m);
      }, 30000);
      // Remove it again: the other tests see the fleet as it was.
      await Promise.all([page.waitForNavigation(), page.click('#mutes button')]);
      assert.equal(await page.locator('#message').textContent(), 'Mute removed');
      assert.equal(await page.locator('#mutes tbody tr').count(), 0);
    },
  },
  {
    name: 'alert settings keep the webhook secret hidden and send a signed test alert',
    async run(t) {
      const received = [];
      const server = http.createServer((req, res) => {
        let body = '';
        req.on('data', (c) => { body += c; });
        req.on('end', () => {
          received.push({ headers: req.headers, body });
          res.end();
        });
      });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      try {
        const secret = 'Hook-' + crypto.randomBytes(6).toString('hex');
        let page = await t.open('/settings/alerts');
        await page.check('#hookEnabled');
        await page.fill('#hookURL', `http://127.0.0.1:${server.address().port}/hook`);
        await page.fill('#hookSecret', secret);
        await Promise.all([page.waitForNavigation(), page.click('#send-test')]);
        assert.match(await page.locator('#message').textContent(), /test alert queued for webhook/);
        // The webhook also gets what the fleet's evaluations notify once it is
        // on (alerts of the earlier tests): look for the test alert's post.
        const isTest = (r) => JSON.parse(r.body).alerts.some((a) => a.rule === 'test');
        await eventually('the test alert at the webhook', () => received.some(isTest), 20000);
        for (const { headers, body } of received) {
          const want = 'sha256=' + crypto.createHmac('sha256', secret).update(body).digest('hex');
          assert.equal(headers['x-tolvane-signature'], want);
        }
        const alerts = JSON.parse(received.find(isTest).body).alerts;
        assert.equal(alerts.length, 1);
        assert.equal(alerts[0].rule, 'test');
        // The secret is neither shown nor stored in clear.
        page = await t.open('/settings/alerts');
        assert.equal(await page.inputValue('#hookSecret'), '');
        assert.match(await page.getAttribute('#hookSecret', 'placeholder'), /stored/);
        assert.ok(!(await page.content()).includes(secret));
        const file = fs.readFileSync(path.join(t.fleet.appDir, 'config/alerts.json'), 'utf8');
        assert.ok(!file.includes(secret), 'alerts.json holds the secret only protected');
        // A bad value is refused with a message and nothing is saved.
        await page.fill('#evaluationSeconds', 'soon');
        await Promise.all([page.waitForNavigation(), page.click('#save')]);
        assert.match(await page.locator('#message').textContent(), /Evaluation interval/);
        assert.equal(fs.readFileSync(path.join(t.fleet.appDir, 'config/alerts.json'), 'utf8'), file);
        // Switch the webhook off again: its receiver ends with this test.
        await page.fill('#evaluationSeconds', '15');
        await page.uncheck('#hookEnabled');
        await Promise.all([page.waitForNavigation(), page.click('#save')]);
        assert.equal(await page.locator('#message').textContent(), 'Alert settings saved');
      } finally {
        server.close();
      }
    },
  },
];
