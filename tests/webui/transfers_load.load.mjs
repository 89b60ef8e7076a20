// Load: 20 transfers through one daemon, five at a time, while four pages watch its events.
// The daemon joins each `nilvo send` through its API (the level "simple": no questions), takes
// the file, and disconnects; every page must see every transfer's end, every file arrives
// byte-exact, and the daemon's resident memory is printed before and after.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

const TRANSFERS = 20;
const AT_ONCE = 5;

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const d = await p.startPeer(hub, 'd', { level: 'simple' });
const pages = [];
for (let i = 0; i < 4; i++) pages.push((await h.openPage(browser, d)).page);
// Each page records the states it is shown, by transfer.
await Promise.all(pages.map((page) => page.evaluate(() => {
  window.SEEN = {};
  onProgressFrame((f) => { (window.SEEN[f.transferId] ||= []).push(f.state); });
})));
const cli = p.cliUser(hub, 'cli');
const downloads = path.join(d.env.HOME, 'Downloads');
fs.mkdirSync(downloads, { recursive: true });

const rssKb = () => Number(fs.readFileSync(`/proc/${d.proc.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
const csrf = await h.csrfOf(d);
const post = async (target, body) => {
  const r = await h.api(d, 'POST', target, { body, csrf });
  assert.equal(r.status, 200, `${target}: ${r.text}`);
  return r.text ? JSON.parse(r.text) : null;
};
const seenBy = (page, id) => page.evaluate((x) => window.SEEN[x] || [], id);
const waitState = (id, states, ms = 300000) => h.eventually(async () => {
  const seen = await seenBy(pages[0], id);
  return seen.find((s) => states.includes(s));
}, ms, `${states.join(' or ')} of ${id}`);

async function oneTransfer(i) {
  const src = p.makeTree(path.join(cli.dir, 'src', String(i)), { [`file-${i}.bin`]: 2 * 1024 * 1024 + i });
  const room = `LOAD${i}X${process.pid}ABCDEFGHIJKLMNOPQRSTUVWXYZ`;
  const send = p.spawnNilvo(cli, ['send', path.join(src, `file-${i}.bin`), '--code', room, '--wait', '300']);
  const { transferId } = await post('/api/join', { code: room, outDir: path.join(downloads, String(i)) });
  assert.equal(await waitState(transferId, ['catalog', 'error']), 'catalog', send.stderr);
  await post('/api/download', { transferId, indices: [0] });
  assert.equal(await waitState(transferId, ['fileReady', 'error']), 'fileReady', send.stderr);
  await post('/api/disconnect', { transferId });
  await waitState(transferId, ['disconnected', 'error']);
  send.stop();
  assert.deepEqual(p.hashTree(path.join(downloads, String(i))), p.hashTree(src));
  return transferId;
}

test(`${TRANSFERS} transfers through one daemon, ${AT_ONCE} at a time; each of four pages sees every end`, async () => {
  d.pick('folders', [downloads]);
  await post('/api/pick', { kind: 'folders' });
  const before = rssKb();
  const started = Date.now();
  const ids = [];
  let next = 0;
  await Promise.all(Array.from({ length: AT_ONCE }, async () => {
    while (next < TRANSFERS) ids.push(await oneTransfer(next++));
  }));
  const secs = (Date.now() - started) / 1000;
  for (const page of pages) {
    const ends = await h.eventually(async () => {
      const all = await Promise.all(ids.map((id) => seenBy(page, id)));
      return all.every((s) => s.includes('disconnected')) && all;
    }, 60000, 'every end on every page');
    assert.equal(ends.length, TRANSFERS);
  }
  const afterRss = rssKb();
  console.log(`webui load: ${TRANSFERS} transfers (${AT_ONCE} at a time) in ${secs.toFixed(1)} s; nilvod RSS ${before} -> ${afterRss} kB`);
  await h.shot(pages[3], 'load-activity');
  for (const page of pages) assert.deepEqual(page.consoleErrors, []);
});
