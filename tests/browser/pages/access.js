'use strict';
// Login through the real form against a test directory, saving on the
// settings page, and what may not save: a form posted from another site, a
// cookie copied before a logout and a user outside the administrator group. Each test runs a program of
// its own (lib/access.js). The browser reaches it as a client elsewhere
// would through a proxy on this machine (X-Forwarded-For), so being on the
// machine does not by itself allow saving.
const fs = require('node:fs');
const http = require('node:http');
const { assert } = require('../lib/check');
const { withAccessProgram, ADMIN, READER, ADMIN_GROUP } = require('../lib/access');

const REMOTE = { extraHTTPHeaders: { 'X-Forwarded-For': '203.0.113.9' } };

async function logIn(page, baseURL, account) {
  await page.goto(baseURL + '/login');
  await page.fill('#userName', account.userName);
  await page.fill('#password', account.password);
  await page.click('button[name="submit"][value="login"]');
  await page.waitForSelector('#current-user, #login-error');
}

async function message(page) {
  const box = page.locator('#message');
  return { text: (await box.textContent()).trim(), class: await box.getAttribute('class') };
}

// A page of another site (another port on this machine) with a form that
// posts to the program's settings page, opening up saving for everybody.
async function hostileSite(program) {
  const fields = { pollWorkers: 0, port: program.port, homePage: '/', backupHours: 99,
                   logMinutes: 90, securityPolicy: 'open', adminGroup: '' };
  const inputs = Object.entries(fields)
    .map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('');
  const html = `<!doctype html><title>Prize</title><form method="post" ` +
               `action="${program.baseURL}/settings">${inputs}<button id="go">Claim</button></form>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

module.exports = [
  {
    name: 'administrator logs in through the form and saves; a post from another site is refused',
    async run(t) {
      await withAccessProgram(t, 'access-admin', async (app) => {
        const page = await t.on(app.baseURL).open('/settings', REMOTE);
        assert.equal(await page.isDisabled('#save'), true, 'Save is disabled before the login');

        await logIn(page, app.baseURL, ADMIN);
        assert.equal(await page.locator('#login-error').count(), 0);
        assert.equal((await page.textContent('#current-user')).trim(),
                     `Current User: ${ADMIN.name} (${ADMIN.userName})`);
        const cookie = (await page.context().cookies()).find((c) => c.name === 'tolvane-session');
        assert.ok(cookie, 'the session cookie is set');
        assert.equal(cookie.httpOnly, true);
        assert.equal(cookie.sameSite, 'Lax');

        await page.goto(app.baseURL + '/settings');
        assert.equal(await page.isDisabled('#save'), false, 'Save is enabled after the login');
        await page.fill('#backupHours', '48');
        await page.click('#save');
        assert.deepEqual(await message(page), { text: 'Settings saved', class: 'alert bg-success' });
        const saved = app.settings();
        assert.equal(saved.backupAlertHours, 48);
        assert.equal(saved.adminDomainGroup, ADMIN_GROUP, 'the other fields are kept');
        assert.equal(saved.securityPolicy, 'localhost');
        await page.goto(app.baseURL + '/settings');
        assert.equal(await page.inputValue('#backupHours'), '48');

        // The same browser, with the administrator's cookie, on another site.
        const site = await hostileSite(app);
        try {
          const context = await t.browser.newContext(REMOTE);
          t.contexts.push(context);
          await context.addCookies(await page.context().cookies());
          const hostile = await context.newPage();
          t.pages.push(hostile);
          const siteURL = `http://127.0.0.1:${site.address().port}`;
          await hostile.goto(siteURL + '/');
          const [resp] = await Promise.all([
            hostile.waitForResponse((r) => r.url() === app.baseURL + '/settings' &&
                                           r.request().method() === 'POST'),
            hostile.click('#go'),
          ]);
          assert.equal(await resp.request().headerValue('origin'), siteURL);
          assert.match(await resp.request().headerValue('cookie') || '', /tolvane-session=/,
                       'the browser sent the administrator cookie along');
          assert.equal(resp.status(), 403);
          assert.match(await hostile.textContent('body'),
                       /cross-site request refused: the Origin header names another site/);
          assert.deepEqual(app.settings(), saved, 'nothing saved');
        } finally {
          site.close();
        }

        // Logging out ends the session: a copy of the cookie taken before
        // no longer enables Save.
        const copied = await page.context().cookies();
        await page.goto(app.baseURL + '/login');
        await page.click('button[name="submit"][value="logout"]');
        await page.waitForSelector('button[name="submit"][value="login"]:not([disabled])');
        const later = await t.browser.newContext(REMOTE);
        t.contexts.push(later);
        await later.addCookies(copied);
        const replay = await later.newPage();
        t.pages.push(replay);
        await replay.goto(app.baseURL + '/settings');
        assert.equal(await replay.isDisabled('#save'), true, 'the copied cookie no longer saves');
      });
    },
  },
  {
    name: 'user outside the administrator group cannot save',
    async run(t) {
      await withAccessProgram(t, 'access-reader', async (app) => {
        const page = await t.on(app.baseURL).open('/login', REMOTE);
        await logIn(page, app.baseURL, READER);
        assert.equal((await page.textContent('#login-error')).trim(),
                     `User is NOT in group: ${ADMIN_GROUP}`);
        assert.equal(await page.locator('#current-user').count(), 0);
        const cookies = await page.context().cookies();
        assert.equal(cookies.some((c) => c.name === 'tolvane-session'), false, 'no session cookie');

        await page.goto(app.baseURL + '/settings');
        assert.equal(await page.isDisabled('#save'), true);
        const before = fs.readFileSync(app.settingsFile, 'utf8');
        // Posted anyway, with the button enabled in the page.
        await page.$eval('#save', (b) => { b.disabled = false; });
        await page.fill('#backupHours', '7');
        await page.click('#save');
        assert.deepEqual(await message(page),
                         { text: "settings: post but can't save", class: 'alert bg-danger' });
        assert.equal(fs.readFileSync(app.settingsFile, 'utf8'), before, 'nothing saved');
      });
    },
  },
];
