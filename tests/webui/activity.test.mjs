// The Activity page, the live indicators, the notification rule and the speed-test window on a
// real daemon. The transfer sessions' own routes and events come from the session views, so
// here a session is set up the way those views record it and its events go through the page's
// own dispatch; storage progress and the peer-probe routes are answered by the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon();

async function freshPage(opts = {}) {
  const { page, context } = await h.openPage(browser, daemon, opts);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  return { page, context };
}

const frame = (over) => Object.assign({
  kind: 'Progress', transferId: 'h1', role: 'sending', state: 'transferring', fileName: 'movie.mkv',
  totalBytes: 2000, transferBytes: 1000, totalChunks: 0, doneChunks: 0, bytesPerSec: 12500000, relayLimited: false,
}, over);

test('Activity: empty state, a running session with its telemetry and badges, the recent card, storage rows', async () => {
  const { page } = await freshPage({ colorScheme: 'light' });
  const s3 = { transfers: [] };
  await page.route('**/api/s3/progress', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(s3) }));
  const cancels = [];
  await page.route('**/api/s3/cancel', (route) => { cancels.push(JSON.parse(route.request().postData())); route.fulfill({ status: 200, body: '{}' }); });
  await page.route('**/api/host/files', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ files: [{ index: 0, id: 'a', name: 'movie.mkv', relPath: '', size: 2000 }, { index: 1, id: 'b', name: 'x.bin', relPath: 'dir/x.bin', size: 5, hashing: true }] }),
  }));

  await page.keyboard.press('Alt+6');
  await page.waitForSelector('#act-empty:not(.hidden)');
  assert.equal(await page.isVisible('#act-p2p'), false);
  await page.click('#act-goto-send');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'host');

  await page.evaluate(() => { SESSIONS.host = { transferId: 'h1', code: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', last: null }; });
  const receivers = [{ tag: 'ROOM', sas: '<b>anna</b>', relayed: false, frac: 0.5, bytesPerSec: 1000 },
    { tag: 'ben', sas: '', relayed: true, frac: 0.2, bytesPerSec: 500 }, { tag: 'cem', sas: '', relayed: false, frac: 0, bytesPerSec: 0 }];
  // The live indicators are drawn at the page's next frame.
  await page.evaluate((f) => { dispatchFrame(f); return new Promise((done) => { requestAnimationFrame(() => done()); setTimeout(done, 150); }); },
    // The session began 65 s ago; its current step (this receiver's file) only 2 s ago.
    frame({ receivers, links: [{ name: 'eth0', bytesPerSec: 1e6 }], elapsedMs: 2000, startedAtMs: Date.now() - 65000, path: 'ice', bottleneck: 'dest-disk' }));
  assert.equal(await page.$eval('#tab-host', (n) => n.classList.contains('live')), true);
  assert.equal(await page.textContent('#tab-host-badge'), '3');
  assert.equal(await page.isVisible('#tab-host-badge'), true);
  await page.click('#tab-client');
  assert.equal(await page.textContent('#recv-live-strip-text'), 'Send session running · 50% · 12.5 MB/s (100 Mbps)');
  await page.click('#recv-live-strip-go');
  await page.waitForSelector('#act-p2p:not(.hidden)');
  assert.equal(await page.isVisible('#act-empty'), false);
  assert.equal(await page.textContent('#act-p2p-title'), 'Sending files');
  assert.equal(await page.textContent('#act-p2p-code'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ');
  assert.equal(await page.textContent('#act-stop'), 'Stop hosting');
  assert.equal(await page.$eval('#act-p2p-bar', (n) => n.value), 500);
  assert.equal(await page.textContent('#act-p2p-file'), 'Transferring: movie.mkv');
  assert.match(await page.textContent('#act-p2p-meta'), /Started 1m ago$/);
  assert.equal(await page.textContent('#act-p2p-bn'), 'Likely bottleneck: ' + await page.evaluate(() => t('bn.dest-disk')));
  assert.notEqual(await page.textContent('#act-p2p-state'), 'Idle', 'the state line follows the session');
  // Another user's text goes in as text.
  assert.equal(await page.$$eval('#act-p2p-receivers b', (n) => n.length), 0);
  assert.match(await page.textContent('#act-p2p-receivers .host-receiver-row'), /^#1Security code <b>anna<\/b>50% · /);
  await page.waitForFunction(() => document.querySelectorAll('#act-files .act-file-row').length === 2);
  assert.deepEqual(await page.$$eval('#act-files .act-file-row', (rows) => rows.map((r) => r.textContent)),
    ['movie.mkv2.0 KB', 'dir/x.binhashing…']);

  // A storage transfer shows with its cancel link; a finished one disappears.
  s3.transfers = [{ id: 7, active: true, uploading: true, label: 'bucket/<i>a</i>.bin', done: 500, total: 1000, bytesPerSec: 2000 },
    { id: 8, active: false, uploading: false, label: 'old', done: 1, total: 1, bytesPerSec: 0 }];
  await page.waitForSelector('#act-s3:not(.hidden)');
  assert.deepEqual(await page.$$eval('#act-s3-list .s3-xfer .s3-prog-label', (ns) => ns.map((n) => n.textContent)), ['⬆ bucket/<i>a</i>.bin']);
  assert.equal(await page.textContent('#act-s3-list .s3-prog-text'), '500 B / 1.0 KB');
  assert.equal(await page.textContent('#act-s3-list .s3-prog-rate'), '2.0 KB/s');
  await h.shot(page, 'activity-light');
  await page.click('#act-s3-list .link');
  await h.eventually(() => cancels.length === 1, 5000, 'cancel');
  assert.deepEqual(cancels[0], { id: 7 });
  s3.transfers = [];

  // The session ends: the recent card stays until dismissed, then the empty state.
  await page.evaluate(() => { SESSIONS.host = null; syncLiveIndicators(); });
  await page.waitForFunction(() => document.getElementById('act-stop').textContent === 'Dismiss');
  assert.equal(await page.isVisible('#act-p2p-bar'), false);
  assert.equal(await page.isVisible('#act-empty'), false);
  await page.click('#act-stop');
  await page.waitForSelector('#act-empty:not(.hidden)');
  assert.equal(await page.$eval('#tab-host', (n) => n.classList.contains('live')), false);

  // A receive session taken up after a reload (the code field empty): its code from its events,
  // its age from its start, its saved rows with size and rate as the Receive tab shows them.
  await page.evaluate(() => {
    document.getElementById('recv-code').value = '';
    SESSIONS.client = { transferId: 'c9', code: '', last: null, pending: [], states: { 0: 'done', 1: 'downloading' },
      catalog: [{ index: 0, name: 'a.bin', size: 2e6, savedSize: 2e6, savedRate: 5e6 }, { index: 1, name: 'b.bin', size: 10, pct: 40 }] };
  });
  await page.evaluate((f) => dispatchFrame(f), frame({ transferId: 'c9', role: 'receiver', state: 'connected', code: 'RECEIVECODEABCDEFGHIJKLMNOP',
    startedAtMs: Date.now() - 40000, path: 'ice' }));
  await page.waitForFunction(() => document.querySelectorAll('#act-files .act-file-row').length === 2);
  assert.equal(await page.textContent('#act-p2p-code'), 'RECEIVECODEABCDEFGHIJKLMNOP');
  assert.match(await page.textContent('#act-p2p-meta'), /Started 40s ago$/);
  assert.deepEqual(await page.$$eval('#act-files .act-file-row', (rows) => rows.map((r) => r.textContent)),
    ['a.bin' + await page.evaluate(() => t('web.saved_stats', { size: fmtBytes(2e6), rate: fmtRate(5e6) })), 'b.bin40%']);
  await h.shot(page, 'activity-receive-light');
  assert.deepEqual(page.consoleErrors, []);
});

test('an error of a session raises a popup only while its page is not in front', async () => {
  const { page } = await freshPage();
  await page.evaluate(() => { SESSIONS.client = { transferId: 'c1', last: null, catalog: [], states: {}, pending: [], connected: true }; });
  await page.click('#tab-client');
  await page.evaluate((f) => dispatchFrame(f), frame({ transferId: 'c1', role: 'receiving', state: 'error', error: 'peer went away' }));
  assert.equal(await page.$$eval('#notif-stack .notif-card', (n) => n.length), 0);
  assert.equal(await page.evaluate(() => SESSIONS.client), null, 'an error ends the receiving session');
  await page.evaluate(() => { SESSIONS.client = { transferId: 'c1', last: null, catalog: [], states: {}, pending: [], connected: true }; });
  await page.click('#tab-speedtest');
  await page.evaluate((f) => dispatchFrame(f), frame({ transferId: 'c1', role: 'receiving', state: 'error', error: 'peer went away' }));
  assert.equal(await page.$$eval('#notif-stack .notif-card', (n) => n.length), 1);
  assert.match(await page.textContent('#notif-stack .notif-card strong'), /^Receiving files$/);
  await page.click('#notif-stack .notif-card');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'client');
});

test('the speed-test window: peer probe samples, a failed result, Escape cancels once; the nCloud dials share a scale', async () => {
  const { page } = await freshPage();
  const calls = [];
  for (const route of ['/api/speedtest', '/api/speedtest/cancel']) {
    await page.route('**' + route, (r) => { calls.push(route); r.fulfill({ status: 200, body: '' }); });
  }
  await page.route('**/api/speedtest/info', (r) => { calls.push('info'); r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ hostIp: '198.51.100.7', hostGeo: 'Lyon, FR', clientIp: '203.0.113.9', clientGeo: 'Kyiv, UA', rttMs: 12.4 }) }); });
  await page.evaluate(() => { SESSIONS.client = { transferId: 'c1', last: null, catalog: [], states: {}, pending: [], connected: true }; });
  await page.click('#tab-client');
  await page.evaluate(() => runSpeedtest());
  await page.waitForSelector('#st-modal:not(.hidden)');
  assert.equal(await page.textContent('#st-btn'), 'Cancel');
  assert.equal(await page.textContent('#recv-status'), 'Speed test running…');
  await page.waitForFunction(() => document.getElementById('st-ep-host').textContent === '198.51.100.7 · Lyon, FR');
  assert.equal(await page.textContent('#st-ep-rtt'), '12 ms');
  await page.evaluate((f) => dispatchFrame(f), frame({ transferId: 'c1', role: 'receiving', state: 'speedtest', bytesPerSec: 25e6 }));
  assert.equal(await page.$eval('#st-gauge', (c) => c.dataset.value), '200');
  assert.equal(await page.textContent('#recv-status'), 'Speed test running… 25.0 MB/s (200 Mbps)');
  await page.evaluate((f) => dispatchFrame(f), frame({ transferId: 'c1', role: 'receiving', state: 'speedtestResult', bytesPerSec: 0 }));
  assert.equal(await page.textContent('#st-status-text'), 'Speed test failed');
  assert.equal(await page.textContent('#recv-status'), 'Speed test failed');
  assert.equal(await page.textContent('#st-btn'), 'OK');
  await page.click('#st-btn');
  assert.equal(await page.isVisible('#st-modal'), false);
  assert.deepEqual(calls.filter((c) => c !== 'info'), ['/api/speedtest'], 'closing after a result sends nothing');

  // Escape during a probe: one cancel, the window closes, the status line returns.
  calls.length = 0;
  await page.evaluate(() => runSpeedtest());
  await page.waitForSelector('#st-modal:not(.hidden)');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#st-modal'), false);
  await h.eventually(() => calls.includes('/api/speedtest/cancel'), 5000, 'cancel');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(calls.filter((c) => c === '/api/speedtest/cancel').length, 1);
  assert.equal(await page.textContent('#recv-status'), 'Connected — pick the files to download');
  assert.equal(await page.evaluate(() => PROBE.inFlight), false);

  // nCloud form: three dials on one scale.
  const scales = await page.evaluate(() => {
    const out = [];
    for (const top of [900e6 / 8, 990e6 / 8]) {
      stModal.open('cloud');
      stModal.setPhase('upn');
      const phase = document.getElementById('st-status-text').textContent;
      stModal.finishCloud({ parallelUp: 90e6 / 8, parallelDown: top, quicUp: 10e6, singleUp: 1e6, singleDown: 2e6, parallel: 4, protocol: 'HTTP/2', mb: 64, stored: true });
      out.push([phase, ...['st-g1', 'st-g2', 'st-g3'].map((id) => document.getElementById(id).dataset.scale), document.getElementById('st-triple-head').textContent]);
      stModal.close();
    }
    return out;
  });
  assert.equal(scales[0][1], '1000');
  assert.deepEqual(scales[0].slice(1, 4), ['1000', '1000', '1000']);
  assert.deepEqual(scales[1].slice(1, 4), ['10000', '10000', '10000']);
  assert.equal(scales[0][4], 'Speedtest · 64 MiB × 4 parallel');
  assert.ok(!scales[0][0].includes('{n}'), scales[0][0]);
  await page.evaluate(() => {
    stModal.open('cloud');
    stModal.finishCloud({ parallelUp: 50e6, parallelDown: 80e6, quicUp: 60e6, singleUp: 20e6, singleDown: 30e6, parallel: 4, protocol: 'HTTP/2', mb: 64, stored: true });
  });
  // The columns in their order: HTTPS upload, QUIC upload, download, each under its own label.
  const columns = () => page.$$eval('#st-triple .st-col', (cols) => cols.map((c) => [c.querySelector('.sp-dial-label').textContent,
    c.querySelector('canvas').id, c.querySelector('.sp-value').textContent, c.querySelector('span[id^="st-p"]').textContent]));
  assert.deepEqual(await columns(), [
    ['Upload', 'st-g1', '400 Mbps', 'HTTP/2'],
    ['QUIC upload', 'st-g3', '480 Mbps', 'QUIC · UDP · BBR'],
    ['Download', 'st-g2', '640 Mbps', 'HTTP/2'],
  ]);
  await h.shot(page, 'speedtest-window-dark');
  await page.evaluate(async () => {
    stModal.close();
    await setLanguage('de'); applyI18n(document); rerenderDynamic();
    stModal.open('cloud');
    stModal.finishCloud({ parallelUp: 50e6, parallelDown: 80e6, quicUp: 60e6, singleUp: 20e6, singleDown: 30e6, parallel: 4, protocol: 'HTTP/2', mb: 64, stored: true });
  });
  assert.deepEqual((await columns()).map((c) => c[0]), await page.evaluate(() => ['cloud.st_upload', 'cloud.st_quic', 'cloud.st_download'].map((k) => t(k))));
  await h.shot(page, 'speedtest-window-de-dark');
  await page.evaluate(() => applyTheme('light'));
  await h.shot(page, 'speedtest-window-de-light');
  // On a narrow screen the three dials wrap inside the window instead of running past its edge.
  await page.setViewportSize({ width: 420, height: 900 });
  const outside = await page.evaluate(() => {
    const box = document.querySelector('#st-modal .st-window').getBoundingClientRect();
    return ['st-g1', 'st-g2', 'st-g3'].filter((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.left < box.left || r.right > box.right;
    });
  });
  assert.deepEqual(outside, []);
  await h.shot(page, 'speedtest-window-narrow-de-light');
  assert.deepEqual(page.consoleErrors, []);
});
