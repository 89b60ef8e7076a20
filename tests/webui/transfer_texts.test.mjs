// What a receiving and a sending page say while a transfer runs and as it ends, against real
// daemons on a real hub: rates that keep to the cap, elapsed time that counts the transfer, a
// vanished sender's panel at rest, the reason a sender ended with, saved rows with their size
// and the name a file was saved under, left-out entries named under the notices' heading and
// other notes apart, typed codes in another form, destinations the picker could not give, the
// code field and the running-transfer strip after a reload, and one unit rule for the page and
// the command line. Screenshots in English and German, wide and at 390 px.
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
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'paced.bin': 40 * 1024 * 1024, 'big.bin': 120 * 1024 * 1024, 'note.txt': 1000 });

async function pair(label, opts = {}) {
  const [a, b] = await Promise.all([p.startPeer(hub, label + 'a', { level: 'simple' }), p.startPeer(hub, label + 'b', { level: 'simple' })]);
  const pageA = (await h.openPage(browser, a, opts)).page;
  const pageB = (await h.openPage(browser, b, opts)).page;
  return { a, b, pageA, pageB };
}

async function hostPaced(page, d, files, mbps, folders = []) {
  await page.click('#tab-host');
  if (await page.isVisible('#dz-clear')) await page.click('#dz-clear');
  await page.evaluate((v) => { document.getElementById('send-bandwidth').value = v ? String(v) : ''; }, mbps);
  return p.hostFromPage(page, d, { files, folders });
}

const mbpsOf = (text) => { const m = /\((\d+) Mbps\)/.exec(text || ''); return m ? Number(m[1]) : null; };
const textOf = (page, sel) => page.$eval(sel, (n) => n.textContent);
const visible = (page, sel) => page.$eval(sel, (n) => !n.classList.contains('hidden') && n.offsetParent !== null);

test('a capped send reads no more than its cap on either side; elapsed counts the transfer; the host ends at rest', async () => {
  const { a, b, pageA, pageB } = await pair('cap');
  const code = await hostPaced(pageA, a, [path.join(src, 'paced.bin')], 100);
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'cap'));
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  // A while between joining and asking: that wait is no transfer time.
  await new Promise((r) => setTimeout(r, 3000));
  await pageB.evaluate(() => {
    window.rates = { host: [], recv: [], elapsed: [] };
    const take = () => {
      const m = /elapsed (\d+):(\d\d)/.exec(document.getElementById('recv-status').textContent);
      if (m) window.rates.elapsed.push(Number(m[1]) * 60 + Number(m[2]));
      window.rates.recv.push(document.getElementById('recv-status').textContent);
    };
    window.rateTimer = setInterval(take, 250);
  });
  const started = Date.now();
  await pageB.click('#recv-download-all');
  const hostRates = [];
  while (!(await pageB.$('#file-list .file-act.done'))) {
    hostRates.push(await textOf(pageA, '#host-status'));
    await new Promise((r) => setTimeout(r, 250));
    assert.ok(Date.now() - started < 60000, 'the paced file did not arrive');
  }
  const took = (Date.now() - started) / 1000;
  const seen = await pageB.evaluate(() => { clearInterval(window.rateTimer); return window.rates; });
  const host = hostRates.map(mbpsOf).filter((v) => v !== null && v > 0);
  const recv = seen.recv.map(mbpsOf).filter((v) => v !== null && v > 0);
  assert.ok(host.length > 4 && recv.length > 4, 'rates were read: ' + hostRates.slice(0, 3).join(' | '));
  assert.ok(Math.max(...host) <= 100, 'the host read above its cap of 100 Mbit/s: ' + Math.max(...host));
  assert.ok(Math.max(...recv) <= 106, 'the receiver read far above the cap: ' + Math.max(...recv));
  // The first elapsed reading is the transfer's (not the 3 s before it), and it never outgrows the transfer.
  assert.ok(seen.elapsed.length > 0 && seen.elapsed[0] <= 1, 'elapsed began at ' + seen.elapsed[0]);
  assert.ok(Math.max(...seen.elapsed) <= took + 1, `elapsed ${Math.max(...seen.elapsed)} s in a transfer of ${took.toFixed(1)} s`);
  // Delivered: the host's panel shows no "sending" and no rate any more.
  await pageA.waitForFunction(() => !/%/.test(document.getElementById('host-status').textContent), null, { timeout: 5000 });
  await new Promise((r) => setTimeout(r, 1000));
  assert.doesNotMatch(await textOf(pageA, '#host-status'), /%|Mbps/);
  assert.equal(await visible(pageA, '#host-stats'), false);
  assert.equal(await textOf(pageA, '#sb-rates'), '');
  await h.shot(pageA, 'texts-host-delivered');
  await pageA.emulateMedia({ colorScheme: 'light' });
  await h.shot(pageA, 'texts-host-delivered-light');
});

test('a sender that vanishes: no rate, time left, bottleneck, Pause or code to verify stay; the part kept is told once', async () => {
  const { a, b, pageA, pageB } = await pair('gone');
  const code = await hostPaced(pageA, a, [path.join(src, 'big.bin')], 60);
  await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'gone'));
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  await pageB.waitForFunction(() => { const m = /(\d+)%/.exec(document.getElementById('recv-status').textContent); return m && Number(m[1]) >= 15; },
    null, { timeout: 60000, polling: 100 });
  a.proc.kill('SIGKILL');
  const gone = await pageB.evaluate(() => t('client.sender_gone', { s: 'X', left: 'Y' }).split('X')[0]);
  await pageB.waitForFunction((g) => document.getElementById('recv-status').textContent.startsWith(g), gone, { timeout: 20000, polling: 100 });
  await new Promise((r) => setTimeout(r, 1500));
  const stats = await textOf(pageB, '#recv-stats');
  assert.doesNotMatch(stats, /\/s|ETA|Mbps/, 'the stats of a link that is gone: ' + stats);
  assert.match(stats, /MB \//, 'what arrived stays shown: ' + stats);
  assert.equal(await visible(pageB, '#recv-bn'), false, 'no bottleneck of a link that is gone');
  assert.equal(await pageB.$('#file-list .file-act button'), null, 'no Pause of a download that does not run');
  assert.match(await textOf(pageB, '#file-list .file-act'), new RegExp(await pageB.evaluate(() => t('client.row_waiting').slice(2))));
  assert.equal(await visible(pageB, '#sb-sas'), false, 'no code to verify without a link');
  assert.equal(await textOf(pageB, '#sb-rates'), '');
  await h.shot(pageB, 'texts-sender-gone-en');
  await pageB.setViewportSize({ width: 390, height: 844 });
  await h.shot(pageB, 'texts-sender-gone-390');
  await pageB.setViewportSize({ width: 1280, height: 860 });
  await pageB.emulateMedia({ colorScheme: 'light' });
  await h.shot(pageB, 'texts-sender-gone-light');
  await pageB.emulateMedia({ colorScheme: 'dark' });
  // Disconnecting keeps the part: one notice for the file, not under the heading of left-out items.
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#notices:not(.hidden)');
  const notes = await pageB.$$eval('#notices-notes li', (x) => x.map((n) => n.textContent));
  assert.equal(notes.filter((n) => n.includes('big.bin')).length, 1, notes.join(' | '));
  assert.equal(await visible(pageB, '#notices .notices-head'), false, 'the heading of left-out items heads no note');
});

test('a sender that stops hosting or whose nilvo is stopped: the receiver says why', async () => {
  const { a, b, pageA, pageB } = await pair('why', { locale: 'de-DE' });
  const say = async (stop, key) => {
    const code = await hostPaced(pageA, a, [path.join(src, 'note.txt')], 0);
    await p.joinFromPage(pageB, b, code, path.join(b.env.HOME, 'Downloads', 'why'));
    await pageB.waitForSelector('#recv-download-all:not([disabled])');
    await stop();
    const want = await pageB.evaluate((k) => t(k), key);
    await pageB.waitForFunction((w) => document.getElementById('recv-status').textContent === w, want, { timeout: 15000 })
      .catch(async (e) => { throw new Error(e.message + '\nreceiver: ' + await textOf(pageB, '#recv-status')); });
  };
  await say(async () => { await pageA.click('#send-button'); await pageA.click('.modal-overlay .primary'); }, 'web.disconnected_sender_stopped');
  await h.shot(pageB, 'texts-sender-stopped-de');
  await say(async () => { a.proc.kill('SIGTERM'); }, 'web.disconnected_program_stopped');
});

test('saved rows carry their size and the name a file was saved under; what the sender left out is named under the heading', async () => {
  const { a, b, pageA, pageB } = await pair('saved', { locale: 'de-DE' });
  const top = path.join(data, 'top');
  p.makeTree(top, { 'ok.txt': 700, '<b>bold<\\b>/in.txt': 10 });
  const out = path.join(b.env.HOME, 'Downloads', 'saved');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'note.txt'), 'there before');
  await p.pickBasket(pageA, a, { files: [path.join(src, 'note.txt')], folders: [top] });
  await pageA.click('#send-button');
  await pageA.waitForSelector('#host-live:not(.hidden)');
  const code = (await textOf(pageA, '#send-code')).trim();
  await p.joinFromPage(pageB, b, code, out);
  const n = await p.downloadAll(pageB, 60000);
  assert.equal(n, 2);
  const rows = await pageB.$$eval('#file-list .file-row', (r) => r.map((x) => x.querySelector('.file-act').textContent));
  const savedAs = await pageB.evaluate(() => t('web.saved_as_stats', { name: '\u0001', size: '\u0002', rate: '\u0003' }).split('\u0001')[0]);
  const asRow = rows.find((r) => r.startsWith(savedAs));
  assert.ok(asRow && asRow.includes('note (1).txt'), 'the row of the renamed file: ' + rows.join(' | '));
  assert.ok(fs.existsSync(path.join(out, 'note (1).txt')));
  assert.ok(rows.every((r) => /\d/.test(r)), 'every saved row carries its size: ' + rows.join(' | '));
  // The entry the sender left out is named, under the heading of what was not transferred.
  await pageB.waitForSelector('#notices-list li');
  const leftOut = await pageB.$$eval('#notices-list li', (x) => x.map((n) => n.textContent));
  assert.ok(leftOut.some((t) => t.includes('top/<b>bold<\\b>')), leftOut.join(' | '));
  assert.equal(await visible(pageB, '#notices .notices-head'), true);
  await h.shot(pageB, 'texts-saved-rows-de');
  await pageB.emulateMedia({ colorScheme: 'light' });
  await h.shot(pageB, 'texts-saved-rows-de-light');
  await pageB.emulateMedia({ colorScheme: 'dark' });
  await pageB.setViewportSize({ width: 390, height: 844 });
  await pageB.$eval('#file-list', (n) => n.scrollIntoView({ block: 'center' }));
  await h.shot(pageB, 'texts-saved-rows-de-390');
  // The rows fit the narrow page: nothing of a row's words runs out of it.
  assert.deepEqual(await pageB.$$eval('#file-list .file-row', (rows) => rows.filter((r) => r.scrollWidth > r.clientWidth + 1).map((r) => r.textContent)), []);
});

test('codes as typed meet their sender; destinations the picker could not give are said', async () => {
  const { a, b, pageA, pageB } = await pair('codes');
  await h.api(a, 'POST', '/api/settings', { body: { gen_words: true }, csrf: await h.csrfOf(a) });
  await pageA.reload();
  await h.waitReady(pageA);
  const words = await hostPaced(pageA, a, [path.join(src, 'note.txt')], 0);
  assert.match(words, /^[a-z]+(-[a-z]+){11}$/);
  await pageB.click('#tab-client');
  // The folder dialog gives a folder that is not there, then a file: each is said, the old destination stays.
  const before = await pageB.inputValue('#recv-out');
  for (const [pick, key] of [[path.join(b.env.HOME, 'no', 'such'), 'web.err_pick_missing'], [path.join(src, 'note.txt'), 'web.err_pick_not_folder']]) {
    b.pick('folders', [pick]);
    await pageB.click('#recv-browse');
    const want = await pageB.evaluate(([k, path]) => t(k, { path }), [key, pick]);
    await pageB.waitForFunction((w) => document.getElementById('recv-error').textContent === w, want);
    assert.equal(await pageB.inputValue('#recv-out'), before);
  }
  // A folder that takes no files is refused before the join connects.
  b.pick('folders', ['/proc/1']);
  await pageB.click('#recv-browse');
  await pageB.waitForFunction(() => document.getElementById('recv-out').value === '/proc/1');
  await pageB.fill('#recv-code', words);
  await pageB.click('#recv-button');
  await pageB.waitForSelector('#recv-error:not(.hidden)');
  assert.match(await textOf(pageB, '#recv-error'), /\/proc\/1/);
  assert.equal(await visible(pageB, '#recv-live'), false, 'the join did not go ahead');
  await h.shot(pageB, 'texts-dest-refused-en');
  // A word code typed in capitals with blanks, and a mistyped one.
  const dir = path.join(b.env.HOME, 'Downloads', 'codes');
  b.pick('folders', [(fs.mkdirSync(dir, { recursive: true }), dir)]);
  await pageB.click('#recv-browse');
  await pageB.waitForFunction((v) => document.getElementById('recv-out').value === v, dir);
  const typo = words.split('-').map((w, i) => (i === 3 ? w + 'qq' : w)).join(' ');
  await pageB.fill('#recv-code', typo);
  await pageB.click('#recv-button');
  const wrong = await pageB.evaluate((w) => t('web.err_code_word', { word: w }), words.split('-')[3] + 'qq');
  await pageB.waitForFunction((w) => document.getElementById('recv-error').textContent === w, wrong);
  await pageB.fill('#recv-code', words.toUpperCase().split('-').join('  '));
  await pageB.click('#recv-button');
  await pageB.waitForSelector('#recv-download-all:not([disabled])', { timeout: 60000 });
  assert.equal(await pageB.inputValue('#recv-code'), words, 'the code field shows the code as made');
  // A reload and a second tab show the code and that a transfer runs.
  await pageB.reload();
  await h.waitReady(pageB);
  await pageB.waitForSelector('#start-session-strip:not(.hidden)', { timeout: 10000 });
  assert.equal(await pageB.inputValue('#recv-code'), words);
  const second = await pageB.context().newPage();
  await second.goto(b.origin + '/');
  await h.waitReady(second);
  await second.waitForFunction((w) => document.getElementById('recv-code').value === w, words, { timeout: 10000 });
  await h.shot(second, 'texts-start-running-en');
  await second.close();
});

test('sizes and rates by one rule: the page and the command line print the same, in the unit the settings choose', async () => {
  const { a, pageA } = await pair('units');
  const mib = p.makeTree(path.join(data, 'units'), { 'mib.bin': 1048576 });
  const cli = p.cliUser(hub, 'unitscli');
  const once = async () => {
    const code = await hostPaced(pageA, a, [path.join(mib, 'mib.bin')], 0);
    const basket = await textOf(pageA, '.basket-item .bi-meta');
    const run = p.spawnNilvo(cli, ['recv', '--code', code, '--out', path.join(cli.dir, 'got-' + Date.now()), '--wait', '60']);
    const done = await run.wait(60000, 'nilvo recv');
    assert.equal(done.status, 0, run.stderr);
    await pageA.click('#send-button');
    await pageA.click('.modal-overlay .primary');
    return { basket, cli: /mib\.bin \(([^)]+)\)/.exec(run.stderr)?.[1] };
  };
  const decimal = await once();
  assert.deepEqual(decimal, { basket: '1.0 MB', cli: '1.0 MB' });
  // The binary choice, set from the command line, is the page's too.
  assert.equal(h.runNilvo(cli, ['config', 'set', 'storage_units', 'mib']).status, 0);
  await h.api(a, 'POST', '/api/settings', { body: { storage_units: 'mib' }, csrf: await h.csrfOf(a) });
  await pageA.reload();
  await h.waitReady(pageA);
  const binary = await once();
  assert.deepEqual(binary, { basket: '1.0 MiB', cli: '1.0 MiB' });
  assert.equal(await pageA.evaluate(() => fmtRate(1e6)), '976.6 KiB/s');
});
