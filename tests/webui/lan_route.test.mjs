// The route chip names the route the bytes took: with LAN on on both pages, the transfer goes
// over the LAN route (multicast discovery, direct QUIC), both pages' chips and the status bar read
// "LAN · QUIC", and the events carry the `lan` flag; with LAN off on the same pages the chip reads
// the hub's route. LAN discovery needs an interface that carries multicast, which loopback does
// not: the test runs itself again inside a network namespace of its own (loopback and one veth
// pair, both ends in it, the multicast route on one of them), where the browser, the hub and both
// daemons live. Without root or `ip netns`, it is skipped.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const INSIDE = 'NILVO_WEBUI_LAN_NETNS';

function ip(args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${(r.stderr || r.error || '').toString().trim()}`);
}

// Outside: the namespace, this file run again inside it, its status as ours.
if (!process.env[INSIDE]) {
  const self = fileURLToPath(import.meta.url);
  const ns = `nvw${process.pid}-lan`;
  const made = process.getuid && process.getuid() === 0 && spawnSync('ip', ['netns', 'add', ns]).status === 0;
  if (!made) {
    console.log('# SKIP: the LAN route test needs root and ip netns');
    process.exit(process.env.CI ? 1 : 77);
  }
  let status = 1;
  try {
    ip(['-n', ns, 'link', 'set', 'lo', 'up']);
    ip(['-n', ns, 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan1']);
    ip(['-n', ns, 'addr', 'add', '10.79.0.1/24', 'dev', 'lan0']);
    ip(['-n', ns, 'addr', 'add', '10.79.0.2/24', 'dev', 'lan1']);
    ip(['-n', ns, 'link', 'set', 'lan0', 'up']);
    ip(['-n', ns, 'link', 'set', 'lan1', 'up']);
    ip(['-n', ns, 'route', 'add', '224.0.0.0/4', 'dev', 'lan0']);
    const r = spawnSync('ip', ['netns', 'exec', ns, process.execPath, '--test-reporter=spec', self], {
      stdio: 'inherit', env: { ...process.env, [INSIDE]: ns },
    });
    status = r.status ?? 1;
  } finally {
    spawnSync('ip', ['netns', 'del', ns]);
  }
  process.exit(status);
}

const h = await import('./harness.mjs');
const p = await import('./peers.mjs');
h.requireTools([['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await p.startHub();
const [a, b] = await Promise.all([p.startPeer(hub, 'a', { level: 'standard' }), p.startPeer(hub, 'b', { level: 'standard' })]);
const pageA = (await h.openPage(browser, a)).page;
const pageB = (await h.openPage(browser, b)).page;
const sas = [p.acceptEverySas(pageA), p.acceptEverySas(pageB)];
after(() => sas.forEach((x) => x.stop()));
const data = h.tempDir('data');
const src = p.makeTree(path.join(data, 'src'), { 'lan.bin': 3 * 1024 * 1024 });

// Every receiver event the page heard, kept from the events socket as it is now.
async function recordEvents(page) {
  await page.evaluate(() => {
    window.__events = [];
    EVENTS.socket.addEventListener('message', (m) => {
      try { const f = JSON.parse(m.data); const ev = f.event || f; if (ev.role) window.__events.push(ev); } catch (e) { /* not JSON */ }
    });
  });
}

async function setLan(page, tab, on) {
  await page.click(tab === 'host' ? '#tab-host' : '#tab-client');
  const input = tab === 'host' ? '#host-lan' : '#recv-lan';
  if ((await page.$eval(input, (n) => n.checked)) !== on) await page.click(`#route-${tab === 'host' ? 'host' : 'recv'} .rt-switch`);
  assert.equal(await page.$eval(input, (n) => n.checked), on);
}

async function transfer(label, lan) {
  await setLan(pageA, 'host', lan);
  await setLan(pageB, 'client', lan);
  await recordEvents(pageB);
  await pageA.click('#tab-host');
  if (await pageA.isVisible('#dz-clear')) await pageA.click('#dz-clear');
  const code = await p.hostFromPage(pageA, a, { files: [path.join(src, 'lan.bin')] });
  const out = path.join(b.env.HOME, 'Downloads', label);
  await p.joinFromPage(pageB, b, code, out);
  await p.downloadAll(pageB, 120000);
  assert.deepEqual(p.hashTree(out), p.hashTree(src));
  const chips = {
    recv: await pageB.textContent('#recv-path'),
    recvClass: await pageB.$eval('#recv-path', (n) => n.className),
    host: await pageA.textContent('#host-path'),
    bar: await pageB.textContent('#statusbar'),
  };
  const events = await pageB.evaluate(() => window.__events.filter((e) => e.role === 'receiver' && e.path));
  await h.shot(pageB, `lan-route-${label}`);
  // Over: both pages leave the session.
  await pageB.click('#recv-button');
  await pageB.click('.modal-overlay .primary');
  await pageB.waitForSelector('#recv-live', { state: 'hidden' });
  await pageA.click('#tab-host');
  await pageA.click('#send-button');
  await pageA.click('.modal-overlay .primary');
  await pageA.waitForSelector('#host-live', { state: 'hidden' });
  return { chips, events };
}

test('with LAN on on both pages the bytes take the LAN route and every chip says so; with LAN off, the hub\'s route', async () => {
  const on = await transfer('lan-on', true);
  assert.equal(on.chips.recv, 'LAN · QUIC', JSON.stringify(on.chips));
  assert.match(on.chips.recvClass, /\bpath-lan\b/);
  assert.equal(on.chips.host, 'LAN · QUIC', JSON.stringify(on.chips));
  assert.ok(on.chips.bar.includes('LAN · QUIC'), 'status bar: ' + on.chips.bar);
  assert.ok(on.events.length > 0, 'the receiver\'s events carry a path');
  assert.ok(on.events.every((e) => e.lan === true), JSON.stringify(on.events.map((e) => [e.state, e.path, e.lan])));

  const off = await transfer('lan-off', false);
  assert.equal(off.chips.recv, 'P2P · QUIC', JSON.stringify(off.chips));
  assert.ok(off.events.length > 0);
  assert.ok(off.events.every((e) => !e.lan), JSON.stringify(off.events.map((e) => [e.state, e.path, e.lan])));
  assert.deepEqual(pageA.consoleErrors, []);
  assert.deepEqual(pageB.consoleErrors, []);
});
