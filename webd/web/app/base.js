// The page's base: element helpers, the registries, translation, the requests to the daemon, the
// settings client, the theme, navigation and the formatters bound to the unit settings.
//
// The views of the files after this one (Send, Receive, nCloud, Storages, Activity, Speedtest,
// contacts and chat) join through the registries below: registerView (show/hide hooks),
// onProgressFrame / onTagFrame / onSasPrompt / onCloudPhase (event stream), addRerender (language
// and unit changes) and addInitStep (boot).

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

function $(id) { return document.getElementById(id); }

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function storeGet(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}

function storeSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* storage refused */ }
}

// The page reloaded for a reason of its own (another account) opens on the view it showed: one
// reload's worth, kept in the tab's session storage.
const RETURN_TAB_KEY = 'nilvo.return_tab';

function reloadOnThisView() {
  try { window.sessionStorage.setItem(RETURN_TAB_KEY, ACTIVE_TAB); } catch (e) { /* storage refused */ }
  location.reload();
}

// The view a reload asked to come back to, once; null for none.
function takeReturnTab() {
  try {
    const tab = window.sessionStorage.getItem(RETURN_TAB_KEY);
    window.sessionStorage.removeItem(RETURN_TAB_KEY);
    return tab;
  } catch (e) { return null; }
}

function show(node, on) {
  if (!node) return;
  node.classList.toggle('hidden', !on);
}

// Writes `text` into `node` only when it shows something else: an unchanged text left alone
// costs the page no new layout.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

// Makes `list`'s children `rows`, in that order, moving only what differs: a row kept from the
// last drawing stays where it is (its layout and any focus in it with it), a new one takes the
// place of a row that is gone, and what is left over at the end is removed.
function placeRows(list, rows) {
  const wanted = new Set(rows);
  rows.forEach((row, i) => {
    const at = list.children[i];
    if (at === row) return;
    if (at && !wanted.has(at)) list.replaceChild(row, at);
    else list.insertBefore(row, at || null);
  });
  while (list.children.length > rows.length) list.lastElementChild.remove();
}

// Runs `fn` once at the next animation frame, however often it is asked for before then (a
// folder's files end faster than frames come, and a transfer's events each ask for the same
// drawing); a page that draws no frames (a hidden tab) runs it after a moment instead. With
// `spacingMs`, not before that long after its last run (a sooner request still wins).
const DRAW_SOON = new Map();  // fn -> { due, frame, timer }
const DRAWN_AT = new Map();   // fn -> when it last ran
function drawSoon(fn, spacingMs = 0) {
  const now = performance.now();
  const due = spacingMs && DRAWN_AT.has(fn) ? Math.max(now, DRAWN_AT.get(fn) + spacingMs) : now;
  const pending = DRAW_SOON.get(fn);
  if (pending && pending.due <= due) return;  // already coming at least as soon
  if (pending) { cancelAnimationFrame(pending.frame); clearTimeout(pending.timer); }
  const entry = { due, frame: 0, timer: 0 };
  const draw = () => {
    if (DRAW_SOON.get(fn) !== entry) return;
    DRAW_SOON.delete(fn);
    cancelAnimationFrame(entry.frame);
    clearTimeout(entry.timer);
    DRAWN_AT.set(fn, performance.now());
    fn();
  };
  const arm = () => { entry.frame = requestAnimationFrame(draw); entry.timer = setTimeout(draw, 100); };
  if (due > now) entry.timer = setTimeout(() => { if (DRAW_SOON.get(fn) === entry) arm(); }, due - now);
  else arm();
  DRAW_SOON.set(fn, entry);
}

// ---------------------------------------------------------------------------------------------
// Registries the views use
// ---------------------------------------------------------------------------------------------

const VIEW_HOOKS = {};        // data-tab -> {onShow, onHide}
const PROGRESS_HANDLERS = []; // fn(frame) for progress frames of sessions
const TAG_HANDLERS = [];      // fn(frame) for Tag frames
const SAS_HANDLERS = [];      // fn(frame) for sasConfirm frames
const SAS_ENDED = [];         // fn(confirmId) for questions the daemon withdrew
const SAS_NOTIFS = new Map(); // confirmId -> its "Incoming connection request" popup
const CLOUD_PHASE_HANDLERS = []; // fn(phase)
const RERENDERS = [];         // fn() run after a language or unit change
const INIT_STEPS = [];        // [label, fn] run at boot after the shell's own steps
const DAEMON_LOST = [];       // fn(kind) once the daemon is gone ("down") or was restarted ("restarted")

function registerView(tab, hooks) { VIEW_HOOKS[tab] = Object.assign(VIEW_HOOKS[tab] || {}, hooks); }
function onProgressFrame(fn) { PROGRESS_HANDLERS.push(fn); }
function onTagFrame(fn) { TAG_HANDLERS.push(fn); }
function onSasPrompt(fn) { SAS_HANDLERS.push(fn); }
function onSasWithdrawn(fn) { SAS_ENDED.push(fn); }
function onCloudPhase(fn) { CLOUD_PHASE_HANDLERS.push(fn); }
function addRerender(fn) { RERENDERS.push(fn); }
function addInitStep(label, fn) { INIT_STEPS.push([label, fn]); }
function onDaemonLost(fn) { DAEMON_LOST.push(fn); }

function guarded(label, fn) {
  try { fn(); } catch (e) { console.error("nilvo: init step '" + label + "' failed:", e); }
}

// ---------------------------------------------------------------------------------------------
// Translation
// ---------------------------------------------------------------------------------------------

const BUILTIN_TEXTS = {
  'web.drop_folders': 'Folders can only be added with “Add folder…” — dropping works for files.',
  'web.nav_transfers': 'Transfers',
  'web.nav_storage': 'Storage',
  'web.nav_connections': 'Storages',
  'web.new_transfer': 'New transfer',
  'web.session_setup': 'Session setup',
  'web.route': 'Local network only',
  'web.route_hint': 'Off: internet with automatic fallback. On: local network only.',
  'web.storage_usage': 'Storage usage',
  'web.activity': 'Activity',
  'web.activity_transferring': 'Transferring ({n})',
  'web.rename': 'Rename',
};

const I18N = { languages: [], active: {}, english: {}, code: 'en', pref: 'auto' };

function systemLanguage() {
  const tag = String((navigator.languages && navigator.languages[0]) || navigator.language || 'en').toLowerCase();
  const code = tag.split('-')[0];
  return I18N.languages.some((l) => l.code === code) ? code : 'en';
}

async function fetchCatalog(code) {
  try {
    const res = await fetch('/locales/' + encodeURIComponent(code) + '.json', {
      credentials: 'same-origin', headers: { Accept: 'application/json' },
    });
    if (!res.ok) return {};
    const data = await res.json();
    return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  } catch (e) {
    return {};
  }
}

async function initI18n() {
  try {
    const res = await fetch('/locales/index.json', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    const list = res.ok ? await res.json() : [];
    I18N.languages = Array.isArray(list) ? list : [];
  } catch (e) {
    I18N.languages = [];
  }
  const stored = storeGet('nilvo-lang');
  if (stored && stored !== 'auto' && I18N.languages.some((l) => l.code === stored)) {
    I18N.pref = stored;
    I18N.code = stored;
  } else {
    I18N.pref = 'auto';
    I18N.code = systemLanguage();
  }
  I18N.english = await fetchCatalog('en');
  I18N.active = I18N.code === 'en' ? I18N.english : await fetchCatalog(I18N.code);
}

function t(key, params) {
  let text = I18N.active[key];
  if (typeof text !== 'string') text = I18N.english[key];
  if (typeof text !== 'string') text = BUILTIN_TEXTS[key];
  if (typeof text !== 'string') text = key;
  if (params) {
    for (const name of Object.keys(params)) {
      text = text.split('{' + name + '}').join(String(params[name]));
    }
  }
  return text;
}

// Stamps the translations below `root`. Every text goes in as text, never as markup, so a
// catalog can never inject into the page.
function applyI18n(root) {
  const scope = root || document;
  scope.querySelectorAll('[data-i18n]').forEach((node) => { node.textContent = t(node.getAttribute('data-i18n')); });
  scope.querySelectorAll('[data-i18n-html]').forEach((node) => { node.textContent = t(node.getAttribute('data-i18n-html')); });
  for (const attr of ['placeholder', 'title', 'aria-label']) {
    scope.querySelectorAll('[data-i18n-' + attr + ']').forEach((node) => {
      node.setAttribute(attr, t(node.getAttribute('data-i18n-' + attr)));
    });
  }
  document.documentElement.setAttribute('lang', I18N.code);
}

async function setLanguage(pref) {
  I18N.pref = pref;
  I18N.code = pref === 'auto' ? systemLanguage() : pref;
  storeSet('nilvo-lang', pref);
  I18N.active = I18N.code === 'en' ? I18N.english : await fetchCatalog(I18N.code);
}

function rerenderDynamic() {
  for (const fn of RERENDERS) {
    try { fn(); } catch (e) { console.error('nilvo: re-render failed:', e); }
  }
}

function wireLanguageSelect() {
  const select = $('set-language');
  if (!select) return;
  while (select.options.length > 1) select.remove(1);
  for (const lang of I18N.languages) {
    const option = el('option', null, lang.endonym || lang.code);
    option.value = lang.code;
    select.appendChild(option);
  }
  select.value = I18N.pref;
  select.addEventListener('change', async () => {
    const pref = select.value;
    await setLanguage(pref);
    SETTINGS.save({ language: pref });
    select.value = pref;
    applyI18n(document);
    rerenderDynamic();
  });
}

// ---------------------------------------------------------------------------------------------
// CSRF token and requests
// ---------------------------------------------------------------------------------------------

let CSRF = '';

function readMetaCSRF() {
  const meta = document.querySelector('meta[name="nilvo-csrf"]');
  CSRF = meta ? String(meta.getAttribute('content') || '').trim() : '';
}

async function ensureCSRF() {
  if (CSRF) return CSRF;
  try {
    const res = await fetch('/api/csrf', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    if (res.ok) {
      const data = await res.json();
      CSRF = String((data && (data.csrf || data.token)) || '').trim();
    }
  } catch (e) { /* stays empty: the daemon then refuses the request */ }
  return CSRF;
}

function httpError(status, body, message) {
  const err = new Error(message);
  err.status = status;
  err.body = body || {};
  return err;
}

async function readReply(res, isPost) {
  const text = await res.text();
  let body;
  if (text === '') {
    body = undefined;
  } else {
    try { body = JSON.parse(text); } catch (e) { body = { message: text }; }
  }
  if (res.status < 200 || res.status > 299) {
    let message = body && typeof body === 'object' ? (body.error || body.message) : '';
    if (!message) message = t('web.err_request_failed', { status: res.status });
    if (isPost && res.status === 401) message = t('web.err_unauthorized');
    throw httpError(res.status, body && typeof body === 'object' ? body : {}, String(message));
  }
  return body;
}

async function postJSON(url, body, opts) {
  const token = await ensureCSRF();
  const res = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'X-Nilvo-CSRF': token, Accept: 'application/json' },
    body: JSON.stringify(body === undefined ? {} : body),
    signal: opts && opts.signal,
  });
  return readReply(res, true);
}

async function getJSON(url) {
  const res = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
  return readReply(res, false);
}

// A GET whose failure or non-object reply counts as nothing (pollers keep what they had).
async function getObject(url) {
  try {
    const v = await getJSON(url);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (e) { return null; }
}

async function delJSON(url) {
  const token = await ensureCSRF();
  const res = await fetch(url, {
    method: 'DELETE', credentials: 'same-origin', headers: { 'X-Nilvo-CSRF': token, Accept: 'application/json' },
  });
  return readReply(res, false);
}

function friendlyError(msg) {
  const text = String(msg || '');
  const lower = text.toLowerCase();
  if (!text) return t('web.err_transfer_failed');
  if (lower.includes('role already taken in room')) return t('web.err_code_in_use');
  if (lower.includes('already in progress')) return text;
  if (lower.includes('refusing to save into a folder not chosen')) return t('web.err_dest_not_picked');
  if (lower.includes('peer left')) return t('web.err_peer_left');
  if (lower.includes('connection closed before transfer completed')) return t('web.err_conn_dropped');
  // The other side's program closed the link as it stopped (its Stop, a Ctrl-C), or the sender
  // moved the transfer to a new code (this one is gone).
  if (lower.includes('stopped by the sender, to go on under a new code')) return t('web.err_sender_new_code');
  if (lower.includes('stopped by the sender')) return t('web.err_sender_stopped');
  // The sender came back as another program (its daemon started again, a new `nilvo send`): a
  // transfer is not handed to it without a new join that compares the security code again.
  if (lower.includes('peer fingerprint changed on reconnect')) return t('web.err_sender_identity_changed');
  if (lower.includes('stopped by sigint') || lower.includes('stopped by sigterm')) return t('web.err_peer_program_stopped');
  // A request that got no answer at all: the daemon is not there.
  if (lower === 'failed to fetch' || lower.includes('networkerror')) return t('web.err_daemon_gone');
  // The daemon's refusals of a room code, in the page's language.
  if (lower.includes('code may only contain')) return t('web.err_code_chars');
  const unwritable = /^cannot save files in (.*): ([^:]*)$/.exec(text);
  if (unwritable) return t('web.err_dest_unwritable', { path: unwritable[1], why: unwritable[2] });
  const word = /not a word of the code list: "([^"]*)"/.exec(text);
  if (word) return t('web.err_code_word', { word: word[1] });
  const long = /code is too long: max (\d+)/.exec(lower);
  if (long) return t('web.err_code_long', { n: long[1] });
  const short = /code is too short for a public signaling server: have (\d+) chars, need at least (\d+)/.exec(lower);
  if (short) return t('web.err_code_short', { have: short[1], n: short[2] });
  if (lower.includes('signalurl: a hub address is')) return t('web.err_hub_address');
  return text;
}

const DOWNLOAD_PAGE = 'https://nilvo.app/download';

// The hub a session dials: the one its page asked for, else the hub field's.
function hubOfTransfer(transferId) {
  for (const s of [SESSIONS.host, SESSIONS.client]) if (s && s.transferId === transferId && s.hub) return s.hub;
  const field = $('signal-url');
  return field ? field.value.trim() : '';
}

// Settings ▸ Connection with the hub field in focus.
function openHubSetting() {
  activateTab('settings');
  showSettingsSection('connection');
  const field = $('signal-url');
  if (field) field.focus();
}

// Writes an event's error into the status line `elementId`, then `suffix` (text) when given. A
// hub that cannot be reached says so, names the hub and offers its setting.
function setErrorStatus(elementId, event, suffix) {
  const node = $(elementId);
  if (!node) return;
  const error = event && event.error;
  if (isHubUnreachableText(error)) {
    node.textContent = t('web.hub_unreachable', { hub: hubOfTransfer(event.transferId) || '—', detail: String(error) }) + (suffix || '');
    node.appendChild(document.createTextNode(' '));
    const open = el('button', 'link hub-setting', t('web.hub_open_setting'));
    open.type = 'button';
    open.addEventListener('click', openHubSetting);
    node.appendChild(open);
    return;
  }
  const msg = event && event.errorCode === 'peerRefusedCode'
    ? t(event.role === 'sender' ? 'web.err_receiver_refused_code' : 'web.err_sender_refused_code')
    : friendlyError(error);
  node.textContent = t('web.error_prefix', { msg }) + (suffix || '');
  if (event && event.errorCode === 'upgradeRequired') {
    node.appendChild(document.createTextNode(' '));
    const link = el('a', 'text-link', t('web.update_action'));
    link.href = DOWNLOAD_PAGE;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    node.appendChild(link);
  }
}

function showError(node, msg) {
  if (!node) return;
  node.textContent = String(msg || '');
  show(node, true);
}

function clearError(node) {
  if (!node) return;
  node.textContent = '';
  show(node, false);
}

// ---------------------------------------------------------------------------------------------
// Settings client (the settings store shared with the command line and desktop client)
// ---------------------------------------------------------------------------------------------

const SETTINGS = {
  snapshot: {},
  ready: false,
  locked: false,
  async load() {
    try {
      const res = await fetch('/api/settings', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
      if (res.status === 423) {
        this.snapshot = {};
        this.locked = true;
        this.ready = false;
        return;
      }
      let data = null;
      if (res.ok) {
        try { data = await res.json(); } catch (e) { data = null; }
      }
      this.snapshot = data && typeof data === 'object' && !Array.isArray(data) ? data : {};
    } catch (e) {
      this.snapshot = {};
    }
    this.locked = false;
    this.ready = true;
  },
  save(patch) {
    Object.assign(this.snapshot, patch);
    if (!this.ready) return;
    postJSON('/api/settings', patch).catch(() => { /* a settings write never breaks its action */ });
  },
  get(key, fallback) {
    const v = this.snapshot[key];
    return v === undefined || v === null ? fallback : v;
  },
  all() { return Object.assign({}, this.snapshot); },
  isLocked() { return this.locked; },
};

function bindSetting(id, key, opts) {
  const node = $(id);
  if (!node) return;
  const o = opts || {};
  const isBox = node.type === 'checkbox';
  const stored = SETTINGS.snapshot[key];
  if (stored !== undefined && stored !== null) {
    if (isBox) node.checked = !!stored;
    else node.value = o.toInput ? o.toInput(stored) : stored;
  }
  node.addEventListener('change', () => {
    const value = isBox ? node.checked : (o.fromInput ? o.fromInput(node.value) : node.value);
    SETTINGS.save({ [key]: value });
    if (o.onChange) o.onChange(value);
  });
}

// ---------------------------------------------------------------------------------------------
// Theme
// ---------------------------------------------------------------------------------------------

const SCHEME_QUERY = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;

function resolveTheme(pref) {
  if (pref === 'light' || pref === 'dark') return pref;
  return SCHEME_QUERY && SCHEME_QUERY.matches ? 'light' : 'dark';
}

function applyTheme(pref) {
  const p = pref === 'light' || pref === 'dark' ? pref : 'auto';
  document.documentElement.setAttribute('data-theme', resolveTheme(p));
  storeSet('nilvo-theme', p);
  const select = $('set-theme');
  if (select) select.value = p;
}

function saveTheme(pref) {
  applyTheme(pref);
  SETTINGS.save({ theme: pref, dark_mode: resolveTheme(pref) === 'dark' });
}

function wireThemeFromSettings() {
  const stored = SETTINGS.get('theme', null);
  if (stored === 'auto' || stored === 'light' || stored === 'dark') applyTheme(stored);
  else if (SETTINGS.get('dark_mode', null) !== null) applyTheme(SETTINGS.get('dark_mode') ? 'dark' : 'light');
  else applyTheme(storeGet('nilvo-theme') || 'auto');
}

function wireTheme() {
  const select = $('set-theme');
  if (select) select.addEventListener('change', () => saveTheme(select.value));
  if (SCHEME_QUERY) {
    const follow = () => { if (!select || select.value === 'auto') applyTheme('auto'); };
    if (SCHEME_QUERY.addEventListener) SCHEME_QUERY.addEventListener('change', follow);
    else if (SCHEME_QUERY.addListener) SCHEME_QUERY.addListener(follow);
  }
}

// ---------------------------------------------------------------------------------------------
// Navigation and rail
// ---------------------------------------------------------------------------------------------

function allTabs() { return Array.from(document.querySelectorAll('#tabs .tab')); }
function allPanels() { return Array.from(document.querySelectorAll('main.panels > .card[data-tab]')); }
let ACTIVE_TAB = 'host';

function callHook(tab, name) {
  const hooks = VIEW_HOOKS[tab];
  if (hooks && typeof hooks[name] === 'function') {
    try { hooks[name](); } catch (e) { console.error('nilvo: view hook failed:', e); }
  }
}

function activateTab(name, focus) {
  const tabs = allTabs();
  const target = tabs.find((b) => b.dataset.tab === name) || tabs[0];
  if (!target) return;
  for (const tab of tabs) {
    const on = tab === target;
    tab.classList.toggle('active', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
  }
  for (const panel of allPanels()) {
    const on = panel.dataset.tab === target.dataset.tab;
    panel.classList.toggle('hidden', !on);
    panel.hidden = !on;
    panel.setAttribute('aria-hidden', on ? 'false' : 'true');
  }
  ACTIVE_TAB = target.dataset.tab;
  revealInStrip($('tabs'), target);
  for (const tab of Object.keys(VIEW_HOOKS)) {
    if (tab === ACTIVE_TAB) callHook(tab, 'onShow');
    else callHook(tab, 'onHide');
  }
  renderStatusBar();
  if (focus) target.focus();
}

// In a strip that scrolls sideways (the tab list of a narrow window), `item` is scrolled into
// view; a strip that shows everything is left alone.
function revealInStrip(strip, item) {
  if (!strip || !item || strip.scrollWidth <= strip.clientWidth) return;
  const box = strip.getBoundingClientRect();
  const at = item.getBoundingClientRect();
  if (at.left < box.left) strip.scrollLeft -= box.left - at.left + 8;
  else if (at.right > box.right) strip.scrollLeft += at.right - box.right + 8;
}

function wireTabs() {
  const list = $('tabs');
  // A window made narrow turns the tab list into a strip: the active tab stays in it.
  const revealActive = () => revealInStrip(list, allTabs().find((b) => b.dataset.tab === ACTIVE_TAB));
  window.addEventListener('resize', () => drawSoon(revealActive));
  for (const tab of allTabs()) tab.addEventListener('click', () => activateTab(tab.dataset.tab));
  list.addEventListener('keydown', (ev) => {
    const visible = allTabs().filter((b) => !b.hidden && !b.classList.contains('hidden'));
    const at = visible.indexOf(document.activeElement);
    if (at < 0) return;
    let next = null;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowRight') next = visible[(at + 1) % visible.length];
    else if (ev.key === 'ArrowUp' || ev.key === 'ArrowLeft') next = visible[(at - 1 + visible.length) % visible.length];
    else if (ev.key === 'Home') next = visible[0];
    else if (ev.key === 'End') next = visible[visible.length - 1];
    else if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      activateTab(visible[at].dataset.tab);
      return;
    }
    if (next) {
      ev.preventDefault();
      activateTab(next.dataset.tab, true);
    }
  });
  document.querySelectorAll('[data-goto]').forEach((node) => {
    node.addEventListener('click', () => activateTab(node.getAttribute('data-goto'), true));
  });
}

// The rail's one keyboard control is ☰ while it is expanded, and the program icon (all that is
// left of it) while collapsed; the icon and the name say what a click on them does now.
function paintRail() {
  const collapsed = document.body.classList.contains('rail-collapsed');
  const what = t(collapsed ? 'nav.rail_expand' : 'nav.rail_collapse');
  const icon = $('brand-icon');
  icon.tabIndex = collapsed ? 0 : -1;
  icon.title = what;
  icon.setAttribute('aria-label', what);
  $('brand-name').title = what;
}

function wireRail() {
  const flip = (ev) => {
    const collapsed = document.body.classList.toggle('rail-collapsed');
    paintRail();
    // The control used is hidden or no longer a tab stop: the focus goes to the one that is.
    if (ev && ev.type === 'keydown') $(collapsed ? 'brand-icon' : 'rail-toggle').focus();
  };
  $('rail-toggle').addEventListener('click', flip);
  for (const id of ['brand-name', 'brand-icon']) $(id).addEventListener('click', flip);
  $('brand-icon').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); flip(ev); } });
  $('rail-toggle').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); flip(ev); } });
  paintRail();
  addRerender(paintRail);
}

// ---------------------------------------------------------------------------------------------
// Formatters
// ---------------------------------------------------------------------------------------------

// The sizes and speeds in the units the user chose (Settings ▸ General); the rest of the
// formatters are in helpers.js.
function fmtBytes(n) { return formatBytes(n, SETTINGS.get('storage_units', 'mb')); }

function fmtRate(bps) { return formatRate(bps, SETTINGS.get('storage_units', 'mb')); }

function fmtRate2(bps) { return formatRate2(bps, SETTINGS.get('storage_units', 'mb')); }

function speedUnitValue(bps) { return speedValue(bps, SETTINGS.get('speed_units', 'mbps')); }

function fmtSpeed(bps) { return formatSpeed(bps, SETTINGS.get('speed_units', 'mbps')); }
