// Transfers between real peers, driven through the pages: a hub, two daemons of two users at
// the level "paranoid" (each with a browser context of its own and the stand-in file dialog),
// and the command line as a third user. Every received tree is compared byte for byte (b3sum).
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

// A file and a folder with non-ASCII names, nested and empty folders.
const big = p.makeTree(path.join(data, 'src'), { 'clip.bin': 48 * 1024 * 1024 + 7 });
const folder = path.join(data, 'src', 'Fotos ünd Bilder');
const tree = { 'empty/': null, 'leer/': null, 'zero.txt': 0 };
for (let i = 0; i < 500; i++) tree[`${i % 7 === 0 ? 'tief/ordner/' : ''}bild-${i}-é.dat`] = (i * 997) % 20000;
p.makeTree(folder, tree);

let code = '';

const connectionPopups = (page) => page.evaluate(() => [...document.querySelectorAll('#notif-stack .notif-card')]
  .filter((c) => c.textContent.startsWith(t('notif.connection'))).length);

test('page A hosts a file and a folder, page B joins with the code; both confirm the same SAS; all arrives byte-exact', async () => {
  code = await p.hostFromPage(pageA, a, { files: [path.join(big, 'clip.bin')], folders: [folder] });
  assert.match(code, /^[A-Z2-7]{30}$/);
  const out = path.join(b.env.HOME, 'Downloads', 'from-a');
  await p.joinFromPage(pageB, b, code, out);
  const [sasA, sasB] = await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  assert.equal(sasA, sasB);
  assert.match(sasA, /\S/);
  // An answered question leaves no "Incoming connection request" popup behind.
  for (const page of [pageA, pageB]) assert.equal(await connectionPopups(page), 0);
  await pageB.waitForSelector('#recv-path:not(.hidden)');
  const pathAtConnect = await pageB.textContent('#recv-path');
  await h.shot(pageB, 'live-receive-catalog');
  const n = await p.downloadAll(pageB);
  assert.equal(n, 1 + 501);
  await h.shot(pageB, 'live-receive-done');
  // The link's path (its address family included) stays as it was when it came up.
  assert.equal(await pageB.textContent('#recv-path'), pathAtConnect);
  // Served, with the receiver still connected: the host does not say it waits for one, and says
  // what it delivered.
  await pageA.waitForFunction(() => {
    const s = document.getElementById('host-status').textContent;
    return s.startsWith(t('web.receivers_connected', { n: 1 }) + ' · ') && s.includes(t('host.delivered', { n: 502, size: '', rate: '' }).split(' · ')[0]);
  }, null, { timeout: 15000 });
  await h.shot(pageA, 'live-host-served');
  assert.deepEqual(p.hashTree(path.join(out, 'clip.bin')), p.hashTree(path.join(big, 'clip.bin')));
  assert.deepEqual(p.hashTree(path.join(out, 'Fotos ünd Bilder')), p.hashTree(folder));
  assert.deepEqual(pageA.consoleErrors, []);
  assert.deepEqual(pageB.consoleErrors, []);
});

test('a SAS refused on the receiving page ends its transfer with the reason; nothing is written', async () => {
  for (const [page, button] of [[pageB, '#recv-button'], [pageA, '#send-button']]) {
    await page.click(button);
    await page.click('.modal-overlay .primary');
  }
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  await pageA.click('#send-button');
  await pageA.waitForSelector('#host-live:not(.hidden)');
  code = (await pageA.textContent('#send-code')).trim();
  const out = path.join(b.env.HOME, 'Downloads', 'refused');
  await p.joinFromPage(pageB, b, code, out);
  await pageA.waitForSelector('.modal-overlay[id^="sas-ov-"]', { timeout: 120000 });
  await p.answerSas(pageB, false);
  await pageB.waitForFunction(() => /^Error: /.test(document.getElementById('recv-status').textContent), null, { timeout: 60000 });
  assert.equal(await pageB.textContent('#recv-status'),
    'Error: aborted receive: the security code (SAS) was not confirmed — if the two codes differ, a man-in-the-middle is relaying your transfer');
  assert.equal(await pageB.textContent('#recv-button'), 'Receive', 'the page can join again');
  // The status bar no longer shows the ended link's code.
  await pageB.waitForSelector('#sb-sas', { state: 'hidden', timeout: 5000 });
  assert.equal(await pageB.evaluate(() => document.getElementById('sb-state').textContent), await pageB.evaluate(() => t('statusbar.idle')));
  assert.deepEqual(fs.readdirSync(out), []);
  await h.shot(pageB, 'live-refused-recv');
});

test('the refusal also ends the hosting side\'s wait: it goes back to the room for the next receiver', async () => {
  // The host says that the receiver refused the code, and that it waits for the next receiver.
  await pageA.waitForFunction(() => {
    const s = document.getElementById('host-status').textContent;
    return s.startsWith(t('host.receiver_rejected_sas')) && s.endsWith(t('host.waiting_next'));
  }, null, { timeout: 30000 }).catch(async (e) => {
    e.message += '\nhost status: ' + await pageA.textContent('#host-status');
    throw e;
  });
  await h.shot(pageA, 'live-refused-host');
});

test('the hosting page closes the question the refusal withdrew, and its popup', async () => {
  await pageA.waitForSelector('.modal-overlay[id^="sas-ov-"]', { state: 'detached', timeout: 5000 });
  assert.equal(await pageA.evaluate(() => document.body.classList.contains('modal-open')), false);
  assert.equal(await connectionPopups(pageA), 0);
});

test('a page hosts and `nilvo recv` receives; `nilvo send` sends and a page joins; both byte-exact', async () => {
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  await pageA.click('#send-button');
  await pageA.waitForSelector('#host-live:not(.hidden)');
  const cli = p.cliUser(hub, 'cli');
  const got = path.join(cli.dir, 'got');
  const recv = p.spawnNilvo(cli, ['recv', '--code', (await pageA.textContent('#send-code')).trim(), '--out', got, '--wait', '300']);
  const [sasPage, sasCli] = await Promise.all([p.answerSas(pageA, true), recv.answerSas(true)]);
  assert.equal(sasPage, sasCli);
  assert.deepEqual(await recv.wait(300000, 'nilvo recv'), { status: 0, signal: null }, recv.stderr);
  assert.deepEqual(p.hashTree(path.join(got, 'clip.bin')), p.hashTree(path.join(big, 'clip.bin')));
  assert.deepEqual(p.hashTree(path.join(got, 'Fotos ünd Bilder')), p.hashTree(folder));

  const room = 'CLITOPAGE' + process.pid + 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
  const sent = p.makeTree(path.join(data, 'cli'), { 'from the command line.bin': 9 * 1024 * 1024 + 3 });
  const send = p.spawnNilvo(cli, ['send', path.join(sent, 'from the command line.bin'), '--code', room, '--wait', '300']);
  const out = path.join(b.env.HOME, 'Downloads', 'from-cli');
  await p.joinFromPage(pageB, b, room, out);
  const [sasB, sasSend] = await Promise.all([p.answerSas(pageB, true), send.answerSas(true)]);
  assert.equal(sasB, sasSend);
  assert.equal(await p.downloadAll(pageB), 1);
  assert.deepEqual(p.hashTree(out), p.hashTree(sent));
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  send.stop();
  assert.deepEqual(pageA.consoleErrors, []);
  assert.deepEqual(pageB.consoleErrors, []);
});
