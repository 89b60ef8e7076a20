// ---------------------------------------------------------------------------------------------
// Receive page: joining by code, the offered files, downloads
// ---------------------------------------------------------------------------------------------

// The receiving list's rows by catalog index, each with what it shows: a render builds again
// only the rows whose file changed, since "Download all" of a large folder renders once per
// request and once per saved file.
const CLIENT_ROWS = new Map();

function clientRowKey(c, f, probing) {
  const state = clientRowState(c, f);
  return [I18N.code, state, f.hashing ? hashingText(f) : '', state === 'downloading' ? f.pct : '',
    state === 'done' ? f.savedSize + '/' + f.savedRate : '', probing && state !== 'done' && state !== 'downloading'].join('|');
}

function clientRow(c, f, probing) {
  const state = clientRowState(c, f);
  const act = el('span', 'file-act');
  const button = (key, fn, disabled) => {
    const b = el('button', 'choose', t(key));
    b.type = 'button';
    b.disabled = !!disabled;
    b.addEventListener('click', fn);
    act.appendChild(b);
  };
  if (f.hashing) { act.classList.add('hashing'); act.appendChild(document.createTextNode(hashingText(f))); }
  else if (state === 'done') {
    act.classList.add('done');
    act.textContent = f.savedRate ? t('web.saved_stats', { size: fmtBytes(f.savedSize), rate: fmtRate(f.savedRate) }) : t('web.saved');
  } else if (state === 'downloading') {
    act.appendChild(document.createTextNode(f.pct === undefined ? '… ' : f.pct + '% '));
    button('web.btn_pause', () => pauseFile(f));
  } else if (state === 'paused') button('web.btn_resume', () => downloadFile(f), probing);
  else button('web.btn_download', () => downloadFile(f), probing);
  return treeRow(f, act);
}

function renderClientFiles() {
  const c = SESSIONS.client;
  const list = $('file-list');
  const probing = PROBE.inFlight;
  const rows = [];
  if (c) {
    for (const f of c.catalog) {
      const key = clientRowKey(c, f, probing);
      let kept = CLIENT_ROWS.get(f.index);
      if (!kept || kept.f !== f || kept.key !== key) {
        kept = { f, key, row: clientRow(c, f, probing) };
        CLIENT_ROWS.set(f.index, kept);
      }
      rows.push(kept.row);
    }
  }
  if (rows.length !== CLIENT_ROWS.size) {
    const shown = new Set(c ? c.catalog.map((f) => f.index) : []);
    for (const index of [...CLIENT_ROWS.keys()]) if (!shown.has(index)) CLIENT_ROWS.delete(index);
  }
  // Only the rows that changed are swapped in; the others stay where they are.
  const wanted = new Set(rows);
  rows.forEach((row, i) => {
    const at = list.children[i];
    if (at === row) return;
    if (at && !wanted.has(at)) list.replaceChild(row, at);
    else list.insertBefore(row, at || null);
  });
  while (list.children.length > rows.length) list.lastElementChild.remove();
  const downloadable = c ? c.catalog.some((f) => !f.hashing && ['idle', 'paused'].includes(clientRowState(c, f))) : false;
  $('recv-download-all').disabled = !(c && !probing && downloadable);
  $('recv-speedtest').disabled = !(c && !probing && c.pending.length === 0);
}

async function downloadFile(f) {
  const c = SESSIONS.client;
  if (!c || f.hashing) return;
  c.states[f.index] = 'downloading';
  c.pending.push(f.index);
  renderClientFiles();
  syncLiveIndicators();
  try {
    await postJSON('/api/download', { transferId: c.transferId, indices: [f.index] });
  } catch (e) {
    c.states[f.index] = 'idle';
    c.pending = c.pending.filter((i) => i !== f.index);
    renderClientFiles();
    syncLiveIndicators();
  }
}

function pauseFile(f) {
  const c = SESSIONS.client;
  if (!c) return;
  c.states[f.index] = 'paused';
  c.pending = c.pending.filter((i) => i !== f.index);
  delete f.pct;
  if (c.pending.length === 0) {
    $('recv-status').textContent = t('web.status_connected_pick');
    paintBottleneck('recv-bn', null);
    paintProgressLine('recv', null);
  }
  renderClientFiles();
  syncLiveIndicators();
  postJSON('/api/pause', { transferId: c.transferId }).catch(() => {});
}

async function downloadAll() {
  const c = SESSIONS.client;
  if (!c) return;
  const todo = c.catalog.filter((f) => !f.hashing && ['idle', 'paused'].includes(clientRowState(c, f))).sort((a, b) => a.index - b.index);
  let next = 0;
  const lane = async () => {
    while (next < todo.length && SESSIONS.client === c) await downloadFile(todo[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(DOWNLOAD_ALL_IN_FLIGHT, todo.length) }, lane));
}

// The folder dialog for the Receive view's destination; the field keeps what was chosen.
async function pickReceiveFolder() {
  const items = await nativePick('folders', $('recv-error'));
  if (items && items.length) {
    $('recv-out').value = items[0].path;
    SETTINGS.save({ out_dir: items[0].path });
  }
}

async function receiveClicked() {
  if (SESSIONS.client) { disconnectClient(); return; }
  const err = $('recv-error');
  clearError(err);
  const code = $('recv-code').value.trim();
  const out = $('recv-out').value.trim();
  if (!code || !out) { showError(err, t('web.err_code_dest_required')); return; }
  if (code.length < 26) { showError(err, t('web.err_code_min', { n: 26 })); return; }
  const button = $('recv-button');
  button.disabled = true;
  show($('recv-path'), false);
  $('file-list').textContent = '';
  try {
    const r = await postJSON('/api/join', Object.assign(hostSettingsBody(), { code, outDir: out, lan: $('recv-lan').checked }));
    beginClientSession(r.transferId, code);
  } catch (e) {
    showError(err, friendlyError(e.message));
  }
  button.disabled = false;
  updateCtas();
  syncLiveIndicators();
}

// Makes `transferId` the page's receive session, shown as connecting.
function beginClientSession(transferId, code) {
  SESSIONS.client = { transferId: String(transferId), code, last: null, catalog: [], states: {}, pending: [] };
  show($('recv-live'), true);
  $('recv-status').textContent = t('web.status_connecting');
}

function endClient() {
  if (SESSIONS.client) ENDED_TRANSFERS.add(SESSIONS.client.transferId);
  SESSIONS.client = null;
  $('recv-button').disabled = false;
  // The link's path goes with it, whatever ended it.
  show($('recv-path'), false);
  endSessionPanel('recv');
}

async function disconnectClient() {
  const c = SESSIONS.client;
  if (!c) return;
  if (!(await confirmStop())) return;
  postJSON('/api/disconnect', { transferId: c.transferId }).catch(() => {});
  endClient();
  show($('recv-live'), false);
}

function onClientEvent(ev) {
  const c = SESSIONS.client;
  if (!c || ev.transferId !== c.transferId) return;
  if (ev.state !== 'speedtest' && ev.state !== 'speedtestResult') c.last = ev;
  paintPathChip('recv-path', ev);
  const status = $('recv-status');
  status.classList.toggle('status-reconnecting', !!ev.reconnecting);
  if (ev.reconnecting) { status.textContent = reconnectingText(ev); return; }
  switch (ev.state) {
    case 'connecting': status.textContent = t('web.status_connecting'); break;
    case 'connected':
      status.textContent = t('client.waiting_catalog');
      if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
      break;
    case 'catalog':
      c.catalog = mergeCatalog(c.catalog, ev.files);
      if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
      if (!c.pending.length) status.textContent = t('web.status_connected_pick');
      // Entries of the offered folders the sender could not send (a notice is shown once).
      if (Number(ev.skipped) > 0) pushNotices([t('client.sender_skipped', { n: ev.skipped })]);
      renderClientFiles();
      break;
    case 'downloading': {
      if (!c.pending.length) break;
      const f = c.catalog.find((x) => x.index === c.pending[0]);
      const total = Number(ev.totalBytes) || 0;
      if (f) f.pct = total ? Math.min(100, Math.round(100 * Number(ev.transferBytes) / total)) : 0;
      const bps = Number(ev.bytesPerSec) || 0;
      const parts = [t('web.downloading', { pct: f ? f.pct : 0 })];
      if (bps > 0) parts.push(fmtRate2(bps));
      if (bps > 1) parts.push(t('web.eta', { v: fmtDuration(Math.max(0, total - Number(ev.transferBytes)) / bps) }));
      parts.push(t('web.elapsed', { v: fmtDuration((Number(ev.elapsedMs) || 0) / 1000) }));
      status.textContent = parts.join(' · ') + (ev.relayLimited ? ' ' + t('web.relay_limited') : '');
      paintProgressLine('recv', ev);
      paintBottleneck('recv-bn', ev);
      renderClientFiles();
      break;
    }
    case 'fileReady': {
      if (!c.pending.length) break;
      const index = c.pending.splice(readyPosition(c, ev), 1)[0];
      c.states[index] = 'done';
      const f = c.catalog.find((x) => x.index === index);
      if (f) { f.savedSize = Number(ev.totalBytes) || f.size; f.savedRate = Number(ev.bytesPerSec) || 0; }
      if (!c.pending.length) { status.textContent = t('web.status_connected_pick'); paintProgressLine('recv', null); }
      paintBottleneck('recv-bn', null);
      renderClientFiles();
      break;
    }
    case 'disconnected':
      if (PROBE.inFlight) finishSpeedtest(0, true);
      status.textContent = t('web.status_disconnected');
      endClient();
      break;
    case 'error':
      if (PROBE.inFlight) finishSpeedtest(0, true);
      setErrorStatus('recv-status', ev);
      endClient();
      break;
    default: break;
  }
}

function updateCtas() {
  const hosting = !!SESSIONS.host;
  const send = $('send-button');
  send.dataset.i18n = hosting ? 'host.stop' : 'lan.send';
  send.textContent = t(send.dataset.i18n);
  send.classList.toggle('cta-stop', hosting);
  send.disabled = !hosting && SEND.basket.length === 0;
  const copy = $('send-copy-button');
  show(copy, !hosting);
  copy.disabled = SEND.basket.length === 0;
  show($('host-add-more'), hosting);
  const joined = !!SESSIONS.client;
  const recv = $('recv-button');
  recv.dataset.i18n = joined ? 'client.disconnect' : 'lan.receive';
  recv.textContent = t(recv.dataset.i18n);
  recv.classList.toggle('cta-stop', joined);
  if (joined) recv.disabled = false;
  show($('recv-paste-button'), !joined);
  renderClientFiles();
  updateTagSendButtons();  // the "@tag" destination has rules of its own
}
