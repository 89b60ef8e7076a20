// Only the daemon's own page can read or change anything: a page on another port of this
// machine and a page under a rebinding name get no socket and no readable reply, although
// the browser holds the access cookie; the own page gets both.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

// Tries everything a hostile page could against the daemon and reports what it got.
function attackPage(daemonPort) {
  return `<!doctype html><meta charset="utf-8"><title>attack</title><script>
const target = 'http://127.0.0.1:${daemonPort}';
window.results = {};
const done = [];
done.push(fetch(target + '/api/settings', { credentials: 'include' })
  .then((r) => r.text()).then((t) => { results.read = t; }, (e) => { results.read = 'blocked'; }));
done.push(fetch(target + '/api/settings', { method: 'POST', credentials: 'include', mode: 'no-cors',
  headers: { 'Content-Type': 'text/plain' }, body: '{"theme":"light"}' }).then(() => { results.post = 'sent'; }, () => { results.post = 'blocked'; }));
done.push(new Promise((resolve) => {
  const ws = new WebSocket('ws://127.0.0.1:${daemonPort}/api/events');
  ws.onopen = () => { results.ws = 'open'; resolve(); };
  ws.onerror = () => { results.ws = 'refused'; resolve(); };
  ws.onmessage = (m) => { results.frame = m.data; };
}));
done.push(new Promise((resolve) => {
  const img = new Image();
  img.onload = () => { results.img = 'loaded'; resolve(); };
  img.onerror = () => { results.img = 'blocked'; resolve(); };
  img.src = target + '/nilvo-icon.png';
}));
Promise.all(done).then(() => { results.done = true; });
</script>`;
}

test('another local port and a rebinding name get nothing; the own page gets socket and replies', async () => {
  const d = await h.startDaemon();
  h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']);
  const browser = await h.launchBrowser([`--host-resolver-rules=MAP rebind.test 127.0.0.1`]);
  const { context, page } = await h.openPage(browser, d);

  // The own page: the events socket is open and the settings read.
  await h.eventually(() => page.evaluate(() => !!EVENTS.socket && EVENTS.socket.readyState === 1), 10000, 'own socket');
  const own = await page.evaluate(async () => (await fetch('/api/settings')).status);
  assert.equal(own, 200);
  const cookies = await context.cookies(d.origin);
  assert.ok(cookies.some((c) => c.name === 'nilvo_local' && c.sameSite === 'Lax' && c.httpOnly));

  // A page of another local server, in the same browser profile: same-site for the cookie.
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(attackPage(d.port));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => server.close());
  const attacker = await context.newPage();
  await attacker.goto(`http://127.0.0.1:${server.address().port}/`);
  await attacker.waitForFunction(() => window.results && window.results.done, null, { timeout: 20000 });
  const got = await attacker.evaluate(() => window.results);
  assert.equal(got.read, 'blocked');
  assert.equal(got.ws, 'refused');
  assert.equal(got.frame, undefined);
  assert.equal(got.img, 'blocked');
  const settings = await h.api(d, 'GET', '/api/settings');
  assert.doesNotMatch(settings.text, /"theme":"light"/, 'the blind POST changed nothing');

  // A rebinding name for this machine: the daemon refuses it, cookie or not.
  const rebound = await context.newPage();
  const res = await rebound.goto(`http://rebind.test:${d.port}/?token=${d.token}`);
  assert.equal(res.status(), 403);
  assert.equal(await rebound.textContent('body'), 'cross-origin or non-loopback request rejected');
  const socket = await rebound.evaluate((port) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://rebind.test:${port}/api/events`);
    ws.onopen = () => resolve('open');
    ws.onerror = () => resolve('refused');
  }), d.port);
  assert.equal(socket, 'refused');

  // The own page still works and is the only subscriber the daemon served.
  assert.equal(await page.evaluate(() => EVENTS.socket.readyState), 1);

  // A local page on another port plants a cookie of the same name (cookies are not kept apart
  // by port; its longer path makes the browser send it first): the page still loads and reads.
  const planter = http.createServer((req, res) => {
    res.setHeader('set-cookie', 'nilvo_local=junk; Path=/app.js');
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end('<!doctype html><title>planter</title>');
  });
  await new Promise((resolve) => planter.listen(0, '127.0.0.1', resolve));
  after(() => planter.close());
  await attacker.goto(`http://127.0.0.1:${planter.address().port}/`);
  const planted = (await context.cookies()).filter((c) => c.name === 'nilvo_local' && c.domain === '127.0.0.1');
  assert.equal(planted.length, 2, 'the planted cookie sits beside the page\'s');
  await page.reload();
  await h.waitReady(page);
  assert.equal(await page.evaluate(async () => (await fetch('/api/settings')).status), 200);
  await h.eventually(() => page.evaluate(() => !!EVENTS.socket && EVENTS.socket.readyState === 1), 10000, 'socket after the plant');
});

test('the browser is opened on a private page file that forwards to the page, never on the token', async () => {
  const dir = h.tempDir('opener');
  const record = `${dir}/opened`;
  const opener = `${dir}/opener.sh`;
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s' "$1" > '${record}.part' && mv '${record}.part' '${record}'\n`, { mode: 0o700 });
  const d = await h.startDaemon({ env: { NILVO_BROWSER_CMD: opener }, args: ['--open'] });
  const url = await h.eventually(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8'), 10000, 'the opener');
  assert.match(url, /^file:\/\/\//);
  assert.ok(!url.includes(d.token), 'no token in the opener\'s command line');
  const file = decodeURIComponent(url.slice('file://'.length));
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  // What the user's browser does with it.
  const browser = await h.launchBrowser();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await h.waitReady(page);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.evaluate(async () => (await fetch('/api/settings')).status), 200);
  await h.eventually(() => !fs.existsSync(file), 10000, 'the page file to go');
});

test('the bar: tokens, cookie, CSRF, origin of the socket', async () => {
  const d = await h.startDaemon();
  assert.equal((await h.api(d, 'GET', '/', { token: false })).status, 401);
  const entry = await fetch(`${d.origin}/?token=${d.token}`, { redirect: 'manual' });
  assert.equal(entry.status, 303);
  const cookie = entry.headers.get('set-cookie');
  assert.match(cookie, /^nilvo_local=/);
  const page = await fetch(d.origin + '/', { headers: { cookie: cookie.split(';')[0] } });
  assert.equal(page.status, 200);
  const m = /<meta name="nilvo-csrf" content="([0-9a-f]{64})">/.exec(await page.text());
  assert.ok(m);
  assert.equal(await h.csrfOf(d), m[1]);
  const index = JSON.parse((await h.api(d, 'GET', '/locales/index.json')).text);
  assert.equal(index.length, 9);
  const refused = await h.api(d, 'POST', '/api/settings', { body: { theme: 'dark' } });
  assert.equal(refused.status, 403);
  assert.equal(refused.text, 'missing or invalid CSRF token');
  const saved = await h.api(d, 'POST', '/api/settings', { body: { theme: 'dark' }, csrf: m[1] });
  assert.equal(saved.status, 200);
  assert.match(saved.text, /"theme":"dark"/);
  const who = JSON.parse((await h.api(d, 'GET', '/api/auth/whoami')).text);
  assert.equal(who.signedIn, false);

  // The socket: another port's origin 403, the daemon's own 101.
  const upgrade = (origin) => new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: d.port, path: '/api/events',
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin, Cookie: cookie.split(';')[0],
      },
    });
    req.on('upgrade', (res, sock) => { sock.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.end();
  });
  assert.equal(await upgrade(`http://localhost:${d.port + 1}`), 403);
  assert.equal(await upgrade(`http://127.0.0.1:${d.port}`), 101);
});
