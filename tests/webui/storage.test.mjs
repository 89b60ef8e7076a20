// The Storages tab in a real browser against a real nilvod. The storage routes are answered by
// the test with replies in the daemon's own forms (every member the daemon writes, nulls where it
// writes null), so the view is checked against what the routes send.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();
const daemon = await h.startDaemon();
const HOSTILE = '<img src=x onerror="window.__pwned=1">.bin';
const SECRET = 'SECRET-never-shown-123';

const FAMILY = {
  bucket: { accessKeyLabel: 'Access key', bucketLabel: 'Bucket', needsAccessKey: true, needsCredentials: true, oauth: false, secretLabel: 'Secret key', secretMultiline: false, supportsChecksum: true },
  blob: { accessKeyLabel: 'Account name', bucketLabel: 'Container', needsAccessKey: true, needsCredentials: true, oauth: false, secretLabel: 'Account key', secretMultiline: false, supportsChecksum: false },
  cloud: { accessKeyLabel: 'Access key', bucketLabel: 'Bucket', needsAccessKey: false, needsCredentials: true, oauth: false, secretLabel: 'Service account JSON', secretMultiline: true, supportsChecksum: false },
  folder: { accessKeyLabel: 'Access key', bucketLabel: 'Folder path', needsAccessKey: false, needsCredentials: false, oauth: false, secretLabel: 'Secret key', secretMultiline: false, supportsChecksum: false },
  drive: { accessKeyLabel: 'Google account', bucketLabel: 'Drive', needsAccessKey: false, needsCredentials: true, oauth: true, secretLabel: 'Google sign-in', secretMultiline: false, supportsChecksum: false },
};
const provider = (id, name, brand, family, pathStyle, needsEndpoint, needsRegion, endpoint = '') =>
  ({ ...FAMILY[family], brand, endpoint, family, id, name, needsEndpoint, needsRegion, pathStyle });
const PROVIDERS = { providers: [
  provider('amazon-s3', 'Amazon S3', '#ff9900', 'bucket', false, false, true),
  provider('other-s3', 'Other S3-compatible', '#6b7280', 'bucket', true, true, false),
  provider('azure-blob', 'Azure Blob Storage', '#0078d4', 'blob', false, false, false),
  provider('google-cloud', 'Google Cloud Storage', '#4285f4', 'cloud', false, false, false),
  provider('local-mount', 'Desktop / mounted storage (NAS)', '#64748b', 'folder', true, false, false),
  provider('google-drive', 'Google Drive', '#1fa463', 'drive', false, false, false),
] };
const profile = (over) => ({
  accessKey: 'AKIA1', allowHttp: true, brand: '#6b7280', bucket: 'media', checksum: false, endpoint: 'http://127.0.0.1:4568',
  family: 'bucket', id: 's3-1', name: 'Local s3rver', pathStyle: true, prefix: '', provider: 'other-s3', providerName: 'Other S3-compatible',
  region: '', ...over,
});
const IDLE = { connectedId: null, connecting: false, connectingId: null, error: null, missing: false };
const job = (over) => ({ active: true, bytesPerSec: 0, cancelled: false, done: 0, doneMsg: null, error: null, etaMs: -1, id: 't1', label: 'Uploading a', total: 0, uploading: true, ...over });

async function storagePage(opts, replies) {
  const { page } = await h.openPage(browser, daemon, opts);
  if (await page.$('#sec-chooser')) await h.answerChooser(page);
  const calls = await h.answerRoutes(page, { '/api/s3/providers': PROVIDERS, ...replies });
  return { page, calls, dlg: h.answerDialogs(page) };
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const visible = (page, sel) => page.isVisible(sel);

test('Storages: provider field rules, save and edit without the secret coming back, test, missing bucket and creation, Drive sign-in', async () => {
  let profiles = [];
  let connects = 0;
  let gdrivePolls = 0;
  const { page, calls } = await storagePage({ colorScheme: 'dark' }, {
    '/api/s3/profiles': () => ({ profiles }),
    '/api/s3/state': IDLE,
    '/api/pick': { items: [{ path: '/srv/nas/share', name: 'share', isDir: true, size: 0 }] },
    '/api/s3/test': (b) => (b.endpoint.startsWith('http://') && !b.allowHttp ? { error: 'endpoint uses http:// but allow_http is not enabled for this profile', missing: false, ok: false } : { ok: true }),
    '/api/s3/save': (b) => {
      const id = b.id || 's3-1';
      const { secret, ...rest } = b;
      profiles = [profile({ ...rest, id, providerName: 'Other S3-compatible' })];
      return { disconnected: false, id, ok: true };
    },
    '/api/s3/connect': (b) => (++connects === 1 ? { error: 'NoSuchBucket: The specified bucket does not exist', missing: true, ok: false } : { id: b.id, ok: true }),
    '/api/s3/create-bucket': { ok: true },
    '/api/s3/list': (b) => ({ entries: [], ok: true, prefix: b.prefix }),
    '/api/s3/gdrive-start': { authUrl: 'about:blank#consent', ok: true },
    '/api/s3/gdrive-status': () => (++gdrivePolls < 2 ? { email: null, error: null, ready: false, running: true }
      : { email: 'user@example.com', error: null, ready: true, running: false }),
  });
  await page.click('#tab-s3');
  await page.waitForSelector('#s3-empty:not(.hidden)');
  assert.equal(await visible(page, '#s3-main-hint'), true, 'an empty main column says what to do');
  assert.deepEqual(await page.$$eval('#s3-provider option', (o) => o.map((x) => x.value)), PROVIDERS.providers.map((p) => p.id));

  await page.click('#s3-new');
  assert.equal(await page.$eval('#s3-provider', (s) => s.value), 'amazon-s3', 'the first provider is the default');
  assert.equal(await visible(page, '#s3-region'), true);
  assert.equal(await page.getAttribute('#s3-endpoint', 'placeholder'), 'Derived from the region — leave blank');
  await page.fill('#s3-name', 'Only a name');
  await page.click('#s3-save');
  assert.equal(await text(page, '#s3-form-error'), 'Name and bucket are required.');
  assert.deepEqual(calls.of('/api/s3/save'), []);

  // Each family shows only its own fields.
  const fieldsOf = async (id) => {
    await page.selectOption('#s3-provider', id);
    return page.evaluate(() => ({
      endpoint: !document.querySelector('#s3-endpoint-box').classList.contains('hidden'),
      region: !document.querySelector('#s3-region-box').classList.contains('hidden'),
      bucket: !document.querySelector('#s3-bucket-box').classList.contains('hidden'),
      access: !document.querySelector('#s3-access').closest('.s3-cred').classList.contains('hidden'),
      secret: !document.querySelector('#s3-secret').closest('.s3-cred').classList.contains('hidden'),
      secretType: document.querySelector('#s3-secret').type,
      checksum: !document.querySelector('#s3-checksum-row').classList.contains('hidden'),
      drive: !document.querySelector('#s3-gdrive-row').classList.contains('hidden'),
      browse: !document.querySelector('#s3-bucket-browse').classList.contains('hidden'),
      labels: [document.querySelector('#s3-bucket-label').textContent, document.querySelector('#s3-access-label').textContent, document.querySelector('#s3-secret-label').textContent],
    }));
  };
  const local = await fieldsOf('local-mount');
  assert.deepEqual([local.endpoint, local.access, local.secret, local.checksum, local.browse, local.labels[0]], [false, false, false, false, true, 'Folder path']);
  // A folder of this computer is only taken as the picker chose it: the field is not typed into,
  // it says why, and a click on it opens the picker too.
  assert.equal(await page.getAttribute('#s3-bucket', 'placeholder'), 'Choose the folder with “…”');
  assert.equal(await page.$eval('#s3-bucket', (n) => n.readOnly), true);
  assert.equal(await page.getAttribute('#s3-bucket', 'title'), 'The folder is chosen with the “…” button, so nilvo only uses a folder you allowed.');
  await page.click('#s3-bucket');
  await page.waitForFunction(() => document.querySelector('#s3-bucket').value === '/srv/nas/share');
  await page.click('#s3-bucket-browse');
  await page.waitForFunction(() => document.querySelector('#s3-bucket').value === '/srv/nas/share');
  await h.shot(page, 'storage-local-form-dark');
  const gcs = await fieldsOf('google-cloud');
  assert.deepEqual([gcs.access, gcs.secret, gcs.secretType, gcs.labels[2]], [false, true, 'text', 'Service account JSON']);
  const azure = await fieldsOf('azure-blob');
  assert.deepEqual([azure.access, azure.checksum, azure.labels], [true, false, ['Container', 'Account name', 'Account key']]);
  const drive = await fieldsOf('google-drive');
  assert.deepEqual([drive.endpoint, drive.region, drive.bucket, drive.access, drive.secret, drive.drive], [false, false, false, false, false, true]);
  const s3 = await fieldsOf('other-s3');
  assert.equal(await page.$eval('#s3-bucket', (n) => n.readOnly), false, 'a bucket is typed in');
  assert.deepEqual([s3.endpoint, s3.region, s3.access, s3.secret, s3.secretType, s3.checksum], [true, false, true, true, 'password', true]);
  assert.equal(await page.isChecked('#s3-pathstyle'), true, "the provider's path-style default");
  assert.equal(await page.getAttribute('#s3-endpoint', 'placeholder'), 'Endpoint URL (required for this provider)');

  // Drive: the daemon runs the sign-in; the page follows it and may save without a bucket.
  await page.selectOption('#s3-provider', 'google-drive');
  await page.evaluate(() => { window.__opened = []; window.open = (...a) => { window.__opened.push(a); return null; }; });
  await page.click('#s3-gdrive-signin');
  await page.waitForFunction(() => window.__opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__opened[0]), ['about:blank#consent', '_blank', 'noopener,noreferrer'], 'the consent page opens in a new tab');
  assert.equal(await text(page, '#s3-gdrive-status'), 'Waiting for the browser sign-in…');
  await page.waitForFunction(() => document.querySelector('#s3-gdrive-status').classList.contains('is-good'), null, { timeout: 8000 });
  assert.equal(await text(page, '#s3-gdrive-status'), 'Connected as user@example.com');
  await page.click('#s3-cancel');

  // A full S3 form: the test takes the typed secret; a save keeps it out of every reply.
  await page.click('#s3-new');
  await page.selectOption('#s3-provider', 'other-s3');
  await page.fill('#s3-name', 'Local s3rver');
  await page.fill('#s3-endpoint', 'http://127.0.0.1:4568');
  // A bucket name the storage would refuse is refused at the field, before anything is saved.
  const markup = '<b>' + 'x'.repeat(57) + '</b>';
  for (const [bad, said] of [[markup, 'A bucket name has 3 to 63 characters.'], ['<b>bold</b>', 'A bucket name may hold only lower-case letters, digits, “.” and “-”.']]) {
    await page.fill('#s3-bucket', bad);
    await page.dispatchEvent('#s3-bucket', 'change');
    assert.equal(await text(page, '#s3-bucket-error'), said);
    assert.equal(await page.getAttribute('#s3-bucket', 'aria-invalid'), 'true');
    await page.click('#s3-save');
    assert.equal(await page.evaluate(() => document.activeElement.id), 's3-bucket');
  }
  await h.shot(page, 'storage-bad-bucket-dark');
  assert.deepEqual(calls.of('/api/s3/save'), [], 'nothing saved');
  await page.fill('#s3-bucket', 'media');
  assert.equal(await visible(page, '#s3-bucket-error'), false, 'a good name clears the field\'s error');
  await page.fill('#s3-access', 'AKIA1');
  await page.fill('#s3-secret', SECRET);
  await page.fill('#s3-prefix', ' /backups/ ');
  await page.click('#s3-test');
  await page.waitForSelector('#s3-test-result.is-bad');
  assert.equal(await text(page, '#s3-form-error'), 'endpoint uses http:// but allow_http is not enabled for this profile');
  await page.check('#s3-allowhttp');
  await page.click('#s3-test');
  await page.waitForSelector('#s3-test-result.is-good');
  assert.equal(await text(page, '#s3-test-result'), 'Reachable');
  await h.shot(page, 'storage-form-dark');
  assert.deepEqual(calls.of('/api/s3/test')[1], {
    id: '', name: 'Local s3rver', provider: 'other-s3', endpoint: 'http://127.0.0.1:4568', region: '', bucket: 'media', accessKey: 'AKIA1',
    secret: SECRET, pathStyle: true, allowHttp: true, checksum: false, prefix: '/backups/',
  });
  await page.click('#s3-save');
  await page.waitForSelector('#s3-list .s3-row');
  assert.equal(await visible(page, '#s3-form'), false);
  assert.equal(await text(page, '#s3-status'), 'Integration saved.');
  assert.equal(await text(page, '#s3-list .s3-row-meta'), 'Other S3-compatible · media');

  await page.click('#s3-list .s3-row .dots');
  await page.click('.row-menu-item:text-is("Edit")');
  await page.waitForSelector('#s3-form:not(.hidden)');
  assert.equal(await page.$eval('#s3-secret', (n) => n.value), '', 'the secret is never filled back');
  assert.equal(await page.getAttribute('#s3-secret', 'placeholder'), '(leave blank to keep the saved secret)');
  assert.equal(await page.evaluate((s) => document.documentElement.outerHTML.includes(s) ||
    Array.from(document.querySelectorAll('input')).some((i) => i.value.includes(s)), SECRET), false);
  assert.equal(await page.$eval('#s3-endpoint', (n) => n.value), 'http://127.0.0.1:4568');
  await page.click('#s3-save');
  await h.eventually(() => calls.of('/api/s3/save').length === 2, 5000, 'second save');
  assert.equal(calls.of('/api/s3/save')[1].secret, '', 'an empty secret keeps the saved one');
  assert.equal(calls.of('/api/s3/save')[1].id, 's3-1');

  // A missing bucket turns into the offer; creating it connects at once.
  await page.click('#s3-list .s3-row .choose');
  await page.waitForSelector('#s3-create-offer:not(.hidden)');
  assert.equal(await text(page, '#s3-create-msg'), 'Bucket “media” doesn\'t exist yet.');
  assert.equal(await text(page, '#s3-error'), '✕ NoSuchBucket: The specified bucket does not exist');
  await h.shot(page, 'storage-missing-bucket-dark');
  await page.click('#s3-create-btn');
  await page.waitForSelector('#s3-browser:not(.hidden)');
  assert.deepEqual(calls.of('/api/s3/create-bucket'), [{ id: 's3-1' }]);
  assert.deepEqual(calls.of('/api/s3/connect'), [{ id: 's3-1' }, { id: 's3-1' }]);
  assert.equal(await visible(page, '#s3-create-offer'), false);
  assert.equal(await text(page, '#s3-status'), 'Connected.');
  // A new form is about no storage yet: the status line of this one goes.
  await page.click('#s3-new');
  await page.waitForSelector('#s3-form:not(.hidden)');
  assert.equal(await visible(page, '#s3-status'), false, 'another storage\'s status line under the new form');
  await h.shot(page, 'storage-new-form-dark');
  await page.click('#s3-cancel');
  assert.equal(await page.$eval('#s3-list .s3-row', (r) => r.classList.contains('connected')), true);
  assert.equal(await page.$eval('#s3-list .s3-logo', (r) => r.classList.contains('is-on')), true);
  assert.equal(await text(page, '#s3-entries'), 'This folder is empty.');
  // Disconnected: the green "Connected." goes with the connection.
  await page.click('#s3-list .s3-row .link.danger');
  await page.waitForSelector('#s3-browser', { state: 'hidden' });
  assert.equal(await visible(page, '#s3-status'), false);
  assert.deepEqual(page.consoleErrors, []);
});

test('Storages: the daemon refuses a bucket name its storage would refuse, when it is saved', async () => {
  const csrf = await h.csrfOf(daemon);
  const body = (bucket, provider = 'amazon-s3') => ({ id: '', name: 'x', provider, endpoint: '', region: 'eu-central-1', bucket,
    accessKey: 'AKIA1', secret: 's', pathStyle: false, allowHttp: false, checksum: false, prefix: '' });
  for (const [bucket, provider, error] of [
    ['<b>' + 'x'.repeat(57) + '</b>', 'amazon-s3', 'bucket name must be 3 to 63 characters'],
    ['<b>bold</b>', 'amazon-s3', 'bucket name may hold only lower-case letters, digits, \'.\' and \'-\''],
    ['my--container', 'azure-blob', 'container name \'my--container\' is not valid: 3 to 63 of a-z, 0-9 and single hyphens'],
  ]) {
    const r = await h.api(daemon, 'POST', '/api/s3/save', { body: body(bucket, provider), csrf });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(JSON.parse(r.text), { error, missing: false, ok: false });
  }
  const listed = JSON.parse((await h.api(daemon, 'GET', '/api/s3/profiles')).text);
  assert.equal(listed.profiles.filter((p) => p.name === 'x').length, 0, 'nothing saved');
});

test('Storages: browser with search and sort, object operations, transfers with progress, cancel and cancel-all, options, speed test, autotune', async () => {
  let progress = { perNic: [], transfers: [] };
  const root = [
    { isDir: false, key: 'a.txt', modified: 1767225600, name: 'a.txt', size: 10 },
    { isDir: true, key: 'photos', modified: 0, name: 'photos', size: 0 },
    { isDir: false, key: 'report.pdf', modified: 1767312000, name: 'report.pdf', size: 3000 },
    { isDir: false, key: HOSTILE, modified: 0, name: HOSTILE, size: 1 },
  ];
  const { page, calls, dlg } = await storagePage({ colorScheme: 'light' }, {
    '/api/s3/profiles': { profiles: [profile({})] },
    '/api/s3/state': { connectedId: 's3-1', connecting: false, connectingId: null, error: null, missing: false },
    '/api/s3/list': (b) => ({ entries: b.prefix === '' ? root : [{ isDir: false, key: 'photos/a.jpg', modified: 1767225600, name: 'a.jpg', size: 5 }], ok: true, prefix: b.prefix }),
    '/api/s3/rename': { ok: true },
    '/api/s3/rm': (b) => (b.recursive ? { deleted: 7, ok: true } : { ok: true }),
    '/api/s3/mkdir': { ok: true },
    '/api/interfaces': { interfaces: [
      { ip: '10.0.0.2', name: 'eth0', reachable: true, virtual: false }, { ip: '10.0.1.2', name: 'wlan0', reachable: true, virtual: false },
      { ip: 'fe80::1', name: 'eth0', reachable: true, virtual: false }, { ip: '172.17.0.1', name: 'docker0', reachable: true, virtual: true },
    ] },
    '/api/s3/upload': (b, c) => (c.filter((x) => x[0] === '/api/s3/upload').length === 1 ? { cancelled: true, ok: true } : { id: 't1', ok: true }),
    '/api/s3/download': { id: 't3', ok: true },
    '/api/s3/progress': () => progress,
    '/api/s3/cancel': { ok: true },
    '/api/s3/cancel-all': { cancelled: 2, ok: true },
    '/api/s3/speedtest': { bytes: 16777216, downBps: 25e6, ok: true, upBps: 12.5e6 },
    '/api/s3/autotune': { ok: true, recommended: 4, samples: [{ bps: 1e7, parallel: 1 }, { bps: 2e7, parallel: 2 }, { bps: 4e7, parallel: 4 }, { bps: null, parallel: 8 }] },
    '/api/s3/disconnect': { ok: true },
    '/api/pick': { items: [{ path: '/home/u/Downloads', name: 'Downloads', isDir: true, size: 0 }] },
  });
  await page.click('#tab-s3');
  await page.waitForSelector('#s3-browser:not(.hidden)');
  assert.equal(await text(page, '#s3-status'), 'Connected.', 'the daemon\'s connection is adopted');
  assert.equal(await text(page, '#s3-crumb'), '📦 media');
  const names = () => page.$$eval('#s3-entries .s3-entry', (rs) => rs.map((r) => (r.querySelector('.s3-dir, .s3-file') || r).textContent));
  assert.deepEqual(await names(), ['📁 photos', '📄 ' + HOSTILE, '📄 a.txt', '📄 report.pdf']);
  assert.equal(await page.$$eval('#s3-entries img', (x) => x.length), 0);
  await page.click('#s3-sort-size');
  assert.deepEqual(await names(), ['📁 photos', '📄 report.pdf', '📄 a.txt', '📄 ' + HOSTILE]);
  await page.fill('#s3-search', 'REP');
  assert.deepEqual(await names(), ['📄 report.pdf']);
  await page.fill('#s3-search', '');
  assert.equal(await page.$eval('#s3-entries .s3-entry:nth-child(3) .s3-mod', (n) => n.textContent), await page.evaluate(() => s3LocalDate(1767225600)));
  assert.match(await page.evaluate(() => s3LocalDate(1767225600)), /^\d\d\.\d\d\.2026 \d\d:\d\d$/);

  // Rename keeps the key's folder; a folder delete reports the daemon's count.
  const menu = async (row, label) => {
    await page.click(`#s3-entries .s3-entry:nth-child(${row}) .dots`);
    await page.click(`.row-menu-item:text-is("${label}")`);
  };
  dlg.answer('b.txt');
  await menu(3, 'Rename');
  await h.eventually(() => calls.of('/api/s3/rename').length === 1, 5000, 'rename');
  await page.click('#s3-entries .s3-dir');
  await page.waitForFunction(() => document.querySelector('#s3-crumb').textContent === '📦 media/photos');
  dlg.answer('b.jpg');
  await menu(1, 'Rename');
  await h.eventually(() => calls.of('/api/s3/rename').length === 2, 5000, 'rename 2');
  assert.deepEqual(calls.of('/api/s3/rename'), [{ from: 'a.txt', to: 'b.txt' }, { from: 'photos/a.jpg', to: 'photos/b.jpg' }]);
  dlg.answer('raw');
  await page.click('#s3-mkdir');
  await h.eventually(() => calls.of('/api/s3/mkdir').length === 1, 5000, 'mkdir');
  assert.deepEqual(calls.of('/api/s3/mkdir'), [{ sub: 'photos/raw' }]);
  await page.click('#s3-up');
  await page.waitForFunction(() => document.querySelector('#s3-crumb').textContent === '📦 media');
  dlg.answer(true);
  await menu(1, 'Delete');
  await page.waitForFunction(() => document.querySelector('#s3-status').textContent === 'Deleted 7 object(s).');
  assert.deepEqual(calls.of('/api/s3/rm'), [{ recursive: true, sub: 'photos' }]);

  // Options: an out-of-range parallelism sends 8; bonding sends only ticked IPv4 interfaces.
  await page.fill('#s3-parallel', '33');
  await page.click('#s3-upload');
  await h.eventually(() => calls.of('/api/s3/upload').length === 1, 5000, 'upload 1');
  assert.deepEqual(calls.of('/api/s3/upload')[0], { sub: '', parallelism: 8, interfaces: [] });
  await page.check('#s3-mc-toggle');
  await page.waitForSelector('#s3-mc-list .s3-mc-if');
  assert.deepEqual(await page.$$eval('#s3-mc-list .s3-mc-if', (x) => x.map((i) => i.value)), ['10.0.0.2', '10.0.1.2']);
  await page.fill('#s3-parallel', '4');
  await page.dispatchEvent('#s3-parallel', 'change');

  progress = { perNic: [{ bps: 5e6, bytes: 4e7, ip: '10.0.0.2' }], transfers: [
    job({ active: false, doneMsg: 'Uploaded old.bin', id: 't0' }),
    job({ bytesPerSec: 1e6, done: 5e6, etaMs: 95000, id: 't1', label: 'Uploading ' + HOSTILE, total: 1e7 }),
    job({ bytesPerSec: 1e6, done: 1e6, etaMs: 3725000, id: 't2', label: 'Downloading big.iso', total: 4e9, uploading: false }),
    job({ id: 't4', label: 'Uploading c' }),
    // a folder whose size is not known yet: what moved, never "/ 0 B"; every byte sent: finishing
    job({ bytesPerSec: 2e6, done: 604e6, id: 't5', label: 'Downloading docs', total: 0, uploading: false }),
    job({ bytesPerSec: 3e6, done: 11e8, id: 't6', label: 'Uploading big.bin', total: 11e8 }),
  ] };
  await page.click('#s3-upload-folder');
  await page.waitForSelector('#s3-progress .s3-xfer');
  assert.deepEqual(calls.of('/api/s3/upload')[1], { sub: '', parallelism: 4, interfaces: [], folder: true }, 'bonding on, nothing ticked');
  const rows = await page.$$eval('#s3-progress .s3-xfer', (rs) => rs.map((r) => [r.querySelector('.s3-prog-label').textContent, r.querySelector('progress').value, r.querySelector('.s3-prog-rate').textContent]));
  assert.deepEqual(rows, [
    ['⬆ Uploading ' + HOSTILE, 500, '1.0 MB/s · 8.0 Mbps · ETA 1:35'],
    ['⬇ Downloading big.iso', 0, '1.0 MB/s · 8.0 Mbps · ETA 1:02:05'],
    ['⬆ Uploading c', 0, ''],
    ['⬇ Downloading docs', 0, '2.0 MB/s · 16.0 Mbps'],
    ['⬆ Uploading big.bin', 1000, ''],
  ]);
  assert.deepEqual((await page.$$eval('#s3-progress .s3-prog-text', (x) => x.map((n) => n.textContent))).slice(3),
    ['604.0 MB', '1.1 GB / 1.1 GB · ' + await page.evaluate(() => t('web.xfer_finishing'))]);
  await page.$eval('#s3-progress .s3-xfer:nth-child(5)', (n) => n.scrollIntoView({ block: 'center' }));
  await h.shot(page, 'storage-transfers-finishing-en');
  await page.evaluate(async () => { await setLanguage('de'); applyI18n(document); rerenderDynamic(); });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.querySelector('#s3-progress .s3-xfer:nth-child(5) .s3-prog-text').textContent.endsWith(t('web.xfer_finishing')));
  await page.$eval('#s3-progress .s3-xfer:nth-child(5)', (n) => n.scrollIntoView({ block: 'center' }));
  await h.shot(page, 'storage-transfers-finishing-de-390');
  await page.evaluate(async () => { await setLanguage('en'); applyI18n(document); rerenderDynamic(); });
  await page.setViewportSize({ width: 1280, height: 860 });
  assert.equal(await text(page, '#s3-prog-nics'), '⛓ 10.0.0.2: 5.0 MB/s (40.0 MB)');
  // A row that had ended before this page started anything (an earlier upload the daemon still
  // lists) is no news: "Uploaded old.bin" is not the outcome of the upload just started.
  assert.equal(await text(page, '#s3-status'), 'Deleted 7 object(s).');
  await h.shot(page, 'storage-transfers-light');
  await page.click('#s3-progress .s3-xfer:nth-child(1) .link');
  await h.eventually(() => calls.of('/api/s3/cancel').length === 1, 5000, 'cancel');
  assert.deepEqual(calls.of('/api/s3/cancel'), [{ id: 't1' }]);
  await page.click('#s3-progress .s3-cancel-all');
  await h.eventually(() => calls.of('/api/s3/cancel-all').length === 1, 5000, 'cancel all');

  // Downloads of a file and a folder, with a ticked interface.
  await page.check('#s3-mc-list .s3-mc-if[value="10.0.1.2"]');
  await page.click('#s3-dest-browse');
  await page.waitForFunction(() => document.querySelector('#s3-dest').value === '/home/u/Downloads');
  await page.click('#s3-entries .s3-entry:nth-child(2) .choose');
  await page.click('#s3-entries .s3-entry:nth-child(1) .choose');
  await h.eventually(() => calls.of('/api/s3/download').length === 2, 5000, 'downloads');
  assert.deepEqual(calls.of('/api/s3/download'), [
    { key: 'report.pdf', name: 'report.pdf', destDir: '/home/u/Downloads', parallelism: 4, interfaces: ['10.0.1.2'] },
    { recursive: true, sub: 'photos', name: 'photos', destDir: '/home/u/Downloads', parallelism: 4, interfaces: ['10.0.1.2'] },
  ]);

  // A transfer this page started says how it went once it ended, and only then.
  progress = { perNic: [], transfers: progress.transfers.concat([job({ id: 't3', label: 'Downloading report.pdf', uploading: false, done: 5, total: 10 })]) };
  await page.waitForFunction(() => document.querySelectorAll('#s3-progress .s3-xfer').length === 6);
  assert.notEqual(await text(page, '#s3-status'), 'Downloaded report.pdf');
  progress = { perNic: [], transfers: progress.transfers.map((x) => (x.id === 't3' ? { ...x, active: false, doneMsg: 'Downloaded report.pdf' } : x)) };
  await page.waitForFunction(() => document.querySelector('#s3-status').textContent === 'Downloaded report.pdf');

  // Results: a missing bucket in a job's error turns into the offer; the poll then stops.
  progress = { perNic: [], transfers: progress.transfers.map((x) => ({ ...x, active: false }))
    .map((x) => (x.id === 't1' ? { ...x, error: 'upload: NoSuchBucket: The specified bucket does not exist' } : x.id === 't2' ? { ...x, cancelled: true } : x)) };
  await page.waitForSelector('#s3-progress', { state: 'hidden' });
  await page.waitForSelector('#s3-create-offer:not(.hidden)');
  assert.equal(await visible(page, '#s3-prog-nics'), false);
  assert.equal(await text(page, '#s3-error'), '✕ upload: NoSuchBucket: The specified bucket does not exist');

  // Speed probe and autotune (asked first; the recommendation lands in the field).
  await page.click('#s3-speedtest');
  await page.waitForFunction(() => document.querySelector('#s3-speed-result').textContent.startsWith('Upload'));
  assert.equal(await text(page, '#s3-speed-result'), 'Upload 100.0 Mbps (12.5 MB/s) · download 200.0 Mbps (25.0 MB/s)');
  await page.fill('#s3-parallel', '8');
  dlg.answer(false);
  await page.click('#s3-autotune');
  assert.deepEqual(calls.of('/api/s3/autotune'), []);
  dlg.answer(true);
  await page.click('#s3-autotune');
  await page.waitForFunction(() => document.querySelector('#s3-speed-result').textContent.startsWith('Best'));
  assert.equal(await text(page, '#s3-speed-result'), 'Best: 4 streams (1:80.0 Mbps  2:160.0 Mbps  4:320.0 Mbps  8:0.0 Mbps)');
  assert.equal(await page.$eval('#s3-parallel', (n) => n.value), '4');

  // The settings writes land in the daemon's store (autotune only fills the field in).
  const saved = await h.eventually(async () => {
    const s = JSON.parse((await h.api(daemon, 'GET', '/api/settings')).text);
    return s.s3_dest_dir === '/home/u/Downloads' && s.s3_parallelism === 8 && s.s3_ifaces && s.s3_ifaces.length === 1 ? s : null;
  }, 5000, 'settings saved');
  assert.equal(saved.s3_parallelism, 8);
  assert.equal(saved.s3_multipath, true);
  assert.deepEqual(saved.s3_ifaces, ['10.0.1.2']);

  // A rename onto another object's name asks first, naming the object it would replace:
  // declined, nothing is sent; accepted, the rename goes.
  const renameA = async () => {
    await page.click('#s3-entries .s3-entry:has(.s3-file[title="a.txt"]) .dots');
    await page.click('.row-menu-item:text-is("Rename")');
  };
  const seenBefore = dlg.seen.length;
  dlg.answer('report.pdf', false, 'report.pdf', true);
  await renameA();
  await h.eventually(() => dlg.seen.length === seenBefore + 2, 5000, 'the replace question');
  const replace = dlg.seen[seenBefore + 1];
  assert.equal(replace.type, 'confirm');
  assert.ok(replace.message.startsWith('These already exist in this folder:\n\n• report.pdf — 3.0 KB, modified '), replace.message);
  assert.equal(calls.of('/api/s3/rename').length, 2, 'declined: nothing renamed');
  await renameA();
  await h.eventually(() => calls.of('/api/s3/rename').length === 3, 5000, 'the accepted rename');
  assert.deepEqual(calls.of('/api/s3/rename')[2], { from: 'a.txt', to: 'report.pdf' });

  assert.equal(await text(page, '#s3-disconnect'), 'Disconnect');
  await page.click('#s3-disconnect');
  await page.waitForSelector('#s3-browser', { state: 'hidden' });
  assert.equal(await page.$eval('#s3-list .s3-row', (r) => r.classList.contains('connected')), false);
  assert.equal(await visible(page, '#s3-status'), false, 'nothing of the connection is left on the status line');
  assert.deepEqual(page.consoleErrors, []);
});

test('Storages: a page opened while the daemon connects shows the busy pip and can cancel; a cancelled connect shows no error', async () => {
  let state = { connectedId: null, connecting: true, connectingId: 's3-1', error: null, missing: false };
  const { page, calls } = await storagePage({ colorScheme: 'dark', locale: 'fr-FR' }, {
    '/api/s3/profiles': { profiles: [profile({}), profile({ id: 's3-2', name: HOSTILE, bucket: '', providerName: 'Amazon S3', brand: 'not-a-colour' })] },
    '/api/s3/state': () => state,
    '/api/s3/connect-cancel': () => { state = { ...state, connecting: false, connectingId: null }; return { cancelled: true, ok: true }; },
    '/api/s3/connect': { cancelled: true, ok: false },
  });
  await page.click('#tab-s3');
  await page.waitForSelector('#s3-connect-cancel:not(.hidden)');
  assert.equal(await page.$eval('#s3-list .s3-row', (r) => r.classList.contains('connecting')), true);
  assert.equal(await page.$eval('#s3-list .s3-logo', (r) => r.classList.contains('is-busy')), true);
  assert.equal(await text(page, '#s3-status'), 'Local s3rver — ' + await page.evaluate(() => t('web.status_connecting')));
  assert.equal(await page.$eval('#s3-list .s3-row:nth-child(2) .s3-row-name', (n) => n.textContent), HOSTILE);
  assert.equal(await page.$$eval('#s3-list img', (x) => x.length), 0);
  assert.equal(await page.$eval('#s3-list .s3-row:nth-child(2) .s3-logo', (n) => n.style.getPropertyValue('--logo-color')), '#6b7280');
  await h.shot(page, 'storage-connecting-fr-dark');
  await page.click('#s3-connect-cancel');
  await page.waitForSelector('#s3-connect-cancel', { state: 'hidden' });
  assert.equal(calls.of('/api/s3/connect-cancel').length, 1);
  assert.equal(await visible(page, '#s3-status'), false);

  await page.click('#s3-list .s3-row:nth-child(2) .choose');
  await h.eventually(() => calls.of('/api/s3/connect').length === 1, 5000, 'connect');
  await page.waitForSelector('#s3-connect-cancel', { state: 'hidden' });
  assert.equal(await visible(page, '#s3-error'), false, 'a cancelled connect is no error');
  assert.equal(await visible(page, '#s3-browser'), false);
  assert.equal(await page.$$eval('#s3-list .s3-row.connected', (x) => x.length), 0);
  assert.deepEqual(page.consoleErrors, []);
});
