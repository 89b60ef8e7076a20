// Google Drive from the Storages tab against the Drive fake (tests/tools/drive-fake): the sign-in
// runs through the page (the consent page in a tab of the same browser, which the fake sends
// straight back to the daemon's loopback callback), a denial and a state mismatch show their
// texts, and once connected a file goes up and comes back byte-exact.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as s from './storage_hub.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const fake = spawn('node', [path.join(root, 'tests/tools/drive-fake/server.mjs'), '--client-id', 'webui-client', '--client-secret', 'webui-secret'], { stdio: ['ignore', 'pipe', 'inherit'] });
h.onCleanup(() => fake.kill('SIGKILL'));
const base = await new Promise((resolve, reject) => {
  let out = '';
  fake.stdout.on('data', (c) => { out += c; const m = /listening on (127\.0\.0\.1:\d+)/.exec(out); if (m) resolve('http://' + m[1]); });
  fake.on('exit', () => reject(new Error('drive fake ended: ' + out)));
});
const control = (q) => fetch(`${base}/_control?${q}`).then((r) => r.text());
const d = await s.startUser('drive', {
  NILVO_GDRIVE_CLIENT_ID: 'webui-client',
  NILVO_GDRIVE_CLIENT_SECRET: 'webui-secret',
  NILVO_GDRIVE_AUTH_URL: base + '/o/oauth2/v2/auth',
  NILVO_GDRIVE_TOKEN_URL: base + '/token',
  NILVO_GDRIVE_API_URL: base + '/drive/v3',
  NILVO_GDRIVE_UPLOAD_URL: base + '/upload/drive/v3/files',
});
const browser = await h.launchBrowser();
const work = h.tempDir('drive');

async function driveForm() {
  const { context, page } = await h.openPage(browser, d, { colorScheme: 'dark' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  await page.click('#tab-s3');
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', 'google-drive');
  await page.fill('#s3-name', 'My Drive');
  return { context, page };
}
const statusText = (page) => s.text(page, '#s3-gdrive-status');
const waitStatus = (page, re, ms = 60000) => page.waitForFunction((src) => new RegExp(src).test(document.querySelector('#s3-gdrive-status').textContent), re.source, { timeout: ms });

test('Drive sign-in through the page: a denial and a state mismatch are refused with their texts', async () => {
  const { context, page } = await driveForm();
  // A denial: the consent page sends the user back with an error.
  await page.evaluate(() => { window.__opened = []; window.open = (...a) => { window.__opened.push(a); return null; }; });
  await page.click('#s3-gdrive-signin');
  await page.waitForFunction(() => window.__opened.length === 1);
  const auth = new URL(await page.evaluate(() => window.__opened[0][0]));
  const back = new URL(auth.searchParams.get('redirect_uri'));
  back.searchParams.set('error', 'access_denied');
  back.searchParams.set('state', auth.searchParams.get('state'));
  const tab = await context.newPage();
  await tab.goto(back.href);
  await waitStatus(page, /access_denied/);
  assert.match(await statusText(page), /Google authorization error: access_denied/);
  assert.equal(await page.$eval('#s3-gdrive-status', (n) => n.classList.contains('is-bad')), true);
  await tab.close();

  // A state mismatch: the redirect carries another state.
  await control('wrongState=1');
  await page.click('#s3-gdrive-signin');
  await page.waitForFunction(() => window.__opened.length === 2);
  const tab2 = await context.newPage();
  await tab2.goto(await page.evaluate(() => window.__opened[1][0]));
  await waitStatus(page, /state mismatch/);
  assert.match(await statusText(page), /state mismatch on the OAuth redirect \(possible CSRF\)/);
  assert.doesNotMatch(await tab2.textContent('body'), /Google Drive is connected/);
  await control('wrongState=0');
  assert.equal(JSON.parse((await h.api(d, 'GET', '/api/s3/gdrive-status')).text).ready, false);
  assert.deepEqual(page.consoleErrors, []);
  await context.close();
});

test('Drive sign-in through the page, connected, a file up and back byte-exact', async () => {
  const { context, page } = await driveForm();
  const popup = context.waitForEvent('page', { timeout: 30000 });
  await page.click('#s3-gdrive-signin');
  const consent = await popup;
  await waitStatus(page, /drive-user@example\.test/);
  assert.equal(await page.$eval('#s3-gdrive-status', (n) => n.classList.contains('is-good')), true);
  await consent.waitForLoadState().catch(() => {});
  assert.match(await consent.textContent('body'), /Google Drive is connected/);
  await consent.close();
  await page.click('#s3-save');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#s3-list .s3-row')).some((r) => r.textContent.includes('My Drive')));
  await page.click('#s3-list .s3-row .choose');
  await page.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 });
  const src = p.makeTree(path.join(work, 'up'), { 'doc.bin': 3 * 1024 * 1024 + 9 });
  await s.upload(page, d, [path.join(src, 'doc.bin')], { parallelism: 4 });
  assert.equal((await s.settled(page, d)).error, '');
  await s.waitEntry(page, 'doc.bin');
  // A Drive file shows when it was last changed, as the files of every other storage do.
  assert.match(await s.text(page, '#s3-entries .s3-entry:nth-child(1) .s3-mod'), /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  const dest = path.join(work, 'back');
  await s.pickDest(page, d, dest);
  await page.click('#s3-entries .s3-entry:nth-child(1) .choose');
  assert.equal((await s.settled(page, d)).error, '');
  assert.deepEqual(p.hashTree(dest), p.hashTree(src));
  await h.shot(page, 'storage-live-drive-dark');
  assert.deepEqual(page.consoleErrors, []);
  await context.close();

  // A second page, in German and light, adopts the daemon's connection and lists the same.
  const { context: de, page: pde } = await h.openPage(browser, d, { colorScheme: 'light', locale: 'de-DE' });
  if (await pde.$('#sec-chooser')) await h.answerChooser(pde);
  await pde.click('#tab-s3');
  await pde.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 });
  await s.waitEntry(pde, 'doc.bin');
  assert.match(await s.text(pde, '#s3-entries .s3-entry:nth-child(1) .s3-mod'), /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  await h.shot(pde, 'storage-live-drive-de-light');
  assert.deepEqual(pde.consoleErrors, []);
  await de.close();
});
