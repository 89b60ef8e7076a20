// The page at the command line's pace: one large file and a folder of many small files, each
// sent page → page in a real Chromium and `nilvo send` → `nilvo recv`, side by side in one run.
// A hub and two daemons on loopback (the browser tests' own peers) and one command-line user.
//
//   page → page          page A hosts (the picker, Send), page B joins the code and presses
//                        "Download all"; timed from B's click on Receive to the last row saved
//                        (and, apart, from the click on "Download all"), so it holds the page's
//                        set-up, the daemons' events and the whole transfer. The time is the
//                        page's own clock, as a user sees it: from the click on Receive to
//                        "Download all" enabled, plus from the click on "Download all" to the
//                        frame that first shows every row saved (both clicks and that frame
//                        noted in the page). The bench's own latency (its clicks' round trips,
//                        its wait for the button and for the last row) is left out; the row
//                        also prints the bench's wall time around the same steps.
//   nilvo send → recv    `nilvo send` waits in the room, then `nilvo recv` is timed from its
//                        start to its exit, so it holds its set-up and the whole transfer.
//
// Each round prints its rows, the processor time of every process of the run during it (the two
// daemons, Chromium's processes, the command line pair, the hub, the bench) and its ratio of the
// page's rate to the command line's; each workload then prints the median of its rounds' ratios
// (target: at least 0.9), which one disturbed round of a shared machine does not move. Every copy
// is compared byte for byte.
//
//   node bench/webd_page_folder.mjs [build dir, default build/release] [files, default 500] [bytes each, default 4096]
//   NILVO_BENCH_FILE_MIB=N the large file's size (default 64; 0 leaves it out).
//   NILVO_BENCH_ROUNDS=N rounds, the two ways interleaved (default 3).
//   NILVO_BENCH_SETTLE=S seconds `nilvo send` is given to hash and wait in the room (default 4).
//   NILVO_BENCH_TRACE=1 prints, after each page round, when the receiving page saw each step
//     (the join's reply, the catalog, "Download all" enabled and pressed, its request, the first
//     and last file saved, every row drawn saved), in ms from its click on Receive, and after
//     each command-line round when `nilvo recv` had its files in place.
//   NILVO_BENCH_PERF=FILE (with the trace) records both daemons during a page round with perf
//     (FILE, FILE.host); NILVO_BENCH_PERF_CALLS=1 with their call stacks.
//   NILVO_BENCH_DEVTOOLS=1 keeps the driver's own instruments in the pages while they work (its
//     record of their network traffic, which copies every events frame to the driver, and its
//     security-code answerer, which looks for the dialog several times a second): what the
//     figures were before they were taken out. By default the pages run as a user's do.
//   TMPDIR=<a tmpfs folder> puts the profiles, the sources and every copy there: the receivers'
//     data sync of each file and the file system's work on a shared disk are about 40 % of a
//     folder's time, for both ways alike, and vary with what else writes to that disk.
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
// The pages as a user's browser runs them: no instrument of the bench's own in them while they
// work, unless NILVO_BENCH_DEVTOOLS=1 keeps the driver's usual ones (to compare).
const devtools = process.env.NILVO_BENCH_DEVTOOLS === '1';
const sasA = devtools ? p.acceptEverySas(pageA) : await answerSasInPage(pageA);
const sasB = devtools ? p.acceptEverySas(pageB) : await answerSasInPage(pageB);
if (!devtools) for (const page of [pageA, pageB]) await quietNetwork(page);
const trace = process.env.NILVO_BENCH_TRACE === '1';
await pageB.evaluate(installClock);
if (trace) await pageB.evaluate(installTrace);
const cli = p.cliUser(hub, 'cli');
const data = h.tempDir('data');

const median = (xs) => { const v = [...xs].sort((x, y) => x - y); const m = v.length >> 1; return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2; };
const withTimeout = (promise, ms, what) => Promise.race([promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms).unref())]);
const seconds = (t0) => (performance.now() - t0) / 1000;
const mb = (bytes, s) => `${(bytes / s / 1e6).toFixed(1).padStart(8)} MB/s`;
const row = (name, s, bytes, extra = '') => console.log(`${name.padEnd(30)} ${s.toFixed(2).padStart(8)} s ${mb(bytes, s)}${extra}`);

// The received copy of the workload `w` below `out` (a file's or a folder's tree); a folder's
// run that brought anything beside the folder fails (the receiver got more than was measured).
const gotOf = (w, out) => {
  const top = fs.readdirSync(out).filter((n) => !n.startsWith('.'));
  if (w.isDir && JSON.stringify(top) !== JSON.stringify([w.entry])) throw new Error(`${w.label}: received ${top.join(', ')}`);
  return p.hashTree(path.join(out, w.entry));
};

// Answers every security-code question the page raises, from inside the page: the driver's own
// answerer asks the page for the dialog several times a second (each time a search of the whole
// page and a layout, a few hundred calls a round over the driver's connection), work a user's
// page does not do; this one costs nothing until a dialog comes. The daemons run at "standard",
// so none is expected; `count()` says how many there were.
async function answerSasInPage(page) {
  await page.evaluate(() => {
    window.BENCH_SAS = 0;
    const answer = () => {
      for (const dialog of document.querySelectorAll('.modal-overlay[id^="sas-ov-"]')) {
        const yes = dialog.querySelector('.primary');
        if (yes && !dialog.dataset.benchAnswered) { dialog.dataset.benchAnswered = '1'; window.BENCH_SAS++; yes.click(); }
      }
    };
    new MutationObserver(answer).observe(document.body, { childList: true });
  });
  return { count: () => page.evaluate(() => window.BENCH_SAS), stop: () => {} };
}

// The driver's own record of the page's network traffic off: with it on, the browser copies
// every frame of the events socket (one per saved file) to the driver as it arrives, work that
// lands on the same processors as the page and the daemons. The driver keeps its session; only
// the page's network domain in it is turned off (the driver's internals: a driver without them
// leaves it on and says so).
async function quietNetwork(page) {
  try {
    await page._connection.toImpl(page).delegate._mainFrameSession._client.send('Network.disable');
  } catch (e) {
    console.log(`(the driver's network record of the page stays on: ${e.message})`);
  }
}

// The receiving page's own clock of the timed steps: the clicks on Receive and on "Download all"
// (as the page gets them) and when "Download all" turns enabled after the first.
function installClock() {
  window.BENCH_CLOCK = {};
  const clock = window.BENCH_CLOCK;
  document.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b && b.id === 'recv-button' && !('receive' in clock)) clock.receive = performance.now();
    if (b && b.id === 'recv-download-all' && !('all' in clock)) clock.all = performance.now();
  }, true);
  const all = document.getElementById('recv-download-all');
  new MutationObserver(() => {
    if ('receive' in clock && !('enabled' in clock) && !all.disabled) clock.enabled = performance.now();
  }).observe(all, { attributes: true, attributeFilter: ['disabled'] });
}

// The receiving page's own clock of a round: clicks, requests and event frames as they reach it.
function installTrace() {
  window.BENCH_MARKS = {};
  const mark = (what) => { const now = performance.now(); (window.BENCH_MARKS[what] ||= []).push(now); };
  document.addEventListener('click', (e) => { const b = e.target.closest('button'); if (b && b.id) mark('click ' + b.id); }, true);
  const plain = window.fetch;
  window.fetch = async (url, opts) => {
    const name = String(url).split('?')[0];
    mark('→ ' + name);
    try { return await plain(url, opts); } finally { mark('← ' + name); }
  };
  const watch = (socket) => socket.addEventListener('message', (m) => {
    const at = m.data.indexOf('"state":"');
    if (at >= 0) mark('frame ' + m.data.slice(at + 9, m.data.indexOf('"', at + 9)));
  });
  if (EVENTS.socket) watch(EVENTS.socket);
  // Where the page's own time goes: calls and milliseconds of its busiest functions.
  window.BENCH_TIME = {};
  for (const name of ['dispatchFrame', 'renderClientFiles', 'syncLiveIndicators', 'renderStatusBar', 'onHostEvent', 'onClientEvent', 'renderActivity']) {
    const fn = window[name];
    if (typeof fn !== 'function') continue;
    window[name] = function (...a) {
      const t = performance.now();
      try { return fn.apply(this, a); } finally {
        const c = (window.BENCH_TIME[name] ||= [0, 0]); c[0]++; c[1] += performance.now() - t;
        const all = document.getElementById('recv-download-all');
        if (name === 'renderClientFiles' && all && !all.disabled && !window.BENCH_MARKS['download-all enabled']) mark('download-all enabled');
      }
    };
  }
  const Plain = window.WebSocket;
  window.WebSocket = class extends Plain { constructor(...a) { super(...a); watch(this); } };
}

// CPU time (ms) of this run's own processes (the bench's descendants), each with the part it
// plays, read from /proc: what a round cost whom.
function cpuByProcess() {
  const procs = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // Chromium writes its command line back as one text: its words are then apart by blanks.
      const raw = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0+$/, '');
      const args = raw.includes('\0') ? raw.split('\0') : raw.split(' ');
      procs.set(Number(pid), { ppid: Number(f[1]), name: processRole(Number(pid), args), ms: (Number(f[11]) + Number(f[12])) * 10 });
    } catch { /* gone */ }
  }
  const ours = (pid) => { for (let p = pid; p > 1; p = procs.get(p)?.ppid ?? 0) if (p === process.pid) return true; return false; };
  const out = new Map();
  for (const [pid, x] of procs) if (pid !== process.pid && ours(pid)) out.set(pid, x);
  const own = process.cpuUsage();
  out.set(process.pid, { name: 'bench (node)', ms: Math.round((own.user + own.system) / 1000) });
  // The children that ended and were waited for (`nilvo recv`) count in the bench's own record.
  const self = fs.readFileSync('/proc/self/stat', 'utf8');
  const f = self.slice(self.lastIndexOf(')') + 2).split(' ');
  out.set(-1, { name: 'ended children (nilvo recv)', ms: (Number(f[13]) + Number(f[14])) * 10 });
  return out;
}
// Which renderer draws which page: each page in turn keeps its renderer busy for a moment, and
// the renderer whose time grew by most of it is that page's.
const RENDERERS = new Map();
const CLI_SEND = { pid: 0 };  // `nilvo send` of the running round (it writes its own command line over)
async function learnRenderers(pages) {
  for (const [label, page] of pages) {
    const before = cpuByProcess();
    await page.evaluate(() => { const end = performance.now() + 400; while (performance.now() < end) { /* busy */ } });
    let best = 0, pid = 0;
    for (const [p, x] of cpuByProcess()) {
      const d = x.ms - (before.get(p)?.ms || 0);
      if (x.name === 'chromium renderer' && d > best) { best = d; pid = p; }
    }
    if (pid) RENDERERS.set(pid, label);
  }
}
// What a process of this run is: a daemon by its part, the command line by its verb, Chromium's
// processes by their type.
function processRole(pid, args) {
  if (pid === a.proc.pid) return 'nilvod host';
  if (pid === b.proc.pid) return 'nilvod join';
  if (pid === hub.proc.pid) return 'hub';
  if (pid === CLI_SEND.pid) return 'nilvo send';
  const exe = path.basename(args[0] || '');
  if (exe === 'nilvo') return 'nilvo ' + (args.find((x) => x === 'send' || x === 'recv') || '');
  const type = args.find((x) => x.startsWith('--type='));
  if (type && RENDERERS.has(pid)) return RENDERERS.get(pid);
  return type ? 'chromium ' + type.slice(7) : exe.startsWith('playwright') || exe.startsWith('chrom') ? 'chromium browser' : exe;
}
// The processor time each process spent between `before` and `after` (ms; processes of one role
// summed, those under 20 ms left out), as an object and as a printed line.
function cpuSpent(before, after) {
  const by = {};
  for (const [pid, x] of after) {
    const d = x.ms - (before.get(pid)?.ms || 0);
    by[x.name] = (by[x.name] || 0) + d;
  }
  for (const k of Object.keys(by)) if (by[k] < 20) delete by[k];
  return by;
}
const cpuLine = (by) => Object.entries(by).sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v}`).join(', ');

// Context switches of all threads of `pid` (voluntary + involuntary), from /proc.
function switchesOf(pid) {
  let n = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const st = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
      for (const m of st.matchAll(/ctxt_switches:\s+(\d+)/g)) n += Number(m[1]);
    } catch { /* ended */ }
  }
  return n;
}

// The renderer's own account of a page (Chromium's performance metrics): script, style, layout.
async function pageMetrics(page) {
  page.cdp ||= await page.context().newCDPSession(page);
  if (!page.cdpOn) { await page.cdp.send('Performance.enable'); page.cdpOn = true; }
  const { metrics } = await page.cdp.send('Performance.getMetrics');
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}
function printMetrics(label, a, b) {
  const keys = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'LayoutCount', 'RecalcStyleCount'];
  console.log(`    ${label}: ` + keys.map((k) => `${k.replace('Duration', '')} ${k.endsWith('Count') ? b[k] - a[k] : ((b[k] - a[k]) * 1000).toFixed(0) + ' ms'}`).join(', '));
}

// Prints a round's marks: first (and for repeated ones, last and count) in ms from the Receive click.
async function printTrace() {
  const [marks, spent] = await pageB.evaluate(() => { const m = window.BENCH_MARKS; const s = window.BENCH_TIME; window.BENCH_MARKS = {}; window.BENCH_TIME = {}; return [m, s]; });
  const t0 = (marks['click recv-button'] || [0])[0];
  const rows = Object.entries(marks).filter(([k]) => k !== 'click recv-button').sort((a, b) => a[1][0] - b[1][0]);
  for (const [what, at] of rows) {
    const first = (at[0] - t0).toFixed(0).padStart(6);
    const more = at.length > 1 ? `  … ${(at[at.length - 1] - t0).toFixed(0).padStart(6)}  (${at.length}×)` : '';
    console.log(`    ${first} ms  ${what}${more}`);
    // How they spread: how many came in each 100 ms from the first.
    if (at.length > 20) console.log(`              ${per100(at)}`);
  }
  for (const [name, [calls, ms]] of Object.entries(spent)) console.log(`    page: ${name} ${calls}× ${ms.toFixed(0)} ms`);
}

// Each file below `out` with when it was put in place (its inode's last change, ms since the
// epoch), earliest first.
function filesInPlace(out) {
  const entries = [];
  const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { const q = path.join(d, e.name); if (e.isDirectory()) walk(q); else entries.push([fs.statSync(q).ctimeMs, path.relative(out, q)]); } };
  walk(out);
  return entries.sort((x, y) => x[0] - y[0]);
}
// How many of `times` (ms) fell in each 100 ms from the first, as a printed line.
const per100 = (times) => {
  const buckets = [];
  for (const x of times) buckets[Math.floor((x - times[0]) / 100)] = (buckets[Math.floor((x - times[0]) / 100)] || 0) + 1;
  return `per 100 ms: ${Array.from(buckets, (v) => v || 0).join(' ')}`;
};

async function pageRound(w, code, n) {
  const out = path.join(b.env.HOME, 'Downloads', `${w.label}-page-${n}`);
  fs.mkdirSync(out, { recursive: true });
  b.pick('folders', [out]);
  await pageB.click('#tab-client');
  await pageB.click('#recv-browse');
  await pageB.waitForFunction((v) => document.getElementById('recv-out').value === v, out);
  await pageB.fill('#recv-code', code);
  const cpu0 = cpuByProcess();
  const sw0 = trace ? [switchesOf(a.proc.pid), switchesOf(b.proc.pid)] : null;
  const m0 = trace ? [await pageMetrics(pageA), await pageMetrics(pageB)] : null;
  // NILVO_BENCH_PERF=FILE (with the trace): the joining daemon's samples of one page round in
  // FILE and the hosting daemon's in FILE.host, the first round unless NILVO_BENCH_PERF_ROUND=N
  // says which (the first round of a run is its slowest: set against a later one, the daemon's
  // extra work in it shows).
  // NILVO_BENCH_PERF_CALLS=1 records the call stacks too (from the stack's own copy: the release
  // build keeps no frame pointers).
  const calls = process.env.NILVO_BENCH_PERF_CALLS === '1' ? ['--call-graph', 'dwarf,16384', '-F', '1000'] : ['-F', '4000'];
  const perfOf = (pid, out) => import('node:child_process').then((c) => c.spawn('perf', ['record', '-q', ...calls, '-p', String(pid), '-o', out], { stdio: 'ignore' }));
  const perfs = trace && process.env.NILVO_BENCH_PERF && n === Number(process.env.NILVO_BENCH_PERF_ROUND || 1)
    ? [await perfOf(b.proc.pid, process.env.NILVO_BENCH_PERF), await perfOf(a.proc.pid, process.env.NILVO_BENCH_PERF + '.host')]
    : [];
  if (perfs.length) await new Promise((r) => setTimeout(r, 300));
  // NILVO_BENCH_TIMELINE=1 (with the trace): Chromium's timeline of the receiving page in the first
  // round, summed by event name on its main thread.
  const timeline = trace && process.env.NILVO_BENCH_TIMELINE === '1' && n === 1;
  if (timeline) await browser.startTracing(pageB, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8'] });
  await pageB.evaluate(() => { for (const k of Object.keys(window.BENCH_CLOCK)) delete window.BENCH_CLOCK[k]; });
  const t0 = performance.now();
  await pageB.click('#recv-button');
  await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 120000 });
  const t1 = performance.now();
  // As a user does it, without the tests' checks between: the click, then every row saved, seen
  // at the next frame (a coarser poll would add its period to the figure).
  // (The rows are counted in the page once they are saved, not asked for before the click.)
  await pageB.click('#recv-download-all');
  // The frame that first shows every row saved, on the page's clock: the list is looked at when
  // it changes, and the frame after the change that saved its last row is the one. (Looking at
  // every frame instead kept the receiving page drawing 60 frames a second for the bench alone,
  // processor time a user's page does not spend.)
  const shown = await withTimeout(pageB.evaluate(() => new Promise((resolve) => {
    const list = document.getElementById('file-list');
    const saved = () => { const k = list.querySelectorAll('.file-row').length; return k > 0 && list.querySelectorAll('.file-act.done').length === k; };
    const atFrame = () => requestAnimationFrame(() => resolve(performance.now()));
    if (saved()) { atFrame(); return; }
    const watch = new MutationObserver(() => { if (saved()) { watch.disconnect(); atFrame(); } });
    watch.observe(list, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
  })), 600000, `${w.label} page round ${n}: every row saved`);
  const wall = seconds(t0);
  const wallClicked = seconds(t1);
  const clock = await pageB.evaluate(() => Object.assign({}, window.BENCH_CLOCK));
  if (!(clock.receive <= clock.enabled && clock.enabled <= clock.all && clock.all <= shown)) {
    throw new Error(`${w.label} page round ${n}: the page's clock is incomplete: ${JSON.stringify(clock)}`);
  }
  const clicked = (shown - clock.all) / 1000;
  const total = (clock.enabled - clock.receive) / 1000 + clicked;
  await Promise.all(perfs.map((perf) => { perf.kill('SIGINT'); return new Promise((r) => perf.on('exit', r)); }));
  if (timeline) {
    const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
    const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const by = {};
    for (const e of events) if (e.ph === 'X' && main.has(`${e.pid}:${e.tid}`)) by[e.name] = (by[e.name] || 0) + (e.dur || 0) / 1000;
    console.log('    timeline ms: ' + Object.entries(by).sort((x, y) => y[1] - x[1]).slice(0, 25).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', '));
  }
  const cpu = cpuSpent(cpu0, cpuByProcess());
  if (trace) {
    const files = w.isDir ? count : 1;
    console.log(`    context switches per file: hosting daemon ${((switchesOf(a.proc.pid) - sw0[0]) / files).toFixed(1)}, joining daemon ${((switchesOf(b.proc.pid) - sw0[1]) / files).toFixed(1)}`);
    // When the daemon had each file in place (its inode's last change), on the page's clock.
    const entries = filesInPlace(out);
    const changed = entries.map((e) => e[0]);
    console.log(`    first in place: ${entries.slice(0, 3).map((e) => e[1]).join(', ')}`);
    await pageB.evaluate((c) => { window.BENCH_MARKS['file on disk'] = c.map((x) => x - performance.timeOrigin); }, changed);
    printMetrics('sending page', m0[0], await pageMetrics(pageA));
    printMetrics('receiving page', m0[1], await pageMetrics(pageB));
    await pageB.evaluate(() => { (window.BENCH_MARKS['all rows saved'] ||= []).push(performance.now()); });
  }
  const got = gotOf(w, out);
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  if (JSON.stringify(got) !== JSON.stringify(w.want)) throw new Error(`${w.label} page round ${n}: the copy differs`);
  row('page → page', total, w.bytes, `   (from "Download all": ${clicked.toFixed(2)} s; the bench's wall time ${wall.toFixed(2)} s, ${wallClicked.toFixed(2)} s)`);
  console.log(`    cpu ms: ${cpuLine(cpu)}`);
  if (trace) await printTrace();
  received.push(out);
  return { total, cpu };
}

async function cliRound(w, n) {
  const room = `BENCHPAGECLI${process.pid}X${w.label.toUpperCase()}${n}QZWKPLMRTVABCD`;
  const send = p.spawnNilvo(cli, ['send', w.source, '--code', room, '--wait', '300']);
  CLI_SEND.pid = send.proc.pid;
  // The sender hashes its files and waits in the room before the receiver starts.
  await new Promise((r) => setTimeout(r, settleMs));
  const out = path.join(cli.dir, `${w.label}-got-${n}`);
  const cpu0 = cpuByProcess();
  const t0 = performance.now();
  const started = performance.timeOrigin + t0;
  const recv = p.spawnNilvo(cli, ['recv', '--code', room, '--out', out, '--wait', '120']);
  const r = await recv.wait(600000, 'nilvo recv');
  const total = seconds(t0);
  const cpu = cpuSpent(cpu0, cpuByProcess());
  send.stop();
  if (r.status !== 0) throw new Error(`nilvo recv: ${r.status}\n${recv.stderr}`);
  if (JSON.stringify(gotOf(w, out)) !== JSON.stringify(w.want)) throw new Error(`${w.label} cli round ${n}: the copy differs`);
  row('nilvo send → nilvo recv', total, w.bytes);
  console.log(`    cpu ms: ${cpuLine(cpu)}`);
  if (trace) {
    // When `nilvo recv` had each file in place, in ms from its start.
    const changed = filesInPlace(out).map((e) => e[0] - started);
    console.log(`    files in place: ${changed[0].toFixed(0)} … ${changed[changed.length - 1].toFixed(0)} ms (${changed.length}×), exit ${(total * 1000).toFixed(0)} ms`);
    if (changed.length > 20) console.log(`              ${per100(changed)}`);
  }
  received.push(out);
  return { total, cpu };
}

// The copies of the rounds, deleted once a workload's rounds are over: a round that follows the
// deletion of hundreds of files at once creates its own files more slowly (the file system looks
// past inodes freed moments ago; seen as most of the receiving daemon's time), and deleting after
// each round put that on every page round, which came right after a command line round, while the
// command line rounds had the sender's settle time in between.
const received = [];
function deleteReceived() {
  for (const out of received.splice(0)) fs.rmSync(out, { recursive: true, force: true });
}

async function workload(w) {
  console.log(`\n== ${w.title}`);
  const hosted = w.isDir ? { folders: [w.source] } : { files: [w.source] };
  const code = await p.hostFromPage(pageA, a, hosted);
  const ratios = [];
  const times = { cli: [], page: [] };
  for (let n = 1; n <= rounds; n++) {
    const cli = await cliRound(w, n);
    const page = await pageRound(w, code, n);
    times.cli.push(cli.total);
    times.page.push(page.total);
    ratios.push(cli.total / page.total);
    console.log(`  round ${n}: page ${page.total.toFixed(2)} s, command line ${cli.total.toFixed(2)} s, page / command line rate ${ratios[n - 1].toFixed(2)}x`);
  }
  await pageA.click('#tab-host');
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  // The next workload is hosted alone: the basket keeps what was hosted until it is cleared.
  await pageA.click('#dz-clear');
  await pageA.waitForSelector('#dz-idle:not(.hidden)');
  deleteReceived();
  // Which side moves the ratio: each side's median and spread over the rounds.
  const spread = (xs) => `median ${median(xs).toFixed(2)} s (${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)})`;
  console.log(`command line ${spread(times.cli)}, page ${spread(times.page)}`);
  console.log(`page / command line rate: ${median(ratios).toFixed(2)}x median of ${rounds} round(s) (${ratios.map((r) => r.toFixed(2)).join(', ')})   (target: at least 0.90x)`);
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
  await learnRenderers([['renderer (sending page)', pageA], ['renderer (receiving page)', pageB]]);
  for (const w of workloads) await workload(w);
  const asked = (await sasA.count()) + (await sasB.count());
  if (asked) console.log(`(the pages answered ${asked} security-code question(s))`);
} finally {
  sasA.stop();
  sasB.stop();
  await browser.close();
  await h.cleanup();
}
