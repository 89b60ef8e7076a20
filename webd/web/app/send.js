// ---------------------------------------------------------------------------------------------
// Send page: the code, the basket, dropping files, hosting, and the painters of a session's
// panel (the Receive page's too)
// ---------------------------------------------------------------------------------------------

// `adding`: paths on their way to the daemon's basket; `gen` counts the additions, so that a
// listing asked for before one is not taken for the basket after it.
// `uploading`: dropped files this page is sending to the daemon now (a reload would lose them).
const SEND = { basket: [], checked: new Set(), fileTimer: null, code: '', adding: new Set(), gen: 0, uploading: 0 };
const SAS_OPEN = new Map(); // confirmId -> closes its dialog
const ENDED_TRANSFERS = new Set(); // ids this page stopped or saw end: never taken up again

async function mintCode() {
  const style = $('code-style-select').value === 'words' ? 'words' : 'random';
  const r = await getObject('/api/gencode?style=' + style);
  return r && r.code ? String(r.code) : base32Code(26);
}

async function nativePick(kind, errorNode) {
  try {
    const r = await postJSON('/api/pick', { kind });
    // Chosen, but not there (a folder that does not exist): said, not dropped without a word.
    const missing = r && Array.isArray(r.missing) ? r.missing.map(String) : [];
    if (missing.length) showError(errorNode, t('web.err_pick_missing', { path: missing.join(', ') }));
    return r && Array.isArray(r.items) ? r.items : [];
  } catch (e) {
    showError(errorNode, e.status === 401 ? t('web.err_unauthorized') : friendlyError(e.message));
    return null;
  }
}

function hostSettingsBody() {
  const num = parseFloat($('send-bandwidth') ? $('send-bandwidth').value : '');
  return {
    signalUrl: $('signal-url').value.trim(), relay: $('use-relay').checked, noFallback: $('use-no-fallback').checked,
    transport: $('transport').value, multiconnect: $('use-multiconnect').checked, interfaces: selectedInterfaces(),
    cipher: $('cipher').value, forceTurn: $('use-force-turn').checked,
    bandwidthMbps: isFinite(num) && num > 0 ? num : 0,
  };
}

// ---- basket ----

async function addToBasket(items) {
  const fresh = [];
  for (const it of items || []) {
    if (!it || !it.path || SEND.basket.some((b) => b.path === it.path) || fresh.some((b) => b.path === it.path)) continue;
    fresh.push({ path: String(it.path), name: String(it.name || it.path), size: Number(it.size) || 0, isDir: !!it.isDir });
  }
  if (!fresh.length) return;
  SEND.basket.push(...fresh);
  paintBasket();
  const host = SESSIONS.host;
  if (!host) return;
  SEND.gen++;
  for (const f of fresh) SEND.adding.add(f.path);
  try {
    const r = await postJSON('/api/host/add', { transferId: host.transferId, paths: fresh.map((f) => f.path) });
    if (r && Array.isArray(r.skipped) && r.skipped.length) pushNotices(r.skipped);
  } catch (e) {
    SEND.basket = SEND.basket.filter((b) => !fresh.includes(b));
    paintBasket();
    showError($('send-error'), friendlyError(e.message));
  } finally {
    for (const f of fresh) SEND.adding.delete(f.path);
  }
  refreshHostFiles();
}

// The basket follows what the daemon offers (the listing's `items`): an entry no longer offered
// (its files taken out in the host list, or left out by its walk) goes, so that it can be added
// again; a page that took the session up from its events (a reload, a second tab) shows the
// daemon's basket. `gen`: the additions counted when the listing was asked for.
function followHostedItems(host, items, gen) {
  if (!Array.isArray(items)) return;  // the offer's first walk is not over
  if (host.fromEvents && !host.basketTaken && SEND.basket.length === 0) {
    host.basketTaken = true;
    SEND.basket = items.map((i) => ({ path: String(i.path), name: String(i.name || i.path), size: Number(i.size) || 0, isDir: !!i.isDir }));
    paintBasket();
    return;
  }
  host.basketTaken = true;
  if (gen !== SEND.gen) return;
  const offered = new Set(items.map((i) => String(i.path)));
  const kept = SEND.basket.filter((b) => offered.has(b.path) || SEND.adding.has(b.path));
  if (kept.length === SEND.basket.length) return;
  SEND.basket = kept;
  paintBasket();
}

async function removeFromBasket(entry) {
  const host = SESSIONS.host;
  if (host) {
    let files;
    try {
      const r = await postJSON('/api/host/files', { transferId: host.transferId });
      files = r && Array.isArray(r.files) ? r.files : [];
    } catch (e) { return false; }
    const slots = entry.isDir
      ? files.filter((f) => String(f.relPath || '').startsWith(entry.name + '/'))
      : files.filter((f) => !f.relPath && f.name === entry.name).slice(0, 1);
    for (const f of slots) {
      try { await postJSON('/api/host/remove', { transferId: host.transferId, id: f.id }); } catch (e) { return false; }
    }
  }
  SEND.basket = SEND.basket.filter((b) => b !== entry);
  paintBasket();
  if (host) refreshHostFiles();
  return true;
}

async function clearBasket() {
  if (SEND.checked.size > 0) {
    for (const entry of SEND.basket.filter((b) => SEND.checked.has(b.path))) {
      if (!(await removeFromBasket(entry))) break;
    }
    SEND.checked.clear();
    paintBasket();
    return;
  }
  if (SESSIONS.host) {
    try { await postJSON('/api/host/clear', { transferId: SESSIONS.host.transferId }); } catch (e) { return; }
  }
  SEND.basket = [];
  SEND.checked.clear();
  paintBasket();
  if (SESSIONS.host) refreshHostFiles();
}

function basketIcon(isDir) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'bi-icon' + (isDir ? ' bi-dir' : ''));
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', isDir ? PROVIDER_GLYPHS.folder : 'M6 3h8l4 4v14H6V3zm8 0v4h4');
  svg.appendChild(path);
  return svg;
}

function paintBasket() {
  for (const p of Array.from(SEND.checked)) if (!SEND.basket.some((b) => b.path === p)) SEND.checked.delete(p);
  const empty = SEND.basket.length === 0;
  show($('dz-idle'), empty);
  show($('dz-basket'), !empty);
  const list = $('basket-list');
  list.textContent = '';
  for (const entry of SEND.basket) {
    const row = el('div', 'basket-item');
    const box = el('input', 'bi-check');
    box.type = 'checkbox';
    box.checked = SEND.checked.has(entry.path);
    box.title = t('web.basket_select') + ' ' + entry.name;
    box.setAttribute('aria-label', box.title);
    box.addEventListener('change', () => { if (box.checked) SEND.checked.add(entry.path); else SEND.checked.delete(entry.path); paintBasket(); });
    const name = el('span', 'bi-name', entry.name);
    name.title = entry.path;
    const remove = el('button', 'bi-remove', '✕');
    remove.type = 'button';
    remove.title = t('web.basket_remove');
    remove.setAttribute('aria-label', t('web.basket_remove'));
    remove.addEventListener('click', (ev) => { ev.stopPropagation(); removeFromBasket(entry); });
    row.append(box, basketIcon(entry.isDir), name,
      el('span', 'bi-meta', entry.isDir ? t('web.basket_folder') : fmtBytes(entry.size)), remove);
    row.addEventListener('click', (ev) => ev.stopPropagation());
    list.appendChild(row);
  }
  const files = SEND.basket.filter((b) => !b.isDir).length;
  const dirs = SEND.basket.length - files;
  const parts = [];
  if (files) parts.push(files === 1 ? t('web.n_file') : t('web.n_files', { n: files }));
  if (dirs) parts.push(dirs === 1 ? t('web.n_folder') : t('web.n_folders', { n: dirs }));
  const total = SEND.basket.reduce((a, b) => a + (b.isDir ? 0 : b.size), 0);
  // A folder's size is not known here: with one in the basket no total is said (it would read
  // "0 B", or only the loose files' bytes).
  const size = dirs ? '' : ' · ' + fmtBytes(total);
  // What is added to a hosted basket goes to the connected receiver at once: said only then.
  $('basket-summary').textContent = parts.join(' + ') + size + (SESSIONS.host ? ' · ' + t('web.basket_hosted_note') : '');
  const clear = $('dz-clear');
  clear.dataset.i18n = SEND.checked.size ? 'web.clear_selected' : 'web.clear_all';
  clear.textContent = SEND.checked.size ? t('web.clear_selected', { n: SEND.checked.size }) : t('web.clear_all');
  updateCtas();
}

// ---- dropping ----

async function dropIntoBasket(dt) {
  if (!dt) return;
  const items = Array.from(dt.items || []);
  if (items.some((i) => i.webkitGetAsEntry && i.webkitGetAsEntry() && i.webkitGetAsEntry().isDirectory)) {
    showError($('send-error'), t('web.drop_folders'));
    return;
  }
  const zone = $('dropzone');
  zone.classList.add('busy');
  clearError($('send-error'));
  const staged = [];
  const skipped = [];
  SEND.uploading++;
  try {
    const token = await ensureCSRF();
    for (const file of Array.from(dt.files || [])) {
      try {
        const res = await fetch('/api/host/upload?name=' + encodeURIComponent(file.name), {
          method: 'POST', credentials: 'same-origin', headers: { 'X-Nilvo-CSRF': token, Accept: 'application/json' }, body: file,
        });
        const r = await readReply(res, true);
        if (r && Array.isArray(r.items)) staged.push(...r.items);
      } catch (e) {
        skipped.push(t('web.drop_skipped', { name: file.name, why: dropRefusalText(e.message) }));
      }
    }
  } finally {
    SEND.uploading--;
    zone.classList.remove('busy');
  }
  // Each file left out is named, with why (a drop of many files can lose several).
  if (skipped.length) pushNotices(skipped);
  await addToBasket(staged);
}

// Why the daemon did not take a dropped file, in the page's words where it has them.
function dropRefusalText(message) {
  const text = String(message || '');
  if (text === 'bad file name') return t('web.drop_bad_name');
  if (text === 'upload interrupted') return t('web.drop_interrupted');
  return friendlyError(text);
}

// ---- hosting ----

function showCode(code) {
  SEND.code = code;
  $('send-code').textContent = code;
  show($('send-code-box'), !!code);
  show($('send-code-ph'), !code);
  paintCodeShareable();
}

// The code box says whether its code can be shared: not before the hub has taken the host into
// its room (until then the code leads nowhere), nor while the hub cannot be reached.
function paintCodeShareable() {
  const host = SESSIONS.host;
  const pending = !!SEND.code && !(host && host.inRoom);
  $('send-code-box').classList.toggle('code-pending', pending);
  $('copy-code').disabled = pending;
  const label = document.querySelector('#send-code-box .code-label');
  const key = pending ? 'web.code_opening' : 'web.share_code_label';
  if (label && label.dataset.i18n !== key) {
    label.dataset.i18n = key;
    label.textContent = t(key);
  }
}

async function startHosting() {
  const body = Object.assign(hostSettingsBody(), {
    paths: SEND.basket.map((b) => b.path), code: SEND.code,
    compress: $('host-compress').value, compressLevel: $('host-compress-level').value,
    allowFanout: $('host-allow-fanout').checked, mirrorS3: String($('host-mirror-s3').value || '').trim(),
    lan: $('host-lan').checked,
  });
  const r = await postJSON('/api/host', body);
  beginHostSession(r.transferId, SEND.code, t('web.status_hosting_count', { n: SEND.basket.length }), body.signalUrl);
  syncLiveIndicators();
}

// Makes `transferId` the page's host session: the live box, its file list polled every 2 s.
// `fromEvents`: taken up from the daemon's events (its basket is the daemon's).
function beginHostSession(transferId, code, status, hub, fromEvents) {
  // Already taken up from its first events (they can come before the host's own answer).
  if (SESSIONS.host && SESSIONS.host.transferId === String(transferId)) {
    if (code) SESSIONS.host.code = code;
    if (hub) SESSIONS.host.hub = hub;
    return;
  }
  SESSIONS.host = { transferId: String(transferId), code, last: null, hub: hub || '', startedAt: Date.now(), fromEvents: !!fromEvents };
  show($('host-live'), true);
  $('host-status').classList.remove('status-reconnecting');
  $('host-status').textContent = status;
  refreshHostFiles();
  clearInterval(SEND.fileTimer);
  SEND.fileTimer = setInterval(refreshHostFiles, 2000);
  paintBasket();
}

// The host session ended without this page stopping it (its daemon is gone): no session is left,
// and the panel says it ended instead of showing its last figures as live.
function endHostShown(text) {
  if (!SESSIONS.host) return;
  forgetHost();
  showCode('');
  show($('host-live'), true);
  const status = $('host-status');
  status.classList.remove('status-reconnecting');
  status.textContent = text;
  paintLinkRows($('host-links'), null);
  paintReceivers($('host-receivers'), null);
  syncHostSpeedtestBtn();
}

async function sendClicked(copy) {
  if (SESSIONS.host) { if (!copy) stopHosting(); return; }
  if (TAG.target === 'tag') { if (!copy) sendToTag(); return; }
  if (SEND.basket.length === 0) return;
  clearError($('send-error'));
  if (refuseBadHub($('send-error'))) return;
  try {
    showCode(await mintCode());
    if (copy) {
      try { await navigator.clipboard.writeText(SEND.code); } catch (e) { /* refused */ }
      showToast(t('common.copied'));
    }
    await startHosting();
  } catch (e) {
    showError($('send-error'), friendlyError(e.message));
    showCode('');
  }
  updateCtas();
}

function forgetHost() {
  if (SESSIONS.host) ENDED_TRANSFERS.add(SESSIONS.host.transferId);
  SESSIONS.host = null;
  clearInterval(SEND.fileTimer);
  SEND.fileTimer = null;
  $('host-file-list').textContent = '';
  HOST_ROWS.clear();
  // Nothing of this session's links and receivers is shown under the next one.
  paintLinkRows($('host-links'), null);
  paintReceivers($('host-receivers'), null);
  show($('host-live'), false);
  show($('host-path'), false);
  endSessionPanel('host');
  paintBasket();
}

// Clears a session panel's progress and bottleneck lines, then repaints the buttons and indicators.
function endSessionPanel(prefix) {
  paintProgressLine(prefix, null);
  paintBottleneck(prefix + '-bn', null);
  settleStatusBar();
  updateCtas();
  syncLiveIndicators();
}

// The question before a session is stopped says what stopping loses: for a host, the code it
// shares; for a receive, a file being received or paused (its part stays), else nothing (the
// files already saved stay).
function confirmStop(role) {
  return confirmModal(t('activity.stop_title'), t(stopBodyKey(role, SESSIONS.client)), t('activity.stop_confirm'));
}

function stopBodyKey(role, c) {
  if (role === 'host') return 'activity.stop_body_send';
  const partly = !!c && c.catalog.some((f) => ['downloading', 'paused'].includes(c.states[f.index]));
  return partly ? 'activity.stop_body' : 'activity.stop_body_saved';
}

async function stopHosting() {
  const host = SESSIONS.host;
  if (!host) return;
  if (!(await confirmStop('host'))) return;
  try { await postJSON('/api/disconnect', { transferId: host.transferId }); } catch (e) { /* the session ends anyway */ }
  forgetHost();
  showCode('');
}

// Whether a receiver is connected to the host session (a link up, or a fan-out receiver listed).
function hostHasReceiver(host) {
  const last = host && host.last;
  if (!last) return false;
  if (last.state === 'hostingFanout') return liveReceivers(last).length > 0;
  return last.state === 'hosting';
}

async function regenerateCode() {
  const host = SESSIONS.host;
  // A new code ends the connected receiver's transfer: asked first, as stopping is.
  if (host && hostHasReceiver(host) &&
      !(await confirmModal(t('host.new_code_title'), t('host.new_code_body'), t('host.new_code_confirm')))) return;
  if (host && SESSIONS.host !== host) return;  // ended while the question was open
  const code = await mintCode();
  showCode(code);
  if (!host) return;
  // The receiver is told that the code changed (not that the sender stopped).
  try { await postJSON('/api/disconnect', { transferId: host.transferId, newCode: true }); } catch (e) { /* replaced below */ }
  forgetHost();
  showCode(code);
  try { await startHosting(); } catch (e) { showError($('send-error'), friendlyError(e.message)); showCode(''); }
  updateCtas();
}

function treeRow(f, right) {
  const row = el('div', 'file-row');
  const rel = String(f.relPath || '');
  const cut = rel.lastIndexOf('/');
  const depth = Math.min(6, rel ? rel.split('/').length - 1 : 0);
  row.style.paddingLeft = depth * 12 + 'px';
  const name = el('span', 'file-name');
  if (cut >= 0) name.appendChild(el('span', 'file-parent', rel.slice(0, cut + 1)));
  name.appendChild(document.createTextNode(cut >= 0 ? rel.slice(cut + 1) : String(f.name || '')));
  name.title = rel || String(f.name || '');
  row.append(name, el('span', 'file-size', fmtBytes(f.size)));
  if (right) row.appendChild(right);
  return row;
}

function hashingText(f) {
  return t('web.hashing') + (Number(f.hashEtaMs) > 0 ? ' · ' + t('web.eta', { v: fmtDuration(Number(f.hashEtaMs) / 1000) }) : '');
}

// The host file list's rows by the daemon's slot id, each with what it shows. The list is asked
// for every 2 s while hosting; a refresh builds only the rows whose file changed and leaves the
// others in place, so a large folder's list is not built and laid out again each time.
const HOST_ROWS = new Map();

function hostRowKey(host, f) {
  return [I18N.code, host.transferId, f.id, f.name, f.size, f.relPath || '', f.hashing ? hashingText(f) : ''].join('|');
}

function hostFileRow(host, f) {
  const act = el('span', 'file-act');
  if (f.hashing) act.appendChild(el('span', 'hashing', hashingText(f)));
  const rm = el('button', 'hf-remove', '✕');
  rm.type = 'button';
  rm.title = t('web.basket_remove');
  rm.addEventListener('click', async () => {
    rm.disabled = true;
    try { await postJSON('/api/host/remove', { transferId: host.transferId, id: f.id }); } catch (e) { rm.disabled = false; return; }
    refreshHostFiles();
  });
  act.appendChild(rm);
  return treeRow(f, act);
}

async function refreshHostFiles() {
  const host = SESSIONS.host;
  if (!host) return;
  let files;
  let items;
  const gen = SEND.gen;
  try {
    const r = await postJSON('/api/host/files', { transferId: host.transferId });
    files = r && Array.isArray(r.files) ? r.files : [];
    items = r ? r.items : undefined;
  } catch (e) { return; }
  if (SESSIONS.host !== host) return;
  host.fileCount = files.length;
  followHostedItems(host, items, gen);
  if (host.countShown) setText($('host-status'), t('web.status_hosting_count', { n: hostItemCount(host) }));
  const rows = files.map((f) => {
    const key = hostRowKey(host, f);
    let kept = HOST_ROWS.get(f.id);
    if (!kept || kept.key !== key) {
      kept = { key, row: hostFileRow(host, f) };
      HOST_ROWS.set(f.id, kept);
    }
    return kept.row;
  });
  if (HOST_ROWS.size !== rows.length) {
    const shown = new Set(files.map((f) => f.id));
    for (const id of [...HOST_ROWS.keys()]) if (!shown.has(id)) HOST_ROWS.delete(id);
  }
  placeRows($('host-file-list'), rows);
}

// ---- shared painters of a session's panel ----

function paintProgressLine(prefix, ev) {
  const bar = $(prefix + '-bar');
  const stats = $(prefix + '-stats');
  const total = ev ? Number(ev.totalBytes) || 0 : 0;
  show(bar, total > 0);
  show(stats, total > 0);
  if (!total) return;
  const tc = Number(ev.totalChunks) || 0;
  const dc = Number(ev.doneChunks) || 0;
  const done = Number(ev.transferBytes) > 0 ? Number(ev.transferBytes) : tc > 0 ? Math.round(total * dc / tc) : 0;
  bar.value = Math.min(1000, Math.round(1000 * done / total));
  const bps = Number(ev.bytesPerSec) || 0;
  const amount = ev.fileCount
    ? t('status.progress_files', { done: fmtBytes(done), total: fmtBytes(total), df: ev.fileCount.done, nf: ev.fileCount.n })
    : t('status.progress', { done: fmtBytes(done), total: fmtBytes(total), dc, tc });
  // Nothing moves (the link is gone): what arrived, without a rate or a time left.
  if (ev.still) { stats.textContent = amount; return; }
  stats.textContent = amount + '   ·   ' +
    t('status.rate_line2', { speed: fmtRate2(bps), eta: bps > 1 ? fmtDuration(Math.max(0, total - done) / bps) : '—',
      elapsed: ev.elapsedMs ? fmtDuration(Number(ev.elapsedMs) / 1000) : '0:00' });
}

function paintBottleneck(id, ev) {
  const node = $(id);
  const text = bottleneckText(ev);
  setText(node, text);
  show(node, !!text);
}

function paintPathChip(id, ev) {
  const chip = $(id);
  if (!ev || !ev.path) return;
  const className = 'path-chip path-' + (ev.lan ? 'lan' : ev.path);
  if (chip.className !== className) chip.className = className;
  setText(chip, pathLabel(ev.path, !!ev.lan, !!ev.ipv6));
  show(chip, true);
}

function reconnectingText(ev) {
  return ev.reason ? t('status.reconnecting_reason', { reason: ev.reason }) : t('status.reconnecting');
}

// A refused join of the host's room (or a lost fan-out lobby): its error, and when the room is
// tried again while the daemon waits (the wait grows with the refusals in a row).
function setHostErrorStatus(ev) {
  const ms = Number(ev.retryInMs) || 0;
  setErrorStatus('host-status', ev, ms > 0 ? ' · ' + t('web.host_retry_in', { s: Math.max(1, Math.round(ms / 1000)) }) : '');
}

// What a host tells of the last receiver's session: what it took (files, size, average rate),
// that it refused the security code, that it left before taking what it asked for, that it
// vanished without a word; '' when there is none.
function hostOutcomeText(ev) {
  switch (ev && ev.outcome) {
    case 'delivered':
      return t('host.delivered', { n: Number(ev.outcomeFiles) || 0, size: fmtBytes(ev.outcomeBytes), rate: fmtRate(ev.outcomeBps) });
    case 'sasRejected': return t('host.receiver_rejected_sas');
    case 'codeRefused': return t('host.you_refused_code');
    case 'left':
      return Number(ev.outcomeFiles) > 0
        ? t('host.receiver_left_partial', { n: Number(ev.outcomeFiles), m: Math.max(Number(ev.outcomeAsked) || 0, Number(ev.outcomeFiles)) })
        : t('host.receiver_left');
    case 'vanished':
      return t('host.receiver_vanished', { n: Number(ev.outcomeFiles) || 0, m: Math.max(Number(ev.outcomeAsked) || 0, Number(ev.outcomeFiles) || 0) });
    default: return '';
  }
}

// A host sending: for an offer of several files, how many of them reached the receiver and the
// share of the offer's bytes (it asks for a folder's files one at a time, so the file under way
// alone would read 0% the whole time); else the file's percentage.
function servingText(ev) {
  const rate = fmtRate2(ev.bytesPerSec);
  const sel = selectionProgress(ev);
  if (sel) return t('web.serving_files', { done: sel.doneFiles, n: sel.files, pct: progressPercent(ev) || 0, rate });
  const tc = Number(ev.totalChunks) || 0;
  return t('web.serving_download', { pct: tc ? Math.round(100 * Number(ev.doneChunks) / tc) : 0, rate });
}

// A one-code-for-many host: the receivers still connected (one that took everything is listed as
// done, not counted), and how the last one that finished went.
function fanoutStatusText(ev) {
  const n = liveReceivers(ev).length;
  const outcome = hostOutcomeText(ev);
  if (n) return t('web.receivers_connected', { n }) + (outcome ? ' · ' + outcome : '');
  return outcome ? outcome + ' · ' + t('host.waiting_next') : t('web.waiting_receivers');
}

// The host's item count: its basket, or (a page that took the session up) its file list.
function hostItemCount(host) { return SEND.basket.length || (host && host.fileCount) || 0; }

function onHostEvent(ev) {
  const host = SESSIONS.host;
  if (!host || ev.transferId !== host.transferId) return;
  const prev = host.last;
  host.last = ev;
  host.countShown = false;
  // In the room once the hub says so (a receiver's link, a fan-out lobby, are in it too); out of
  // it while the hub cannot be reached.
  if (ev.inRoom || ev.state === 'hosting' || ev.state === 'hostingFanout') host.inRoom = true;
  else if (ev.state === 'error' && isHubUnreachableText(ev.error)) host.inRoom = false;
  if (ev.code && !SEND.code) showCode(String(ev.code));
  else paintCodeShareable();
  if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
  // Back in the room there is no link, so no route to name.
  // A fan-out event names the route of its connected receivers' links: none once they are gone.
  if (ev.state === 'connecting' || ev.state === 'disconnected' || (ev.state === 'hostingFanout' && !ev.path)) show($('host-path'), false);
  else paintPathChip('host-path', ev);
  syncHostSpeedtestBtn();
  const status = $('host-status');
  status.classList.toggle('status-reconnecting', !!ev.reconnecting);
  if (ev.reconnecting) { status.textContent = reconnectingText(ev); return; }
  if (ev.state === 'disconnected') {
    // Stopped (from another page): nothing is hosted any more.
    forgetHost();
    showCode('');
    return;
  }
  if (ev.state === 'error') {
    setHostErrorStatus(ev);
    paintBottleneck('host-bn', null);
    paintProgressLine('host', null);
  } else if (ev.state === 'hostingFanout') {
    paintReceivers($('host-receivers'), ev);
    paintLinkRows($('host-links'), null);
    paintProgressLine('host', null);
    status.textContent = fanoutStatusText(ev);
  } else if (ev.state === 'hosting' && Number(ev.totalBytes) > 0) {
    status.textContent = servingText(ev) + (ev.relayLimited ? ' ' + t('web.relay_limited') : '');
    paintLinkRows($('host-links'), ev);
    paintProgressLine('host', selectionLine(ev));
    paintBottleneck('host-bn', ev);
  } else if (ev.state === 'connecting') {
    // In the room, no receiver yet: how the last receiver's session went, then that it waits for
    // the next; or why the room is joined again (a refused join, the fan-out lobby's error).
    const outcome = hostOutcomeText(ev);
    const refusedBefore = prev && prev.state === 'error' && Number(prev.retryInMs) > 0;
    if (ev.outcome === 'failed' && ev.error) {
      setErrorStatus('host-status', ev);
      status.appendChild(document.createTextNode(' · ' + t('host.waiting_next')));
    } else if (outcome) status.textContent = outcome + ' · ' + t('host.waiting_next');
    else if (ev.error) setHostErrorStatus(ev);
    else if (refusedBefore) setErrorStatus('host-status', prev);  // the wait is over: joining again
    else {
      status.textContent = t('web.status_hosting_count', { n: hostItemCount(host) });
      host.countShown = true;  // told again once the basket is known (a page that took the session up)
    }
    paintLinkRows($('host-links'), null);
    paintProgressLine('host', null);
    paintBottleneck('host-bn', null);
  } else if (ev.state === 'hosting') {
    // A receiver is connected and has nothing selected (yet, or any more): what it took so far.
    const outcome = hostOutcomeText(ev);
    status.textContent = t('web.receivers_connected', { n: 1 }) + (outcome ? ' · ' + outcome : '');
    paintLinkRows($('host-links'), null);
    paintProgressLine('host', null);
    paintBottleneck('host-bn', null);
  }
}
