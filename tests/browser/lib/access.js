'use strict';
// What the login and save tests need besides the shared fleet: the test
// directory (Debian's slapd with StartTLS and a test CA, run by the
// browser_test_directory helper built from the C++ login tests' fixture)
// and a program of their own pointed at it, so that the settings they save
// never touch the program the other tests look at.
//
// The directory's accounts (admin/ad/test_directory.h): uid=ann@localhost
// is in the group "sql admins", uid=bob@localhost only in "Readers".

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { eventually, freePort } = require('./fleet');

const ADMIN = { userName: 'uid=ann@localhost', password: 'ann-Secret-1', name: 'Ann Admin' };
const READER = { userName: 'uid=bob@localhost', password: 'bob-Secret-1', name: 'Bob Reader' };
const ADMIN_GROUP = 'sql admins';

class AccessProgram {
  // `fleet`: the shared fleet (its build folder, environment and log folder).
  constructor(fleet, name) {
    this.fleet = fleet;
    this.name = name;
    this.children = [];
  }

  async start() {
    const fleet = this.fleet;
    const dir = await this.startDirectory();

    this.appDir = fs.mkdtempSync(path.join(fleet.dir, `${this.name}-`));
    fs.mkdirSync(path.join(this.appDir, 'config'));
    const exe = path.join(this.appDir, 'tolvane');
    const bin = path.join(fleet.buildDir, 'src/app/tolvane');
    try { fs.linkSync(bin, exe); } catch { fs.copyFileSync(bin, exe); fs.chmodSync(exe, 0o755); }
    this.port = await freePort();
    this.baseURL = `http://127.0.0.1:${this.port}`;
    this.settingsFile = path.join(this.appDir, 'config/settings.json');
    fs.writeFileSync(this.settingsFile,
                     JSON.stringify({ port: this.port, adminDomainGroup: ADMIN_GROUP,
                                      directoryDomains: ['localhost'] }));
    // The login goes to the test directory's port and trusts its CA:
    // certificates are still checked.
    const env = { ...fleet.env, TOLVANE_LDAP_PORT: String(dir.port), LDAPTLS_CACERT: dir.ca };
    this.spawnLogged('tolvane', exe, [], this.appDir, env);
    await eventually('the web server', async () =>
      (await fetch(this.baseURL + '/static/css/tolvane.css')).ok, 60000);
    return this;
  }

  // Starts the helper and reads "directory port=N ca=FILE" from it.
  async startDirectory() {
    const bin = path.join(this.fleet.buildDir, 'tests/browser/browser_test_directory');
    const child = this.spawnLogged('directory', bin, [], this.fleet.dir, this.fleet.env, 'pipe');
    let out = '';
    child.stdout.on('data', (b) => { out += b.toString(); });
    return eventually('the test directory', () => {
      if (child.exitCode !== null) throw new Error(`the helper ended with status ${child.exitCode}`);
      const m = out.match(/directory port=(\d+) ca=(\S+)/);
      return m && { port: Number(m[1]), ca: m[2] };
    }, 30000);
  }

  spawnLogged(what, bin, args, cwd, env, stdin = 'ignore') {
    const out = fs.openSync(path.join(this.fleet.dir, `${this.name}-${what}.log`), 'a');
    const child = spawn(bin, args, { cwd, env, stdio: [stdin, 'pipe', out] });
    child.stdout.on('data', (b) => fs.writeSync(out, b));
    child.on('close', () => fs.closeSync(out));
    this.children.push(child);
    return child;
  }

  // The settings file as the program wrote it.
  settings() { return JSON.parse(fs.readFileSync(this.settingsFile, 'utf8')); }

  async stop() {
    for (const c of this.children.reverse()) await this.fleet.stopChild(c);
    this.children = [];
    if (this.appDir) fs.rmSync(this.appDir, { recursive: true, force: true });
  }
}

// Runs `body(program)` with a program of its own, stopped afterwards.
async function withAccessProgram(t, name, body) {
  const program = new AccessProgram(t.fleet, name);
  let passed = false;
  try {
    await program.start();
    await body(program);
    passed = true;
  } finally {
    // Late requests of open pages (the favicon) would fail against the
    // stopped program: a passing test's pages are closed first; a failing
    // test's stay open for the screenshots.
    if (passed) for (const p of t.pages) await p.close().catch(() => {});
    await program.stop();
  }
}

module.exports = { withAccessProgram, ADMIN, READER, ADMIN_GROUP };
