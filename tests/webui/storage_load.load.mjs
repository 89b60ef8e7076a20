// The Storages tab under load, against s3rver: a 1 GiB file and a folder of 2,000 files up and
// down at parallelism 8 from the page, byte-exact; then 25 jobs at once watched by four pages
// (the daemon keeps the last 20), with the daemon's memory printed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as s from './storage_hub.mjs';

h.requireTools([['s3rver (tests/tools/s3rver)', s.hasS3rver()], ['b3sum', !!p.b3sumPath()], ['aws', fs.existsSync('/usr/bin/aws')]]);
after(h.cleanup);

const server = await s.startS3rver();
const d = await s.startUser('storage-load');
const browser = await h.launchBrowser();
const work = h.tempDir('storage-load');
const rss = () => Number((fs.readFileSync(`/proc/${d.proc.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [0, 0])[1]);

async function connectedPage() {
  const { page } = await h.openPage(browser, d, { colorScheme: 'dark' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  return page;
}

test('1 GiB and a folder of 2,000 files up and down at parallelism 8, byte-exact', async () => {
  const page = await connectedPage();
  await s.saveAndConnect(page, server, { secret: 'load-secret' });
  const local = path.join(work, 'local');
  const big = path.join(local, 'one-gib.bin');
  fs.mkdirSync(local, { recursive: true });
  const fd = fs.openSync(big, 'w');
  const block = Buffer.alloc(16 * 1024 * 1024);
  for (let i = 0; i < 64; i++) { block.fill(i * 37 + 11); block.writeUInt32LE(i, 0); fs.writeSync(fd, block); }
  fs.closeSync(fd);
  const files = {};
  // One file at the folder's top: s3rver's listing leaves out a folder that holds only folders.
  for (let i = 0; i < 2000; i++) files[i === 0 ? 'top.dat' : `g${i % 20}/n${i}.dat`] = 1 + ((i * 15485863) % 4096);
  const tree = p.makeTree(path.join(local, 'two-thousand'), files);
  const dest = path.join(work, 'dest');
  await s.pickDest(page, d, dest);

  const timed = async (what, fn) => {
    const t0 = Date.now();
    const r = await fn();
    console.log(`${what}: ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    return r;
  };
  await timed('upload 1 GiB', async () => { await s.upload(page, d, [big]); return s.settled(page, d, 1200000); })
    .then((r) => assert.equal(r.error, ''));
  await timed('upload 2,000 files', async () => { await s.upload(page, d, [tree], { folder: true }); return s.settled(page, d, 1200000); })
    .then((r) => assert.equal(r.error, ''));
  await s.waitEntry(page, 'two-thousand');
  await s.waitEntry(page, 'one-gib.bin');
  for (const name of ['one-gib.bin', 'two-thousand']) {
    const all = await s.names(page);
    await timed('download ' + name, async () => {
      await page.click(`#s3-entries .s3-entry:nth-child(${all.indexOf(name) + 1}) .choose`);
      return s.settled(page, d, 1200000);
    }).then((r) => assert.equal(r.error, '', name));
  }
  assert.deepEqual(p.hashTree(path.join(dest, 'one-gib.bin')), p.hashTree(big));
  const got = p.hashTree(path.join(dest, 'two-thousand'));
  assert.equal(got.length, 2000);
  assert.deepEqual(got, p.hashTree(tree));
  for (const f of [big]) fs.rmSync(f);
  fs.rmSync(path.join(dest, 'one-gib.bin'));
});

test('25 jobs at once, four pages watching: every job ends, the daemon keeps the last 20', async () => {
  const pages = [];
  for (let i = 0; i < 4; i++) pages.push(await connectedPage());
  for (const page of pages) {
    await page.click('#tab-s3');
    await page.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 });
  }
  await s.pickDest(pages[0], d, path.join(work, 'dest'));
  const files = {};
  for (let i = 0; i < 25; i++) files[`job${String(i).padStart(2, '0')}.bin`] = 2 * 1024 * 1024 + i;
  const src = p.makeTree(path.join(work, 'jobs'), files);
  const before = rss();
  // Each page starts its share of the jobs (a page polls the progress of what it started).
  const names = Object.keys(files);
  for (let i = 0; i < 4; i++) {
    const mine = names.filter((_, k) => k % 4 === i).map((f) => path.join(src, f));
    await s.upload(pages[i], d, mine, { parallelism: 4 });
  }
  const seen = await Promise.all(pages.map((page) => page.waitForSelector('#s3-progress .s3-xfer', { timeout: 30000 }).then(() => true, () => false)));
  assert.ok(seen.some((x) => x), 'running rows are drawn');
  await h.eventually(async () => {
    const rows = JSON.parse((await h.api(d, 'GET', '/api/s3/progress')).text).transfers;
    return rows.filter((x) => /job\d\d\.bin/.test(x.label)).length === 20 && rows.every((x) => !x.active);
  }, 600000, 'the 25 jobs to end');
  for (const page of pages) await page.waitForSelector('#s3-progress', { state: 'hidden', timeout: 30000 });
  const jobs = JSON.parse((await h.api(d, 'GET', '/api/s3/progress')).text).transfers;
  assert.equal(jobs.length, 20, 'the job table keeps 20');
  assert.ok(jobs.every((x) => !x.active && !x.error && x.doneMsg), JSON.stringify(jobs.filter((x) => x.error)));
  const stored = s.aws(server, ['s3', 'ls', 's3://media/']);
  for (const name of names) assert.match(stored, new RegExp(name.replace('.', '\\.')));
  for (const page of pages) {
    await page.click('#s3-refresh');
    await s.waitEntry(page, 'job24.bin');
    assert.equal(await page.$$eval('#s3-progress .s3-xfer', (x) => x.length), 0);
    assert.deepEqual(page.consoleErrors, []);
  }
  console.log(`nilvod RSS: ${before} kB before the 25 jobs, ${rss()} kB after (ASan build)`);
});
