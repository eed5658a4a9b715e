'use strict';
// What a page test gets: `t.open(path)` loads a page of the running program
// in a fresh browser tab and watches it. Every page opened this way fails
// its test (checked by the runner after the test body) when it logged a
// console error or an uncaught exception, when its Content-Security-Policy
// refused anything (a securitypolicyviolation event), when a request failed
// or answered with an error status, or when it tried to reach any host but
// the program's own (such requests are blocked).
//
// Pages reload themselves through <meta http-equiv="refresh">; the helper
// strips that tag from the documents it serves to the tab, so a check never
// races a reload, and records its delay in `page.refreshSeconds`.
//
// Helpers for common checks: sortableColumn, chartsIn.

const assert = require('node:assert/strict');

class PageTest {
  constructor(browser, fleet) {
    this.browser = browser;
    this.fleet = fleet;
    this.baseURL = fleet.baseURL;
    this.problems = [];
    this.pages = [];
    this.contexts = [];
  }

  // `contextOptions` go to browser.newContext (for example extraHTTPHeaders).
  async open(pathAndQuery, contextOptions = {}) {
    const base = new URL(this.baseURL);
    const context = await this.browser.newContext({ viewport: { width: 1400, height: 1000 },
                                                    ...contextOptions });
    this.contexts.push(context);
    const problems = this.problems;
    // Every document of the tab reports what its policy refused.
    await context.exposeBinding('reportPolicyViolation', ({ frame }, v) => {
      problems.push(`content security policy violation on ${frame.url()}: ${v.directive} ` +
                    `refused ${v.blocked}${v.sample ? ` (${v.sample})` : ''}`);
    });
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.reportPolicyViolation({ directive: e.effectiveDirective, blocked: e.blockedURI,
                                       sample: e.sample });
      });
    });
    const page = await context.newPage();
    page.refreshSeconds = null;
    await context.route('**/*', async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      if (url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
      if (url.host !== base.host) {
        problems.push(`request to another host: ${req.url()}`);
        return route.abort('blockedbyclient');
      }
      if (req.resourceType() !== 'document') return route.continue();
      const resp = await route.fetch();
      let body = await resp.text();
      const m = body.match(/<meta http-equiv="refresh" content="(\d+)">/i);
      if (m) {
        page.refreshSeconds = Number(m[1]);
        body = body.replace(m[0], '');
      }
      return route.fulfill({ response: resp, body });
    });
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console error on ${page.url()}: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`uncaught exception on ${page.url()}: ${err.message}`));
    page.on('requestfailed', (req) => {
      const why = req.failure() ? req.failure().errorText : '';
      // ERR_ABORTED: the browser cancelled the load because the tab moved on
      // to another page or closed (a late favicon, for example).
      if (!why.startsWith('net::ERR_BLOCKED_BY_CLIENT') && !why.startsWith('net::ERR_ABORTED')) {
        problems.push(`failed request ${req.url()}: ${why}`);
      }
    });
    page.on('response', (resp) => {
      if (resp.status() >= 400) problems.push(`HTTP ${resp.status()} for ${resp.url()}`);
    });
    this.pages.push(page);
    const resp = await page.goto(this.baseURL + pathAndQuery, { waitUntil: 'load' });
    assert.equal(resp.status(), 200, `status of ${pathAndQuery}`);
    page.answer = resp;
    return page;
  }

  // Waits until problems matching each of `patterns` have been recorded and
  // takes them off the list (for a test that provokes them on purpose).
  async takeProblems(...patterns) {
    for (;;) {
      if (patterns.every((re) => this.problems.some((p) => re.test(p)))) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const taken = this.problems.filter((p) => patterns.some((re) => re.test(p)));
    this.problems.splice(0, this.problems.length,
                         ...this.problems.filter((p) => !taken.includes(p)));
    return taken;
  }

  // Clicks the header of column `index` (0-based) of `tableSelector` twice
  // and checks that the rows come out in ascending, then descending order
  // of that column's sort texts (data-text, else the cell text).
  async sortableColumn(page, tableSelector, index, compare) {
    const cmp = compare || ((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' }));
    const read = () => page.$$eval(`${tableSelector} tbody tr`, (rows, i) =>
      rows.map((r) => {
        const c = r.cells[i];
        return c.getAttribute('data-text') !== null ? c.getAttribute('data-text') : c.textContent.trim();
      }), index);
    const header = page.locator(`${tableSelector} thead th`).nth(index);
    const before = await read();
    assert.ok(before.length >= 2, `${tableSelector} needs two rows to show sorting`);
    await header.click();
    await page.waitForFunction(([sel, i]) =>
      document.querySelectorAll(`${sel} thead th`)[i].getAttribute('aria-sort') === 'ascending',
      [tableSelector, index]);
    const asc = await read();
    assert.deepEqual(asc, [...before].sort(cmp), 'ascending after the first click');
    await header.click();
    await page.waitForFunction(([sel, i]) =>
      document.querySelectorAll(`${sel} thead th`)[i].getAttribute('aria-sort') === 'descending',
      [tableSelector, index]);
    const desc = await read();
    assert.deepEqual(desc, [...before].sort(cmp).reverse(), 'descending after the second click');
  }

  // Waits until every chart area in `areaIds` is done (its canvas has
  // data-loaded or data-error) and returns, per id, what Chart.js holds:
  // { error, type, datasets: [{ label, points, nonNull }], scales: {...} }.
  async chartsIn(page, areaIds) {
    await page.waitForFunction((ids) => ids.every((id) => {
      const c = document.querySelector(`#${id} canvas`);
      return c && (c.hasAttribute('data-loaded') || c.hasAttribute('data-error'));
    }), areaIds, { timeout: 20000 });
    return page.evaluate((ids) => {
      const out = {};
      for (const id of ids) {
        const canvas = document.querySelector(`#${id} canvas`);
        const chart = window.Chart && window.Chart.getChart(canvas);
        out[id] = {
          error: canvas.getAttribute('data-error'),
          drawn: !!chart,
          title: chart ? chart.options.plugins.title.text : null,
          datasets: chart ? chart.data.datasets.map((d) => ({
            label: d.label,
            points: d.data.length,
            nonNull: d.data.filter((p) => p && p.y !== null && p.y !== undefined).length,
            axis: d.yAxisID || 'y',
          })) : [],
          xType: chart ? chart.scales.x.type : null,
          xSpanMs: chart ? chart.scales.x.max - chart.scales.x.min : null,
          height: canvas.getBoundingClientRect().height,
        };
      }
      return out;
    }, areaIds);
  }

  // The same helpers for a program a test started itself at `baseURL`: the
  // pages it opens are watched, kept on failure and closed like this test's.
  on(baseURL) {
    const other = Object.create(this);
    other.baseURL = baseURL;
    return other;
  }

  async close() {
    for (const c of this.contexts) await c.close().catch(() => {});
  }
}

module.exports = { PageTest, assert };
