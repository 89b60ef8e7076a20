// The Storages tab as a user meets it, against the real routes and a real S3 server (s3rver):
// an integration saved with its secret in the keychain and nowhere else, tested, connected, the
// missing bucket created from the page, folders, uploads and downloads compared by b3sum, the
// objects read back with `aws s3 cp` and `rclone copy` and what those tools stored downloaded by
// the page, rename, recursive delete with its count, cancel and cancel-all, the speed probe and
// autotune; then the refusals a page cannot route around.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as s from './storage_hub.mjs';

h.requireTools([['s3rver (tests/tools/s3rver)', s.hasS3rver()], ['b3sum', !!p.b3sumPath()], ['aws', fs.existsSync('/usr/bin/aws')]]);
after(h.cleanup);

const SECRET = 'live-SECRET-never-shown-4711';
const server = await s.startS3rver();
const d = await s.startUser('storage');
const browser = await h.launchBrowser();
const work = h.tempDir('storage-live');

// Everything a reply to the page carried.
function recordReplies(page) {
  const bodies = [];
  page.on('response', async (r) => { if (r.url().includes('/api/')) bodies.push(await r.text().catch(() => '')); });
  return bodies;
}

test('Storages against s3rver: save, test, connect with the bucket created, transfers byte-exact, aws and rclone, rename, delete, cancel, probe, autotune', async () => {
  const { page } = await h.openPage(browser, d, { colorScheme: 'light' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const dlg = h.answerDialogs(page);
  const replies = recordReplies(page);

  const { tested, offered } = await s.saveAndConnect(page, server, { secret: SECRET });
  assert.equal(tested.good, false, 'the bucket does not exist yet');
  assert.match(tested.error, /NoSuchBucket/);
  assert.equal(offered, true, 'the missing bucket is offered');
  assert.equal(await s.text(page, '#s3-crumb'), '📦 media');
  await h.shot(page, 'storage-live-connected-light');

  // A folder, a file of 24 MiB and a folder of 200 files at parallelism 8, into it.
  dlg.answer('in');
  await page.click('#s3-mkdir');
  await s.waitEntry(page, 'in');
  await page.click('#s3-entries .s3-dir');
  await page.waitForFunction(() => document.querySelector('#s3-crumb').textContent === '📦 media/in');
  const local = path.join(work, 'local');
  p.makeTree(local, { 'big.bin': 24 * 1024 * 1024 + 3 });
  const tree = path.join(local, 'tree');
  const files = {};
  for (let i = 0; i < 200; i++) files[`d${i % 4}/f${i}.dat`] = 1 + ((i * 104729) % 50000);
  p.makeTree(tree, { ...files, 'empty.dat': 0 });
  await s.upload(page, d, [path.join(local, 'big.bin')]);
  assert.equal((await s.settled(page, d)).error, '');
  await s.upload(page, d, [tree], { folder: true });
  assert.equal((await s.settled(page, d)).error, '');
  await s.waitEntry(page, 'tree');
  await s.waitEntry(page, 'big.bin');

  // aws and rclone read what the page stored, byte for byte.
  const viaAws = path.join(work, 'aws');
  s.aws(server, ['s3', 'cp', 's3://media/in/big.bin', path.join(viaAws, 'big.bin')]);
  assert.deepEqual(p.hashTree(path.join(viaAws, 'big.bin')), p.hashTree(path.join(local, 'big.bin')));
  s.aws(server, ['s3', 'cp', '--recursive', 's3://media/in/tree', path.join(viaAws, 'tree')]);
  assert.deepEqual(p.hashTree(path.join(viaAws, 'tree')), p.hashTree(tree));
  const viaRclone = path.join(work, 'rclone');
  s.rclone(server, ['copy', 'srv:media/in/tree', path.join(viaRclone, 'tree')]);
  assert.deepEqual(p.hashTree(path.join(viaRclone, 'tree')), p.hashTree(tree));

  // What those tools stored, the page downloads: a file by aws, a folder by rclone.
  p.makeTree(path.join(work, 'theirs'), { 'by-aws.bin': 5 * 1024 * 1024 + 1, 'set/x.txt': 100, 'set/y/z.txt': 7000 });
  s.aws(server, ['s3', 'cp', path.join(work, 'theirs/by-aws.bin'), 's3://media/in/by-aws.bin']);
  s.rclone(server, ['copy', path.join(work, 'theirs/set'), 'srv:media/in/by-rclone']);
  await page.click('#s3-up');
  await s.waitEntry(page, 'in');
  await page.click('#s3-entries .s3-dir');
  await s.waitEntry(page, 'by-rclone');
  const dest = path.join(work, 'dest');
  await s.pickDest(page, d, dest);
  for (const name of ['big.bin', 'tree', 'by-aws.bin', 'by-rclone']) {
    const all = await s.names(page);
    await page.click(`#s3-entries .s3-entry:nth-child(${all.indexOf(name) + 1}) .choose`);
    const r = await s.settled(page, d);
    assert.equal(r.error, '', name);
  }
  assert.deepEqual(p.hashTree(path.join(dest, 'big.bin')), p.hashTree(path.join(local, 'big.bin')));
  assert.deepEqual(p.hashTree(path.join(dest, 'tree')).filter((x) => x[0] !== 'empty.dat'), p.hashTree(tree).filter((x) => x[0] !== 'empty.dat'));
  assert.deepEqual(p.hashTree(path.join(dest, 'by-aws.bin')), p.hashTree(path.join(work, 'theirs/by-aws.bin')));
  assert.deepEqual(p.hashTree(path.join(dest, 'by-rclone')), p.hashTree(path.join(work, 'theirs/set')));

  // Rename; a recursive delete reports its count; aws sees the same.
  dlg.answer('renamed.bin');
  await s.menu(page, 'by-aws.bin', 'Rename');
  await s.waitEntry(page, 'renamed.bin');
  await s.noEntry(page, 'by-aws.bin');
  dlg.answer(true);
  await s.menu(page, 'by-rclone', 'Delete');
  await page.waitForFunction(() => document.querySelector('#s3-status').textContent === 'Deleted 2 object(s).');
  await s.noEntry(page, 'by-rclone');
  const keys = s.aws(server, ['s3', 'ls', '--recursive', 's3://media/in/']);
  assert.match(keys, /in\/renamed\.bin/);
  assert.doesNotMatch(keys, /by-aws\.bin|by-rclone/);

  // Cancel one job, then cancel-all: nothing is left running, no partial file in the folder.
  p.makeTree(path.join(work, 'slow'), { 'one.bin': 160 * 1024 * 1024, 'two.bin': 160 * 1024 * 1024, 'three.bin': 160 * 1024 * 1024 });
  await s.upload(page, d, ['one', 'two', 'three'].map((n) => path.join(work, 'slow', n + '.bin')), { parallelism: 2 });
  await page.waitForFunction(() => document.querySelectorAll('#s3-progress .s3-xfer').length === 3, null, { timeout: 30000 });
  await page.click('#s3-progress .s3-xfer:nth-child(1) .link');
  await page.waitForFunction(() => document.querySelectorAll('#s3-progress .s3-xfer').length <= 2, null, { timeout: 30000 });
  await page.click('#s3-progress .s3-cancel-all');
  const cancelled = await s.settled(page, d, 600000, 3);
  assert.match(cancelled.status, /cancelled$/);
  const jobs = JSON.parse((await h.api(d, 'GET', '/api/s3/progress')).text).transfers;
  assert.equal(jobs.filter((x) => x.label.match(/one|two|three/) && !x.cancelled && !x.doneMsg).length, 0, JSON.stringify(jobs));
  assert.ok(jobs.filter((x) => x.cancelled).length >= 2, JSON.stringify(jobs));

  // The speed probe and autotune (accepted: the field takes the recommendation).
  await page.click('#s3-speedtest');
  await page.waitForFunction(() => document.querySelector('#s3-speed-result').textContent.startsWith('Upload'), null, { timeout: 120000 });
  assert.match(await s.text(page, '#s3-speed-result'), /^Upload [\d.]+ Mbps \([\d.]+ [KMG]?B\/s\) · download [\d.]+ Mbps/);
  dlg.answer(true);
  await page.click('#s3-autotune');
  await page.waitForFunction(() => document.querySelector('#s3-speed-result').textContent.startsWith('Best'), null, { timeout: 240000 });
  const best = (await s.text(page, '#s3-speed-result')).match(/^Best: (\d+) streams/)[1];
  assert.equal(await page.$eval('#s3-parallel', (n) => n.value), best);
  await h.shot(page, 'storage-live-tools-light');

  // The secret: in the keychain folder, in no reply, no daemon line, no profile file.
  const inKeychain = fs.readdirSync(d.env.NILVO_KEYCHAIN_DIR, { recursive: true }).some((f) => {
    const full = path.join(d.env.NILVO_KEYCHAIN_DIR, f);
    return fs.statSync(full).isFile() && fs.readFileSync(full, 'utf8').includes(SECRET);
  });
  assert.ok(inKeychain, 'the secret is in the file keychain');
  assert.equal(replies.filter((b) => b.includes(SECRET)).length, 0, 'no reply holds the secret');
  assert.equal(d.lines.filter((l) => l.includes(SECRET)).length, 0, 'no log line holds the secret');
  const profiles = fs.readFileSync(path.join(d.env.NILVO_CONFIG_ROOT, 's3_profiles.json'), 'utf8');
  assert.equal(profiles.includes(SECRET), false);
  assert.deepEqual(page.consoleErrors, []);
});

test('Storages refusals: a changed endpoint with the stored secret, a whole-bucket delete, an unpicked destination, a ".." name', async () => {
  const csrf = await h.csrfOf(d);
  const post = async (route, body) => JSON.parse((await h.api(d, 'POST', route, { body, csrf })).text);
  const saved = JSON.parse((await h.api(d, 'GET', '/api/s3/profiles')).text).profiles[0];
  const { id, endpoint, region, bucket, accessKey, pathStyle, allowHttp, provider, name } = saved;
  const base = { id, name, provider, endpoint, region, bucket, accessKey, secret: '', pathStyle, allowHttp, checksum: false, prefix: '' };
  assert.equal((await post('/api/s3/test', base)).ok, true, 'the saved settings test with the stored secret');
  const moved = await post('/api/s3/test', { ...base, endpoint: 'http://127.0.0.1:9' });
  assert.equal(moved.ok, false);
  assert.equal(moved.error, 'type the secret again to test changed settings');

  assert.equal((await post('/api/s3/connect', { id })).ok, true);
  const before = s.aws(server, ['s3', 'ls', '--recursive', 's3://media/']);
  const whole = await post('/api/s3/rm', { recursive: true, sub: '' });
  assert.equal(whole.ok, false);
  assert.equal(whole.error, 'refusing to delete the whole bucket');
  assert.equal(s.aws(server, ['s3', 'ls', '--recursive', 's3://media/']), before, 'nothing deleted');

  const elsewhere = h.tempDir('unpicked');
  const down = await post('/api/s3/download', { key: 'in/big.bin', name: 'big.bin', destDir: elsewhere, parallelism: 4, interfaces: [] });
  assert.equal(down.ok, false, JSON.stringify(down));
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  const dots = await post('/api/s3/mkdir', { sub: 'in/../../x' });
  assert.equal(dots.ok, false, JSON.stringify(dots));
  assert.equal(s.aws(server, ['s3', 'ls', '--recursive', 's3://media/']), before, 'nothing made');
});

test('Storages on a local folder: the folder is only picked, never typed; the picked one connects; files up and down byte-exact', async () => {
  const { page } = await h.openPage(browser, d, { colorScheme: 'dark', locale: 'de-DE' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const dlg = h.answerDialogs(page);
  const nas = path.join(work, 'nas');
  fs.mkdirSync(nas);
  await page.click('#tab-s3');
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', 'local-mount');
  // The catalogue's words read in the page's language.
  assert.equal(await page.$eval('#s3-provider', (n) => n.selectedOptions[0].textContent), 'Desktop / eingebundener Speicher (NAS)');
  assert.equal(await page.$eval('#s3-provider option[value="other-s3"]', (n) => n.textContent), 'Anderer S3-kompatibler Dienst');
  await page.fill('#s3-name', 'NAS');
  // The folder field takes no typing: a typed path would only be refused (the daemon uses only a
  // folder chosen with its picker); without a choice the form says how to make one.
  assert.equal(await page.$eval('#s3-bucket', (n) => n.readOnly), true);
  await page.click('#s3-save');
  assert.equal(await s.text(page, '#s3-form-error'), 'Gib einen Namen ein und wähle den Ordner mit „…“ aus.');
  assert.equal(JSON.parse((await h.api(d, 'GET', '/api/s3/profiles')).text).profiles.some((x) => x.name === 'NAS'), false, 'nothing saved');
  await h.shot(page, 'storage-live-local-form-de-dark');
  d.pick('folders', [nas]);
  await page.click('#s3-bucket-browse');
  await page.waitForFunction((v) => document.querySelector('#s3-bucket').value === v, nas);
  await page.click('#s3-save');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#s3-list .s3-row')).some((r) => r.textContent.includes('NAS')));
  const rows = await page.$$eval('#s3-list .s3-row', (rs) => rs.map((r) => r.textContent.includes('NAS')));
  assert.equal(await page.$eval(`#s3-list .s3-row:nth-child(${rows.indexOf(true) + 1}) .s3-row-meta`, (n) => n.textContent), 'Desktop / eingebundener Speicher (NAS) · ' + nas);
  await page.click(`#s3-list .s3-row:nth-child(${rows.indexOf(true) + 1}) .choose`);
  await page.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 });
  p.makeTree(path.join(work, 'to-nas'), { 'n.bin': 3 * 1024 * 1024 + 5, 'dir/m.txt': 999 });
  await s.upload(page, d, [path.join(work, 'to-nas', 'n.bin')], { parallelism: 4 });
  assert.equal((await s.settled(page, d)).error, '');
  await s.upload(page, d, [path.join(work, 'to-nas', 'dir')], { folder: true, parallelism: 4 });
  assert.equal((await s.settled(page, d)).error, '');
  assert.deepEqual(p.hashTree(path.join(nas, 'n.bin')), p.hashTree(path.join(work, 'to-nas', 'n.bin')));
  assert.deepEqual(p.hashTree(path.join(nas, 'dir')), p.hashTree(path.join(work, 'to-nas', 'dir')));
  await s.waitEntry(page, 'dir');
  const back = path.join(work, 'from-nas');
  await s.pickDest(page, d, back);
  for (const name of ['n.bin', 'dir']) {
    const all = await s.names(page);
    await page.click(`#s3-entries .s3-entry:nth-child(${all.indexOf(name) + 1}) .choose`);
    assert.equal((await s.settled(page, d)).error, '', name);
  }
  assert.deepEqual(p.hashTree(back), p.hashTree(path.join(work, 'to-nas')));
  await h.shot(page, 'storage-live-local-de-dark');
  dlg.answer(true);
  await s.menu(page, 'dir', 'Löschen');
  await s.noEntry(page, 'dir');
  assert.equal(fs.existsSync(path.join(nas, 'dir')), false);
  assert.deepEqual(page.consoleErrors, []);
});

test('Storages: an Amazon S3 integration edited in the page keeps its region', async () => {
  const { page } = await h.openPage(browser, d, { colorScheme: 'light' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  await page.click('#tab-s3');
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', 'amazon-s3');
  await page.fill('#s3-name', 'AWS Frankfurt');
  await page.fill('#s3-region', 'eu-central-1');
  await page.fill('#s3-bucket', 'photos-eu');
  await page.fill('#s3-access', 'AKIAEXAMPLE');
  await page.fill('#s3-secret', SECRET);
  await page.click('#s3-save');  // saving contacts nobody
  const rowOf = async (name) => {
    await page.waitForFunction((n) => Array.from(document.querySelectorAll('#s3-list .s3-row')).some((r) => r.textContent.includes(n)), name);
    const rows = await page.$$eval('#s3-list .s3-row', (rs, n) => rs.map((r) => r.textContent.includes(n)), name);
    return `#s3-list .s3-row:nth-child(${rows.indexOf(true) + 1})`;
  };
  await page.click(`${await rowOf('AWS Frankfurt')} .dots`);
  await page.click('.row-menu-item:text-is("Edit")');
  await page.waitForSelector('#s3-form:not(.hidden)');
  assert.equal(await page.$eval('#s3-region', (n) => n.value), 'eu-central-1', 'the edit form shows the saved region');
  await h.shot(page, 'storage-live-edit-region-light');
  await page.fill('#s3-name', 'AWS Frankfurt photos');
  await page.click('#s3-save');
  await rowOf('AWS Frankfurt photos');
  const saved = JSON.parse((await h.api(d, 'GET', '/api/s3/profiles')).text).profiles.find((x) => x.name === 'AWS Frankfurt photos');
  assert.equal(saved.region, 'eu-central-1', 'a renamed integration still points at its region');
  assert.deepEqual(page.consoleErrors, []);
});

test('a daemon killed in the middle of a download leaves the old file whole', async () => {
  const csrf = await h.csrfOf(d);
  const post = async (route, body) => JSON.parse((await h.api(d, 'POST', route, { body, csrf })).text);
  const id = JSON.parse((await h.api(d, 'GET', '/api/s3/profiles')).text).profiles.find((x) => x.name === 'Local s3rver').id;
  assert.equal((await post('/api/s3/connect', { id })).ok, true);
  p.makeTree(path.join(work, 'huge'), { 'huge.bin': 400 * 1024 * 1024 });
  s.aws(server, ['s3', 'cp', path.join(work, 'huge', 'huge.bin'), 's3://media/huge.bin']);
  const dest = path.join(work, 'kill-dest');
  fs.mkdirSync(dest);
  fs.writeFileSync(path.join(dest, 'huge.bin'), 'the old bytes');
  d.pick('folders', [dest]);
  await post('/api/pick', { kind: 'folders' });
  const started = await post('/api/s3/download', { key: 'huge.bin', name: 'huge.bin', destDir: dest, parallelism: 2, interfaces: [] });
  assert.equal(started.ok, true, JSON.stringify(started));
  const job = await h.eventually(async () => {
    const x = JSON.parse((await h.api(d, 'GET', '/api/s3/progress')).text).transfers.find((t) => t.id === started.id);
    return x && (x.done > 0 || !x.active) ? x : null;
  }, 60000, 'the download under way');
  assert.equal(job.active, true, JSON.stringify(job));
  await d.stop();
  assert.equal(fs.readFileSync(path.join(dest, 'huge.bin'), 'utf8'), 'the old bytes');
});
