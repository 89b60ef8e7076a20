// The Receive view's way from the click on Receive to "Download all" enabled, against a host
// that stays in its room: twenty joins, each right after the last one ended, on the page's own
// clock. A host that rejoins its room just after a receiver left can be paired with that
// receiver's slot while the hub still holds it; the receiver that joins next then waited for the
// set-up's next one-second re-send of the host's commitment (0.8 to 1 s before the list showed).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const ROUNDS = 20;
// Each join's limit: well below the wait it guards against, above a loaded machine's set-up (a
// join here takes 100 to 250 ms).
const LIMIT_MS = 600;
// Most joins take less; the median shows a set-up that got slower for everyone.
const MEDIAN_LIMIT_MS = 300;

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a', { level: 'standard' }), p.startPeer(hub, 'b', { level: 'standard' })]);
const pageA = (await h.openPage(browser, a)).page;
const pageB = (await h.openPage(browser, b)).page;
const data = h.tempDir('data');
// A folder: a receiver of many files takes longer to leave, and the race was seen with one.
const tree = {};
for (let i = 0; i < 200; i++) tree[`d${i % 5}/f${i}.bin`] = 64 + i;
const folder = p.makeTree(path.join(data, 'folder'), tree);

// The receiving page's own clock: the click on Receive, each session frame as it arrives, and
// when "Download all" turns enabled.
function installClock() {
  window.PACE = [];
  const mark = (what) => window.PACE.push([performance.now(), what]);
  document.addEventListener('click', (e) => { if (e.target.closest('#recv-button')) mark('receive'); }, true);
  const all = document.getElementById('recv-download-all');
  new MutationObserver(() => { if (!all.disabled) mark('enabled'); }).observe(all, { attributes: true, attributeFilter: ['disabled'] });
  const watch = (socket) => socket.addEventListener('message', (m) => {
    const at = m.data.indexOf('"state":"');
    if (at >= 0 && m.data.includes('"role":"receiver"')) mark(m.data.slice(at + 9, m.data.indexOf('"', at + 9)));
  });
  if (EVENTS.socket) watch(EVENTS.socket);
  const Plain = window.WebSocket;
  window.WebSocket = class extends Plain { constructor(...args) { super(...args); watch(this); } };
}

test(`twenty joins of a hosted folder: each shows "Download all" within ${LIMIT_MS} ms of the click on Receive`, async () => {
  const code = await p.hostFromPage(pageA, a, { folders: [folder] });
  await pageB.evaluate(installClock);
  const want = p.hashTree(folder);
  const rounds = [];
  for (let n = 1; n <= ROUNDS; n++) {
    const out = path.join(b.env.HOME, 'Downloads', `r${n}`);
    await pageB.evaluate(() => { window.PACE.length = 0; });
    await p.joinFromPage(pageB, b, code, out);
    await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 60000 });
    const marks = await pageB.evaluate(() => window.PACE.slice());
    const at = (what) => (marks.find((m) => m[1] === what) || [NaN])[0];
    const t0 = at('receive');
    // Each step in ms from the click: which one waited, should a round be slow.
    const steps = marks.filter((m) => m[1] !== 'receive').map((m) => `${m[1]} +${(m[0] - t0).toFixed(0)}`).join(', ');
    rounds.push({ n, ms: at('enabled') - t0, steps });
    await p.downloadAll(pageB, 120000);
    assert.deepEqual(p.hashTree(path.join(out, 'folder')), want, `round ${n}: the copy`);
    await pageB.click('#recv-button');
    await pageB.click('.modal-overlay .primary');
    await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  }
  const report = rounds.map((r) => `round ${r.n}: ${r.ms.toFixed(0)} ms (${r.steps})`).join('\n');
  console.log(report);
  const slow = rounds.filter((r) => !(r.ms < LIMIT_MS));
  assert.deepEqual(slow.map((r) => r.n), [], `joins slower than ${LIMIT_MS} ms:\n${report}`);
  const sorted = rounds.map((r) => r.ms).sort((x, y) => x - y);
  const median = (sorted[ROUNDS / 2 - 1] + sorted[ROUNDS / 2]) / 2;
  assert.ok(median < MEDIAN_LIMIT_MS, `median ${median.toFixed(0)} ms:\n${report}`);
  assert.deepEqual(pageB.consoleErrors, []);
});
