'use strict';
// What a page's answer tells the browser: the security fields, and a
// Content-Security-Policy whose script nonce is made for each rendering, so
// that only the page's own inline scripts run. A script put into the page
// without it is refused, and the harness reports that as a failure.
const { assert } = require('../lib/check');

function scriptNonce(policy) {
  const m = policy.match(/(?:^|;\s*)script-src 'self' 'nonce-([A-Za-z0-9+/_-]{22,}={0,2})'(?:;|$)/);
  assert.ok(m, `script-src with a nonce in: ${policy}`);
  return m[1];
}

module.exports = [
  {
    name: 'a page carries the security fields and a fresh nonce; a script without it is refused and reported',
    async run(t) {
      const page = await t.open('/polling');
      const headers = page.answer.headers();
      assert.equal(headers['x-content-type-options'], 'nosniff');
      assert.equal(headers['referrer-policy'], 'same-origin');
      const policy = headers['content-security-policy'];
      const directives = policy.split(/;\s*/);
      for (const d of ["default-src 'self'", "frame-ancestors 'none'", "base-uri 'self'",
                       "form-action 'self'", "object-src 'none'"]) {
        assert.ok(directives.includes(d), `${d} in ${policy}`);
      }
      const nonce = scriptNonce(policy);
      // The page's own inline script carries it and ran: the table sorter is on.
      const nonces = await page.$$eval('script:not([src])', (ss) => ss.map((s) => s.nonce));
      assert.ok(nonces.length >= 1, 'the page has an inline script');
      assert.deepEqual(nonces, nonces.map(() => nonce));
      assert.ok(await page.locator('#pollinglist th.tablesorter-header').count() > 0);

      const again = await page.reload();
      assert.notEqual(scriptNonce(again.headers()['content-security-policy']), nonce);

      const ran = await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.injectedScriptRan = true;';
        document.body.appendChild(s);
        return window.injectedScriptRan === true;
      });
      assert.equal(ran, false, 'an inline script without the nonce does not run');
      // The harness saw the refusal, as the event and as Chromium's console
      // line; taken off the list here, any other problem still fails the test.
      await t.takeProblems(/^content security policy violation on .*: script-src-elem refused inline/,
                           /^console error on .*inline script violates .*Content Security Policy/);
    },
  },
];
