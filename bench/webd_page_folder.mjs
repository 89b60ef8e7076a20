// "Download all" of a folder of many small files on the receiving page, in a real Chromium,
// beside `nilvo recv` of the same hosted folder: a hub and two daemons on loopback (the
// browser tests' own peers), page A hosts the folder, and in each round page B joins and
// downloads every file with its "Download all" button, then `nilvo recv` receives the same
// room. Both receive from the same hosting daemon, so the figures compare the receivers.
// Prints the seconds of each (join to last file saved, and for the page also the click on
// "Download all" to the last row saved) and the page's rate as a ratio to the command line's
// (target: at least 0.9 times it).
//
//   node bench/webd_page_folder.mjs [build dir, default build/release] [files, default 500] [bytes each, default 4096]
//   NILVO_BENCH_ROUNDS=N rounds, the two receivers interleaved (default 3).
//
// Needs Debian's chromium and b3sum, and the browser tests' node modules
// (scripts/install-deps.sh). Every tree is compared byte for byte after each round.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build/release'));
const count = Number(process.argv[3] || 500);
const eachBytes = Number(process.argv[4] || 4096);
const rounds = Number(process.env.NILVO_BENCH_ROUNDS || 3);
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

const data = h.tempDir('data');
const tree = {};
for (let i = 0; i < count; i++) tree[`d${i % 10}/f${i}.bin`] = eachBytes;
const folder = p.makeTree(path.join(data, 'folder'), tree);
const want = p.hashTree(folder);
const code = await p.hostFromPage(pageA, a, { folders: [folder] });
console.log(`== ${count} files of ${eachBytes} bytes, hosted by page A under ${code}`);

const seconds = (t0) => (performance.now() - t0) / 1000;
const row = (name, s, extra = '') => console.log(`${name.padEnd(34)} ${s.toFixed(2).padStart(8)} s ${(count / s).toFixed(0).padStart(7)} files/s${extra}`);
const cli = p.cliUser(hub, 'cli');
const sums = { page: 0, cli: 0 };

async function pageRound(n) {
  const out = path.join(b.env.HOME, 'Downloads', `page-${n}`);
  const t0 = performance.now();
  await p.joinFromPage(pageB, b, code, out);
  await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 120000 });
  const t1 = performance.now();
  await p.downloadAll(pageB, 600000);
  const total = seconds(t0);
  const clicked = seconds(t1);
  const got = p.hashTree(path.join(out, 'folder'));
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`page round ${n}: the tree differs`);
  row('page B "Download all"', total, `   (the button to the last row: ${clicked.toFixed(2)} s)`);
  sums.page += total;
  fs.rmSync(out, { recursive: true, force: true });
}

async function cliRound(n) {
  const out = path.join(cli.dir, `got-${n}`);
  const t0 = performance.now();
  const run = p.spawnNilvo(cli, ['recv', '--code', code, '--out', out, '--wait', '120']);
  const r = await run.wait(600000, 'nilvo recv');
  const total = seconds(t0);
  if (r.status !== 0) throw new Error(`nilvo recv: ${r.status}\n${run.stderr}`);
  if (JSON.stringify(p.hashTree(path.join(out, 'folder'))) !== JSON.stringify(want)) throw new Error(`cli round ${n}: the tree differs`);
  row('nilvo recv', total);
  sums.cli += total;
  fs.rmSync(out, { recursive: true, force: true });
}

try {
  for (let n = 1; n <= rounds; n++) {
    await cliRound(n);
    await pageRound(n);
  }
  const rate = sums.cli / sums.page;
  console.log(`page's rate / command line's: ${rate.toFixed(2)}x   (target: at least 0.9x: ${rate >= 0.9 ? 'met' : 'NOT met'})`);
} finally {
  sasA.stop();
  sasB.stop();
  await browser.close();
  await h.cleanup();
}
