// The page's shared widgets in a real browser: formatters by unit setting, the speed gauge's
// scale and sizing, breadcrumbs, the provider tile, the notices strip's cap, popups, the
// anchored menu near the viewport's edge and the confirmation dialog's keyboard.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon();
const { page } = await h.openPage(browser, daemon);
if (await page.$('#sec-chooser')) await h.answerChooser(page);

// The formatters and the gauge's scale themselves: webd/web/tests/helpers.test.mjs.
test('formatters follow the unit settings; the gauge keeps its size', async () => {
  const got = await page.evaluate(() => {
    const out = {};
    const withUnits = (storage, speed, fn) => {
      const keep = SETTINGS.all();
      SETTINGS.snapshot.storage_units = storage;
      SETTINGS.snapshot.speed_units = speed;
      try { return fn(); } finally { SETTINGS.snapshot = keep; }
    };
    out.mb = withUnits('mb', 'mbps', () => [fmtBytes(1536), fmtBytes(-3), fmtBytes(999)]);
    out.mib = withUnits('mib', 'mbps', () => fmtBytes(1536));
    out.gb = withUnits('gb', 'mbps', () => [fmtBytes(5e6), fmtBytes(2e7)]);
    out.mbps = withUnits('mb', 'mbps', () => [fmtSpeed(12500000), fmtSpeed(125000000)]);
    out.mbs = withUnits('mb', 'mbs', () => [fmtSpeed(12500000), fmtSpeed(2e9), fmtSpeed(5000)]);
    const c = document.createElement('canvas');
    document.body.appendChild(c);
    sizeGauge(c, 50);
    out.small = [c.style.width, c.style.height];
    sizeGauge(c, 300.4);
    const surface = c.width;
    sizeGauge(c, 300);
    out.big = [c.style.width, c.style.height, c.width === surface];
    drawGauge(c, 125e6, true);
    out.drawn = [c.dataset.value, c.dataset.scale];
    c.remove();
    return out;
  });
  assert.deepEqual(got.mb, ['1.5 KB', '0 B', '999 B']);
  assert.equal(got.mib, '1.5 KiB');
  assert.deepEqual(got.gb, ['5.0 MB', '0.02 GB']);
  assert.deepEqual(got.mbps, ['100 Mbps', '1.00 Gbps']);
  assert.deepEqual(got.mbs, ['12.5 MB/s', '2.00 GB/s', '5 KB/s']);
  assert.deepEqual(got.small, ['90px', '63px']);
  assert.deepEqual(got.big, ['300px', '210px', true]);
  assert.deepEqual(got.drawn, ['1000', '10000']);
});

test('breadcrumbs lead to each prefix; the provider tile takes a valid brand colour only', async () => {
  const got = await page.evaluate(() => {
    const box = document.createElement('div');
    const went = [];
    renderCrumbs(box, 'Root', '/a//b<c>/d/', (p) => went.push(p));
    box.querySelectorAll('.crumb-btn').forEach((b) => b.click());
    const tiles = [[{ brand: '#FF9900', family: 'drive' }, 'on'], [{ brand: 'red;x', family: 'nope' }, 'busy'], [{}, '']]
      .map(([p, s]) => { const t = providerTile(p, s); return [t.className, t.style.getPropertyValue('--logo-color'), t.dataset.family]; });
    return { text: box.textContent, went, seps: box.querySelectorAll('.crumb-sep').length, tiles };
  });
  assert.equal(got.text, 'Root/a/b<c>/d');
  assert.deepEqual(got.went, ['', 'a', 'a/b<c>', 'a/b<c>/d']);
  assert.equal(got.seps, 3);
  assert.deepEqual(got.tiles, [['s3-logo is-on', '#FF9900', 'drive'], ['s3-logo is-busy', '#6b7280', 'bucket'], ['s3-logo', '#6b7280', 'bucket']]);
});

test('notices keep 50 distinct texts as text; popups stack at most 4', async () => {
  const got = await page.evaluate(() => {
    pushNotices(['<img src=x onerror=alert(1)>', 'a', 'a', '']);
    const first = document.querySelectorAll('#notices-list li').length;
    const texts = [];
    for (let i = 0; i < 60; i++) texts.push('n' + i);
    pushNotices(texts);
    const items = Array.from(document.querySelectorAll('#notices-list li')).map((li) => li.textContent);
    const imgs = document.querySelectorAll('#notices img').length;
    for (let i = 0; i < 5; i++) pushNotif('t' + i, '<b>x</b>');
    const cards = Array.from(document.querySelectorAll('#notif-stack .notif-card strong')).map((n) => n.textContent);
    return { first, count: items.length, head: items[0], last: items.at(-1), imgs, cards, bold: document.querySelectorAll('#notif-stack b').length };
  });
  assert.equal(got.first, 2);
  assert.equal(got.count, 50);
  assert.equal(got.head, 'n10');
  assert.equal(got.last, 'n59');
  assert.equal(got.imgs, 0);
  assert.deepEqual(got.cards, ['t1', 't2', 't3', 't4']);
  assert.equal(got.bold, 0);
  await page.click('#notices-dismiss');
  assert.equal(await page.isVisible('#notices'), false);
});

test('a menu near the bottom opens inside the viewport and closes on Escape; the confirmation dialog keeps the focus', async () => {
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'menu-probe';
    b.textContent = 'menu';
    b.style.cssText = 'position:fixed;right:4px;bottom:2px;z-index:200';
    b.addEventListener('click', (ev) => { ev.stopPropagation(); openRowMenu(b, [['One', () => {}], ['Two', () => {}, true]]); });
    document.body.appendChild(b);
  });
  await page.click('#menu-probe');
  const box = await page.$eval('.row-menu', (m) => { const r = m.getBoundingClientRect(); return [r.bottom, r.right, innerHeight, innerWidth]; });
  assert.ok(box[0] <= box[2] - 8 && box[1] <= box[3] - 8, JSON.stringify(box));
  assert.equal(await page.getAttribute('#menu-probe', 'aria-expanded'), 'true');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.row-menu'), null);
  assert.equal(await page.getAttribute('#menu-probe', 'aria-expanded'), 'false');

  await page.focus('#menu-probe');
  const answer = page.evaluate(() => confirmModal('Remove?', '<i>body</i>', 'Remove'));
  await page.waitForSelector('.modal-overlay');
  assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), true);
  assert.equal(await page.textContent('.modal-body'), '<i>body</i>');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Remove');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  assert.equal(await answer, false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'menu-probe');
  assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false);
  assert.deepEqual(page.consoleErrors, []);
});
