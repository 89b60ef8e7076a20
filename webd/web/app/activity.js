// ---------------------------------------------------------------------------------------------
// Session telemetry painters (shared by the transfer pages and the Activity page)
// ---------------------------------------------------------------------------------------------

function rateLineText(event) {
  const ev = selectionLine(event);
  const bps = Number(ev.bytesPerSec) || 0;
  const left = Math.max(0, (Number(ev.totalBytes) || 0) - (Number(ev.transferBytes) || 0));
  const eta = bps > 0 && left > 0 ? fmtDuration(left / bps) : '—';
  const elapsed = ev.elapsedMs ? fmtDuration(Number(ev.elapsedMs) / 1000) : '—';
  return t('status.rate_line2', { speed: fmtRate2(bps), eta, elapsed });
}

const BOTTLENECK_KEYS = {
  'source-disk': 'bn.source-disk', 'sender-cpu': 'bn.sender-cpu', network: 'bn.network', 'receiver-cpu': 'bn.receiver-cpu',
  'dest-disk': 'bn.dest-disk', 'receiver-side': 'bn.receiver-side', 'sender-or-network': 'bn.sender-or-network',
};

function bottleneckText(ev) {
  const key = ev && ev.bottleneck ? BOTTLENECK_KEYS[ev.bottleneck] : '';
  return key ? t('bn.line', { what: t(key) }) : '';
}

// The name a link row shows: an interface's address or name as the daemon gives it; the
// engine's own labels of the direct UDP path and of a first path without an address by the
// route's name.
function linkRowName(name) {
  const own = { 'direct-upgrade': 'web.link_direct_upgrade', subflow0: 'web.path_ice' };
  return own[name] ? t(own[name]) : String(name || '');
}

// A bonded session: one row per link that moves bytes (a link below 1 B/s is left out), with its
// name and its rate in both units; the box hides when no row remains.
function paintLinkRows(box, ev) {
  box.textContent = '';
  const links = ev && Array.isArray(ev.links) ? ev.links.filter((l) => l && Number(l.bytesPerSec) >= 1) : [];
  for (const l of links) {
    const row = el('div', 'mc-link-row');
    row.appendChild(el('span', 'mc-link-name', linkRowName(l.name)));
    row.appendChild(el('span', 'mc-link-rate', fmtRate2(Number(l.bytesPerSec))));
    box.appendChild(row);
  }
  show(box, links.length > 0);
}

// One code served to several receivers: a head with their number, then per receiver its own row
// (its own security code to compare, its own bar, its share and rate). Every receiver shares the
// room code, so a row is told apart by its number, never by that code. Each pulls at its own
// pace: there is no total bar.
function paintReceivers(box, ev) {
  box.textContent = '';
  const list = ev && Array.isArray(ev.receivers) ? ev.receivers.filter((r) => r && typeof r === 'object') : [];
  if (list.length) box.appendChild(el('div', 'host-receivers-head', t('web.receivers_head', { n: list.length })));
  list.forEach((r, i) => {
    // One that took everything is done, its bar full, not at "100% · 0 B/s"; one whose session
    // is over without it, gone at what it had.
    const frac = r.done ? 1 : Math.min(1, Math.max(0, Number(r.frac) || 0));
    const row = el('div', 'host-receiver-row' + (r.done ? ' done' : r.left ? ' left' : ''));
    row.appendChild(el('span', 'host-receiver-tag', '#' + (i + 1)));
    const sas = t('web.sas_label') + ' ' + (r.sas ? String(r.sas) : '—') + (r.relayed ? ' ' + t('web.relay_suffix') : '');
    row.appendChild(el('span', 'host-receiver-sas', sas));
    const bar = el('progress', 'host-receiver-bar xfer-bar');
    bar.max = 1000;
    bar.value = Math.round(1000 * frac);
    row.appendChild(bar);
    const share = frac > 0 ? Math.round(100 * frac) + '% · ' : '';
    const state = r.done ? t('status.receiver_done') : share + (r.left ? t('web.receiver_left') : fmtRate2(Number(r.bytesPerSec) || 0));
    row.appendChild(el('span', 'host-receiver-rate', state));
    box.appendChild(row);
  });
  show(box, list.length > 0);
}

// ---------------------------------------------------------------------------------------------
// Live indicators and the notification rule
// ---------------------------------------------------------------------------------------------

function liveStripText(label, ev) {
  const parts = [label];
  const pct = progressPercent(ev);
  if (pct !== null) parts.push(pct + '%');
  if (ev && Number(ev.bytesPerSec) > 0) parts.push(fmtRate2(ev.bytesPerSec));
  return parts.join(' · ');
}

function syncLiveIndicators() {
  const roles = [
    ['host', 'tab-host', 'tab-host-badge', 'recv-live-strip', 'conflict.strip_send',
      (s) => liveReceivers(s.last).length],
    ['client', 'tab-client', 'tab-client-badge', 'send-live-strip', 'conflict.strip_receive',
      (s) => (Array.isArray(s.pending) ? s.pending.length : 0)],
  ];
  for (const [role, tabId, badgeId, stripId, labelKey, count] of roles) {
    const s = SESSIONS[role];
    const tab = $(tabId);
    if (tab) tab.classList.toggle('live', !!s);
    const badge = $(badgeId);
    const n = s ? count(s) : 0;
    if (badge) {
      setText(badge, n > 1 ? String(n) : '');
      show(badge, !!s && n > 1);
    }
    const strip = $(stripId);
    if (strip) {
      show(strip, !!s);
      const text = $(stripId + '-text');
      if (text && s) setText(text, liveStripText(t(labelKey), s.last));
    }
  }
  // The Start page says a transfer runs as soon as the page knows it (a reload learns it from
  // the events that follow, after the page is shown).
  show($('start-session-strip'), sessionRunning());
  syncTagBadges();  // incoming tag offers override the Receive badge
}

function notifyForEvent(ev) {
  if (!ev || ev.state !== 'error') return;
  const role = SESSIONS.host && SESSIONS.host.transferId === ev.transferId ? 'host'
    : SESSIONS.client && SESSIONS.client.transferId === ev.transferId ? 'client' : '';
  if (!role) return;
  if (ACTIVE_TAB === role && document.visibilityState !== 'hidden') return;
  pushNotif(t(role === 'host' ? 'activity.sending' : 'activity.receiving'), friendlyError(ev.error || ''), role);
}

// ---------------------------------------------------------------------------------------------
// Activity page
// ---------------------------------------------------------------------------------------------

const ACTIVITY = { timer: null, ranBefore: null, recent: null, cloud: [], s3: [], files: [] };

async function activityList(url) {
  try {
    const res = await fetch(url, { credentials: 'same-origin' });
    if (!res.ok) return [];
    const data = await res.json();
    return (data && Array.isArray(data.transfers) ? data.transfers : []).filter((x) => x && x.active);
  } catch (e) { return []; }
}

async function activityFiles() {
  if (SESSIONS.host) {
    try {
      const r = await postJSON('/api/host/files', { transferId: SESSIONS.host.transferId });
      return (r && Array.isArray(r.files) ? r.files : []).map((f) => [f.relPath || f.name, f.hashing ? t('host.hashing') : fmtBytes(f.size)]);
    } catch (e) { return []; }
  }
  if (SESSIONS.client) {
    const c = SESSIONS.client;
    return c.catalog.map((f) => {
      const state = clientRowState(c, f);
      let text = fmtBytes(f.size);
      if (f.hashing) text = t('host.hashing');
      else if (state === 'done') text = savedText(f);
      else if (state === 'downloading') text = f.pct !== undefined ? f.pct + '%' : t('common.running');
      else if (state === 'paused') text = t('client.paused');
      return [f.relPath || f.name, text];
    });
  }
  return [];
}

async function activityPoll() {
  const [cloud, s3, files] = await Promise.all([activityList('/api/cloud/progress'), activityList('/api/s3/progress'), activityFiles()]);
  ACTIVITY.cloud = cloud;
  ACTIVITY.s3 = s3;
  ACTIVITY.files = files;
  const role = SESSIONS.host ? 'host' : SESSIONS.client ? 'client' : '';
  if (!role && ACTIVITY.ranBefore) {
    ACTIVITY.recent = { role: ACTIVITY.ranBefore, state: $('sb-state') ? $('sb-state').textContent : '' };
  }
  if (role) ACTIVITY.recent = null;
  ACTIVITY.ranBefore = role || null;
  activityRender();
}

function activityStop(role) {
  const s = SESSIONS[role];
  if (!s) return;
  if (role === 'host') stopHosting();
  else disconnectClient();
}

// The states in which a session moves no bytes: its counters and current file are not shown.
const ACTIVITY_REST_STATES = new Set(['connecting', 'connected', 'catalog', 'files', 'fileReady', 'disconnected', 'error', 'speedtestResult']);

function activityRender() {
  const role = SESSIONS.host ? 'host' : SESSIONS.client ? 'client' : '';
  const s = role ? SESSIONS[role] : null;
  const recent = !role ? ACTIVITY.recent : null;
  const block = $('act-p2p');
  show(block, !!(s || recent));
  const shownRole = role || (recent && recent.role);
  if (shownRole) $('act-p2p-title').textContent = t(shownRole === 'host' ? 'activity.sending' : 'activity.receiving');
  $('act-p2p-state').textContent = s ? activityStateText(role, s) : recent ? recent.state : '';
  const stop = $('act-stop');
  stop.textContent = s ? t(role === 'host' ? 'host.stop' : 'client.disconnect') : t('common.dismiss');
  stop.dataset.role = role;
  const code = s ? String(s.code || (role === 'client' && $('recv-code') ? $('recv-code').value.trim() : '')) : '';
  $('act-p2p-code').textContent = code;
  show($('act-p2p-code'), !!code);
  const ev = s ? s.last : null;
  // Counters, rate and the current file only while bytes move: a saved file, a host back in its
  // room, leave nothing running behind.
  const moving = !!ev && !ACTIVITY_REST_STATES.has(ev.state) && !(ev.state === 'hosting' && !(Number(ev.totalBytes) > 0));
  const bar = $('act-p2p-bar');
  const pct = progressPercent(ev);
  show(bar, moving && Number(ev.totalBytes) > 0);
  bar.value = pct === null ? 0 : pct * 10;
  const rate = $('act-p2p-rate');
  show(rate, moving && (Number(ev.bytesPerSec) > 0 || Number(ev.totalBytes) > 0));
  if (moving) rate.textContent = rateLineText(ev);
  const file = $('act-p2p-file');
  show(file, moving && !!ev.fileName);
  if (moving && ev.fileName) file.textContent = t('activity.current_file') + ' ' + ev.fileName;
  const meta = $('act-p2p-meta');
  const metaParts = [];
  if (ev && ev.path) metaParts.push(pathLabel(ev.path, !!ev.lan, !!ev.ipv6));
  const started = sessionStartedAt(s);
  if (started) metaParts.push(t('activity.started_ago', { ago: fmtShortDuration(Math.max(0, Date.now() - started) / 1000) }));
  meta.textContent = metaParts.join(' · ');
  show(meta, metaParts.length > 0);
  const bn = $('act-p2p-bn');
  const bnText = bottleneckText(ev);
  bn.textContent = bnText;
  show(bn, !!bnText);
  paintLinkRows($('act-p2p-links'), ev);
  paintReceivers($('act-p2p-receivers'), ev);
  const files = $('act-files');
  files.textContent = '';
  for (const [name, state] of s ? ACTIVITY.files : []) {
    const row = el('div', 'act-file-row');
    row.append(el('span', 'act-file-name', name), el('span', 's3-sub', state));
    files.appendChild(row);
  }
  show(files, !!s && ACTIVITY.files.length > 0);
  activityStorageBlock('act-cloud', 'act-cloud-list', ACTIVITY.cloud, '/api/cloud/cancel');
  activityStorageBlock('act-s3', 'act-s3-list', ACTIVITY.s3, '/api/s3/cancel');
  show($('act-empty'), !s && !recent && ACTIVITY.cloud.length === 0 && ACTIVITY.s3.length === 0);
}

// The state line of a running session: the status bar's state; for a host that has served a
// receiver, its Send page's line, which says how that went (a host back in its room is not just
// waiting, it delivered).
function activityStateText(role, s) {
  const bar = $('sb-state') ? $('sb-state').textContent : '';
  if (role !== 'host' || !s.last || !hostOutcomeText(s.last)) return bar;
  return $('host-status').textContent || bar;
}

// When the session began (Unix milliseconds): as the daemon stamps its events, else when this
// page began it; 0 for none. An event's own elapsed time is its current step's, not the session's.
function sessionStartedAt(s) {
  if (!s) return 0;
  const stamped = s.last ? Number(s.last.startedAtMs) || 0 : 0;
  return stamped || Number(s.startedAt) || 0;
}

function activityStorageBlock(blockId, listId, rows, cancelUrl) {
  const list = $(listId);
  list.textContent = '';
  for (const x of rows) {
    const row = xferRowStart(x);
    xferRowFigures(row, xferAmountText(x), xferRateText(x));
    const cancel = el('button', 'link', t('web.s3_cancel'));
    cancel.type = 'button';
    cancel.addEventListener('click', () => { postJSON(cancelUrl, { id: x.id }).catch(() => {}); });
    row.appendChild(cancel);
    list.appendChild(row);
  }
  show($(blockId), rows.length > 0);
}

function activityOnShow() {
  clearInterval(ACTIVITY.timer);
  activityPoll();
  ACTIVITY.timer = setInterval(activityPoll, 1000);
}

function activityOnHide() { clearInterval(ACTIVITY.timer); ACTIVITY.timer = null; }

function wireActivity() {
  $('act-goto-send').addEventListener('click', () => activateTab('host', true));
  for (const id of ['send-live-strip-go', 'recv-live-strip-go']) $(id).addEventListener('click', () => activateTab('activity', true));
  $('act-stop').addEventListener('click', () => {
    const role = $('act-stop').dataset.role;
    if (role) activityStop(role);
    else { ACTIVITY.recent = null; activityRender(); }
  });
  registerView('activity', { onShow: activityOnShow, onHide: activityOnHide });
  addRerender(() => { if (ACTIVE_TAB === 'activity') activityRender(); syncLiveIndicators(); });
}

addInitStep('activity', wireActivity);
addInitStep('live indicators', syncLiveIndicators);
