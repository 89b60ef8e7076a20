// The account from the page, against the test identity provider (tests/tools/oidc, whose
// scripted browser plays the user): sign-in from the account chip, the page reloading for the
// new account, two-factor set-up, sign-out, a sign-out while a sign-in is pending, and the
// way out of a locked profile.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { startProvider } from './tagpeers.mjs';

const tool = process.env.NILVO_OIDC_TOOL_DIR || '';
h.requireTools([['oidc-provider (scripted identity provider)', fs.existsSync(path.join(tool, 'node_modules/oidc-provider'))]]);
after(h.cleanup);

// A "browser" for the daemon's sign-in that only writes the URL down, so the sign-in stays
// pending until the test completes it.
function recordingBrowser(dir) {
  const script = path.join(dir, 'record-url.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(dir, 'urls')}'\n`, { mode: 0o755 });
  return script;
}

const browser = await h.launchBrowser();

test('sign-in from the account chip, two-factor set-up and sign-out', async () => {
  const issuer = await startProvider({ OIDC_ACTION_STATUS: 'success' });
  const dir = h.tempDir('signin');
  const d = await h.startDaemon({
    dir,
    env: { NILVO_OIDC_ISSUER: issuer, NILVO_BROWSER_CMD: path.join(tool, 'open-url.sh'), OIDC_BROWSER_LOG: path.join(dir, 'browser.log') },
  });
  h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']);
  const { page } = await h.openPage(browser, d);
  assert.equal(await page.textContent('#acct-status'), 'Not signed in');
  await page.click('#account');
  const reloaded = page.waitForEvent('load', { timeout: 90000 });
  await page.click('.row-menu-item');  // the only item: sign in
  await reloaded;  // the account changed: the page reloads
  await h.waitReady(page);
  await h.eventually(async () => (await page.textContent('#acct-status')) === 'alice <alice@example.test>', 10000, 'chip');
  const who = JSON.parse((await h.api(d, 'GET', '/api/auth/whoami')).text);
  assert.equal(who.signedIn, true);
  assert.equal(who.subject, 'user-1');
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="profile"]');
  assert.match(await page.textContent('#set-profile'), /alice/);
  await h.shot(page, 'settings-profile-signed-in');

  // Two-factor set-up: same account, no reload, the outcome as a notice.
  await page.click('#account');
  await page.click('.row-menu-item:has-text("two-factor")');
  await page.waitForSelector('#notices:not(.hidden)', { timeout: 90000 });
  assert.match(await page.textContent('#notices'), /Two-factor sign-in is set up/);

  // Sign-out reloads the page signed out.
  await page.click('#account');
  const out = page.waitForEvent('load');
  await page.click('.row-menu-item.danger');
  await out;
  await h.waitReady(page);
  assert.equal((await page.textContent('#acct-status')).trim(), 'Not signed in');
  assert.equal(JSON.parse((await h.api(d, 'GET', '/api/auth/whoami')).text).signedIn, false);
});

test('signing in from nCloud comes back to nCloud', async () => {
  const issuer = await startProvider({ OIDC_ACTION_STATUS: 'success' });
  const dir = h.tempDir('signin-cloud');
  const d = await h.startDaemon({
    dir,
    env: { NILVO_OIDC_ISSUER: issuer, NILVO_BROWSER_CMD: path.join(tool, 'open-url.sh'), OIDC_BROWSER_LOG: path.join(dir, 'browser.log') },
  });
  h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']);
  const { page } = await h.openPage(browser, d);
  await page.click('#tab-cloud');
  await page.waitForSelector('#cloud-signin:not(.hidden)');
  const reloaded = page.waitForEvent('load', { timeout: 90000 });
  await page.click('#cloud-signin-btn');
  await reloaded;  // the account changed: the page reloads
  await h.waitReady(page);
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'cloud');
  assert.ok(await page.isVisible('#cloud-card'));
  await h.eventually(async () => (await page.textContent('#acct-status')) === 'alice <alice@example.test>', 10000, 'chip');
  await h.shot(page, 'account-signed-in-from-cloud');
  // A reload of the user's own opens as a fresh page does.
  await page.reload();
  await h.waitReady(page);
  assert.equal(await page.evaluate(() => ACTIVE_TAB), 'start');
});

test('a sign-out while a sign-in is pending wins: the sign-in ends with 409 and leaves no account', async () => {
  const issuer = await startProvider();
  const dir = h.tempDir('pending');
  const d = await h.startDaemon({ dir, env: { NILVO_OIDC_ISSUER: issuer, NILVO_BROWSER_CMD: recordingBrowser(dir) } });
  const csrf = await h.csrfOf(d);
  const login = h.api(d, 'POST', '/api/auth/login', { body: { google: false }, csrf });
  const urls = path.join(dir, 'urls');
  await h.eventually(() => fs.existsSync(urls) && fs.readFileSync(urls, 'utf8').includes('http'), 20000, 'sign-in URL');
  assert.equal((await h.api(d, 'POST', '/api/auth/logout', { body: {}, csrf })).status, 200);
  // The user now finishes the sign-in in the browser.
  const user = spawn('node', [path.join(tool, 'browser.mjs'), fs.readFileSync(urls, 'utf8').trim().split('\n')[0]], { stdio: 'ignore' });
  after(() => user.kill('SIGKILL'));
  const result = await login;
  assert.equal(result.status, 409);
  assert.equal(result.text, 'signed out while the sign-in was pending');
  assert.equal(JSON.parse((await h.api(d, 'GET', '/api/auth/whoami')).text).signedIn, false);
});

test('a locked profile is offered a fresh start; an unlocked one is refused', async () => {
  const issuer = await startProvider();
  const dir = h.tempDir('locked');
  const env = { NILVO_OIDC_ISSUER: issuer, NILVO_BROWSER_CMD: path.join(tool, 'open-url.sh'), OIDC_BROWSER_LOG: path.join(dir, 'browser.log') };
  let d = await h.startDaemon({ dir, env });
  const csrf = await h.csrfOf(d);
  assert.equal((await h.api(d, 'POST', '/api/auth/login', { body: {}, csrf })).status, 200);
  const refused = await h.api(d, 'POST', '/api/profile/reset', { body: {}, csrf });
  assert.equal(refused.status, 409);
  assert.equal(refused.text, 'the profile is not locked — nothing to reset');

  // The profile is sealed, and its key cannot be had (the hub offers none): it is locked.
  const settingsPath = h.runNilvo(d, ['config', 'path']).stdout.trim();
  const profile = path.dirname(settingsPath);
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(profile, '.sealed'), '{}');
  fs.writeFileSync(path.join(profile, 'gui_settings.json'), 'NVP1' + '\0'.repeat(4) + 'x'.repeat(60));
  await d.stop();
  d = await h.startDaemon({ dir, env });
  const { page } = await h.openPage(browser, d);
  await page.waitForSelector('#profile-reset-btn');
  assert.match(await page.textContent('#notices'), /Profile locked/);
  // The level cannot be stored while locked: the chooser asks, and asks again next time.
  await h.answerChooser(page);
  await h.shot(page, 'locked-profile');
  await page.click('#profile-reset-btn');
  await page.waitForSelector('.modal-dialog');
  const reloaded = page.waitForEvent('load');
  await page.click('.modal-dialog .modal-danger');
  await reloaded;
  await h.waitReady(page);
  assert.equal(await page.$('#profile-reset-btn'), null);
  assert.equal(fs.existsSync(path.join(profile, '.sealed')), false);
  assert.equal((await h.api(d, 'GET', '/api/settings')).status, 200);
});
