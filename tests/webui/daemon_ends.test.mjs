// A page whose daemon went away or was started again, and a hub that cannot be reached: what
// the page tells, and that it never shows a session as live that is not. Real daemons on a real
// hub (two users at the level "paranoid"), the first one killed and started again on its port.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();

// What a page shows of its two sessions and the daemon banner.
function pageView(page) {
  return page.evaluate(() => ({
    banner: document.getElementById('daemon-gone').classList.contains('hidden') ? '' : document.getElementById('daemon-gone-title').textContent,
    body: document.getElementById('daemon-gone-body').textContent,
    reload: !document.getElementById('daemon-gone-reload').classList.contains('hidden'),
    host: document.getElementById('host-status').textContent,
    hostShown: !document.getElementById('host-live').classList.contains('hidden'),
    recv: document.getElementById('recv-status').textContent,
    send: document.getElementById('send-button').textContent,
    speedtest: document.getElementById('host-speedtest').disabled,
    receive: document.getElementById('recv-button').textContent,
    live: ['tab-host', 'tab-client'].filter((id) => document.getElementById(id).classList.contains('live')),
    sessions: [!!SESSIONS.host, !!SESSIONS.client],
    rates: document.getElementById('sb-rates').textContent,
    rows: [...document.querySelectorAll('#file-list .file-row')].map((r) => r.querySelector('.file-act').textContent),
  }));
}

test('a daemon killed mid-transfer and started again: the banner tells which, no session stays live, the panels say they ended', async () => {
  const hub = await p.startHub();
  const [a, b] = await Promise.all([p.startPeer(hub, 'a'), p.startPeer(hub, 'b')]);
  const { page: pageA } = await h.openPage(browser, a);
  const { page: pageB } = await h.openPage(browser, b);
  // The same daemon in German at a phone's width, for the screenshots.
  const { page: narrow } = await h.openPage(browser, a, { locale: 'de-DE', colorScheme: 'light', viewport: { width: 390, height: 844 } });
  const sasA = p.acceptEverySas(pageA);
  const sasB = p.acceptEverySas(pageB);
  h.onCleanup(() => { sasA.stop(); sasB.stop(); });
  const data = h.tempDir('ends');
  const src = p.makeTree(path.join(data, 'src'), { 'to-b.bin': 64 * 1024 * 1024, 'to-a.bin': 64 * 1024 * 1024 });
  // Paced by the sender's limit (Mbit/s), so that both are mid-file when the daemon goes.
  const hostPaced = async (page, d, file) => {
    await page.click('#tab-host');
    await page.evaluate(() => { document.getElementById('send-bandwidth').value = '16'; });
    return p.hostFromPage(page, d, { files: [file] });
  };
  const toB = await hostPaced(pageA, a, path.join(src, 'to-b.bin'));
  await p.joinFromPage(pageB, b, toB, path.join(b.env.HOME, 'Downloads', 'from-a'));
  await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 120000 });
  await pageB.click('#recv-download-all');
  const toA = await hostPaced(pageB, b, path.join(src, 'to-a.bin'));
  await p.joinFromPage(pageA, a, toA, path.join(a.env.HOME, 'Downloads', 'from-b'));
  await pageA.waitForSelector('#recv-download-all:not([disabled])', { timeout: 120000 });
  await pageA.click('#recv-download-all');
  await pageA.waitForFunction(() => /^sending \d+%/.test(document.getElementById('host-status').textContent) &&
    Number((/downloading (\d+)%/.exec(document.getElementById('recv-status').textContent) || [0, 0])[1]) >= 2, null, { timeout: 60000 });
  assert.deepEqual((await pageView(pageA)).live, ['tab-host', 'tab-client']);

  // Gone: nothing answers. No session stays live; each panel says it ended, not its last figures.
  await a.stop();
  const ended = await pageA.evaluate(() => t('web.session_ended_daemon'));
  await pageA.waitForFunction(() => !document.getElementById('daemon-gone').classList.contains('hidden'), null, { timeout: 15000 });
  let seen = await pageView(pageA);
  assert.equal(seen.banner, 'nilvod has stopped');
  assert.equal(seen.reload, true);
  assert.deepEqual([seen.host, seen.recv], [ended, ended]);
  assert.equal(seen.hostShown, true, 'the panel stays, saying it ended');
  assert.equal(seen.speedtest, true, 'nothing to test with');
  assert.deepEqual([seen.send, seen.receive], ['Send', 'Receive']);
  assert.deepEqual(seen.live, []);
  assert.deepEqual(seen.sessions, [false, false]);
  assert.equal(seen.rates, '');
  assert.equal(seen.rows.length, 1);
  assert.match(seen.rows[0], /^\d+% received, kept$/, 'the file partly received stays listed as it ended');
  await pageA.click('#tab-client');
  await h.shot(pageA, 'daemon-gone-receive-en');
  // Its receiver hears that the sender is gone, and that the sender's code to receive again may
  // be a new one (a restarted sender hosts under a new code).
  await pageB.click('#tab-client');
  await pageB.waitForFunction(() => /^The sender is gone/.test(document.getElementById('recv-status').textContent), null, { timeout: 20000 });
  assert.match(await pageB.textContent('#recv-status'), /receive their code into this folder \(the same code, or the new one they give you\)/);
  await h.shot(pageB, 'daemon-gone-sender-receiver-en');

  // Started again on its port, with a new token: it answers this page with 401. The page says
  // that nilvod was restarted and how to open it again; a reload (only the daemon's refusal) is
  // not offered.
  await h.startDaemon({ dir: a.dir, env: a.env, args: ['--signal', hub.signalUrl, '--addr', '127.0.0.1:' + a.port] });
  await pageA.waitForFunction(() => document.getElementById('daemon-gone-title').textContent === t('web.daemon_restarted_title'),
    null, { timeout: 15000 });
  seen = await pageView(pageA);
  assert.equal(seen.banner, 'nilvod was restarted');
  assert.match(seen.body, /Run nilvod again/);
  assert.match(seen.body, /authorized entry point/);
  // The printed address holds no token: the page says where it is.
  assert.match(seen.body, /holds no token: put the one from the file that line names in place of its “…”/);
  assert.equal(seen.reload, false);
  assert.deepEqual([seen.host, seen.recv], [ended, ended], 'they ended when nilvod stopped');
  assert.deepEqual(seen.live, []);
  assert.deepEqual(seen.sessions, [false, false]);
  await h.shot(pageA, 'daemon-restarted-receive-en');
  await pageA.click('#tab-host');
  await h.shot(pageA, 'daemon-restarted-send-en');
  await narrow.waitForFunction(() => document.getElementById('daemon-gone-title').textContent === t('web.daemon_restarted_title'),
    null, { timeout: 15000 });
  await narrow.click('#tab-host');
  assert.equal(await narrow.textContent('#daemon-gone-title'), 'nilvod wurde neu gestartet');
  await h.shot(narrow, 'daemon-restarted-de-390');
  assert.deepEqual(pageA.consoleErrors.filter((e) => !/WebSocket/.test(e)), []);
});

test('an unreachable hub: the host says which hub cannot be reached and where to change it; the hub field takes only ws:// and wss:// addresses with a host', async () => {
  const dead = 'ws://127.0.0.1:9/ws';
  const d = await p.startPeer({ signalUrl: dead }, 'lone', { level: 'standard' });
  const data = h.tempDir('hubless');
  const src = p.makeTree(path.join(data, 'src'), { 'a.bin': 1024 });
  const { page } = await h.openPage(browser, d);
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="connection"]');
  assert.equal(await page.inputValue('#signal-url'), dead, 'the daemon\'s hub fills the field');
  await p.hostFromPage(page, d, { files: [path.join(src, 'a.bin')] });
  await page.waitForFunction(() => document.querySelector('#host-status .hub-setting'), null, { timeout: 60000 });
  const status = await page.textContent('#host-status');
  assert.ok(status.startsWith('The hub ws://127.0.0.1:9/ws cannot be reached (signal dial 127.0.0.1:9: '), status);
  assert.match(status, /Settings → Connection/);
  assert.doesNotMatch(status, /waiting for the receiver/);
  // The status bar says so (drawn at the next frame) and stays so while the host tries the room again.
  await page.waitForFunction(() => document.getElementById('sb-state').textContent === 'Hub unreachable', null, { timeout: 10000 });
  for (let i = 0; i < 6; i++) {
    assert.equal(await page.textContent('#sb-state'), 'Hub unreachable');
    await page.waitForTimeout(500);
  }
  await h.shot(page, 'hub-unreachable-send-en');
  await page.click('#host-status .hub-setting');
  await page.waitForSelector('#settings-card:not(.hidden)');
  assert.equal(await page.$eval('.set-nav-item.active', (n) => n.dataset.sec), 'connection');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'signal-url');

  // Addresses no dial could reach are refused at the field, and not saved.
  const stored = async () => JSON.parse((await h.api(d, 'GET', '/api/settings')).text).signal;
  const before = await stored();
  for (const [bad, said] of [['javascript:alert(1)', 'A hub address begins with ws:// or wss://'], ['ftp://hub.example/ws', 'A hub address begins with ws:// or wss://'],
    ['ws:///ws', 'This hub address names no usable host']]) {
    await page.fill('#signal-url', bad);
    await page.dispatchEvent('#signal-url', 'change');
    await page.waitForSelector('#signal-url-error:not(.hidden)');
    assert.ok((await page.textContent('#signal-url-error')).startsWith(said), bad);
    assert.equal(await page.getAttribute('#signal-url', 'aria-invalid'), 'true');
  }
  await h.shot(page, 'hub-field-refused-en');
  await page.waitForTimeout(300);
  assert.equal(await stored(), before, 'nothing saved');
  // Neither can a transfer be started with it.
  await page.click('#tab-client');
  await page.fill('#recv-code', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
  d.pick('folders', [data]);
  await page.click('#recv-browse');
  await page.waitForFunction((v) => document.getElementById('recv-out').value === v, data);
  await page.click('#recv-button');
  assert.match(await page.textContent('#recv-error'), /The hub address in Settings → Connection is no ws:\/\/ or wss:\/\/ address/);
  assert.equal(await page.isVisible('#recv-live'), false);
  // The daemon refuses it too, whoever asks.
  const csrf = await h.csrfOf(d);
  const refused = await h.api(d, 'POST', '/api/settings', { body: { signal: 'ftp://hub.example/ws' }, csrf });
  assert.equal(refused.status, 400);
  assert.match(refused.text, /^settings: signal: a hub address is a ws:\/\/ or wss:\/\/ URL with a host/);
  // A good address is saved and clears the error.
  await page.click('#tab-settings');
  await page.fill('#signal-url', 'wss://hub.example/ws');
  await page.dispatchEvent('#signal-url', 'change');
  assert.equal(await page.isVisible('#signal-url-error'), false);
  await h.eventually(async () => (await stored()) === 'wss://hub.example/ws', 5000, 'the hub saved');

  // The same in German, at a phone's width.
  const { page: de } = await h.openPage(browser, d, { locale: 'de-DE', colorScheme: 'light', viewport: { width: 390, height: 844 } });
  await de.click('#tab-settings');
  await de.click('.set-nav-item[data-sec="connection"]');
  await de.fill('#signal-url', 'javascript:alert(1)');
  await de.dispatchEvent('#signal-url', 'change');
  assert.match(await de.textContent('#signal-url-error'), /^Eine Hub-Adresse beginnt mit ws:\/\/ oder wss:\/\//);
  // The active tab of the narrow strip is in view.
  const inView = await de.evaluate(() => {
    const strip = document.getElementById('tabs').getBoundingClientRect();
    const tab = document.getElementById('tab-settings').getBoundingClientRect();
    return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
  });
  assert.equal(inView, true, 'the Settings tab is scrolled into the strip');
  await h.shot(de, 'hub-field-refused-de-390');
  assert.deepEqual(page.consoleErrors, []);
});
