// The rates a capped transfer shows, as a new user reads them: under a speed limit of 100 and of
// 200 Mbit/s the host's status, each of its link rows and the receiver's status read at most the
// cap once the transfer runs, and every link row is named by its route, not by the engine's word.
// A hub and two daemons whose links take the direct UDP path beside the P2P one.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const { look, lookName } = h;

const browser = await h.launchBrowser();
const hub = await p.startHub();
const upgrade = { env: { NILVO_QUIC_DIRECT_UPGRADE: 'on' } };
const [a, b] = await Promise.all([p.startPeer(hub, 'a', upgrade), p.startPeer(hub, 'b', upgrade)]);
const pageA = (await h.openPage(browser, a, look)).page;
const pageB = (await h.openPage(browser, b, look)).page;
const src = p.makeTree(path.join(h.tempDir('data'), 'src'), { 'big.bin': 256 * 1024 * 1024 });

// A test that failed half way leaves no session behind for the next one.
afterEach(async () => {
  for (const [page, tab, button, live] of [[pageB, '#tab-client', '#recv-button', '#recv-live'], [pageA, '#tab-host', '#send-button', '#host-live']]) {
    await page.keyboard.press('Escape').catch(() => {});
    await page.click(tab).catch(() => {});
    if (!(await page.isVisible(live))) continue;
    await page.click(button).catch(() => {});
    await page.click('.modal-overlay .primary').catch(() => {});
    await page.waitForSelector(live, { state: 'hidden' }).catch(() => {});
  }
});

// What both pages show of the rates: the host's status and link rows, the receiver's status.
const MBPS = /\((\d+) Mbps\)/;
const mbpsOf = (text) => { const m = MBPS.exec(text || ''); return m ? Number(m[1]) : null; };
const readRates = async () => ({
  host: mbpsOf(await pageA.textContent('#host-stats')),
  links: await pageA.$$eval('#host-links .mc-link-row', (rows) => rows.map((r) => [r.querySelector('.mc-link-name').textContent, r.querySelector('.mc-link-rate').textContent])),
  recv: mbpsOf(await pageB.textContent('#recv-stats')),
});

for (const cap of [100, 200]) {
  test(`under a ${cap} Mbit/s limit the host, its link rows and the receiver read at most the cap; the rows name their routes`, async () => {
    await pageA.click('#tab-host');
    if (await pageA.isVisible('#dz-clear')) await pageA.click('#dz-clear');
    await pageA.evaluate((v) => { document.getElementById('send-bandwidth').value = String(v); }, cap);
    const code = await p.hostFromPage(pageA, a, { files: [path.join(src, 'big.bin')] });
    const out = path.join(b.env.HOME, 'Downloads', 'capped-' + cap);
    await p.joinFromPage(pageB, b, code, out);
    await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
    await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-row button').length > 0, null, { timeout: 30000 });
    await pageB.locator('#file-list .file-row button').click();
    // The readings from the fourth second on, every quarter second for four seconds.
    await pageA.waitForSelector('#host-links .mc-link-row', { timeout: 30000 });
    await pageA.waitForTimeout(3000);
    const seen = [];
    for (let i = 0; i < 16; i++) {
      seen.push(await readRates());
      if (i === 8) {
        await pageA.locator('#host-links').scrollIntoViewIfNeeded({ timeout: 1000 }).catch(() => {});
        await pageB.locator('#recv-stats').scrollIntoViewIfNeeded({ timeout: 1000 }).catch(() => {});
        await h.shot(pageA, `rates-host-${cap}${lookName}`);
        await h.shot(pageB, `rates-receiver-${cap}${lookName}`);
      }
      await pageA.waitForTimeout(250);
    }
    const names = [...new Set(seen.flatMap((s) => s.links.map((l) => l[0])))];
    const words = await pageA.evaluate(() => [t('web.link_direct_upgrade'), t('web.path_ice')]);
    assert.ok(names.length > 0, 'no link row: ' + JSON.stringify(seen));
    const misnamed = names.filter((name) => !words.includes(name) && !/^[0-9a-f.:]+$/i.test(name));
    // The receiver measures between chunk arrivals, which the machine's scheduling moves by a few
    // milliseconds: half a percent over the cap is that jitter (201 at 200), not the limit failing.
    const over = seen.filter((s) => s.host > cap || s.recv > cap + cap / 200 || s.links.some((l) => mbpsOf(l[1]) > cap));
    assert.deepEqual({ misnamed, over }, { misnamed: [], over: [] }, 'link rows by another name, readings over the cap of ' + cap + ' Mbit/s');
    assert.ok(seen.some((s) => s.recv >= cap * 0.9), 'the receiver reads its rate: ' + JSON.stringify(seen.map((s) => s.recv)));
  });
}
