// ---------------------------------------------------------------------------------------------
// Storages tab: integrations, the form with its provider rules, connect, missing bucket, Drive
// ---------------------------------------------------------------------------------------------

const S3 = {
  providers: null, profiles: [], profilesLoaded: false, editingId: null, connectedId: null,
  connecting: false, connectingId: null, offerId: null, gdriveTimer: null,
  prefix: '', lastEntries: [], query: '', sortKey: 'name', ifacesLoaded: false,
};

// The daemon names its form fields in English; the known names read in the page's language.
const PROVIDER_LABEL_KEYS = {
  'Bucket': 'web.s3_bucket', 'Access key': 'web.s3_access', 'Secret key': 'web.s3_secret',
  'Container': 's3.label_container', 'Account name': 's3.label_account_name', 'Account key': 's3.label_account_key',
  'Service account JSON': 's3.label_service_json', 'Folder path': 's3.label_folder_path', 'Drive': 's3.label_drive',
  'Google account': 's3.gdrive_account', 'Google sign-in': 's3.gdrive_signin',
};

// The catalogue's own names that are words, not brands, read in the page's language.
const PROVIDER_NAME_KEYS = { 'other-s3': 'web.s3_provider_other', 'local-mount': 'web.s3_provider_local' };

function providerName(id, name) {
  return PROVIDER_NAME_KEYS[id] ? t(PROVIDER_NAME_KEYS[id]) : String(name || id || '');
}

function providerLabel(text, fallbackKey) {
  const s = typeof text === 'string' ? text.trim() : '';
  if (!s) return t(fallbackKey);
  return PROVIDER_LABEL_KEYS[s] ? t(PROVIDER_LABEL_KEYS[s]) : s;
}

function s3Err(text) { setErrLine($('s3-error'), text); }
function s3StatusLine(text) { setLine($('s3-status'), text); }
function s3FormErr(text) { setLine($('s3-form-error'), text); }

// A request of the user's own clears the error line first; `keepError` for follow-up listings.
async function s3Call(url, body, onError, keepError) {
  if (body !== undefined && !onError && !keepError) s3Err('');
  try {
    return body === undefined ? await getJSON(url) : await postJSON(url, body);
  } catch (e) {
    (onError || s3Err)(e.message);
    return null;
  }
}

function s3Failed(r) { return !r || typeof r !== 'object' || r.ok === false; }
function s3ErrorOf(r, fallbackKey) { return r && r.error ? String(r.error) : failText(fallbackKey); }

function s3Profile(id) { return S3.profiles.find((p) => p.id === id) || null; }
function s3Provider(id) { return (S3.providers || []).find((p) => p.id === id) || null; }

async function s3LoadProviders() {
  let r;
  try { r = await getJSON('/api/s3/providers'); } catch (e) {
    s3Err(t('web.s3_providers_load_failed', { msg: e.message }));
    return;
  }
  S3.providers = (r && Array.isArray(r.providers) ? r.providers : []).filter((p) => p && typeof p.id === 'string');
  const select = $('s3-provider');
  select.textContent = '';
  for (const p of S3.providers) {
    const o = el('option', null, providerName(p.id, p.name));
    o.value = p.id;
    if (PROVIDER_NAME_KEYS[p.id]) o.dataset.i18n = PROVIDER_NAME_KEYS[p.id];
    select.appendChild(o);
  }
}

async function s3LoadProfiles() {
  const r = await s3Call('/api/s3/profiles');
  if (!r) return;
  S3.profiles = (Array.isArray(r.profiles) ? r.profiles : []).filter((p) => p && typeof p.id === 'string');
  S3.profilesLoaded = true;
  s3RenderList();
}

// ---- list of integrations ----

function s3RowTooltip(p) {
  const lines = [String(p.name || ''), s3RowMeta(p)];
  if (p.endpoint) lines.push(String(p.endpoint));
  if (p.prefix) lines.push(t('web.s3_prefix') + ': ' + p.prefix);
  return lines.join('\n');
}

function s3RowMeta(p) { return providerName(p.provider, p.providerName) + (p.bucket ? ' · ' + p.bucket : ''); }

function s3RenderList() {
  closeRowMenu();
  const list = $('s3-list');
  list.textContent = '';
  show($('s3-empty'), S3.profiles.length === 0);
  for (const p of S3.profiles) {
    const connected = p.id === S3.connectedId;
    const busy = S3.connecting && p.id === S3.connectingId;
    const row = el('div', 's3-row' + (connected ? ' connected' : '') + (busy ? ' connecting' : ''));
    row.dataset.id = p.id;
    const info = el('div', 's3-row-info');
    info.append(el('span', 's3-row-name', String(p.name || '')), el('span', 's3-row-meta', s3RowMeta(p)));
    info.title = s3RowTooltip(p);
    const acts = el('div', 's3-row-acts');
    const main = connected ? el('button', 'link danger', t('web.s3_btn_disconnect')) : el('button', 'choose', t('common.connect'));
    main.type = 'button';
    main.addEventListener('click', () => (connected ? s3Disconnect() : s3Connect(p.id)));
    acts.append(main, rowMenu(row, () => [[t('web.btn_edit'), () => s3OpenForm(p)], [t('web.btn_delete'), () => s3DeleteProfile(p), true]]));
    row.append(providerTile(p, connected ? 'on' : busy ? 'busy' : ''), info, acts);
    list.appendChild(row);
  }
  s3SyncHint();
}

// ---- the form ----

function s3FormOpen() { return !$('s3-form').classList.contains('hidden'); }

// The main column says what to do while it holds neither the form nor a browser.
function s3SyncHint() {
  show($('s3-main-hint'), !s3FormOpen() && $('s3-browser').classList.contains('hidden') && !S3.connecting);
}

function s3StopGdrive() {
  clearInterval(S3.gdriveTimer);
  S3.gdriveTimer = null;
}

function s3GdriveStatus(text, cls) {
  const node = $('s3-gdrive-status');
  node.textContent = text || '';
  node.className = 'gdrive-status' + (cls ? ' ' + cls : '');
}

function s3OpenForm(p) {
  const editing = p || null;
  S3.editingId = editing ? editing.id : null;
  $('s3-form-title').textContent = t(editing ? 'web.s3_edit_integration' : 'web.s3_new_integration');
  const v = editing || {};
  $('s3-name').value = v.name || '';
  const first = S3.providers && S3.providers.length ? S3.providers[0].id : 'amazon-s3';
  $('s3-provider').value = editing ? v.provider : first;
  for (const [id, key] of [['s3-endpoint', 'endpoint'], ['s3-region', 'region'], ['s3-bucket', 'bucket'], ['s3-prefix', 'prefix'], ['s3-access', 'accessKey']]) {
    $(id).value = v[key] ? String(v[key]) : '';
  }
  const secret = $('s3-secret');
  secret.value = '';
  secret.placeholder = editing ? t('web.s3_secret_keep') : '';
  $('s3-pathstyle').checked = !!v.pathStyle;
  $('s3-allowhttp').checked = !!v.allowHttp;
  $('s3-checksum').checked = !!v.checksum;
  s3ApplyProvider(!editing);
  s3FormErr('');
  $('s3-bucket').setAttribute('aria-invalid', 'false');
  setLine($('s3-bucket-error'), '');
  $('s3-test-result').textContent = '';
  $('s3-test-result').className = 'test-result';
  s3StopGdrive();
  // What the status line said of another storage, or of the last step, is not about this form.
  s3StatusLine('');
  const prov = s3Provider($('s3-provider').value);
  if (prov && prov.oauth && editing && editing.accessKey) s3GdriveStatus(t('s3.gdrive_connected_as', { email: editing.accessKey }), 'is-good');
  else s3GdriveStatus('');
  show($('s3-form'), true);
  show($('s3-browser'), false);
  s3SyncHint();
  $('s3-name').focus();
}

function s3CloseForm() {
  s3StopGdrive();
  show($('s3-form'), false);
  s3SyncHint();
}

// Shows and labels the fields the chosen provider needs; `defaults` fills its defaults in.
function s3ApplyProvider(defaults) {
  const p = s3Provider($('s3-provider').value);
  if (!p) return;
  const oauth = !!p.oauth;
  const creds = p.needsCredentials !== false && !oauth;
  show($('s3-gdrive-label'), oauth);
  show($('s3-gdrive-row'), oauth);
  show($('s3-bucket-box'), !oauth);
  show($('s3-region-box'), !!p.needsRegion && !oauth);
  show($('s3-endpoint-box'), p.needsCredentials !== false && !oauth);
  $('s3-bucket-label').textContent = providerLabel(p.bucketLabel, 'web.s3_bucket');
  // A folder of this computer is taken only as the picker chose it (the daemon uses no other): the
  // field shows the choice and is not typed into.
  const local = p.needsCredentials === false;
  const bucket = $('s3-bucket');
  bucket.placeholder = t(local ? 'web.s3_folder_pick_ph' : 'web.s3_bucket_ph');
  bucket.readOnly = local;
  bucket.title = local ? t('web.s3_folder_picker_only') : '';
  show($('s3-bucket-browse'), local);
  $('s3-access-label').textContent = providerLabel(p.accessKeyLabel, 'web.s3_access');
  $('s3-secret-label').textContent = providerLabel(p.secretLabel, 'web.s3_secret');
  document.querySelectorAll('#s3-form .s3-cred').forEach((node) => {
    const on = creds && (!node.classList.contains('s3-accesskey') || p.needsAccessKey !== false);
    show(node, on);
  });
  $('s3-secret').type = p.secretMultiline ? 'text' : 'password';
  show($('s3-checksum-row'), creds && !!p.supportsChecksum);
  $('s3-endpoint').placeholder = t(p.needsEndpoint ? 'web.s3_endpoint_ph_required' : 'web.s3_endpoint_ph_derived');
  if (defaults) {
    $('s3-pathstyle').checked = !!p.pathStyle;
    if (!$('s3-endpoint').value) $('s3-endpoint').value = typeof p.endpoint === 'string' ? p.endpoint : '';
  }
}

function s3FormBody() {
  const v = (id) => $(id).value.trim();
  return {
    id: S3.editingId || '', name: v('s3-name'), provider: $('s3-provider').value, endpoint: v('s3-endpoint'),
    region: v('s3-region'), bucket: v('s3-bucket'), accessKey: v('s3-access'), secret: $('s3-secret').value,
    pathStyle: $('s3-pathstyle').checked, allowHttp: $('s3-allowhttp').checked, checksum: $('s3-checksum').checked,
    prefix: v('s3-prefix'),
  };
}

const BUCKET_NAME_TEXTS = {
  length: 'web.s3_bucket_err_length', chars: 'web.s3_bucket_err_chars', ends: 'web.s3_bucket_err_ends',
  label: 'web.s3_bucket_err_label', ip: 'web.s3_bucket_err_ip',
};

// The bucket field against its provider's naming rule, said at the field; the reason or ''.
function s3PaintBucketField() {
  const field = $('s3-bucket');
  const p = s3Provider($('s3-provider').value);
  const family = p ? p.family : '';
  const problem = bucketNameProblem(field.value, family);
  field.setAttribute('aria-invalid', problem ? 'true' : 'false');
  if (!problem) { setLine($('s3-bucket-error'), ''); return ''; }
  setLine($('s3-bucket-error'), t(family === 'blob' ? 'web.s3_container_err' : BUCKET_NAME_TEXTS[problem]));
  return problem;
}

async function s3Save() {
  const body = s3FormBody();
  const p = s3Provider(body.provider);
  if (!body.name || (!body.bucket && !(p && p.oauth))) {
    s3FormErr(t(p && p.needsCredentials === false ? 'web.s3_err_name_folder' : 'web.s3_err_name_bucket'));
    return;
  }
  if (s3PaintBucketField()) {
    s3FormErr('');
    $('s3-bucket').focus();
    return;
  }
  s3FormErr('');
  const r = await s3Call('/api/s3/save', body, (m) => s3FormErr(m));
  if (!r) return;
  if (s3Failed(r)) {
    s3FormErr(s3ErrorOf(r, 'web.s3_save_failed'));
    return;
  }
  $('s3-secret').value = '';
  s3CloseForm();
  if (r.disconnected) s3ForgetConnection();
  s3StatusLine(t('web.s3_saved'));
  s3Err('');
  s3LoadProfiles();
}

async function s3Test() {
  const result = $('s3-test-result');
  result.textContent = t('web.s3_testing');
  result.className = 'test-result';
  s3FormErr('');
  const r = await s3Call('/api/s3/test', s3FormBody(), (m) => s3FormErr(m));
  if (r && r.ok === true) {
    result.textContent = t('web.s3_reachable');
    result.className = 'test-result is-good';
    return;
  }
  result.textContent = t('s3.failed');
  result.className = 'test-result is-bad';
  if (r) s3FormErr(s3ErrorOf(r, 'web.s3_failed'));
}

async function s3DeleteProfile(p) {
  const name = String(p.name || '');
  if (!window.confirm(t('web.s3_confirm_remove', { name }))) return;
  const r = await s3Call('/api/s3/delete', { id: p.id });
  if (r === null) return;
  if (p.id === S3.connectedId) s3ForgetConnection();
  s3StatusLine(t('web.s3_removed', { name }));
  s3LoadProfiles();
}

// ---- connection ----

function s3ForgetConnection() {
  S3.connectedId = null;
  S3.prefix = '';
  show($('s3-browser'), false);
  // What the line said of the connection ("Connected.") is over with it.
  s3StatusLine('');
  s3RenderList();
}

function s3SyncConnecting() {
  show($('s3-connect-cancel'), S3.connecting);
  s3RenderList();
  if (S3.connecting) {
    const p = s3Profile(S3.connectingId);
    s3StatusLine(p ? String(p.name || '') + ' — ' + t('web.status_connecting') : t('web.status_connecting'));
  }
}

function s3ShowOffer(id) {
  const p = s3Profile(id);
  S3.offerId = id;
  $('s3-create-msg').textContent = t('web.s3_bucket_missing', { bucket: p ? String(p.bucket || '') : '' });
  show($('s3-create-offer'), true);
}

function s3HideOffer() {
  S3.offerId = null;
  show($('s3-create-offer'), false);
}

async function s3Connect(id) {
  s3Err('');
  s3StatusLine(t('web.status_connecting'));
  s3HideOffer();
  S3.connecting = true;
  S3.connectingId = id;
  s3SyncConnecting();
  const r = await s3Call('/api/s3/connect', { id });
  S3.connecting = false;
  S3.connectingId = null;
  s3SyncConnecting();
  if (!r) { s3StatusLine(''); return; }
  if (r.cancelled) { s3StatusLine(''); return; }
  if (s3Failed(r)) {
    if (r.missing) s3ShowOffer(id);
    s3Err(s3ErrorOf(r, 'web.s3_connect_failed'));
    s3StatusLine('');
    return;
  }
  S3.connectedId = id;
  S3.prefix = '';
  s3StatusLine(t('web.s3_connected'));
  s3CloseForm();
  s3RenderList();
  s3List('');
}

async function s3CancelConnect() {
  postJSON('/api/s3/connect-cancel', {}).catch(() => {});
  S3.connecting = false;
  S3.connectingId = null;
  s3StatusLine('');
  s3Err('');
  s3SyncConnecting();
}

async function s3Disconnect() {
  try { await postJSON('/api/s3/disconnect', {}); } catch (e) { /* the page forgets it all the same */ }
  s3ForgetConnection();
}

async function s3CreateBucket() {
  const id = S3.offerId;
  const button = $('s3-create-btn');
  button.disabled = true;
  const r = await s3Call('/api/s3/create-bucket', { id });
  button.disabled = false;
  if (!r) return;
  if (s3Failed(r)) {
    s3Err(s3ErrorOf(r, 'web.s3_create_failed'));
    return;
  }
  s3HideOffer();
  s3StatusLine(t('web.s3_bucket_created'));
  s3Connect(id);
}

// The daemon holds the connection: a reload or a second tab takes over what it has.
async function s3RestoreState() {
  const r = await getObject('/api/s3/state');
  if (!r) return;
  S3.connecting = !!r.connecting;
  S3.connectingId = r.connectingId ? String(r.connectingId) : null;
  const id = r.connectedId ? String(r.connectedId) : null;
  if (id && id !== S3.connectedId) {
    S3.connectedId = id;
    S3.prefix = '';
    s3StatusLine(t('web.s3_connected'));
    s3RenderList();
    s3List('');
  } else if (!id && S3.connectedId) {
    s3ForgetConnection();
  }
  s3SyncConnecting();
}

// ---- Google Drive sign-in ----

async function s3GdriveSignIn() {
  s3FormErr('');
  s3StopGdrive();
  let r;
  try { r = await postJSON('/api/s3/gdrive-start', {}); } catch (e) {
    s3GdriveStatus(e.message, 'is-bad');
    return;
  }
  if (s3Failed(r) || !r.authUrl) {
    s3GdriveStatus(friendlyError(r && r.error), 'is-bad');
    return;
  }
  window.open(String(r.authUrl), '_blank', 'noopener,noreferrer');
  s3GdriveStatus(t('s3.gdrive_waiting'), '');
  S3.gdriveTimer = setInterval(s3GdrivePoll, 1500);
}

async function s3GdrivePoll() {
  const r = await getObject('/api/s3/gdrive-status');
  if (!r || r.running) return;
  s3StopGdrive();
  if (r.error) s3GdriveStatus(friendlyError(r.error), 'is-bad');
  else if (r.ready) s3GdriveStatus(t('s3.gdrive_connected_as', { email: String(r.email || '') }), 'is-good');
}

async function s3PickLocalFolder() {
  const items = await nativePick('folders', $('s3-form-error'));
  if (!items || !items.length) return;
  $('s3-bucket').value = String(items[0].path || items[0]);
  s3FormErr('');  // what the form asked for is done
}

async function s3OnShow() {
  if (!S3.providers) await s3LoadProviders();
  if (!S3.profilesLoaded) await s3LoadProfiles();
  await s3RestoreState();
}

function s3Retranslate() {
  s3RenderList();
  if (s3FormOpen()) {
    s3ApplyProvider(false);
    if ($('s3-bucket').getAttribute('aria-invalid') === 'true') s3PaintBucketField();
  }
  if (S3.connectedId && !$('s3-browser').classList.contains('hidden')) s3List(S3.prefix, true);
}

function wireStorage() {
  $('s3-new').addEventListener('click', () => s3OpenForm(null));
  $('s3-provider').addEventListener('change', () => {
    s3StopGdrive();
    s3GdriveStatus('');
    s3ApplyProvider(true);
    s3PaintBucketField();
  });
  const bucket = $('s3-bucket');
  bucket.addEventListener('change', s3PaintBucketField);
  bucket.addEventListener('input', () => { if (bucket.getAttribute('aria-invalid') === 'true') s3PaintBucketField(); });
  $('s3-save').addEventListener('click', s3Save);
  $('s3-test').addEventListener('click', s3Test);
  $('s3-cancel').addEventListener('click', s3CloseForm);
  $('s3-connect-cancel').addEventListener('click', s3CancelConnect);
  $('s3-create-btn').addEventListener('click', s3CreateBucket);
  $('s3-gdrive-signin').addEventListener('click', s3GdriveSignIn);
  $('s3-bucket-browse').addEventListener('click', s3PickLocalFolder);
  $('s3-bucket').addEventListener('click', () => { if ($('s3-bucket').readOnly) s3PickLocalFolder(); });
  wireStorageBrowser();
  registerView('s3', { onShow: s3OnShow });
  addRerender(s3Retranslate);
}

addInitStep('s3', wireStorage);

// ---------------------------------------------------------------------------------------------
// Storages tab: browser of the connected storage, transfers, speed test and autotune
// ---------------------------------------------------------------------------------------------

async function s3List(p, keepError) {
  S3.prefix = p || '';
  const r = await s3Call('/api/s3/list', { prefix: S3.prefix }, null, keepError);
  if (!r) return;
  if (s3Failed(r)) {
    if (r.missing && S3.connectedId) s3ShowOffer(S3.connectedId);
    s3Err(s3ErrorOf(r, 'web.s3_list_failed'));
    return;
  }
  S3.lastEntries = (Array.isArray(r.entries) ? r.entries : []).filter((e) => e && typeof e === 'object');
  s3RenderBrowser();
}

function s3View() { return browserEntries(S3.lastEntries, S3.query, S3.sortKey, I18N.code); }

function s3RenderBrowser() {
  show($('s3-browser'), true);
  s3SyncHint();
  const p = s3Profile(S3.connectedId);
  renderCrumbs($('s3-crumb'), '📦 ' + (p ? String(p.bucket || p.name || '') : ''), S3.prefix, (x) => s3List(x));
  show($('s3-up'), S3.prefix !== '');
  for (const k of ['name', 'size', 'mod']) $('s3-sort-' + k).classList.toggle('active', S3.sortKey === k);
  closeRowMenu();
  const list = $('s3-entries');
  list.textContent = '';
  const view = s3View();
  if (view.length === 0) {
    list.appendChild(el('div', 's3-empty2', t('web.s3_empty_dir')));
    return;
  }
  for (const e of view) list.appendChild(s3EntryRow(e));
}

function s3EntryRow(e) {
  const name = String(e.name || '');
  const row = el('div', 's3-entry' + (e.isDir ? ' is-dir' : ''));
  let action;
  let items;
  if (e.isDir) {
    const b = el('button', 's3-dir', '📁 ' + name);
    b.type = 'button';
    b.addEventListener('click', () => s3List(childPath(S3.prefix, name)));
    row.appendChild(b);
    action = [t('web.s3_btn_folder'), () => s3Download(e)];
    items = () => [[t('s3.open'), () => s3List(childPath(S3.prefix, name))], action, [t('common.delete'), () => s3Delete(e), true]];
  } else {
    const file = el('span', 's3-file', '📄 ' + name);
    file.title = name;
    row.append(file, el('span', 's3-size', fmtBytes(e.size)), el('span', 's3-mod', s3LocalDate(e.modified)));
    action = [t('web.s3_btn_download'), () => s3Download(e)];
    items = () => [action, [t('web.rename'), () => s3Rename(e)], [t('common.delete'), () => s3Delete(e), true]];
  }
  const acts = el('span', 's3-entry-acts');
  const main = el('button', 'choose', action[0]);
  main.type = 'button';
  main.addEventListener('click', action[1]);
  acts.append(main, rowMenu(row, items));
  row.appendChild(acts);
  return row;
}

async function s3Delete(e) {
  const name = String(e.name || '');
  if (!window.confirm(t(e.isDir ? 'web.s3_confirm_delete_folder' : 'web.s3_confirm_delete', { name }))) return;
  const r = await s3Call('/api/s3/rm', e.isDir ? { recursive: true, sub: childPath(S3.prefix, name) } : { key: String(e.key || name) });
  if (!r) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_delete_failed')); return; }
  s3StatusLine(e.isDir ? t('web.s3_deleted_objects', { n: Number(r.deleted) || 0 }) : t('web.s3_deleted', { name }));
  s3List(S3.prefix);
}

async function s3Rename(e) {
  const name = String(e.name || '');
  const to = askName('web.s3_prompt_rename', name);
  if (!to || to === name || !renameMayReplace(S3.lastEntries, name, to)) return;
  const key = String(e.key || name);
  const r = await s3Call('/api/s3/rename', { from: key, to: renamedKey(key, to) });
  if (!r) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_rename_failed')); return; }
  s3StatusLine(t('web.s3_renamed', { name: to }));
  s3List(S3.prefix);
}

async function s3Mkdir() {
  const name = askName('web.s3_prompt_mkdir');
  if (!name) return;
  const r = await s3Call('/api/s3/mkdir', { sub: childPath(S3.prefix, name) });
  if (!r) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_create_failed')); return; }
  s3StatusLine(t('web.s3_folder_created', { name }));
  s3List(S3.prefix);
}

// ---- transfer options ----

function s3Parallelism() {
  const n = Number($('s3-parallel').value);
  return Number.isInteger(n) && n >= 1 && n <= 32 ? n : 8;
}

function s3Interfaces() {
  if (!$('s3-mc-toggle').checked) return [];
  return Array.from(document.querySelectorAll('#s3-mc-list .s3-mc-if:checked')).map((b) => b.value);
}

async function s3BuildInterfaces() {
  if (S3.ifacesLoaded) return;
  S3.ifacesLoaded = true;
  const box = $('s3-mc-list');
  let reply;
  try { reply = await getJSON('/api/interfaces'); } catch (e) { return; }
  const list = (reply && Array.isArray(reply.interfaces) ? reply.interfaces : [])
    .filter((i) => i && i.reachable && !i.virtual && String(i.ip || '').indexOf(':') < 0);
  box.textContent = '';
  if (list.length === 0) {
    box.appendChild(el('p', 'adv-hint', t('web.mc_no_ifaces')));
    return;
  }
  const chosen = SETTINGS.get('s3_ifaces', []);
  for (const iface of list) {
    const label = el('label', 'checkbox');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.className = 's3-mc-if';
    input.value = String(iface.ip);
    input.checked = Array.isArray(chosen) && chosen.includes(input.value);
    input.addEventListener('change', () => {
      SETTINGS.save({ s3_ifaces: Array.from(document.querySelectorAll('#s3-mc-list .s3-mc-if:checked')).map((b) => b.value) });
    });
    label.append(input, document.createTextNode(' ' + String(iface.name || '') + '  ' + input.value));
    box.appendChild(label);
  }
}

function s3SyncBonding() {
  const on = $('s3-mc-toggle').checked;
  show($('s3-mc-list'), on);
  if (on) s3BuildInterfaces();
}

// ---- uploads and downloads ----

async function s3Upload(folder) {
  const body = { sub: S3.prefix, parallelism: s3Parallelism(), interfaces: s3Interfaces() };
  if (folder) body.folder = true;
  const r = await s3Call('/api/s3/upload', body);
  if (!r || (r.ok !== false && r.cancelled)) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_upload_failed')); return; }
  S3_POLL.start(replyIds(r));
}

async function s3Download(e) {
  const name = String(e.name || '');
  const common = { name, destDir: $('s3-dest').value.trim(), parallelism: s3Parallelism(), interfaces: s3Interfaces() };
  const body = e.isDir ? Object.assign({ recursive: true, sub: childPath(S3.prefix, name) }, common) : Object.assign({ key: String(e.key || name) }, common);
  const r = await s3Call('/api/s3/download', body);
  if (!r) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_download_failed')); return; }
  S3_POLL.start(replyIds(r));
}

function s3RateText(x) {
  const bps = Number(x.bytesPerSec) || 0;
  if (!(bps > 0) || xferFinishing(x)) return '';
  let text = fmtRate(bps) + ' · ' + mbpsText(bps);
  const eta = Number(x.etaMs);
  if (Number.isFinite(eta) && eta >= 0) text += ' · ' + t('web.eta', { v: fmtDuration(eta / 1000) });
  return text;
}

function s3DrawRows(active, reply) {
  const box = $('s3-progress');
  box.textContent = '';
  for (const x of active) {
    const row = xferRowStart(x);
    xferRowFigures(row, xferAmountText(x), s3RateText(x));
    const cancel = el('button', 'link', t('web.s3_cancel'));
    cancel.type = 'button';
    cancel.setAttribute('aria-label', t('web.s3_cancel') + ' ' + String(x.label || ''));
    cancel.addEventListener('click', async () => {
      cancel.disabled = true;
      try { await postJSON('/api/s3/cancel', { id: x.id }); } catch (e) { cancel.disabled = false; }
    });
    row.appendChild(cancel);
    box.appendChild(row);
  }
  if (active.length > 1) {
    const all = el('button', 'link s3-cancel-all', t('web.s3_cancel_all'));
    all.type = 'button';
    all.addEventListener('click', () => { postJSON('/api/s3/cancel-all', {}).catch(() => {}); });
    box.appendChild(all);
  }
  const nics = $('s3-prog-nics');
  const per = reply && Array.isArray(reply.perNic) ? reply.perNic.filter((n) => n && typeof n === 'object') : [];
  nics.textContent = '';
  for (const n of per) nics.appendChild(el('div', 's3-nic', '⛓ ' + String(n.ip || '') + ': ' + fmtRate(n.bps) + ' (' + fmtBytes(n.bytes) + ')'));
  show(nics, per.length > 0);
}

function s3Announce(x) {
  if (x.cancelled) { s3StatusLine(t('web.s3_cancelled', { label: String(x.label || '') })); return true; }
  if (x.error) {
    if (S3.connectedId && isMissingBucketText(x.error)) s3ShowOffer(S3.connectedId);
    s3Err(String(x.error));
    return false;
  }
  if (x.doneMsg) s3StatusLine(String(x.doneMsg));
  return true;
}

const S3_POLL = makeXferPoll({
  url: '/api/s3/progress', source: 'S3', boxes: () => [$('s3-progress'), $('s3-prog-nics')],
  draw: s3DrawRows, announce: s3Announce,
  afterChange: () => { if (S3.connectedId) s3List(S3.prefix, true); },
});

// ---- speed test and autotune ----

async function s3Speedtest() {
  const out = $('s3-speed-result');
  out.textContent = t('web.s3_testing');
  s3Err('');
  const r = await s3Call('/api/s3/speedtest', {});
  if (!r || s3Failed(r)) {
    out.textContent = '';
    if (r) s3Err(s3ErrorOf(r, 'web.s3_speedtest_failed'));
    return;
  }
  out.textContent = t('web.s3_speed_result', {
    up: mbpsText(r.upBps), down: mbpsText(r.downBps), upB: fmtRate(r.upBps), downB: fmtRate(r.downBps),
  });
}

async function s3Autotune() {
  if (!window.confirm(t('web.s3_autotune_confirm'))) return;
  const out = $('s3-speed-result');
  out.textContent = t('web.s3_tuning');
  s3Err('');
  const r = await s3Call('/api/s3/autotune', {});
  if (!r || s3Failed(r)) {
    out.textContent = '';
    if (r) s3Err(s3ErrorOf(r, 'web.s3_autotune_failed'));
    return;
  }
  $('s3-parallel').value = String(r.recommended);
  const curve = (Array.isArray(r.samples) ? r.samples : []).map((s) => s.parallel + ':' + mbpsText(s.bps)).join('  ');
  out.textContent = t('web.s3_autotune_result', { n: r.recommended, curve });
}

function wireStorageBrowser() {
  $('s3-up').addEventListener('click', () => s3List(parentPath(S3.prefix)));
  $('s3-refresh').addEventListener('click', () => s3List(S3.prefix));
  $('s3-disconnect').addEventListener('click', s3Disconnect);
  $('s3-upload').addEventListener('click', () => s3Upload(false));
  $('s3-upload-folder').addEventListener('click', () => s3Upload(true));
  $('s3-mkdir').addEventListener('click', s3Mkdir);
  $('s3-speedtest').addEventListener('click', s3Speedtest);
  $('s3-autotune').addEventListener('click', s3Autotune);
  bindSetting('s3-parallel', 's3_parallelism', {
    fromInput: (v) => { const n = parseInt(v, 10); return Number.isFinite(n) ? n : 8; },
  });
  bindSetting('s3-mc-toggle', 's3_multipath', { onChange: s3SyncBonding });
  if ($('s3-mc-toggle').checked) s3SyncBonding();
  bindSetting('s3-dest', 's3_dest_dir');
  $('s3-dest-browse').addEventListener('click', async () => {
    const items = await nativePick('folders', $('s3-error'));
    if (!items || !items.length) return;
    const dest = String(items[0].path || items[0]);
    $('s3-dest').value = dest;
    SETTINGS.save({ s3_dest_dir: dest });
  });
  $('s3-search').addEventListener('input', () => { S3.query = $('s3-search').value; s3RenderBrowser(); });
  for (const k of ['name', 'size', 'mod']) {
    $('s3-sort-' + k).addEventListener('click', () => { S3.sortKey = k; s3RenderBrowser(); });
  }
}
