// A real S3 server for the browser tests of the Storages tab (npm s3rver from tests/tools, on
// loopback with a data folder of its own), the user's daemon with the stand-in file dialog, and
// the page steps a user takes: save an integration, connect, browse, move files and wait.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const s3rverJs = path.join(root, 'tests/tools/s3rver/node_modules/s3rver/bin/s3rver.js');
export const hasS3rver = () => fs.existsSync(s3rverJs);
export const KEY = 'S3RVER';  // s3rver's one account; it does not check signatures

export async function startS3rver() {
  const data = h.tempDir('s3rver');
  // Its continuation tokens use DES, which node's OpenSSL 3 keeps in its legacy provider.
  const proc = spawn('node', ['--openssl-legacy-provider', s3rverJs, '-d', data, '-a', '127.0.0.1', '-p', '0', '--silent'], { stdio: ['ignore', 'pipe', 'inherit'] });
  h.onCleanup(() => proc.kill('SIGKILL'));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', () => reject(new Error('s3rver ended: ' + out)));
  });
  return { port, endpoint: `http://127.0.0.1:${port}`, data };
}

// A daemon of its own (no hub needed) whose file dialog answers what `d.pick` set.
export const startUser = (label, env = {}) => p.startPeer({ signalUrl: 'ws://127.0.0.1:9/ws' }, label, { level: 'standard', env });

// `aws` and `rclone` against the server, as a user of those tools would call them.
// The machine's CA bundle settings are not for this loopback server (and rclone's SDK refuses them).
function toolEnv() {
  const env = { ...process.env };
  delete env.AWS_CA_BUNDLE;
  return env;
}
export function aws(server, args) {
  const env = { ...toolEnv(), AWS_ACCESS_KEY_ID: KEY, AWS_SECRET_ACCESS_KEY: KEY, AWS_DEFAULT_REGION: 'us-east-1', AWS_EC2_METADATA_DISABLED: 'true', AWS_CONFIG_FILE: '/dev/null', AWS_SHARED_CREDENTIALS_FILE: '/dev/null' };
  const r = spawnSync('/usr/bin/aws', ['--endpoint-url', server.endpoint, '--no-cli-pager', ...args], { env, encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error('aws ' + args.join(' ') + ': ' + r.stderr);
  return r.stdout;
}
export function rclone(server, args) {
  const env = {
    ...toolEnv(), RCLONE_CONFIG: '/dev/null', RCLONE_CONFIG_SRV_TYPE: 's3', RCLONE_CONFIG_SRV_PROVIDER: 'Other', RCLONE_CONFIG_SRV_ENDPOINT: server.endpoint,
    RCLONE_CONFIG_SRV_ACCESS_KEY_ID: KEY, RCLONE_CONFIG_SRV_SECRET_ACCESS_KEY: KEY, RCLONE_CONFIG_SRV_FORCE_PATH_STYLE: 'true',
  };
  const r = spawnSync('rclone', [...args], { env, encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error('rclone ' + args.join(' ') + ': ' + r.stderr);
  return r.stdout;
}

// ---- the page's part ----

export const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
export const names = (page) => page.$$eval('#s3-entries .s3-entry', (rs) => rs.map((r) => (r.querySelector('.s3-dir, .s3-file') || r).textContent.replace(/^\S+ /, '')));
// Opens the row menu of `name` and picks `label`; a listing landing meanwhile redraws the rows
// and closes the menu, which is then opened again.
export async function menu(page, name, label) {
  for (let attempt = 0; ; attempt++) {
    const all = await names(page);
    const i = all.indexOf(name);
    if (i < 0) throw new Error(`no entry "${name}" in ${JSON.stringify(all)}`);
    try {
      await page.click(`#s3-entries .s3-entry:nth-child(${i + 1}) .dots`, { timeout: 5000 });
      await page.click(`.row-menu-item:text-is("${label}")`, { timeout: 5000 });
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}
// Waits for the entry `name` in the listing; a timeout names what the page shows instead.
export async function waitEntry(page, name, ms = 60000) {
  try {
    await page.waitForFunction((n) => Array.from(document.querySelectorAll('#s3-entries .s3-entry .s3-dir, #s3-entries .s3-entry .s3-file')).some((r) => r.textContent.endsWith(' ' + n)), name, { timeout: ms });
  } catch (e) {
    throw new Error(`no entry "${name}": entries ${JSON.stringify(await names(page))}, status "${await text(page, '#s3-status')}", error "${await text(page, '#s3-error')}"`);
  }
}
export const noEntry = (page, name, ms = 30000) =>
  page.waitForFunction((n) => !Array.from(document.querySelectorAll('#s3-entries .s3-entry .s3-dir, #s3-entries .s3-entry .s3-file')).some((r) => r.textContent.endsWith(' ' + n)), name, { timeout: ms });

// Waits until `n` more jobs than before have ended in the daemon `d` and the page has announced
// each of them (its poll's `reported`), the progress box hidden; the page's lines.
export async function settled(page, d, ms = 600000, n = 1) {
  d.seenJobs = d.seenJobs || new Set();
  const ids = await h.eventually(async () => {
    const rows = JSON.parse((await h.api(d, 'GET', '/api/s3/progress')).text).transfers;
    const fresh = rows.filter((x) => !d.seenJobs.has(x.id));
    if (fresh.length < n || rows.some((x) => x.active)) return null;
    const reported = await page.evaluate(() => Array.from(S3_POLL.reported));
    return fresh.every((x) => reported.includes(x.id)) ? fresh.map((x) => x.id) : null;
  }, ms, 'storage jobs to end');
  ids.forEach((id) => d.seenJobs.add(id));
  await page.waitForSelector('#s3-progress', { state: 'hidden', timeout: 10000 });
  return { status: await text(page, '#s3-status'), error: await text(page, '#s3-error') };
}

// The form filled for the s3rver at `server` and saved; connecting offers the missing bucket,
// which the page creates; the browser shows.
export async function saveAndConnect(page, server, { name = 'Local s3rver', bucket = 'media', secret }) {
  await page.click('#tab-s3');
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', 'other-s3');
  await page.fill('#s3-name', name);
  await page.fill('#s3-endpoint', server.endpoint);
  await page.fill('#s3-bucket', bucket);
  await page.fill('#s3-access', KEY);
  await page.fill('#s3-secret', secret);
  await page.check('#s3-allowhttp');
  await page.click('#s3-test');
  await page.waitForSelector('#s3-test-result.is-good, #s3-test-result.is-bad');
  const tested = { good: await page.$eval('#s3-test-result', (n) => n.classList.contains('is-good')), error: await text(page, '#s3-form-error') };
  await page.click('#s3-save');
  await page.waitForSelector('#s3-list .s3-row');
  await page.click('#s3-list .s3-row .choose');
  await page.waitForSelector('#s3-create-offer:not(.hidden), #s3-browser:not(.hidden)');
  const offered = await page.isVisible('#s3-create-offer');
  if (offered) await page.click('#s3-create-btn');
  await page.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 });
  return { tested, offered };
}

// Picks `dest` as the download folder with the page's folder dialog.
export async function pickDest(page, d, dest) {
  fs.mkdirSync(dest, { recursive: true });
  d.pick('folders', [dest]);
  await page.click('#s3-dest-browse');
  await page.waitForFunction((v) => document.querySelector('#s3-dest').value === v, dest);
}

// Uploads `paths` (files, or one folder when `folder`) at `parallelism` from the page.
export async function upload(page, d, paths, { folder = false, parallelism = 8 } = {}) {
  await page.fill('#s3-parallel', String(parallelism));
  await page.dispatchEvent('#s3-parallel', 'change');
  d.pick(folder ? 'folders' : 'files', paths);
  await page.click(folder ? '#s3-upload-folder' : '#s3-upload');
  await page.waitForSelector('#s3-progress:not(.hidden)', { timeout: 30000 }).catch(() => {});
}
