// What changes under a running transfer, as a new user meets it: a hosted file taken off the
// offer mid-download, a pause at full loopback speed, a new code while a receiver downloads, a
// sender that comes back as a new program, a hub that cannot be reached, and the basket after ✕
// and a reload. A hub, two daemons of two users at the level "paranoid" and the command line.
import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

// The same walk in another language, width or theme, for its screenshots (harness.mjs's look).
const { look, lookName } = h;
// `at`: what the shot is of, scrolled into view (a narrow page has it below the fold).
async function shot(page, name, at) {
  if (at) await page.locator(at).first().scrollIntoViewIfNeeded().catch(() => {});
  return h.shot(page, name + lookName);
}

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a'), p.startPeer(hub, 'b')]);
const pageA = (await h.openPage(browser, a, look)).page;
const pageB = (await h.openPage(browser, b, look)).page;
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'big.bin': 96 * 1024 * 1024, 'note.txt': 3000, 'fast.bin': 768 * 1024 * 1024 });

// Hosts `files` on page A, paced by the speed limit (Mbit/s; 0: none), with a clean basket.
async function hostPaced(files, mbps) {
  await pageA.click('#tab-host');
  if (await pageA.isVisible('#dz-clear')) await pageA.click('#dz-clear');
  await pageA.evaluate((v) => { document.getElementById('send-bandwidth').value = v ? String(v) : ''; }, mbps);
  const code = await p.hostFromPage(pageA, a, { files });
  assert.match(code, /^[A-Z2-7]{26,}$/, 'hosting: ' + await pageA.textContent('#host-status'));
  return code;
}

async function stopHosting() {
  await pageA.click('#tab-host');
  if (!(await pageA.evaluate(() => !!SESSIONS.host))) return;
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
}

async function disconnectB() {
  await pageB.click('#tab-client');
  if (!(await pageB.evaluate(() => !!SESSIONS.client))) return;
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
}

// A test that failed half way leaves no session and no open question behind for the next one.
afterEach(async () => {
  for (const page of [pageA, pageB]) await page.keyboard.press('Escape').catch(() => {});
  await disconnectB().catch(() => {});
  await stopHosting().catch(() => {});
});

// Page B joins `code` into `out`; both pages confirm the security code.
async function joinB(code, out) {
  await p.joinFromPage(pageB, b, code, out).catch(async (e) => {
    e.message += '\njoining ' + code + ': code field "' + await pageB.inputValue('#recv-code') + '", folder "' +
      await pageB.inputValue('#recv-out') + '", last event ' + await pageB.evaluate(() => JSON.stringify(SESSIONS.client && SESSIONS.client.last));
    throw e;
  });
  await Promise.all([p.answerSas(pageA, true), p.answerSas(pageB, true)]);
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-row').length > 0, null, { timeout: 30000 });
}

// Page B's rows: [name, what the row's action part shows].
const rowsOf = (page) => page.$$eval('#file-list .file-row', (rows) => rows.map((r) => {
  const act = r.querySelector('.file-act');
  return [r.querySelector('.file-name').textContent, act.querySelector('button') ? act.querySelector('button').textContent : act.textContent.trim()];
}));

// Waits until page B's status line reads at least `pct` %.
const statusAt = (pct, polling = 100) => pageB.waitForFunction((n) => {
  const m = /(\d+)\s*%/.exec(document.getElementById('recv-status').textContent);
  return m && Number(m[1]) >= n;
}, pct, { timeout: 60000, polling });

// Page B joins `code` into `out`, asks for the one file offered and waits until it is at `pct` %.
async function receiveUntil(code, out, pct, polling) {
  await joinB(code, out);
  await pageB.locator('#file-list .file-row button').click();
  await statusAt(pct, polling);
}

// Page A's ✕ on the hosted row named `name`.
async function removeHosted(name) {
  await pageA.click('#tab-host');
  const row = pageA.locator('#host-file-list .file-row', { has: pageA.locator('.file-name', { hasText: name }) });
  await row.locator('.hf-remove').click();
  await pageA.waitForFunction((n) => ![...document.querySelectorAll('#host-file-list .file-name')].some((x) => x.textContent === n),
    name, { timeout: 10000 });
}

for (const order of [['big.bin', 'note.txt'], ['note.txt', 'big.bin']]) {
  test(`a hosted file taken off the offer mid-download stops; every row shows its own file (${order.join(' then ')})`, async () => {
    const code = await hostPaced(order.map((f) => path.join(src, f)), 100);
    const out = path.join(b.env.HOME, 'Downloads', 'removed-' + order[0]);
    await joinB(code, out);
    assert.deepEqual((await rowsOf(pageB)).map((r) => r[0]), order);
    await pageB.locator('#file-list .file-row', { has: pageB.locator('.file-name', { hasText: 'big.bin' }) }).locator('button').click();
    await statusAt(10);
    await removeHosted('big.bin');
    // The receiver is told: its row goes, the other file's row is its own (not downloading), and
    // the status line says nothing is being received.
    await pageB.waitForFunction(() => [...document.querySelectorAll('#file-list .file-name')].map((n) => n.textContent).join() === 'note.txt',
      null, { timeout: 10000 });
    await pageB.waitForFunction(() => document.getElementById('recv-status').textContent === t('web.status_connected_pick'), null, { timeout: 10000 })
      .catch(async (e) => { throw new Error(e.message + '\nstatus: ' + await pageB.textContent('#recv-status')); });
    const partial = path.join(out, 'big.bin.nilvo');
    const heldAt = fs.existsSync(partial) ? fs.statSync(partial).blocks : -1;
    await pageB.waitForTimeout(2500);
    assert.deepEqual(await rowsOf(pageB), [['note.txt', await pageB.evaluate(() => t('web.btn_download'))]]);
    assert.equal(await pageB.textContent('#recv-status'), await pageB.evaluate(() => t('web.status_connected_pick')));
    const notices = await pageB.textContent('#notices-list');
    assert.ok(notices.includes(await pageB.evaluate((dir) => t('client.file_withdrawn', { name: 'big.bin', dir }), out)), notices);
    // The file stopped arriving: its part is kept (for a resume), no more is written, and it is not saved whole.
    assert.ok(fs.existsSync(partial), 'the part received is kept');
    assert.equal(fs.statSync(partial).blocks, heldAt, 'nothing more is written');
    assert.ok(!fs.existsSync(path.join(out, 'big.bin')));
    await shot(pageB, 'changes-removed-receiver-' + order[0], '#recv-status');
    await shot(pageB, 'changes-removed-notice-' + order[0], '#notices-list');
    // The sender says nothing was delivered.
    const hostText = await pageA.textContent('#host-status');
    assert.ok(!hostText.includes(await pageA.evaluate(() => t('host.delivered', { n: 1, size: 'SIZE', rate: '' }).split('SIZE')[0].trim())), hostText);
    // The file still offered arrives whole, in its own row.
    await pageB.locator('#file-list .file-row button').click();
    await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 30000 });
    assert.match((await rowsOf(pageB))[0][1], /2\.9 KB|3\.0 KB/);
    assert.deepEqual(p.hashTree(path.join(out, 'note.txt')), p.hashTree(path.join(src, 'note.txt')));
    await shot(pageA, 'changes-removed-sender-' + order[0], '#host-status');
    if (order[0] === 'big.bin') {
      // Offered again, it resumes and is saved whole: the notice that it was taken off goes.
      a.pick('files', [path.join(src, 'big.bin')]);
      await pageA.click('#host-add-more');
      const big = pageB.locator('#file-list .file-row', { has: pageB.locator('.file-name', { hasText: 'big.bin' }) });
      await big.locator('button').click({ timeout: 30000 });
      await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 2, null, { timeout: 60000 });
      assert.deepEqual(p.hashTree(path.join(out, 'big.bin')), p.hashTree(path.join(src, 'big.bin')));
      const after = await pageB.textContent('#notices-list');
      assert.ok(!after.includes(await pageB.evaluate((dir) => t('client.file_withdrawn', { name: 'big.bin', dir }), out)), after);
    }
    await disconnectB();
    await stopHosting();
  });
}

test('`nilvo recv` whose file is taken off the offer mid-file ends with the others, saying so, its part kept', async () => {
  const code = await hostPaced([path.join(src, 'big.bin'), path.join(src, 'note.txt')], 100);
  const cli = p.cliUser(hub, 'withdrawn');
  const got = path.join(cli.dir, 'got');
  const recv = p.spawnNilvo(cli, ['recv', '--code', code, '--out', got, '--wait', '120']);
  await Promise.all([p.answerSas(pageA, true), recv.answerSas(true)]);
  await pageA.waitForFunction(() => { const m = /(\d+)\s*%/.exec(document.getElementById('host-status').textContent); return m && Number(m[1]) >= 10; },
    null, { timeout: 60000, polling: 100 });
  await removeHosted('big.bin');
  assert.deepEqual(await recv.wait(60000, 'nilvo recv'), { status: 0, signal: null }, recv.stderr);
  assert.match(recv.stderr, /big\.bin was taken off the offer by the sender/);
  assert.deepEqual(p.hashTree(path.join(got, 'note.txt')), p.hashTree(path.join(src, 'note.txt')));
  assert.ok(!fs.existsSync(path.join(got, 'big.bin')), 'the file taken off is not saved whole');
  assert.ok(fs.existsSync(path.join(got, 'big.bin.nilvo')), 'its part is kept');
  await stopHosting();
});

const PAUSE = () => pageB.evaluate(() => t('web.btn_pause'));

// The percent of `file` that its partial file holds on disk (a sparse file: its blocks).
const onDiskPct = (partial, size) => Math.min(100, Math.round(100 * fs.statSync(partial).blocks * 512 / size));

test('a pause at full loopback speed: nothing is written once it is answered, every tab says paused at what is on disk, and Resume starts there', async () => {
  const code = await hostPaced([path.join(src, 'fast.bin')], 0);
  const out = path.join(b.env.HOME, 'Downloads', 'paused');
  const size = fs.statSync(path.join(src, 'fast.bin')).size;
  // A second tab on the same daemon follows the same session.
  const other = (await h.openPage(browser, b, look)).page;
  await other.click('#tab-client');
  await receiveUntil(code, out, 15, 50);
  const answered = pageB.waitForResponse((r) => r.url().endsWith('/api/pause'));
  await pageB.locator('#file-list .file-row button', { hasText: await PAUSE() }).click();
  assert.equal((await answered).status(), 200);
  const partial = path.join(out, 'fast.bin.nilvo');
  const held = fs.statSync(partial).blocks;
  await pageB.waitForTimeout(3000);
  assert.equal(fs.statSync(partial).blocks, held, 'bytes were written after the pause was answered');
  // Both tabs say the file stays at what the disk holds.
  const kept = await pageB.evaluate((pct) => t('client.paused_status', { name: 'fast.bin', pct }), onDiskPct(partial, size));
  for (const [page, which] of [[pageB, 'the pausing tab'], [other, 'the other tab']]) {
    await page.waitForFunction((want) => document.getElementById('recv-status').textContent === want, kept, { timeout: 10000 })
      .catch(async (e) => { throw new Error(e.message + '\n' + which + ': wanted "' + kept + '", status "' + await page.textContent('#recv-status') + '"'); });
  }
  // Every text of the panel says paused: no rate, time left, bar, bottleneck or status-bar rate.
  const view = await pageB.evaluate(() => ({
    bar: !document.getElementById('recv-bar').classList.contains('hidden'),
    stats: !document.getElementById('recv-stats').classList.contains('hidden'),
    bottleneck: !document.getElementById('recv-bn').classList.contains('hidden'),
    rates: document.getElementById('sb-rates').textContent,
  }));
  assert.deepEqual([view.bar, view.stats, view.bottleneck, view.rates], [false, false, false, '']);
  assert.deepEqual(await rowsOf(pageB), [['fast.bin', await pageB.evaluate(() => t('web.btn_resume'))]]);
  assert.deepEqual(await rowsOf(other), [['fast.bin', await other.evaluate(() => t('web.btn_resume'))]]);
  await shot(pageB, 'changes-paused', '#recv-status');
  await shot(other, 'changes-paused-other-tab', '#recv-status');
  await other.context().close();
  // Resumed, it goes on from where it stood (the figure the pause showed) and arrives whole.
  const resumed = await pageB.evaluate((pct) => t('client.resumed_from', { pct }), onDiskPct(partial, size));
  await pageB.locator('#file-list .file-row button').click();
  await pageB.waitForFunction((want) => document.getElementById('recv-status').textContent.includes(want), resumed, { timeout: 30000, polling: 50 })
    .catch(async (e) => { throw new Error(e.message + '\nwanted "' + resumed + '", status "' + await pageB.textContent('#recv-status') + '"'); });
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 240000 });
  assert.deepEqual(p.hashTree(path.join(out, 'fast.bin')), p.hashTree(path.join(src, 'fast.bin')));
  await disconnectB();
  await stopHosting();
});

// The question a page asks before it stops its session (`tab`, `button`), answered with Cancel;
// its shot is changes-stop-<name>.
async function stopQuestion(page, tab, button, name) {
  await page.click(tab);
  await page.click(button);
  const dialog = await page.waitForSelector('.modal-overlay');
  const body = await dialog.$eval('.modal-body', (n) => n.textContent);
  await shot(page, 'changes-stop-' + name, '.modal-dialog');
  await dialog.$eval('.choose', (x) => x.click());
  await page.waitForSelector('.modal-overlay', { state: 'detached' });
  return body;
}

test('Disconnect and Stop hosting say what stopping loses: a file being received, else nothing saved, and for the sender its code', async () => {
  const code = await hostPaced([path.join(src, 'note.txt'), path.join(src, 'big.bin')], 100);
  const out = path.join(b.env.HOME, 'Downloads', 'stop-questions');
  await joinB(code, out);
  const texts = await pageB.evaluate(() => ['activity.stop_body', 'activity.stop_body_saved', 'activity.stop_body_send'].map((k) => t(k)));
  // The code field takes no other code while the session follows this one.
  assert.equal(await pageB.$eval('#recv-code', (n) => n.readOnly), true);
  await pageB.locator('#recv-code').press('X');
  assert.equal(await pageB.inputValue('#recv-code'), code);
  // Every file asked for is saved: stopping loses nothing.
  await pageB.locator('#file-list .file-row', { has: pageB.locator('.file-name', { hasText: 'note.txt' }) }).locator('button').click();
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 30000 });
  assert.equal(await stopQuestion(pageB, '#tab-client', '#recv-button', 'saved'), texts[1]);
  // A file being received stays partly received.
  await pageB.locator('#file-list .file-row', { has: pageB.locator('.file-name', { hasText: 'big.bin' }) }).locator('button').click();
  await pageB.waitForFunction((pause) => [...document.querySelectorAll('#file-list .file-act button')].some((x) => x.textContent === pause),
    await PAUSE(), { timeout: 30000 });
  assert.equal(await stopQuestion(pageB, '#tab-client', '#recv-button', 'partial'), texts[0]);
  // The sender's side loses its code for receivers.
  assert.equal(await stopQuestion(pageA, '#tab-host', '#send-button', 'sender'), texts[2]);
  await disconnectB();
  assert.equal(await pageB.$eval('#recv-code', (n) => n.readOnly), false, 'editable again once the session ended');
  await stopHosting();
});

test('"New code" while a receiver downloads asks first; the receiver is told the code changed and goes on with the new one', async () => {
  const code = await hostPaced([path.join(src, 'big.bin')], 100);
  const out = path.join(b.env.HOME, 'Downloads', 'new-code');
  await receiveUntil(code, out, 10);
  // Asked first; cancelled, nothing changes.
  await pageA.click('#regen-code');
  const dialog = await pageA.waitForSelector('.modal-overlay');
  assert.equal(await dialog.$eval('.modal-title', (n) => n.textContent), await pageA.evaluate(() => t('host.new_code_title')));
  await shot(pageA, 'changes-new-code-asked', '.modal-dialog');
  await dialog.$eval('.choose', (x) => x.click());
  await pageA.waitForSelector('.modal-overlay', { state: 'detached' });
  assert.equal((await pageA.textContent('#send-code')).trim(), code);
  await pageB.waitForTimeout(1000);
  assert.equal(await pageB.evaluate(() => SESSIONS.client && SESSIONS.client.last.state), 'downloading');
  // Confirmed: a new code, and the receiver reads what is true.
  await pageA.click('#regen-code');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForFunction((old) => { const c = document.getElementById('send-code').textContent.trim(); return c && c !== old; }, code);
  const fresh = (await pageA.textContent('#send-code')).trim();
  const told = await pageB.evaluate(() => t('web.err_sender_new_code'));
  await pageB.waitForFunction((m) => document.getElementById('recv-status').textContent.includes(m), told, { timeout: 10000 })
    .catch(async (e) => { throw new Error(e.message + '\nstatus: ' + await pageB.textContent('#recv-status')); });
  const notices = await pageB.textContent('#notices-notes');
  assert.ok(!notices.includes(await pageB.evaluate(() => t('web.err_sender_stopped'))), notices);
  assert.match(notices, new RegExp(await pageB.evaluate(() => t('client.partial_kept_new_code', { name: 'big.bin', dir: '', pct: 'X' }).split('X')[0].slice(0, 12))));
  await shot(pageB, 'changes-new-code-receiver', '#recv-status');
  // The new code: asked again at "paranoid", and the file resumes where it stood.
  await joinB(fresh, out);
  await pageB.locator('#file-list .file-row button').click();
  await pageB.waitForFunction(() => document.getElementById('recv-status').textContent.includes(t('client.resumed_from', { pct: 'X' }).split('X')[0].trim()),
    null, { timeout: 30000, polling: 100 });
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 120000 });
  assert.deepEqual(p.hashTree(path.join(out, 'big.bin')), p.hashTree(path.join(src, 'big.bin')));
  await disconnectB();
  await stopHosting();
});

test('a sender that comes back as a new program is refused, and both sides are told why and what to do', async () => {
  const c = await p.startPeer(hub, 'c');
  const pageC = (await h.openPage(browser, c, look)).page;
  await p.pickBasket(pageC, c, { files: [path.join(src, 'big.bin')] });
  await pageC.evaluate(() => { document.getElementById('send-bandwidth').value = '80'; });
  await pageC.click('#send-button');
  await pageC.waitForSelector('#host-live:not(.hidden)');
  const code = (await pageC.textContent('#send-code')).trim();
  const out = path.join(b.env.HOME, 'Downloads', 'returning');
  await p.joinFromPage(pageB, b, code, out);
  await Promise.all([p.answerSas(pageC, true), p.answerSas(pageB, true)]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  await statusAt(5);
  c.proc.kill('SIGKILL');
  await pageB.waitForFunction(() => !!(SESSIONS.client && SESSIONS.client.senderGoneAt), null, { timeout: 15000 });
  // The same file under the same code, from the command line: another program.
  const cli = p.cliUser(hub, 'returning');
  const send = p.spawnNilvo(cli, ['send', path.join(src, 'big.bin'), '--code', code, '--wait', '300', '--bandwidth', '100']);
  const told = await pageB.evaluate(() => t('web.error_prefix', { msg: t('web.err_sender_identity_changed') }));
  await pageB.waitForFunction((m) => document.getElementById('recv-status').textContent === m, told, { timeout: 60000 })
    .catch(async (e) => { throw new Error(e.message + '\nstatus: ' + await pageB.textContent('#recv-status') + '\nnilvo: ' + send.stderr); });
  await shot(pageB, 'changes-returning-refused', '#recv-status');
  // Told either as the refusal itself or as what the refused sender now waits for.
  await h.eventually(() => send.stderr.includes('refused: the other side was in this transfer with another program') ||
    send.stderr.includes('the receiver was in this transfer with the program that ran before this one and refused this one'), 30000, 'the refusal on the command line')
    .catch((e) => { throw new Error(e.message + '\n' + send.stderr); });
  assert.ok(!/closed by peer \(code 0\)/.test(send.stderr), send.stderr);
  // What the page says to do: receive the code again; the security code is asked anew and the file resumes.
  await p.joinFromPage(pageB, b, code, out);
  const asked = (n) => (send.stderr.match(/Do the codes match\?/g) || []).length >= n;
  const askedBefore = (send.stderr.match(/Do the codes match\?/g) || []).length;
  await Promise.all([p.answerSas(pageB, true), (async () => {
    await h.eventually(() => asked(askedBefore + 1), 60000, 'the security code asked again on the command line');
    send.proc.stdin.write('y\n');
  })()]);
  await pageB.waitForSelector('#recv-download-all:not([disabled])');
  await pageB.click('#recv-download-all');
  await pageB.waitForFunction(() => document.getElementById('recv-status').textContent.includes(t('client.resumed_from', { pct: 'X' }).split('X')[0].trim()),
    null, { timeout: 60000, polling: 100 });
  await pageB.waitForFunction(() => document.querySelectorAll('#file-list .file-act.done').length === 1, null, { timeout: 120000 });
  assert.deepEqual(p.hashTree(path.join(out, 'big.bin')), p.hashTree(path.join(src, 'big.bin')));
  send.stop();
  await disconnectB();
});

test('an unreachable hub: Receive names it with a way to Settings at once; Send shows no code to share before the room is open', async () => {
  const bad = 'ws://127.0.0.1:9/ws';
  const setHub = (page, url) => page.evaluate((u) => { document.getElementById('signal-url').value = u; }, url);
  await setHub(pageB, bad);
  const joinedAt = Date.now();
  await p.joinFromPage(pageB, b, 'UNREACHABLEHUB' + process.pid + 'ABCDEFGHIJKLMNOP', path.join(b.env.HOME, 'Downloads', 'nohub'));
  const unreachable = await pageB.evaluate((hubUrl) => t('web.hub_unreachable', { hub: hubUrl, detail: 'X' }).split('X')[0], bad);
  await pageB.waitForFunction((m) => document.getElementById('recv-status').textContent.startsWith(m), unreachable, { timeout: 5000 })
    .catch(async (e) => { throw new Error(e.message + '\nstatus: ' + await pageB.textContent('#recv-status')); });
  assert.ok(Date.now() - joinedAt < 5000);
  // It stays said (no "reconnecting…" line), with when it is tried again.
  await pageB.waitForTimeout(2500);
  const status = await pageB.textContent('#recv-status');
  assert.ok(status.startsWith(unreachable) && !status.includes(await pageB.evaluate(() => t('status.reconnecting'))), status);
  await shot(pageB, 'changes-hub-unreachable-receive', '#recv-status');
  await pageB.click('#recv-status .hub-setting');
  await pageB.waitForFunction(() => document.activeElement && document.activeElement.id === 'signal-url');
  await disconnectB();
  await setHub(pageB, hub.signalUrl);

  // Send: the code shows, but not as one to share, until the hub has opened the room.
  await setHub(pageA, bad);
  await pageA.click('#tab-host');
  if (await pageA.isVisible('#dz-clear')) await pageA.click('#dz-clear');
  await p.pickBasket(pageA, a, { files: [path.join(src, 'note.txt')] });
  const seen = [];
  const watching = pageA.evaluate(() => new Promise((resolve) => {
    const out = [];
    const look = () => {
      const box = document.getElementById('send-code-box');
      if (!box.classList.contains('hidden')) out.push(box.classList.contains('code-pending') && document.getElementById('copy-code').disabled);
    };
    const timer = setInterval(look, 50);
    setTimeout(() => { clearInterval(timer); resolve(out); }, 4000);
  }));
  await pageA.click('#send-button');
  const hostUnreachable = await pageA.evaluate((hubUrl) => t('web.hub_unreachable', { hub: hubUrl, detail: 'X' }).split('X')[0], bad);
  await pageA.waitForFunction((m) => document.getElementById('host-status').textContent.startsWith(m), hostUnreachable, { timeout: 4000 })
    .catch(async (e) => { throw new Error(e.message + '\nstatus: ' + await pageA.textContent('#host-status')); });
  seen.push(...await watching);
  assert.ok(seen.length > 0 && seen.every((pending) => pending), 'the code was offered to share: ' + JSON.stringify(seen));
  assert.ok(await pageA.isVisible('#host-status .hub-setting'));
  await shot(pageA, 'changes-hub-unreachable-send', '#send-code-box');
  // Stopping a host whose room never opened loses its code, not partly received data.
  assert.equal(await stopQuestion(pageA, '#tab-host', '#send-button', 'unopened'), await pageA.evaluate(() => t('activity.stop_body_send')));
  await stopHosting();
  // With the hub back, the same steps give a code to share once the room is open.
  await setHub(pageA, hub.signalUrl);
  await pageA.click('#send-button');
  await pageA.waitForFunction(() => !document.getElementById('send-code-box').classList.contains('code-pending') && !document.getElementById('copy-code').disabled,
    null, { timeout: 10000 });
  await stopHosting();
});

test('the basket and the hosted list agree after ✕ in the list, adding the file again works, and a reload shows the basket hosted', async () => {
  await hostPaced([path.join(src, 'note.txt'), path.join(src, 'big.bin')], 0);
  await pageA.waitForFunction(() => document.querySelectorAll('#host-file-list .file-row').length === 2);
  await removeHosted('big.bin');
  await pageA.waitForFunction(() => [...document.querySelectorAll('.basket-item .bi-name')].map((n) => n.textContent).join() === 'note.txt',
    null, { timeout: 5000 });
  assert.ok((await pageA.textContent('#basket-summary')).startsWith(await pageA.evaluate(() => t('web.n_file'))));
  // Added again, it is hosted again.
  await p.pickBasket(pageA, a, { files: [path.join(src, 'big.bin')] });
  await pageA.waitForFunction(() => document.querySelectorAll('#host-file-list .file-row').length === 2, null, { timeout: 10000 });
  // A reload while hosting: the basket shows what is hosted.
  await pageA.reload();
  await h.waitReady(pageA);
  await pageA.click('#tab-host');
  await pageA.waitForFunction(() => [...document.querySelectorAll('.basket-item .bi-name')].map((n) => n.textContent).join() === 'note.txt,big.bin',
    null, { timeout: 10000 });
  await pageA.waitForFunction(() => document.getElementById('host-status').textContent === t('web.status_hosting_count', { n: 2 }),
    null, { timeout: 10000 });
  await shot(pageA, 'changes-basket-after-reload', '#dz-basket');
  await stopHosting();
});
