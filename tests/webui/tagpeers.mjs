// Real tag users for the browser tests of tags: a PostgreSQL temp cluster
// (scripts/fixtures/pg.sh), the test identity provider (tests/tools/oidc) with the accounts alice
// and bob (carol, dave, erin and frank as further senders), a hub `nilvod --embed-signal` that
// requires sign-in and serves tags, and daemons that sign in as those accounts, each with its own
// profile, keychain, home, pins file and file dialog.
//
//   const hub = await tp.startTagHub();              // null when no PostgreSQL can run here
//   const alice = await tp.startTagPeer(hub, 'alice');
//   await tp.meWhen(alice, (me) => me.loaded);
//   await tp.claimTag(alice, 'alice_t'); await tp.becomeContacts(alice, 'alice_t', bob, 'bob_t');
//   await hub.stop(); hub = await tp.relaunchTagHub(hub);   // the hub restarted where it was
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import * as p from './peers.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TOOL = process.env.NILVO_OIDC_TOOL_DIR || '';

const ACCOUNTS = [
  { sub: 'user-1', username: 'alice', password: 'alice-pw', email: 'alice@example.test', plan: 'premium' },
  { sub: 'user-2', username: 'bob', password: 'bob-pw', email: 'bob@example.test', plan: 'free' },
  // Further senders for tests that need more than one account's limits (each its own buckets).
  ...['carol', 'dave', 'erin', 'frank'].map((username, i) => ({ sub: `user-${i + 3}`, username, password: username + '-pw', email: username + '@example.test', plan: 'free' })),
];

export function toolsPresent() {
  return [['oidc-provider (scripted identity provider)', fs.existsSync(path.join(TOOL, 'node_modules/oidc-provider'))]];
}

async function startPostgres() {
  const dir = h.tempDir('pg');
  const script = path.join(ROOT, 'scripts/fixtures/pg.sh');
  const r = spawnSync(script, ['start', dir], { encoding: 'utf8', timeout: 120000 });
  if (r.status === 2) return null;
  if (r.status !== 0) throw new Error('pg.sh start: ' + r.stderr);
  h.onCleanup(() => spawnSync(script, ['stop', dir], { timeout: 60000 }));
  return r.stdout.trim();
}

// The test identity provider (ended at clean-up); its issuer URL.
export async function startProvider(env = {}) {
  const proc = spawn('node', [path.join(TOOL, 'provider.mjs')], {
    env: { ...process.env, OIDC_PORT: '0', OIDC_ACCESS_TTL: '60', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  h.onCleanup(() => proc.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /listening (\S+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', () => reject(new Error('provider ended: ' + out)));
  });
}

// The hub, or null (the caller skips) when PostgreSQL cannot run on this machine.
export async function startTagHub(env = {}) {
  const pg = await startPostgres();
  if (!pg) return null;
  const issuer = await startProvider({ OIDC_ACCESS_TTL: '600', OIDC_ACCOUNTS: JSON.stringify(ACCOUNTS) });
  const hubEnv = {
    ...p.LOCAL_ONLY, NILVO_REQUIRE_AUTH: '1', NILVO_OIDC_ISSUER: issuer, NILVO_OIDC_JWKS: issuer + '/jwks',
    NILVO_OIDC_AUDIENCE: 'urn:nilvo:hub', NILVO_PG: pg, ...env,
  };
  return launchHub({ env: hubEnv, issuer, addr: '127.0.0.1:0' });
}

async function launchHub({ dir, env, issuer, addr }) {
  const hub = await h.startDaemon({ dir, env, args: ['--embed-signal', '--signal-addr', addr] });
  const line = await hub.waitLine('embedded signaling on ');
  hub.signalUrl = line.slice('embedded signaling on '.length).split(' ')[0];
  hub.tagUrl = hub.signalUrl.replace(/^ws:/, 'http:').replace(/\/ws$/, '') + '/tag';
  hub.issuer = issuer;
  hub.launch = { env, issuer };
  return hub;
}

// The hub started again after `hub.stop()`: the same profile, database and signalling address,
// so the daemons on it find it where it was.
export async function relaunchTagHub(hub) {
  const addr = new URL(hub.signalUrl).host;
  const again = await launchHub({ dir: hub.dir, ...hub.launch, addr });
  if (again.signalUrl !== hub.signalUrl) throw new Error(`hub moved: ${hub.signalUrl} -> ${again.signalUrl}`);
  return again;
}

// A daemon on the hub signed in as `who` (alice, bob, carol, dave, erin or frank); its pins in a plaintext
// file (`d.pinsPath`) and its file dialog answering what `d.pick(kind, paths)` set.
export async function startTagPeer(hub, who, { env = {}, level = 'paranoid' } = {}) {
  const dir = h.tempDir(who);
  const picks = path.join(dir, 'picks');
  fs.mkdirSync(picks, { mode: 0o700 });
  const fake = path.join(dir, 'pick.sh');
  fs.writeFileSync(fake, `#!/bin/sh\ncat '${picks}'/"$1" 2>/dev/null\n`, { mode: 0o700 });
  const pinsPath = path.join(dir, 'pins.json');
  const userEnv = {
    ...p.LOCAL_ONLY,
    NILVO_OIDC_ISSUER: hub.issuer,
    NILVO_BROWSER_CMD: path.join(TOOL, 'open-url.sh'),
    OIDC_BROWSER_LOG: path.join(dir, 'browser.log'),
    OIDC_USER: who,
    OIDC_PASSWORD: who + '-pw',
    NILVO_TAG_URL: hub.tagUrl,
    NILVO_TAG_PINS_PATH: pinsPath,
    NILVO_PICKER_CMD: fake,
    ...env,
  };
  const login = spawnSync(process.env.NILVO_BIN, ['login'], {
    env: h.userEnv(dir, userEnv), encoding: 'utf8', timeout: 120000,
  });
  if (login.status !== 0) throw new Error(`nilvo login as ${who}: ${login.status}\n${login.stderr}`);
  const d = await h.startDaemon({ dir, env: userEnv, args: ['--signal', hub.signalUrl] });
  d.who = who;
  d.pinsPath = pinsPath;
  d.csrf = await h.csrfOf(d);
  d.pick = (kind, paths) => fs.writeFileSync(path.join(picks, kind), paths.join('\n') + '\n');
  d.call = async (method, target, body) => {
    const r = await h.api(d, method, target, { body, csrf: method === 'GET' ? undefined : d.csrf });
    let json = null;
    try { json = JSON.parse(r.text); } catch (e) { /* plain text */ }
    return { status: r.status, json, text: r.text };
  };
  const set = await d.call('POST', '/api/settings', { security_profile: level });
  if (set.status !== 200) throw new Error('security level: ' + set.status + ' ' + set.text);
  return d;
}

// GET /api/tag/me once `done(me)` holds (the daemon's tag sync runs in the background).
export async function meWhen(d, done, ms = 30000) {
  let me = null;
  await h.eventually(async () => {
    me = (await d.call('GET', '/api/tag/me')).json;
    return me && done(me);
  }, ms, `${d.who}'s tag profile`);
  return me;
}

// Claims `tag` for `d` and waits until its inbox is up.
export async function claimTag(d, tag) {
  await meWhen(d, (me) => me.loaded && me.signedIn);
  const r = await d.call('POST', '/api/tag/claim', { tag });
  if (r.status !== 200) throw new Error(`claim ${tag}: ${r.status} ${r.text}`);
  await meWhen(d, (me) => me.claimed && me.inboxUp, 60000);
}

// Makes `a` and `b` (each with its tag claimed) mutual trusted contacts: `a` asks, `b` accepts
// once the request has reached it.
export async function becomeContacts(a, aTag, b, bTag) {
  const asked = await a.call('POST', '/api/tag/contacts/request', { tag: bTag });
  if (asked.status !== 200) throw new Error(`contact request ${aTag} -> ${bTag}: ${asked.status} ${asked.text}`);
  await h.eventually(async () => (await b.call('POST', '/api/tag/contacts/accept', { tag: aTag })).status === 200, 30000, `${aTag}'s request seen by ${bTag}`);
}

// A pins file in the daemon's format.
export function writePins(d, pins) {
  const out = { version: 1, pins: {} };
  for (const [tag, pin] of Object.entries(pins)) {
    out.pins[tag] = { pubkey: pin.pubkey || 'key-' + tag, verified: !!pin.verified, first_seen: pin.firstSeen || 0, last_verified: pin.lastVerified || 0 };
  }
  fs.writeFileSync(d.pinsPath, JSON.stringify(out, null, 2));
}

// A page of a daemon without a hub (level "standard") whose routes in `replies` the test answers
// (harness.answerRoutes); `opts` locale, colorScheme, viewport and the daemon's env.
export async function answeredPage(browser, replies, opts = {}) {
  const d = await h.startDaemon({ env: opts.env || {} });
  const set = await h.api(d, 'POST', '/api/settings', { body: { security_profile: 'standard' }, csrf: await h.csrfOf(d) });
  if (set.status !== 200) throw new Error('security level: ' + set.status + ' ' + set.text);
  const context = await browser.newContext({ locale: opts.locale || 'en-US', colorScheme: opts.colorScheme || 'dark', viewport: opts.viewport || { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  const calls = await h.answerRoutes(page, replies);
  await page.goto(d.entryUrl);
  await h.waitReady(page);
  return { d, page, calls };
}
