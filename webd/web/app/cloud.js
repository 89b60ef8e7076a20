// ---------------------------------------------------------------------------------------------
// nCloud tab: plan and usage, file browser, uploads and downloads, share links, speed test
// ---------------------------------------------------------------------------------------------

const CLOUD = { path: '', entries: [], shareTarget: null, editTarget: null, sharesOpen: false, dlcFor: null, stRecord: null, shares: [] };

function cloudErr(text) { setErrLine($('cloud-error'), text); }
function cloudStatusLine(text) { setLine($('cloud-status'), text); }

// A quota or monthly-traffic refusal reads as such, in the page's language.
function cloudErrorText(r, fallbackKey) {
  const q = r.quota && typeof r.quota === 'object' ? r.quota : (r.kind === 'quota' ? r : null);
  if (q) return t('cloud.err_quota', { used: fmtBytes(q.used), limit: fmtBytes(q.limit) });
  const tr = r.traffic && typeof r.traffic === 'object' ? r.traffic : (r.kind === 'traffic' ? r : null);
  if (tr) return t('cloud.err_traffic', { kind: String(tr.kind || ''), used: fmtBytes(tr.used), limit: fmtBytes(tr.limit) });
  return r.error ? String(r.error) : t(fallbackKey);
}

// Handles a failure reply (signed out, or an error for the error line); true when it failed.
function cloudFailed(r, fallbackKey) {
  if (r && typeof r === 'object' && r.ok !== false) return false;
  const reply = r && typeof r === 'object' ? r : {};
  if (reply.signedOut) cloudSignedOut();
  else cloudErr(cloudErrorText(reply, fallbackKey));
  return true;
}

// Runs one request; an outright failure shows its message and gives null.
// A request of the user's own clears the error line first; `keepError` for follow-up listings.
async function cloudCall(url, body, keepError) {
  if (body !== undefined && !keepError) cloudErr('');
  try {
    return body === undefined ? await getJSON(url) : await postJSON(url, body);
  } catch (e) {
    cloudErr(e.message);
    return null;
  }
}

function cloudSignedOut() {
  show($('cloud-signin'), true);
  for (const id of ['cloud-browser', 'cloud-pivot', 'cloud-shares', 'cloud-share-form', 'cloud-share-edit']) show($(id), false);
  SHARED.cloudStatusRaw = null;
  SHARED.cloudPlanShort = '';
  SHARED.cloudProtoShort = '';
  renderStatusBar();
}

function cloudLimit(n) { return Number(n) > 0 ? fmtBytes(n) : t('cloud.unlimited'); }

function cloudPlanLine(r) {
  const limits = r.limits || {};
  const usage = r.usage || {};
  const traffic = r.traffic || {};
  return t('cloud.plan_line', { plan: String(r.plan || 'free').toUpperCase() }) +
    ' · ' + t('cloud.storage_line', { used: fmtBytes(usage.bytes), cap: cloudLimit(limits.storageBytes) }) +
    ' · ⬆ ' + fmtBytes(traffic.ingress) + ' / ' + cloudLimit(limits.ingressBytes) +
    ' · ⬇ ' + fmtBytes(traffic.egress) + ' / ' + cloudLimit(limits.egressBytes);
}

function paintMeter(id, used, cap) {
  const box = $(id);
  const u = Number(used) || 0;
  const c = Number(cap) || 0;
  show(box, c > 0);
  if (!(c > 0)) return;
  box.querySelector('progress').value = u > 0 ? Math.min(1000, Math.max(8, Math.round(1000 * u / c))) : 0;
  box.querySelector('span').textContent = cloudPercent(u, c);
}

// The account-and-usage window, from the last status reply.
function paintAccountUsage() {
  const r = SHARED.cloudStatusRaw;
  if (!r) return;
  const limits = r.limits || {};
  const usage = r.usage || {};
  const traffic = r.traffic || {};
  const who = $('acct-status') ? $('acct-status').textContent : '';
  setLine($('acct-modal-user'), who);
  $('acct-modal-plan').textContent = t('cloud.plan_line', { plan: String(r.plan || 'free').toUpperCase() });
  $('acct-modal-storage').textContent = t('cloud.storage_line', { used: fmtBytes(usage.bytes), cap: cloudLimit(limits.storageBytes) });
  $('acct-modal-traffic').textContent = t('cloud.traffic_line', {
    month: String(traffic.month || ''), up: fmtBytes(traffic.ingress), up_cap: cloudLimit(limits.ingressBytes),
    down: fmtBytes(traffic.egress), down_cap: cloudLimit(limits.egressBytes),
  });
  paintMeter('acct-meter-storage', usage.bytes, limits.storageBytes);
  paintMeter('acct-meter-up', traffic.ingress, limits.ingressBytes);
  paintMeter('acct-meter-down', traffic.egress, limits.egressBytes);
  const n = SHARED.cloudSharesCount;
  setLine($('acct-modal-shares'), n === null || n === undefined ? '' : t('cloud.shared_links_count', { n }));
}

function cloudAgo(at) {
  const a = Number(at);
  if (!(a > 0)) return t('cloud.ago_earlier');
  const age = Math.max(0, Date.now() / 1000 - a);
  if (age < 3600) return t('cloud.ago_now');
  if (age < 86400) return t('cloud.ago_hours', { n: Math.floor(age / 3600) });
  return t('cloud.ago_days', { n: Math.floor(age / 86400) });
}

function cloudPaintRecord() {
  const rec = CLOUD.stRecord;
  const forget = $('cloud-st-forget');
  show(forget, !!rec);
  if (!rec) {
    $('cloud-st-record').textContent = t('cloud.st_record_none');
    return;
  }
  $('cloud-st-record').textContent = t('cloud.st_record', {
    ago: cloudAgo(rec.at), proto: rec.protocol || 'HTTPS', one: fmtSpeed(rec.singleUp || 0),
    n: Math.max(1, Number(rec.parallel) || 0), many: fmtSpeed(rec.parallelUp || 0),
    quic: Number(rec.quicUp) ? fmtSpeed(rec.quicUp) : t('cloud.st_not_measured'),
  }) + ' ';
}

function cloudPaintSharesTab() {
  const n = SHARED.cloudSharesCount;
  $('cloud-tab-shares').textContent = n === null || n === undefined ? t('cloud.my_shares') : t('cloud.shared_links_count', { n });
}

async function cloudRefreshStatus() {
  const r = await cloudCall('/api/cloud/status');
  if (!r || cloudFailed(r, 'cloud.err_unavailable')) return false;
  show($('cloud-signin'), false);
  show($('cloud-pivot'), true);
  cloudPaintSharesTab();
  if (SHARED.cloudSharesCount === null || SHARED.cloudSharesCount === undefined) cloudLoadShares();
  SHARED.cloudStatusRaw = r;
  SHARED.cloudPlanShort = cloudPlanLine(r);
  SHARED.cloudProtoShort = r.protocol ? t('cloud.protocol_line', { proto: r.protocol }) : '';
  renderStatusBar();
  paintAccountUsage();
  CLOUD.stRecord = r.speedtest && typeof r.speedtest === 'object' ? r.speedtest : null;
  cloudPaintRecord();
  return true;
}

// ---- browser ----

async function cloudList(p, keepError) {
  const r = await cloudCall('/api/cloud/list', { path: p }, keepError);
  if (!r || cloudFailed(r, 'web.s3_list_failed')) return;
  CLOUD.path = typeof r.path === 'string' ? r.path : p;
  CLOUD.entries = Array.isArray(r.entries) ? r.entries : [];
  cloudRenderBrowser(CLOUD.entries);
}

function cloudRenderBrowser(entries) {
  show($('cloud-browser'), !CLOUD.sharesOpen);
  renderCrumbs($('cloud-crumb'), '☁', CLOUD.path, (p) => cloudList(p));
  show($('cloud-up'), CLOUD.path !== '');
  closeRowMenu();
  const list = $('cloud-entries');
  list.textContent = '';
  if (entries.length === 0) {
    list.appendChild(el('div', 's3-empty2', t('web.s3_empty_dir')));
    return;
  }
  const head = el('div', 'cl-head');
  head.append(el('span', 'cl-name', t('cloud.column_name')), el('span', 'cl-size', t('cloud.column_size')),
    el('span', 'cl-mod', t('cloud.column_modified')), el('span', 'cl-acts', t('cloud.column_actions')));
  list.appendChild(head);
  for (const e of entries) list.appendChild(cloudEntryRow(e));
}

function cloudEntryRow(e) {
  const name = String(e.name || '');
  const row = el('div', 'cl-row');
  const nameCell = el('span', 'cl-name');
  if (e.isDir) {
    const b = el('button', 's3-dir', '📁 ' + name);
    b.type = 'button';
    b.addEventListener('click', () => cloudList(childPath(CLOUD.path, name)));
    nameCell.appendChild(b);
  } else {
    nameCell.textContent = '📄 ' + name;
    nameCell.title = name;
  }
  const acts = el('span', 'cl-acts');
  acts.appendChild(rowMenu(row, () => cloudMenuItems(e)));
  row.append(nameCell, el('span', 'cl-size', e.isDir ? '—' : fmtBytes(e.size)), el('span', 'cl-mod', fmtUnixDate(e.modified)), acts);
  return row;
}

function cloudMenuItems(e) {
  const name = String(e.name || '');
  if (e.isDir) {
    return [[t('s3.open'), () => cloudList(childPath(CLOUD.path, name))], [t('cloud.share'), () => cloudOpenShare(e)],
      [t('web.s3_btn_folder'), () => cloudDownload(e, '')], [t('common.delete'), () => cloudDelete(e), true]];
  }
  return [[t('web.s3_btn_download'), () => cloudDownload(e, '')], [t('cloud.share'), () => cloudOpenShare(e)],
    [t('web.rename'), () => cloudRename(e)], [t('common.delete'), () => cloudDelete(e), true]];
}

async function cloudDelete(e) {
  const name = String(e.name || '');
  if (!window.confirm(t(e.isDir ? 'web.s3_confirm_delete_folder' : 'web.s3_confirm_delete', { name }))) return;
  const r = await cloudCall('/api/cloud/rm', { path: childPath(CLOUD.path, name), dir: !!e.isDir });
  if (!r || cloudFailed(r, 'web.s3_delete_failed')) return;
  cloudStatusLine(t('web.s3_deleted', { name }));
  await cloudList(CLOUD.path);
  cloudRefreshStatus();
}

async function cloudRename(e) {
  const name = String(e.name || '');
  const to = askName('web.s3_prompt_rename', name);
  if (!to || to === name || !renameMayReplace(CLOUD.entries, name, to)) return;
  const r = await cloudCall('/api/cloud/rename', { from: childPath(CLOUD.path, name), to: childPath(CLOUD.path, to) });
  if (!r || cloudFailed(r, 'web.s3_rename_failed')) return;
  cloudStatusLine(t('web.s3_renamed', { name: to }));
  cloudList(CLOUD.path);
}

async function cloudMkdir() {
  const name = askName('web.s3_prompt_mkdir');
  if (!name) return;
  const r = await cloudCall('/api/cloud/mkdir', { path: childPath(CLOUD.path, name) });
  if (!r || cloudFailed(r, 'web.s3_create_failed')) return;
  cloudStatusLine(t('web.s3_folder_created', { name }));
  cloudList(CLOUD.path);
}

// ---- transfers ----

async function cloudUpload(folder) {
  cloudErr('');
  let r = await cloudCall('/api/cloud/upload', { path: CLOUD.path, folder });
  if (!r || (r.ok !== false && r.cancelled)) return;
  if (cloudFailed(r, 'web.s3_upload_failed')) return;
  if (r.needsConfirm) {
    const items = (Array.isArray(r.conflicts) ? r.conflicts : []).map((c) =>
      t('cloud.overwrite_item', { name: String(c.name || ''), size: fmtBytes(c.size), date: fmtUnixDate(c.modified) }));
    const text = t('cloud.overwrite_body') + '\n\n' + items.join('\n') + '\n\n' + t('cloud.overwrite_confirm') + '?';
    if (!window.confirm(text)) return;
    r = await cloudCall('/api/cloud/upload-confirm', { token: r.confirmToken });
    if (!r || cloudFailed(r, 'web.s3_upload_failed')) return;
  }
  CLOUD_POLL.start(replyIds(r));
}

async function cloudDownload(e, mode) {
  cloudErr('');
  const name = String(e.name || '');
  const r = await cloudCall('/api/cloud/download', {
    path: childPath(CLOUD.path, name), name, dir: !!e.isDir, destDir: $('cloud-dest').value.trim(), mode,
  });
  if (!r || cloudFailed(r, 'web.s3_download_failed')) return;
  if (r.needsConfirm) {
    cloudOpenConflict(e);
    return;
  }
  CLOUD_POLL.start(replyIds(r));
}

function cloudOpenConflict(e) {
  CLOUD.dlcFor = e;
  $('dlc-text').textContent = t('cloud.download_conflict_body', { name: String(e.name || '') });
  openOverlay($('dlc-modal'));
}

function cloudCloseConflict(mode) {
  const e = CLOUD.dlcFor;
  CLOUD.dlcFor = null;
  show($('dlc-modal'), false);
  if (e && mode) cloudDownload(e, mode);
}

function cloudDrawRows(active) {
  const box = $('cloud-progress');
  box.textContent = '';
  for (const x of active) {
    const row = xferRowStart(x);
    xferRowFigures(row, xferAmountText(x), xferRateText(x));
    const cancel = el('button', 'link', t('web.s3_cancel'));
    cancel.type = 'button';
    cancel.setAttribute('aria-label', t('web.s3_cancel') + ' ' + String(x.label || ''));
    cancel.addEventListener('click', () => { postJSON('/api/cloud/cancel', { id: x.id }).catch(() => {}); });
    row.appendChild(cancel);
    box.appendChild(row);
  }
}

function cloudAnnounce(x) {
  if (x.cancelled) { cloudStatusLine(t('web.s3_cancelled', { label: String(x.label || '') })); return true; }
  if (x.error) { cloudErr(String(x.error)); return false; }
  if (x.doneMsg) cloudStatusLine(String(x.doneMsg));
  return true;
}

const CLOUD_POLL = makeXferPoll({
  url: '/api/cloud/progress', source: 'nilvo Cloud', boxes: () => [$('cloud-progress')],
  draw: cloudDrawRows, announce: cloudAnnounce,
  afterChange: () => { cloudList(CLOUD.path, true); cloudRefreshStatus(); },
});

// ---- share links ----

function cloudOpenShare(e) {
  const name = String(e.name || '');
  CLOUD.shareTarget = { path: childPath(CLOUD.path, name), dir: !!e.isDir, name };
  show($('cloud-share-edit'), false);
  CLOUD.editTarget = null;
  $('cloud-share-title').textContent = t('cloud.share_title', { name });
  $('cloud-share-password').value = '';
  $('cloud-share-expiry').value = '604800';
  $('cloud-share-maxdl').value = '';
  show($('cloud-share-result'), false);
  show($('cloud-share-options'), true);
  show($('cloud-share-form'), true);
  $('cloud-share-password').focus();
}

function cloudCloseShare() {
  CLOUD.shareTarget = null;
  show($('cloud-share-form'), false);
}

async function cloudCreateShare() {
  const target = CLOUD.shareTarget;
  if (!target) return;
  const password = $('cloud-share-password').value;
  const secs = parseInt($('cloud-share-expiry').value, 10);
  const max = parseInt($('cloud-share-maxdl').value, 10);
  const r = await cloudCall('/api/cloud/share', {
    path: target.path, dir: target.dir, password: password ? password : null,
    expiresSecs: secs > 0 ? secs : null, maxDownloads: max > 0 ? max : null,
  });
  if (!r || cloudFailed(r, 'cloud.err_share')) return;
  const url = String(r.url || '');
  $('cloud-share-url').value = url;
  $('cloud-share-email').href = 'mailto:?subject=' + encodeURIComponent(t('cloud.mail_subject', { name: target.name })) +
    '&body=' + encodeURIComponent(t('cloud.mail_body', { url }));
  show($('cloud-share-options'), false);
  show($('cloud-share-result'), true);
  if (CLOUD.sharesOpen) cloudLoadShares();
}

function copyText(text) {
  try {
    if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
  } catch (e) { /* refused */ }
}

function cloudOpenEdit(s) {
  cloudCloseShare();
  CLOUD.editTarget = s;
  $('cloud-edit-title').textContent = t('cloud.edit_share') + ' — ' + String(s.path || '') + (s.hasPassword ? ' 🔒' : '');
  const pass = $('cloud-edit-password');
  pass.value = '';
  pass.disabled = false;
  $('cloud-edit-expiry').value = '';
  $('cloud-edit-maxdl').value = '';
  $('cloud-edit-removepass').checked = false;
  show($('cloud-edit-removepass-row'), !!s.hasPassword);
  show($('cloud-share-edit'), true);
  pass.focus();
}

function cloudCloseEdit() {
  CLOUD.editTarget = null;
  show($('cloud-share-edit'), false);
}

function cloudEditBody(s) {
  const body = { token: s.token };
  const expiry = $('cloud-edit-expiry').value;
  if (expiry !== '') body.expiresSecs = parseInt(expiry, 10) || 0;
  const limit = $('cloud-edit-maxdl').value.trim();
  if (limit !== '') {
    const n = parseInt(limit, 10);
    body.maxDownloads = n > 0 ? n : 0;
  }
  if ($('cloud-edit-removepass').checked) body.password = '';
  else if ($('cloud-edit-password').value) body.password = $('cloud-edit-password').value;
  return body;
}

async function cloudSaveEdit() {
  const s = CLOUD.editTarget;
  if (!s) return;
  const r = await cloudCall('/api/cloud/share-update', cloudEditBody(s));
  if (!r || cloudFailed(r, 'cloud.err_update')) return;
  cloudCloseEdit();
  cloudStatusLine(t('cloud.share_updated'));
  cloudLoadShares();
}

async function cloudRevoke(s) {
  const r = await cloudCall('/api/cloud/share-revoke', { token: s.token });
  if (!r || cloudFailed(r, 'cloud.err_revoke')) return;
  cloudStatusLine(t('cloud.share_revoked'));
  cloudLoadShares();
}

function cloudCopyShare(s) {
  copyText(String(s.url || ''));
  showToast(t('common.copied'));
}

async function cloudLoadShares() {
  const r = await cloudCall('/api/cloud/shares');
  if (!r || cloudFailed(r, 'cloud.err_shares')) return;
  CLOUD.shares = Array.isArray(r.shares) ? r.shares.filter((s) => s && typeof s === 'object') : [];
  SHARED.cloudSharesCount = CLOUD.shares.length;
  cloudPaintSharesTab();
  paintAccountUsage();
  cloudRenderShares();
}

function cloudExpiryText(s) {
  const at = Number(s.expiresAt);
  if (!at) return t('cloud.expiry_never');
  const left = at - Date.now() / 1000;
  return left <= 0 ? t('cloud.share_expired') : t('cloud.share_expires_in', { d: fmtShortDuration(left) });
}

function cloudRenderShares() {
  const list = $('cloud-shares-list');
  closeRowMenu();
  list.textContent = '';
  const shown = $('cloud-show-revoked').checked ? CLOUD.shares : CLOUD.shares.filter((s) => !s.revoked);
  if (shown.length === 0) {
    list.appendChild(el('div', 's3-empty2', t('cloud.shares_none')));
    return;
  }
  const head = el('div', 'sh-head');
  for (const key of ['cloud.column_name', '', '', 'cloud.share_expiry', '', 'cloud.column_actions']) head.appendChild(el('span', null, key ? t(key) : ''));
  list.appendChild(head);
  for (const s of shown) list.appendChild(cloudShareRow(s));
}

function cloudShareRow(s) {
  const path = String(s.path || '');
  const row = el('div', 'sh-row' + (s.revoked ? ' revoked' : ''));
  const name = el('span', 'sh-name');
  const line = el('span', 'sh-path', (s.isDir ? '📁 ' : '📄 ') + path + (s.revoked ? ' · ' + t('cloud.revoked') : ''));
  line.title = path;
  name.append(line, el('span', 'sh-sub', t('cloud.share_created_on', { date: fmtUnixDate(s.createdAt) })));
  const access = el('span', 'sh-access', s.hasPassword ? '🔒' : '—');
  if (s.hasPassword) access.title = t('cloud.share_password');
  const max = Number(s.maxDownloads) || 0;
  const downloads = el('span', 'sh-dl', max > 0 ? t('cloud.share_downloads_max', { n: Number(s.downloads) || 0, max })
    : t('cloud.share_downloads', { n: Number(s.downloads) || 0 }));
  const copy = el('button', 'copy sh-copy', '📋');
  copy.type = 'button';
  copy.title = t('cloud.copy');
  copy.setAttribute('aria-label', t('cloud.copy') + ' ' + path);
  copy.addEventListener('click', () => cloudCopyShare(s));
  const acts = el('span', 'sh-acts');
  acts.appendChild(rowMenu(row, () => cloudShareMenu(s)));
  row.append(name, access, downloads, el('span', 'sh-exp', cloudExpiryText(s)), copy, acts);
  return row;
}

function cloudShareMenu(s) {
  if (s.revoked) return [[t('cloud.copy'), () => cloudCopyShare(s)]];
  return [
    [t('cloud.share_open'), () => window.open(String(s.url || ''), '_blank', 'noopener,noreferrer')],
    [t('cloud.copy'), () => cloudCopyShare(s)],
    [t('cloud.edit_share'), () => cloudOpenEdit(s)],
    [t('cloud.share_revoke'), () => cloudRevoke(s), true],
  ];
}

function cloudPivot(shares) {
  CLOUD.sharesOpen = shares;
  $('cloud-tab-files').classList.toggle('active', !shares);
  $('cloud-tab-shares').classList.toggle('active', shares);
  show($('cloud-shares'), shares);
  show($('cloud-browser'), !shares);
  if (shares) cloudLoadShares();
  else cloudList(CLOUD.path);
}

// ---- speed test ----

async function cloudSpeedtest() {
  const button = $('cloud-speedtest');
  button.disabled = true;
  cloudErr('');
  const abort = new AbortController();
  SHARED.cloudStAbort = abort;
  const timer = setTimeout(() => abort.abort(), 180000);
  stModal.open('cloud');
  try {
    const r = await postJSON('/api/cloud/speedtest', {}, { signal: abort.signal });
    if (cloudFailed(r, 'cloud.err_speedtest')) stModal.close();
    else {
      stModal.finishCloud(r);
      cloudRefreshStatus();
    }
  } catch (e) {
    if (!abort.signal.aborted) {
      stModal.close();
      cloudErr(e.message);
    }
  } finally {
    clearTimeout(timer);
    SHARED.cloudStAbort = null;
    button.disabled = false;
  }
}

async function cloudForget() {
  const link = $('cloud-st-forget');
  link.disabled = true;
  const r = await cloudCall('/api/cloud/speedtest-forget', {});
  if (r && !cloudFailed(r, 'cloud.err_forget')) await cloudRefreshStatus();
  link.disabled = false;
}

// ---- lanes ----

function cloudPaintLane() {
  const quic = !!SETTINGS.get('cloud_quic', false);
  for (const [id, on] of [['cloud-lane-quic', quic], ['cloud-lane-https', !quic]]) {
    const b = $(id);
    b.classList.toggle('active', on);
    b.setAttribute('aria-checked', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
}

function cloudChooseLane(quic, focus) {
  if (!!SETTINGS.get('cloud_quic', false) !== quic) {
    SETTINGS.save({ cloud_quic: quic });
    cloudPaintLane();
  }
  if (focus) $(quic ? 'cloud-lane-quic' : 'cloud-lane-https').focus();
}

function cloudSeedLanes() {
  cloudPaintLane();
  $('cloud-http-mode').value = SETTINGS.get('cloud_http_mode', 'http1');
  if (!$('cloud-http-mode').value) $('cloud-http-mode').value = 'http1';
}

async function cloudOnShow() {
  cloudSeedLanes();
  if (await cloudRefreshStatus()) {
    if (CLOUD.sharesOpen) cloudLoadShares();
    else cloudList(CLOUD.path);
  }
}

function cloudRetranslate() {
  if (!$('cloud-browser').classList.contains('hidden')) cloudList(CLOUD.path, true);
  if (!$('cloud-shares').classList.contains('hidden')) cloudRenderShares();
  if (SHARED.cloudStatusRaw) {
    SHARED.cloudPlanShort = cloudPlanLine(SHARED.cloudStatusRaw);
    paintAccountUsage();
  }
  cloudPaintSharesTab();
  cloudPaintRecord();
}

function wireCloud() {
  $('cloud-signin-btn').addEventListener('click', async () => { await signIn(); cloudOnShow(); });
  $('cloud-up').addEventListener('click', () => cloudList(parentPath(CLOUD.path)));
  $('cloud-refresh').addEventListener('click', () => { cloudList(CLOUD.path); cloudRefreshStatus(); });
  $('cloud-upload').addEventListener('click', () => cloudUpload(false));
  $('cloud-upload-folder').addEventListener('click', () => cloudUpload(true));
  $('cloud-mkdir').addEventListener('click', cloudMkdir);
  bindSetting('cloud-dest', 'cloud_dest_dir');
  $('cloud-dest-browse').addEventListener('click', async () => {
    const items = await nativePick('folders', $('cloud-error'));
    if (!items || !items.length) return;
    const dest = String(items[0].path || items[0]);
    $('cloud-dest').value = dest;
    SETTINGS.save({ cloud_dest_dir: dest });
  });
  $('cloud-http-mode').addEventListener('change', () => {
    SETTINGS.save({ cloud_http_mode: $('cloud-http-mode').value });
    cloudRefreshStatus();
  });
  for (const [id, quic] of [['cloud-lane-quic', true], ['cloud-lane-https', false]]) {
    $(id).addEventListener('click', () => cloudChooseLane(quic, false));
    $(id).addEventListener('keydown', (ev) => {
      if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') { ev.preventDefault(); cloudChooseLane(true, true); }
      if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') { ev.preventDefault(); cloudChooseLane(false, true); }
    });
  }
  $('cloud-tab-files').addEventListener('click', () => cloudPivot(false));
  $('cloud-tab-shares').addEventListener('click', () => cloudPivot(true));
  $('cloud-speedtest').addEventListener('click', cloudSpeedtest);
  $('cloud-st-forget').addEventListener('click', cloudForget);
  $('cloud-share-create').addEventListener('click', cloudCreateShare);
  $('cloud-share-copy').addEventListener('click', () => {
    copyText($('cloud-share-url').value);
    $('cloud-share-url').select();
  });
  $('cloud-share-cancel').addEventListener('click', cloudCloseShare);
  $('cloud-share-close').addEventListener('click', cloudCloseShare);
  $('cloud-edit-removepass').addEventListener('change', () => { $('cloud-edit-password').disabled = $('cloud-edit-removepass').checked; });
  $('cloud-share-edit-save').addEventListener('click', cloudSaveEdit);
  $('cloud-share-edit-cancel').addEventListener('click', cloudCloseEdit);
  $('cloud-show-revoked').addEventListener('change', cloudLoadShares);
  $('dlc-cancel').addEventListener('click', () => cloudCloseConflict(''));
  $('dlc-keep').addEventListener('click', () => cloudCloseConflict('keepboth'));
  $('dlc-replace').addEventListener('click', () => cloudCloseConflict('replace'));
  const dlc = $('dlc-modal');
  dlc.addEventListener('click', (ev) => { if (ev.target === dlc) CLOUD.dlcFor = null; });
  dlc.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') CLOUD.dlcFor = null; });
  $('dlc-x').addEventListener('click', () => { CLOUD.dlcFor = null; });
  cloudSeedLanes();
  registerView('cloud', { onShow: cloudOnShow });
  addRerender(cloudRetranslate);
}

addInitStep('cloud', wireCloud);
