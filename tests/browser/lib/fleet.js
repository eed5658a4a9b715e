'use strict';
// Starts what the browser tests look at, in a private temp folder: three
// simulated SQL Server instances (simsql, on free loopback ports) and the
// real tolvane executable watching them, with an hour of wait history
// already in its wait event files. stop() ends everything it started.
//
// The program is started twice: the first run imports servers.txt (which
// gives the servers their keys) and is stopped at once; wait event lines for
// those keys are then written into cache/, and the second run replays them
// at start-up, so the wait charts have data without an hour of polling.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const SERVER_COUNT = 3;
// Wait time per two-minute snapshot of the replayed hour (ms). Large enough
// that the live polls of a whole suite run never change which groups lead.
const WAIT_GROUPS = { 'CPU': 9000000, 'Lock': 4500000, 'Buffer IO': 3000000,
                      'Network IO': 1200000, 'Latch': 800000, 'Memory': 300000 };

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function eventually(what, fn, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    }
    await sleep(250);
  }
}

// A port free on every address: the program listens on all interfaces, and
// a port probed on 127.0.0.1 alone may be another test's client port on
// 127.0.0.2.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '0.0.0.0', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The FreeTDS driver registered as "SQL Server" in a private odbcinst.ini.
function odbcFolder(dir) {
  const libs = [];
  for (const arch of fs.readdirSync('/usr/lib')) {
    const p = path.join('/usr/lib', arch, 'odbc', 'libtdsodbc.so');
    if (fs.existsSync(p)) libs.push(p);
  }
  if (!libs.length) throw new Error('libtdsodbc.so not found: run scripts/install-deps');
  const odbc = path.join(dir, 'odbc');
  fs.mkdirSync(odbc, { recursive: true });
  fs.writeFileSync(path.join(odbc, 'odbcinst.ini'),
                   `[SQL Server]\nDescription=FreeTDS\nDriver=${libs[0]}\nUsageCount=1\n`);
  fs.writeFileSync(path.join(odbc, 'odbc.ini'), '');
  return odbc;
}

function utcStamp(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getUTCFullYear()}${p(d.getUTCMonth() + 1)}${p(d.getUTCDate())}_` +
         `${p(d.getUTCHours())}${p(d.getUTCMinutes())}${p(d.getUTCSeconds())}`;
}

class Fleet {
  // `scenario`: an optional simsql scenario object (tools/simsql/README.md)
  // for the three instances, e.g. { instances: [{ activity: {...} }] }.
  constructor(buildDir, scenario) {
    this.buildDir = buildDir;
    this.scenario = scenario || null;
    this.children = [];
    this.servers = [];  // { key, name, port }
  }

  log(msg) { process.stdout.write(`fleet: ${msg}\n`); }

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-browser-'));
    this.appDir = path.join(this.dir, 'app');
    fs.mkdirSync(path.join(this.appDir, 'config'), { recursive: true });
    this.env = { ...process.env, ODBCSYSINI: odbcFolder(this.dir) };
    delete this.env.NOTIFY_SOCKET;
    delete this.env.INVOCATION_ID;

    const login = 'browser';
    const password = 'Br-' + crypto.randomBytes(9).toString('base64url');
    const ports = await this.startSimsql(login, password);
    this.sql = { login, password, ports };  // for tests that add a server through the forms

    const bin = path.join(this.buildDir, 'src/app/tolvane');
    const exe = path.join(this.appDir, 'tolvane');
    try { fs.linkSync(bin, exe); } catch { fs.copyFileSync(bin, exe); fs.chmodSync(exe, 0o755); }
    this.port = await freePort();
    this.baseURL = `http://127.0.0.1:${this.port}`;
    // Availability groups warn from 1 MB of queue, so the simulated AG01
    // (an asynchronous replica with 2-3 MB queued) shows as lagging.
    fs.writeFileSync(path.join(this.appDir, 'config/settings.json'),
                     JSON.stringify({ port: this.port, ag_warn_mb: 1 }));
    const rows = ports.map((p, i) =>
      `"Driver={SQL Server};Server=127.0.0.1,${p};UID=${login};PWD=${password}",` +
      `Browser ${i + 1},"browser, group-${i % 2 ? 'b' : 'a'}"`);
    fs.writeFileSync(path.join(this.appDir, 'servers.txt'), rows.join('\n') + '\n');

    // First run: the import gives the servers their keys.
    let app = this.startApp('first');
    const conns = path.join(this.appDir, 'config/connections.json');
    const keys = await eventually('the import of servers.txt', () => {
      if (!fs.existsSync(conns)) return null;
      const k = [...fs.readFileSync(conns, 'utf8').matchAll(/"serverKey":\s*"([0-9a-f-]{36})"/gi)]
                  .map((m) => m[1]);
      return k.length === SERVER_COUNT ? k : null;
    }, 60000);
    await this.stopChild(app);
    this.writeWaitHistory(keys);

    // Second run: replays the waits, then polls.
    app = this.startApp('second');
    await eventually('the web server', async () => (await fetch(this.baseURL + '/static/css/tolvane.css')).ok, 60000);
    for (const key of keys) {
      await eventually(`the first full poll of ${key}`, async () => {
        const r = await fetch(`${this.baseURL}/api/cpu/${key}`);
        if (!r.ok) return false;
        const j = await r.json();
        return j.series.length === 3 && j.series[0].data && j.series[0].data.length > 0;
      }, 90000);
    }
    // Every server has had a full poll by now (the time, in ms since the epoch).
    this.allPolledAt = Date.now();
    this.servers = keys.map((key) => ({ key }));
    this.log(`tolvane on ${this.baseURL} watching ${keys.length} simulated instances`);
  }

  async startSimsql(login, password) {
    const bin = path.join(this.buildDir, 'tools/simsql/simsql');
    const args = ['--port', '0', '--count', String(SERVER_COUNT), '--login', login, '--password', password];
    if (this.scenario) {
      const file = path.join(this.dir, 'simsql-scenario.json');
      fs.writeFileSync(file, JSON.stringify(this.scenario));
      args.push('--scenario', file);
    }
    const child = this.spawnLogged('simsql', bin, args, this.dir);
    const ports = [];
    child.stdout.on('data', (b) => {
      for (const m of b.toString().matchAll(/listening 127\.0\.0\.1:(\d+)/g)) ports.push(Number(m[1]));
    });
    await eventually('simsql to listen', () => ports.length === SERVER_COUNT, 30000);
    return ports;
  }

  startApp(run) {
    return this.spawnLogged(`tolvane-${run}`, path.join(this.appDir, 'tolvane'), [], this.appDir);
  }

  spawnLogged(name, bin, args, cwd) {
    const out = fs.openSync(path.join(this.dir, `${name}.log`), 'a');
    const child = spawn(bin, args, { cwd, env: this.env, stdio: ['ignore', 'pipe', out] });
    child.stdout.on('data', (b) => fs.writeSync(out, b));
    child.on('close', () => fs.closeSync(out));
    child.name = name;
    this.children.push(child);
    return child;
  }

  async stopChild(child) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(t);
  }

  // An hour's worth of wait snapshots (every two minutes, the newest two
  // minutes ago) for each key, as the program's own event files hold them.
  writeWaitHistory(keys) {
    const cache = path.join(this.appDir, 'cache');
    fs.mkdirSync(cache, { recursive: true });
    const now = Date.now();
    const lines = [];
    for (let m = 56; m >= 2; m -= 2) {
      const t = new Date(now - m * 60000).toISOString();
      keys.forEach((key, k) => {
        const summary = {};
        for (const [g, ms] of Object.entries(WAIT_GROUPS)) {
          summary[g] = Math.round(ms * (1 + 0.5 * Math.sin(m / 7 + k)));
        }
        lines.push(JSON.stringify({ map_key: key, payload: { event_time: t, waits: {},
                                    wait_summary: summary, duration: 120e9 } }));
      });
    }
    const name = `waits_${utcStamp(new Date(now - 57 * 60000))}.ndjson`;
    fs.writeFileSync(path.join(cache, name), lines.join('\n') + '\n');
  }

  // Copies the logs of this run into `folder` (after a failure).
  keepLogs(folder) {
    if (!this.dir) return;
    fs.mkdirSync(folder, { recursive: true });
    for (const f of fs.readdirSync(this.dir)) {
      if (f.endsWith('.log')) fs.copyFileSync(path.join(this.dir, f), path.join(folder, f));
    }
    const logDir = path.join(this.appDir, 'log');
    if (fs.existsSync(logDir)) {
      for (const f of fs.readdirSync(logDir)) fs.copyFileSync(path.join(logDir, f), path.join(folder, f));
    }
  }

  async stop() {
    for (const c of this.children.reverse()) await this.stopChild(c);
    this.children = [];
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Fleet, eventually, freePort, SERVER_COUNT, WAIT_GROUPS };
