// The Storages tab on the other kinds of storage, shorter: Azure (Azurite) and Google Cloud
// Storage (the GCS fake of tests/tools/gcs-fake). Each is saved from the page's form and
// connected, and a file goes up and comes back byte-exact before it is deleted.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as s from './storage_hub.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const azuriteJs = path.join(root, 'tests/tools/azurite/node_modules/azurite/dist/src/blob/main.js');
const gcsPy = path.join(root, 'tests/tools/gcs-fake/gcs_fake.py');
h.requireTools([['azurite (tests/tools/azurite)', fs.existsSync(azuriteJs)], ['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

// Starts `cmd` and gives the port printed after `marker`.
function serve(cmd, args, marker) {
  const proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  h.onCleanup(() => proc.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    let out = '';
    const take = (c) => {
      out += c;
      const at = out.indexOf(marker);
      if (at >= 0 && /^\d+/.test(out.slice(at + marker.length))) resolve(Number(out.slice(at + marker.length).match(/^\d+/)[0]));
    };
    proc.stdout.on('data', take);
    proc.stderr.on('data', take);
    proc.on('exit', () => reject(new Error(`${cmd} ended: ${out}`)));
  });
}

const azPort = await serve('node', [azuriteJs, '--blobHost', '127.0.0.1', '--blobPort', '0', '--location', h.tempDir('azurite'), '--silent', '--disableTelemetry', '--skipApiVersionCheck'], 'listens on http://127.0.0.1:');
// Azure containers are made in the provider's console, not by nilvo: the test makes one, as
// the console would (a Shared Key signed request with the emulator's well-known account).
const AZ_ACCOUNT = 'devstoreaccount1';
const AZ_KEY = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';
async function makeContainer(name) {
  const date = new Date().toUTCString();
  const headers = { 'x-ms-date': date, 'x-ms-version': '2021-08-06' };
  const canonical = Object.keys(headers).sort().map((k) => `${k}:${headers[k]}`).join('\n');
  const toSign = ['PUT', '', '', '', '', '', '', '', '', '', '', '', canonical, `/${AZ_ACCOUNT}/${AZ_ACCOUNT}/${name}\nrestype:container`].join('\n');
  const sig = crypto.createHmac('sha256', Buffer.from(AZ_KEY, 'base64')).update(toSign, 'utf8').digest('base64');
  const r = await fetch(`http://127.0.0.1:${azPort}/${AZ_ACCOUNT}/${name}?restype=container`, { method: 'PUT', headers: { ...headers, authorization: `SharedKey ${AZ_ACCOUNT}:${sig}` } });
  if (r.status !== 201) throw new Error('make container: ' + r.status + ' ' + await r.text());
}
await makeContainer('container');

const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const keyDir = h.tempDir('gcs-key');
fs.writeFileSync(path.join(keyDir, 'public.pem'), publicKey.export({ type: 'spki', format: 'pem' }));
const email = 'tests@nilvo-tests.iam.gserviceaccount.com';
const serviceJson = JSON.stringify({ type: 'service_account', client_email: email, private_key_id: 'k1', private_key: privateKey.export({ type: 'pkcs8', format: 'pem' }) });
const gcsPort = await serve('python3', [gcsPy, '--public-key', path.join(keyDir, 'public.pem'), '--email', email, '--bucket', 'gcs-bucket'], 'listening on 127.0.0.1:');
const d = await s.startUser('storage-others', {
  NILVO_AZURE_EMULATOR_URL: `http://127.0.0.1:${azPort}/devstoreaccount1`,
  NILVO_GCS_TOKEN_URL: `http://127.0.0.1:${gcsPort}/token`,
  NILVO_GCS_STORAGE_URL: `http://127.0.0.1:${gcsPort}`,
});
const browser = await h.launchBrowser();
const work = h.tempDir('storage-others');

// Saves the form for `provider`, connects (creating a missing bucket when offered) and moves
// one file up and back.
async function shortFlow(provider, name, bucket, fill) {
  const { page } = await h.openPage(browser, d, { colorScheme: 'dark' });
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const dlg = h.answerDialogs(page);
  await page.click('#tab-s3');
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', provider);
  await page.fill('#s3-name', name);
  await page.fill('#s3-bucket', bucket);
  await fill(page);
  await page.click('#s3-save');
  await page.waitForFunction((n) => Array.from(document.querySelectorAll('#s3-list .s3-row')).some((r) => r.textContent.includes(n)), name);
  const rows = await page.$$eval('#s3-list .s3-row', (rs, n) => rs.map((r) => r.textContent.includes(n)), name);
  await page.click(`#s3-list .s3-row:nth-child(${rows.indexOf(true) + 1}) .choose`);
  await page.waitForSelector('#s3-create-offer:not(.hidden), #s3-browser:not(.hidden), #s3-error:not(.hidden)', { timeout: 30000 });
  if (await page.isVisible('#s3-create-offer')) await page.click('#s3-create-btn');
  await page.waitForSelector('#s3-browser:not(.hidden)', { timeout: 30000 }).catch(async () => {
    throw new Error('not connected: ' + await s.text(page, '#s3-error'));
  });
  const src = p.makeTree(path.join(work, provider), { 'up.bin': 6 * 1024 * 1024 + 1 });
  await s.upload(page, d, [path.join(src, 'up.bin')], { parallelism: 4 });
  assert.equal((await s.settled(page, d)).error, '');
  await s.waitEntry(page, 'up.bin');
  const dest = path.join(work, provider + '-back');
  await s.pickDest(page, d, dest);
  await page.click('#s3-entries .s3-entry:nth-child(1) .choose');
  assert.equal((await s.settled(page, d)).error, '');
  assert.deepEqual(p.hashTree(dest), p.hashTree(src));
  dlg.answer(true);
  await s.menu(page, 'up.bin', 'Delete');
  await s.noEntry(page, 'up.bin');
  await h.shot(page, `storage-live-${provider}-dark`);
  assert.deepEqual(page.consoleErrors, []);
  await page.close();
}

test('Storages on Azurite: a container made in the console, a file up and back', async () => {
  await shortFlow('azure-blob', 'Azurite', 'container', async (page) => {
    await page.fill('#s3-access', AZ_ACCOUNT);
    await page.fill('#s3-secret', AZ_KEY);
    await page.check('#s3-allowhttp');  // plain http: the local emulator
  });
});

test('Storages on Google Cloud Storage (the fake): the service-account key typed in, a file up and back', async () => {
  await shortFlow('google-cloud', 'GCS', 'gcs-bucket', async (page) => {
    await page.fill('#s3-secret', serviceJson);
    await page.check('#s3-allowhttp');
  });
});
