// Real peers for the browser tests of transfers: a hub (`nilvod --embed-signal`), daemons that
// meet on it (each a user of its own: profile, keychain, home and ports, with the stand-in file
// dialog), the command line as a further user, and trees of files compared byte for byte.
//
//   const hub = await p.startHub();
//   const a = await p.startPeer(hub, 'a');          // level "paranoid" unless told
//   a.pick('files', [file]);                        // what its file dialog answers next
//   const cli = p.cliUser(hub, 'c'); const run = p.spawnNilvo(cli, ['recv', ...]);
//   assert.deepEqual(p.hashTree(got), p.hashTree(sent));
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

// Loopback only: no public STUN server, no public address service.
export const LOCAL_ONLY = {
  NILVO_STUN_URL: 'stun:127.0.0.1:9',
  NILVO_ADVERTISE_IP: '127.0.0.1',
  NILVO_QUIC_DIRECT_UPGRADE: 'off',
  NILVO_PUBLIC_IP_URL: 'http://127.0.0.1:9/',
};

export async function startHub() {
  const hub = await h.startDaemon({ env: LOCAL_ONLY, args: ['--embed-signal', '--signal-addr', '127.0.0.1:0'] });
  const line = await hub.waitLine('embedded signaling on ');
  hub.signalUrl = line.slice('embedded signaling on '.length).split(' ')[0];
  return hub;
}

// A daemon on the hub whose file dialog prints what `pick(kind, paths)` last set for that kind.
export async function startPeer(hub, label, { level = 'paranoid', env = {} } = {}) {
  const dir = h.tempDir(label);
  const picks = path.join(dir, 'picks');
  fs.mkdirSync(picks, { mode: 0o700 });
  const fake = path.join(dir, 'pick.sh');
  fs.writeFileSync(fake, `#!/bin/sh\ncat '${picks}'/"$1" 2>/dev/null\n`, { mode: 0o700 });
  const d = await h.startDaemon({ dir, env: { ...LOCAL_ONLY, NILVO_PICKER_CMD: fake, ...env }, args: ['--signal', hub.signalUrl] });
  d.pick = (kind, paths) => fs.writeFileSync(path.join(picks, kind), paths.join('\n') + '\n');
  const r = await h.api(d, 'POST', '/api/settings', { body: { security_profile: level }, csrf: await h.csrfOf(d) });
  if (r.status !== 200) throw new Error('security level: ' + r.status + ' ' + r.text);
  return d;
}

// A command-line user of its own on the hub.
export function cliUser(hub, label) {
  const dir = h.tempDir(label);
  return { dir, env: h.userEnv(dir, LOCAL_ONLY), signalUrl: hub.signalUrl };
}

// `nilvo --yes <args> --signal <hub>` (the code confirmed without asking) in the background: `done` resolves with its status and output.
export function spawnNilvo(user, args) {
  const proc = spawn(process.env.NILVO_BIN, ['--yes', ...args, '--signal', user.signalUrl], { env: user.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { proc, stdout: '', stderr: '' };
  proc.stdout.setEncoding('utf8').on('data', (s) => { run.stdout += s; });
  proc.stderr.setEncoding('utf8').on('data', (s) => { run.stderr += s; });
  run.done = new Promise((resolve) => proc.once('exit', (status, signal) => resolve({ status, signal })));
  run.wait = async (ms, what) => {
    let timer;
    const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no exit within ${ms} ms\n${run.stderr}`)), ms); });
    try { return await Promise.race([run.done, limit]); } finally { clearTimeout(timer); }
  };
  // A peer that requires the comparison makes it ask on standard input: the code it shows, answered.
  run.answerSas = async (yes, ms = 120000) => {
    try {
      await h.eventually(() => run.stderr.includes('Do the codes match?'), ms, 'the SAS question of nilvo');
    } catch (e) {
      e.message += '\n' + run.stderr;
      throw e;
    }
    proc.stdin.write(yes ? 'y\n' : 'n\n');
    return run.stderr.match(/verification code \(SAS\): (\S+)/)[1];
  };
  run.stop = () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); };
  h.onCleanup(run.stop);
  return run;
}

// The room code that `nilvo send` prints, read from its output.
export async function codeOf(run, ms = 60000) {
  return h.eventually(() => (run.stdout + run.stderr).match(/\b[A-Z2-7]{26,}\b|\b[a-z]+(?:-[a-z]+){11}\b/)?.[0], ms, 'the code of nilvo send');
}

// Writes `files` ({relative path: size in bytes, or null for an empty folder}) of random bytes under `root`.
export function makeTree(root, files) {
  for (const [rel, size] of Object.entries(files)) {
    const full = path.join(root, rel);
    if (size === null) { fs.mkdirSync(full, { recursive: true }); continue; }
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, crypto.randomBytes(size));
  }
  return root;
}

// Every file under `root` (or `root` itself when a file) as [relative path, BLAKE3 by b3sum], and
// every empty folder as [relative path + "/", ""], sorted.
export function hashTree(root) {
  if (!fs.existsSync(root)) return [];
  if (fs.statSync(root).isFile()) return [['', b3sum([root])[0]]];
  const files = [];
  const out = [];
  const walk = (dir) => {
    const entries = fs.readdirSync(dir, { withFileTypes: true });
    if (entries.length === 0 && dir !== root) out.push([path.relative(root, dir) + '/', '']);
    for (const e of entries) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full); else files.push(full);
    }
  };
  walk(root);
  const sums = b3sum(files);
  files.forEach((f, i) => out.push([path.relative(root, f), sums[i]]));
  return out.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
}

export function b3sumPath() { return spawnSync('b3sum', ['--version']).status === 0 ? 'b3sum' : null; }

function b3sum(files) {
  const sums = [];
  for (let i = 0; i < files.length; i += 200) {
    const r = spawnSync('b3sum', ['--no-names', '--', ...files.slice(i, i + 200)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('b3sum: ' + r.stderr);
    sums.push(...r.stdout.trim().split('\n'));
  }
  return sums;
}

// ---- the pages' part ----

// Waits for `selector`; fails with the page's text when `error` shows first.
async function shownOrError(page, selector, error) {
  const shown = await page.waitForSelector(`${selector}, ${error}:not(.hidden)`);
  if (await shown.evaluate((n, e) => n.matches(e), error)) throw new Error('the page says: ' + await shown.textContent());
}

// The Send page: picks `files` and then `folders` with the file dialog, sends, and gives the code.
export async function hostFromPage(page, d, { files = [], folders = [], fanout = false } = {}) {
  await pickBasket(page, d, { files, folders });
  if (fanout) {
    await page.click('#tab-settings');
    await page.click('.set-nav-item[data-sec="connection"]');
    await page.check('#host-allow-fanout');
    await page.click('#tab-host');
  }
  await page.click('#send-button');
  await shownOrError(page, '#host-live:not(.hidden)', '#send-error');
  return (await page.textContent('#send-code')).trim();
}

// The Send page's basket: picks `files` and then `folders` with the file dialog.
export async function pickBasket(page, d, { files = [], folders = [] } = {}) {
  await page.click('#tab-host');
  if (files.length) {
    d.pick('files', files);
    await page.click((await page.isVisible('#pick-files')) ? '#pick-files' : '#pick-files-more');
    await page.waitForFunction((n) => document.querySelectorAll('.basket-item').length >= n, files.length);
  }
  for (const folder of folders) {
    d.pick('folders', [folder]);
    const before = await page.$$eval('.basket-item', (r) => r.length);
    await page.click((await page.isVisible('#pick-folder')) ? '#pick-folder' : '#pick-folder-more');
    // The daemon walks and hashes the folder first: a large one on a busy machine takes a while.
    await page.waitForFunction((n) => document.querySelectorAll('.basket-item').length > n, before, { timeout: 120_000 });
  }
}

// The Receive page: picks `outDir` as the destination and joins `code`.
export async function joinFromPage(page, d, code, outDir) {
  await page.click('#tab-client');
  fs.mkdirSync(outDir, { recursive: true });
  d.pick('folders', [outDir]);
  await page.click('#recv-browse');
  await page.waitForFunction((v) => document.getElementById('recv-out').value === v, outDir);
  await page.fill('#recv-code', code);
  await page.click('#recv-button');
  await shownOrError(page, '#recv-live:not(.hidden)', '#recv-error');
}

// The SAS dialog, once it shows: its code, answered with `accept`.
export async function answerSas(page, accept, ms = 120000) {
  const dialog = await page.waitForSelector('.modal-overlay[id^="sas-ov-"]', { timeout: ms });
  const code = (await dialog.$eval('.modal-code', (n) => n.textContent)).trim();
  await dialog.$eval(accept ? '.primary' : '.modal-reject', (b) => b.click());
  await dialog.waitForElementState('hidden');
  return code;
}

// Accepts every SAS dialog that the page shows until stopped; `count()` of those accepted.
export function acceptEverySas(page) {
  let stopped = false;
  let n = 0;
  (async () => {
    // A page closed under it (a failed test's clean-up) ends it too.
    while (!stopped && !page.isClosed()) {
      const dialog = await page.waitForSelector('.modal-overlay[id^="sas-ov-"]', { timeout: 1000 }).catch(() => null);
      if (!dialog || stopped) continue;
      await dialog.$eval('.primary', (x) => x.click()).catch(() => {});
      await dialog.waitForElementState('hidden').catch(() => {});
      n++;
    }
  })();
  return { count: () => n, stop: () => { stopped = true; } };
}

// The Receive page downloads every offered file and waits until each is saved.
export async function downloadAll(page, ms = 300000) {
  await page.waitForSelector('#recv-download-all:not([disabled])', { timeout: ms });
  const n = await page.$$eval('#file-list .file-row', (r) => r.length);
  await page.click('#recv-download-all');
  await page.waitForFunction((k) => document.querySelectorAll('#file-list .file-act.done').length === k, n, { timeout: ms, polling: 250 });
  return n;
}
