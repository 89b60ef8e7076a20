// How a receiving page tells what happens to its transfer, as a new user meets it: a sender that
// stops hosting mid-file, or whose daemon is killed, is noticed within seconds; a daemon that is
// gone says so and how to start it; the rate after a resume counts from the resume; a folder of
// 500 files shows its whole progress, files and bytes, never going back, with its rows kept in
// place and drawn at the progress pace, and every file's end shown again to a new tab.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a'), p.startPeer(hub, 'b')]);
const pageA = (await h.openPage(browser, a)).page;
const pageB = (await h.openPage(browser, b)).page;
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'big.bin': 64 * 1024 * 1024 });

async function hostPaced(page, d, files, mbps, folders = []) {
  // What an earlier test left in the basket goes first: each test hosts only its own files.
  await page.click('#tab-host');
  if (await page.isVisible('#dz-clear')) await page.click('#dz-clear');
  await page.evaluate((v) => { document.getElementById('send-bandwidth').value = String(v); }, mbps);
  return p.hostFromPage(page, d, { files, folders });
}

async function stopHosting(page) {
  await page.click('#tab-host');
  await page.click('#send-button');
  await page.click('.modal-overlay .primary');
  await page.waitForSelector('#host-live', { state: 'hidden' });
}

// Joins `code` on page B, answers both questions and downloads everything; waits until `pct`.
async function receiveUntil(hostPage, code, out, pct) {
  await p.joinFromPage(pageB, b, code, out);
  await Promise.all([p.answerSas(hostPage, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  await pageB.waitForFunction((n) => {
    const m = /(\d+)%/.exec(document.getElementById('recv-status').textContent);
    return m && Number(m[1]) >= n;
  }, pct, { timeout: 60000, polling: 100 });
}

const statusOf = (page) => page.textContent('#recv-status');

test('a sender that stops hosting mid-file: the receiving page says so within 5 s, and what to do', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'big.bin')], 80);
  await receiveUntil(pageA, code, path.join(b.env.HOME, 'Downloads', 'stopped'), 10);
  const stoppedAt = Date.now();
  await stopHosting(pageA);
  await pageB.waitForFunction(() => document.getElementById('recv-status').textContent.includes(t('web.err_sender_stopped').slice(0, 20)),
    null, { timeout: 5000, polling: 100 });
  assert.ok(Date.now() - stoppedAt < 5000);
  assert.equal(await pageB.textContent('#recv-button'), await pageB.evaluate(() => t('lan.receive')), 'the page can receive again');
  // The part that arrived is kept, and the page says where and how to go on (a note: nothing
  // was left out).
  const notices = await pageB.textContent('#notices-notes');
  assert.match(notices, /big\.bin/);
  assert.match(notices, /\.nilvo/);
  await h.shot(pageB, 'ends-sender-stopped');
});

test('receiving it again resumes: the page says so, and the rate is measured from the resume, not from before', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'big.bin')], 80);
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'stopped'));
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  // The first reading with a rate after the resume: no more than the cap allows (80 Mbit/s).
  const first = await pageB.waitForFunction(() => {
    const s = document.getElementById('recv-status').textContent;
    return /\(\d+ Mbps\)/.test(s) && s;
  }, null, { timeout: 30000, polling: 50 }).then((v) => v.jsonValue());
  const mbps = Number(/\((\d+) Mbps\)/.exec(first)[1]);
  // Twice the cap at most: a first reading may catch a burst of the link, never the held part.
  assert.ok(mbps <= 160, 'the first rate after the resume: ' + first);
  assert.match(first, new RegExp(await pageB.evaluate(() => t('client.resumed_from', { pct: 'X' }).split('X')[0].trim())), first);
  await h.shot(pageB, 'ends-resumed');
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await stopHosting(pageA);
});

test('a sender whose daemon is killed mid-file: the receiving page says so within 5 s', async () => {
  const c = await p.startPeer(hub, 'c');
  const pageC = (await h.openPage(browser, c)).page;
  const code = await hostPaced(pageC, c, [path.join(src, 'big.bin')], 80);
  await receiveUntil(pageC, code, path.join(b.env.HOME, 'Downloads', 'killed'), 5);
  const killedAt = Date.now();
  c.proc.kill('SIGKILL');
  await pageB.waitForFunction(() => document.getElementById('recv-status').textContent.includes(t('client.stalled', { s: 'X' }).split('X')[0].trim().slice(0, 15)),
    null, { timeout: 5000, polling: 100 });
  assert.ok(Date.now() - killedAt < 5000);
  await h.shot(pageB, 'ends-sender-killed');
  // Within 10 s: the sender is gone, said as such, with what happens to what arrived.
  const gone = await pageB.evaluate(() => t('client.sender_gone', { s: 'X', left: 'Y' }).split('X')[0]);
  await pageB.waitForFunction((g) => document.getElementById('recv-status').textContent.startsWith(g), gone,
    { timeout: Math.max(1000, 10000 - (Date.now() - killedAt)), polling: 100 })
    .catch(async (e) => { throw new Error(e.message + '\nreceiver status: ' + await statusOf(pageB)); });
  assert.ok(Date.now() - killedAt < 10000);
  // The link is gone: no more "downloading" for it, and the part that arrived stays.
  await new Promise((r) => setTimeout(r, 1500));
  assert.notEqual(await pageB.evaluate(() => SESSIONS.client.last.state), 'downloading');
  assert.ok(fs.existsSync(path.join(b.env.HOME, 'Downloads', 'killed', 'big.bin.nilvo')), 'the partial file is kept');
  await h.shot(pageB, 'ends-sender-gone');
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
});

// Marks every row of `list` (each row element gets its position as a property of its own), so
// that a later look tells which rows are still the same elements.
const markRows = (page, list) => page.$$eval(`${list} .file-row`, (rows) => rows.forEach((r, i) => { r.testMark = i + 1; }));
// How many rows of `list` are still the elements marked, in their places.
const rowsKept = (page, list) => page.$$eval(`${list} .file-row`, (rows) => rows.filter((r, i) => r.testMark === i + 1).length);

test('a folder of 500 files: the whole progress, files and bytes, never going back; rows kept in place, drawn at a pace, each file\'s end shown and told again to a new tab', async () => {
  const tree = {};
  for (let i = 0; i < 500; i++) tree[`f-${String(i).padStart(3, '0')}.dat`] = 2000 + i * 37;
  const folder = p.makeTree(path.join(data, 'folder'), tree);
  await hostPaced(pageA, a, [], 0, [folder]);
  const code = (await pageA.textContent('#send-code')).trim();
  // The host's list is asked for every 2 s: a refresh that finds the same files keeps its rows.
  await pageA.waitForFunction(() => document.querySelectorAll('#host-file-list .file-row').length === 500 &&
    !document.querySelector('#host-file-list .hashing'), null, { timeout: 20000 });
  await markRows(pageA, '#host-file-list');
  const refreshed = pageA.waitForResponse((r) => r.url().endsWith('/api/host/files'), { timeout: 10000 });
  await refreshed;
  await pageA.waitForTimeout(200);
  assert.equal(await rowsKept(pageA, '#host-file-list'), 500, 'a refresh of the same files built the host list again');
  const out = path.join(b.env.HOME, 'Downloads', 'folder');
  await p.joinFromPage(pageB, b, code, out);
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  // Every reading of the bar and of the status line while the folder arrives, and each time the
  // file list changed (its drawings: a folder's files end faster than frames come).
  await pageB.evaluate(() => {
    window.seen = [];
    window.listDrawn = 0;
    const bar = document.getElementById('recv-bar');
    const status = document.getElementById('recv-status');
    new MutationObserver(() => window.seen.push([bar.classList.contains('hidden') ? null : bar.value, status.textContent]))
      .observe(document.getElementById('recv-live'), { subtree: true, childList: true, attributes: true, characterData: true });
    new MutationObserver(() => { window.listDrawn++; })
      .observe(document.getElementById('file-list'), { subtree: true, childList: true, characterData: true });
  });
  // The sending page meanwhile: its bar, status and figures (the receiver asks for the files one
  // at a time, and each file alone is 0% of itself until it is whole).
  await pageA.evaluate(() => {
    window.hostSeen = [];
    const bar = document.getElementById('host-bar');
    const status = document.getElementById('host-status');
    const stats = document.getElementById('host-stats');
    new MutationObserver(() => window.hostSeen.push([bar.classList.contains('hidden') ? null : bar.value, status.textContent, stats.textContent]))
      .observe(document.getElementById('host-live'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await markRows(pageB, '#file-list');
  const clicked = Date.now();
  await pageB.click('#recv-download-all');
  const hostShot = pageA.waitForFunction(() => /^sending [1-9]/.test(document.getElementById('host-status').textContent), null, { timeout: 120000, polling: 50 })
    .then(() => h.shot(pageA, 'ends-folder-host-sending'));
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 500, null, { timeout: 120000, polling: 250 });
  await hostShot;
  const took = (Date.now() - clicked) / 1000;
  const seen = await pageB.evaluate(() => window.seen);
  const bars = seen.map((s) => s[0]).filter((v) => v !== null);
  assert.ok(bars.length > 0, 'the bar was shown');
  for (let i = 1; i < bars.length; i++) assert.ok(bars[i] >= bars[i - 1], `the bar went back from ${bars[i - 1]} to ${bars[i]}`);
  assert.ok(seen.some((s) => / of 500 files/.test(s[1])), 'the status line counts the files: ' + seen.slice(-3).map((s) => s[1]).join(' | '));
  assert.deepEqual(p.hashTree(path.join(out, 'folder')), p.hashTree(folder));
  // The sender counted the files that reached the receiver, of the whole offer, and its bar
  // moved with them, never back.
  const hostSeen = await pageA.evaluate(() => window.hostSeen);
  const sending = hostSeen.filter((x) => x[0] !== null);
  const said = (x) => x.slice(1).join(' | ');
  assert.ok(sending.some((x) => /^sending [1-9]\d* of 500 files · \d+% · /.test(x[1]) && / \(\d+ \/ 500 files\)/.test(x[2])),
    'the sender counts the files: ' + sending.slice(-3).map(said).join(' || '));
  assert.ok(sending.some((x) => x[0] > 0), 'the sender\'s bar moved: ' + sending.slice(-3).map(said).join(' || '));
  const hostBars = sending.map((x) => x[0]);
  for (let i = 1; i < hostBars.length; i++) assert.ok(hostBars[i] >= hostBars[i - 1], `the sender's bar went back from ${hostBars[i - 1]} to ${hostBars[i]}`);
  // Each row went from Download to saved as the element it was: only its state part changed.
  assert.equal(await rowsKept(pageB, '#file-list'), 500, 'rows of the list were built again while their files arrived');
  // The list was drawn at the progress pace (four times a second), not once per file or frame.
  const drawn = await pageB.evaluate(() => window.listDrawn);
  assert.ok(drawn <= 5 * took + 10, `the list changed ${drawn} times in ${took.toFixed(1)} s`);
  // Every file's end reached the page: saved, with its size and rate; a file saved in under a
  // millisecond has no rate, and its row still carries its size (never a bare "saved").
  const ends = await pageB.$$eval('#file-list .file-row', (rows) => rows.map((r) => r.querySelector('.file-act').textContent));
  const [plain, pre, mid, post, sizeOnly] = await pageB.evaluate(() => {
    const text = t('web.saved_stats', { size: '\u0001', rate: '\u0002' });
    const [head, rest] = text.split('\u0001');
    return [t('web.saved'), head, ...rest.split('\u0002'), t('web.saved_size', { size: '\u0001' }).split('\u0001')[0]];
  });
  for (const [i, text] of ends.entries()) {
    assert.notEqual(text, plain, `row ${i + 1} reads a bare "${text}"`);
    const stats = text.startsWith(pre) && text.endsWith(post) && text.includes(mid) && text.length > pre.length + mid.length + post.length;
    assert.ok(stats || (text.startsWith(sizeOnly) && /\d (B|KB)$/.test(text)), `row ${i + 1} reads "${text}"`);
  }
  // A new tab is told the same by the daemon: the session's files with the same ends.
  const second = (await h.openPage(browser, b)).page;
  await second.click('#tab-client');
  await second.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 500, null, { timeout: 20000 });
  assert.deepEqual(await second.$$eval('#file-list .file-row', (rows) => rows.map((r) => r.querySelector('.file-act').textContent)), ends);
  await second.close();
  await h.shot(pageB, 'ends-folder-done');
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await stopHosting(pageA);
});

test('the daemon gone: a banner says nilvod stopped and how to start it again', async () => {
  a.proc.kill('SIGKILL');
  await pageA.waitForSelector('#daemon-gone:not(.hidden)', { timeout: 10000 });
  const text = await pageA.textContent('#daemon-gone');
  assert.match(text, /nilvod/);
  assert.match(text, /[Ss]tart/);
  assert.equal(await pageA.textContent('#sb-state'), await pageA.evaluate(() => t('statusbar.idle')));
  await h.shot(pageA, 'ends-daemon-gone');
});
