// nilvo web interface: one page talking only to its own daemon.
//
// Plain browser script, one global scope, no modules. The files of this folder are served one
// after the other as the one script /app.js, in the order webd/embed_assets.cmake lists them;
// this file comes first, so its 'use strict' holds for all of them.
//
// Here: the page's pure helpers (formatting, code and tag checks, and the reducers of the state
// the views keep). They read neither the page nor the settings nor the translations, so node's
// test runner loads this file outside the browser too (webd/web/tests/helpers.test.mjs; the
// export at the end is for it, the browser has no `module`).
'use strict';

// ---------------------------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------------------------

function two(x) { return (x < 10 ? '0' : '') + x; }

function hasValue(v) { return v !== undefined && v !== null && v !== ''; }

function htmlEsc(s) {
  return String(s === undefined || s === null ? '' : s)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function csvQuote(v) { return '"' + String(v === undefined || v === null ? '' : v).replace(/"/g, '""') + '"'; }

// ---------------------------------------------------------------------------------------------
// Sizes, rates, durations and dates
// ---------------------------------------------------------------------------------------------

// The one rule of every program for sizes and byte rates (core/format_bytes.hpp holds it for the
// command line and the desktop; both are tested on the same table of cases).
// `mode` is the storage_units setting: "mb" (powers of 1000), "mib" (powers of 1024) or "gb"
// (GB from 10 MB up).
function formatBytes(n, mode) {
  let v = Number(n);
  if (!(v > 0)) v = 0;
  if (mode === 'gb' && v >= 1e7) return fixedEven(v / 1e9, 2) + ' GB';
  const binary = mode === 'mib';
  const step = binary ? 1024 : 1000;
  const units = binary ? ['B', 'KiB', 'MiB', 'GiB', 'TiB'] : ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= step && i < units.length - 1) { v /= step; i += 1; }
  return i === 0 ? Math.round(v) + ' B' : fixedEven(v, 1) + ' ' + units[i];
}

// `v` with `digits` decimals, a value exactly halfway between two going to the even one (as the
// C++ formatting does: 1.25 is "1.2", 1.35 "1.4"); toFixed alone takes a tie up.
function fixedEven(v, digits) {
  const scale = 10 ** digits;
  const twice = v * scale * 2;
  if (Number.isInteger(twice) && twice % 2 === 1) {
    const low = Math.floor(v * scale);
    return ((low % 2 === 0 ? low : low + 1) / scale).toFixed(digits);
  }
  return v.toFixed(digits);
}

// A rate in bytes per second: the whole bytes of one second as a size, and "/s"; the gigabytes
// choice is for amounts, so rates under it read as decimal.
function formatRate(bps, mode) {
  return formatBytes(Math.floor(Number(bps) || 0), mode === 'mib' ? 'mib' : 'mb') + '/s';
}

// The rate and, beside it, in megabits a second.
function formatRate2(bps, mode) { return formatRate(bps, mode) + ' (' + Math.round((Number(bps) || 0) * 8 / 1e6) + ' Mbps)'; }

function mbps(bps) { return (Number(bps) || 0) * 8 / 1e6; }

function mbpsText(bps) { return ((Number(bps) || 0) * 8 / 1e6).toFixed(1) + ' Mbps'; }

// `mode` is the speed_units setting: "mbs" (megabytes a second) or "mbps" (megabits).
function speedValue(bps, mode) {
  return mode === 'mbs' ? bps / 1e6 : bps * 8 / 1e6;
}

function formatSpeed(bps, mode) {
  const v = Number(bps) || 0;
  if (mode === 'mbs') {
    if (v >= 1e9) return (v / 1e9).toFixed(2) + ' GB/s';
    if (v >= 1e6) return (v / 1e6).toFixed(1) + ' MB/s';
    return Math.round(v / 1000) + ' KB/s';
  }
  const mbit = v * 8 / 1e6;
  if (mbit >= 1000) return (mbit / 1000).toFixed(2) + ' Gbps';
  return Math.round(mbit) + ' Mbps';
}

function fmtDuration(sec) {
  const s0 = Number(sec);
  if (!isFinite(s0) || s0 < 0) return '';
  const s = Math.round(s0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
}

function fmtShortDuration(secs) {
  const s = Math.floor(Number(secs) || 0);
  if (s >= 86400) return Math.floor(s / 86400) + 'd';
  if (s >= 3600) return Math.floor(s / 3600) + 'h';
  if (s >= 60) return Math.floor(s / 60) + 'm';
  return s + 's';
}

function fmtUnixDate(secs) {
  const s = Number(secs);
  if (!s) return '—';
  const d = new Date(s * 1000);
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes());
}

function fmtShortDate(ms) {
  const d = new Date(Number(ms) || 0);
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function fmtLongDate(ms) {
  const d = new Date(Number(ms) || 0);
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
}

function s3LocalDate(secs) {
  const s = Number(secs);
  if (!s) return '';
  const d = new Date(s * 1000);
  if (isNaN(d.getTime())) return '';
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function cloudPercent(used, cap) {
  const pct = 100 * used / cap;
  if (used > 0 && pct < 0.1) return '<0.1%';
  if (pct < 10) return String(Number(pct.toFixed(1))) + '%';
  return Math.round(pct) + '%';
}

function badgeText(n) { return n > 99 ? '99+' : String(n); }

// ---------------------------------------------------------------------------------------------
// Speed gauge scale and the speed test's history
// ---------------------------------------------------------------------------------------------

function gaugeScaleFor(peak) {
  let scale = 1000;
  while (peak > 0.98 * scale && scale < 1e6) scale *= 10;
  return scale;
}

function gaugeTickLabel(v, first) {
  if (first) return '0';
  if (v >= 1000) {
    const k = v / 1000;
    return (Number.isInteger(k) ? String(k) : k.toFixed(1)) + 'k';
  }
  return String(Math.round(v));
}

const SP_RUNNING = ['connecting', 'ping', 'down', 'up'];

function spIsRunning(st) { return !!st && SP_RUNNING.includes(st.stage); }

function spModeText(run) {
  const links = Array.isArray(run.links) ? run.links : [];
  const streams = Number(run.streams) || 0;
  if (run.multiconnect) {
    const n = Math.max(1, links.length);
    const labels = links.map((l) => l.label).filter((l) => l);
    return run.transport + ' · ' + n + '×' + Math.max(1, Math.floor(streams / n)) +
      (labels.length ? ' (' + labels.join('+') + ')' : '');
  }
  return run.transport + ' ×' + streams;
}

function speedtestCsv(history) {
  let out = 'date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,per_link_mbps\n';
  for (const run of history) {
    const links = Array.isArray(run.links) ? run.links : [];
    out += [
      fmtLongDate(run.whenMs), csvQuote(run.serverName), run.transport, run.streams, run.secs,
      run.multiconnect ? 'true' : 'false', csvQuote(links.map((l) => l.label).join('+')),
      hasValue(run.myIp) ? run.myIp : '', hasValue(run.pingMs) ? Number(run.pingMs).toFixed(1) : '',
      mbps(run.downBps).toFixed(2), mbps(run.upBps).toFixed(2),
      csvQuote(links.map((l) => l.label + ' down ' + mbps(l.downBps).toFixed(2) + ' up ' + mbps(l.upBps).toFixed(2)).join(' | ')),
    ].join(',') + '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Codes, tags, accounts and storage paths
// ---------------------------------------------------------------------------------------------

function base32Code(n) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b & 31]).join('');
}

// Whether a clipboard text is a code in one of the two forms made here: a pairing code of
// capitals and the digits 2 to 7, or lower-case words joined by single hyphens, twelve or more.
// (What the user types into the code field follows the field's own, wider rule.)
function looksLikeTransferCode(text) {
  if (!text) return false;
  const s = String(text).trim();
  if (s.length < 26 || s.length > 120) return false;
  if (/^[A-Z2-7]+$/.test(s)) return true;
  return /^[a-z]+(-[a-z]+){11,}$/.test(s);
}

const TUNNEL_WORDS = ['vpn', 'warp', 'cloudflare', 'wintun', 'wireguard', 'tailscale', 'nordlynx', 'mullvad',
  'openvpn', 'zerotier', 'hamachi', 'hotspotshield'];

function isTunnelName(name) {
  const lower = String(name || '').toLowerCase();
  if (TUNNEL_WORDS.some((w) => lower.includes(w))) return true;
  return /^(wg|utun|tun|tap)[0-9]+$/.test(lower);
}

// The bare lower-case tag of `input` ("@Alice_1" -> "alice_1"), or "" when it is no tag.
function normalizeTagInput(input) {
  let s = String(input === undefined || input === null ? '' : input).trim();
  if (s.startsWith('@')) s = s.slice(1);
  s = s.toLowerCase();
  return /^[a-z][a-z0-9_]{2,31}$/.test(s) ? s : '';
}

function atTag(tag) { return '@' + (tag === undefined || tag === null ? '' : String(tag)); }

function accountLabel(acct) {
  return String((acct && (acct.user || acct.email)) || '').trim();
}

// The initials of an account: the first letters of the first two parts of its name (the
// e-mail address that follows a user name in angle brackets left out).
function initialsOf(label) {
  const name = label.replace(/\s*<[^>]*>\s*$/, '') || label;
  const parts = name.split(/[\s@._-]+/).map((p) => p.replace(/^[^\p{L}\p{N}]+/u, '')).filter((p) => p);
  return (parts.slice(0, 2).map((p) => p[0]).join('') || '?').toUpperCase();
}

function childPath(base, name) {
  const b = String(base || '').replace(/\/+$/, '');
  return b ? b + '/' + name : String(name);
}

function parentPath(p) {
  const s = String(p || '').replace(/\/+$/, '');
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

function renamedKey(key, name) {
  const k = String(key || '');
  const i = k.lastIndexOf('/');
  return i < 0 ? name : k.slice(0, i + 1) + name;
}

// Why `text` cannot name a hub the transfers could dial: "scheme" when it is no ws:// or wss://
// address (as the dial spells them), "host" when it names no usable host or port; '' when it can
// (the empty text too: the daemon's own hub is used). The daemon applies the same rule.
function hubAddressProblem(text) {
  const s = String(text === undefined || text === null ? '' : text).trim();
  if (!s) return '';
  const m = /^wss?:\/\/(.*)$/.exec(s);
  if (!m) return 'scheme';
  const rest = m[1];
  if (/[\x00-\x20\x7f]/.test(rest)) return 'host';
  let authority = rest.split(/[/?#]/)[0];
  const at = authority.lastIndexOf('@');
  if (at >= 0) authority = authority.slice(at + 1);
  const hp = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(?::(\d{1,5}))?$/.exec(authority);
  if (!hp) return 'host';
  if (hp[2] !== undefined && !(Number(hp[2]) >= 1 && Number(hp[2]) <= 65535)) return 'host';
  return '';
}

// Why `name` cannot be the bucket of a storage of `family` (the daemon's provider family), as
// the storage refuses it when connecting; '' when it can. Buckets ("bucket", "cloud"): 3 to 63
// of a-z, 0-9, '.' and '-', beginning and ending with a letter or digit, no empty label, not an
// IPv4 address. Containers ("blob"): 3 to 63 of a-z, 0-9 and single hyphens, beginning and ending
// with a letter or digit. Other families (a folder, a drive) have no such names. The reasons:
// "length", "chars", "ends", "label" (a dot beside a dot or a hyphen), "ip".
function bucketNameProblem(name, family) {
  const b = String(name === undefined || name === null ? '' : name).trim();
  if (!b || !['bucket', 'cloud', 'blob'].includes(family)) return '';
  if (b.length < 3 || b.length > 63) return 'length';
  if (family === 'blob') return /^[a-z0-9](?:[a-z0-9]|-(?!-))*[a-z0-9]$/.test(b) ? '' : 'chars';
  if (!/^[a-z0-9.-]+$/.test(b)) return 'chars';
  if (!/^[a-z0-9].*[a-z0-9]$/.test(b)) return 'ends';
  if (/\.\.|\.-|-\./.test(b)) return 'label';
  if (/^\d+\.\d+\.\d+\.\d+$/.test(b)) return 'ip';
  return '';
}

function isMissingBucketText(text) {
  const s = String(text || '').toLowerCase();
  return s.includes('nosuchbucket') || s.includes('bucket does not exist');
}

// ---------------------------------------------------------------------------------------------
// The views' state: what an event or a reply makes of it
// ---------------------------------------------------------------------------------------------

// The engine's notes that tell how a transfer went rather than what it left out (its fixed
// texts): the likely bottleneck, the web-seed mirror, the hint that interfaces could be bonded.
const NOTE_TEXTS = [/^likely bottleneck: /, /^Web-seed: /, /^(Two|\d+) network interfaces detected \(/];

function isNoteText(text) { return NOTE_TEXTS.some((re) => re.test(String(text || ''))); }

// Adds `texts` to the notices `log` ({text, leftOut} entries, and `id` when given, by which a
// notice can be taken back or replaced): an empty text or one already there is left out, a text
// with the id of one there takes its place, and the log keeps the newest 50. `leftOut` marks
// what a transfer left out (entries skipped, files over a cap, folders not made); a note of how
// it went is never one.
function addNotices(log, texts, leftOut, id) {
  for (const text of texts || []) {
    const s = String(text || '');
    if (!s) continue;
    const entry = { text: s, leftOut: !!leftOut && !isNoteText(s) };
    if (id) entry.id = id;
    const same = id ? log.findIndex((e) => e.id === id) : -1;
    if (same >= 0) { log[same] = entry; continue; }
    if (log.some((e) => e.text === s)) continue;
    log.push(entry);
    while (log.length > 50) log.shift();
  }
}

// Takes the notices whose id is in `ids` out of `log`; whether any went.
function dropNoticeIds(log, ids) {
  const drop = new Set(ids);
  const before = log.length;
  for (let i = log.length - 1; i >= 0; i--) if (log[i].id && drop.has(log[i].id)) log.splice(i, 1);
  return log.length !== before;
}

// The status bar's record after a transfer session's event: the link's state ("idle",
// "connecting", "waiting", "offline" (a host whose hub cannot be reached) or "connected"), its path, its code to verify and the two rates; the
// rest as it was. Figures go to rest when the work ends: a saved file stops the download rate,
// a host back in its room (waiting for the next receiver) has no link, code or rate.
function statusAfterEvent(status, ev) {
  const next = Object.assign({}, status);
  const state = ev && ev.state ? String(ev.state) : '';
  const waitingHost = ev && ev.role === 'sender' && state === 'connecting';
  if (waitingHost && status.state === 'offline' && !ev.outcome) next.state = 'offline';
  else if (waitingHost) next.state = 'waiting';
  else if (state === 'connecting') next.state = 'connecting';
  // A fan-out host in its lobby with no receiver waits, as its panel says.
  else if (state === 'hostingFanout' && liveReceivers(ev).length === 0) next.state = 'waiting';
  // A host whose hub cannot be reached is offline until a receiver's link is up: joining the
  // room again is no waiting for a receiver.
  else if (state === 'error' && ev.role === 'sender' && isHubUnreachableText(ev.error)) next.state = 'offline';
  else if (state === 'error' || state === 'disconnected') next.state = 'idle';
  else if (state) next.state = 'connected';
  if (ev && ev.path) {
    next.path = ev.path;
    next.lan = !!ev.lan;
    next.ipv6 = !!ev.ipv6;
  }
  if (ev && ev.sas) next.sas = String(ev.sas);
  if (state === 'downloading') next.down = Number(ev.bytesPerSec) || 0;
  if (state === 'hosting' || state === 'hostingFanout') next.up = Number(ev.bytesPerSec) || 0;
  // A fan-out event names the route of its connected receivers' links: none without one.
  if (state === 'hostingFanout' && !ev.path) Object.assign(next, { path: '', lan: false, ipv6: false });
  if (state === 'fileReady') next.down = 0;
  if (state === 'connecting' || state === 'disconnected' || state === 'error') {
    next.down = 0;
    next.up = 0;
    next.sas = '';
    next.path = '';
    next.lan = false;
    next.ipv6 = false;
  }
  return next;
}

// What the status bar shows of a storage view's transfer rows: null while none is active, else
// their count and their download and upload rates added up.
function storageActivityOf(rows) {
  const active = (rows || []).filter((r) => r && r.active);
  if (active.length === 0) return null;
  return {
    count: active.length,
    down: active.filter((r) => !r.uploading).reduce((a, r) => a + (Number(r.bytesPerSec) || 0), 0),
    up: active.filter((r) => r.uploading).reduce((a, r) => a + (Number(r.bytesPerSec) || 0), 0),
  };
}

function progressPercent(ev) {
  if (!ev) return null;
  const sel = selectionProgress(ev);
  if (sel && sel.bytes > 0) return Math.min(100, Math.round(100 * sel.doneBytes / sel.bytes));
  if (Number(ev.totalChunks) > 0) return Math.min(100, Math.round(100 * Number(ev.doneChunks) / Number(ev.totalChunks)));
  if (Number(ev.totalBytes) > 0) return Math.min(100, Math.round(100 * Number(ev.transferBytes) / Number(ev.totalBytes)));
  return null;
}

function clientRowState(c, f) { return c.states[f.index] || 'idle'; }

// The page's state of a received file from the daemon's ("idle", "queued", "receiving", "done",
// "paused"): a queued file shows as downloading, as one the user asked for.
const DAEMON_FILE_STATES = { idle: 'idle', queued: 'downloading', receiving: 'downloading', done: 'done', paused: 'paused' };

// Takes the daemon's view of `files` (each with its `state`, and a saved one its `savedBytes` and
// `savedBps`, and `savedName` when saved under another name) into the receive session `c`: the files' states and saved figures, and its pending
// list (the files asked for and not saved: those already pending in their order, then the others
// in catalog order). A file without a state is left as it is. A paused file is the session's
// paused note (`c.pausedNote`: its name and where it stands), by what the daemon says it keeps on
// disk (`keptBytes`, once its pause is over), else by the last progress this page saw of it.
function applyFileStates(c, files) {
  for (const f of files || []) {
    const state = DAEMON_FILE_STATES[f && f.state];
    if (!state) continue;
    c.states[f.index] = state;
    const mine = catalogEntry(c, f.index);
    if (!mine) continue;
    if (state === 'paused') {
      const name = String(mine.relPath || mine.name || '');
      const size = Number(mine.size) || 0;
      if (f.keptBytes !== undefined && size > 0) c.pausedNote = { name, pct: Math.min(100, Math.round(100 * Number(f.keptBytes) / size)) };
      else if (mine.pct !== undefined) c.pausedNote = { name, pct: Number(mine.pct) || 0 };
    }
    if (state === 'done') {
      mine.savedSize = Number(f.savedBytes) || Number(mine.size) || 0;
      mine.savedRate = Number(f.savedBps) || 0;
      if (f.savedName) mine.savedName = String(f.savedName);
      else delete mine.savedName;
    }
    if (state !== 'downloading') delete mine.pct;
  }
  const pending = c.pending.filter((i) => c.states[i] === 'downloading');
  const held = new Set(pending);
  for (const f of c.catalog) if (c.states[f.index] === 'downloading' && !held.has(f.index)) pending.push(f.index);
  c.pending = pending;
}

// What a "downloading" event says of the whole of what was asked for, when more than one file
// was: files and bytes, done and in all; null for a single file.
function selectionProgress(ev) {
  const files = Number(ev && ev.selectedFiles) || 0;
  if (files < 2) return null;
  return {
    files, doneFiles: Number(ev.selectedDoneFiles) || 0,
    bytes: Number(ev.selectedBytes) || 0, doneBytes: Number(ev.selectedDoneBytes) || 0,
  };
}

// What a progress line paints of an event that tells a whole selection (a receive of several
// files, a host's offer of several): the selection's bytes and files in place of the file's own
// counters; else the event itself.
function selectionLine(ev) {
  const sel = selectionProgress(ev);
  if (!sel) return ev;
  return Object.assign({}, ev, { totalBytes: sel.bytes, transferBytes: sel.doneBytes, totalChunks: 0, doneChunks: 0,
    fileCount: { done: sel.doneFiles, n: sel.files } });
}

// The receivers a fan-out event lists that are still connected: one whose session is over stays
// listed (done when it took everything) and is no longer counted.
function liveReceivers(ev) {
  const list = ev && Array.isArray(ev.receivers) ? ev.receivers : [];
  return list.filter((r) => r && typeof r === 'object' && !r.left);
}

// Whether an error text says that a server could not be reached at all (no name, no route, no
// answer), rather than that it answered with a refusal.
function isUnreachableText(text) {
  const s = String(text || '').toLowerCase();
  return ['could not resolve', "couldn't resolve", 'could not connect', "couldn't connect", 'failed to connect',
    'connection refused', 'timed out', 'timeout', 'network is unreachable', 'no route to host'].some((w) => s.includes(w));
}

// Whether a session's error says that its hub could not be reached: the signalling dial failed
// (refused, timed out, no such host, an address it cannot dial), as a layer's prefix may carry it.
function isHubUnreachableText(text) {
  const s = String(text || '').toLowerCase();
  return s.includes('signal dial') || (s.includes('signal') && isUnreachableText(s));
}

// The milliseconds left of a wait that ends at `untilMs` (Unix milliseconds), at `nowMs`.
function waitLeftMs(untilMs, nowMs) {
  const until = Number(untilMs) || 0;
  return until > 0 ? Math.max(0, until - nowMs) : 0;
}

// What the page notes on a received file beside what the sender announced: its progress, its
// saved size and rate.
const PAGE_FILE_NOTES = ['pct', 'savedSize', 'savedRate', 'savedName'];

// Where the files of a receive session's catalog are in the next one the sender sent (its files
// can be taken off the offer, and others added, while the transfer runs): index before -> index
// now. A file is the same by its relative path, name and size; files alike in all three are
// matched in their order. A file no longer offered has no entry.
function catalogMoves(before, after) {
  const key = (f) => [String(f.relPath || ''), String(f.name || ''), Number(f.size) || 0].join('\u0000');
  const waiting = new Map();
  for (const f of Array.isArray(after) ? after : []) {
    const k = key(f);
    if (!waiting.has(k)) waiting.set(k, []);
    waiting.get(k).push(f.index);
  }
  const moves = new Map();
  for (const f of [...(before || [])].sort((x, y) => x.index - y.index)) {
    const left = waiting.get(key(f));
    if (left && left.length) moves.set(f.index, left.shift());
  }
  return moves;
}

// A receive session's file list after a "catalog" event: the event's files in its order, each
// as the event tells it (a member it leaves out is gone: the daemon writes `hashing` only while
// true and `hashEtaMs` only while above 0), keeping only what the page noted on the same file
// before (wherever the file was in the list).
function mergeCatalog(catalog, files) {
  const moves = catalogMoves(catalog, files);
  const before = new Map();
  for (const o of catalog) if (moves.has(o.index)) before.set(moves.get(o.index), o);
  return (Array.isArray(files) ? files : []).map((f) => {
    const out = {};
    const old = before.get(f.index);
    if (old) for (const k of PAGE_FILE_NOTES) if (old[k] !== undefined) out[k] = old[k];
    return Object.assign(out, f);
  });
}

// The receive session `c` after its catalog moved (`moves` of catalogMoves): each file's state
// and its place in the pending list follow the file; a file no longer offered leaves both.
function followCatalogMoves(c, moves) {
  const states = {};
  for (const [from, to] of moves) if (c.states[from] !== undefined) states[to] = c.states[from];
  c.states = states;
  c.pending = c.pending.filter((i) => moves.has(i)).map((i) => moves.get(i));
}

// Whether a "downloading" event tells of file `f`: the daemon names the file it receives, and
// a frame sent before the catalog moved can still name a position that holds another file now.
function eventNamesFile(ev, f) {
  return !!f && (!ev.fileName || String(ev.fileName) === String(f.relPath || f.name || ''));
}

// The entry of catalog index `index` in the receive session `c`, through a map kept on `c` for
// the catalog it holds now: a folder's frames each name one file, and none walks the list.
function catalogEntry(c, index) {
  if (c.indexed !== c.catalog) {
    c.byIndex = new Map(c.catalog.map((f) => [f.index, f]));
    c.indexed = c.catalog;
  }
  return c.byIndex.get(index);
}

// "Download all" keeps a few requests in flight, as a browser does with its connections: one
// request costs the page a round trip through the browser's network stack, longer than a small
// file takes to arrive. They go out in ascending index order, each as soon as one is answered.
const DOWNLOAD_ALL_IN_FLIGHT = 4;

// Where the saved file of a "fileReady" event is in the pending list: requests in flight together
// can reach the daemon in either order, so the file's name is looked for among the first few;
// the head otherwise.
function readyPosition(c, ev) {
  const name = ev.fileName;
  if (!name) return 0;
  const span = Math.min(c.pending.length, 2 * DOWNLOAD_ALL_IN_FLIGHT);
  for (let i = 0; i < span; i++) {
    const f = catalogEntry(c, c.pending[i]);
    if (f && f.name === name) return i;
  }
  return 0;
}

// The storage browser's rows: the entries whose name holds `query` (in any case), folders
// first, then by `sortKey` ("name" in the collation of `locale`; "size" and "mod" largest and
// newest first).
function browserEntries(entries, query, sortKey, locale) {
  const q = query.trim().toLowerCase();
  const view = entries.filter((e) => !q || String(e.name || '').toLowerCase().includes(q));
  const collator = new Intl.Collator(locale || undefined);
  const byKey = {
    name: (a, b) => collator.compare(String(a.name || ''), String(b.name || '')),
    size: (a, b) => (Number(b.size) || 0) - (Number(a.size) || 0),
    mod: (a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0),
  }[sortKey] || (() => 0);
  return view.sort((a, b) => (a.isDir === b.isDir ? byKey(a, b) : a.isDir ? -1 : 1));
}

const PREF_DEFAULTS = { pinned: false, archived: false, muted: false, cleared_seq: 0, cleared_ts: 0, pinned_msg_id: '', pinned_msg_body: '', deleted: [] };

// One chat's preferences as the page uses them: the stored record over the defaults, with a
// list of its own for the ids of deleted messages.
function chatPref(stored) {
  const out = Object.assign({}, PREF_DEFAULTS, stored && typeof stored === 'object' ? stored : {});
  out.deleted = Array.isArray(out.deleted) ? out.deleted.slice() : [];
  return out;
}

// Merges one page of a conversation's history (newest first, as the daemon answers, at most
// `pageSize` rows) into the conversation `c`: rows from before the chat was cleared, rows deleted
// in its preferences `p` and rows already held are left out; the rest go before the held
// messages, oldest first. `c` learns its oldest sequence number and whether older pages follow.
function mergeHistory(c, p, page, pageSize) {
  c.loading = false;
  c.historyRequested = true;
  c.more = page.length >= pageSize;
  const held = new Set(c.msgs.map((m) => m.id));
  const kept = [];
  for (const row of page.slice().reverse()) {
    const seq = Number(row.seq) || 0;
    const ts = Number(row.ts) || 0;
    const id = String(row.id);
    if (seq <= p.cleared_seq) continue;
    if (ts !== 0 && ts <= p.cleared_ts) continue;
    if (p.deleted.includes(id) || held.has(id)) continue;
    held.add(id);
    kept.push({ id, seq, out: row.out === true, body: String(row.body || ''), ts, pending: false, failed: false });
  }
  c.msgs = kept.concat(c.msgs);
  for (const m of kept) c.lastTs = Math.max(c.lastTs, m.ts);
  let cursor = c.oldestSeq;
  for (const s of page.map((r) => Number(r.seq) || 0).concat(c.msgs.map((m) => m.seq))) {
    if (s > 0 && (cursor === null || s < cursor)) cursor = s;
  }
  c.oldestSeq = cursor;
  if (cursor !== null && cursor <= p.cleared_seq + 1) c.more = false;
}

// The quote block of a reply ("> " lines at the start) and the rest of the body.
function splitQuote(body) {
  const lines = String(body || '').split('\n');
  const quote = [];
  let i = 0;
  while (i < lines.length && lines[i].replace(/\s+$/, '').startsWith('> ')) {
    quote.push(lines[i].replace(/\s+$/, '').slice(2));
    i++;
  }
  if (quote.length === 0) return { quote: null, rest: String(body || '') };
  return { quote: quote.join('\n'), rest: lines.slice(i).join('\n') };
}

// The first non-blank line cut to `n` code points, "…" when cut or when more lines follow.
function previewLine(body, n) {
  const lines = String(body || '').split('\n');
  const first = lines.find((l) => l.trim() !== '') || '';
  const points = Array.from(first);
  const cut = points.length > n;
  return points.slice(0, n).join('') + (cut || lines.length > 1 ? '…' : '');
}

if (typeof module !== 'undefined') {
  module.exports = {
    two, hasValue, htmlEsc, csvQuote,
    formatBytes, formatRate, formatRate2, mbps, mbpsText, speedValue, formatSpeed,
    fmtDuration, fmtShortDuration, fmtUnixDate, fmtShortDate, fmtLongDate, s3LocalDate, cloudPercent, badgeText,
    gaugeScaleFor, gaugeTickLabel, spIsRunning, spModeText, speedtestCsv,
    base32Code, looksLikeTransferCode, isTunnelName, normalizeTagInput, atTag, accountLabel, initialsOf,
    childPath, parentPath, renamedKey, isMissingBucketText, hubAddressProblem, bucketNameProblem,
    addNotices, isNoteText, dropNoticeIds, statusAfterEvent, storageActivityOf, progressPercent, clientRowState, catalogMoves, mergeCatalog, followCatalogMoves, eventNamesFile, catalogEntry, readyPosition,
    applyFileStates, selectionProgress, selectionLine, liveReceivers, isUnreachableText, isHubUnreachableText, waitLeftMs,
    browserEntries, chatPref, mergeHistory, splitQuote, previewLine,
  };
}
