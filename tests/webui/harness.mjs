// The browser tests' harness (shared by every test of the web interface): a real nilvod with a
// profile of its own, a real headless Chromium driven by playwright-core, and helpers.
//
//   const h = await import('./harness.mjs');
//   h.requireTools();                     // exits 77 (skipped) without the tools, fails under CI
//   const d = await h.startDaemon();      // nilvod --addr 127.0.0.1:0 --no-open, own folders
//   const browser = await h.launchBrowser();
//   const { page } = await h.openPage(browser, d, { locale: 'de-DE', colorScheme: 'dark' });
//   await h.shot(page, 'settings-dark');  // kept under the build tree
//
// Environment (set by CTest): NILVOD_BIN, NILVO_BIN, NILVO_WEBUI_MODULES (node_modules of
// tests/tools/webui), NILVO_OIDC_TOOL_DIR, NILVO_WEBUI_ARTIFACTS (screenshot folder).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const CI = !!process.env.CI;

// The same walk in another language, width or theme, for its screenshots: NILVO_WEBUI_LOCALE
// (de-DE), NILVO_WEBUI_WIDTH (390) and NILVO_WEBUI_SCHEME (light) give openPage's `look`;
// `lookName` ends the shots' names with which ('' for English at 1280 px, dark).
export const look = {
  locale: process.env.NILVO_WEBUI_LOCALE || 'en-US',
  colorScheme: process.env.NILVO_WEBUI_SCHEME || 'dark',
  viewport: { width: Number(process.env.NILVO_WEBUI_WIDTH) || 1280, height: 860 },
};
export const lookName = look.locale === 'en-US' && look.viewport.width === 1280 && look.colorScheme === 'dark'
  ? '' : `-${look.locale.slice(0, 2)}-${look.viewport.width}-${look.colorScheme}`;
const cleanups = [];

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const full = path.join(dir, name);
    try {
      fs.accessSync(full, fs.constants.X_OK);
      return full;
    } catch (e) { /* next */ }
  }
  return null;
}

export function chromiumPath() { return process.env.CHROMIUM || findOnPath('chromium'); }

// Missing tools skip the test file (status 77), or fail it under CI.
export function requireTools(extra = []) {
  const missing = [];
  const modules = process.env.NILVO_WEBUI_MODULES || '';
  if (!fs.existsSync(path.join(modules, 'playwright-core'))) missing.push('playwright-core (scripts/install-deps.sh)');
  if (!chromiumPath()) missing.push('chromium');
  for (const bin of ['NILVOD_BIN', 'NILVO_BIN']) {
    if (!process.env[bin] || !fs.existsSync(process.env[bin])) missing.push(bin);
  }
  for (const [what, ok] of extra) if (!ok) missing.push(what);
  if (missing.length === 0) return;
  console.log('webui: not run, missing: ' + missing.join(', '));
  process.exit(CI ? 1 : 77);
}

export function playwright() {
  const require = createRequire(path.join(process.env.NILVO_WEBUI_MODULES, 'x.js'));
  return require('playwright-core');
}

// Runs `fn` at the end of the test file (last registered first).
export function onCleanup(fn) { cleanups.push(fn); }

export function tempDir(label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `nilvo-webui-${label}-${process.pid}-`));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The folders and variables of one user of this machine.
export function userEnv(dir, extra = {}) {
  for (const sub of ['config', 'keys', 'home', 'run', 'machine']) fs.mkdirSync(path.join(dir, sub), { recursive: true, mode: 0o700 });
  return {
    PATH: process.env.PATH,
    NILVO_CONFIG_ROOT: path.join(dir, 'config'),
    NILVO_KEYCHAIN_DIR: path.join(dir, 'keys'),
    NILVO_MACHINE_DEFAULTS_DIR: path.join(dir, 'machine'),
    HOME: path.join(dir, 'home'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    NILVO_BROWSER_CMD: 'none',
    NILVO_WORKER_THREADS: '2',
    ASAN_OPTIONS: 'detect_leaks=0',
    // The keyring the test runner keeps its keys in (its own session keyring, see CMakeLists.txt).
    ...(process.env.NILVO_KEYRING ? { NILVO_KEYRING: process.env.NILVO_KEYRING } : {}),
    ...extra,
  };
}

// Starts nilvod and waits for its entry URL on standard error.
export async function startDaemon({ dir, env = {}, args = [] } = {}) {
  const home = dir || tempDir('daemon');
  const fullEnv = userEnv(home, env);
  // No public default is ever contacted: the signalling URL is a closed local port unless given.
  const signal = args.includes('--signal') || args.includes('--embed-signal') ? [] : ['--signal', 'ws://127.0.0.1:9/ws'];
  const proc = spawn(process.env.NILVOD_BIN, ['--addr', '127.0.0.1:0', '--no-open', ...signal, ...args], {
    env: fullEnv, stdio: ['ignore', 'ignore', 'pipe'],
  });
  const lines = [];
  let buffer = '';
  const waiters = [];
  // NILVO_WEBUI_DAEMON_LOGS=<folder>: each daemon's standard error is kept there too (a stalled
  // run's clean-up removes the daemon's own folder).
  const keep = process.env.NILVO_WEBUI_DAEMON_LOGS
    ? path.join(process.env.NILVO_WEBUI_DAEMON_LOGS, `${path.basename(home)}-${proc.pid}.log`) : null;
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    if (keep) fs.appendFileSync(keep, chunk);
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      lines.push(line);
      for (const w of waiters.slice()) if (line.startsWith(w.prefix)) { w.resolve(line); waiters.splice(waiters.indexOf(w), 1); }
    }
  });
  const daemon = {
    dir: home, env: fullEnv, proc, lines,
    waitLine(prefix, ms = 30000) {
      const seen = lines.find((l) => l.startsWith(prefix));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        // The limit ends with the wait: a timer left behind keeps the test process alive.
        const timer = setTimeout(() => reject(new Error(`no line "${prefix}" within ${ms} ms; got:\n${lines.join('\n')}`)), ms);
        const w = { prefix, resolve: (line) => { clearTimeout(timer); resolve(line); } };
        waiters.push(w);
      });
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGKILL');
        await ended;
      }
    },
  };
  cleanups.push(() => daemon.stop());
  // The entry point's line names the address and the token file (a log holds no token): the
  // token comes from that file.
  const published = 'nilvod: local access token in ';
  const tokenFile = (await daemon.waitLine(published)).slice(published.length);
  const entry = await daemon.waitLine('nilvod: authorized entry point: ');
  const u = new URL(entry.slice(entry.indexOf('http://')).split(' ')[0]);
  daemon.port = Number(u.port);
  daemon.origin = `http://127.0.0.1:${daemon.port}`;
  daemon.token = fs.readFileSync(tokenFile, 'utf8').trim();
  daemon.entryUrl = `${daemon.origin}/?token=${daemon.token}`;
  return daemon;
}

// Runs the command line as the same user as `daemon`.
export function runNilvo(daemon, args) {
  const r = spawnSync(process.env.NILVO_BIN, args, { env: daemon.env, encoding: 'utf8', timeout: 60000 });
  return { status: r.status, stdout: r.stdout || '', stderr: r.stderr || '' };
}

// A plain HTTP request to the daemon as a scripted client would make it.
export async function api(daemon, method, target, { body, headers = {}, token = true, csrf } = {}) {
  const h = { ...headers };
  if (token) h['x-nilvo-token'] = daemon.token;
  if (csrf) h['x-nilvo-csrf'] = csrf;
  if (body !== undefined) h['content-type'] = 'application/json';
  const res = await fetch(daemon.origin + target, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, text, headers: res.headers };
}

export async function csrfOf(daemon) {
  const r = await api(daemon, 'GET', '/api/csrf');
  return JSON.parse(r.text).csrf;
}

export async function launchBrowser(extraArgs = []) {
  const { chromium } = playwright();
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...extraArgs],
  });
  cleanups.push(() => browser.close().catch(() => {}));
  return browser;
}

// One browser context per daemon (its own cookies and storage), opened on the entry URL.
export async function openPage(browser, daemon, { locale = 'en-US', colorScheme = 'dark', viewport } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: viewport || { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.consoleErrors = [];
  // A route that answers 404 (a feature this daemon does not serve yet) is the page's own
  // failure form, not an error of the page.
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) page.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  await page.goto(daemon.entryUrl);
  await waitReady(page);
  return { context, page };
}

export async function waitReady(page) {
  await page.waitForSelector('html[data-ready="true"]', { timeout: 30000 });
}

export function artifactsDir() {
  const dir = process.env.NILVO_WEBUI_ARTIFACTS || path.join(os.tmpdir(), 'nilvo-webui-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function shot(page, name) {
  const file = path.join(artifactsDir(), name + '.png');
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// The chooser of the security level, answered with the recommended level.
export async function answerChooser(page) {
  await page.waitForSelector('#sec-chooser');
  await page.click('#sec-chooser-continue');
  await page.waitForSelector('#sec-chooser', { state: 'detached' });
}

export async function cleanup() {
  while (cleanups.length) {
    try { await cleanups.pop()(); } catch (e) { /* best effort */ }
  }
}

export async function eventually(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Answers the routes of `replies` in the test (a reply, or a function of the request body and
// the calls so far giving one; [status, body] for another status; a promise to hold the reply)
// and records every request as [path, body].
export async function answerRoutes(page, replies) {
  const calls = [];
  for (const route of Object.keys(replies)) {
    await page.route((url) => url.pathname === route, async (r) => {
      let body = null;
      try { body = JSON.parse(r.request().postData() || 'null'); } catch (e) { body = r.request().postData(); }
      calls.push([route, body]);
      const out = await (typeof replies[route] === 'function' ? replies[route](body, calls) : replies[route]);
      const [status, json] = Array.isArray(out) ? out : [200, out];
      await r.fulfill({ status, contentType: 'application/json', body: typeof json === 'string' ? json : JSON.stringify(json) }).catch(() => {});
    });
  }
  calls.of = (route) => calls.filter((c) => c[0] === route).map((c) => c[1]);
  return calls;
}

// Answers the page's browser dialogs (confirm, prompt) from a queue: true accepts, false (or an
// empty queue) dismisses, a text is typed into a prompt. Every dialog's text is kept in `seen`.
export function answerDialogs(page) {
  const answers = [];
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const a = answers.length ? answers.shift() : false;
    if (a === false) await d.dismiss();
    else await d.accept(a === true ? undefined : a);
  });
  return { answer: (...a) => answers.push(...a), seen };
}
