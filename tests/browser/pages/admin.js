'use strict';
// The server and credential administration pages, driven through their
// forms: a shared credential and a server that uses it are added, polled,
// edited and deleted again (so the later files see the fleet unchanged).
// The simulated instances' password must never come back in any response.
const { assert } = require('../lib/check');
const { eventually } = require('../lib/fleet');

// Keeps the text of every response `page` receives, to look for secrets.
function recordBodies(page) {
  const pending = [];
  page.on('response', (resp) => {
    pending.push(resp.text().catch(() => ''));  // a redirect has no body
  });
  return async () => Promise.all(pending);
}

async function noSecretIn(bodies, secret) {
  const all = await bodies();
  assert.ok(all.length > 5, `responses seen: ${all.length}`);
  for (const b of all) assert.ok(!b.includes(secret), 'a response carries the password');
}

// The cells of the row of /settings/servers whose text contains `name`
// (null when there is none), after a fresh load of the page.
async function serverRow(t, page, name) {
  await page.goto(t.baseURL + '/settings/servers');
  return page.$$eval('#servers tbody tr', (rows, n) => {
    const row = rows.find((r) => r.textContent.includes(n));
    return row ? [...row.cells].map((c) => c.textContent.trim()) : null;
  }, name);
}

async function homeNames(t) {
  const home = await t.open('/');
  return home.$$eval('#serverlist tbody tr td:first-child a', (as) => as.map((a) => a.textContent));
}

// Submits a form and waits for the page it ends on (the test tab follows a
// redirect inside the request, so the address may stay the form's).
async function submit(page, button, heading) {
  await Promise.all([page.waitForNavigation(), page.click(button)]);
  assert.match(await page.textContent('h3'), heading);
}

// Columns of the server list: Server, FQDN, Friendly Name, Tags, Connection,
// Domain, Server Instance, Polled, Delete, Error.
const FQDN = 1, CONNECTION = 4, INSTANCE = 6;

module.exports = [
  {
    name: 'credential and server added through the forms are polled, edited and deleted',
    async run(t) {
      const { login, password, ports } = t.fleet.sql;
      const page = await t.open('/settings/credentials/add');
      const bodies = recordBodies(page);
      assert.equal(await page.isDisabled('#save'), false);
      await page.fill('#credentialName', 'Browser Shared');
      await page.fill('#login', login);
      await page.fill('#password', password);
      await submit(page, '#save', /Shared SQL Server Credentials/);
      const creds = await page.$$eval('#credentials tbody tr', (rows) =>
        rows.map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent.trim())));
      assert.deepEqual(creds, [['Browser Shared', login]]);

      await page.goto(t.baseURL + '/settings/servers/add');
      await page.fill('#fqdn', `127.0.0.1,${ports[0]}`);
      await page.fill('#friendlyName', 'Admin Added');
      await page.selectOption('#connection', 'credential');
      await page.selectOption('#credentialKey', { label: 'Browser Shared' });
      await page.fill('#Tags', 'admin test');
      await submit(page, '#save', /Monitored SQL Servers/);

      // Polled at once: the instance's own name arrives with the first poll.
      let row = await eventually('the first poll of the added server', async () => {
        const r = await serverRow(t, page, 'Admin Added');
        return r && /^SIMSQL\d+$/.test(r[INSTANCE]) ? r : null;
      }, 30000);
      const firstInstance = row[INSTANCE];
      assert.equal(row[FQDN], `127.0.0.1,${ports[0]}`);
      assert.equal(row[CONNECTION], 'Cred: Browser Shared');
      assert.ok((await homeNames(t)).includes('Admin Added'));

      // The credential is in use now: its delete page refuses.
      await page.goto(t.baseURL + '/settings/credentials');
      await Promise.all([page.waitForURL(/\/delete\//), page.click('#credentials a[title="Delete"]')]);
      assert.match(await page.textContent('#message'), /This credential is used by 1 server\(s\)/);
      assert.equal(await page.isDisabled('#delete'), true);

      // Edited: the address moves to the second instance, which answers the
      // next poll; the list shows the new address.
      await serverRow(t, page, 'Admin Added');
      await Promise.all([page.waitForURL(/\/edit\//),
        page.click(`#servers tbody tr:has-text("Admin Added") td:first-child a`)]);
      assert.equal(await page.inputValue('#Password'), '');
      await page.fill('#fqdn', `127.0.0.1,${ports[1]}`);
      await page.fill('#friendlyName', 'Admin Edited');
      await submit(page, '#save', /Monitored SQL Servers/);
      row = await eventually('a poll of the edited server', async () => {
        const r = await serverRow(t, page, 'Admin Edited');
        return r && /^SIMSQL\d+$/.test(r[INSTANCE]) && r[INSTANCE] !== firstInstance ? r : null;
      }, 30000);
      assert.equal(row[FQDN], `127.0.0.1,${ports[1]}`);

      // Deleted: gone from the settings list and the home page.
      await Promise.all([page.waitForURL(/\/delete\//),
        page.click('#servers tbody tr:has-text("Admin Edited") a[title="Delete"]')]);
      await submit(page, '#delete', /Monitored SQL Servers/);
      assert.equal(await serverRow(t, page, 'Admin Edited'), null);
      assert.ok(!(await homeNames(t)).includes('Admin Edited'));

      await page.goto(t.baseURL + '/settings/credentials');
      await Promise.all([page.waitForURL(/\/delete\//), page.click('#credentials a[title="Delete"]')]);
      assert.equal(await page.isDisabled('#delete'), false);
      await submit(page, '#delete', /Shared SQL Server Credentials/);
      assert.equal(await page.$$eval('#credentials tbody tr', (rows) => rows.length), 0);
      await noSecretIn(bodies, password);
    },
  },
  {
    name: 'a caller who may not save sees disabled buttons and a refused post',
    async run(t) {
      const page = await t.open('/');
      const bodies = recordBodies(page);
      // Through a local proxy the client is the forwarded address, which is
      // not one of this machine's.
      await page.context().setExtraHTTPHeaders({ 'X-Forwarded-For': '192.0.2.7' });
      for (const [path, button] of [['/settings/servers/add', '#save'],
        ['/settings/credentials/add', '#save']]) {
        await page.goto(t.baseURL + path);
        assert.equal(await page.isDisabled(button), true, path);
      }
      await page.goto(t.baseURL + `/settings/servers/edit/${t.fleet.servers[0].key}`);
      assert.equal(await page.isDisabled('#save'), true);
      assert.match(await page.textContent('#message'), /The password is hidden/);
      assert.equal(await page.inputValue('#Password'), '');

      // A forced post from the page itself (same origin) is still refused.
      await page.goto(t.baseURL + '/settings/credentials/add');
      await page.evaluate(() => {
        for (const el of document.querySelectorAll('input, button')) el.disabled = false;
      });
      await page.fill('#credentialName', 'Forced');
      await page.fill('#login', 'x');
      await page.fill('#password', 'x');
      await Promise.all([page.waitForNavigation(), page.click('#save')]);
      assert.match(await page.textContent('#message'), /credential: post but can't save/);
      const list = await t.open('/settings/credentials');
      assert.equal(await list.$$eval('#credentials tbody tr', (rows) => rows.length), 0);
      await noSecretIn(bodies, t.fleet.sql.password);
    },
  },
];
