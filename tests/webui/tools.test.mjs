// The Start page, the Speed test page and the keyboard shortcuts against a real daemon that is
// also the hub (`nilvod --embed-signal` with its speed-test service on loopback): a server speed
// test run from the page with its gauges, history and both exports, the start request's field
// rules, the hardware test card running for real, the Start page's clipboard fast path, its
// opt-out box and Alt+digit.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon({
  args: ['--embed-signal', '--signal-addr', '127.0.0.1:0'],
  env: {
    NILVO_SPEEDTEST_TCP_ADDR: '127.0.0.1:0',
    NILVO_SPEEDTEST_NAME: 'Loopback "lab" <hub>',
    NILVO_SPEEDTEST_LOCATION: 'Test Lab',
    // The public-address lookup stays on loopback, where nothing answers.
    NILVO_PUBLIC_IP_URL: 'http://127.0.0.1:9',
  },
});
const hubLine = await daemon.waitLine('embedded signaling on ');
const hubBase = 'http://' + /ws:\/\/([^/]+)\/ws/.exec(hubLine)[1];

async function freshPage(opts = {}) {
  const { page, context } = await h.openPage(browser, daemon, opts);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  return { page, context };
}

test('a server speed test runs from the page: live gauge, result, history row and both exports', async () => {
  const { page } = await freshPage({ colorScheme: 'dark' });
  await page.keyboard.press('Alt+7');
  await page.waitForSelector('#sp-card:not(.hidden)');
  await page.waitForFunction(() => document.querySelectorAll('#sp-server option').length >= 2);
  assert.equal(await page.$eval('#sp-server option:last-child', (o) => o.value), '__custom');
  assert.equal(await page.isVisible('#sp-custom'), false);
  await page.selectOption('#sp-server', '__custom');
  assert.equal(await page.isVisible('#sp-custom'), true);
  await page.fill('#sp-custom', '  ' + hubBase + '  ');
  assert.equal(await page.isVisible('#sp-streams-row'), false, 'QUIC shows no streams row');
  await page.check('#sp-tr-https');
  assert.equal(await page.isVisible('#sp-streams-row'), true);
  await page.fill('#sp-streams', '2');
  await page.fill('#sp-secs', '1');

  const sent = page.waitForRequest((r) => r.url().endsWith('/api/st/start'));
  await page.click('#sp-btn');
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(body, { server: hubBase, transport: 'https', streams: 2, secs: 1, multiconnect: false, interfaces: [] });
  await page.waitForSelector('#sp-live:not(.hidden)', { timeout: 10000 });
  assert.equal(await page.textContent('#sp-btn'), 'Stop');
  await page.waitForSelector('#sp-done:not(.hidden)', { timeout: 60000 });
  assert.equal(await page.textContent('#sp-btn'), 'Start test');
  assert.equal(await page.isVisible('#sp-error'), false, await page.textContent('#sp-error'));

  const st = JSON.parse((await h.api(daemon, 'GET', '/api/st/status')).text);
  const run = st.history[0];
  assert.ok(run.downBps > 0 && run.upBps > 0, JSON.stringify(run));
  // Both result dials share one scale chosen from the larger rate.
  const scales = await page.$$eval('#sp-g1, #sp-g2', (cs) => cs.map((c) => c.dataset.scale));
  assert.equal(scales[0], scales[1]);
  const meta = await page.$$eval('#sp-meta .sp-meta-line', (ns) => ns.map((n) => n.textContent));
  assert.match(meta[0], /^Loopback "lab" <hub> · HTTPS ×2 · 1 s · \d\d\.\d\d \d\d:\d\d$/);
  assert.equal(await page.$$eval('#sp-rows .sp-row', (ns) => ns.length), 1);
  assert.equal(await page.$eval('#sp-rows .sp-row', (n) => n.classList.contains('sel')), true);
  // The page's look: options and result side by side in one wrapping row, the history on one
  // line a row with the selected one edged in the accent, errors in their own red.
  const look = await page.evaluate(() => {
    const css = (id, sel) => getComputedStyle(id ? document.getElementById(id) : document.querySelector(sel));
    const row = css(null, '#sp-rows .sp-row.sel');
    return {
      layout: [css(null, '.sp-layout').display, css(null, '.sp-layout').flexWrap, css(null, '.sp-controls').maxWidth, css('sp-result-col').minWidth],
      row: [row.fontSize, row.whiteSpace, row.borderLeftWidth, row.borderLeftColor],
      errors: [css('sp-error').color, css('hw-error').color],
    };
  });
  assert.deepEqual(look, {
    layout: ['flex', 'wrap', '430px', '320px'],
    row: ['12.5px', 'pre', '2px', 'rgb(0, 120, 212)'],
    errors: ['rgb(200, 90, 90)', 'rgb(200, 90, 90)'],
  });
  await h.shot(page, 'speedtest-result-dark');
  // The choices are kept for the next visit.
  await h.eventually(() => h.runNilvo(daemon, ['config', 'get', 'speedtest_transport']).stdout.trim() === 'https', 10000, 'settings saved');

  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#sp-exp-csv')]);
  assert.equal(csv.suggestedFilename(), 'nilvo-speedtest.csv');
  const csvText = fs.readFileSync(await csv.path(), 'utf8');
  const lines = csvText.split('\n');
  assert.equal(lines[0], 'date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,per_link_mbps');
  assert.match(lines[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,"Loopback ""lab"" <hub>",HTTPS,2,1,false,"[^"]*",[^,]*,[0-9.]*,\d+\.\d\d,\d+\.\d\d,"[^"]*"$/);
  assert.equal(lines[2], '');
  const down = Number(lines[1].split(',').at(-3));
  assert.ok(Math.abs(down - run.downBps * 8 / 1e6) < 0.01, `${down} vs ${run.downBps}`);

  const [html] = await Promise.all([page.waitForEvent('download'), page.click('#sp-exp-html')]);
  assert.equal(html.suggestedFilename(), 'nilvo-speedtest.html');
  const doc = fs.readFileSync(await html.path(), 'utf8');
  assert.ok(doc.includes('<title>nilvo — Previous runs</title>'));
  assert.ok(doc.includes('<td>Loopback &quot;lab&quot; &lt;hub&gt;</td>'), 'server name escaped');
  assert.ok(!doc.includes('<hub>'));
  const viewer = await page.context().newPage();
  await viewer.setContent(doc);
  assert.equal(await viewer.$$eval('tbody tr', (r) => r.length), 1);
  assert.deepEqual(await viewer.$$eval('thead th', (r) => r.map((x) => x.textContent)),
    ['Speed test', 'Server', 'Transport', 'Seconds per direction', 'IP', 'Ping (RTT)', 'Download (Mbps)', 'Upload (Mbps)', 'Per-link breakdown']);
  await viewer.close();
  assert.deepEqual(page.consoleErrors, []);
});

test('the start request clamps its numbers, and Multiconnect with every link unticked sends nothing', async () => {
  const { page } = await freshPage();
  await page.click('#tab-speedtest');
  await page.waitForFunction(() => document.querySelectorAll('#sp-server option').length >= 2);
  const bodies = [];
  // The page's requests are answered here without a run: only the bodies matter.
  await page.route('**/api/st/start', (route) => { bodies.push(JSON.parse(route.request().postData())); route.fulfill({ status: 409, body: 'a speedtest is already running' }); });
  await page.selectOption('#sp-server', '__custom');
  await page.fill('#sp-custom', hubBase);
  await page.check('#sp-tr-https');
  for (const [streams, secs, want] of [['0', '0', [4, 10]], ['', '', [4, 10]], ['-', '50', [4, 20]], ['99', '3', [16, 3]]]) {
    // A number field holding letters reads as empty: set the raw value as typing would leave it.
    await page.$eval('#sp-streams', (n, v) => { n.value = v; }, streams);
    await page.$eval('#sp-secs', (n, v) => { n.value = v; }, secs);
    await page.click('#sp-btn');
    await h.eventually(() => bodies.length > 0, 5000, 'a start request');
    const b = bodies.pop();
    assert.deepEqual([b.streams, b.secs], want, `${streams}/${secs}`);
    assert.equal(b.transport, 'https');
  }
  await page.waitForFunction(() => document.getElementById('sp-error').textContent === 'a speedtest is already running');

  // The link list: one box per reachable, non-virtual interface; with every box unticked the
  // start is refused on the page.
  await page.evaluate(() => {
    const box = document.getElementById('sp-ifaces');
    box.dataset.sig = '';
    return null;
  });
  await page.check('#sp-mc');
  assert.equal(await page.isVisible('#sp-ifaces'), true);
  const boxes = await page.$$('#sp-ifaces input[type="checkbox"]');
  if (boxes.length > 0) {
    await page.click('#sp-btn');
    await h.eventually(() => bodies.length > 0, 5000, 'a start request with every link ticked');
    const all = bodies.pop();
    assert.deepEqual(all.interfaces, [], 'every link ticked means automatic');
    for (const b of boxes) await b.uncheck();
    await page.click('#sp-btn');
    assert.equal(await page.textContent('#sp-error'), await page.evaluate(() => t('web.adv_mc_hint')));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(bodies.length, 0, 'nothing sent');
    await page.uncheck('#sp-mc');
    await page.waitForFunction(() => document.getElementById('sp-error').classList.contains('hidden'));
  }
  // The mode texts, the gauge's full scale and the formatters.
  const values = await page.evaluate(() => [
    spModeText({ transport: 'QUIC', streams: 8, multiconnect: true, links: [{ label: 'a' }, { label: 'b' }, { label: 'c' }] }),
    spModeText({ transport: 'HTTPS', streams: 4, multiconnect: false, links: [] }),
    gaugeScaleFor(900), gaugeScaleFor(990), gaugeScaleFor(5e6),
    csvQuote('say "hi"'),
  ]);
  assert.deepEqual(values, ['QUIC · 3×2 (a+b+c)', 'HTTPS ×4', 1000, 10000, 1e6, '"say ""hi"""']);
});

test('the hardware test runs in the daemon, shows its bars and sorts them; a cancel stops a run', async () => {
  const out = h.tempDir('bench-out');
  h.runNilvo(daemon, ['config', 'set', 'out_dir', out]);
  const { page } = await freshPage({ colorScheme: 'light' });
  await page.click('#tab-speedtest');
  await page.waitForSelector('#hw-run:not([disabled])');
  assert.equal(await page.isVisible('#hw-rows'), false);
  await page.click('#hw-run');
  await page.waitForSelector('#hw-cancel:not(.hidden)');
  assert.equal(await page.isDisabled('#hw-run'), true);
  assert.match(await page.textContent('#hw-stage'), /…$/);
  await page.waitForSelector('#hw-rows:not(.hidden)', { timeout: 180000 });
  // The report shows as soon as it is measured; the run ends once it is also saved.
  await page.waitForSelector('#hw-cancel', { state: 'hidden', timeout: 30000 });
  const labels = await page.$$eval('.hw-bar-row .hw-label', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(labels, ['Disk (sequential) · write', 'Disk (sequential) · read', 'Disk (random 64K) · read',
    'Disk (random 64K) · write', 'BLAKE3', 'Wire crypto (AEAD)', 'Send ceiling', 'Receive ceiling']);
  assert.equal(await page.$$eval('.hw-fill.derived', (ns) => ns.length), 2);
  assert.match(await page.$eval('.hw-bar-row:nth-child(3) .hw-value', (n) => n.textContent), /\(\d+ IOPS\)$/);
  // Bars: a 220 px label column, an 8 px track in the soft accent, a 160 px value column.
  const bars = await page.evaluate(() => {
    const row = getComputedStyle(document.querySelector('.hw-bar-row'));
    const track = getComputedStyle(document.querySelector('.hw-track'));
    const fill = (sel) => getComputedStyle(document.querySelector(sel)).backgroundColor;
    const derived = fill('.hw-fill.derived');
    return [row.gridTemplateColumns.split(' ')[0], row.gridTemplateColumns.split(' ').at(-1), track.height, track.backgroundColor,
      fill('.hw-fill:not(.derived)'), derived !== track.backgroundColor && derived !== fill('.hw-fill:not(.derived)')];
  });
  // Derived rows: a soft tint of their own, neither the track nor a measured bar.
  assert.deepEqual(bars, ['220px', '160px', '8px', 'rgba(0, 95, 184, 0.1)', 'rgb(0, 95, 184)', true]);
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  await h.shot(page, 'speedtest-hardware-light');
  const widths = await page.$$eval('.hw-fill:not(.derived)', (ns) => ns.map((n) => parseInt(n.style.width, 10)));
  assert.equal(Math.max(...widths), 100);
  await page.selectOption('#hw-sort', 'speed');
  const rates = await page.evaluate(() => hwRows(HW.status.report).sort((a, b) => b.rate - a.rate).map((r) => r.label));
  assert.deepEqual(await page.$$eval('.hw-bar-row .hw-label', (ns) => ns.map((n) => n.textContent)), rates);
  await page.selectOption('#hw-sort', 'name');
  const byName = await page.$$eval('.hw-bar-row .hw-label', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(byName, [...byName].sort((a, b) => a.localeCompare(b, 'en')));

  // The droop warning: above 30 % only.
  const droop = await page.evaluate(() => {
    const seen = [];
    for (const d of [0.31, 0.30]) {
      HW.status = Object.assign({}, HW.status, { report: Object.assign({}, HW.status.report, { disk: Object.assign({}, HW.status.report.disk, { writeDroop: d }) }) });
      hwRender();
      seen.push(document.getElementById('hw-droop').classList.contains('hidden') ? '' : document.getElementById('hw-droop').textContent);
    }
    return seen;
  });
  assert.match(droop[0], /^Write rate sank 31%/);
  assert.equal(droop[1], '');

  await page.click('#hw-run');
  await page.waitForSelector('#hw-cancel:not(.hidden)');
  await page.click('#hw-cancel');
  await page.waitForSelector('#hw-cancel.hidden', { state: 'attached', timeout: 10000 });
  assert.equal(await page.isDisabled('#hw-run'), false);
  assert.equal(fs.readdirSync(out).length, 0, 'no scratch file left behind');
  assert.deepEqual(page.consoleErrors, []);
  // The page with its history and bars in German, in both themes.
  for (const colorScheme of ['dark', 'light']) {
    const { page: de, context } = await freshPage({ locale: 'de-DE', colorScheme });
    await de.click('#tab-speedtest');
    await de.waitForSelector('#hw-rows:not(.hidden)');
    await de.waitForSelector('#sp-rows .sp-row');
    await de.click('#sp-rows .sp-row');
    await h.shot(de, `speedtest-de-${colorScheme}`);
    await de.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await h.shot(de, `speedtest-hardware-de-${colorScheme}`);
    assert.deepEqual(de.consoleErrors, []);
    await context.close();
  }
});

test('Start page: the clipboard fast path, the opt-out box, Alt+digit and Escape', async () => {
  const { page, context } = await freshPage({ locale: 'de-DE' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: daemon.origin });
  await page.click('#tab-start');
  await page.waitForSelector('#start-card:not(.hidden)');
  await h.shot(page, 'start-de-dark');
  // The code test and the tunnel names themselves: webd/web/tests/helpers.test.mjs.

  // An ordinary sentence in the clipboard is no code: the Receive field stays as it was.
  await page.evaluate(() => navigator.clipboard.writeText('Please Send The Report To Me By Friday Or Monday At The Latest'));
  await page.click('#start-receive');
  await page.waitForSelector('#recv-card:not(.hidden)');
  assert.equal(await page.inputValue('#recv-code'), '');
  await page.click('#tab-start');
  await page.waitForSelector('#start-card:not(.hidden)');

  // A code in the clipboard with an empty destination: the code is filled, nothing connects.
  await page.evaluate(() => navigator.clipboard.writeText('  ABCDEFGHIJKLMNOPQRSTUVWXYZ234567  '));
  await page.click('#start-receive');
  await page.waitForSelector('#recv-card:not(.hidden)');
  assert.equal(await page.inputValue('#recv-code'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567');

  // Escape does nothing on Receive; from Speed test it returns home.
  await page.locator('body').press('Escape');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'client');
  await page.keyboard.press('Alt+7');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'speedtest');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'start');
  // Shortcuts stay out of text fields and select lists.
  await page.keyboard.press('Alt+7');
  await page.focus('#sp-secs');
  await page.keyboard.press('Alt+2');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'speedtest');
  await page.focus('#sp-server');
  await page.keyboard.press('Alt+3');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'speedtest');
  await page.locator('#sp-btn').focus();
  await page.keyboard.press('Alt+6');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'activity');
  await page.keyboard.press('Control+Comma');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'settings');
  assert.match(await page.getAttribute('#tab-speedtest', 'title'), /^.+ {2}\(Alt\+7\)$/);
  assert.match(await page.getAttribute('#tab-settings', 'title'), /^.+ {2}\(Ctrl\+,\)$/);

  // The opt-out box on the Start page and the one in Settings are one setting.
  await page.keyboard.press('Alt+1');
  await page.uncheck('#start-show');
  assert.equal(await page.isChecked('#set-show-start'), false);
  assert.equal(await page.$eval('#tab-start', (b) => b.classList.contains('hidden')), true);
  await page.click('#tab-speedtest');
  await page.keyboard.press('Alt+1');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'speedtest', 'a hidden tab is no shortcut');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'host', 'home is Send without the Start page');
  await h.eventually(() => h.runNilvo(daemon, ['config', 'get', 'show_start_page']).stdout.trim() === 'false', 10000, 'saved');
  await page.click('#tab-settings');
  await page.check('#set-show-start');
  assert.equal(await page.isChecked('#start-show'), true);
  assert.equal(await page.$eval('#tab-start', (b) => b.classList.contains('hidden')), false);
  assert.deepEqual(page.consoleErrors, []);
});

test('Start page: the firewall chip follows the firewall status, the session strip a running session', async () => {
  const { page } = await freshPage({ colorScheme: 'light' });
  await page.click('#tab-start');
  const fw = JSON.parse((await h.api(daemon, 'GET', '/api/firewall')).text);
  assert.equal(fw.checked, true);
  // This machine's backend reports no enabled firewall: no chip.
  assert.equal(await page.isVisible('#start-fw-chip'), fw.enabled === true);
  const chip = await page.evaluate(() => {
    const seen = [];
    for (const rulePresent of [false, true]) {
      SHARED.firewall = { checked: true, enabled: true, rulePresent };
      renderStartFwChip();
      const dot = document.getElementById('start-fw-dot');
      seen.push([document.getElementById('start-fw-text').textContent, dot.classList.contains('warn'), getComputedStyle(dot).backgroundColor]);
    }
    SHARED.firewall = { checked: true, enabled: false, rulePresent: false };
    renderStartFwChip();
    seen.push(document.getElementById('start-fw-chip').classList.contains('hidden'));
    return seen;
  });
  // The Start page's dots keep their own green and red in either theme.
  assert.deepEqual(chip, [['Firewall: exception needed', true, 'rgb(210, 70, 70)'], ['Firewall: ready', false, 'rgb(60, 180, 75)'], true]);
  assert.equal(await page.$eval('#start-session-strip .live-dot', (n) => getComputedStyle(n).backgroundColor), 'rgb(60, 180, 75)');
  assert.equal(await page.isVisible('#start-session-strip'), false);
  await page.evaluate(() => { SESSIONS.host = { transferId: 'h1', last: null }; startPageOnShow(); });
  assert.equal(await page.isVisible('#start-session-strip'), true);
  // The session strip sits on the fields' colour with the strong border (light: #f7f9fc, #aab4c0).
  assert.deepEqual(await page.$eval('#start-session-strip', (n) => [getComputedStyle(n).backgroundColor, getComputedStyle(n).borderTopColor]),
    ['rgb(247, 249, 252)', 'rgb(170, 180, 192)']);
  await h.shot(page, 'start-light');
  // The heading shrinks to 22 px at 680 px and below.
  const heading = async (width) => {
    await page.setViewportSize({ width, height: 860 });
    return page.$eval('.hero-title', (n) => getComputedStyle(n).fontSize);
  };
  assert.deepEqual([await heading(681), await heading(680), await heading(390)], ['30px', '22px', '22px']);
  await h.shot(page, 'start-light-390');
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.click('#start-open-activity');
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'activity');
});
