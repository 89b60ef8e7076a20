// ---------------------------------------------------------------------------------------------
// Receive page: joining by code, the offered files, downloads
// ---------------------------------------------------------------------------------------------

// The receiving list's rows by catalog index, each with what it shows. A row stays in the list
// for as long as its file does; when the file's state changes only the row's action part is built
// again, and while a file downloads its percentage is written into the part it has, so that its
// Pause button stays the one the user aims at (progress comes four times a second) and a folder's
// files ending one after the other do not move rows in the list.
const CLIENT_ROWS = new Map();

function clientRowKey(f) { return [I18N.code, f.name, f.size, f.relPath || ''].join('|'); }

function clientActKey(c, f, probing) {
  const state = clientRowState(c, f);
  return [I18N.code, state, state === 'downloading' && !c.connected, f.hashing ? hashingText(f) : '',
    state === 'done' ? f.savedSize + '/' + f.savedRate + '/' + (f.savedName || '') : '', probing && state !== 'done' && state !== 'downloading'].join('|');
}

function rowPercentText(f) { return f.pct === undefined ? '… ' : f.pct + '% '; }

// The action part of file `f`'s row: what its state shows, and its button.
function clientAct(c, f, probing) {
  const state = clientRowState(c, f);
  const act = el('span', 'file-act');
  const index = f.index;
  let pct = null;
  const button = (key, fn, disabled) => {
    const b = el('button', 'choose', t(key));
    b.type = 'button';
    b.disabled = !!disabled;
    b.dataset.index = String(index);
    b.addEventListener('click', fn);
    act.appendChild(b);
  };
  if (f.hashing) { act.classList.add('hashing'); act.appendChild(document.createTextNode(hashingText(f))); }
  else if (state === 'done') {
    act.classList.add('done');
    act.textContent = savedText(f);
  } else if (state === 'downloading' && !c.connected) {
    // No link: nothing moves and nothing can be paused until the sender is back.
    pct = document.createTextNode(rowPercentText(f));
    act.append(pct, el('span', 'file-waiting', t('client.row_waiting')));
  } else if (state === 'downloading') {
    pct = document.createTextNode(rowPercentText(f));
    act.appendChild(pct);
    button('web.btn_pause', () => pauseFile(index));
  } else if (state === 'paused') button('web.btn_resume', () => downloadFile(index), probing);
  else button('web.btn_download', () => downloadFile(index), probing);
  return { act, pct };
}

// A saved file's size and average rate, as its row shows them (a file that took no measurable
// time has no rate), and the name it was saved under when that is not the offered one (a file of
// that name was there already).
function savedText(f) {
  const size = fmtBytes(f.savedSize !== undefined ? f.savedSize : f.size);
  const rate = f.savedRate ? fmtRate(f.savedRate) : '';
  if (f.savedName) return rate ? t('web.saved_as_stats', { name: f.savedName, size, rate }) : t('web.saved_as_size', { name: f.savedName, size });
  return rate ? t('web.saved_stats', { size, rate }) : t('web.saved_size', { size });
}

// What the list keeps of a receive session that ended: its saved files and the ones partly
// received, as they ended (no buttons: the session is gone). Rows are drawn again only in
// another language.
function endedList(c) {
  const files = [];
  for (const f of c.catalog) {
    const state = clientRowState(c, f);
    if (state === 'done') files.push({ f: Object.assign({}, f), state });
    else if (state === 'downloading' && Number(f.pct) > 0) files.push({ f: Object.assign({}, f), state: 'partial' });
  }
  return { files, rows: null, lang: '' };
}

function endedRows(ended) {
  if (ended.rows && ended.lang === I18N.code) return ended.rows;
  ended.lang = I18N.code;
  ended.rows = ended.files.map(({ f, state }) => {
    const act = el('span', 'file-act ' + (state === 'done' ? 'done' : 'ended'), state === 'done' ? savedText(f) : t('client.partial_row', { pct: f.pct }));
    return treeRow(f, act);
  });
  return ended.rows;
}

// The kept row of file `f`, brought up to what it shows now.
function clientRow(c, f, probing) {
  const key = clientRowKey(f);
  const actKey = clientActKey(c, f, probing);
  let kept = CLIENT_ROWS.get(f.index);
  if (!kept || kept.key !== key) {
    const { act, pct } = clientAct(c, f, probing);
    kept = { key, actKey, act, pct, row: treeRow(f, act) };
    CLIENT_ROWS.set(f.index, kept);
  } else if (kept.actKey !== actKey) {
    const { act, pct } = clientAct(c, f, probing);
    kept.row.replaceChild(act, kept.act);
    Object.assign(kept, { actKey, act, pct });
  } else if (kept.pct) {
    const text = rowPercentText(f);
    if (kept.pct.data !== text) kept.pct.data = text;
  }
  return kept.row;
}

function renderClientFiles() {
  const c = SESSIONS.client;
  const list = $('file-list');
  if (!c && RECV.ended) {
    placeRows(list, endedRows(RECV.ended));
    $('recv-download-all').disabled = true;
    $('recv-speedtest').disabled = true;
    return;
  }
  const probing = PROBE.inFlight;
  const rows = [];
  if (c) for (const f of c.catalog) rows.push(clientRow(c, f, probing));
  if (rows.length !== CLIENT_ROWS.size) {
    const shown = new Set(c ? c.catalog.map((f) => f.index) : []);
    for (const index of [...CLIENT_ROWS.keys()]) if (!shown.has(index)) CLIENT_ROWS.delete(index);
  }
  placeRows(list, rows);
  const downloadable = c ? c.catalog.some((f) => !f.hashing && ['idle', 'paused'].includes(clientRowState(c, f))) : false;
  $('recv-download-all').disabled = !(c && !probing && downloadable);
  syncRecvSpeedtest();
}

// The peer speed test measures the link to the sender: offered only while one is connected and
// nothing is being received.
function syncRecvSpeedtest() {
  const c = SESSIONS.client;
  $('recv-speedtest').disabled = !(c && c.connected && !PROBE.inFlight && c.pending.length === 0);
}

// The list drawn once for the events of one frame: a folder's files end one after the other
// faster than a frame, and drawing the whole list for each of them costs more than the files.
// While files are still coming it is drawn every LIST_SPACING_MS at most, the pace of the
// daemon's progress (four times a second): each drawing lays out and paints the page, which,
// repeated for every few files, cost the browser more processor time than the daemons spent on
// the transfer. The drawing that shows the last one saved comes at the next frame.
function renderClientFilesSoon() {
  drawSoon(renderClientFiles, receivingSpacing());
}
const LIST_SPACING_MS = 250;

// How far apart the drawings that follow a receive's files (its list, the tab's badge and strip)
// are kept while files are still coming: LIST_SPACING_MS; none once nothing is pending.
function receivingSpacing() {
  const c = SESSIONS.client;
  return c && c.pending.length ? LIST_SPACING_MS : 0;
}

// The focus stays near where the user was when what had it goes (a button that was pressed and
// is now disabled, a row built again): the row's own new button, else the file list's first
// control, else `fallback`.
function keepFocusNear(before, fallback) {
  const at = document.activeElement;
  if (at && at !== document.body && document.body.contains(at) && !at.disabled) return;
  const usable = (n) => n && document.body.contains(n) && !n.disabled && n.offsetParent !== null;
  if (before && usable(before)) { before.focus(); return; }
  const index = before && before.dataset ? before.dataset.index : undefined;
  const same = index !== undefined ? document.querySelector('#file-list button[data-index="' + index + '"]') : null;
  const first = document.querySelector('#file-list button:not([disabled])');
  const target = [same, first, fallback].find(usable);
  if (target) target.focus();
}

function catalogFile(c, index) { return catalogEntry(c, index); }

// Asks for `indices` in one request: shown as downloading at once (the focus kept where the
// user was), back to idle when the daemon cannot be asked. The request leaves before the rows are
// drawn again: with many files the drawing takes longer than the daemon needs to begin.
async function requestDownloads(c, indices) {
  if (!indices.length) return;
  const before = document.activeElement;
  const asking = postJSON('/api/download', { transferId: c.transferId, indices });
  asking.catch(() => {});  // answered below, once the rows are drawn
  // One turn of the event loop: the request is on its way before the drawing starts.
  await new Promise((resolve) => setTimeout(resolve, 0));
  if (SESSIONS.client !== c) return;
  c.pausedNote = null;
  for (const index of indices) {
    c.states[index] = 'downloading';
    if (!c.pending.includes(index)) c.pending.push(index);
  }
  renderClientFiles();
  keepFocusNear(before, $('recv-button'));
  syncLiveIndicators();
  try {
    await asking;
  } catch (e) {
    if (SESSIONS.client !== c) return;
    for (const index of indices) if (c.states[index] === 'downloading') c.states[index] = 'idle';
    c.pending = c.pending.filter((i) => !indices.includes(i));
    renderClientFiles();
    syncLiveIndicators();
  }
}

async function downloadFile(index) {
  const c = SESSIONS.client;
  const f = c ? catalogFile(c, index) : null;
  if (!c || !f || f.hashing) return;
  await requestDownloads(c, [index]);
}

function pauseFile(index) {
  const c = SESSIONS.client;
  if (!c) return;
  const before = document.activeElement;
  paintClientView();  // what the frames before the click showed, before the pause is shown
  c.states[index] = 'paused';
  dropPending(c, index);
  const f = catalogFile(c, index);
  if (f) {
    c.pausedNote = { name: String(f.relPath || f.name || ''), pct: Number(f.pct) || 0 };
    delete f.pct;
  }
  if (c.pending.length === 0) showNothingPending(c);
  renderClientFiles();
  keepFocusNear(before, $('recv-button'));
  syncLiveIndicators();
  postJSON('/api/pause', { transferId: c.transferId }).catch(() => {});
}

// The panel with nothing being received: that the session waits for a pick (or, after a pause,
// that the file is paused and where it stands), no progress, no bottleneck, no download rate
// in the status bar.
function showNothingPending(c) {
  setText($('recv-status'), idleStatusText(c));
  paintBottleneck('recv-bn', null);
  paintProgressLine('recv', null);
  if (c.view) c.view = Object.assign(c.view, { status: undefined, line: undefined, bottleneck: undefined });
  if (STATUS.down) { STATUS.down = 0; drawSoon(renderStatusBar); }
}

function idleStatusText(c) {
  const note = c.pausedNote;
  return note ? t('client.paused_status', { name: note.name, pct: note.pct }) : t('web.status_connected_pick');
}

// The files the session was receiving (or had paused) that a new catalog no longer offers: each
// is said to be gone, and that what arrived of it stays. The notice is the file's partial one:
// it goes once the file is saved (offered again, in this session or a later one).
function tellWithdrawnFiles(c, moves) {
  const gone = c.catalog.filter((f) => !moves.has(f.index) && ['downloading', 'paused'].includes(c.states[f.index]));
  for (const f of gone) {
    pushNotices([t('client.file_withdrawn', { name: String(f.relPath || f.name || ''), dir: c.dir || '' })], { id: partialNoticeId(c.dir, f) });
  }
}

// Every file that can be asked for, in one request: the daemon queues them in ascending order
// and the sender sends them one after the other without waiting for a request per file.
async function downloadAll() {
  const c = SESSIONS.client;
  if (!c) return;
  const todo = c.catalog.filter((f) => !f.hashing && ['idle', 'paused'].includes(clientRowState(c, f))).map((f) => f.index).sort((a, b) => a - b);
  await requestDownloads(c, todo);
}

// The folder dialog for the Receive view's destination; the field keeps what was chosen.
// The destination from the folder dialog. What the dialog gave that is no folder (a file, a
// folder that is not there) is said, and the destination stays as it was.
async function pickReceiveFolder() {
  const err = $('recv-error');
  const items = await nativePick('folders', err);
  if (!items || !items.length) return;
  if (!items[0].isDir) { showError(err, t('web.err_pick_not_folder', { path: items[0].path })); return; }
  clearError(err);
  $('recv-out').value = items[0].path;
  SETTINGS.save({ out_dir: items[0].path });
}

async function receiveClicked() {
  if (SESSIONS.client) { disconnectClient(); return; }
  const err = $('recv-error');
  clearError(err);
  const code = $('recv-code').value.trim();
  const out = $('recv-out').value.trim();
  if (!code || !out) { showError(err, t('web.err_code_dest_required')); return; }
  if (code.length < 26) { showError(err, t('web.err_code_min', { n: 26 })); return; }
  // The rest of the rule is the daemon's: it takes a code typed with blanks or in another case in
  // the form of the codes made, and tells what it refuses.
  if (refuseBadHub(err)) return;
  const button = $('recv-button');
  button.disabled = true;
  show($('recv-path'), false);
  $('file-list').textContent = '';
  try {
    const body = Object.assign(hostSettingsBody(), { code, outDir: out, lan: $('recv-lan').checked });
    const r = await postJSON('/api/join', body);
    const joined = r && r.code ? String(r.code) : code;
    if (joined !== code) $('recv-code').value = joined;
    beginClientSession(r.transferId, joined, body.signalUrl);
  } catch (e) {
    showError(err, friendlyError(e.message));
  }
  button.disabled = false;
  updateCtas();
  syncLiveIndicators();
}

// Makes `transferId` the page's receive session, shown as connecting. The join's own answer can
// come after its first events (the page then took the session up from them): what they told is
// kept.
function beginClientSession(transferId, code, hub) {
  const taken = SESSIONS.client;
  if (taken && taken.transferId === String(transferId)) {
    if (code) taken.code = code;
    if (hub) taken.hub = hub;
    if (!taken.dir) taken.dir = $('recv-out').value.trim();
    return;
  }
  RECV.ended = null;
  CLIENT_ROWS.clear();
  SESSIONS.client = { transferId: String(transferId), code, last: null, catalog: [], states: {}, pending: [],
    waitUntil: 0, connected: false, dir: $('recv-out').value.trim(), hub: hub || '', startedAt: Date.now() };
  show($('recv-live'), true);
  $('recv-status').textContent = t('web.status_connecting');
  clearInterval(RECV.waitTimer);
  RECV.waitTimer = setInterval(paintSenderWait, 1000);
}

const RECV = { waitTimer: null, ended: null };

// While the first attempt waits for a sender and none came after a few seconds: that nobody
// hosts the code yet, what to check, and how long the daemon still waits.
function paintSenderWait() {
  const c = SESSIONS.client;
  if (c && !c.connected && c.senderGoneAt) { paintSenderGone(c); return; }
  if (!c || c.connected || !c.waitUntil || !c.last || c.last.state !== 'connecting' || c.last.reconnecting) return;
  const waited = Date.now() - (c.connectingSince || Date.now());
  if (waited < SENDER_HINT_AFTER_MS) return;
  const left = waitLeftMs(c.waitUntil, Date.now());
  // A code in neither form made here (a pairing code typed in groups with dashes, or with a 1)
  // meets only a sender who typed it so: said with what the rule of the made codes refuses.
  const unmade = c.code && !looksLikeTransferCode(c.code) ? ' ' + t('client.code_not_made') : '';
  $('recv-status').textContent = t('client.no_sender_yet', { left: fmtDuration(left / 1000) }) + unmade;
}
const SENDER_HINT_AFTER_MS = 4000;

// The sender fell silent mid-transfer: since when, that what arrived is kept, and how it goes on
// (it resumes if the sender comes back while the daemon waits, or with the same code later).
function paintSenderGone(c) {
  const silent = Math.max(1, Math.round((Date.now() - c.senderGoneAt) / 1000));
  const left = c.waitUntil ? waitLeftMs(c.waitUntil, Date.now()) : 0;
  $('recv-status').textContent = left > 0
    ? t('client.sender_gone', { s: silent, left: fmtDuration(left / 1000) })
    : t('client.sender_gone_final', { s: silent });
}

// The notice of a file left partly received in `dir`: one per file, gone once it is saved.
function partialNoticeId(dir, f) { return 'partial|' + (dir || '') + '|' + String(f.relPath || f.name || ''); }

// A file left partly received where the session ended: where it is, and how to go on.
function tellPartialFile(c) {
  const partial = c.catalog.find((f) => c.states[f.index] === 'downloading' && Number(f.pct) > 0);
  if (!partial) return;
  const name = String(partial.relPath || partial.name || '');
  const key = c.endedForNewCode ? 'client.partial_kept_new_code' : 'client.partial_kept';
  pushNotices([t(key, { name, dir: c.dir || '', pct: partial.pct })], { transfer: false, id: partialNoticeId(c.dir, partial) });
}

// The saved files of `c` (all of them, or `f` alone) are no longer partly received.
function forgetPartialNotices(c, f) {
  if (!hasNoticeId('partial|')) return;
  const files = f ? [f] : c.catalog.filter((x) => c.states[x.index] === 'done');
  dropNotices(files.map((x) => partialNoticeId(c.dir, x)));
}

function endClient() {
  const c = SESSIONS.client;
  if (c) {
    ENDED_TRANSFERS.add(c.transferId);
    tellPartialFile(c);
    RECV.ended = endedList(c);
    CLIENT_ROWS.clear();
  }
  clearInterval(RECV.waitTimer);
  RECV.waitTimer = null;
  SESSIONS.client = null;
  $('recv-button').disabled = false;
  // The link's path goes with it, whatever ended it.
  show($('recv-path'), false);
  endSessionPanel('recv');
}

async function disconnectClient() {
  const c = SESSIONS.client;
  if (!c) return;
  if (!(await confirmStop('client'))) return;
  postJSON('/api/disconnect', { transferId: c.transferId }).catch(() => {});
  endClient();
  RECV.ended = null;
  renderClientFiles();
  show($('recv-live'), false);
}

// The receive session ended without this page stopping it (its daemon is gone): no session is
// left, and the panel says it ended, keeping the files that were saved.
function endClientShown(text) {
  if (!SESSIONS.client) return;
  if (PROBE.inFlight) finishSpeedtest(0, true);
  const status = $('recv-status');
  status.classList.remove('status-reconnecting');
  status.textContent = text;
  endClient();
}

// The status line of a "downloading" event: the whole of what was asked for when it is more than
// one file (files and bytes), else the file's percentage; then rate, time left and elapsed, where
// a resumed file began, and that nothing comes any more when the sender went quiet.
function downloadingText(ev, f) {
  const bps = Number(ev.bytesPerSec) || 0;
  const sel = selectionProgress(ev);
  const parts = [];
  let left;
  if (sel) {
    parts.push(t('client.downloading_files', { done: sel.doneFiles, n: sel.files }));
    parts.push(t('client.bytes_of', { done: fmtBytes(sel.doneBytes), total: fmtBytes(sel.bytes) }));
    left = Math.max(0, sel.bytes - sel.doneBytes);
  } else {
    const total = Number(ev.totalBytes) || 0;
    parts.push(t('web.downloading', { pct: f && f.pct !== undefined ? f.pct : 0 }));
    left = Math.max(0, total - (Number(ev.transferBytes) || 0));
  }
  if (bps > 0) parts.push(fmtRate2(bps));
  if (bps > 1) parts.push(t('web.eta', { v: fmtDuration(left / bps) }));
  parts.push(t('web.elapsed', { v: fmtDuration((Number(ev.elapsedMs) || 0) / 1000) }));
  const resumed = Number(ev.resumedBytes) || 0;
  const fileTotal = Number(ev.totalBytes) || 0;
  if (resumed > 0 && fileTotal > 0) parts.push(t('client.resumed_from', { pct: Math.min(100, Math.round(100 * resumed / fileTotal)) }));
  let text = parts.join(' · ') + (ev.relayLimited ? ' ' + t('web.relay_limited') : '');
  const stalled = Number(ev.stalledMs) || 0;
  if (stalled >= STALL_SHOWN_AFTER_MS) text += ' — ' + t('client.stalled', { s: Math.round(stalled / 1000) });
  return text;
}
const STALL_SHOWN_AFTER_MS = 3000;

// The receiving panel's status line, progress, bottleneck line and path chip as the frames of
// a transfer left them, painted once per animation frame: a folder's files each end with a frame,
// faster than frames are drawn, and each frame only notes what it changed (`c.view`). A frame of
// any other kind first paints what is noted, then paints at once, so the panel shows the frames'
// effects in their order.
// A frame that notes nothing the panel does not already show asks for no drawing: a folder's
// files each end with a frame, and a drawing asked for at every one of them kept the browser
// drawing every frame for the whole transfer.
function noteClientView(c, ev, view) {
  const reconnecting = $('recv-status').classList.contains('status-reconnecting');
  if (!c.view && !ev.path && !reconnecting && Object.keys(view).length === 0) return;
  c.view = Object.assign(c.view || {}, view, ev.path ? { chip: ev } : {});
  drawSoon(paintClientView);
}

function paintClientView() {
  const c = SESSIONS.client;
  const v = c && c.view;
  if (!v) return;
  c.view = null;
  if (v.chip) paintPathChip('recv-path', v.chip);
  const status = $('recv-status');
  status.classList.remove('status-reconnecting');
  if (v.status !== undefined) setText(status, v.status);
  if (v.line !== undefined) paintProgressLine('recv', v.line);
  if (v.bottleneck !== undefined) paintBottleneck('recv-bn', v.bottleneck);
}

// Takes `index` off the pending list (the file that ends is nearly always at its head).
function dropPending(c, index) {
  const at = c.pending.indexOf(index);
  if (at >= 0) c.pending.splice(at, 1);
}

// A "downloading" frame: the file's percentage, the status line with the whole selection.
function noteDownloading(c, ev) {
  c.connected = true;
  const index = ev.fileIndex !== undefined ? Number(ev.fileIndex) : c.pending[0];
  const f = index === undefined ? null : catalogFile(c, index);
  // A frame that names no file the page shows as being received tells nothing of the rows or
  // the status: the file was paused (what still came before the pause took hold), saved, or
  // taken off the offer (its position may hold another file now).
  if (!eventNamesFile(ev, f) || ['done', 'paused'].includes(c.states[index])) { noteClientView(c, ev, {}); return; }
  if (ev.fileIndex !== undefined) {
    c.states[index] = 'downloading';
    if (!c.pending.includes(index)) c.pending.unshift(index);
  }
  const total = Number(ev.totalBytes) || 0;
  if (f && total) f.pct = Math.min(100, Math.round(100 * Number(ev.transferBytes) / total));
  c.lastLine = selectionLine(ev);
  noteClientView(c, ev, { status: downloadingText(ev, f), line: c.lastLine, bottleneck: ev });
  renderClientFilesSoon();
}

// A "fileReady" frame: the file is done with its size and rate.
function noteFileReady(c, ev) {
  if (!c.pending.length && ev.fileIndex === undefined) { noteClientView(c, ev, {}); return; }
  const index = ev.fileIndex !== undefined ? Number(ev.fileIndex) : c.pending[readyPosition(c, ev)];
  dropPending(c, index);
  c.states[index] = 'done';
  const f = catalogFile(c, index);
  if (f) {
    f.savedSize = Number(ev.totalBytes) || f.size;
    f.savedRate = Number(ev.bytesPerSec) || 0;
    if (ev.fileName && ev.fileName !== f.name) f.savedName = String(ev.fileName);
    delete f.pct;
    forgetPartialNotices(c, f);
  }
  // The bottleneck line is cleared, when it shows one or is about to.
  const bottleneck = !$('recv-bn').classList.contains('hidden') || (c.view && c.view.bottleneck);
  const view = bottleneck ? { bottleneck: null } : {};
  if (!c.pending.length) Object.assign(view, { status: idleStatusText(c), line: null });
  noteClientView(c, ev, view);
  renderClientFilesSoon();
  // The last file saved: the badge and strip show it at the next frame, not after the spacing.
  if (!c.pending.length) drawSoon(syncLiveIndicators);
}

function onClientEvent(ev) {
  const c = SESSIONS.client;
  if (!c || ev.transferId !== c.transferId) return;
  if (ev.state !== 'speedtest' && ev.state !== 'speedtestResult' && ev.state !== 'files') c.last = ev;
  if (ev.code && !c.code) c.code = String(ev.code);
  // The code field shows the code of the session it follows (a reload or another tab starts it
  // empty; it takes no typing while the session runs).
  if (c.code && $('recv-code').value.trim() !== c.code) $('recv-code').value = c.code;
  if (!ev.reconnecting && ev.state === 'downloading') { noteDownloading(c, ev); return; }
  if (!ev.reconnecting && ev.state === 'fileReady') { noteFileReady(c, ev); return; }
  paintClientView();
  paintPathChip('recv-path', ev);
  const status = $('recv-status');
  status.classList.toggle('status-reconnecting', !!ev.reconnecting);
  if (ev.reconnecting) {
    c.connected = false;
    show($('recv-path'), false);
    // The link is gone: what arrived stays shown, but no rate, time left or bottleneck of a link
    // that is no more, and no Pause of a download that does not run.
    if (c.lastLine) paintProgressLine('recv', Object.assign({}, c.lastLine, { still: true }));
    paintBottleneck('recv-bn', null);
    renderClientFiles();
    // A sender that fell silent is gone until it comes back: said at once, and kept while the
    // daemon waits for it (later attempts fail on their own words).
    if (ev.peerGone) c.senderGoneAt = Date.now() - (Number(ev.heardAgoMs) || 0);
    if (c.senderGoneAt) {
      paintSenderGone(c);
    } else if (isHubUnreachableText(ev.error || ev.reason)) {
      // The hub cannot be reached: said with the hub's name and its setting, and when the daemon
      // tries again, instead of a reconnecting line.
      const ms = Number(ev.retryInMs) || 0;
      setErrorStatus('recv-status', Object.assign({}, ev, { error: ev.error || ev.reason }),
        ms > 0 ? ' · ' + t('web.host_retry_in', { s: Math.max(1, Math.round(ms / 1000)) }) : '');
    } else {
      status.textContent = reconnectingText(ev);
    }
    return;
  }
  switch (ev.state) {
    case 'connecting':
      c.connected = false;
      syncRecvSpeedtest();
      if (Number(ev.waitUntilMs) > 0) { c.waitUntil = Number(ev.waitUntilMs); c.connectingSince = c.connectingSince || Date.now(); }
      status.textContent = t('web.status_connecting');
      if (c.senderGoneAt) paintSenderGone(c);
      else paintSenderWait();
      break;
    case 'connected':
      c.connected = true;
      c.senderGoneAt = 0;
      syncRecvSpeedtest();
      status.textContent = t('client.waiting_catalog');
      if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
      break;
    case 'catalog': {
      c.connected = true;
      // The sender's list changed under the session: every row, state and pending place follows
      // its own file, and a file it was receiving that is no longer offered is said to be gone.
      const moves = catalogMoves(c.catalog, ev.files);
      tellWithdrawnFiles(c, moves);
      followCatalogMoves(c, moves);
      c.catalog = mergeCatalog(c.catalog, ev.files);
      applyFileStates(c, ev.files);
      forgetPartialNotices(c);
      if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
      if (!c.pending.length) showNothingPending(c);
      // Entries of the offered folders the sender could not send, each named as the sender said
      // it (a notice is shown once); the count when the sender named fewer.
      if (Array.isArray(ev.skippedNames) && ev.skippedNames.length) {
        pushNotices(ev.skippedNames.map((what) => t('client.sender_left_out', { what: String(what) })));
      }
      if (Number(ev.skipped) > (Array.isArray(ev.skippedNames) ? ev.skippedNames.length : 0)) {
        pushNotices([t('client.sender_skipped', { n: ev.skipped })]);
      }
      renderClientFiles();
      break;
    }
    case 'files':
      applyFileStates(c, ev.files);
      forgetPartialNotices(c);
      if (!c.pending.length) showNothingPending(c);
      renderClientFiles();
      break;
    case 'disconnected':
      if (PROBE.inFlight) finishSpeedtest(0, true);
      status.textContent = disconnectedText(ev.reason);
      endClient();
      break;
    case 'error':
      if (PROBE.inFlight) finishSpeedtest(0, true);
      setErrorStatus('recv-status', ev);
      c.endedForNewCode = String(ev.error || '').toLowerCase().includes('to go on under a new code');
      // The sender that fell silent did not come back: that is the end, said as such (unless it
      // came back and was refused as another program: that is why it ended).
      if (c.senderGoneAt && ev.errorCode !== 'peerRefusedCode' && !String(ev.error || '').includes('fingerprint changed')) {
        status.textContent = t('client.sender_gone_final', { s: Math.max(1, Math.round((Date.now() - c.senderGoneAt) / 1000)) });
      }
      endClient();
      break;
    default: break;
  }
}

// The end of a receive session, and why when the sender said so (it stopped hosting, or its
// nilvo was stopped).
function disconnectedText(reason) {
  const why = String(reason || '');
  if (!why) return t('web.status_disconnected');
  if (why === 'stopped by the sender') return t('web.disconnected_sender_stopped');
  if (/^stopped by SIG[A-Z]+$/.test(why)) return t('web.disconnected_program_stopped');
  return t('web.disconnected_reason', { reason: why });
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
  // Another code is typed after Disconnect: the session follows the code it joined.
  $('recv-code').readOnly = joined;
  renderClientFiles();
  updateTagSendButtons();  // the "@tag" destination has rules of its own
}
