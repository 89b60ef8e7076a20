// What a user meets at the edges: a second nilvod started on a profile whose daemon runs (it
// names the words it skipped, says where the first daemon and its token file are and ends; the
// first page keeps working and the address with that token opens the page), a sign-in whose identity provider
// cannot be reached (the page says what to check, the account chip keeps its words, the
// contacts view's Sign in opens Settings → Profile), and a server speed test against a hub
// nobody answers for (the page names the hub). Every unreachable service is a loopback port
// nobody listens on.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import * as h from './harness.mjs';
import { answeredPage } from './tagpeers.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();

// A loopback port that was free a moment ago and that nobody listens on.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// nilvod with `args` as the user `d` (same profile, same runtime folder): its exit status and
// the lines it wrote to standard error.
function nilvodAgain(d, args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.NILVOD_BIN, args, { env: d.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    proc.stderr.setEncoding('utf8').on('data', (s) => { err += s; });
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('the second nilvod did not end:\n' + err)); }, 30000);
    proc.once('exit', (status) => { clearTimeout(timer); resolve({ status, lines: err.split('\n').filter((l) => l) }); });
  });
}

// The page's own request through the session it was opened with.
const pageStatus = (page, target) => page.evaluate((t) => fetch(t, { credentials: 'same-origin' }).then((r) => r.status), target);

test('a second nilvod on one profile says where the first one and its token are and leaves the first page working', async () => {
  const d = await h.startDaemon();
  const { page } = await h.openPage(browser, d);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const tokenFile = path.join(d.env.NILVO_CONFIG_ROOT, 'webd-token');
  assert.equal(fs.readFileSync(tokenFile, 'utf8').trim(), d.token);

  const cases = [
    { args: ['--bogus', '--no-open', '--addr', '127.0.0.1:0', '--signal', 'ws://127.0.0.1:9/ws'], skipped: '--bogus' },
    { args: ['--no-open', '--addr', '127.0.0.1:0', '--signal', 'ws://127.0.0.1:9/ws'], skipped: null },
  ];
  for (const c of cases) {
    const second = await nilvodAgain(d, c.args);
    const said = second.lines.join('\n');
    assert.equal(second.status, 0, said);  // pointed at the running one: not a failure
    // Where the first one is and where its token is; never the token itself.
    assert.equal(second.lines.at(-1), `nilvod: already running at ${d.origin}/ (the token of its entry point is in ${tokenFile})`, said);
    assert.ok(!second.lines.some((l) => l.includes(d.token)), said);
    if (c.skipped) assert.ok(second.lines.includes('nilvod: skipped unknown word(s): ' + c.skipped), said);
    else assert.ok(!second.lines.some((l) => l.includes('skipped')), said);
    assert.ok(!second.lines.some((l) => l.startsWith('nilvo web UI on')), 'it never served: ' + said);
    assert.equal(fs.readFileSync(tokenFile, 'utf8').trim(), d.token, 'the first daemon\'s token is kept');

    // The first page is not shut out: its requests pass, and a reload finds the page.
    assert.equal(await pageStatus(page, '/api/defaults'), 200);
    await page.reload();
    await h.waitReady(page);
    assert.equal(await pageStatus(page, '/api/defaults'), 200);

    // The printed address with the token from the named file is the way in, not the 401 page.
    const url = `${d.origin}/?token=${fs.readFileSync(tokenFile, 'utf8').trim()}`;
    const context = await browser.newContext({ locale: 'en-US', colorScheme: 'dark', viewport: { width: 1280, height: 860 } });
    const other = await context.newPage();
    const res = await other.goto(url);
    assert.equal(res.status(), 200, await other.content());
    await h.waitReady(other);
    assert.equal(await pageStatus(other, '/api/defaults'), 200);
    if (!c.skipped) await h.shot(other, 'second-start-entry-url');
    await context.close();
  }
  assert.deepEqual(page.consoleErrors, []);
});

test('a sign-in without a reachable identity provider says what to check; the contacts view\'s Sign in opens Profile', async () => {
  const port = await closedPort();
  const me = { ok: true, supported: true, signedIn: false, loaded: true, claimed: false, tag: null, enabled: true, localEnabled: true,
    inboxUp: false, serverCaps: ['tag'], chatCapable: true };
  const { page } = await answeredPage(browser, { '/api/tag/me': me, '/api/tag/pins': { ok: true, pins: [] }, '/api/tag/chat-prefs': { ok: true, chats: {} } },
    { env: { NILVO_OIDC_ISSUER: `http://127.0.0.1:${port}` } });
  assert.equal(await page.textContent('#acct-status'), 'Not signed in');
  const signingIn = page.waitForResponse((r) => r.url().includes('/api/auth/') && r.request().method() === 'POST', { timeout: 60000 });
  await page.click('#account');
  await page.click('.row-menu-item');  // the only item: sign in
  const answer = await signingIn;
  assert.ok(answer.status() >= 400, 'the daemon refuses the sign-in: ' + answer.status());
  await page.waitForSelector('#notices:not(.hidden)', { timeout: 30000 });
  const notice = await page.textContent('#notices');
  assert.match(notice, /Sign-in failed: the sign-in service cannot be reached \(.+\)\. Check this computer's internet connection/);
  assert.ok(notice.includes(`127.0.0.1:${port}`) || /connect/i.test(notice), 'the detail names what failed: ' + notice);
  // The chip keeps its own words, not the start of the error.
  await h.eventually(async () => (await page.textContent('#acct-status')) === 'Not signed in', 10000, 'chip at rest');
  await h.shot(page, 'signin-unreachable');

  await page.click('#tab-contacts');
  await page.waitForSelector('#chat-gate:not(.hidden)');
  await page.click('#chat-gate-cta');
  await page.waitForSelector('#settings-card:not(.hidden)');
  assert.equal(await page.$eval('.set-nav-item.active', (n) => n.dataset.sec), 'profile');
  assert.equal(await page.$eval('.settings-group[data-sec="profile"]', (n) => n.classList.contains('hidden')), false);
  assert.deepEqual(page.consoleErrors, []);
});

test('a server speed test against a hub nobody answers for names the hub and what to check', async () => {
  const port = await closedPort();
  const d = await h.startDaemon({ env: { NILVO_PUBLIC_IP_URL: 'http://127.0.0.1:9' } });
  const { page } = await h.openPage(browser, d);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  await page.click('#tab-speedtest');
  await page.waitForSelector('#sp-card:not(.hidden)');
  await page.waitForFunction(() => document.querySelectorAll('#sp-server option').length >= 1);
  await page.selectOption('#sp-server', '__custom');
  const hub = `http://127.0.0.1:${port}`;
  await page.fill('#sp-custom', hub);
  await page.fill('#sp-secs', '1');
  await page.click('#sp-btn');
  await page.waitForSelector('#sp-error:not(.hidden)', { timeout: 60000 });
  const text = await page.textContent('#sp-error');
  assert.ok(text.startsWith(`The speed-test server ${hub} cannot be reached (`), text);
  assert.ok(text.endsWith('). Check this computer\'s internet connection, or pick another server.'), text);
  assert.equal(await page.textContent('#sp-btn'), 'Start test');
  await h.shot(page, 'speedtest-hub-unreachable');
  assert.deepEqual(page.consoleErrors, []);
});
