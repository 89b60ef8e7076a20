// The nCloud tab in a real browser against a real nilvod. The hosted-cloud routes are answered
// by the test with replies in the daemon's own forms (members as the daemon writes them, nulls
// for absent numbers, nested quota objects, upload `ids`), so the view is checked against what
// the routes send, not against what the page would like to read.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon();
const HOSTILE = '<img src=x onerror="window.__pwned=1">.txt';
const now = () => Math.floor(Date.now() / 1000);

const status = (over = {}) => ({
  httpMode: 'http1',
  limits: { egressBytes: 0, ingressBytes: 0, storageBytes: 0 },
  ok: true,
  plan: 'premium',
  protocol: null,
  speedtest: null,
  traffic: { egress: 2000000, ingress: 3000000, month: '2026-12' },
  usage: { bytes: 5000000, objects: 3 },
  ...over,
});

const entries = [
  { isDir: true, modified: null, name: 'docs', size: 0 },
  { isDir: false, modified: 1767225600, name: 'a.txt', size: 1500 },
  { isDir: false, modified: null, name: HOSTILE, size: 10 },
];

async function cloudPage(opts, replies) {
  const { page } = await h.openPage(browser, daemon, opts);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const calls = await h.answerRoutes(page, replies);
  return { page, calls, dlg: h.answerDialogs(page) };
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const visible = (page, sel) => page.isVisible(sel);

test('nCloud: signed out shows the sign-in view; after sign-in the plan line, meters and the listing', async () => {
  let signedIn = false;
  const { page, calls } = await cloudPage({ colorScheme: 'dark' }, {
    '/api/cloud/status': () => (signedIn ? status({ limits: { egressBytes: 10e9, ingressBytes: 0, storageBytes: 50e6 } })
      : { error: 'not signed in: no account is signed in', ok: false, signedOut: true }),
    '/api/auth/login': () => { signedIn = true; return { ok: true }; },
    '/api/cloud/list': (b) => ({ entries: b.path === '' ? entries : [], ok: true, path: b.path }),
    '/api/cloud/shares': { ok: true, shares: [] },
  });
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-signin:not(.hidden)');
  assert.equal(await visible(page, '#cloud-pivot'), false);
  assert.equal(await visible(page, '#cloud-browser'), false);
  assert.equal(await visible(page, '#sb-plan'), false, 'no plan segment while signed out');
  assert.equal(calls.of('/api/cloud/list').length, 0);
  await h.shot(page, 'cloud-signed-out-dark');

  await page.click('#cloud-signin-btn');
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  assert.equal(await visible(page, '#cloud-signin'), false);
  assert.equal(await text(page, '#sb-plan'), 'Plan: PREMIUM · Storage: 5.0 MB / 50.0 MB · ⬆ 3.0 MB / unlimited · ⬇ 2.0 MB / 10.0 GB');
  assert.equal(await page.evaluate(() => SHARED.cloudProtoShort), '', 'no transport without a protocol');
  assert.equal(await text(page, '#cloud-st-record'), await page.evaluate(() => t('cloud.st_record_none')));
  assert.equal(await visible(page, '#cloud-st-forget'), false);
  assert.equal(await text(page, '#cloud-tab-shares'), 'Shared links (0)', 'the share count is loaded eagerly');

  // Rows in the daemon's order; a folder and a null date read "—"; a hostile name stays text.
  const rows = await page.$$eval('#cloud-entries .cl-row', (rs) => rs.map((r) => Array.from(r.children).slice(0, 3).map((c) => c.textContent)));
  assert.deepEqual(rows, [['📁 docs', '—', '—'], ['📄 a.txt', '1.5 KB', '2026-01-01 00:00'], ['📄 ' + HOSTILE, '10 B', '—']]);
  assert.equal(await page.$$eval('#cloud-entries img', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The account-and-usage window: meters only for capped figures.
  await page.click('#sb-plan');
  await page.waitForSelector('#acct-modal:not(.hidden)');
  assert.equal(await text(page, '#acct-modal-storage'), 'Storage: 5.0 MB / 50.0 MB');
  assert.equal(await page.$eval('#acct-meter-storage progress', (p) => p.value), 100);
  assert.equal(await text(page, '#acct-meter-storage span'), '10%');
  assert.equal(await visible(page, '#acct-meter-up'), false, 'no meter for an unlimited allowance');
  assert.equal(await text(page, '#acct-meter-down span'), '<0.1%');
  assert.equal(await page.$eval('#acct-meter-down progress', (p) => p.value), 8, 'a small use still shows');
  assert.equal(await text(page, '#acct-modal-shares'), 'Shared links (0)');
  await page.keyboard.press('Escape');
  assert.deepEqual(page.consoleErrors, []);
});

test('nCloud: folders, rename and delete; uploads with the conflict confirmation; progress, cancel and results', async () => {
  let progress = { transfers: [] };
  const { page, calls, dlg } = await cloudPage({ colorScheme: 'light' }, {
    '/api/cloud/status': status({ protocol: 'HTTPS · HTTP/1.1 [http1]' }),
    '/api/cloud/list': (b) => ({ entries: b.path === '' ? entries : [{ isDir: false, modified: 1767225600, name: 'in.bin', size: 5 }], ok: true, path: b.path }),
    '/api/cloud/shares': { ok: true, shares: [] },
    '/api/cloud/mkdir': { ok: true },
    '/api/cloud/rename': { ok: true },
    '/api/cloud/rm': { ok: true },
    '/api/cloud/upload': (b, c) => [
      { cancelled: true, ok: true },
      { confirmToken: 'u2', conflicts: [{ modified: 1767225600, name: 'a.txt', size: 1500 }, { modified: null, name: HOSTILE, size: 10 }], needsConfirm: true, ok: true },
      { confirmToken: 'u3', conflicts: [{ modified: 1767225600, name: 'a.txt', size: 1500 }], needsConfirm: true, ok: true },
    ][c.filter((x) => x[0] === '/api/cloud/upload').length - 1],
    '/api/cloud/upload-confirm': (b) => (b.token === 'u3' ? { ids: ['c4', 'c5'], ok: true } : { error: 'nothing to confirm (expired)', ok: false }),
    '/api/cloud/progress': () => progress,
    '/api/cloud/cancel': { ok: true },
  });
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  assert.equal(await text(page, '#sb-net'), 'Transport: HTTPS · HTTP/1.1 [http1]');

  // Into a folder and back up through the crumbs.
  await page.click('#cloud-entries .s3-dir');
  await page.waitForFunction(() => document.querySelector('#cloud-crumb').textContent === '☁/docs');
  assert.equal(await visible(page, '#cloud-up'), true);
  await page.click('#cloud-up');
  await page.waitForFunction(() => document.querySelectorAll('#cloud-entries .cl-row').length === 3);
  assert.equal(await visible(page, '#cloud-up'), false);

  // New folder, rename (same name and empty send nothing), folder delete with dir true.
  dlg.answer('new one');
  await page.click('#cloud-mkdir');
  await h.eventually(() => calls.of('/api/cloud/mkdir').length === 1, 5000, 'mkdir');
  assert.deepEqual(calls.of('/api/cloud/mkdir'), [{ path: 'new one' }]);
  await page.waitForSelector('#cloud-status:not(.hidden)');
  assert.equal(await text(page, '#cloud-status'), 'Created folder “new one”.');
  const menu = async (row, label) => {
    await page.click(`#cloud-entries .cl-row:nth-child(${row + 2}) .dots`);
    await page.click(`.row-menu .row-menu-item:text-is("${label}")`);
  };
  dlg.answer('a.txt', '', 'b.txt');
  await menu(1, 'Rename');
  await menu(1, 'Rename');
  await menu(1, 'Rename');
  await h.eventually(() => calls.of('/api/cloud/rename').length === 1, 5000, 'rename');
  assert.deepEqual(calls.of('/api/cloud/rename'), [{ from: 'a.txt', to: 'b.txt' }]);
  assert.equal(dlg.seen[1].value, 'a.txt', 'the prompt starts with the name');
  const folderMenu = await page.click('#cloud-entries .cl-row:nth-child(2) .dots').then(() => page.$$eval('.row-menu-item', (x) => x.map((n) => n.textContent)));
  assert.deepEqual(folderMenu, ['Open', '🔗 Share', 'Download folder', 'Delete'], 'folders have no rename');
  dlg.answer(true);
  await page.click('.row-menu-item.danger');
  await h.eventually(() => calls.of('/api/cloud/rm').length === 1, 5000, 'rm');
  assert.deepEqual(calls.of('/api/cloud/rm'), [{ path: 'docs', dir: true }]);
  assert.match(dlg.seen.at(-1).message, /Delete folder “docs” and everything in it\?/);

  // A dismissed dialog shows nothing; a declined overwrite sends no token; an accepted one does.
  await page.click('#cloud-upload');
  await h.eventually(() => calls.of('/api/cloud/upload').length === 1, 5000, 'upload 1');
  dlg.answer(false);
  await page.click('#cloud-upload');
  await h.eventually(() => dlg.seen.some((d) => d.message.startsWith('These already exist')), 5000, 'conflict question');
  const question = dlg.seen.find((d) => d.message.startsWith('These already exist')).message;
  assert.equal(question, 'These already exist in this folder:\n\n• a.txt — 1.5 KB, modified 2026-01-01 00:00\n• ' + HOSTILE + ' — 10 B, modified —\n\nOverwrite?');
  assert.deepEqual(calls.of('/api/cloud/upload-confirm'), []);
  assert.deepEqual(calls.of('/api/cloud/upload').slice(0, 2), [{ path: '', folder: false }, { path: '', folder: false }]);

  progress = { transfers: [
    { active: false, bytesPerSec: 100, cancelled: false, done: 9, doneMsg: 'Uploaded old.bin', error: null, etaMs: -1, id: 'c1', label: 'Uploading old.bin', total: 9, uploading: true },
    { active: true, bytesPerSec: 2e6, cancelled: false, done: 5e6, doneMsg: null, error: null, etaMs: 2500, id: 'c4', label: 'Uploading ' + HOSTILE, total: 1e7, uploading: true },
    { active: true, bytesPerSec: 0, cancelled: false, done: 0, doneMsg: null, error: null, etaMs: -1, id: 'c5', label: 'Uploading b', total: 0, uploading: true },
    // every byte sent, the hub still completing it: finishing, no rate that only falls
    { active: true, bytesPerSec: 1e6, cancelled: false, done: 1e7, doneMsg: null, error: null, etaMs: 0, id: 'c6', label: 'Uploading c', total: 1e7, uploading: true },
  ] };
  dlg.answer(true);
  await page.click('#cloud-upload-folder');
  await page.waitForSelector('#cloud-progress .s3-xfer');
  assert.deepEqual(calls.of('/api/cloud/upload-confirm'), [{ token: 'u3' }]);
  assert.deepEqual(calls.of('/api/cloud/upload')[2], { path: '', folder: true });
  const drawn = await page.$$eval('#cloud-progress .s3-xfer', (rs) => rs.map((r) => [r.querySelector('.s3-prog-label').textContent, r.querySelector('progress').value, r.querySelector('.s3-prog-text').textContent, r.querySelector('.s3-prog-rate').textContent]));
  assert.deepEqual(drawn, [['⬆ Uploading ' + HOSTILE, 500, '5.0 MB / 10.0 MB', '2.0 MB/s'], ['⬆ Uploading b', 0, '0 B', ''],
    ['⬆ Uploading c', 1000, '10.0 MB / 10.0 MB · ' + await page.evaluate(() => t('web.xfer_finishing')), '']]);
  assert.equal(await page.$$eval('#cloud-progress img', (x) => x.length), 0);
  // A row that had ended before this page saw it run (an earlier upload the daemon still lists)
  // is no news: "Uploaded old.bin" is not the outcome of the upload just started.
  assert.equal(await text(page, '#cloud-status'), 'Deleted “docs”.', 'an earlier finished row is not announced');
  assert.equal(await page.$$eval('#cloud-progress .s3-cancel-all', (x) => x.length), 0, 'the cloud tab has no cancel-all');
  await page.click('#cloud-progress .s3-xfer:nth-child(2) .link');
  await h.eventually(() => calls.of('/api/cloud/cancel').length === 1, 5000, 'cancel');
  assert.deepEqual(calls.of('/api/cloud/cancel'), [{ id: 'c5' }]);

  const lists = calls.of('/api/cloud/list').length;
  progress = { transfers: [
    progress.transfers[0],
    { ...progress.transfers[1], active: false, done: 1e7, doneMsg: 'Uploaded x · 2.0 MB/s' },
    { ...progress.transfers[2], active: false, cancelled: true },
  ] };
  await page.waitForSelector('#cloud-progress', { state: 'hidden' });
  assert.match(await text(page, '#cloud-status'), /^(Uploaded x · 2.0 MB\/s|Uploading b cancelled)$/);
  await h.eventually(() => calls.of('/api/cloud/list').length > lists, 5000, 'listing after the results');
  const polls = calls.of('/api/cloud/progress').length;
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(calls.of('/api/cloud/progress').length, polls, 'the poll stops when nothing runs');
  await h.shot(page, 'cloud-browser-light');

  // A rename onto another file's name asks first, naming the file it would replace: declined,
  // nothing is sent; accepted, the rename goes.
  const seenBefore = dlg.seen.length;
  dlg.answer(HOSTILE, false, HOSTILE, true);
  await menu(1, 'Rename');
  await h.eventually(() => dlg.seen.length === seenBefore + 2, 5000, 'the replace question');
  const replace = dlg.seen[seenBefore + 1];
  assert.equal(replace.type, 'confirm');
  assert.ok(replace.message.startsWith('These already exist in this folder:\n\n• ' + HOSTILE + ' — 10 B, modified '), replace.message);
  assert.ok(replace.message.endsWith('\n\nOverwrite?'), replace.message);
  assert.equal(calls.of('/api/cloud/rename').length, 1, 'declined: nothing renamed');
  await menu(1, 'Rename');
  await h.eventually(() => calls.of('/api/cloud/rename').length === 2, 5000, 'the accepted rename');
  assert.deepEqual(calls.of('/api/cloud/rename')[1], { from: 'a.txt', to: HOSTILE });
  assert.deepEqual(page.consoleErrors, []);
});

test('nCloud: downloads with the conflict window, quota refusal, share links and the speed test', async () => {
  let release = null;
  const shares = [
    { createdAt: now() - 86400, downloads: 1, expiresAt: now() + 5400, hasPassword: true, isDir: false, maxDownloads: 5, path: 'a.txt', revoked: false, token: 't1', url: 'https://hub.test/s/t1' },
    { createdAt: now() - 86400, downloads: 0, expiresAt: now() - 10, hasPassword: false, isDir: true, maxDownloads: null, path: 'docs', revoked: false, token: 't2', url: 'https://hub.test/s/t2' },
    { createdAt: now() - 86400, downloads: 0, expiresAt: null, hasPassword: false, isDir: false, maxDownloads: null, path: HOSTILE, revoked: true, token: 't3', url: 'https://hub.test/s/t3' },
  ];
  let record = null;
  const { page, calls } = await cloudPage({ colorScheme: 'dark', locale: 'de-DE' }, {
    '/api/cloud/status': () => status({ speedtest: record }),
    '/api/cloud/list': (b) => ({ entries, ok: true, path: b.path }),
    '/api/cloud/shares': () => ({ ok: true, shares }),
    '/api/pick': { items: [{ path: '/home/u/Downloads', name: 'Downloads', isDir: true, size: 0 }] },
    '/api/cloud/download': (b) => (b.mode === '' ? { name: b.name, needsConfirm: true, ok: true, size: 1500 }
      : b.name === HOSTILE ? { error: 'monthly egress limit exceeded (1.0 GB of 1.0 GB)', ok: false, traffic: { kind: 'egress', limit: 1e9, used: 1e9 } }
        : { id: 'c7', ok: true }),
    '/api/cloud/progress': { transfers: [] },
    '/api/cloud/share': { ok: true, token: 't9', url: 'https://hub.test/s/t9' },
    '/api/cloud/share-update': { ok: true },
    '/api/cloud/share-revoke': { ok: true },
    '/api/cloud/speedtest': () => new Promise((resolve) => { release = resolve; }),
    '/api/cloud/speedtest-forget': () => { record = null; return { ok: true }; },
  });
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  assert.equal(await text(page, '#sb-plan'), 'Tarif: PREMIUM · Speicher: 5.0 MB / unbegrenzt · ⬆ 3.0 MB / unbegrenzt · ⬇ 2.0 MB / unbegrenzt');
  await page.click('#cloud-dest-browse');
  await page.waitForFunction(() => document.querySelector('#cloud-dest').value === '/home/u/Downloads');

  // The conflict window: Escape sends nothing, "keep both" and "replace" send their mode.
  const download = async (row) => {
    await page.click(`#cloud-entries .cl-row:nth-child(${row + 2}) .dots`);
    await page.click('.row-menu-item:first-child');
  };
  await download(1);
  await page.waitForSelector('#dlc-modal:not(.hidden)');
  assert.match(await text(page, '#dlc-text'), /„?“?a\.txt/);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlc-modal', { state: 'hidden' });
  await download(1);
  await page.click('#dlc-keep');
  await download(1);
  await page.click('#dlc-replace');
  await h.eventually(() => calls.of('/api/cloud/download').length === 5, 5000, 'downloads');
  assert.deepEqual(calls.of('/api/cloud/download').map((b) => b.mode), ['', '', 'keepboth', '', 'replace']);
  assert.deepEqual(calls.of('/api/cloud/download')[2], { path: 'a.txt', name: 'a.txt', dir: false, destDir: '/home/u/Downloads', mode: 'keepboth' });

  // A traffic refusal reads as one, in the page's language.
  await download(2);
  await page.click('#dlc-replace');
  await page.waitForSelector('#cloud-error:not(.hidden)');
  assert.equal(await text(page, '#cloud-error'), '✕ Monatliches Datenvolumen erreicht (egress): 1.0 GB von 1.0 GB. Es wird nächsten Monat zurückgesetzt.');

  // Share with no options: nulls; the result carries the link and a mail link.
  await page.click('#cloud-entries .cl-row:nth-child(3) .dots');
  await page.click('.row-menu-item:nth-child(2)');
  await page.waitForSelector('#cloud-share-form:not(.hidden)');
  assert.equal(await page.$eval('#cloud-share-expiry', (s) => s.value), '604800');
  await page.selectOption('#cloud-share-expiry', '0');
  await page.click('#cloud-share-create');
  await page.waitForSelector('#cloud-share-result:not(.hidden)');
  assert.deepEqual(calls.of('/api/cloud/share'), [{ path: 'a.txt', dir: false, password: null, expiresSecs: null, maxDownloads: null }]);
  assert.equal(await page.$eval('#cloud-share-url', (n) => n.value), 'https://hub.test/s/t9');
  assert.match(await page.$eval('#cloud-share-email', (n) => n.href), /^mailto:\?subject=.*&body=.*https%3A%2F%2Fhub\.test%2Fs%2Ft9/);
  await page.click('#cloud-share-close');
  await page.click('#cloud-entries .cl-row:nth-child(2) .dots');
  await page.click('.row-menu-item:nth-child(2)');
  await page.fill('#cloud-share-password', 'pw 1');
  await page.selectOption('#cloud-share-expiry', '3600');
  await page.fill('#cloud-share-maxdl', '3');
  await page.click('#cloud-share-create');
  await h.eventually(() => calls.of('/api/cloud/share').length === 2, 5000, 'second share');
  assert.deepEqual(calls.of('/api/cloud/share')[1], { path: 'docs', dir: true, password: 'pw 1', expiresSecs: 3600, maxDownloads: 3 });
  await page.click('#cloud-share-close');

  // The share list: the count includes revoked links; revoked ones hide until asked for.
  await page.click('#cloud-tab-shares');
  await page.waitForSelector('#cloud-shares:not(.hidden)');
  assert.equal(await text(page, '#cloud-tab-shares'), 'Geteilte Links (3)');
  const shown = await page.$$eval('#cloud-shares-list .sh-row', (rs) => rs.map((r) => Array.from(r.children).slice(1, 4).map((c) => c.textContent)));
  assert.equal(shown.length, 2);
  assert.deepEqual(shown[0], ['🔒', '1 / 5 Downloads', await page.evaluate(() => t('cloud.share_expires_in', { d: '1h' }))]);
  assert.equal(shown[1][2], await page.evaluate(() => t('cloud.share_expired')));
  await page.check('#cloud-show-revoked');
  await page.waitForFunction(() => document.querySelectorAll('#cloud-shares-list .sh-row').length === 3);
  assert.equal(await page.$$eval('#cloud-shares-list img', (x) => x.length), 0);
  await page.click('#cloud-shares-list .sh-row:nth-child(4) .dots');
  assert.deepEqual(await page.$$eval('.row-menu-item', (x) => x.map((n) => n.textContent)), [await page.evaluate(() => t('cloud.copy'))], 'a revoked link offers only Copy');
  await page.keyboard.press('Escape');

  // Edit: untouched fields are not sent; a negative limit is "unlimited"; remove password wins.
  const edit = async () => {
    await page.click('#cloud-shares-list .sh-row:nth-child(2) .dots');
    await page.click('.row-menu-item:nth-child(3)');
    await page.waitForSelector('#cloud-share-edit:not(.hidden)');
  };
  await edit();
  assert.equal(await visible(page, '#cloud-edit-removepass-row'), true);
  await page.click('#cloud-share-edit-save');
  await edit();
  await page.fill('#cloud-edit-maxdl', '-3');
  await page.fill('#cloud-edit-password', 'new');
  await page.check('#cloud-edit-removepass');
  assert.equal(await page.isDisabled('#cloud-edit-password'), true);
  await page.selectOption('#cloud-edit-expiry', '0');
  await page.click('#cloud-share-edit-save');
  await h.eventually(() => calls.of('/api/cloud/share-update').length === 2, 5000, 'updates');
  assert.deepEqual(calls.of('/api/cloud/share-update'), [{ token: 't1' }, { token: 't1', expiresSecs: 0, maxDownloads: 0, password: '' }]);
  await page.click('#cloud-shares-list .sh-row:nth-child(2) .dots');
  await page.click('.row-menu-item.danger');
  await h.eventually(() => calls.of('/api/cloud/share-revoke').length === 1, 5000, 'revoke');
  assert.deepEqual(calls.of('/api/cloud/share-revoke'), [{ token: 't1' }]);
  await h.shot(page, 'cloud-shares-de-dark');

  // The speed test narrates each phase from the events stream, then shows the stored record.
  await page.click('#cloud-tab-files');
  await page.click('#cloud-speedtest');
  await page.waitForSelector('#st-modal:not(.hidden)');
  assert.equal(await page.isDisabled('#cloud-speedtest'), true);
  for (const phase of ['up1', 'upn', 'dn1', 'dnn', 'quic']) {
    await page.evaluate((p) => dispatchFrame({ kind: 'Progress', transferId: 'cloud-speedtest', role: 'cloud', state: 'cloudStPhase', fileName: p }), phase);
    const key = { up1: 'cloud.st_phase_up1', upn: 'cloud.st_phase_upn', dn1: 'cloud.st_phase_dn1', dnn: 'cloud.st_phase_dnn', quic: 'cloud.st_phase_quic' }[phase];
    assert.equal(await text(page, '#st-status-text'), await page.evaluate((k) => t(k, { n: 4 }), key));
  }
  await h.eventually(() => release, 5000, 'speed test request');
  record = { at: now() - 23 * 3600, mb: 8, parallel: 4, parallelDown: 4e7, parallelUp: 3e7, protocol: 'HTTPS · HTTP/1.1 [http1]', quicUp: null, singleDown: 2e7, singleUp: 1e7 };
  release({ downRatio: 2, httpMode: 'http1', mb: 8, ok: true, parallel: 4, parallelDown: 4e7, parallelUp: 3e7, protocol: 'HTTPS · HTTP/1.1 [http1]', quicUp: null, singleDown: 2e7, singleUp: 1e7, stored: true, upRatio: 3 });
  await page.waitForFunction(() => document.querySelector('#st-triple-head').textContent !== '');
  await page.waitForFunction(() => !document.querySelector('#cloud-st-forget').classList.contains('hidden'));
  assert.equal(await page.isDisabled('#cloud-speedtest'), false);
  assert.equal(await text(page, '#cloud-st-record'), await page.evaluate(() => t('cloud.st_record', {
    ago: t('cloud.ago_hours', { n: 23 }), proto: 'HTTPS · HTTP/1.1 [http1]', one: fmtSpeed(1e7), n: 4, many: fmtSpeed(3e7), quic: t('cloud.st_not_measured'),
  }) + ' '));
  await h.shot(page, 'cloud-speedtest-de-dark');
  await page.click('#st-btn');
  await page.click('#cloud-st-forget');
  await page.waitForSelector('#cloud-st-forget', { state: 'hidden' });
  assert.equal(await text(page, '#cloud-st-record'), await page.evaluate(() => t('cloud.st_record_none')));
  assert.deepEqual(page.consoleErrors, []);
});

test('nCloud: upload lane switch and HTTPS lane list are views of the settings', async () => {
  const { page, calls } = await cloudPage({}, {
    '/api/cloud/status': status(),
    '/api/cloud/list': { entries: [], ok: true, path: '' },
    '/api/cloud/shares': { ok: true, shares: [] },
  });
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  assert.equal(await text(page, '#cloud-entries'), 'This folder is empty.');
  assert.equal(await page.$eval('#cloud-http-mode', (s) => s.value), 'http1');
  assert.equal(await page.getAttribute('#cloud-lane-https', 'aria-checked'), 'true');
  await page.focus('#cloud-lane-https');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getAttribute('#cloud-lane-quic', 'aria-checked'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cloud-lane-quic');
  await page.selectOption('#cloud-http-mode', 'auto');
  await h.eventually(async () => {
    const r = await h.api(daemon, 'GET', '/api/settings');
    const s = JSON.parse(r.text);
    return s.cloud_quic === true && s.cloud_http_mode === 'auto';
  }, 5000, 'settings saved');
  assert.ok(calls.of('/api/cloud/status').length >= 2, 'the lane change refreshes the status');
  await page.reload();
  await h.waitReady(page);
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-pivot:not(.hidden)');
  assert.equal(await page.$eval('#cloud-http-mode', (s) => s.value), 'auto');
  assert.equal(await page.getAttribute('#cloud-lane-quic', 'aria-checked'), 'true');

  // A language switch redraws the listing, the tab label and the measurement line.
  await page.waitForSelector('#cloud-browser:not(.hidden)');
  await page.evaluate(() => { const s = document.querySelector('#set-language'); s.value = 'sv'; s.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => document.querySelector('#cloud-entries').textContent === 'Den här mappen är tom.');
  assert.equal(await text(page, '#cloud-tab-shares'), await page.evaluate(() => t('cloud.shared_links_count', { n: 0 })));
  assert.equal(await text(page, '#cloud-st-record'), await page.evaluate(() => t('cloud.st_record_none')));
  assert.notEqual(await text(page, '#cloud-st-record'), 'No measurement stored for this server yet — run the Speedtest; its result steers the next uploads.');
});
