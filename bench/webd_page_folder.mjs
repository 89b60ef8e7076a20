// The page at the command line's pace: one large file and a folder of many small files, each
// sent page → page in a real Chromium and `nilvo send` → `nilvo recv`, side by side in one run.
// A hub and two daemons on loopback (the browser tests' own peers) and one command-line user.
//
//   page → page          page A hosts (the picker, Send), page B joins the code and presses
//                        "Download all"; timed from B's click on Receive to the last row saved
//                        (and, apart, from the click on "Download all"), so it holds the page's
//                        set-up, the daemons' events and the whole transfer.
//   nilvo send → recv    `nilvo send` waits in the room, then `nilvo recv` is timed from its
//                        start to its exit, so it holds its set-up and the whole transfer.
//
// Each workload prints its rows and the page's rate as a ratio to the command line's (target: at
// least 0.9). Every copy is compared byte for byte.
//
//   node bench/webd_page_folder.mjs [build dir, default build/release] [files, default 500] [bytes each, default 4096]
//   NILVO_BENCH_FILE_MIB=N the large file's size (default 64; 0 leaves it out).
//   NILVO_BENCH_ROUNDS=N rounds, the two ways interleaved (default 3).
//   NILVO_BENCH_SETTLE=S seconds `nilvo send` is given to hash and wait in the room (default 4).
//
// Needs Debian's chromium and b3sum, and the browser tests' node modules
// (scripts/install-deps.sh). The daemons run at the level "standard" (no SAS question asked).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build/release'));
const count = Number(process.argv[3] || 500);
const eachBytes = Number(process.argv[4] || 4096);
const fileMib = Number(process.env.NILVO_BENCH_FILE_MIB ?? 64);
const rounds = Number(process.env.NILVO_BENCH_ROUNDS || 3);
const settleMs = 1000 * Number(process.env.NILVO_BENCH_SETTLE || 4);
process.env.NILVOD_BIN = path.join(build, 'webd/nilvod');
process.env.NILVO_BIN = path.join(build, 'cli/nilvo');
process.env.NILVO_WEBUI_MODULES ||= path.join(root, 'tests/tools/webui/node_modules');

const h = await import('../tests/webui/harness.mjs');
const p = await import('../tests/webui/peers.mjs');
h.requireTools([['b3sum', !!p.b3sumPath()]]);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a', { level: 'standard' }), p.startPeer(hub, 'b', { level: 'standard' })]);
const pageA = (await h.openPage(browser, a)).page;
const pageB = (await h.openPage(browser, b)).page;
const sasA = p.acceptEverySas(pageA);
const sasB = p.acceptEverySas(pageB);
const cli = p.cliUser(hub, 'cli');
const data = h.tempDir('data');

const seconds = (t0) => (performance.now() - t0) / 1000;
const mb = (bytes, s) => `${(bytes / s / 1e6).toFixed(1).padStart(8)} MB/s`;
const row = (name, s, bytes, extra = '') => console.log(`${name.padEnd(30)} ${s.toFixed(2).padStart(8)} s ${mb(bytes, s)}${extra}`);

// The received copy of the workload `w` below `out` (a file's or a folder's tree).
const gotOf = (w, out) => p.hashTree(path.join(out, w.entry));

async function pageRound(w, code, n) {
  const out = path.join(b.env.HOME, 'Downloads', `${w.label}-page-${n}`);
  fs.mkdirSync(out, { recursive: true });
  b.pick('folders', [out]);
  await pageB.click('#tab-client');
  await pageB.click('#recv-browse');
  await pageB.waitForFunction((v) => document.getElementById('recv-out').value === v, out);
  await pageB.fill('#recv-code', code);
  const t0 = performance.now();
  await pageB.click('#recv-button');
  await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 120000 });
  const t1 = performance.now();
  // As a user does it, without the tests' checks between: the click, then every row saved, seen
  // at the next frame (a coarser poll would add its period to the figure).
  const rows = await pageB.$$eval('#file-list .file-row', (r) => r.length);
  await pageB.click('#recv-download-all');
  await pageB.waitForFunction((k) => document.querySelectorAll('#file-list .file-act.done').length === k, rows,
    { timeout: 600000, polling: 'raf' });
  const total = seconds(t0);
  const clicked = seconds(t1);
  const got = gotOf(w, out);
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  if (JSON.stringify(got) !== JSON.stringify(w.want)) throw new Error(`${w.label} page round ${n}: the copy differs`);
  row('page → page', total, w.bytes, `   (from "Download all": ${clicked.toFixed(2)} s)`);
  fs.rmSync(out, { recursive: true, force: true });
  return total;
}

async function cliRound(w, n) {
  const room = `BENCHPAGECLI${process.pid}X${w.label.toUpperCase()}${n}QZWKPLMRTVABCD`;
  const send = p.spawnNilvo(cli, ['send', w.source, '--code', room, '--wait', '300']);
  // The sender hashes its files and waits in the room before the receiver starts.
  await new Promise((r) => setTimeout(r, settleMs));
  const out = path.join(cli.dir, `${w.label}-got-${n}`);
  const t0 = performance.now();
  const recv = p.spawnNilvo(cli, ['recv', '--code', room, '--out', out, '--wait', '120']);
  const r = await recv.wait(600000, 'nilvo recv');
  const total = seconds(t0);
  send.stop();
  if (r.status !== 0) throw new Error(`nilvo recv: ${r.status}\n${recv.stderr}`);
  if (JSON.stringify(gotOf(w, out)) !== JSON.stringify(w.want)) throw new Error(`${w.label} cli round ${n}: the copy differs`);
  row('nilvo send → nilvo recv', total, w.bytes);
  fs.rmSync(out, { recursive: true, force: true });
  return total;
}

async function workload(w) {
  console.log(`\n== ${w.title}`);
  const hosted = w.isDir ? { folders: [w.source] } : { files: [w.source] };
  const code = await p.hostFromPage(pageA, a, hosted);
  const sums = { page: 0, cli: 0 };
  for (let n = 1; n <= rounds; n++) {
    sums.cli += await cliRound(w, n);
    sums.page += await pageRound(w, code, n);
  }
  await pageA.click('#tab-host');
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  console.log(`page / command line rate: ${(sums.cli / sums.page).toFixed(2)}x   (target: at least 0.90x)`);
}

const workloads = [];
if (fileMib > 0) {
  const dir = path.join(data, 'file');
  p.makeTree(dir, { 'big.bin': fileMib * 1024 * 1024 });
  const source = path.join(dir, 'big.bin');
  workloads.push({ label: 'file', title: `one file of ${fileMib} MiB`, source, entry: '', isDir: false,
    bytes: fileMib * 1024 * 1024, want: null });
}
if (count > 0) {
  const tree = {};
  for (let i = 0; i < count; i++) tree[`d${i % 10}/f${i}.bin`] = eachBytes;
  const source = p.makeTree(path.join(data, 'folder'), tree);
  workloads.push({ label: 'folder', title: `a folder of ${count} files of ${eachBytes} bytes`, source, entry: 'folder', isDir: true,
    bytes: count * eachBytes, want: p.hashTree(source) });
}
for (const w of workloads) {
  if (!w.isDir) {
    // A single file arrives as itself: its tree is the folder that holds only it.
    w.want = p.hashTree(path.dirname(w.source));
  }
}

try {
  for (const w of workloads) await workload(w);
} finally {
  sasA.stop();
  sasB.stop();
  await browser.close();
  await h.cleanup();
}
