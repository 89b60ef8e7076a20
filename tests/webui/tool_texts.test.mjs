// The machine tools as a new user meets them on a daemon that runs its own hub: the speed test
// against that hub by default, a failure named by the server that failed and set aside once
// another is chosen, the peer probe's figure and this end's address, the diagnostics line that
// counts what `nilvo diagnostics status` counts, and a sign-in on a hub that trusts no sign-in
// service. Screenshots in English and German, wide and at 390 px.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
// The hub serves speed tests (its TLS plane on a port of its own) and trusts no sign-in service.
const hub = await h.startDaemon({ env: { ...p.LOCAL_ONLY, NILVO_SPEEDTEST_TCP_ADDR: '127.0.0.1:0' }, args: ['--embed-signal', '--signal-addr', '127.0.0.1:0'] });
hub.signalUrl = (await hub.waitLine('embedded signaling on ')).slice('embedded signaling on '.length).split(' ')[0];
h.runNilvo(hub, ['config', 'set', 'security_profile', 'simple']);

async function hubPage(opts) {
  const { page } = await h.openPage(browser, hub, opts);
  await page.click('#tab-speedtest');
  await page.waitForFunction(() => document.getElementById('sp-server').options.length > 1);
  return page;
}

test('the speed test runs against the daemon\'s own hub by default; a failure names its server and goes once another is chosen', async () => {
  const page = await hubPage();
  const own = await page.evaluate(() => { const o = document.getElementById('sp-server').selectedOptions[0]; return [o.value, o.textContent]; });
  assert.match(own[0], /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(own[1], await page.evaluate((u) => t('speedtest.own_hub', { addr: u.slice('http://'.length) }), own[0]));
  await page.check('#sp-tr-https');
  await page.fill('#sp-secs', '1');
  await page.click('#sp-btn');
  await page.waitForSelector('#sp-done:not(.hidden)', { timeout: 60000 });
  assert.equal(await page.evaluate(() => SP.status.runServer), own[0]);
  await h.shot(page, 'tools-speedtest-own-hub-en');
  for (const [locale, width, name] of [['de-DE', 1280, 'tools-speedtest-own-hub-de'], ['en-US', 390, 'tools-speedtest-own-hub-390']]) {
    const other = await hubPage({ locale, viewport: { width, height: 860 } });
    await other.waitForSelector('#sp-done:not(.hidden)');
    await h.shot(other, name);
    await other.context().close();
  }
  // A server that cannot be reached: its failure names it, and goes when another is picked.
  await page.selectOption('#sp-server', '__custom');
  await page.fill('#sp-custom', 'http://127.0.0.1:9');
  await page.click('#sp-btn');
  await page.waitForSelector('#sp-error:not(.hidden)', { timeout: 30000 });
  assert.match(await page.textContent('#sp-error'), /127\.0\.0\.1:9/);
  await page.selectOption('#sp-server', own[0]);
  await page.waitForSelector('#sp-error', { state: 'hidden' });
});

test('a hub run here without a speed test is listed greyed, with how to turn its test on', async () => {
  const plain = await p.startHub();
  const addr = plain.signalUrl.replace(/^ws:\/\//, '').replace(/\/ws$/, '');
  for (const [locale, width, name] of [['en-US', 1280, 'tools-speedtest-own-off-en'], ['de-DE', 1280, 'tools-speedtest-own-off-de'], ['de-DE', 390, 'tools-speedtest-own-off-390']]) {
    const { page } = await h.openPage(browser, plain, { locale, viewport: { width, height: 860 } });
    if (await page.isVisible('#sec-chooser')) await h.answerChooser(page);
    await page.click('#tab-speedtest');
    await page.waitForFunction(() => document.getElementById('sp-server').options.length > 1);
    const first = await page.$eval('#sp-server option', (o) => [o.value, o.textContent, o.disabled]);
    const want = await page.evaluate((a) => t('speedtest.hub_no_test', { hub: t('speedtest.own_hub', { addr: a }) }), addr);
    assert.deepEqual(first, ['http://' + addr, want, true]);
    assert.notEqual(await page.inputValue('#sp-server'), first[0], 'not chosen');
    assert.equal(await page.textContent('#sp-hub-hint'), await page.evaluate(() => t('speedtest.own_hub_off')));
    assert.ok(await page.isVisible('#sp-hub-hint'));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no wider than the screen');
    await h.shot(page, name);
    if (name.endsWith('-en')) {
      // Run against it all the same (typed in): the failure is told in a sentence of its own,
      // with no list label pasted into it.
      await page.selectOption('#sp-server', '__custom');
      await page.fill('#sp-custom', 'http://' + addr);
      await page.check('#sp-tr-https');
      await page.fill('#sp-secs', '1');
      await page.click('#sp-btn');
      await page.waitForSelector('#sp-error:not(.hidden)', { timeout: 30000 });
      assert.equal(await page.textContent('#sp-error'), await page.evaluate(() => t('speedtest.own_hub_off')));
      await h.shot(page, 'tools-speedtest-own-off-failed-en');
    }
    await page.context().close();
  }
});

test('the hub in use started again with its speed test on is listed as serving within seconds', async () => {
  const plain = await p.startHub();
  const via = await p.startPeer(plain, 'via-plain', { level: 'simple' });
  const { page } = await h.openPage(browser, via);
  await page.click('#tab-speedtest');
  const root = plain.signalUrl.replace(/^ws:/, 'http:').replace(/\/ws$/, '');
  const name = await page.evaluate((a) => t('speedtest.hub_in_use', { addr: a }), root.slice('http://'.length));
  const first = () => page.$eval('#sp-server option', (o) => [o.value, o.textContent, o.disabled]);
  await page.waitForFunction((w) => document.querySelector('#sp-server option')?.textContent === w, await page.evaluate((n) => t('speedtest.hub_no_test', { hub: n }), name), { timeout: 15000 });
  // The same hub, on its port, now with its speed test.
  const port = new URL(root).port;
  await plain.stop();
  await h.startDaemon({ dir: plain.dir, env: { ...plain.env, NILVO_SPEEDTEST_TCP_ADDR: '127.0.0.1:0' }, args: ['--embed-signal', '--signal-addr', '127.0.0.1:' + port] });
  const restarted = Date.now();
  await page.waitForFunction(([v, w]) => { const o = document.querySelector('#sp-server option'); return o && o.value === v && o.textContent === w && !o.disabled; },
    [root, name], { timeout: 10000, polling: 100 }).catch(async (e) => { throw new Error(e.message + '\n' + JSON.stringify(await first())); });
  assert.ok(Date.now() - restarted < 10000);
  assert.ok(await page.isHidden('#sp-hub-hint'));
  await page.context().close();
});

test('a daemon on a hub that serves a speed test offers that hub first and tests against it', async () => {
  const via = await p.startPeer(hub, 'via', { level: 'simple' });
  const root = hub.signalUrl.replace(/^ws:/, 'http:').replace(/\/ws$/, '');
  for (const [locale, width, name] of [['en-US', 1280, 'tools-speedtest-hub-in-use-en'], ['de-DE', 1280, 'tools-speedtest-hub-in-use-de'], ['en-US', 390, 'tools-speedtest-hub-in-use-390']]) {
    const { page } = await h.openPage(browser, via, { locale, viewport: { width, height: 860 } });
    await page.click('#tab-speedtest');
    const want = await page.evaluate((a) => t('speedtest.hub_in_use', { addr: a }), root.slice('http://'.length));
    await page.waitForFunction(([v, w]) => { const o = document.getElementById('sp-server').selectedOptions[0]; return o && o.value === v && o.textContent === w; },
      [root, want], { timeout: 15000 })
      .catch(async (e) => { throw new Error(e.message + '\n' + JSON.stringify(await page.$$eval('#sp-server option', (os) => os.map((o) => [o.value, o.textContent, o.selected])))); });
    assert.ok(await page.isHidden('#sp-hub-hint'));
    if (name.endsWith('-en')) {
      await page.check('#sp-tr-https');
      await page.fill('#sp-secs', '1');
      await page.click('#sp-btn');
      await page.waitForSelector('#sp-done:not(.hidden)', { timeout: 60000 });
      assert.equal(await page.evaluate(() => SP.status.runServer), root);
    }
    await h.shot(page, name);
    await page.context().close();
  }
});

test('a failure goes once another server is chosen, and is not shown again by the next run before that run reports', async () => {
  const page = await hubPage();
  // The daemon's own hub, the first entry (the choice may be a custom server saved by a test before).
  const own = await page.$eval('#sp-server option', (o) => o.value);
  // A server that runs no speed test: said with how a hub runs one, and set aside once another is chosen.
  const plain = await p.startHub();
  await page.selectOption('#sp-server', '__custom');
  await page.fill('#sp-custom', plain.signalUrl.replace(/^ws:/, 'http:').replace(/\/ws$/, ''));
  await page.check('#sp-tr-https');
  await page.fill('#sp-secs', '1');
  await page.click('#sp-btn');
  await page.waitForSelector('#sp-error:not(.hidden)', { timeout: 30000 });
  assert.ok((await page.textContent('#sp-error')).endsWith(await page.evaluate(() => t('speedtest.how_to_serve'))), await page.textContent('#sp-error'));
  await page.selectOption('#sp-server', own);
  await page.waitForSelector('#sp-error', { state: 'hidden', timeout: 2000 });
  // The next run: until its task reports, the status still tells the last run's failure (the
  // first status after the start is that one here); it is not shown again.
  const stale = await page.evaluate(() => JSON.stringify(SP.status));
  let served = 0;
  await page.route('**/api/st/status', (r) => (served++ === 0 ? r.fulfill({ contentType: 'application/json', body: stale }) : r.continue()));
  await page.click('#sp-btn');
  await page.waitForFunction(() => SP.status && SP.status.stage === 'failed', null, { timeout: 5000 });
  assert.ok(await page.isHidden('#sp-error'), 'the last run\'s failure came back: ' + await page.textContent('#sp-error'));
  await page.waitForSelector('#sp-done:not(.hidden)', { timeout: 60000 });
  assert.ok(await page.isHidden('#sp-error'));
  await page.unroute('**/api/st/status');
  await page.context().close();
});

test('the peer probe says what its figure is, and this end\'s address', async () => {
  const [a, b] = await Promise.all([p.startPeer(hub, 'pa', { level: 'simple' }), p.startPeer(hub, 'pb', { level: 'simple' })]);
  const pageA = (await h.openPage(browser, a)).page;
  const pageB = (await h.openPage(browser, b)).page;
  const src = p.makeTree(path.join(h.tempDir('probe'), 'src'), { 'x.txt': 100 });
  const code = await p.hostFromPage(pageA, a, { files: [path.join(src, 'x.txt')] });
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'probe'));
  await pageB.waitForSelector('#recv-speedtest:not([disabled])');
  await pageB.click('#recv-speedtest');
  const best = await pageB.evaluate(() => t('speedtest.peer_best'));
  await pageB.waitForFunction((w) => document.getElementById('st-status-text').textContent === w, best, { timeout: 30000 });
  await pageB.waitForFunction(() => document.getElementById('st-ep-client').textContent !== '—', null, { timeout: 10000 });
  assert.match(await pageB.textContent('#st-ep-client'), /^\d+\.\d+\.\d+\.\d+|:/);
  // The host's address is the one its link takes (both ends are on this machine), not the
  // packet socket's stand-in.
  const here = Object.values(os.networkInterfaces()).flat().map((i) => i.address);
  const hostIp = await pageB.textContent('#st-ep-host');
  assert.ok(here.includes(hostIp), hostIp + ' is not among ' + here.join(', '));
  // All the probe moved, in how long, and the average beside the best rate.
  const figures = await pageB.textContent('#st-figures');
  const moved = await pageB.evaluate(() => t('speedtest.peer_figures', { size: fmtBytes(134217728), secs: 'S' }).split('S')[0]);
  assert.ok(figures.startsWith(moved), figures);
  assert.ok(await pageB.isVisible('#st-figures'));
  await h.shot(pageB, 'tools-peer-probe-en');
  await pageB.click('#st-btn');

  // The diagnostics line counts the stored records as the command line does, and says apart
  // the ones of this run kept in memory only (nobody is signed in: no key, nothing stored).
  const status = JSON.parse(h.runNilvo(b, ['diagnostics', 'status', '--json']).stdout.trim().split('\n').pop());
  for (const [locale, width, name] of [['en-US', 1280, 'tools-diagnostics-en'], ['de-DE', 1280, 'tools-diagnostics-de'], ['de-DE', 390, 'tools-diagnostics-390']]) {
    const { page } = await h.openPage(browser, b, { locale, viewport: { width, height: 860 } });
    await page.click('#tab-settings');
    await page.evaluate(() => refreshDiagnostics());
    await page.waitForFunction(() => lastDiagnostics && lastDiagnostics.stored !== undefined);
    const shown = await page.evaluate(() => [lastDiagnostics.stored, lastDiagnostics.unsaved, document.getElementById('set-diagnostics-summary').textContent]);
    assert.equal(shown[0], status.stored, 'one store, one count: ' + JSON.stringify(status));
    if (status.stored === 0) assert.ok(shown[2].startsWith(await page.evaluate(() => t('settings.diagnostics_empty'))), shown[2]);
    if (shown[1] > 0) assert.ok(shown[2].includes(await page.evaluate((n) => t('settings.diagnostics_unsaved', { n }), shown[1])), shown[2]);
    await page.locator('#set-diagnostics-summary').scrollIntoViewIfNeeded();
    await h.shot(page, name);
    await page.context().close();
  }
});

test('nCloud\'s sign-in on a hub that trusts no sign-in service says so, and dials nothing', async () => {
  for (const [locale, width, name] of [['en-US', 1280, 'tools-no-signin-en'], ['de-DE', 390, 'tools-no-signin-de-390']]) {
    const { page } = await h.openPage(browser, hub, { locale, viewport: { width, height: 860 } });
    await page.click('#tab-cloud');
    await page.waitForSelector('#cloud-signin-btn:visible');
    await page.click('#cloud-signin-btn');
    const want = await page.evaluate((u) => t('account.hub_no_signin', { hub: u }), hub.signalUrl);
    await page.waitForFunction((w) => Array.from(document.querySelectorAll('#notices li')).some((n) => n.textContent === w), want, { timeout: 10000 });
    await h.shot(page, name);
    await page.context().close();
  }
});
