// The Send and Receive pages, the SAS dialog and the leave-page guard. The daemon is real (its
// code minting is used as it is); the session routes it does not serve yet (picker, host, join,
// basket, download, SAS answer) are answered by the test, and session events go through the
// page's own dispatch, as the daemon's events stream would deliver them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon();

// A stand-in for the session routes: records every request body and answers from `replies`.
async function sessionRoutes(page, replies) {
  const calls = [];
  for (const route of Object.keys(replies)) {
    await page.route((url) => url.pathname === route, (r) => {
      let body = null;
      try { body = JSON.parse(r.request().postData() || 'null'); } catch (e) { body = r.request().postData(); }
      calls.push([route + (r.request().url().includes('?') ? '?' + r.request().url().split('?')[1] : ''), body]);
      const out = typeof replies[route] === 'function' ? replies[route](body, calls) : replies[route];
      const [status, json] = Array.isArray(out) ? out : [200, out];
      r.fulfill({ status, contentType: 'application/json', body: typeof json === 'string' ? json : JSON.stringify(json) });
    });
  }
  return calls;
}

async function freshPage(opts) {
  const { page, context } = await h.openPage(browser, daemon, opts);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  return { page, context };
}

// On the Receive tab: the folder picked (the test's /api/pick answers /home/u/in), a code typed,
// Receive pressed, and the session's panel up.
async function pickAndJoin(page) {
  await page.click('#tab-client');
  await page.click('#recv-browse');
  await page.waitForFunction(() => document.getElementById('recv-out').value === '/home/u/in');
  await page.fill('#recv-code', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
  await page.click('#recv-button');
  await page.waitForSelector('#recv-live:not(.hidden)');
}

// A frame as the events socket hands it over, then the page's next frame: the page draws what
// frames change once per animation frame (after a moment when it draws none).
const send = (page, f) => page.evaluate((x) => {
  dispatchFrame(x);
  return new Promise((done) => { requestAnimationFrame(() => done()); setTimeout(done, 150); });
},
  Object.assign({ kind: 'Progress', totalBytes: 0, transferBytes: 0, totalChunks: 0, doneChunks: 0, bytesPerSec: 0, relayLimited: false }, f));

test('Send: the basket, hosting under a daemon code, live add and removal by slot, regenerate and stop', async () => {
  const { page } = await freshPage({ colorScheme: 'dark' });
  let picks = [[{ path: '/home/u/a.txt', name: 'a.txt', size: 10, isDir: false }, { path: '/home/u/a.txt', name: 'a.txt', size: 10, isDir: false }],
    [{ path: '/home/u/dir', name: 'dir', size: 0, isDir: true }, { path: '/other/a.txt', name: 'a.txt', size: 7, isDir: false }],
    [{ path: '/home/u/big.iso', name: 'big.iso', size: 5e9, isDir: false }]];
  const files = [
    { index: 0, id: 's0', name: 'a.txt', relPath: '', size: 10 }, { index: 1, id: 's1', name: 'x', relPath: 'dir/x', size: 1 },
    { index: 2, id: 's2', name: 'y', relPath: 'dir/sub/y', size: 2, hashing: true, hashEtaMs: 65000 },
    { index: 3, id: 's3', name: 'a.txt', relPath: '', size: 7 }, { index: 4, id: 's4', name: 'z', relPath: 'dirt/z', size: 3 },
  ];
  let hosts = 0;
  const calls = await sessionRoutes(page, {
    '/api/pick': () => ({ items: picks.shift() || [] }),
    '/api/host': () => ({ transferId: 'h' + ++hosts }),
    '/api/host/files': () => ({ files }),
    '/api/host/remove': (b) => { const i = files.findIndex((f) => f.id === b.id); files.splice(i, 1); return {}; },
    '/api/host/add': (b) => (b.paths[0] === '/home/u/big.iso' ? [403, 'refusing to host a path not chosen via the file picker: /home/u/big.iso'] : { skipped: [] }),
    '/api/disconnect': {},
  });
  await page.click('#tab-host');
  assert.equal(await page.isDisabled('#send-button'), true, 'nothing to send');
  await page.click('#pick-files');
  await page.waitForSelector('#dz-basket:not(.hidden)');
  assert.equal(await page.$$eval('.basket-item', (r) => r.length), 1, 'one path once');
  assert.equal(await page.isDisabled('#send-button'), false);
  assert.equal(await page.textContent('#basket-summary'), '1 file · 10 B', 'files alone: their total');
  await page.click('#pick-folder-more');
  await page.waitForFunction(() => document.querySelectorAll('.basket-item').length === 3);
  // The rule for what is added while hosting is said only while something is hosted; a folder's
  // size is not known here, so no total is said (not "0 B", nor the loose files' bytes).
  assert.equal(await page.textContent('#basket-summary'), '2 files + 1 folder');
  assert.deepEqual(calls.map((c) => c[1]), [{ kind: 'files' }, { kind: 'folders' }]);

  await page.click('#send-button');
  await page.waitForSelector('#host-live:not(.hidden)');
  const host = calls.find((c) => c[0] === '/api/host')[1];
  assert.match(host.code, /^[A-Z2-7]{30}$/, 'the daemon mints the code');
  assert.equal(await page.textContent('#send-code'), host.code);
  assert.deepEqual(host.paths, ['/home/u/a.txt', '/home/u/dir', '/other/a.txt']);
  assert.equal(host.lan, false);
  assert.equal(typeof host.bandwidthMbps, 'number');
  assert.deepEqual([host.compress, host.compressLevel], ['off', 'default'], 'the level as the daemon reads it: a text');
  assert.equal(await page.textContent('#send-button'), 'Stop hosting');
  assert.equal(await page.textContent('#basket-summary'), '2 files + 1 folder · ' + await page.evaluate(() => t('web.basket_hosted_note')));
  assert.equal(await page.isVisible('#send-copy-button'), false);
  await page.waitForFunction(() => document.querySelectorAll('#host-file-list .file-row').length === 5);
  const y = await page.$eval('#host-file-list .file-row:nth-child(3)', (r) => [r.style.paddingLeft, r.querySelector('.file-parent').textContent, r.querySelector('.file-act').textContent]);
  assert.deepEqual(y, ['24px', 'dir/sub/', 'hashing… · ETA 1:05✕']);
  await h.shot(page, 'send-hosting-dark');

  // Removing the folder entry removes its slots only (not "dirt/"); one of two same-named files removes one slot.
  await page.click('.basket-item:nth-child(2) .bi-remove');
  await page.waitForFunction(() => document.querySelectorAll('.basket-item').length === 2);
  await page.click('.basket-item:nth-child(2) .bi-remove');
  await page.waitForFunction(() => document.querySelectorAll('.basket-item').length === 1);
  assert.deepEqual(calls.filter((c) => c[0] === '/api/host/remove').map((c) => c[1].id), ['s1', 's2', 's0']);
  assert.deepEqual(files.map((f) => f.id), ['s3', 's4']);

  // A live add that the daemon refuses leaves the basket as it was.
  await page.click('#host-add-more');
  await page.waitForSelector('#send-error:not(.hidden)');
  assert.equal(await page.$$eval('.basket-item', (r) => r.length), 1);

  // Events of the host session drive the panel.
  await send(page, { transferId: 'h1', role: 'sender', state: 'hosting', totalBytes: 1000, transferBytes: 500, totalChunks: 4, doneChunks: 2, bytesPerSec: 1e6, path: 'ice', bottleneck: 'network', peerCanSpeedtest: true });
  assert.match(await page.textContent('#host-status'), /^sending 50% · 1.0 MB\/s \(8 Mbps\)$/);
  assert.equal(await page.$eval('#host-bar', (b) => b.value), 500);
  assert.equal(await page.isDisabled('#host-speedtest'), false);
  await send(page, { transferId: 'h1', role: 'sender', state: 'hosting', reconnecting: true, reason: 'network changed' });
  assert.equal(await page.$eval('#host-status', (n) => n.classList.contains('status-reconnecting')), true);
  assert.equal(await page.$eval('#host-bar', (b) => b.value), 500, 'the numbers stay');

  // Regenerate while hosting ends the session and hosts the same basket under the new code; with
  // a receiver connected it asks first, and the receiver is told that the code changed.
  await page.click('#regen-code');
  await page.waitForSelector('.modal-overlay');
  assert.equal(await page.textContent('.modal-overlay .modal-title'), await page.evaluate(() => t('host.new_code_title')));
  await page.click('.modal-overlay .primary');
  await h.eventually(() => calls.filter((c) => c[0] === '/api/host').length === 2, 5000, 'second host');
  const again = calls.filter((c) => c[0] === '/api/host')[1][1];
  assert.notEqual(again.code, host.code);
  assert.deepEqual(again.paths, ['/home/u/a.txt']);
  assert.deepEqual(calls.find((c) => c[0] === '/api/disconnect')[1], { transferId: 'h1', newCode: true });

  // Stop asks first.
  await page.click('#send-button');
  await page.waitForSelector('.modal-overlay');
  await page.click('.modal-overlay .primary');
  await page.waitForSelector('#host-live.hidden', { state: 'attached' });
  assert.equal(await page.textContent('#send-button'), 'Send');
  assert.equal(await page.evaluate(() => SESSIONS.host), null);
  assert.deepEqual(page.consoleErrors, []);
});

test('Send: words codes, the local fallback code, dropping files with two refused, each named', async () => {
  const { page } = await freshPage();
  await page.click('#tab-host');
  const words = await page.evaluate(async () => { document.getElementById('code-style-select').value = 'words'; return mintCode(); });
  assert.match(words, /^[a-z]+(-[a-z]+){11}$/);
  await page.route('**/api/gencode*', (r) => r.abort());
  assert.match(await page.evaluate(() => mintCode()), /^[A-Z2-7]{26}$/);
  await page.evaluate(() => { document.getElementById('code-style-select').value = 'random'; });
  let n = 0;
  const calls = await sessionRoutes(page, {
    '/api/host/upload': () => (++n === 2 ? [400, 'bad file name'] : n === 4 ? [507, 'not enough free space']
      : { items: [{ path: '/staged/' + n, name: 'f' + n, size: 3, isDir: false }] }),
  });
  await page.evaluate(async () => {
    const dt = new DataTransfer();
    for (const name of ['one.txt', 'twö <b>.txt', 'three.txt', 'four.txt']) dt.items.add(new File(['abc'], name));
    document.getElementById('dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await h.eventually(() => calls.length === 4, 10000, 'four uploads');
  await page.waitForFunction(() => document.querySelectorAll('.basket-item').length === 2);
  assert.deepEqual(calls.map((c) => c[0]), ['/api/host/upload?name=one.txt', '/api/host/upload?name=tw%C3%B6%20%3Cb%3E.txt',
    '/api/host/upload?name=three.txt', '/api/host/upload?name=four.txt']);
  assert.deepEqual(await page.$$eval('.basket-item .bi-name', (ns) => ns.map((x) => x.title)), ['/staged/1', '/staged/3']);
  // Each file left out is named, with why; the names go in as text.
  await page.waitForSelector('#notices:not(.hidden)');
  assert.deepEqual(await page.$$eval('#notices-list li', (ls) => ls.map((l) => l.textContent)), [
    'twö <b>.txt was not added: ' + await page.evaluate(() => t('web.drop_bad_name')),
    'four.txt was not added: not enough free space',
  ]);
  assert.equal(await page.$$eval('#notices-list b', (x) => x.length), 0);
  assert.equal(await page.isVisible('#send-error'), false);
  await h.shot(page, 'send-drop-skipped-dark');
});

test('Receive: code rules, joining, the catalog, download all in order, pause, fileReady, disconnect', async () => {
  const { page } = await freshPage({ colorScheme: 'light', locale: 'fr-FR' });
  const calls = await sessionRoutes(page, {
    '/api/pick': { items: [{ path: '/home/u/Téléchargements', name: 'Téléchargements', size: 0, isDir: true }] },
    '/api/join': { transferId: 'c1' },
    '/api/download': {}, '/api/pause': {}, '/api/disconnect': {},
  });
  await page.click('#tab-client');
  await page.$eval('#recv-out', (n) => { n.value = ''; });
  await page.fill('#recv-code', 'ABCDEFGHIJKLMNOPQRSTUVWXY');
  await page.click('#recv-button');
  assert.equal(await page.textContent('#recv-error'), await page.evaluate(() => t('web.err_code_dest_required')));
  await page.click('#recv-browse');
  await page.waitForFunction(() => document.getElementById('recv-out').value === '/home/u/Téléchargements');
  await page.click('#recv-button');
  assert.equal(await page.textContent('#recv-error'), await page.evaluate(() => t('web.err_code_min', { n: 26 })));
  assert.equal(calls.filter((c) => c[0] === '/api/join').length, 0, 'refused without a request');
  await page.fill('#recv-code', '  ABCDEFGHIJKLMNOPQRSTUVWXYZ  ');
  await page.click('#recv-button');
  await page.waitForSelector('#recv-live:not(.hidden)');
  const join = calls.find((c) => c[0] === '/api/join')[1];
  assert.equal(join.code, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
  assert.equal(join.outDir, '/home/u/Téléchargements');
  assert.equal(await page.textContent('#recv-button'), await page.evaluate(() => t('client.disconnect')));

  await send(page, { transferId: 'c1', role: 'receiver', state: 'connected', sas: '123456' });
  assert.equal(await page.textContent('#recv-status'), await page.evaluate(() => t('client.waiting_catalog')));
  await send(page, { transferId: 'c1', role: 'receiver', state: 'fileReady' });
  await send(page, { transferId: 'c1', role: 'receiver', state: 'catalog', files: [
    { index: 2, name: 'c.bin', size: 30 }, { index: 0, name: '<img src=x>.txt', size: 10 },
    { index: 1, name: 'h.iso', size: 20, hashing: true }, { index: 3, name: 'd', size: 5, relPath: 'folder/d' }],
    skipped: 3 });
  assert.equal(await page.$$eval('#file-list .file-row', (r) => r.length), 4);
  // The entries the sender left out are said, in the page's language.
  assert.ok((await page.textContent('#notices-list')).includes(
    await page.evaluate(() => t('client.sender_skipped', { n: 3 }))), 'the skipped entries are shown');
  assert.equal(await page.$$eval('#file-list img', (r) => r.length), 0);
  await page.click('#recv-download-all');
  await h.eventually(() => calls.filter((c) => c[0] === '/api/download').length === 1, 5000, 'downloads');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(calls.filter((c) => c[0] === '/api/download').map((c) => c[1].indices), [[0, 2, 3]], 'one request, the hashing file left out');
  await send(page, { transferId: 'c1', role: 'receiver', state: 'downloading', totalBytes: 10, transferBytes: 5, bytesPerSec: 1e6, elapsedMs: 3000 });
  assert.match(await page.$eval('#file-list .file-row:nth-child(2) .file-act', (n) => n.textContent), /^50% /);
  await send(page, { transferId: 'c1', role: 'receiver', state: 'fileReady', totalBytes: 10, bytesPerSec: 2048 });
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.join(',')), '2,3');
  // The tab's badge counts what is still coming, drawn at the list's pace while files arrive.
  await page.waitForFunction(() => document.getElementById('tab-client-badge').textContent === '2', null, { timeout: 2000 });
  // Pausing the head: it leaves the list and shows Resume.
  await page.click('#file-list .file-row:nth-child(1) .file-act button');
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.join(',')), '3');
  assert.equal(calls.filter((c) => c[0] === '/api/pause').length, 1);
  await h.shot(page, 'receive-fr-light');
  await page.click('#recv-button');
  await page.click('.modal-overlay .primary');
  await h.eventually(() => calls.some((c) => c[0] === '/api/disconnect'), 5000, 'disconnect');
  assert.equal(await page.evaluate(() => SESSIONS.client), null);
  assert.equal(await page.textContent('#recv-button'), await page.evaluate(() => t('lan.receive')));
  assert.deepEqual(page.consoleErrors, []);
});

test('Receive: "Download all" asks for every file in one request in index order; a saved file is found by its name', async () => {
  const { page } = await freshPage();
  const calls = await sessionRoutes(page, {
    '/api/pick': { items: [{ path: '/home/u/in', name: 'in', size: 0, isDir: true }] },
    '/api/join': { transferId: 'c2' },
    '/api/disconnect': {},
  });
  const held = [];
  await page.route((url) => url.pathname === '/api/download', (r) => { held.push([JSON.parse(r.request().postData()).indices, r]); });
  await pickAndJoin(page);
  const files = Array.from({ length: 10 }, (_, i) => ({ index: 9 - i, name: `f${9 - i}`, size: 1 }));
  await send(page, { transferId: 'c2', role: 'receiver', state: 'catalog', files });
  await page.click('#recv-download-all');
  await h.eventually(() => held.length === 1, 5000, 'the request');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(held.map((x) => x[0]), [[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]], 'one request, every file in index order');
  // Every row shows as asked for before the answer.
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.join(',')), '0,1,2,3,4,5,6,7,8,9');
  // The second file reached the daemon first and is saved first: its own row is done.
  await send(page, { transferId: 'c2', role: 'receiver', state: 'fileReady', fileName: 'f1', totalBytes: 1 });
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.join(',')), '0,2,3,4,5,6,7,8,9');
  assert.equal(await page.$$eval('#file-list .file-act.done', (r) => r.length), 1);
  assert.match(await page.$eval('#file-list .file-row:nth-child(9)', (n) => n.textContent), /^f1/);
  assert.equal(await page.$$eval('#file-list .file-row:nth-child(9) .file-act.done', (r) => r.length), 1);
  // A fileReady that names its index is found by it, whatever its name.
  await send(page, { transferId: 'c2', role: 'receiver', state: 'fileReady', fileName: 'other', fileIndex: 5, totalBytes: 1 });
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.join(',')), '0,2,3,4,6,7,8,9');
  await held.shift()[1].fulfill({ status: 200, contentType: 'application/json', body: '{}' });
  assert.equal(await page.evaluate(() => SESSIONS.client.pending.length), 8);
  await page.click('#recv-button');
  await page.click('.modal-overlay .primary');
  await h.eventually(() => calls.some((c) => c[0] === '/api/disconnect'), 5000, 'disconnect');
  assert.deepEqual(page.consoleErrors, []);
});

test('Receive: Enter in the code field receives; code refusals in the page\'s language', async () => {
  const { page } = await freshPage({ locale: 'de-DE', colorScheme: 'light' });
  let joinReply = [400, 'x'];
  const calls = await sessionRoutes(page, {
    '/api/pick': { items: [{ path: '/home/u/in', name: 'in', size: 0, isDir: true }] },
    '/api/join': () => joinReply,
    '/api/download': {}, '/api/disconnect': {},
  });
  const joins = () => calls.filter((c) => c[0] === '/api/join').length;
  const said = (key, vars) => page.evaluate(([k, v]) => t(k, v), [key, vars]);
  await page.click('#tab-client');
  await page.click('#recv-browse');
  await page.waitForFunction(() => document.getElementById('recv-out').value === '/home/u/in');
  // Refused at the field, before any request (a code too short to be one), and refused by the
  // daemon, which takes codes typed with blanks or in another case in the made form: in German
  // either way.
  for (const [code, key, vars] of [['ABCDEFGHIJKLMNOPQRSTUVWXY', 'web.err_code_min', { n: 26 }]]) {
    await page.fill('#recv-code', code);
    await page.press('#recv-code', 'Enter');
    assert.equal(await page.textContent('#recv-error'), await said(key, vars), code);
  }
  assert.equal(joins(), 0, 'refused without a request');
  const code = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
  for (const [reply, key, vars] of [
    ["code may only contain letters, digits, '-' and '_'", 'web.err_code_chars'],
    ['code is too long: max 120 chars', 'web.err_code_long', { n: '120' }],
    ['code is too short for a public signaling server: have 26 chars, need at least 32', 'web.err_code_short', { have: '26', n: '32' }],
  ]) {
    joinReply = [400, reply];
    const before = joins();
    await page.fill('#recv-code', code);
    await page.press('#recv-code', 'Enter');
    await h.eventually(() => joins() === before + 1, 5000, 'Enter sends the join');
    const want = await said(key, vars);
    await page.waitForFunction((w) => document.getElementById('recv-error').textContent === w, want, { timeout: 5000 });
    assert.doesNotMatch(want, /code may|too long|too short/, 'a German text');
  }
  joinReply = { transferId: 'c7' };
  await page.press('#recv-code', 'Enter');
  await page.waitForSelector('#recv-live:not(.hidden)');
  assert.equal(joins(), 4);

  assert.deepEqual(page.consoleErrors, []);
});

test('Receive: a file its sender hashed after listing it unlocks Download all without a reload', async () => {
  const { page } = await freshPage({ locale: 'de-DE', colorScheme: 'light' });
  const calls = await sessionRoutes(page, {
    '/api/pick': { items: [{ path: '/home/u/in', name: 'in', size: 0, isDir: true }] },
    '/api/join': { transferId: 'c7' }, '/api/download': {}, '/api/disconnect': {},
  });
  await pickAndJoin(page);
  // Listed while its sender still hashes it: no download yet. The sender's next list leaves the
  // key out (hashed): the row and Download all are free, without a reload.
  await send(page, { transferId: 'c7', role: 'receiver', state: 'connected', sas: '123456' });
  await send(page, { transferId: 'c7', role: 'receiver', state: 'catalog', files: [
    { index: 0, name: 'big1g.bin', size: 2 ** 30, hashing: true, hashEtaMs: 2000 }, { index: 1, name: 'big2g.bin', size: 2 ** 31, hashing: true, hashEtaMs: 4000 }] });
  assert.equal(await page.isDisabled('#recv-download-all'), true);
  assert.equal(await page.$$eval('#file-list .file-act.hashing', (r) => r.length), 2);
  await h.shot(page, 'receive-hashing-de-light');
  await send(page, { transferId: 'c7', role: 'receiver', state: 'catalog', files: [
    { index: 0, name: 'big1g.bin', size: 2 ** 30 }, { index: 1, name: 'big2g.bin', size: 2 ** 31, hashing: true, hashEtaMs: 2000 }] });
  assert.equal(await page.isDisabled('#recv-download-all'), false);
  assert.equal(await page.$$eval('#file-list .file-act.hashing', (r) => r.length), 1, 'the other one still hashes');
  await send(page, { transferId: 'c7', role: 'receiver', state: 'catalog', files: [{ index: 0, name: 'big1g.bin', size: 2 ** 30 }, { index: 1, name: 'big2g.bin', size: 2 ** 31 }] });
  assert.equal(await page.$$eval('#file-list .file-act.hashing', (r) => r.length), 0);
  await page.click('#recv-download-all');
  await h.eventually(() => calls.some((c) => c[0] === '/api/download'), 5000, 'download');
  assert.deepEqual(calls.find((c) => c[0] === '/api/download')[1].indices, [0, 1]);
  await h.shot(page, 'receive-hashed-de-light');
  assert.deepEqual(page.consoleErrors, []);
});

test('Send: the focus stays on the drop zone\'s buttons when "Add files…" and "Clear all" hide the one pressed', async () => {
  const { page } = await freshPage();
  await sessionRoutes(page, { '/api/pick': { items: [{ path: '/home/u/a.txt', name: 'a.txt', size: 3, isDir: false }] } });
  await page.click('#tab-host');
  const focused = () => page.evaluate(() => document.activeElement.id);
  for (const [button, then] of [['pick-files', 'pick-files-more'], ['dz-clear', 'pick-files'], ['pick-folder', 'pick-folder-more']]) {
    await page.focus('#' + button);
    await page.keyboard.press('Enter');
    await page.waitForFunction((b) => document.getElementById(b).offsetParent === null, button);
    await h.eventually(async () => (await focused()) === then, 5000, button + ' → ' + then);
  }
  // The next key goes on from there: the basket's "Clear all" takes Enter too.
  await page.focus('#dz-clear');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#pick-files', { state: 'visible' });
  assert.equal(await focused(), 'pick-files');
  assert.deepEqual(page.consoleErrors, []);
});

test('Receive: a session that ended keeps its saved and partly received rows; a partly received file\'s notice goes once it is saved', async () => {
  const { page } = await freshPage();
  let n = 0;
  const calls = await sessionRoutes(page, {
    '/api/pick': { items: [{ path: '/home/u/in', name: 'in', size: 0, isDir: true }] },
    '/api/join': () => ({ transferId: 'e' + ++n }),
    '/api/download': {}, '/api/disconnect': {},
  });
  await page.click('#tab-client');
  await page.click('#recv-browse');
  await page.waitForFunction(() => document.getElementById('recv-out').value === '/home/u/in');
  const files = [{ index: 0, name: 'small.bin', size: 1000 }, { index: 1, name: 'big64.bin', size: 64 * 2 ** 20 }];
  const join = async (listed = files) => {
    await page.fill('#recv-code', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
    await page.click('#recv-button');
    await page.waitForSelector('#recv-live:not(.hidden)');
    const id = 'e' + n;
    await send(page, { transferId: id, role: 'receiver', state: 'connected', sas: '1' });
    await send(page, { transferId: id, role: 'receiver', state: 'catalog', files: listed });
    await page.click('#recv-download-all');
    await h.eventually(() => calls.filter((c) => c[0] === '/api/download').length === n, 5000, 'download ' + id);
    await page.waitForFunction(() => SESSIONS.client.pending.length > 0, null, { timeout: 5000 });
    return id;
  };
  const rows = () => page.$$eval('#file-list .file-row', (r) => r.map((x) => x.querySelector('.file-act').textContent));
  const notices = () => page.$$eval('#notices li', (ls) => ls.map((l) => l.textContent));
  // The sender stops with the small file saved and the big one at 44 %.
  let id = await join();
  await send(page, { transferId: id, role: 'receiver', state: 'fileReady', fileIndex: 0, totalBytes: 1000, bytesPerSec: 5e5 });
  await send(page, { transferId: id, role: 'receiver', state: 'downloading', fileIndex: 1, totalBytes: 64 * 2 ** 20, transferBytes: 0.44 * 64 * 2 ** 20, bytesPerSec: 1e6 });
  await send(page, { transferId: id, role: 'receiver', state: 'error', error: 'stopped by the sender' });
  const saved = await page.evaluate(() => t('web.saved_stats', { size: fmtBytes(1000), rate: fmtRate(5e5) }));
  assert.deepEqual(await rows(), [saved, await page.evaluate(() => t('client.partial_row', { pct: 44 }))]);
  assert.equal(await page.isDisabled('#recv-download-all'), true);
  const partial = await page.evaluate(() => t('client.partial_kept', { name: 'big64.bin', dir: '/home/u/in', pct: 44 }));
  assert.ok((await notices()).includes(partial), 'the partly received file is told');
  await h.shot(page, 'receive-ended-partial-dark');
  // The same code again (the daemon lists the small file as saved): the big file resumes and is
  // saved; its notice goes. Then the sender stops with everything delivered: the saved rows
  // stay, as ended.
  id = await join([{ ...files[0], state: 'done', savedBytes: 1000, savedBps: 5e5 }, files[1]]);
  await send(page, { transferId: id, role: 'receiver', state: 'fileReady', fileIndex: 1, totalBytes: 64 * 2 ** 20, bytesPerSec: 2e6 });
  assert.equal((await notices()).includes(partial), false, 'no longer partly received');
  await send(page, { transferId: id, role: 'receiver', state: 'disconnected' });
  assert.equal(await page.textContent('#recv-status'), await page.evaluate(() => t('web.status_disconnected')));
  await page.waitForFunction(() => document.querySelectorAll('#file-list .file-row').length === 2, null, { timeout: 3000 });
  assert.equal((await rows())[0], saved, 'the saved rows stay');
  assert.equal((await rows())[1], await page.evaluate(() => t('web.saved_stats', { size: fmtBytes(64 * 2 ** 20), rate: fmtRate(2e6) })));
  await h.shot(page, 'receive-ended-saved-dark');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.$eval('#file-list', (n) => n.scrollIntoView());
  await h.shot(page, 'receive-ended-saved-390');
  await page.setViewportSize({ width: 1280, height: 860 });
  // A new join starts from an empty list.
  await page.fill('#recv-code', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
  await page.click('#recv-button');
  await page.waitForSelector('#recv-live:not(.hidden)');
  assert.deepEqual(await rows(), []);
  assert.deepEqual(page.consoleErrors, []);
});

test('the SAS dialog opens once per request, Escape rejects; leaving the page asks only while dropped files are on their way', async () => {
  const { page } = await freshPage();
  const calls = await sessionRoutes(page, { '/api/confirm-sas': {} });
  const prompt = { transferId: 'h9', role: 'sending', state: 'sasConfirm', sas: '482 913', confirmId: 'k1', peerTag: 'anna<b>', relayLimited: true };
  await send(page, prompt);
  await send(page, prompt);
  assert.equal(await page.$$eval('.modal-overlay', (n) => n.length), 1);
  assert.equal(await page.textContent('#sas-ov-k1 .modal-code'), '482 913');
  assert.match(await page.textContent('#sas-ov-k1 .modal-body'), /^Verifying with @anna<b> You are the sender\. This session goes through a relay/);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Codes differ — cancel');
  await h.shot(page, 'sas-dialog-dark');
  await page.keyboard.press('Escape');
  await h.eventually(() => calls.length === 1, 5000, 'answer');
  assert.deepEqual(calls[0][1], { confirmId: 'k1', accept: false });
  assert.equal(await page.$('.modal-overlay'), null);

  await send(page, Object.assign({}, prompt, { confirmId: 'k2', keyChanged: true }));
  assert.equal(await page.textContent('#sas-ov-k2 h2'), "@anna<b>'s security key has CHANGED");
  assert.equal(await page.$eval('#sas-ov-k2 .modal-dialog', (d) => d.classList.contains('sas-alarm')), true);
  assert.equal(await page.textContent('#sas-ov-k2 .primary'), 'Trust new key');
  await page.click('#sas-ov-k2 .primary');
  await h.eventually(() => calls.length === 2, 5000, 'answer');
  assert.deepEqual(calls[1][1], { confirmId: 'k2', accept: true });

  // Answered questions leave no popup; a repeated one raises one; one the daemon withdrew (the
  // peer refused, the link ended, another page answered) closes with its popup, unanswered.
  const popups = () => page.evaluate(() => [...document.querySelectorAll('#notif-stack .notif-card')]
    .filter((c) => c.textContent.startsWith(t('notif.connection'))).length);
  assert.equal(await popups(), 0);
  await send(page, Object.assign({}, prompt, { confirmId: 'k3' }));
  await send(page, Object.assign({}, prompt, { confirmId: 'k3' }));
  assert.equal(await popups(), 1);
  assert.ok(await page.$('#sas-ov-k3'));
  await send(page, { transferId: 'k3', role: 'sending', state: 'sasWithdrawn', confirmId: 'k3' });
  assert.equal(await page.$('#sas-ov-k3'), null);
  assert.equal(await popups(), 0);
  assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false);
  await send(page, { transferId: 'k9', role: 'sending', state: 'sasWithdrawn', confirmId: 'k9' });  // none open: nothing
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls.length, 2, 'a withdrawn question is not answered');

  // Leaving: no question while idle, nor while sessions run and a question of the code is open
  // (the daemon runs them, and asks the code again of the next page); one while dropped files
  // are still on their way from this page.
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.type()); d.dismiss(); });
  await page.click('#tab-client');
  await page.evaluate(() => { SESSIONS.client = { transferId: 'c1', last: null, catalog: [], states: {}, pending: [] }; });
  await send(page, Object.assign({}, prompt, { confirmId: 'k4' }));
  await page.route('**/api/host/upload**', () => {});  // never answered: the upload stays on its way
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], 'dropped.txt'));
    document.getElementById('dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('#dropzone.busy', { state: 'attached' });
  await page.close({ runBeforeUnload: true });
  await h.eventually(() => asked.length === 1, 5000, 'leave-page question');
  assert.deepEqual(asked, ['beforeunload']);
  for (const setUp of [
    async () => {},
    (p2) => p2.evaluate(() => { SESSIONS.host = { transferId: 'h1', last: null }; SESSIONS.client = { transferId: 'c1', last: null, catalog: [], states: {}, pending: [] }; }),
    (p2) => send(p2, Object.assign({}, prompt, { confirmId: 'k5' })),
  ]) {
    const other = await freshPage();
    await other.page.click('#tab-client');
    await setUp(other.page);
    const none = [];
    other.page.on('dialog', (d) => { none.push(d.type()); d.accept(); });
    await other.page.close({ runBeforeUnload: true });
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(none, []);
  }
});

test('a reloaded page takes up the daemon\'s running transfers from their events and can stop them', async () => {
  const { page } = await freshPage();
  const calls = await sessionRoutes(page, { '/api/disconnect': {}, '/api/host/files': { files: [] } });
  await page.click('#tab-client');
  await send(page, { transferId: 'gone', role: 'receiver', state: 'disconnected' });
  assert.equal(await page.evaluate(() => SESSIONS.client), null, 'an ended transfer is not taken up');
  await send(page, { transferId: 'r7', role: 'receiver', state: 'downloading', totalBytes: 100, transferBytes: 40, bytesPerSec: 1e6 });
  assert.equal(await page.evaluate(() => SESSIONS.client.transferId), 'r7');
  assert.equal(await page.isVisible('#recv-live'), true);
  await send(page, { transferId: 'other', role: 'receiver', state: 'downloading' });
  assert.equal(await page.evaluate(() => SESSIONS.client.transferId), 'r7', 'one receiving session per page');
  await send(page, { transferId: 's3', role: 'sender', state: 'hosting' });
  assert.equal(await page.evaluate(() => SESSIONS.host.transferId), 's3');
  await page.click('#recv-button');
  await page.click('.modal-overlay .primary');
  await h.eventually(() => calls.some((c) => c[0] === '/api/disconnect'), 5000, 'disconnect');
  assert.deepEqual(calls.find((c) => c[0] === '/api/disconnect')[1], { transferId: 'r7' });
  await send(page, { transferId: 'r7', role: 'receiver', state: 'downloading' });
  assert.equal(await page.evaluate(() => SESSIONS.client), null, 'a late frame of a stopped transfer is not taken up again');
  assert.deepEqual(page.consoleErrors, []);
});

test('the host panel, the receivers list and the status bar follow the sessions to their end', async () => {
  const { page } = await freshPage();
  await sessionRoutes(page, { '/api/host/files': { files: [] } });
  const hostStatus = () => page.textContent('#host-status');
  await send(page, { transferId: 's1', role: 'sender', state: 'connecting' });
  assert.equal(await page.evaluate(() => SESSIONS.host.transferId), 's1');
  assert.equal(await hostStatus(), await page.evaluate(() => t('web.status_hosting_count', { n: SEND.basket.length })));
  // A receiver is connected (nothing selected yet, or all of it served): not "waiting".
  await send(page, { transferId: 's1', role: 'sender', state: 'hosting', sas: '12 34', path: 'ice' });
  assert.equal(await hostStatus(), '1 receiver(s) connected');
  await send(page, { transferId: 's1', role: 'sender', state: 'connecting' });
  assert.match(await hostStatus(), /waiting for the receiver$/);

  // A hub that refuses the room: its error and when the daemon tries again (the wait grows with
  // the refusals); while it joins again, the error alone.
  await send(page, { transferId: 's1', role: 'sender', state: 'error', error: 'signal: room refused', retryInMs: 4000 });
  assert.equal(await hostStatus(), 'Error: signal: room refused · trying again in 4 s');
  await send(page, { transferId: 's1', role: 'sender', state: 'connecting' });
  assert.equal(await hostStatus(), 'Error: signal: room refused');
  await send(page, { transferId: 's1', role: 'sender', state: 'error', error: 'signal: room refused', retryInMs: 400 });
  assert.equal(await hostStatus(), 'Error: signal: room refused · trying again in 1 s');
  await send(page, { transferId: 's1', role: 'sender', state: 'connecting', error: 'signal: lobby lost', retryInMs: 2000 });
  assert.equal(await hostStatus(), 'Error: signal: lobby lost · trying again in 2 s', 'a fan-out lobby that ended');

  // Fan-out: receivers share the room code; rows show a number and each one's own code, its own
  // bar, and its share (left out while nothing is done) before its rate in both units.
  const receivers = [
    { tag: 'ROOM', sas: '11 22', relayed: false, frac: 0, bytesPerSec: 0 },
    { tag: 'ROOM', sas: '33 44', relayed: false, frac: 0.5, bytesPerSec: 12.5e6 },
    { tag: 'ROOM', sas: '55 66', relayed: true, frac: 1.5, bytesPerSec: 1024 },
    { tag: 'ROOM', sas: '', relayed: false, frac: 0.004, bytesPerSec: 1 },
  ];
  await send(page, { transferId: 's1', role: 'sender', state: 'hostingFanout', receivers,
    links: [{ name: 'eth0', bytesPerSec: 12.5e6 }, { name: 'wlan0', bytesPerSec: 0.5 }] });
  assert.equal(await page.textContent('#host-receivers .host-receivers-head'), 'Receivers (4)');
  const rows = await page.$$eval('#host-receivers .host-receiver-row', (rs) => rs.map((r) => [
    r.querySelector('.host-receiver-tag').textContent, r.querySelector('.host-receiver-sas').textContent,
    r.querySelector('progress.host-receiver-bar.xfer-bar').value, r.querySelector('.host-receiver-rate').textContent]));
  assert.deepEqual(rows, [
    ['#1', 'Security code 11 22', 0, '0 B/s (0 Mbps)'],
    ['#2', 'Security code 33 44', 500, '50% · 12.5 MB/s (100 Mbps)'],
    ['#3', 'Security code 55 66 (via relay)', 1000, '100% · 1.0 KB/s (0 Mbps)'],
    ['#4', 'Security code —', 4, '0% · 1 B/s (0 Mbps)'],
  ]);
  assert.ok(rows.every((r) => !r.join(' ').includes('ROOM')), rows.join(' | '));
  assert.equal(await page.$$eval('#host-receivers progress', (n) => n.length), 4, 'no total bar beside the receivers');
  await page.click('#tab-host');
  await h.shot(page, 'fanout-receivers-dark');
  await page.evaluate(async () => { await setLanguage('uk'); applyI18n(document); rerenderDynamic(); applyTheme('light'); });
  await send(page, { transferId: 's1', role: 'sender', state: 'hostingFanout', receivers });
  assert.equal(await page.textContent('#host-receivers .host-receivers-head'), await page.evaluate(() => t('web.receivers_head', { n: 4 })));
  await h.shot(page, 'fanout-receivers-uk-light');
  await page.evaluate(async () => { await setLanguage('en'); applyI18n(document); rerenderDynamic(); applyTheme('dark'); });
  // The fan-out frame clears the link rows; a bonded "hosting" frame paints those that move bytes.
  assert.equal(await page.isVisible('#host-links'), false);
  await send(page, { transferId: 's1', role: 'sender', state: 'hosting', totalBytes: 100, transferBytes: 10,
    links: [{ name: 'eth0', bytesPerSec: 12.5e6 }, { name: 'wlan0', bytesPerSec: 0.5 }, { name: 'usb0', bytesPerSec: 1 }] });
  assert.deepEqual(await page.$$eval('#host-links .mc-link-row', (rs) => rs.map((r) =>
    [r.querySelector('.mc-link-name').textContent, r.querySelector('.mc-link-rate').textContent])),
  [['eth0', '12.5 MB/s (100 Mbps)'], ['usb0', '1 B/s (0 Mbps)']]);
  await send(page, { transferId: 's1', role: 'sender', state: 'hosting', totalBytes: 100, transferBytes: 20,
    links: [{ name: 'wlan0', bytesPerSec: 0.2 }] });
  assert.equal(await page.isVisible('#host-links'), false, 'no link moves bytes: the box hides');

  // A receiving session's code and path leave the status bar with its end.
  await page.evaluate(() => { SESSIONS.host = null; });
  await send(page, { transferId: 'r1', role: 'receiver', state: 'connected', sas: '77 88', path: 'ice', ipv6: true });
  await send(page, { transferId: 'r1', role: 'receiver', state: 'downloading', sas: '77 88', path: 'ice', ipv6: true, bytesPerSec: 5e6 });
  assert.equal(await page.isVisible('#sb-sas'), true);
  assert.match(await page.textContent('#sb-net'), /IPv6$/);
  await send(page, { transferId: 'r1', role: 'receiver', state: 'disconnected' });
  assert.equal(await page.isVisible('#sb-sas'), false);
  assert.equal(await page.textContent('#sb-state'), await page.evaluate(() => t('statusbar.idle')));
  assert.equal(await page.textContent('#sb-rates'), '');
  assert.deepEqual(page.consoleErrors, []);
});

test('an ended receive takes its path chip with it; a fan-out lobby with no receiver is waiting in the status bar', async () => {
  const { page } = await freshPage();
  await sessionRoutes(page, { '/api/host/files': { files: [] } });
  await page.click('#tab-client');
  // Every end of a receive (its error or a plain disconnect) hides the chip beside the text.
  for (const [id, end] of [['re', { state: 'error', error: 'control closed: peer went away' }], ['rd', { state: 'disconnected' }]]) {
    await page.evaluate((x) => beginClientSession(x, 'C'.repeat(30)), id);
    await send(page, { transferId: id, role: 'receiver', state: 'connected', sas: '12 34', path: 'ice', ipv6: true });
    assert.equal(await page.isVisible('#recv-path'), true, id);
    await send(page, Object.assign({ transferId: id, role: 'receiver', path: 'ice' }, end));
    assert.equal(await page.evaluate(() => SESSIONS.client), null, id);
    assert.equal(await page.isVisible('#recv-path'), false, id + ': chip left beside ' + (await page.textContent('#recv-status')));
  }

  // Fan-out: the lobby waits until a receiver comes, and waits again when the list empties.
  await page.click('#tab-host');
  const state = () => page.textContent('#sb-state');
  const waiting = await page.evaluate(() => t('web.waiting_receivers'));
  const one = [{ tag: 'ROOM', sas: '11 22', relayed: false, frac: 0, bytesPerSec: 0 }];
  for (const [receivers, want] of [[[], waiting], [one, await page.evaluate(() => t('statusbar.connected'))], [[], waiting]]) {
    await send(page, { transferId: 'f1', role: 'sender', state: 'hostingFanout', receivers });
    assert.equal(await state(), want, JSON.stringify(receivers));
    assert.equal(await page.textContent('#host-status'), receivers.length ? '1 receiver(s) connected' : waiting);
  }
  assert.deepEqual(page.consoleErrors, []);
});
