// One page hosts to three receivers at once under one code (1-to-many): two pages of two
// further daemons and `nilvo recv`. Every peer is at the level "paranoid", so the host's page
// confirms each receiver's code. All three trees arrive byte-exact; the host's page lists the
// three receivers; "Stop hosting" ends the pages' transfers too.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b, c] = await Promise.all(['a', 'b', 'c'].map((x) => p.startPeer(hub, x)));
const [pageA, pageB, pageC] = await Promise.all([a, b, c].map(async (d) => (await h.openPage(browser, d)).page));
const cli = p.cliUser(hub, 'cli');
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'movie.bin': 20 * 1024 * 1024 + 1 });
const folder = p.makeTree(path.join(src, 'Übersicht'), Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`teil ${i}.txt`, 1000 * i])));

// A failed step says what the daemons wrote meanwhile.
async function withDaemonLines(body) {
  try {
    await body();
  } catch (e) {
    for (const [name, d] of [['host', a], ['b', b], ['c', c], ['hub', hub]]) e.message += `\n--- ${name}:\n` + d.lines.join('\n');
    throw e;
  }
}

test('one page hosts to two pages and nilvo recv at once; all byte-exact; Stop hosting ends the rest', () => withDaemonLines(async () => {
  const code = await p.hostFromPage(pageA, a, { files: [path.join(src, 'movie.bin')], folders: [folder], fanout: true });
  const answered = p.acceptEverySas(pageA);
  const outs = [path.join(b.env.HOME, 'Downloads', 'fan'), path.join(c.env.HOME, 'Downloads', 'fan'), path.join(cli.dir, 'got')];
  const recv = p.spawnNilvo(cli, ['recv', '--code', code, '--out', outs[2], '--wait', '300']);
  await p.joinFromPage(pageB, b, code, outs[0]);
  await p.joinFromPage(pageC, c, code, outs[1]);
  await Promise.all([p.answerSas(pageB, true), p.answerSas(pageC, true), recv.answerSas(true)]);
  await Promise.all([p.downloadAll(pageB), p.downloadAll(pageC)]);
  assert.deepEqual(await recv.wait(300000, 'nilvo recv'), { status: 0, signal: null }, recv.stderr);
  await pageA.waitForFunction(() => document.querySelectorAll('#host-receivers .host-receiver-row').length === 3, null, { timeout: 30000 });
  // `nilvo recv` left with everything: the two pages stay connected, each row is done.
  await pageA.waitForFunction(() => /^2 receiver\(s\) connected · Delivered 21 file\(s\) · /.test(document.getElementById('host-status').textContent),
    null, { timeout: 15000 }).catch(async (e) => { throw new Error(e.message + '\n' + await pageA.textContent('#host-status')); });
  await pageA.waitForFunction(() => [...document.querySelectorAll('#host-receivers .host-receiver-rate')].map((x) => x.textContent).join() ===
    '✓ done,✓ done,✓ done', null, { timeout: 10000 });
  // Each row names its receiver by number and its own code, not by the shared room code.
  const rows = await pageA.$$eval('#host-receivers .host-receiver-row', (r) => r.map((x) => x.textContent));
  assert.equal(new Set(rows).size, 3, rows.join(' | '));
  for (const [i, row] of rows.entries()) {
    assert.ok(row.startsWith(`#${i + 1}`), row);
    assert.ok(!row.includes(code), row);
  }
  await h.shot(pageA, 'fanout-host');
  assert.equal(answered.count(), 3, 'the host confirmed each receiver');
  answered.stop();
  for (const out of outs) {
    assert.deepEqual(p.hashTree(path.join(out, 'movie.bin')), p.hashTree(path.join(src, 'movie.bin')));
    assert.deepEqual(p.hashTree(path.join(out, 'Übersicht')), p.hashTree(folder));
  }

  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  for (const page of [pageB, pageC]) {
    await page.waitForFunction(() => document.getElementById('recv-button').textContent === 'Receive', null, { timeout: 60000 });
  }
  await h.shot(pageB, 'fanout-receiver-ended');
  for (const page of [pageA, pageB, pageC]) assert.deepEqual(page.consoleErrors, []);
}));

test('a receiver killed mid-transfer leaves the host\'s list at once, and the page says why', async () => {
  const large = p.makeTree(path.join(data, 'large'), { 'large.bin': 384 * 1024 * 1024 });
  const code = await p.hostFromPage(pageA, a, { files: [path.join(large, 'large.bin')], fanout: true });
  const answered = p.acceptEverySas(pageA);
  const recv = p.spawnNilvo(cli, ['recv', '--code', code, '--out', path.join(cli.dir, 'killed'), '--wait', '300']);
  const sas = await recv.answerSas(true);
  await pageA.waitForFunction(() => document.querySelectorAll('#host-receivers .host-receiver-row').length === 1, null, { timeout: 60000 });
  recv.stop();
  assert.equal((await recv.done).signal, 'SIGKILL');
  // The link's loss shows within the transport's idle time-out.
  await pageA.waitForFunction(() => document.querySelectorAll('#host-receivers .host-receiver-row').length === 0, null, { timeout: 120000 });
  const notice = await pageA.waitForFunction(() => [...document.querySelectorAll('#notices-list li')]
    .map((li) => li.textContent).find((x) => /^receiver \S+ ended: ./.test(x)), null, { timeout: 10000 });
  assert.ok(String(await notice.jsonValue()).includes(sas.slice(0, 4)), 'the notice names the receiver by its code');
  assert.equal(await pageA.textContent('#host-status'), 'Waiting for receivers…');
  await h.shot(pageA, 'fanout-receiver-killed');
  answered.stop();
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  assert.deepEqual(pageA.consoleErrors, []);
});

// The Connection settings' "one code for many receivers".
async function setFanout(page, on) {
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="connection"]');
  await page.setChecked('#host-allow-fanout', on);
  await page.click('#tab-host');
}

async function stopHosting(page) {
  await page.click('#tab-host');
  await page.click('#send-button');
  await page.click('.modal-overlay .primary');
  await page.waitForSelector('#host-live', { state: 'hidden' });
}

test('a receiver that took everything and left is no longer counted: the sender says what it delivered, the bar names the route and rate while it sends, no link row of an earlier session', () => withDaemonLines(async () => {
  const paced = path.join(p.makeTree(path.join(data, 'paced'), { 'paced.bin': 24 * 1024 * 1024 }), 'paced.bin');
  // Links that take the direct UDP path beside the P2P one: a link row each while they send.
  const upgrade = { NILVO_QUIC_DIRECT_UPGRADE: 'on' };
  const d = await p.startPeer(hub, 'd', { env: upgrade });
  const pageA = (await h.openPage(browser, d)).page;
  const cli = p.cliUser(hub, 'cli-up');
  Object.assign(cli.env, upgrade);
  const a = d;
  const answered = p.acceptEverySas(pageA);
  await pageA.click('#tab-host');
  if (await pageA.isVisible('#dz-clear')) await pageA.click('#dz-clear');
  // 40 Mbit/s: a few seconds per receiver.
  await pageA.evaluate(() => { document.getElementById('send-bandwidth').value = '40'; });
  // An earlier session with one receiver at a time, stopped while its link row shows.
  await setFanout(pageA, false);
  const first = await p.hostFromPage(pageA, a, { files: [paced] });
  const recv1 = p.spawnNilvo(cli, ['recv', '--code', first, '--out', path.join(cli.dir, 'one'), '--wait', '300']);
  await recv1.answerSas(true);
  await pageA.waitForSelector('#host-links .mc-link-row', { timeout: 60000 });
  await stopHosting(pageA);
  recv1.stop();

  await setFanout(pageA, true);
  const code = await p.hostFromPage(pageA, a, { files: [paced] });
  assert.ok(await pageA.isHidden('#host-links'), 'a link row of the earlier session: ' + await pageA.textContent('#host-links'));
  const recv = p.spawnNilvo(cli, ['recv', '--code', code, '--out', path.join(cli.dir, 'many'), '--wait', '300']);
  await recv.answerSas(true);
  // While it sends, the status bar names the route and the rate of the receivers' links.
  await pageA.waitForFunction(() => document.getElementById('host-status').textContent === '1 receiver(s) connected' &&
    /↑ [1-9]/.test(document.getElementById('sb-rates').textContent), null, { timeout: 60000, polling: 100 });
  const bar = await pageA.evaluate(() => ['sb-state', 'sb-net', 'sb-rates'].map((id) => document.getElementById(id).textContent));
  assert.equal(bar[0], 'Connected');
  assert.ok(!['—', 'negotiating…', ''].includes(bar[1]), 'the route: ' + bar.join(' | '));
  assert.ok(await pageA.isHidden('#host-links'));
  await h.shot(pageA, 'fanout-host-sending');
  assert.deepEqual(await recv.wait(120000, 'nilvo recv'), { status: 0, signal: null }, recv.stderr);
  // The receiver is gone with everything: not counted, what it took said, its row done.
  const delivered = /^Delivered 1 file\(s\) · 25\.2 MB · avg \S+ \S+ · waiting for the next receiver$/;
  await pageA.waitForFunction((re) => new RegExp(re).test(document.getElementById('host-status').textContent), delivered.source, { timeout: 15000 })
    .catch(async (e) => { throw new Error(e.message + '\n' + await pageA.textContent('#host-status')); });
  assert.equal(await pageA.textContent('#host-receivers .host-receiver-rate'), '✓ done');
  assert.deepEqual(await pageA.evaluate(() => ['sb-state', 'sb-rates'].map((id) => document.getElementById(id).textContent)),
    ['Waiting for receivers…', '']);
  assert.equal(await pageA.textContent('#sb-net'), await pageA.evaluate(() => t('statusbar.net_pending')), 'no route of a link that is gone');
  assert.ok(await pageA.isHidden('#host-path'), 'the route chip of a link that is gone');
  assert.equal(await pageA.evaluate(() => document.getElementById('tab-host-badge').classList.contains('hidden')), true);
  await h.shot(pageA, 'fanout-host-delivered');
  // A fresh tab reads the same.
  const fresh = (await h.openPage(browser, a)).page;
  await fresh.click('#tab-host');
  await fresh.waitForFunction((re) => new RegExp(re).test(document.getElementById('host-status').textContent), delivered.source, { timeout: 10000 });
  assert.equal(await fresh.textContent('#host-receivers .host-receiver-rate'), '✓ done');
  // Activity says what the host did, not only that it waits.
  await fresh.click('#tab-activity');
  await fresh.waitForFunction((re) => new RegExp(re).test(document.getElementById('act-p2p-state').textContent), delivered.source, { timeout: 5000 });
  await h.shot(fresh, 'fanout-activity-delivered');
  await fresh.context().close();
  answered.stop();
  await stopHosting(pageA);
  await pageA.evaluate(() => { document.getElementById('send-bandwidth').value = ''; });
  assert.deepEqual(pageA.consoleErrors, []);
}));
