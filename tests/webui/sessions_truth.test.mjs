// Sessions as they really are, whatever page looks at them: an ended session stays ended after a
// reload, a reload or a second tab during hosting and receiving shows the session's real state
// (files, their states, progress, route), the sender hears how each receiver's session went, a
// code nobody hosts says so, and a Pause button that stays where the user aims while the file
// moves. Two daemons of two users at the level "paranoid" on one hub, and the command line.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a'), p.startPeer(hub, 'b')]);
const ctxA = await h.openPage(browser, a);
const ctxB = await h.openPage(browser, b);
let pageA = ctxA.page;
let pageB = ctxB.page;
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'small.bin': 200 * 1024, 'big.bin': 48 * 1024 * 1024 });

// Transfers paced by the sender's speed limit (Mbit/s), so that there is time to look.
async function hostPaced(page, d, files, mbps) {
  // What an earlier test left in the basket goes first: each test hosts only its own files.
  await page.click('#tab-host');
  if (await page.isVisible('#dz-clear')) await page.click('#dz-clear');
  await page.evaluate((v) => { document.getElementById('send-bandwidth').value = String(v); }, mbps);
  return p.hostFromPage(page, d, { files });
}

async function stopHosting(page) {
  await page.click('#tab-host');
  await page.click('#send-button');
  await page.click('.modal-overlay .primary');
  await page.waitForSelector('#host-live', { state: 'hidden' });
}

async function disconnect(page) {
  await page.click('#tab-client');
  await page.click('#recv-button');
  await page.click('.modal-overlay .primary');
  await page.waitForSelector('#recv-live', { state: 'hidden' });
}

// What a page shows of its receive session: each row's name and state, the status line's kind,
// the route chip.
function receiveView(page) {
  return page.evaluate(() => ({
    live: !document.getElementById('recv-live').classList.contains('hidden'),
    button: document.getElementById('recv-button').textContent,
    rows: [...document.querySelectorAll('#file-list .file-row')].map((r) => {
      const act = r.querySelector('.file-act');
      const state = act.classList.contains('done') ? 'saved'
        : act.querySelector('button') ? act.querySelector('button').textContent : act.textContent;
      return [r.querySelector('.file-name').textContent, state];
    }),
    path: document.getElementById('recv-path').classList.contains('hidden') ? '' : document.getElementById('recv-path').textContent,
  }));
}

function hostView(page) {
  return page.evaluate(() => ({
    live: !document.getElementById('host-live').classList.contains('hidden'),
    button: document.getElementById('send-button').textContent,
    code: document.getElementById('send-code').textContent.trim(),
    files: [...document.querySelectorAll('#host-file-list .file-name')].map((n) => n.textContent),
    path: document.getElementById('host-path').classList.contains('hidden') ? '' : document.getElementById('host-path').textContent,
  }));
}

async function reload(page) {
  await page.reload();
  await h.waitReady(page);
}

test('a session stopped on its page does not come back on a reload: hosting, and a join nobody answered', async () => {
  await p.hostFromPage(pageA, a, { files: [path.join(src, 'small.bin')] });
  await stopHosting(pageA);
  await p.joinFromPage(pageB, b, 'NOBODYHOSTS' + process.pid + 'ABCDEFGHIJKLMNOPQRSTU', path.join(b.env.HOME, 'Downloads', 'nobody'));
  await disconnect(pageB);
  for (const page of [pageA, pageB]) {
    await reload(page);
    // Events of the ended sessions have had time to arrive (replay and live).
    await page.waitForTimeout(1500);
  }
  const host = await hostView(pageA);
  assert.equal(host.live, false, 'no host session is taken up');
  assert.equal(host.button, await pageA.evaluate(() => t('lan.send')));
  const recv = await receiveView(pageB);
  assert.equal(recv.live, false, 'no receive session is taken up');
  assert.equal(recv.button, await pageB.evaluate(() => t('lan.receive')));
  for (const page of [pageA, pageB]) {
    assert.equal(await page.textContent('#sb-state'), await page.evaluate(() => t('statusbar.idle')));
  }
  await h.shot(pageA, 'truth-after-stop-reload');
});

test('a code nobody hosts: after a few seconds the page says no sender is there, what to check, and the time left', async () => {
  // A pairing code typed in groups with dashes (and digits it does not use): in neither form made here.
  await p.joinFromPage(pageB, b, 'EMPTY-ROOM-' + process.pid + '-ABCDEFGHIJKLMNOPQRSTUVW', path.join(b.env.HOME, 'Downloads', 'empty'));
  const text = await pageB.waitForFunction(() => {
    const s = document.getElementById('recv-status').textContent;
    return s.startsWith(t('client.no_sender_yet', { left: '' }).split(' ')[0]) && s;
  }, null, { timeout: 8000 }).then((v) => v.jsonValue());
  assert.match(text, /check/);
  assert.match(text, /\b9:[0-5]\d\b/, 'the wait left of the ten minutes: ' + text);
  assert.ok(text.endsWith(await pageB.evaluate(() => t('client.code_not_made'))), 'what the made codes refuse: ' + text);
  // No sender, nothing to measure: the peer speed test is not offered.
  assert.equal(await pageB.isDisabled('#recv-speedtest'), true, 'Speedtest offered with no sender');
  await h.shot(pageB, 'truth-no-sender');
  await disconnect(pageB);
});

test('a reload and a second tab, while hosting and receiving and after, show the session as the first tab does', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'small.bin'), path.join(src, 'big.bin')], 60);
  const out = path.join(b.env.HOME, 'Downloads', 'truth');
  await p.joinFromPage(pageB, b, code, out);
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  // The small file is saved, the big one moves.
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 30000 })
    .catch(async (e) => {
      e.message += '\nreceiving: ' + await pageB.textContent('#file-list') + ' | ' + await pageB.textContent('#recv-status') +
        '\nhosting: ' + await pageA.textContent('#host-file-list') + ' | ' + await pageA.textContent('#host-status');
      throw e;
    });
  await pageB.waitForFunction(() => /%| of 2 files/.test(document.getElementById('recv-status').textContent));
  const secondB = await ctxB.context.newPage();
  await secondB.goto(b.entryUrl);
  await h.waitReady(secondB);
  await secondB.click('#tab-client');
  const secondA = await ctxA.context.newPage();
  await secondA.goto(a.entryUrl);
  await h.waitReady(secondA);
  await secondA.click('#tab-host');
  await reload(pageB);
  await pageB.click('#tab-client');
  for (const page of [pageB, secondB]) {
    await page.waitForFunction(() => document.querySelectorAll('#file-list .file-row').length === 2, null, { timeout: 10000 });
    await page.waitForFunction(() => /%| of 2 files/.test(document.getElementById('recv-status').textContent), null, { timeout: 10000 });
  }
  const views = await Promise.all([pageB, secondB].map(receiveView));
  for (const v of views) {
    assert.equal(v.live, true);
    assert.deepEqual(v.rows.map((r) => r[0]), ['small.bin', 'big.bin']);
    assert.equal(v.rows[0][1], 'saved');
    assert.equal(v.rows[1][1], await pageB.evaluate(() => t('web.btn_pause')), 'the big file is being received: ' + JSON.stringify(v));
    assert.notEqual(v.path, '');
  }
  assert.deepEqual(views[0], views[1]);
  await h.shot(secondB, 'truth-second-tab-receiving');
  // The host's pages: the same code, files and route in both.
  await reload(pageA);
  await pageA.click('#tab-host');
  for (const page of [pageA, secondA]) {
    await page.waitForFunction(() => document.querySelectorAll('#host-file-list .file-row').length === 2, null, { timeout: 10000 });
    await page.waitForFunction(() => !document.getElementById('host-path').classList.contains('hidden'), null, { timeout: 10000 });
  }
  const hosts = await Promise.all([pageA, secondA].map(hostView));
  assert.equal(hosts[0].code, code);
  assert.deepEqual(hosts[0], hosts[1]);
  await h.shot(secondA, 'truth-second-tab-hosting');
  // After both: every tab shows both files saved, the host that it delivered them.
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 2, null, { timeout: 60000 });
  await secondB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 2, null, { timeout: 10000 });
  const third = await ctxB.context.newPage();
  await third.goto(b.entryUrl);
  await h.waitReady(third);
  await third.click('#tab-client');
  await third.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 2, null, { timeout: 10000 });
  const done = await Promise.all([pageB, secondB, third].map(receiveView));
  assert.deepEqual(done[1], done[0]);
  assert.deepEqual(done[2], done[0]);
  // A saved row tells its size and rate.
  const saved = await third.$$eval('#file-list .file-act.done', (n) => n.map((x) => x.textContent));
  for (const text of saved) assert.match(text, /·.*·/, text);
  for (const page of [pageA, secondA]) {
    await page.waitForFunction(() => document.getElementById('host-status').textContent.includes(t('host.delivered', { n: 2, size: '', rate: '' }).split(' ')[0]), null, { timeout: 15000 });
  }
  await h.shot(third, 'truth-third-tab-after');
  await h.shot(secondA, 'truth-host-after');
  for (const page of [secondA, secondB, third]) await page.close();
  pageA = ctxA.page;
  pageB = ctxB.page;
  await disconnect(pageB);
  await stopHosting(pageA);
});

test('the Pause button stays where the user aims while the file moves; the focus stays after the SAS answer and Download all', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'big.bin')], 40);
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'pause'));
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  const focused = () => pageB.evaluate(() => document.activeElement && document.activeElement !== document.body
    ? document.activeElement.id || document.activeElement.textContent : '');
  assert.notEqual(await focused(), '', 'after the SAS answer the focus is on a control of the page');
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.focus('#recv-download-all');
  await pageB.keyboard.press('Enter');
  await pageB.waitForSelector('#file-list button:text("Pause")');
  assert.notEqual(await focused(), '', 'after Download all the focus is on a control of the page');
  for (let press = 0; press < 4; press++) {
    await pageB.waitForFunction(() => /\d+%/.test(document.querySelector('#file-list .file-act').textContent), null, { timeout: 20000 });
    const pause = await pageB.$('#file-list button:text("Pause")');
    // Progress comes four times a second: the button the user aimed at is still the one there.
    await pageB.waitForTimeout(800);
    assert.equal(await pause.evaluate((n) => n.isConnected), true, 'press ' + press + ': the Pause button was built again');
    await pause.click({ timeout: 2000 });
    await pageB.waitForSelector('#file-list button:text("Resume")', { timeout: 3000 });
    await pageB.click('#file-list button:text("Resume")');
  }
  await h.shot(pageB, 'truth-pause');
  await disconnect(pageB);
  await stopHosting(pageA);
});

test('the sender hears how each receiver\'s session went: delivered (what and how fast), the code refused, the receiver left', async () => {
  const cli = p.cliUser(hub, 'cli');
  await hostPaced(pageA, a, [path.join(src, 'small.bin')], 0);
  const code = (await pageA.textContent('#send-code')).trim();
  const hostStatus = () => pageA.textContent('#host-status');
  const waitStatus = (key, params) => pageA.waitForFunction(([k, prm]) => {
    const s = document.getElementById('host-status').textContent;
    return s.startsWith(t(k, prm)) && s.endsWith(t('host.waiting_next'));
  }, [key, params], { timeout: 15000 }).catch(async (e) => {
    // The reporter prints the stack, which holds the message as it was thrown.
    throw new Error(e.message + '\nhost status: ' + await hostStatus() + '\nwaited for: ' + key);
  });

  // Delivered to the command line, which then ends its session.
  const recv = p.spawnNilvo(cli, ['recv', '--code', code, '--out', path.join(cli.dir, 'got'), '--wait', '120']);
  await Promise.all([p.answerSas(pageA, true), recv.answerSas(true)]);
  assert.deepEqual(await recv.wait(120000, 'nilvo recv'), { status: 0, signal: null }, recv.stderr);
  await pageA.waitForFunction(() => document.getElementById('host-status').textContent.endsWith(t('host.waiting_next')), null, { timeout: 10000 });
  const delivered = await hostStatus();
  assert.match(delivered, /^Delivered 1 file\(s\) · 204\.8 KB · avg .+\/s · waiting for the next receiver$/, delivered);
  // The status bar rests: waiting, no rate, no code to verify.
  assert.equal(await pageA.textContent('#sb-state'), await pageA.evaluate(() => t('web.waiting_receivers')));
  assert.equal(await pageA.textContent('#sb-rates'), '');
  assert.equal(await pageA.isVisible('#sb-sas'), false);
  await h.shot(pageA, 'truth-host-delivered');
  // Activity says so too: the host delivered, it is not only waiting.
  await pageA.click('#tab-activity');
  await pageA.waitForFunction((d) => document.getElementById('act-p2p-state').textContent === d, delivered, { timeout: 5000 })
    .catch(async (e) => { throw new Error(e.message + '\nActivity: ' + await pageA.textContent('#act-p2p-state')); });
  await h.shot(pageA, 'truth-activity-delivered');
  await pageA.click('#tab-host');

  // The code refused on the receiving side.
  const refusing = p.spawnNilvo(cli, ['recv', '--code', code, '--out', path.join(cli.dir, 'refused'), '--wait', '120']);
  await Promise.all([p.answerSas(pageA, true, 15000).catch(() => {}), refusing.answerSas(false)]);
  await refusing.wait(60000, 'nilvo recv (refused)');
  await waitStatus('host.receiver_rejected_sas');
  await h.shot(pageA, 'truth-host-refused');

  // A receiver that leaves before taking anything.
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'left'));
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await disconnect(pageB);
  await waitStatus('host.receiver_left');
  assert.deepEqual(pageA.consoleErrors, []);
  assert.deepEqual(pageB.consoleErrors, []);
  await stopHosting(pageA);
});

test('a receiving page that stops mid-file while more files are asked: the sender reads that the receiver left', async () => {
  // The big file first, paced: the stop comes while it moves and the small one is still asked.
  const code = await hostPaced(pageA, a, [path.join(src, 'big.bin'), path.join(src, 'small.bin')], 40);
  const texts = {
    de: 'Der Empfänger ist gegangen, ohne eine Datei zu übernehmen · warte auf den nächsten Empfänger',
    en: 'The receiver left without taking a file · waiting for the next receiver',
  };
  for (const [lang, want] of Object.entries(texts)) {
    await pageA.evaluate(async (l) => { await setLanguage(l); applyI18n(document); rerenderDynamic(); }, lang);
    await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'stopped-' + lang));
    await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
    await pageB.waitForSelector('#recv-download-all:not([disabled])');
    await pageB.click('#recv-download-all');
    await pageB.waitForFunction(() => /[1-9]\d*%/.test(document.querySelector('#file-list .file-act').textContent), null, { timeout: 20000 });
    await disconnect(pageB);
    await pageA.waitForFunction((w) => document.getElementById('host-status').textContent === w, want, { timeout: 15000 })
      .catch(async (e) => { throw new Error(e.message + '\n' + lang + ' host status: ' + await pageA.textContent('#host-status')); });
    await h.shot(pageA, 'truth-host-receiver-stopped-' + lang);
  }
  assert.deepEqual(pageA.consoleErrors, []);
  assert.deepEqual(pageB.consoleErrors, []);
  await stopHosting(pageA);
});

test('a paranoid receiver is asked the security code on every join, a re-join of the same host included', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'small.bin')], 0);
  for (const round of [1, 2]) {
    await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'rejoin' + round));
    // Both sides ask, each join: the receiver's question does not wait for anything of the first.
    const [codeA, codeB] = await Promise.all([p.answerSas(pageA, true, 20000), p.answerSas(pageB, true, 20000)]);
    assert.equal(codeA, codeB, 'join ' + round + ': the two pages show one code');
    await pageB.waitForSelector('#recv-download-all:not([disabled])');
    await disconnect(pageB);
  }
  await stopHosting(pageA);
});

test('the sender refusing the security code: the receiving page reads that the sender refused it, asked or not yet answered', async () => {
  const code = await hostPaced(pageA, a, [path.join(src, 'small.bin')], 0);
  const refusedText = () => pageB.evaluate(() => t('web.error_prefix', { msg: t('web.err_sender_refused_code') }));
  for (const receiverFirst of [true, false]) {
    await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'refused-' + receiverFirst));
    if (receiverFirst) {
      await p.answerSas(pageB, true);
      await p.answerSas(pageA, false);
    } else {
      // The receiver's own question is still open when the sender says no: it goes away.
      await pageB.waitForSelector('.modal-overlay[id^="sas-ov-"]');
      await p.answerSas(pageA, false);
      await pageB.waitForSelector('.modal-overlay[id^="sas-ov-"]', { state: 'detached', timeout: 10000 });
    }
    const want = await refusedText();
    await pageB.waitForFunction((w) => document.getElementById('recv-status').textContent === w, want, { timeout: 10000 })
      .catch(async (e) => { throw new Error(e.message + '\nreceiver status: ' + await pageB.textContent('#recv-status')); });
    // The host says it was its own refusal, and waits for the right receiver.
    await pageA.waitForFunction(() => document.getElementById('host-status').textContent.startsWith(t('host.you_refused_code')),
      null, { timeout: 10000 });
    await h.shot(pageB, 'truth-sender-refused-' + (receiverFirst ? 'after' : 'while-asking'));
  }
  await h.shot(pageA, 'truth-host-you-refused');
  assert.deepEqual(pageB.consoleErrors, []);
  await stopHosting(pageA);
});
