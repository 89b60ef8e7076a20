// The nCloud tab as a new user meets it, against the real routes: a real hub with hosted storage
// (PostgreSQL, objects in a folder, plan limits), the user's own nilvod pointed at it, sign-in
// through the test identity provider from the page, files chosen through the stand-in dialog.
// Every file that comes back is compared with what went up, by b3sum.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as c from './cloud_hub.mjs';

h.requireTools([['oidc-provider (tests/tools/oidc)', c.hasOidc()], ['b3sum', !!p.b3sumPath()], ['curl', spawnSync('curl', ['--version']).status === 0]]);
after(h.cleanup);

// premium: 400 MiB stored, 10 GiB each way a month.
const hub = await c.startCloudHub({ premium: [419430400, 10737418240, 10737418240] });
const d = await c.startCloudUser(hub, 'alice');
const browser = await h.launchBrowser();
const work = h.tempDir('cloud-live');
// The two daemons' lines are kept beside the screenshots, for a failure's diagnosis.
h.onCleanup(() => {
  fs.writeFileSync(path.join(h.artifactsDir(), 'cloud-live-user.log'), d.lines.join('\n'));
  fs.writeFileSync(path.join(h.artifactsDir(), 'cloud-live-hub.log'), hub.lines.join('\n'));
});

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const rowNames = (page) => page.$$eval('#cloud-entries .cl-row .cl-name', (rs) => rs.map((r) => r.textContent.replace(/^\S+ /, '')));
const rowIndex = async (page, name) => {
  const names = await rowNames(page);
  const i = names.indexOf(name);
  assert.ok(i >= 0, `no row "${name}" in ${JSON.stringify(names)}`);
  return i;
};
// Opens the row menu of `name` and picks `label`. A listing that lands meanwhile (the one a
// finished transfer asks for) redraws the rows and closes the menu: then it is opened again.
async function menu(page, name, label) {
  for (let attempt = 0; ; attempt++) {
    const i = await rowIndex(page, name);
    try {
      await page.click(`#cloud-entries .cl-row:nth-child(${i + 2}) .dots`, { timeout: 5000 });
      await page.click(`.row-menu .row-menu-item:text-is("${label}")`, { timeout: 5000 });
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}
const waitRow = (page, name, ms = 60000) =>
  page.waitForFunction((n) => Array.from(document.querySelectorAll('#cloud-entries .cl-row .cl-name')).some((r) => r.textContent.endsWith(' ' + n)), name, { timeout: ms });
const noRow = (page, name, ms = 30000) =>
  page.waitForFunction((n) => !Array.from(document.querySelectorAll('#cloud-entries .cl-row .cl-name')).some((r) => r.textContent.endsWith(' ' + n)), name, { timeout: ms });
// Waits until `n` more jobs than before have ended in the daemon and the page has announced
// each of them (its poll's `reported`); gives the status and error lines.
const seenJobs = new Set();
async function settled(page, n = 1, ms = 300000) {
  const ids = await h.eventually(async () => {
    const rows = JSON.parse((await h.api(d, 'GET', '/api/cloud/progress')).text).transfers;
    const fresh = rows.filter((x) => !seenJobs.has(x.id));
    if (fresh.length < n || rows.some((x) => x.active)) return null;
    const reported = await page.evaluate(() => Array.from(CLOUD_POLL.reported));
    return fresh.every((x) => reported.includes(x.id)) ? fresh.map((x) => x.id) : null;
  }, ms, 'transfers to end');
  ids.forEach((id) => seenJobs.add(id));
  await page.waitForSelector('#cloud-progress', { state: 'hidden', timeout: 10000 });
  return { status: await text(page, '#cloud-status'), error: await text(page, '#cloud-error') };
}
const hashOf = (file) => p.hashTree(file)[0][1];

test('nCloud against a real hub: sign-in, uploads, downloads, folders, shares, cancel, quota, speed test, reload', async () => {
  const { page } = await h.openPage(browser, d, { colorScheme: 'dark' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const dlg = h.answerDialogs(page);

  // Signed out: the sign-in view only.
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-signin:not(.hidden)');
  assert.equal(await page.isVisible('#cloud-browser'), false);
  assert.equal(await page.isVisible('#sb-plan'), false);

  // Sign-in from the tab: the account changes, the page reloads signed in.
  const reloaded = page.waitForEvent('load', { timeout: 120000 });
  await page.click('#cloud-signin-btn');
  await reloaded;
  await h.waitReady(page);
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-browser:not(.hidden)', { timeout: 30000 });
  await page.waitForFunction(() => /^Plan: /.test(document.querySelector('#sb-plan').textContent));
  assert.match(await text(page, '#sb-plan'), /^Plan: PREMIUM · Storage: 0 B \/ 419\.4 MB · ⬆ 0 B \/ 10\.7 GB · ⬇ 0 B \/ 10\.7 GB$/);
  assert.equal(await text(page, '#cloud-entries'), 'This folder is empty.');
  await h.shot(page, 'cloud-live-empty-dark');

  // A folder, two files into it, then one of them again: asked once, confirmed.
  const local = path.join(work, 'local');
  p.makeTree(local, { 'a.txt': 300 * 1024, 'b.bin': 3 * 1024 * 1024 + 7 });
  dlg.answer('docs');
  await page.click('#cloud-mkdir');
  await waitRow(page, 'docs');
  await menu(page, 'docs', 'Open');
  await page.waitForFunction(() => document.querySelector('#cloud-crumb').textContent === '☁/docs');
  d.pick('files', [path.join(local, 'a.txt'), path.join(local, 'b.bin')]);
  await page.click('#cloud-upload');
  await waitRow(page, 'b.bin');
  await waitRow(page, 'a.txt');
  assert.equal((await settled(page, 2)).error, '');
  const asked = dlg.seen.length;
  d.pick('files', [path.join(local, 'a.txt')]);
  dlg.answer(true);
  await page.click('#cloud-upload');
  await h.eventually(() => dlg.seen.length > asked, 20000, 'the overwrite question');
  assert.match(dlg.seen[asked].message, /^These already exist in this folder:\n\n• a\.txt — 307\.2 KB, modified .+\n\nOverwrite\?$/);
  const after1 = await settled(page);
  assert.match(after1.status, /^Uploaded a\.txt/);
  assert.equal(dlg.seen.length, asked + 1, 'asked once');

  // A folder of 300 files at the top.
  await page.click('#cloud-up');
  await page.waitForFunction(() => document.querySelector('#cloud-crumb').textContent === '☁');
  const tree = path.join(local, 'many');
  const files = {};
  for (let i = 0; i < 300; i++) files[`sub${i % 3}/f${i}.bin`] = 1 + ((i * 7919) % 20000);
  p.makeTree(tree, files);
  d.pick('folders', [tree]);
  await page.click('#cloud-upload-folder');
  await waitRow(page, 'many');
  const up300 = await settled(page);
  assert.equal(up300.error, '');
  assert.match(up300.status, /^Uploaded 300 file\(s\) from many\//);

  // Downloads into the picked folder: fresh, keep both, replace (the old file replaced whole).
  const dest = path.join(work, 'dest');
  fs.mkdirSync(dest);
  d.pick('folders', [dest]);
  await page.click('#cloud-dest-browse');
  await page.waitForFunction((v) => document.querySelector('#cloud-dest').value === v, dest);
  await menu(page, 'docs', 'Open');
  await waitRow(page, 'a.txt');
  await menu(page, 'a.txt', 'Download');
  assert.match((await settled(page)).status, /^Saved a\.txt → /);
  assert.equal(hashOf(path.join(dest, 'a.txt')), hashOf(path.join(local, 'a.txt')));
  await menu(page, 'a.txt', 'Download');
  await page.waitForSelector('#dlc-modal:not(.hidden)');
  await page.click('#dlc-keep');
  await settled(page);
  assert.equal(hashOf(path.join(dest, 'a (1).txt')), hashOf(path.join(local, 'a.txt')));
  fs.writeFileSync(path.join(dest, 'b.bin'), 'old');
  await menu(page, 'b.bin', 'Download');
  await page.waitForSelector('#dlc-modal:not(.hidden)');
  await page.click('#dlc-replace');
  await settled(page);
  assert.equal(hashOf(path.join(dest, 'b.bin')), hashOf(path.join(local, 'b.bin')));
  await page.click('#cloud-up');
  await waitRow(page, 'many');
  await menu(page, 'many', 'Download folder');
  assert.equal((await settled(page)).error, '');
  assert.deepEqual(p.hashTree(path.join(dest, 'many')), p.hashTree(tree));
  assert.deepEqual(fs.readdirSync(dest).filter((n) => n.includes('.nilvo-part')), []);

  // Rename a file, delete it, delete a folder with everything in it.
  await menu(page, 'many', 'Open');
  await waitRow(page, 'sub0');
  await page.click('#cloud-up');
  await waitRow(page, 'docs');
  await menu(page, 'docs', 'Open');
  await waitRow(page, 'b.bin');
  dlg.answer('c.bin');
  await menu(page, 'b.bin', 'Rename');
  await waitRow(page, 'c.bin');
  await noRow(page, 'b.bin');
  dlg.answer(true);
  await menu(page, 'c.bin', 'Delete');
  await noRow(page, 'c.bin');
  await page.click('#cloud-up');
  await waitRow(page, 'many');
  dlg.answer(true);
  await menu(page, 'many', 'Delete');
  await noRow(page, 'many');
  assert.deepEqual(await rowNames(page), ['docs']);

  // A share with password, expiry and a limit: curl fetches it with the password only; once
  // updated without a password it needs none; revoked, it is gone.
  await menu(page, 'docs', 'Open');
  await waitRow(page, 'a.txt');
  await menu(page, 'a.txt', '🔗 Share');
  await page.waitForSelector('#cloud-share-form:not(.hidden)');
  await page.fill('#cloud-share-password', 'pw 1');
  await page.selectOption('#cloud-share-expiry', '3600');
  await page.fill('#cloud-share-maxdl', '3');
  await page.click('#cloud-share-create');
  await page.waitForSelector('#cloud-share-result:not(.hidden)');
  const url = await page.$eval('#cloud-share-url', (n) => n.value);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/storage\/s\/[0-9a-f]+$/);
  await page.click('#cloud-share-close');
  const got = path.join(work, 'shared.bin');
  const curl = (...extra) => spawnSync('curl', ['-s', '-o', got, '-w', '%{http_code}', ...extra, url + '/dl'], { encoding: 'utf8', timeout: 60000 }).stdout;
  assert.notEqual(curl(), '200', 'no password, no file');
  assert.equal(curl('-H', 'x-nilvo-share-pass: pw 1'), '200');
  assert.equal(hashOf(got), hashOf(path.join(local, 'a.txt')));
  await page.click('#cloud-tab-shares');
  await page.waitForSelector('#cloud-shares:not(.hidden)');
  await page.waitForFunction(() => document.querySelectorAll('#cloud-shares-list .sh-row').length === 1);
  assert.deepEqual(await page.$$eval('#cloud-shares-list .sh-row', (rs) => rs.map((r) => Array.from(r.children).slice(1, 3).map((x) => x.textContent))), [['🔒', '1 / 3 downloads']]);
  await page.click('#cloud-shares-list .sh-row .dots');
  await page.click('.row-menu-item:text-is("Edit link")');
  await page.waitForSelector('#cloud-share-edit:not(.hidden)');
  await page.check('#cloud-edit-removepass');
  await page.fill('#cloud-edit-maxdl', '0');
  await page.click('#cloud-share-edit-save');
  await page.waitForFunction(() => document.querySelector('#cloud-shares-list .sh-row') && !document.querySelector('#cloud-shares-list .sh-row').textContent.includes('🔒'));
  assert.equal(curl(), '200');
  assert.equal(hashOf(got), hashOf(path.join(local, 'a.txt')));
  await page.click('#cloud-shares-list .sh-row .dots');
  await page.click('.row-menu-item.danger');
  await page.waitForFunction(() => document.querySelectorAll('#cloud-shares-list .sh-row').length === 0);
  assert.notEqual(curl(), '200', 'a revoked link serves nothing');
  await h.shot(page, 'cloud-live-shares-dark');
  await page.click('#cloud-tab-files');

  // A job cancelled mid-file: its row goes, nothing is stored under its name.
  const big = path.join(local, 'big.bin');
  fs.writeFileSync(big, Buffer.alloc(200 * 1024 * 1024, 'z'));
  d.pick('files', [big]);
  await page.click('#cloud-upload');
  await page.waitForSelector('#cloud-progress .s3-xfer .link');
  await page.waitForFunction(() => /^[1-9]/.test(document.querySelector('#cloud-progress .s3-prog-text')?.textContent || ''), null, { timeout: 60000 });
  await page.click('#cloud-progress .s3-xfer .link');
  assert.match((await settled(page)).status, /cancelled$/);
  assert.deepEqual(await rowNames(page), ['a.txt']);

  // Over the plan's storage: the job's error names the quota.
  const huge = path.join(local, 'huge.bin');
  fs.closeSync(fs.openSync(huge, 'w'));
  fs.truncateSync(huge, 450 * 1024 * 1024);
  d.pick('files', [huge]);
  await page.click('#cloud-upload');
  await page.waitForSelector('#cloud-error:not(.hidden)', { timeout: 60000 });
  assert.match(await text(page, '#cloud-error'), /storage quota exceeded \(/);
  await settled(page);

  // The speed test narrates its phases, then shows the result and keeps the record.
  await page.evaluate(() => {
    window.__phases = [];
    new MutationObserver(() => { const s = document.querySelector('#st-status-text').textContent; if (window.__phases.at(-1) !== s) window.__phases.push(s); })
      .observe(document.querySelector('#st-status-text'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#cloud-speedtest');
  await page.waitForSelector('#st-modal:not(.hidden)');
  await page.waitForFunction(() => document.querySelector('#st-triple-head').textContent !== '', null, { timeout: 240000 });
  const phases = await page.evaluate(() => window.__phases);
  const want = await page.evaluate(() => ['up1', 'upn', 'dn1', 'dnn'].map((k) => t('cloud.st_phase_' + k, { n: 4 })));
  assert.deepEqual(want.filter((w) => phases.includes(w)), want, 'each phase shown: ' + JSON.stringify(phases));
  await h.shot(page, 'cloud-live-speedtest-dark');
  await page.click('#st-btn');
  await page.waitForSelector('#cloud-st-forget:not(.hidden)');

  // A reload: the finished jobs are announced once, not drawn as running rows.
  await page.reload();
  await h.waitReady(page);
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.$$eval('#cloud-progress .s3-xfer', (x) => x.length), 0);
  assert.equal(await page.isVisible('#cloud-progress'), false);
  assert.deepEqual(page.consoleErrors, []);
});
