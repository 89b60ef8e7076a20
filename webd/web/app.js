// nilvo web interface: one page talking only to its own daemon.
//
// Plain browser script, one global scope, no modules. The views of later parts of the page
// (Send, Receive, nCloud, Storages, Activity, Speedtest, contacts and chat) join through the
// registries below: registerView (show/hide hooks), onProgressFrame / onTagFrame / onSasPrompt /
// onCloudPhase (event stream), addRerender (language and unit changes) and addInitStep (boot).
'use strict';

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

function show(node, on) {
  if (!node) return;
  node.classList.toggle('hidden', !on);
}

// Escapes text for the few templates built as markup.
function esc(s) {
  return String(s === undefined || s === null ? '' : s)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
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

function registerView(tab, hooks) { VIEW_HOOKS[tab] = Object.assign(VIEW_HOOKS[tab] || {}, hooks); }
function onProgressFrame(fn) { PROGRESS_HANDLERS.push(fn); }
function onTagFrame(fn) { TAG_HANDLERS.push(fn); }
function onSasPrompt(fn) { SAS_HANDLERS.push(fn); }
function onSasWithdrawn(fn) { SAS_ENDED.push(fn); }
function onCloudPhase(fn) { CLOUD_PHASE_HANDLERS.push(fn); }
function addRerender(fn) { RERENDERS.push(fn); }
function addInitStep(label, fn) { INIT_STEPS.push([label, fn]); }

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
  return text;
}

const DOWNLOAD_PAGE = 'https://nilvo.app/download';

function setErrorStatus(elementId, event) {
  const node = $(elementId);
  if (!node) return;
  node.textContent = t('web.error_prefix', { msg: friendlyError(event && event.error) });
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
  for (const tab of Object.keys(VIEW_HOOKS)) {
    if (tab === ACTIVE_TAB) callHook(tab, 'onShow');
    else callHook(tab, 'onHide');
  }
  renderStatusBar();
  if (focus) target.focus();
}

function wireTabs() {
  const list = $('tabs');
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

function wireRail() {
  const flip = () => document.body.classList.toggle('rail-collapsed');
  const keyFlip = (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); flip(); } };
  $('rail-toggle').addEventListener('click', flip);
  for (const id of ['brand-name', 'brand-icon']) {
    $(id).addEventListener('click', flip);
    $(id).addEventListener('keydown', keyFlip);
  }
}

// ---------------------------------------------------------------------------------------------
// Formatters
// ---------------------------------------------------------------------------------------------

function fmtBytes(n) {
  let v = Number(n);
  if (!(v > 0)) v = 0;
  const mode = SETTINGS.get('storage_units', 'mb');
  if (mode === 'gb' && v >= 1e7) return (v / 1e9).toFixed(2) + ' GB';
  const binary = mode === 'mib';
  const step = binary ? 1024 : 1000;
  const units = binary ? ['B', 'KiB', 'MiB', 'GiB', 'TiB'] : ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= step && i < units.length - 1) { v /= step; i += 1; }
  return i === 0 ? Math.round(v) + ' B' : v.toFixed(1) + ' ' + units[i];
}

function fmtRate(bps) {
  let v = Number(bps) || 0;
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i += 1; }
  return i === 0 ? Math.round(v) + ' B/s' : v.toFixed(2) + ' ' + units[i];
}

function fmtRate2(bps) { return fmtRate(bps) + ' (' + Math.round((Number(bps) || 0) * 8 / 1e6) + ' Mbps)'; }

function fmtDuration(sec) {
  const s0 = Number(sec);
  if (!isFinite(s0) || s0 < 0) return '';
  const s = Math.round(s0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (x) => (x < 10 ? '0' : '') + x;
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
  const two = (x) => (x < 10 ? '0' : '') + x;
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes());
}

function speedUnitValue(bps) {
  return SETTINGS.get('speed_units', 'mbps') === 'mbs' ? bps / 1e6 : bps * 8 / 1e6;
}

function fmtSpeed(bps) {
  const v = Number(bps) || 0;
  if (SETTINGS.get('speed_units', 'mbps') === 'mbs') {
    if (v >= 1e9) return (v / 1e9).toFixed(2) + ' GB/s';
    if (v >= 1e6) return (v / 1e6).toFixed(1) + ' MB/s';
    return Math.round(v / 1000) + ' KB/s';
  }
  const mbit = v * 8 / 1e6;
  if (mbit >= 1000) return (mbit / 1000).toFixed(2) + ' Gbps';
  return Math.round(mbit) + ' Mbps';
}

// ---------------------------------------------------------------------------------------------
// Notices strip, popups, toast, menu, confirmation dialog
// ---------------------------------------------------------------------------------------------

// Each entry: {text, transfer}; the strip's header ("some items weren't transferred") shows
// only while an entry comes from a transfer.
const NOTICE_LOG = [];

function renderNotices() {
  const list = $('notices-list');
  if (!list) return;
  list.textContent = '';
  for (const entry of NOTICE_LOG) list.appendChild(el('li', null, entry.text));
  const actions = $('notices-actions');
  const hasActions = actions && actions.childElementCount > 0;
  show(document.querySelector('#notices .notices-head'), NOTICE_LOG.some((e) => e.transfer));
  show($('notices'), NOTICE_LOG.length > 0 || hasActions);
}

// `texts` from transfers (skipped items and the like); `opts.transfer` false for the results of
// account and settings actions.
function pushNotices(texts, opts) {
  const transfer = !(opts && opts.transfer === false);
  for (const text of texts || []) {
    const s = String(text || '');
    if (!s || NOTICE_LOG.some((e) => e.text === s)) continue;
    NOTICE_LOG.push({ text: s, transfer });
    while (NOTICE_LOG.length > 50) NOTICE_LOG.shift();
  }
  renderNotices();
}

function wireNotices() {
  $('notices-dismiss').addEventListener('click', () => {
    NOTICE_LOG.length = 0;
    renderNotices();
  });
  addRerender(renderNotices);
}

function pushNotif(title, body, tab, onOpen) {
  const stack = $('notif-stack');
  const card = el('button', 'notif-card');
  card.type = 'button';
  card.appendChild(el('strong', null, title));
  if (body) card.appendChild(el('span', 'notif-body', body));
  card.addEventListener('click', () => {
    card.remove();
    if (onOpen) onOpen();
    else if (tab) activateTab(tab, true);
  });
  stack.appendChild(card);
  while (stack.children.length > 4) stack.firstElementChild.remove();
  setTimeout(() => card.remove(), 8000);
  return card;
}

// The popup of a question goes once the question is answered or withdrawn.
function dropSasNotif(confirmId) {
  const card = SAS_NOTIFS.get(confirmId);
  if (card) card.remove();
  SAS_NOTIFS.delete(confirmId);
}

let TOAST_TIMER = null;
function showToast(msg) {
  let toast = $('toast');
  if (!toast) {
    toast = el('div', 'toast');
    toast.id = 'toast';
    toast.setAttribute('role', 'status');
    document.body.appendChild(toast);
  }
  toast.textContent = String(msg || '');
  toast.classList.add('show');
  clearTimeout(TOAST_TIMER);
  TOAST_TIMER = setTimeout(() => toast.classList.remove('show'), 1800);
}

const MENU = { node: null, owner: null };

function closeRowMenu() {
  if (MENU.node) MENU.node.remove();
  if (MENU.owner) {
    const owner = $(MENU.owner);
    if (owner) owner.setAttribute('aria-expanded', 'false');
  }
  MENU.node = null;
  MENU.owner = null;
}

function openRowMenu(anchor, items, opts) {
  const o = opts || {};
  closeRowMenu();
  const panel = el('div', 'row-menu');
  panel.setAttribute('role', 'menu');
  if (o.head) panel.appendChild(o.head);
  for (const [label, action, danger] of items) {
    const item = el('button', 'row-menu-item' + (danger ? ' danger' : ''), label);
    item.type = 'button';
    item.setAttribute('role', 'menuitem');
    item.addEventListener('click', (ev) => {
      ev.stopPropagation();
      closeRowMenu();
      action();
    });
    panel.appendChild(item);
  }
  panel.addEventListener('click', (ev) => ev.stopPropagation());
  document.body.appendChild(panel);
  const box = o.at ? { top: o.at.y, bottom: o.at.y, left: o.at.x, right: o.at.x } : anchor.getBoundingClientRect();
  const w = panel.offsetWidth;
  const h = panel.offsetHeight;
  let top = o.above ? box.top - h - 6 : Math.min(window.innerHeight - h - 8, box.bottom + 4);
  top = Math.max(8, top);
  let left = o.above || o.at ? box.left : box.right - w;
  left = Math.max(8, Math.min(window.innerWidth - w - 8, left));
  panel.style.top = top + 'px';
  panel.style.left = left + 'px';
  MENU.node = panel;
  if (anchor && anchor.id) {
    MENU.owner = anchor.id;
    anchor.setAttribute('aria-expanded', 'true');
  }
}

function wireMenus() {
  document.addEventListener('click', () => closeRowMenu());
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && MENU.node) { ev.preventDefault(); closeRowMenu(); } });
}

function trapFocus(ev, focusables) {
  if (ev.key !== 'Tab' || focusables.length === 0) return;
  const at = focusables.indexOf(document.activeElement);
  ev.preventDefault();
  const next = ev.shiftKey ? (at <= 0 ? focusables.length - 1 : at - 1) : (at + 1) % focusables.length;
  focusables[next].focus();
}

// An overlay holding a modal dialog titled `title` (not yet in the page).
function modalShell(title, overlayClass) {
  const overlay = el('div', 'modal-overlay' + (overlayClass ? ' ' + overlayClass : ''));
  overlay.setAttribute('role', 'presentation');
  const dialog = el('div', 'modal-dialog');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const heading = el('h2', 'modal-title', title);
  heading.id = 'modal-title-' + Date.now() + '-' + Math.floor(Math.random() * 1e6);
  dialog.setAttribute('aria-labelledby', heading.id);
  dialog.appendChild(heading);
  overlay.appendChild(dialog);
  return { overlay, dialog, heading };
}

function confirmModal(title, body, confirmLabel) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    const { overlay, dialog } = modalShell(title);
    dialog.appendChild(el('p', 'modal-body', body));
    const actions = el('div', 'modal-actions');
    const cancel = el('button', 'choose', t('common.cancel'));
    cancel.type = 'button';
    const ok = el('button', 'primary modal-danger', confirmLabel);
    ok.type = 'button';
    actions.append(cancel, ok);
    dialog.appendChild(actions);
    document.body.appendChild(overlay);
    document.body.classList.add('modal-open');
    const done = (answer) => {
      overlay.remove();
      if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
      if (before && before.focus) before.focus();
      resolve(answer);
    };
    cancel.addEventListener('click', () => done(false));
    ok.addEventListener('click', () => done(true));
    overlay.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') { ev.preventDefault(); done(false); return; }
      trapFocus(ev, [cancel, ok]);
    });
    cancel.focus();
  });
}

// ---------------------------------------------------------------------------------------------
// Status bar and the network window
// ---------------------------------------------------------------------------------------------

const STATUS = { state: 'idle', path: '', lan: false, ipv6: false, down: 0, up: 0, sas: '' };
const STORAGE_ACTIVITY = {};
const SHARED = { cloudPlanShort: '', cloudProtoShort: '', cloudStatusRaw: null, cloudSharesCount: null, firewall: null };

function pathLabel(token, lan, ipv6) {
  const names = { direct: 'web.path_direct', ice: 'web.path_ice', relay: 'web.path_relay', https: 'web.path_https', 'https-relay': 'web.path_https_relay' };
  let label = lan ? t('statusbar.net_lan') : (names[token] ? t(names[token]) : String(token || ''));
  if (ipv6) label += ' · IPv6';
  return label;
}

function updateStatusBar(ev) {
  const state = ev && ev.state ? String(ev.state) : '';
  if (state === 'connecting') STATUS.state = 'connecting';
  // A fan-out host in its lobby with no receiver waits, as its panel says.
  else if (state === 'hostingFanout' && !(Array.isArray(ev.receivers) && ev.receivers.length)) STATUS.state = 'waiting';
  else if (state === 'error' || state === 'disconnected') STATUS.state = 'idle';
  else if (state) STATUS.state = 'connected';
  if (ev && ev.path) {
    STATUS.path = ev.path;
    STATUS.lan = !!ev.lan;
    STATUS.ipv6 = !!ev.ipv6;
  }
  if (state === 'downloading') STATUS.down = Number(ev.bytesPerSec) || 0;
  if (state === 'hosting') STATUS.up = Number(ev.bytesPerSec) || 0;
  if (state === 'disconnected' || state === 'error') { STATUS.down = 0; STATUS.up = 0; }
  renderStatusBar();
}

// With no transfer session left, the status bar goes back to idle: no code to verify, no path,
// no rates (a session's final event ends it before the bar hears of it).
function settleStatusBar() {
  if (SESSIONS.host || SESSIONS.client) return;
  Object.assign(STATUS, { state: 'idle', path: '', lan: false, ipv6: false, down: 0, up: 0, sas: '' });
  renderStatusBar();
}

function updateStorageActivity(source, rows) {
  const active = (rows || []).filter((r) => r && r.active);
  if (active.length === 0) delete STORAGE_ACTIVITY[source];
  else {
    STORAGE_ACTIVITY[source] = {
      count: active.length,
      down: active.filter((r) => !r.uploading).reduce((a, r) => a + (Number(r.bytesPerSec) || 0), 0),
      up: active.filter((r) => r.uploading).reduce((a, r) => a + (Number(r.bytesPerSec) || 0), 0),
    };
  }
  renderStatusBar();
}

function renderStatusBar() {
  const bar = $('statusbar');
  if (!bar) return;
  const sources = Object.keys(STORAGE_ACTIVITY);
  const storageCount = sources.reduce((a, s) => a + STORAGE_ACTIVITY[s].count, 0);
  const painted = storageCount > 0 ? 'connected' : STATUS.state;
  const state = $('sb-state');
  state.className = 'sb-item sb-state-' + painted;
  state.textContent = storageCount > 0 ? t('web.activity_transferring', { n: storageCount })
    : t({ connected: 'statusbar.connected', connecting: 'statusbar.connecting', waiting: 'web.waiting_receivers' }[painted] || 'statusbar.idle');
  $('sb-dot').className = 'sb-dot sb-state-' + painted;

  const sas = $('sb-sas');
  const sasOn = !!STATUS.sas && (STATUS.state === 'connected' || STATUS.state === 'connecting');
  show(sas, sasOn);
  if (sasOn) {
    sas.textContent = t('status.verify') + ' ';
    sas.appendChild(el('b', null, STATUS.sas));
    sas.title = t('sas.compare_hint') + '\n\n' + t('sas.click_copy');
  }

  let path;
  if (storageCount > 0) path = sources.join(' + ');
  else if (STATUS.path) path = pathLabel(STATUS.path, STATUS.lan, STATUS.ipv6);
  else path = t(STATUS.state === 'connecting' || STATUS.state === 'waiting' ? 'statusbar.net_pending' : 'statusbar.net_idle');
  if (STATUS.state === 'idle' && storageCount === 0 && SHARED.cloudProtoShort && ACTIVE_TAB === 'cloud') path = SHARED.cloudProtoShort;
  $('sb-net').textContent = path;

  const down = STATUS.down + sources.reduce((a, s) => a + STORAGE_ACTIVITY[s].down, 0);
  const up = STATUS.up + sources.reduce((a, s) => a + STORAGE_ACTIVITY[s].up, 0);
  $('sb-rates').textContent = down || up ? '↓ ' + fmtRate2(down) + '   ↑ ' + fmtRate2(up) : '';

  const mc = $('sb-mc');
  const ifaces = selectedInterfaces();
  const mcBox = $('use-multiconnect');
  const mcOn = !!(mcBox && mcBox.checked && ifaces.length > 0);
  show(mc, mcOn);
  if (mcOn) mc.textContent = '⇉ ' + ifaces.length;

  const fw = $('sb-fw');
  const st = SHARED.firewall;
  const fwOn = !!(st && st.checked && st.enabled);
  show(fw, fwOn);
  if (fwOn) {
    fw.className = 'sb-item sb-fw ' + (st.busy ? 'fw-busy' : st.rulePresent ? 'fw-ok' : 'fw-bad');
    fw.textContent = '⛨';
    fw.title = st.busy ? t('web.fw_adding') : st.rulePresent ? (st.message || t('firewall.added')) : t('web.fw_prompt') + ' — ' + t('web.fw_add_btn');
  }

  const plan = $('sb-plan');
  show(plan, !!SHARED.cloudPlanShort);
  plan.textContent = SHARED.cloudPlanShort;
}

function openOverlay(modal) {
  show(modal, true);
  const close = modal.querySelector('.st-close');
  if (close) close.focus();
}

function wireOverlay(modalId, closeIds) {
  const modal = $(modalId);
  const close = () => show(modal, false);
  for (const id of closeIds) { const b = $(id); if (b) b.addEventListener('click', close); }
  modal.addEventListener('click', (ev) => { if (ev.target === modal) close(); });
  modal.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); close(); } });
  return close;
}

function openNetModal() {
  const transport = $('transport');
  const current = transport ? transport.value || 'auto' : 'auto';
  $('net-current').textContent = t('net.current', { path: $('sb-net').textContent || '—' });
  document.querySelectorAll('input[name="net-tr"]').forEach((r) => { r.checked = r.value === current; });
  show($('net-note'), STATUS.state !== 'idle');
  openOverlay($('net-modal'));
}

function wireStatusBar() {
  const net = $('sb-net');
  net.addEventListener('click', openNetModal);
  net.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); openNetModal(); } });
  const closeNet = wireOverlay('net-modal', ['net-x']);
  $('net-ok').addEventListener('click', () => {
    const chosen = document.querySelector('input[name="net-tr"]:checked');
    const select = $('transport');
    if (chosen && select && select.value !== chosen.value) {
      select.value = chosen.value;
      select.dispatchEvent(new Event('change'));
    }
    closeNet();
  });
  $('sb-sas').addEventListener('click', () => {
    try { navigator.clipboard.writeText(STATUS.sas).catch(() => {}); } catch (e) { /* refused */ }
    showToast(t('common.copied'));
  });
  $('sb-fw').addEventListener('click', openFirewallModal);
  addRerender(renderStatusBar);
}

// ---------------------------------------------------------------------------------------------
// Event stream
// ---------------------------------------------------------------------------------------------

const EVENTS = { socket: null };

function runHandlers(list, arg) {
  for (const fn of list) {
    try { fn(arg); } catch (e) { console.error('nilvo: event handler failed:', e); }
  }
}

function dispatchFrame(frame) {
  const kind = frame.kind || 'Progress';
  if (kind === 'Tag') { runHandlers(TAG_HANDLERS, frame); return; }
  if (kind !== 'Progress') return;
  if (frame.state === 'sasConfirm') {
    // A question repeated (live and replayed) raises one popup.
    if (frame.confirmId && !SAS_NOTIFS.has(frame.confirmId)) {
      const card = pushNotif(t('notif.connection'), t('sas.title'), frame.role === 'sending' ? 'host' : 'client');
      SAS_NOTIFS.set(frame.confirmId, card);
      setTimeout(() => { if (SAS_NOTIFS.get(frame.confirmId) === card) SAS_NOTIFS.delete(frame.confirmId); }, 8000);
    }
    runHandlers(SAS_HANDLERS, frame);
    return;
  }
  if (frame.state === 'sasWithdrawn') {
    dropSasNotif(frame.confirmId);
    runHandlers(SAS_ENDED, frame.confirmId);
    return;
  }
  if (frame.state === 'notices') { pushNotices(frame.notices); return; }
  if (frame.state === 'cloudStPhase') { runHandlers(CLOUD_PHASE_HANDLERS, frame.fileName); return; }
  if (Array.isArray(frame.notices) && frame.notices.length) pushNotices(frame.notices);
  try { notifyForEvent(frame); } catch (e) { console.error('nilvo: notification failed:', e); }
  runHandlers(PROGRESS_HANDLERS, frame);
}

function connectEvents() {
  let socket;
  try {
    socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events');
  } catch (e) {
    setTimeout(connectEvents, 2000);
    return;
  }
  EVENTS.socket = socket;
  socket.addEventListener('message', (msg) => {
    let frame;
    try { frame = JSON.parse(msg.data); } catch (e) { return; }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return;
    dispatchFrame(frame);
  });
  socket.addEventListener('error', () => { try { socket.close(); } catch (e) { /* closing anyway */ } });
  socket.addEventListener('close', () => {
    if (EVENTS.socket === socket) EVENTS.socket = null;
    setTimeout(connectEvents, 2000);
  });
}

// ---------------------------------------------------------------------------------------------
// Settings page: sections, bound controls, route policy, multiconnect
// ---------------------------------------------------------------------------------------------

function showSettingsSection(sec) {
  document.querySelectorAll('.set-nav-item').forEach((b) => b.classList.toggle('active', b.dataset.sec === sec));
  document.querySelectorAll('.settings-group').forEach((g) => g.classList.toggle('hidden', g.dataset.sec !== sec));
  if (sec === 'profile') callHook('tag-settings', 'onShow');
  if (sec === 'general') refreshDiagnostics();
}

function moveConnectionControls() {
  const advanced = $('advanced');
  const body = $('advanced-body');
  const target = $('conn-body');
  if (!advanced || !body || !target) return;
  while (body.firstChild) target.appendChild(body.firstChild);
  advanced.remove();
}

const ROUTE_FLAGS = {
  auto: { relay: false, no_fallback: false, force_turn: false },
  direct: { relay: false, no_fallback: true, force_turn: false },
  relay: { relay: true, no_fallback: false, force_turn: false },
  turn: { relay: false, no_fallback: false, force_turn: true },
};

function routeChoiceFromFlags() {
  if ($('use-force-turn').checked) return 'turn';
  if ($('use-relay').checked) return 'relay';
  if ($('use-no-fallback').checked) return 'direct';
  return 'auto';
}

function wireRoutePolicy() {
  const select = $('route-policy');
  select.value = routeChoiceFromFlags();
  select.addEventListener('change', () => {
    const flags = ROUTE_FLAGS[select.value] || ROUTE_FLAGS.auto;
    for (const [id, key] of [['use-relay', 'relay'], ['use-no-fallback', 'no_fallback'], ['use-force-turn', 'force_turn']]) {
      const box = $(id);
      if (box.checked !== flags[key]) {
        box.checked = flags[key];
        box.dispatchEvent(new Event('change'));
      }
    }
  });
}

const IFACES = { lastKey: null, loaded: false };

function selectedInterfaces() {
  return Array.from(document.querySelectorAll('#mc-iface-list input[type=checkbox]:checked')).map((b) => b.value);
}

function saveMulticonnect() {
  SETTINGS.save({ multiconnect: $('use-multiconnect').checked, selected_ifaces: selectedInterfaces() });
  renderStatusBar();
}

function paintInterfaces(list) {
  const box = $('mc-iface-list');
  const key = JSON.stringify(list.map((i) => [i.ip, i.name]));
  if (key === IFACES.lastKey) return;
  const onScreen = selectedInterfaces();
  const stored = SETTINGS.get('selected_ifaces', []);
  const chosen = onScreen.length ? onScreen : (Array.isArray(stored) ? stored : []);
  IFACES.lastKey = key;
  box.textContent = '';
  if (list.length === 0) {
    box.appendChild(el('p', 'adv-hint', t('web.mc_no_ifaces')));
    return;
  }
  for (const iface of list) {
    const label = el('label', 'checkbox');
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.value = iface.ip;
    input.id = 'mc-if-' + String(iface.ip).replace(/\W/g, '-');
    input.checked = chosen.includes(iface.ip);
    input.addEventListener('change', saveMulticonnect);
    label.append(input, document.createTextNode(' ' + iface.name + '  ' + iface.ip));
    box.appendChild(label);
  }
}

async function loadInterfaces() {
  try {
    const reply = await getJSON('/api/interfaces');
    const list = (reply && Array.isArray(reply.interfaces) ? reply.interfaces : [])
      .filter((i) => i && i.reachable && !i.virtual && String(i.ip || '').indexOf(':') < 0);
    IFACES.loaded = true;
    paintInterfaces(list);
  } catch (e) {
    if (!IFACES.loaded) {
      const box = $('mc-iface-list');
      box.textContent = '';
      box.appendChild(el('p', 'adv-hint', t('web.mc_load_failed')));
    }
  }
}

function wireMulticonnect() {
  const box = $('use-multiconnect');
  box.checked = !!SETTINGS.get('multiconnect', false);
  const paint = () => show($('mc-interfaces'), box.checked);
  paint();
  box.addEventListener('change', () => {
    if (box.checked && $('transport').value === 'auto') {
      $('transport').value = 'quic';
      SETTINGS.save({ transport: 'quic' });
    }
    paint();
    saveMulticonnect();
  });
  loadInterfaces();
  setInterval(loadInterfaces, 2000);
}

function paintShareDiagnostics() {
  $('set-share-diagnostics').disabled = !$('set-share-usage').checked;
}

function paintCompressLevel() {
  $('host-compress-level').disabled = $('host-compress').value === 'off';
}

function bindSettingsControls() {
  bindSetting('set-speed-units', 'speed_units', { onChange: rerenderDynamic });
  bindSetting('set-storage-units', 'storage_units', { onChange: rerenderDynamic });
  bindSetting('set-gen-words', 'gen_words');
  bindSetting('set-share-usage', 'share_usage', { onChange: paintShareDiagnostics });
  bindSetting('set-share-diagnostics', 'share_diagnostics');
  bindSetting('set-diagnostics', 'diagnostics_enabled', { onChange: refreshDiagnostics });
  bindSetting('set-show-start', 'show_start_page', { onChange: syncStartTab });
  bindSetting('start-show', 'show_start_page', { onChange: syncStartTab });
  bindSetting('signal-url', 'signal');
  bindSetting('transport', 'transport');
  bindSetting('cipher', 'cipher');
  bindSetting('use-relay', 'relay');
  bindSetting('use-no-fallback', 'no_fallback');
  bindSetting('use-force-turn', 'force_turn');
  bindSetting('send-bandwidth', 'bandwidth_mbps', {
    toInput: (v) => (Number(v) > 0 ? String(v) : ''),
    fromInput: (v) => { const n = parseFloat(v); return isFinite(n) && n > 0 ? n : 0; },
  });
  bindSetting('host-compress', 'compress_codec', { onChange: paintCompressLevel });
  bindSetting('host-compress-level', 'compress_level');
  bindSetting('host-allow-fanout', 'allow_fanout');
  bindSetting('host-mirror-s3', 'web_seed_s3');
  bindSetting('recv-out', 'out_dir');
  paintShareDiagnostics();
  paintCompressLevel();
}

function wireSettingsPage() {
  document.querySelectorAll('.set-nav-item').forEach((b) => b.addEventListener('click', () => showSettingsSection(b.dataset.sec)));
  moveConnectionControls();
  bindSettingsControls();
  wireRoutePolicy();
  wireThemeFromSettings();
  renderProfileSection();
  renderSecurityLevels();
  addRerender(renderProfileSection);
  addRerender(renderSecurityLevels);
  addRerender(refreshDiagnostics);
  addRerender(renderPlanCap);
  addRerender(renderAccountChip);
  if (!storedLevel()) showSecurityChooser();
}

// ---------------------------------------------------------------------------------------------
// Security level and its one-time chooser
// ---------------------------------------------------------------------------------------------

const SECURITY_LEVELS = ['simple', 'standard', 'paranoid'];
const RECOMMENDED_LEVEL = 'standard';

function storedLevel() {
  const v = SETTINGS.get('security_profile', '');
  return SECURITY_LEVELS.includes(v) ? v : null;
}

function levelOptions(name, checked) {
  const frag = document.createDocumentFragment();
  for (const slug of SECURITY_LEVELS) {
    const row = el('label', 'sec-level' + (slug === RECOMMENDED_LEVEL ? ' recommended' : ''));
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = name;
    input.value = slug;
    input.checked = slug === checked;
    const text = el('span', 'sec-level-text');
    text.appendChild(el('strong', null, t('security.' + slug)));
    text.appendChild(el('span', 'adv-hint sec-level-hint', t('security.' + slug + '_hint')));
    row.append(input, text);
    frag.appendChild(row);
  }
  return frag;
}

function renderSecurityLevels() {
  const group = $('set-sec-level');
  if (!group) return;
  group.textContent = '';
  group.appendChild(levelOptions('set-sec-level', storedLevel() || RECOMMENDED_LEVEL));
  group.querySelectorAll('input').forEach((input) => input.addEventListener('change', () => {
    SETTINGS.save({ security_profile: input.value });
    paintEnforceBox();
  }));
  paintEnforceBox();
}

// The box shows the stored opt-in, or checked and locked under a level that always waits;
// painting it fires no change, so the stored opt-in is never overwritten by the display.
function paintEnforceBox() {
  const box = $('set-enforce-verify');
  const note = $('set-enforce-verify-note');
  if (!box || !note) return;
  const checked = document.querySelector('input[name="set-sec-level"]:checked');
  const level = checked ? checked.value : storedLevel();
  if (level === 'paranoid') {
    box.checked = true;
    box.disabled = true;
    note.textContent = t('settings.enforce_verification_locked');
  } else {
    box.checked = !!SETTINGS.get('enforce_verification', false);
    box.disabled = false;
    note.textContent = t('settings.enforce_verification_note');
  }
}

function wireEnforceBox() {
  const box = $('set-enforce-verify');
  box.addEventListener('change', () => {
    if (box.disabled) return;
    SETTINGS.save({ enforce_verification: box.checked });
  });
}

function showSecurityChooser() {
  if ($('sec-chooser')) return;
  const before = document.activeElement;
  const overlay = el('div', 'modal-overlay');
  overlay.id = 'sec-chooser';
  overlay.setAttribute('role', 'presentation');
  const dialog = el('div', 'modal-dialog sec-dialog');
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', 'sec-chooser-title');
  const title = el('h2', 'modal-title', t('security.title'));
  title.id = 'sec-chooser-title';
  title.setAttribute('data-i18n', 'security.title');
  const intro = el('p', 'modal-body', t('security.intro'));
  intro.setAttribute('data-i18n', 'security.intro');
  const levels = el('div', 'sec-levels');
  levels.setAttribute('role', 'radiogroup');
  levels.setAttribute('aria-labelledby', 'sec-chooser-title');
  levels.appendChild(levelOptions('sec-chooser-level', RECOMMENDED_LEVEL));
  const note = el('p', 'adv-hint sec-note', t('security.sas_always'));
  note.setAttribute('data-i18n', 'security.sas_always');
  const actions = el('div', 'modal-actions');
  const go = el('button', 'primary', t('security.continue'));
  go.type = 'button';
  go.id = 'sec-chooser-continue';
  go.setAttribute('data-i18n', 'security.continue');
  actions.appendChild(go);
  dialog.append(title, intro, levels, note, actions);
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  document.body.classList.add('modal-open');
  const checkedRadio = () => levels.querySelector('input:checked');
  const pull = (ev) => {
    if (!document.body.contains(overlay)) { document.removeEventListener('focusin', pull); return; }
    if (overlay.contains(ev.target) || document.querySelector('.modal-overlay:not(#sec-chooser)')) return;
    const radio = checkedRadio();
    if (radio) radio.focus();
  };
  document.addEventListener('focusin', pull);
  // A click outside the dialog does nothing, and does not take the focus out of it either.
  overlay.addEventListener('mousedown', (ev) => { if (!dialog.contains(ev.target)) ev.preventDefault(); });
  go.addEventListener('click', () => {
    const pick = checkedRadio();
    SETTINGS.save({ security_profile: pick ? pick.value : RECOMMENDED_LEVEL });
    document.removeEventListener('focusin', pull);
    overlay.remove();
    if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
    if (before && before.focus) before.focus();
    renderSecurityLevels();
  });
  overlay.addEventListener('keydown', (ev) => {
    if (ev.key === 'Tab') trapFocus(ev, [checkedRadio(), go].filter(Boolean));
  });
  addRerender(() => {
    if (!document.body.contains(overlay)) return;
    levels.querySelectorAll('label').forEach((row, i) => {
      const slug = SECURITY_LEVELS[i];
      row.querySelector('strong').textContent = t('security.' + slug);
      row.querySelector('.sec-level-hint').textContent = t('security.' + slug + '_hint');
    });
  });
  const start = checkedRadio();
  if (start) start.focus();
}

// ---------------------------------------------------------------------------------------------
// Account chip, sign-in, profile section
// ---------------------------------------------------------------------------------------------

let lastAccount = { signedIn: false };
const ACCOUNT_PAGE = 'https://nilvo.app/account';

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

function makeAvatar(acct, size) {
  const label = accountLabel(acct);
  if (acct && acct.picture) {
    const img = document.createElement('img');
    img.className = 'avatar';
    img.src = acct.picture;
    img.alt = label;
    img.referrerPolicy = 'no-referrer';
    img.width = size;
    img.height = size;
    return img;
  }
  const box = el('span', 'avatar avatar-initials', initialsOf(label));
  box.style.width = size + 'px';
  box.style.height = size + 'px';
  box.style.fontSize = Math.round(size * 0.42) + 'px';
  return box;
}

function planLimitText(acct) {
  const cap = Number(acct && acct.maxFileSize) || 0;
  return cap > 0 ? fmtBytes(cap) : t('plan.unlimited');
}

function renderAccountChip() {
  const avatar = $('acct-avatar');
  avatar.textContent = '';
  avatar.appendChild(makeAvatar(lastAccount, 22));
  const status = $('acct-status');
  status.removeAttribute('data-i18n');
  if (!ACCOUNT_BUSY) status.textContent = lastAccount.signedIn ? (lastAccount.user || '') : t('settings.not_signed_in');
}

function renderPlanCap() {
  const cap = $('host-plan-cap');
  if (!cap) return;
  const limit = Number(lastAccount.maxFileSize) || 0;
  show(cap, !!lastAccount.signedIn && limit > 0);
  if (limit > 0) cap.textContent = t('host.max_file_size', { limit: fmtBytes(limit) });
}

function externalLink(text, href) {
  const link = el('a', 'text-link', text);
  link.href = href;
  link.target = '_blank';
  link.rel = 'noopener noreferrer';
  return link;
}

function renderProfileSection() {
  const box = $('set-profile');
  if (!box) return;
  box.textContent = '';
  if (!lastAccount.signedIn) {
    box.appendChild(el('p', 'adv-hint', t('settings.sign_in_hint')));
    const button = el('button', 'primary', t('web.sign_in'));
    button.type = 'button';
    button.id = 'profile-sign-in';
    button.addEventListener('click', () => signIn());
    box.appendChild(button);
    return;
  }
  const row = el('div', 'profile-row');
  row.appendChild(makeAvatar(lastAccount, 40));
  const who = el('div', 'profile-who');
  who.appendChild(el('strong', null, lastAccount.user || lastAccount.email || ''));
  if (lastAccount.plan !== undefined && lastAccount.plan !== null) {
    who.appendChild(el('div', 'adv-hint', t('plan.line', { plan: lastAccount.plan || 'free', limit: planLimitText(lastAccount) })));
    who.appendChild(externalLink(t('plan.manage'), ACCOUNT_PAGE));
  }
  row.appendChild(who);
  box.appendChild(row);
  const methods = externalLink(t('settings.signin_methods'), ACCOUNT_PAGE + '#signin');
  methods.classList.add('signin-methods');
  box.appendChild(methods);
}

// A change of account (sign-in, sign-out, another account) reloads the page: the settings,
// storages, tags and chats behind every view belong to the account.
async function refreshAccount() {
  let acct;
  try {
    acct = await getJSON('/api/auth/whoami');
  } catch (e) {
    return;
  }
  if (!acct || typeof acct !== 'object') acct = { signedIn: false };
  if (Object.prototype.hasOwnProperty.call(lastAccount, 'subject') && acct.subject !== lastAccount.subject) {
    location.reload();
    return;
  }
  lastAccount = acct;
  renderAccountChip();
  renderProfileSection();
  renderPlanCap();
}

let ACCOUNT_BUSY = false;

async function signIn() {
  const status = $('acct-status');
  ACCOUNT_BUSY = true;
  status.textContent = t('web.signing_in');
  let failed = '';
  try {
    await postJSON('/api/auth/login', { google: false });
  } catch (e) {
    failed = e.message || 'sign-in failed';
  }
  ACCOUNT_BUSY = false;
  await refreshAccount();
  if (failed) status.textContent = failed;
}

async function signOut() {
  try { await postJSON('/api/auth/logout', {}); } catch (e) { /* ignored */ }
  await refreshAccount();
}

async function setupTwoFactor() {
  ACCOUNT_BUSY = true;
  $('acct-status').textContent = t('web.twofa_busy');
  try {
    const reply = await postJSON('/api/auth/setup-2fa', {});
    const status = reply && reply.action_status;
    pushNotices([t(status === 'success' ? 'web.twofa_done' : status === 'cancelled' ? 'web.twofa_cancelled' : 'web.twofa_unknown')], { transfer: false });
  } catch (e) {
    pushNotices([e.message || 'two-factor set-up failed'], { transfer: false });
  }
  ACCOUNT_BUSY = false;
  await refreshAccount();
  renderAccountChip();
}

function openAccountMenu(anchor) {
  const head = el('div', 'row-menu-head');
  if (lastAccount.signedIn) {
    head.appendChild(makeAvatar(lastAccount, 28));
    const text = el('div', 'row-menu-text');
    text.appendChild(el('div', 'row-menu-who', lastAccount.email || lastAccount.user || ''));
    text.appendChild(el('div', 'row-menu-sub', t('plan.line', { plan: lastAccount.plan || 'free', limit: planLimitText(lastAccount) })));
    head.appendChild(text);
    openRowMenu(anchor, [
      [t('plan.manage'), () => window.open(ACCOUNT_PAGE, '_blank', 'noopener,noreferrer')],
      [t('settings.signin_methods'), () => window.open(ACCOUNT_PAGE + '#signin', '_blank', 'noopener,noreferrer')],
      [t('web.twofa'), setupTwoFactor],
      [t('web.sign_out'), signOut, true],
    ], { head, above: true });
  } else {
    head.appendChild(el('div', 'row-menu-sub', t('settings.sign_in_hint')));
    openRowMenu(anchor, [[t('web.sign_in'), signIn]], { head, above: true });
  }
}

function wireAccountChip() {
  const chip = $('account');
  chip.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (MENU.node && MENU.owner === 'account') { closeRowMenu(); return; }
    openAccountMenu(chip);
  });
}

// ---------------------------------------------------------------------------------------------
// Daemon defaults, diagnostics line, firewall, locked profile, windows
// ---------------------------------------------------------------------------------------------

async function loadDefaults() {
  try {
    const d = await getJSON('/api/defaults');
    const fill = (id, value) => { const node = $(id); if (node && !node.value && value) node.value = value; };
    fill('signal-url', d.signalUrl);
    fill('recv-out', d.downloadDir);
    fill('s3-dest', d.downloadDir);
    fill('cloud-dest', d.downloadDir);
    if (d.version) $('about-version').textContent = 'nilvo ' + d.version;
  } catch (e) { /* the placeholders stay */ }
}

let lastDiagnostics = {};

async function refreshDiagnostics() {
  let summary = {};
  try { summary = (await getJSON('/api/diagnostics')) || {}; } catch (e) { summary = {}; }
  lastDiagnostics = summary;
  const records = (Number(summary.rows) || 0) + (Number(summary.buffered) || 0);
  const line = $('set-diagnostics-summary');
  line.removeAttribute('data-i18n');
  if (records > 0) {
    const date = summary.oldest ? new Date(summary.oldest * 1000) : new Date();
    line.textContent = t('settings.diagnostics_summary', { n: records, size: fmtBytes(summary.bytes), date: date.toLocaleDateString() });
  } else {
    line.textContent = t('settings.diagnostics_empty');
  }
  $('set-diagnostics-clear').disabled = records === 0;
}

function wireDiagnostics() {
  $('set-diagnostics-clear').addEventListener('click', async () => {
    const s = lastDiagnostics;
    const records = (Number(s.rows) || 0) + (Number(s.buffered) || 0);
    const yes = await confirmModal(t('settings.diagnostics_clear_title'),
      t('settings.diagnostics_clear_body', { n: records, size: fmtBytes(s.bytes) }), t('settings.diagnostics_clear'));
    if (!yes) return;
    try {
      await postJSON('/api/diagnostics/clear', {});
      pushNotices([t('settings.diagnostics_cleared')], { transfer: false });
    } catch (e) {
      pushNotices([e.message || 'clear failed'], { transfer: false });
    }
    refreshDiagnostics();
  });
}

const FIREWALL = { dismissed: false, expired: false, timer: null };

function paintFirewallBanner() {
  const st = SHARED.firewall;
  const banner = $('fw-banner');
  const text = $('fw-banner-text');
  const buttons = [$('fw-add'), $('fw-dismiss')];
  if (!st) { show(banner, false); return; }
  if (st.busy) {
    text.textContent = t('web.fw_adding');
    show($('fw-spinner'), true);
    buttons.forEach((b) => show(b, false));
    show(banner, true);
  } else if (st.checked && st.enabled && !st.rulePresent && !FIREWALL.dismissed) {
    text.textContent = t('web.fw_prompt');
    show($('fw-spinner'), false);
    buttons.forEach((b) => show(b, true));
    show(banner, true);
  } else if (st.message && !FIREWALL.dismissed && !FIREWALL.expired) {
    text.textContent = st.message;
    show($('fw-spinner'), false);
    buttons.forEach((b) => show(b, false));
    show(banner, true);
    clearTimeout(FIREWALL.timer);
    FIREWALL.timer = setTimeout(() => { FIREWALL.expired = true; show(banner, false); }, 5000);
  } else {
    show(banner, false);
  }
}

function paintFirewallModal() {
  const st = SHARED.firewall || {};
  $('fw-line-state').textContent = t(st.enabled ? 'firewall.enabled_line' : 'firewall.disabled_line');
  $('fw-line-rule').textContent = t(st.rulePresent ? 'firewall.rule_line_present' : 'firewall.rule_line_absent');
  $('fw-ports').textContent = 'Web UI: ' + location.host + ' · ' + t('firewall.ports_note');
  const msg = $('fw-msg2');
  msg.textContent = st.message || '';
  show(msg, !!st.message);
  const toggle = $('fw-toggle-btn');
  show(toggle, !st.busy);
  toggle.removeAttribute('data-i18n');
  toggle.textContent = t(st.rulePresent ? 'firewall.remove_button' : 'web.fw_add_btn');
}

async function refreshFirewall() {
  const st = await getObject('/api/firewall');
  if (!st) return;
  SHARED.firewall = st;
  renderStatusBar();
  renderStartFwChip();
  paintFirewallBanner();
  paintFirewallModal();
  if (!st.checked || st.busy) setTimeout(refreshFirewall, 1000);
}

function openFirewallModal() {
  paintFirewallModal();
  openOverlay($('fw-modal'));
}

function wireFirewall() {
  $('fw-add').addEventListener('click', async () => {
    try {
      await postJSON('/api/firewall/add', {});
    } catch (e) { return; }
    SHARED.firewall = Object.assign({}, SHARED.firewall, { busy: true });
    paintFirewallBanner();
    setTimeout(refreshFirewall, 800);
  });
  $('fw-dismiss').addEventListener('click', () => { FIREWALL.dismissed = true; show($('fw-banner'), false); });
  wireOverlay('fw-modal', ['fw-x', 'fw-close']);
  $('fw-toggle-btn').addEventListener('click', async () => {
    const st = SHARED.firewall || {};
    try {
      await postJSON(st.rulePresent ? '/api/firewall/remove' : '/api/firewall/add', {});
    } catch (e) { return; }
    const poll = async () => {
      await refreshFirewall();
      if (SHARED.firewall && SHARED.firewall.busy && !$('fw-modal').classList.contains('hidden')) setTimeout(poll, 800);
    };
    setTimeout(poll, 800);
  });
}

function offerProfileReset() {
  if ($('profile-reset-btn')) return;
  const button = el('button', 'link', t('account.reset_profile'));
  button.type = 'button';
  button.id = 'profile-reset-btn';
  button.setAttribute('data-i18n', 'account.reset_profile');
  button.addEventListener('click', async () => {
    const yes = await confirmModal(t('account.reset_profile_title'), t('account.reset_profile_body'), t('account.reset_profile_confirm'));
    if (!yes) return;
    try {
      await postJSON('/api/profile/reset', {});
      location.reload();
    } catch (e) {
      pushNotices([e.message || 'reset failed'], { transfer: false });
    }
  });
  $('notices-actions').appendChild(button);
  renderNotices();
}

function wireWindows() {
  wireOverlay('acct-modal', ['acct-modal-x']);
  const plan = $('sb-plan');
  const open = () => { if (SHARED.cloudStatusRaw) openOverlay($('acct-modal')); };
  plan.addEventListener('click', open);
  plan.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); open(); } });
  wireOverlay('dlc-modal', ['dlc-x']);
}

// ---------------------------------------------------------------------------------------------
// Send and Receive pages
// ---------------------------------------------------------------------------------------------

const SEND = { basket: [], checked: new Set(), fileTimer: null, code: '' };
const SAS_OPEN = new Map(); // confirmId -> closes its dialog
const ENDED_TRANSFERS = new Set(); // ids this page stopped or saw end: never taken up again

function base32Code(n) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => alphabet[b & 31]).join('');
}

async function mintCode() {
  const style = $('code-style-select').value === 'words' ? 'words' : 'random';
  const r = await getObject('/api/gencode?style=' + style);
  return r && r.code ? String(r.code) : base32Code(26);
}

async function nativePick(kind, errorNode) {
  try {
    const r = await postJSON('/api/pick', { kind });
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
  try {
    const r = await postJSON('/api/host/add', { transferId: host.transferId, paths: fresh.map((f) => f.path) });
    if (r && Array.isArray(r.skipped) && r.skipped.length) pushNotices(r.skipped);
    refreshHostFiles();
  } catch (e) {
    SEND.basket = SEND.basket.filter((b) => !fresh.includes(b));
    paintBasket();
    showError($('send-error'), friendlyError(e.message));
  }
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
  $('basket-summary').textContent = parts.join(' + ') + ' · ' + fmtBytes(total) + ' · ' + t('web.basket_hosted_note');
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
  const staged = [];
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
        showError($('send-error'), friendlyError(e.message));
      }
    }
  } finally {
    zone.classList.remove('busy');
  }
  await addToBasket(staged);
}

// ---- hosting ----

function showCode(code) {
  SEND.code = code;
  $('send-code').textContent = code;
  show($('send-code-box'), !!code);
  show($('send-code-ph'), !code);
}

async function startHosting() {
  const body = Object.assign(hostSettingsBody(), {
    paths: SEND.basket.map((b) => b.path), code: SEND.code,
    compress: $('host-compress').value, compressLevel: $('host-compress-level').value,
    allowFanout: $('host-allow-fanout').checked, mirrorS3: String($('host-mirror-s3').value || '').trim(),
    lan: $('host-lan').checked,
  });
  const r = await postJSON('/api/host', body);
  beginHostSession(r.transferId, SEND.code, t('web.status_hosting_count', { n: SEND.basket.length }));
  syncLiveIndicators();
}

// Makes `transferId` the page's host session: the live box, its file list polled every 2 s.
function beginHostSession(transferId, code, status) {
  SESSIONS.host = { transferId: String(transferId), code, last: null };
  show($('host-live'), true);
  $('host-status').textContent = status;
  refreshHostFiles();
  clearInterval(SEND.fileTimer);
  SEND.fileTimer = setInterval(refreshHostFiles, 2000);
}

async function sendClicked(copy) {
  if (SESSIONS.host) { if (!copy) stopHosting(); return; }
  if (TAG.target === 'tag') { if (!copy) sendToTag(); return; }
  if (SEND.basket.length === 0) return;
  clearError($('send-error'));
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
  show($('host-live'), false);
  show($('host-path'), false);
  endSessionPanel('host');
}

// Clears a session panel's progress and bottleneck lines, then repaints the buttons and indicators.
function endSessionPanel(prefix) {
  paintProgressLine(prefix, null);
  paintBottleneck(prefix + '-bn', null);
  settleStatusBar();
  updateCtas();
  syncLiveIndicators();
}

function confirmStop() {
  return confirmModal(t('activity.stop_title'), t('activity.stop_body'), t('activity.stop_confirm'));
}

async function stopHosting() {
  const host = SESSIONS.host;
  if (!host) return;
  if (!(await confirmStop())) return;
  try { await postJSON('/api/disconnect', { transferId: host.transferId }); } catch (e) { /* the session ends anyway */ }
  forgetHost();
  showCode('');
}

async function regenerateCode() {
  const code = await mintCode();
  const host = SESSIONS.host;
  showCode(code);
  if (!host) return;
  try { await postJSON('/api/disconnect', { transferId: host.transferId }); } catch (e) { /* replaced below */ }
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

async function refreshHostFiles() {
  const host = SESSIONS.host;
  if (!host) return;
  let files;
  try {
    const r = await postJSON('/api/host/files', { transferId: host.transferId });
    files = r && Array.isArray(r.files) ? r.files : [];
  } catch (e) { return; }
  if (SESSIONS.host !== host) return;
  const list = $('host-file-list');
  list.textContent = '';
  for (const f of files) {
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
    list.appendChild(treeRow(f, act));
  }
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
  stats.textContent = t('status.progress', { done: fmtBytes(done), total: fmtBytes(total), dc, tc }) + '   ·   ' +
    t('status.rate_line2', { speed: fmtRate2(bps), eta: bps > 1 ? fmtDuration(Math.max(0, total - done) / bps) : '—',
      elapsed: ev.elapsedMs ? fmtDuration(Number(ev.elapsedMs) / 1000) : '0:00' });
}

function paintBottleneck(id, ev) {
  const node = $(id);
  const text = bottleneckText(ev);
  node.textContent = text;
  show(node, !!text);
}

function paintPathChip(id, ev) {
  const chip = $(id);
  if (!ev || !ev.path) return;
  chip.className = 'path-chip path-' + (ev.lan ? 'lan' : ev.path);
  chip.textContent = pathLabel(ev.path, !!ev.lan, !!ev.ipv6);
  show(chip, true);
}

function reconnectingText(ev) {
  return ev.reason ? t('status.reconnecting_reason', { reason: ev.reason }) : t('status.reconnecting');
}

// A refused join of the host's room (or a lost fan-out lobby): its error, and when the room is
// tried again while the daemon waits (the wait grows with the refusals in a row).
function setHostErrorStatus(ev) {
  setErrorStatus('host-status', ev);
  const ms = Number(ev.retryInMs) || 0;
  if (ms > 0) $('host-status').appendChild(document.createTextNode(' · ' + t('web.host_retry_in', { s: Math.max(1, Math.round(ms / 1000)) })));
}

function onHostEvent(ev) {
  const host = SESSIONS.host;
  if (!host || ev.transferId !== host.transferId) return;
  const prev = host.last;
  host.last = ev;
  if (ev.sas) { STATUS.sas = ev.sas; renderStatusBar(); }
  paintPathChip('host-path', ev);
  syncHostSpeedtestBtn();
  const status = $('host-status');
  status.classList.toggle('status-reconnecting', !!ev.reconnecting);
  if (ev.reconnecting) { status.textContent = reconnectingText(ev); return; }
  if (ev.state === 'error') {
    setHostErrorStatus(ev);
    paintBottleneck('host-bn', null);
    paintProgressLine('host', null);
  } else if (ev.state === 'hostingFanout') {
    paintReceivers($('host-receivers'), ev);
    paintProgressLine('host', null);
    const n = Array.isArray(ev.receivers) ? ev.receivers.length : 0;
    status.textContent = n ? t('web.receivers_connected', { n }) : t('web.waiting_receivers');
  } else if (ev.state === 'hosting' && Number(ev.totalBytes) > 0) {
    const tc = Number(ev.totalChunks) || 0;
    status.textContent = t('web.serving_download', { pct: tc ? Math.round(100 * Number(ev.doneChunks) / tc) : 0, rate: fmtRate2(ev.bytesPerSec) }) +
      (ev.relayLimited ? ' ' + t('web.relay_limited') : '');
    paintLinkRows($('host-links'), ev);
    paintProgressLine('host', ev);
    paintBottleneck('host-bn', ev);
  } else if (ev.state === 'connecting') {
    // In the room, no receiver yet (or the fan-out lobby's error before it joins again). Back in
    // the room after a failed receiver, the text keeps saying why until the next one connects.
    const after = prev && (prev.state === 'error' || (prev.state === 'connecting' && (prev.reconnecting || prev.error)));
    if (ev.error) setHostErrorStatus(ev);
    else if (after && prev.retryInMs) setErrorStatus('host-status', prev);  // the wait is over: joining again
    else if (!after) status.textContent = t('web.status_hosting_count', { n: SEND.basket.length });
    paintLinkRows($('host-links'), null);
    paintProgressLine('host', null);
    paintBottleneck('host-bn', null);
  } else if (ev.state === 'hosting') {
    // A receiver is connected and has nothing selected (yet, or any more).
    status.textContent = t('web.receivers_connected', { n: 1 });
    paintLinkRows($('host-links'), null);
    paintProgressLine('host', null);
    paintBottleneck('host-bn', null);
  }
}

// ---- receiving ----

function clientRowState(c, f) { return c.states[f.index] || 'idle'; }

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

// "Download all" keeps a few requests in flight, as a browser does with its connections: one
// request costs the page a round trip through the browser's network stack, longer than a small
// file takes to arrive. They go out in ascending index order, each as soon as one is answered.
const DOWNLOAD_ALL_IN_FLIGHT = 4;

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

// Where the saved file of a "fileReady" event is in the pending list: requests in flight together
// can reach the daemon in either order, so the file's name is looked for among the first few;
// the head otherwise.
function readyPosition(c, ev) {
  const name = ev.fileName;
  if (!name) return 0;
  const span = Math.min(c.pending.length, 2 * DOWNLOAD_ALL_IN_FLIGHT);
  for (let i = 0; i < span; i++) {
    const f = c.catalog.find((x) => x.index === c.pending[i]);
    if (f && f.name === name) return i;
  }
  return 0;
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
      c.catalog = (Array.isArray(ev.files) ? ev.files : []).map((f) => Object.assign({}, c.catalog.find((o) => o.index === f.index) || {}, f));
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

// ---- route switch and compression switch ----

function wireRouteToggle(id) {
  const box = $(id);
  const input = $(box.dataset.for);
  const internet = el('span', 'rt-side rt-internet', t('nav.route_internet'));
  internet.dataset.i18n = 'nav.route_internet';
  const sw = el('span', 'rt-switch');
  sw.setAttribute('role', 'switch');
  sw.tabIndex = 0;
  sw.setAttribute('aria-label', 'LAN');
  sw.appendChild(el('span', 'rt-knob'));
  const lan = el('span', 'rt-side rt-lan', t('tabs.lan'));
  lan.dataset.i18n = 'tabs.lan';
  box.prepend(internet, sw, lan);
  const paint = () => {
    box.classList.toggle('rt-on', input.checked);
    box.classList.toggle('rt-disabled', input.disabled);
    box.querySelector('.rt-internet').classList.toggle('active', !input.checked);
    box.querySelector('.rt-lan').classList.toggle('active', input.checked);
    sw.setAttribute('aria-checked', input.checked ? 'true' : 'false');
  };
  const set = (v) => {
    if (input.disabled || input.checked === v) return;
    input.checked = v;
    input.dispatchEvent(new Event('change'));
    paint();
  };
  internet.addEventListener('click', () => set(false));
  lan.addEventListener('click', () => set(true));
  sw.addEventListener('click', () => set(!input.checked));
  sw.addEventListener('keydown', (ev) => { if (ev.key === ' ' || ev.key === 'Enter') { ev.preventDefault(); set(!input.checked); } });
  paint();
}

function wireCompressToggle() {
  const select = $('host-compress');
  const toggle = $('compress-toggle');
  let last = select.value && select.value !== 'off' ? select.value : 'zstd';
  const paint = () => { toggle.checked = select.value !== 'off'; if (select.value !== 'off') last = select.value; };
  toggle.addEventListener('change', () => {
    select.value = select.value !== 'off' ? 'off' : last;
    select.dispatchEvent(new Event('change'));
    paint();
  });
  select.addEventListener('change', paint);
  paint();
}

// ---- SAS dialog and unload guard ----

function sasDialog(ev) {
  if (!ev.confirmId || SAS_OPEN.has(ev.confirmId)) return;
  const before = document.activeElement;
  const alarm = !!(ev.keyChanged || ev.keyMissing);
  const tag = ev.peerTag ? '@' + ev.peerTag : '';
  const overlay = el('div', 'modal-overlay');
  overlay.id = 'sas-ov-' + ev.confirmId;
  const dialog = el('div', 'modal-dialog' + (alarm ? ' sas-alarm' : ''));
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const title = ev.keyChanged ? t('sas.key_changed_title', { tag }) : ev.keyMissing ? t('sas.key_missing_title', { tag }) : t('sas.title');
  const heading = el('h2', 'modal-title', title);
  heading.id = overlay.id + '-title';
  dialog.setAttribute('aria-labelledby', heading.id);
  const desc = [tag ? t('sas.with_peer', { tag }) : '', ev.keyChanged ? t('sas.key_changed_body') : '', ev.keyMissing ? t('sas.key_missing_body') : '',
    ev.firstTime && tag ? t('sas.first_time_note', { tag }) : '', ev.role === 'sending' ? t('sas.you_are_sending') : t('sas.you_are_receiving'),
    ev.relayLimited ? t('sas.relayed_note') : '', t('sas.compare_hint')].filter((x) => x).join(' ');
  const reject = el('button', 'choose modal-reject', t(alarm ? 'sas.abort' : 'sas.reject'));
  reject.type = 'button';
  const accept = el('button', 'primary' + (alarm ? ' modal-danger' : ''), t(ev.keyChanged ? 'sas.trust_new_key' : 'sas.accept'));
  accept.type = 'button';
  const actions = el('div', 'modal-actions');
  actions.append(reject, accept);
  dialog.append(heading, el('p', 'modal-body', desc), el('div', 'modal-code', String(ev.sas || '')), actions);
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  document.body.classList.add('modal-open');
  let answered = false;
  // Closes the dialog: answered here, or withdrawn by the daemon (the peer refused, the link
  // ended, the wait ran out, another page answered).
  const close = () => {
    if (answered) return false;
    answered = true;
    overlay.remove();
    SAS_OPEN.delete(ev.confirmId);
    dropSasNotif(ev.confirmId);
    if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
    if (before && before.focus && document.body.contains(before)) before.focus();
    return true;
  };
  SAS_OPEN.set(ev.confirmId, close);
  const answer = (yes) => {
    if (!close()) return;
    postJSON('/api/confirm-sas', { confirmId: ev.confirmId, accept: yes }).catch(() => {});
  };
  reject.addEventListener('click', () => answer(false));
  accept.addEventListener('click', () => answer(true));
  overlay.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); answer(false); return; }
    trapFocus(e, [reject, accept]);
  });
  reject.focus();
}

function wireUnloadGuard() {
  window.addEventListener('beforeunload', (ev) => {
    if (!SESSIONS.host && !SESSIONS.client && SAS_OPEN.size === 0) return undefined;
    ev.preventDefault();
    ev.returnValue = '';
    return '';
  });
}

// A page opened (or reloaded) while the daemon runs a transfer learns it from the transfer's
// replayed or live events: a sender or receiver frame of an unknown id, when this page has no
// session of that role, becomes the page's session, so it can be followed and stopped.
function adoptSession(ev) {
  if (ENDED_TRANSFERS.has(String(ev.transferId))) return;
  if (ev.role === 'sender' && !SESSIONS.host) {
    beginHostSession(ev.transferId, '', t('web.status_hosting'));
  } else if (ev.role === 'receiver' && !SESSIONS.client && !['disconnected', 'error'].includes(ev.state)) {
    beginClientSession(ev.transferId, '');
  } else {
    return;
  }
  updateCtas();
  syncLiveIndicators();
}

function wireTransfers() {
  $('send-button').addEventListener('click', () => sendClicked(false));
  $('send-copy-button').addEventListener('click', () => sendClicked(true));
  $('copy-code').addEventListener('click', () => {
    try { navigator.clipboard.writeText(SEND.code).catch(() => {}); } catch (e) { /* refused */ }
    const b = $('copy-code');
    b.textContent = t('web.copied');
    setTimeout(() => { b.textContent = t('web.btn_copy'); }, 1200);
  });
  $('regen-code').addEventListener('click', regenerateCode);
  const style = $('code-style-select');
  const words = $('set-gen-words');
  style.value = SETTINGS.get('gen_words', false) ? 'words' : 'random';
  const restyle = async (useWords) => {
    style.value = useWords ? 'words' : 'random';
    if (words) words.checked = useWords;
    SETTINGS.save({ gen_words: useWords });
    if (!SESSIONS.host && !$('send-code-box').classList.contains('hidden')) showCode(await mintCode());
  };
  style.addEventListener('change', () => restyle(style.value === 'words'));
  if (words) words.addEventListener('change', () => restyle(words.checked));
  const pick = (kind) => async () => { const items = await nativePick(kind, $('send-error')); if (items) addToBasket(items); };
  for (const id of ['pick-files', 'pick-files-more', 'host-add-more']) $(id).addEventListener('click', (ev) => { ev.stopPropagation(); pick('files')(); });
  for (const id of ['pick-folder', 'pick-folder-more']) $(id).addEventListener('click', (ev) => { ev.stopPropagation(); pick('folders')(); });
  $('dz-clear').addEventListener('click', (ev) => { ev.stopPropagation(); clearBasket(); });
  const zone = $('dropzone');
  zone.addEventListener('click', (ev) => { if (!ev.target.closest('button, input')) pick('files')(); });
  zone.addEventListener('dragover', (ev) => { ev.preventDefault(); zone.classList.add('drag'); if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy'; });
  zone.addEventListener('dragleave', (ev) => { if (!zone.contains(ev.relatedTarget)) zone.classList.remove('drag'); });
  zone.addEventListener('drop', (ev) => { ev.preventDefault(); ev.stopPropagation(); zone.classList.remove('drag'); dropIntoBasket(ev.dataTransfer); });
  window.addEventListener('dragover', (ev) => ev.preventDefault());
  window.addEventListener('drop', (ev) => ev.preventDefault());
  $('recv-button').addEventListener('click', receiveClicked);
  const paste = async () => {
    try { const text = ((await navigator.clipboard.readText()) || '').trim(); if (text) $('recv-code').value = text; } catch (e) { /* refused */ }
  };
  $('recv-paste').addEventListener('click', paste);
  $('recv-paste-button').addEventListener('click', async () => { await paste(); receiveClicked(); });
  $('recv-browse').addEventListener('click', pickReceiveFolder);
  $('recv-download-all').addEventListener('click', downloadAll);
  wireRouteToggle('route-host');
  wireRouteToggle('route-recv');
  wireCompressToggle();
  wireUnloadGuard();
  onSasPrompt(sasDialog);
  onSasWithdrawn((confirmId) => { const close = SAS_OPEN.get(confirmId); if (close) close(); });
  onProgressFrame(adoptSession);
  onProgressFrame(onHostEvent);
  onProgressFrame(onClientEvent);
  paintBasket();
  addRerender(() => { paintBasket(); renderClientFiles(); });
}

addInitStep('transfers', wireTransfers);

// ---------------------------------------------------------------------------------------------
// Breadcrumbs and the provider tile of a storage integration
// ---------------------------------------------------------------------------------------------

function renderCrumbs(container, rootLabel, path, onGo) {
  container.textContent = '';
  const button = (label, target) => {
    const b = el('button', 'crumb-btn', label);
    b.type = 'button';
    b.addEventListener('click', () => onGo(target));
    container.appendChild(b);
  };
  button(rootLabel, '');
  let sofar = '';
  for (const seg of String(path || '').split('/')) {
    if (!seg) continue;
    sofar = sofar ? sofar + '/' + seg : seg;
    container.appendChild(el('span', 'crumb-sep', '/'));
    button(seg, sofar);
  }
}

const PROVIDER_GLYPHS = {
  bucket: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zm0 0l2 13c.3 1.2 2.9 2 6 2s5.7-.8 6-2l2-13',
  blob: 'M12 3l8 4.5v9L12 21l-8-4.5v-9L12 3zm0 0v18M4 7.5l8 4.5 8-4.5',
  cloud: 'M7 18h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.1 9.1 4.5 4.5 0 0 0 7 18z',
  folder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5v-11z',
  drive: 'M8.5 4h7l5.5 9.5-3.5 6h-11L3 13.5 8.5 4zm0 0l5.5 9.5M3 13.5h11M15.5 4l-7 15.5',
};

function providerTile(profile, state) {
  const p = profile || {};
  const tile = el('span', 's3-logo' + (state === 'on' ? ' is-on' : state === 'busy' ? ' is-busy' : ''));
  const brand = typeof p.brand === 'string' && /^#[0-9a-fA-F]{6}$/.test(p.brand) ? p.brand : '#6b7280';
  tile.style.setProperty('--logo-color', brand);
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const glyph = document.createElementNS(ns, 'path');
  glyph.setAttribute('d', PROVIDER_GLYPHS[p.family] || PROVIDER_GLYPHS.bucket);
  svg.appendChild(glyph);
  tile.append(svg, el('span', 's3-logo-pip'));
  tile.dataset.family = PROVIDER_GLYPHS[p.family] ? p.family : 'bucket';
  return tile;
}

// ---------------------------------------------------------------------------------------------
// Speed gauge
// ---------------------------------------------------------------------------------------------

function gaugeScaleFor(peak) {
  let scale = 1000;
  while (peak > 0.98 * scale && scale < 1e6) scale *= 10;
  return scale;
}

function sizeGauge(canvas, width) {
  const w = Math.max(90, Math.round(width));
  const h = Math.round(w * 0.7);
  const dpr = window.devicePixelRatio || 1;
  if (Number(canvas.dataset.w) === w && Number(canvas.dataset.h) === h && Number(canvas.dataset.dpr) === dpr) return;
  canvas.dataset.w = String(w);
  canvas.dataset.h = String(h);
  canvas.dataset.dpr = String(dpr);
  canvas.style.width = w + 'px';
  canvas.style.height = h + 'px';
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
}

function gaugeColours() {
  const css = getComputedStyle(document.documentElement);
  const pick = (name, fallback) => (css.getPropertyValue(name) || '').trim() || fallback;
  return {
    accent: pick('--accent', '#0078d4'), border: pick('--border', '#454545'), text: pick('--text', '#f1f1f1'),
    subtle: pick('--subtle', '#8b8b8b'), panel: pick('--panel', '#2b2b2b'),
  };
}

function gaugeTickLabel(v, first) {
  if (first) return '0';
  if (v >= 1000) {
    const k = v / 1000;
    return (Number.isInteger(k) ? String(k) : k.toFixed(1)) + 'k';
  }
  return String(Math.round(v));
}

function drawGauge(canvas, bps, done, fullScale, showValue) {
  if (!canvas) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = Number(canvas.dataset.w) || canvas.width;
  const h = Number(canvas.dataset.h) || canvas.height;
  const dpr = canvas.dataset.w ? canvas.width / w : 1;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const c = gaugeColours();
  const value = Math.max(0, speedUnitValue(Number(bps) || 0));
  const scale = fullScale || gaugeScaleFor(value);
  const s = scale / 1000;
  const k = w / 300;
  const r = 105 * k;
  const cx = w / 2;
  const cy = 25 * k + r;
  const lineW = 11 * k;
  const frac = (v) => Math.min(1, Math.max(0, Math.log(1 + Math.max(v / s, 0)) / Math.log(1001)));
  // Angles counter-clockwise from the right, y up: 210° at zero, -30° at full scale.
  const angle = (f) => (210 - 240 * f) * Math.PI / 180;
  const at = (a, radius) => [cx + radius * Math.cos(a), cy - radius * Math.sin(a)];
  ctx.lineCap = 'round';
  ctx.lineWidth = lineW;
  ctx.strokeStyle = c.border;
  ctx.beginPath();
  ctx.arc(cx, cy, r, -angle(0), -angle(1), false);
  ctx.stroke();
  const f = frac(value);
  if (f > 0.005) {
    ctx.strokeStyle = c.accent;
    ctx.beginPath();
    ctx.arc(cx, cy, r, -angle(0), -angle(f), false);
    ctx.stroke();
  }
  const ladder = k < 0.8 ? [0, 1, 10, 100, 1000] : [0, 1, 5, 10, 50, 100, 250, 500, 1000];
  ctx.lineCap = 'butt';
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = c.subtle;
  ctx.fillStyle = c.subtle;
  ctx.font = Math.max(11 * k, 8) + 'px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ladder.forEach((step, i) => {
    const v = step * s;
    const a = angle(frac(v));
    const [x1, y1] = at(a, r - 8 * k);
    const [x2, y2] = at(a, r + 2 * k + lineW / 2);
    ctx.beginPath();
    ctx.moveTo(x1, y1);
    ctx.lineTo(x2, y2);
    ctx.stroke();
    const [lx, ly] = at(a, r - 22 * k);
    ctx.fillText(gaugeTickLabel(v, i === 0), lx, ly);
  });
  const needle = done ? c.accent : c.text;
  const a = angle(f);
  const [px, py] = at(a, r - 30 * k);
  const [b1x, b1y] = at(a + Math.PI / 2, 3.5 * k);
  const [b2x, b2y] = at(a - Math.PI / 2, 3.5 * k);
  ctx.fillStyle = needle;
  ctx.beginPath();
  ctx.moveTo(b1x, b1y);
  ctx.lineTo(px, py);
  ctx.lineTo(b2x, b2y);
  ctx.closePath();
  ctx.fill();
  ctx.beginPath();
  ctx.arc(cx, cy, 7 * k, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = c.panel;
  ctx.beginPath();
  ctx.arc(cx, cy, 2.6 * k, 0, Math.PI * 2);
  ctx.fill();
  if (showValue !== false) {
    ctx.fillStyle = c.text;
    ctx.font = '600 ' + Math.max(24 * k, 13) + 'px system-ui, sans-serif';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(fmtSpeed(bps), cx, h - 14 * k);
  }
  canvas.dataset.value = String(Math.round(value * 100) / 100);
  canvas.dataset.scale = String(scale);
}

// ---------------------------------------------------------------------------------------------
// Start page
// ---------------------------------------------------------------------------------------------

const START = { vpnDismissed: false };
// Who is sending or receiving right now: filled by the Send and Receive views, read by the
// Start page, the Activity page and the live indicators.
const SESSIONS = { host: null, client: null };

function sessionRunning() { return !!(SESSIONS.host || SESSIONS.client); }

const TUNNEL_WORDS = ['vpn', 'warp', 'cloudflare', 'wintun', 'wireguard', 'tailscale', 'nordlynx', 'mullvad',
  'openvpn', 'zerotier', 'hamachi', 'hotspotshield'];

function isTunnelName(name) {
  const lower = String(name || '').toLowerCase();
  if (TUNNEL_WORDS.some((w) => lower.includes(w))) return true;
  return /^(wg|utun|tun|tap)[0-9]+$/.test(lower);
}

function looksLikeTransferCode(text) {
  if (!text) return false;
  const s = String(text).trim();
  if (s.length < 26 || s.length > 120) return false;
  if (/^[A-Z2-7]+$/.test(s)) return true;
  return (s.match(/-/g) || []).length >= 11 && /^[a-z]+(-[a-z]+)*$/.test(s);
}

function syncStartTab() {
  const off = SETTINGS.get('show_start_page', true) === false;
  $('tab-start').classList.toggle('hidden', off);
  for (const id of ['start-show', 'set-show-start']) { const box = $(id); if (box) box.checked = !off; }
}

function renderStartFwChip() {
  const chip = $('start-fw-chip');
  if (!chip) return;
  const st = SHARED.firewall;
  const on = !!(st && st.checked && st.enabled);
  show(chip, on);
  if (!on) return;
  $('start-fw-dot').classList.toggle('warn', !st.rulePresent);
  $('start-fw-text').textContent = t(st.rulePresent ? 'start.fw_ready' : 'start.fw_action');
}

async function renderStartVpn() {
  let hit = '';
  try {
    const res = await fetch('/api/interfaces', { credentials: 'same-origin' });
    if (res.ok) {
      const data = await res.json();
      const found = (data && Array.isArray(data.interfaces) ? data.interfaces : []).find((i) => isTunnelName(i && i.name));
      if (found) hit = String(found.name);
    }
  } catch (e) { hit = ''; }
  const on = !!hit && !START.vpnDismissed;
  if (on) $('start-vpn-title').textContent = t('start.vpn_detected', { name: hit });
  show($('start-vpn-banner'), on);
  show($('start-vpn-note'), !on);
}

function startPageOnShow() {
  show($('start-session-strip'), sessionRunning());
  renderStartFwChip();
  return renderStartVpn();
}

function startPageRetranslate() {
  if (ACTIVE_TAB === 'start') startPageOnShow();
}

async function startReceiveFastPath() {
  let text = '';
  try { text = (await navigator.clipboard.readText()) || ''; } catch (e) { text = ''; }
  text = text.trim();
  activateTab('client', true);
  if (SESSIONS.client || !looksLikeTransferCode(text)) return;
  const code = $('recv-code');
  if (!code) return;
  code.value = text;
  code.dispatchEvent(new Event('input', { bubbles: true }));
  const out = $('recv-out');
  const go = $('recv-button');
  if (out && out.value.trim() && go) go.click();
}

function wireStartPage() {
  $('start-send').addEventListener('click', () => activateTab('host', true));
  $('start-receive').addEventListener('click', startReceiveFastPath);
  $('start-open-activity').addEventListener('click', () => activateTab('activity', true));
  $('start-vpn-dismiss').addEventListener('click', () => { START.vpnDismissed = true; renderStartVpn(); });
  $('start-fw-chip').addEventListener('click', () => { if (typeof openFirewallModal === 'function') openFirewallModal(); });
  const card = $('start-card');
  card.addEventListener('dragover', (ev) => { ev.preventDefault(); if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy'; });
  card.addEventListener('drop', (ev) => {
    ev.preventDefault();
    activateTab('host');
    if (typeof dropIntoBasket === 'function') dropIntoBasket(ev.dataTransfer);
  });
  syncStartTab();
  registerView('start', { onShow: startPageOnShow });
  addRerender(startPageRetranslate);
}

// ---------------------------------------------------------------------------------------------
// Keyboard shortcuts of the navigation
// ---------------------------------------------------------------------------------------------

const SHORTCUT_PAGES = ['start', 'host', 'client', 'cloud', 's3', 'activity', 'speedtest'];

function isApplePlatform() {
  const p = navigator.platform || navigator.userAgent || '';
  return /Mac|iPhone|iPad/.test(p);
}

function modalOpen() {
  if (document.querySelector('.modal-overlay')) return true;
  return Array.from(document.querySelectorAll('.st-overlay')).some((n) => !n.classList.contains('hidden'));
}

function homeTab() { return SETTINGS.get('show_start_page', true) === false ? 'host' : 'start'; }

function tabButton(name) { return allTabs().find((b) => b.dataset.tab === name); }

function tabUsable(button) { return !!button && !button.hidden && !button.classList.contains('hidden'); }

function wireNavShortcuts() {
  document.addEventListener('keydown', (ev) => {
    if (ev.repeat) return;
    const focus = document.activeElement;
    if (focus && (['INPUT', 'TEXTAREA', 'SELECT'].includes(focus.tagName) || focus.isContentEditable)) return;
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && ev.key === ',') {
      ev.preventDefault();
      activateTab('settings', true);
      return;
    }
    const digit = /^Digit([1-7])$/.exec(ev.code || '');
    if (ev.altKey && !ev.ctrlKey && !ev.metaKey && digit) {
      const button = tabButton(SHORTCUT_PAGES[Number(digit[1]) - 1]);
      if (!tabUsable(button)) return;
      ev.preventDefault();
      activateTab(button.dataset.tab, true);
      return;
    }
    if (ev.key === 'Escape' && !ev.defaultPrevented && !modalOpen() && !MENU.node) {
      if (['start', 'host', 'client', 'lan'].includes(ACTIVE_TAB)) return;
      ev.preventDefault();
      activateTab(homeTab(), true);
    }
  });
  applyNavShortcutTitles();
  addRerender(applyNavShortcutTitles);
}

function applyNavShortcutTitles() {
  const labelOf = (button) => {
    const keyed = button.querySelector('[data-i18n]');
    return ((keyed ? keyed.textContent : button.textContent) || '').trim();
  };
  SHORTCUT_PAGES.forEach((name, i) => {
    const button = tabButton(name);
    if (button) button.title = labelOf(button) + '  (Alt+' + (i + 1) + ')';
  });
  const settings = tabButton('settings');
  if (settings) settings.title = labelOf(settings) + '  (' + (isApplePlatform() ? '⌘,' : 'Ctrl+,') + ')';
}

// ---------------------------------------------------------------------------------------------
// Speed test page: server speed test, history and its exports
// ---------------------------------------------------------------------------------------------

const SP = { status: null, selected: null, wasRunning: false, seeded: false, startError: '', timer: null, resizeTimer: null };
const SP_RUNNING = ['connecting', 'ping', 'down', 'up'];
const SP_PHASES = { connecting: 'speedtest.connecting', ping: 'speedtest.pinging', down: 'speedtest.downloading', up: 'speedtest.uploading' };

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

function two(x) { return (x < 10 ? '0' : '') + x; }

function fmtShortDate(ms) {
  const d = new Date(Number(ms) || 0);
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

function fmtLongDate(ms) {
  const d = new Date(Number(ms) || 0);
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) + ' ' +
    two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
}

function hasValue(v) { return v !== undefined && v !== null && v !== ''; }

async function spFetchStatus() {
  const st = await getObject('/api/st/status');
  if (!st) return;
  SP.status = st;
  spRender();
}

function spGaugeSizes() {
  const col = $('sp-result-col');
  const width = (col && col.clientWidth) || 360;
  const pair = Math.min(190, Math.max(120, Math.floor((width - 28 - 14) / 2)));
  const live = Math.min(300, Math.max(180, width - 28));
  sizeGauge($('sp-g1'), pair);
  sizeGauge($('sp-g2'), pair);
  sizeGauge($('sp-gauge'), live);
}

function spFillServers(st) {
  const list = $('sp-server');
  if (list.options.length > 0 || !Array.isArray(st.knownServers)) return;
  for (const s of st.knownServers) {
    const o = el('option', null, String(s.name || s.url || ''));
    o.value = String(s.url || '');
    list.appendChild(o);
  }
  const custom = el('option', null, t('speedtest.custom_url'));
  custom.value = '__custom';
  custom.dataset.i18n = 'speedtest.custom_url';
  list.appendChild(custom);
  if (!SP.seeded) spSeed();
}

function spSeed() {
  SP.seeded = true;
  const server = String(SETTINGS.get('speedtest_server', '') || '');
  const list = $('sp-server');
  if (server) {
    if (Array.from(list.options).some((o) => o.value === server && o.value !== '__custom')) list.value = server;
    else { list.value = '__custom'; $('sp-custom').value = server; }
  }
  show($('sp-custom'), list.value === '__custom');
  const tr = SETTINGS.get('speedtest_transport', '');
  if (tr === 'https') $('sp-tr-https').checked = true;
  if (tr === 'quic') $('sp-tr-quic').checked = true;
  spSyncStreamsRow();
  const streams = Number(SETTINGS.get('speedtest_streams', 0));
  const secs = Number(SETTINGS.get('speedtest_secs', 0));
  if (streams > 0) $('sp-streams').value = String(streams);
  if (secs > 0) $('sp-secs').value = String(secs);
  $('sp-mc').checked = !!SETTINGS.get('speedtest_multiconnect', false);
  show($('sp-ifaces'), $('sp-mc').checked);
}

function spSyncStreamsRow() { show($('sp-streams-row'), $('sp-tr-https').checked); }

function spMetaLines(run) {
  const lines = [[run.serverName, spModeText(run), run.secs + ' s', fmtShortDate(run.whenMs)].join(' · ')];
  if (hasValue(run.pingMs)) lines.push(t('speedtest.rtt') + ' ' + Number(run.pingMs).toFixed(1) + ' ms');
  if (hasValue(run.myGeo) || hasValue(run.serverGeo)) {
    lines.push((hasValue(run.myGeo) ? run.myGeo : '—') + ' → ' + (hasValue(run.serverGeo) ? run.serverGeo : run.serverName));
  }
  if (hasValue(run.myIp)) lines.push('IP ' + run.myIp);
  for (const l of Array.isArray(run.links) ? run.links : []) {
    lines.push(l.label + '  ↓ ' + fmtSpeed(l.downBps) + '  ↑ ' + fmtSpeed(l.upBps));
  }
  return lines;
}

function spRowText(run) {
  let text = fmtShortDate(run.whenMs) + '   ' + spModeText(run) + ' · ' + run.secs + ' s' +
    '   ↓ ' + fmtSpeed(run.downBps) + '   ↑ ' + fmtSpeed(run.upBps);
  if (hasValue(run.pingMs)) text += '   ' + t('speedtest.rtt') + ' ' + Math.round(Number(run.pingMs)) + ' ms';
  if (hasValue(run.myIp)) text += '   IP ' + run.myIp;
  return text;
}

function spRender() {
  const st = SP.status;
  if (!st) return;
  const running = spIsRunning(st);
  if (SP.wasRunning && !running) SP.selected = null;
  SP.wasRunning = running;
  const btn = $('sp-btn');
  btn.dataset.i18n = running ? 'speedtest.stop' : 'speedtest.start';
  btn.textContent = t(btn.dataset.i18n);
  spFillServers(st);
  const history = Array.isArray(st.history) ? st.history : [];
  const report = running ? null : (SP.selected !== null && history[SP.selected]) || history[0] || null;
  const failed = st.stage === 'failed' && !!st.error;
  const doneOn = !running && !!report && st.stage !== 'failed';
  show($('sp-live'), running);
  show($('sp-done'), doneOn);
  const err = $('sp-error');
  show(err, st.stage === 'failed' && !!st.error);
  spGaugeSizes();
  if (running) {
    drawGauge($('sp-gauge'), st.liveBps, false);
    $('sp-phase').textContent = t(SP_PHASES[st.stage] || 'speedtest.running');
  } else if (failed) {
    err.textContent = t('speedtest.failed', { err: st.error });
  } else if (report) {
    const scale = gaugeScaleFor(speedUnitValue(Math.max(Number(report.downBps) || 0, Number(report.upBps) || 0)));
    drawGauge($('sp-g1'), report.downBps, true, scale, false);
    drawGauge($('sp-g2'), report.upBps, true, scale, false);
    $('sp-v1').textContent = fmtSpeed(report.downBps);
    $('sp-v2').textContent = fmtSpeed(report.upBps);
    const meta = $('sp-meta');
    meta.textContent = '';
    for (const line of spMetaLines(report)) meta.appendChild(el('div', 'sp-meta-line', line));
  }
  show($('sp-history'), history.length > 0);
  const rows = $('sp-rows');
  rows.textContent = '';
  history.forEach((run, i) => {
    const row = el('div', 'sp-row', spRowText(run));
    const sel = SP.selected === null ? i === 0 && doneOn : SP.selected === i;
    if (sel) row.classList.add('sel');
    row.addEventListener('click', () => { SP.selected = i; spRender(); });
    rows.appendChild(row);
  });
  if (SP.startError) {
    err.textContent = SP.startError;
    show(err, true);
  }
}

function spIntField(id, fallback, lo, hi) {
  const n = parseInt($(id).value, 10);
  const v = !n ? fallback : n;
  return Math.min(hi, Math.max(lo, v));
}

async function spStartStop() {
  if (spIsRunning(SP.status)) {
    try { await postJSON('/api/st/cancel', {}); } catch (e) { /* the status shows the truth */ }
    await spFetchStatus();
    return;
  }
  SP.startError = '';
  const boxes = Array.from($('sp-ifaces').querySelectorAll('input[type="checkbox"]'));
  const ticked = boxes.filter((b) => b.checked);
  if ($('sp-mc').checked && boxes.length > 0 && ticked.length === 0) {
    SP.startError = t('web.adv_mc_hint');
    const err = $('sp-error');
    err.textContent = SP.startError;
    show(err, true);
    return;
  }
  SP.selected = null;
  const list = $('sp-server');
  const body = {
    server: list.value === '__custom' ? $('sp-custom').value.trim() : list.value || '',
    transport: $('sp-tr-https').checked ? 'https' : 'quic',
    streams: spIntField('sp-streams', 4, 1, 16),
    secs: spIntField('sp-secs', 10, 1, 20),
    multiconnect: $('sp-mc').checked,
    interfaces: boxes.length === 0 || ticked.length === boxes.length ? [] : ticked.map((b) => b.value),
  };
  try {
    await postJSON('/api/st/start', body);
    SETTINGS.save({
      speedtest_server: body.server, speedtest_transport: body.transport, speedtest_streams: body.streams,
      speedtest_secs: body.secs, speedtest_multiconnect: body.multiconnect,
    });
  } catch (e) {
    const err = $('sp-error');
    err.textContent = e.message;
    show(err, true);
  }
  await spFetchStatus();
}

async function fillIfaces() {
  let data;
  try { data = await getJSON('/api/interfaces'); } catch (e) { return; }
  const all = data && Array.isArray(data.interfaces) ? data.interfaces : [];
  const usable = all.filter((i) => i && i.reachable && !i.virtual);
  const v4Names = new Set(usable.filter((i) => !String(i.ip).includes(':')).map((i) => i.name));
  const list = usable.filter((i) => !(String(i.ip).includes(':') && v4Names.has(i.name)));
  const box = $('sp-ifaces');
  const sig = list.map((i) => i.ip + '|' + i.name).join(',');
  if (sig && sig === box.dataset.sig) return;
  box.dataset.sig = sig;
  box.textContent = '';
  if (list.length === 0) {
    const hint = el('p', 'adv-hint', t('settings.no_bondable_ifaces'));
    hint.dataset.i18n = 'settings.no_bondable_ifaces';
    box.appendChild(hint);
    return;
  }
  for (const i of list) {
    const label = el('label', 'checkbox');
    const input = el('input');
    input.type = 'checkbox';
    input.value = String(i.ip);
    input.checked = true;
    label.append(input, document.createTextNode(' ' + i.name + '  ' + i.ip));
    box.appendChild(label);
  }
}

function csvQuote(v) { return '"' + String(v === undefined || v === null ? '' : v).replace(/"/g, '""') + '"'; }
function mbps(bps) { return (Number(bps) || 0) * 8 / 1e6; }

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

function htmlEsc(s) {
  return String(s === undefined || s === null ? '' : s)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function speedtestHtml(history) {
  const title = 'nilvo — ' + t('speedtest.history');
  const heads = [t('speedtest.title'), t('speedtest.server'), t('speedtest.transport'), t('speedtest.seconds'), 'IP',
    t('speedtest.rtt'), t('speedtest.download') + ' (Mbps)', t('speedtest.upload') + ' (Mbps)', t('speedtest.links')];
  const rows = history.map((run) => {
    const links = Array.isArray(run.links) ? run.links : [];
    const linkText = links.length
      ? links.map((l) => htmlEsc(l.label) + ' ↓' + mbps(l.downBps).toFixed(1) + ' ↑' + mbps(l.upBps).toFixed(1)).join('<br>')
      : '—';
    return '<tr><td>' + htmlEsc(fmtLongDate(run.whenMs)) + '</td><td>' + htmlEsc(run.serverName) + '</td><td>' +
      htmlEsc(spModeText(run)) + '</td><td class="n">' + htmlEsc(run.secs + ' s') + '</td><td>' +
      htmlEsc(hasValue(run.myIp) ? run.myIp : '—') + '</td><td class="n">' +
      (hasValue(run.pingMs) ? Math.round(Number(run.pingMs)) : '') + '</td><td class="n">' + mbps(run.downBps).toFixed(1) +
      '</td><td class="n">' + mbps(run.upBps).toFixed(1) + '</td><td>' + linkText + '</td></tr>';
  });
  return '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>' + htmlEsc(title) + '</title><style>' +
    'body{font-family:"Segoe UI",system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}' +
    'table{border-collapse:collapse;width:100%;background:#fff;font-size:13px}' +
    'th,td{border:1px solid #ddd;padding:6px 10px;text-align:left}th{background:#f0f0f0}' +
    'td.n{text-align:right;white-space:nowrap}tr:nth-child(even) td{background:#f7f9fc}' +
    '</style></head><body><h1>' + htmlEsc('⚡ ' + title) + '</h1><table><thead><tr>' +
    heads.map((h) => '<th>' + htmlEsc(h) + '</th>').join('') + '</tr></thead><tbody>' + rows.join('') +
    '</tbody></table></body></html>\n';
}

function saveTextFile(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = el('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

function spHistory() { return SP.status && Array.isArray(SP.status.history) ? SP.status.history : []; }

function speedPageOnShow() {
  spFetchStatus();
  clearInterval(SP.timer);
  SP.timer = setInterval(spFetchStatus, 400);
  fillIfaces();
  HW.visible = true;
  hwFetchStatus();
}

function speedPageOnHide() {
  clearInterval(SP.timer);
  SP.timer = null;
  HW.visible = false;
  hwStopPoll();
}

function wireSpeedPage() {
  $('sp-btn').addEventListener('click', spStartStop);
  $('sp-server').addEventListener('change', () => show($('sp-custom'), $('sp-server').value === '__custom'));
  $('sp-mc').addEventListener('change', () => {
    show($('sp-ifaces'), $('sp-mc').checked);
    SP.startError = '';
    spRender();
  });
  for (const id of ['sp-tr-quic', 'sp-tr-https']) $(id).addEventListener('change', spSyncStreamsRow);
  $('sp-exp-csv').addEventListener('click', () => saveTextFile('nilvo-speedtest.csv', 'text/csv', speedtestCsv(spHistory())));
  $('sp-exp-html').addEventListener('click', () => saveTextFile('nilvo-speedtest.html', 'text/html', speedtestHtml(spHistory())));
  window.addEventListener('resize', () => {
    clearTimeout(SP.resizeTimer);
    SP.resizeTimer = setTimeout(() => { if (ACTIVE_TAB === 'speedtest') spRender(); }, 120);
  });
  $('hw-run').addEventListener('click', async () => {
    try { await postJSON('/api/bench/start', {}); } catch (e) { /* a run in flight: the status shows it */ }
    hwFetchStatus();
  });
  $('hw-cancel').addEventListener('click', async () => {
    try { await postJSON('/api/bench/cancel', {}); } catch (e) { /* the status shows the truth */ }
    hwFetchStatus();
  });
  $('hw-sort').addEventListener('change', () => { HW.sort = $('hw-sort').value; hwRender(); });
  fillIfaces();
  registerView('speedtest', { onShow: speedPageOnShow, onHide: speedPageOnHide });
  addRerender(() => { spRender(); hwRender(); });
}

// ---------------------------------------------------------------------------------------------
// Hardware test card
// ---------------------------------------------------------------------------------------------

const HW = { status: null, visible: false, timer: null, sort: 'default' };
const HW_STAGES = { disk: 'bench.stage.disk', hash: 'bench.stage.hash', crypto: 'bench.stage.crypto' };

function hwStopPoll() { clearInterval(HW.timer); HW.timer = null; }

async function hwFetchStatus() {
  const st = await getObject('/api/bench/status');
  if (!st) return;
  HW.status = st;
  hwRender();
  if (st.running && HW.visible && !HW.timer) HW.timer = setInterval(hwFetchStatus, 500);
  if (!st.running || !HW.visible) hwStopPoll();
}

function hwRows(report) {
  const d = report.disk || {};
  const iops = (bps, n) => fmtSpeed(bps) + ' (' + Math.round(Number(n) || 0) + ' IOPS)';
  return [
    [t('bench.disk_seq') + ' · ' + t('bench.write'), 'bench.tip.seq_write', d.writeBps, fmtSpeed(d.writeBps), false],
    [t('bench.disk_seq') + ' · ' + t('bench.read'), 'bench.tip.seq_read', d.readBps, fmtSpeed(d.readBps), false],
    [t('bench.disk_rand') + ' · ' + t('bench.read'), 'bench.tip.rand_read', d.randReadBps, iops(d.randReadBps, d.randReadIops), false],
    [t('bench.disk_rand') + ' · ' + t('bench.write'), 'bench.tip.rand_write', d.randWriteBps, iops(d.randWriteBps, d.randWriteIops), false],
    ['BLAKE3', 'bench.tip.hash', report.hashBps, fmtSpeed(report.hashBps), false],
    [t('bench.crypto_row'), 'bench.tip.crypto', report.cryptoBps, fmtSpeed(report.cryptoBps), false],
    [t('bench.send_ceiling'), 'bench.tip.send_ceiling', report.sendCeilingBps, '≈ ' + fmtSpeed(report.sendCeilingBps), true],
    [t('bench.recv_ceiling'), 'bench.tip.recv_ceiling', report.recvCeilingBps, '≈ ' + fmtSpeed(report.recvCeilingBps), true],
  ].map(([label, tip, rate, text, derived]) => ({ label, tip, rate: Number(rate) || 0, text, derived }));
}

function hwRender() {
  const st = HW.status;
  if (!st) return;
  const running = !!st.running;
  $('hw-run').disabled = running;
  show($('hw-cancel'), running);
  $('hw-stage').textContent = running && HW_STAGES[st.stage] ? t(HW_STAGES[st.stage]) : '';
  const err = $('hw-error');
  err.textContent = st.error || '';
  show(err, !running && !!st.error);
  const report = st.report;
  $('hw-when').textContent = report ? fmtShortDate(report.whenMs) : '';
  const rowsBox = $('hw-rows');
  show(rowsBox, !!report);
  const droop = $('hw-droop');
  const drop = report && report.disk ? Number(report.disk.writeDroop) || 0 : 0;
  show(droop, drop > 0.30);
  droop.textContent = drop > 0.30 ? t('bench.droop', { pct: Math.round(drop * 100) }) : '';
  rowsBox.textContent = '';
  if (!report) return;
  const rows = hwRows(report);
  const max = Math.max(1, ...rows.filter((r) => !r.derived).map((r) => r.rate));
  if (HW.sort === 'speed') rows.sort((a, b) => b.rate - a.rate);
  else if (HW.sort === 'name') rows.sort((a, b) => a.label.localeCompare(b.label, I18N.code));
  for (const r of rows) {
    const row = el('div', 'hw-bar-row');
    const label = el('span', 'hw-label', r.label);
    label.title = t(r.tip);
    const track = el('span', 'hw-track');
    const fill = el('span', 'hw-fill' + (r.derived ? ' derived' : ''));
    fill.style.width = Math.min(100, Math.round(r.rate / max * 100)) + '%';
    track.appendChild(fill);
    row.append(label, track, el('span', 'hw-value', r.text));
    rowsBox.appendChild(row);
  }
}

// ---------------------------------------------------------------------------------------------
// Session telemetry painters (shared by the transfer pages and the Activity page)
// ---------------------------------------------------------------------------------------------

function progressPercent(ev) {
  if (!ev) return null;
  if (Number(ev.totalChunks) > 0) return Math.min(100, Math.round(100 * Number(ev.doneChunks) / Number(ev.totalChunks)));
  if (Number(ev.totalBytes) > 0) return Math.min(100, Math.round(100 * Number(ev.transferBytes) / Number(ev.totalBytes)));
  return null;
}

function rateLineText(ev) {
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

function paintLinkRows(box, ev) {
  box.textContent = '';
  const links = ev && Array.isArray(ev.links) ? ev.links : [];
  for (const l of links) box.appendChild(el('div', 'link-row', String(l.name || '') + '  ' + fmtRate(l.bytesPerSec)));
  show(box, links.length > 0);
}

function paintReceivers(box, ev) {
  box.textContent = '';
  const list = ev && Array.isArray(ev.receivers) ? ev.receivers : [];
  if (list.length) box.appendChild(el('div', 'adv-hint', t('status.receivers', { n: list.length })));
  // Every receiver shares the room code: each row is told apart by its number and its own code.
  list.forEach((r, i) => {
    const pct = Math.round(Math.min(1, Math.max(0, Number(r.frac) || 0)) * 100);
    const row = el('div', 'receiver-row', [String(i + 1), r.sas || '—', pct + '%', fmtRate(r.bytesPerSec), r.relayed ? t('status.via_relay') : '']
      .filter((x) => x).join(' · '));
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
      (s) => (s.last && Array.isArray(s.last.receivers) ? s.last.receivers.length : 0)],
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
      badge.textContent = n > 1 ? String(n) : '';
      show(badge, !!s && n > 1);
    }
    const strip = $(stripId);
    if (strip) {
      show(strip, !!s);
      const text = $(stripId + '-text');
      if (text && s) text.textContent = liveStripText(t(labelKey), s.last);
    }
  }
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
      else if (state === 'done') text = t('client.saved');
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

function activityRender() {
  const role = SESSIONS.host ? 'host' : SESSIONS.client ? 'client' : '';
  const s = role ? SESSIONS[role] : null;
  const recent = !role ? ACTIVITY.recent : null;
  const block = $('act-p2p');
  show(block, !!(s || recent));
  const shownRole = role || (recent && recent.role);
  if (shownRole) $('act-p2p-title').textContent = t(shownRole === 'host' ? 'activity.sending' : 'activity.receiving');
  $('act-p2p-state').textContent = s ? ($('sb-state') ? $('sb-state').textContent : '') : recent ? recent.state : '';
  const stop = $('act-stop');
  stop.textContent = s ? t(role === 'host' ? 'host.stop' : 'client.disconnect') : t('common.dismiss');
  stop.dataset.role = role;
  const code = s ? (role === 'host' ? s.code || '' : ($('recv-code') ? $('recv-code').value : s.code || '')) : '';
  $('act-p2p-code').textContent = code;
  show($('act-p2p-code'), !!code);
  const ev = s ? s.last : null;
  const bar = $('act-p2p-bar');
  const pct = progressPercent(ev);
  show(bar, !!ev && Number(ev.totalBytes) > 0);
  bar.value = pct === null ? 0 : pct * 10;
  const rate = $('act-p2p-rate');
  show(rate, !!ev && (Number(ev.bytesPerSec) > 0 || Number(ev.totalBytes) > 0));
  if (ev) rate.textContent = rateLineText(ev);
  const file = $('act-p2p-file');
  show(file, !!(ev && ev.fileName));
  if (ev && ev.fileName) file.textContent = t('activity.current_file') + ' ' + ev.fileName;
  const meta = $('act-p2p-meta');
  const metaParts = [];
  if (ev && ev.path) metaParts.push(pathLabel(ev.path, !!ev.lan, !!ev.ipv6));
  if (ev && ev.elapsedMs) metaParts.push(t('activity.started_ago', { ago: fmtShortDuration(Number(ev.elapsedMs) / 1000) }));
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

function activityStorageBlock(blockId, listId, rows, cancelUrl) {
  const list = $(listId);
  list.textContent = '';
  for (const x of rows) {
    const row = el('div', 's3-xfer');
    row.appendChild(el('div', 's3-prog-label', (x.uploading ? '⬆ ' : '⬇ ') + String(x.label || '')));
    const bar = el('progress');
    bar.max = 1000;
    bar.value = Number(x.total) > 0 ? Math.round(1000 * Number(x.done) / Number(x.total)) : 0;
    row.appendChild(bar);
    const size = (Number(x.total) > 0 ? fmtBytes(x.done) + ' / ' + fmtBytes(x.total) + ' · ' : '') + fmtBytes(x.bytesPerSec) + '/s';
    row.appendChild(el('span', 's3-size', size));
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

// ---------------------------------------------------------------------------------------------
// Speed-test window (peer probe and nCloud test)
// ---------------------------------------------------------------------------------------------

const stModal = {
  form: '', open_: false, done: false, sampled: false, openedAt: 0, hintTimer: null,
  isOpen() { return this.open_; },
  status(key, spinner) {
    $('st-text').textContent = t(key);
    show($('st-spinner'), spinner);
  },
  button(key) { $('st-btn').textContent = t(key); },
  stopHint() { clearInterval(this.hintTimer); this.hintTimer = null; },
  open(form) {
    this.stopHint();
    this.form = form;
    this.done = false;
    this.sampled = false;
    this.openedAt = Date.now();
    show($('st-p2p'), form === 'p2p');
    show($('st-cloud'), form === 'cloud');
    show($('st-status'), true);
    this.status(form === 'p2p' ? 'speedtest.running' : 'cloud.speedtesting', true);
    this.button('common.cancel');
    openOverlay($('st-modal'));
    this.open_ = true;
    if (form === 'p2p') {
      sizeGauge($('st-gauge'), 300);
      drawGauge($('st-gauge'), 0, false);
      for (const id of ['st-host', 'st-client', 'st-rtt']) $(id).textContent = '—';
      this.loadEndpoints(false);
      this.hintTimer = setInterval(() => {
        if (!this.open_ || this.done || this.form !== 'p2p' || this.sampled) { this.stopHint(); return; }
        if (Date.now() - this.openedAt >= 6000) {
          this.status('speedtest.peer_old', false);
          this.stopHint();
        }
      }, 1000);
    } else {
      $('st-cloud-head').textContent = '';
      $('st-cloud-note').textContent = '';
    }
  },
  async loadEndpoints(again) {
    const c = SESSIONS.client;
    if (!c) return;
    let r;
    try { r = await postJSON('/api/speedtest/info', { transferId: c.transferId }); } catch (e) { return; }
    if (!this.open_ || this.form !== 'p2p' || !r) return;
    const place = (ip, geo) => (ip ? ip + (geo ? ' · ' + geo : '') : '—');
    $('st-host').textContent = place(r.hostIp, r.hostGeo);
    $('st-client').textContent = place(r.clientIp, r.clientGeo);
    $('st-rtt').textContent = hasValue(r.rttMs) ? Math.round(Number(r.rttMs)) + ' ms' : '—';
    if (!again && (!r.hostIp || !r.hostGeo || !r.clientIp)) setTimeout(() => this.loadEndpoints(true), 3000);
  },
  live(bps) {
    if (!this.open_ || this.form !== 'p2p' || this.done) return;
    if (!this.sampled) {
      this.sampled = true;
      this.status('speedtest.running', true);
      this.stopHint();
    }
    drawGauge($('st-gauge'), bps, false);
  },
  finishP2P(bps) {
    if (!this.open_ || this.form !== 'p2p') return;
    this.done = true;
    this.stopHint();
    drawGauge($('st-gauge'), bps, true);
    this.status(Number(bps) > 0 ? 'speedtest.avg' : 'web.speedtest_failed', false);
    this.button('common.ok');
  },
  setPhase(key) {
    if (!this.open_ || this.done) return;
    const keys = { up1: ['cloud.st_phase_up1'], upn: ['cloud.st_phase_upn', { n: 4 }], dn1: ['cloud.st_phase_dn1'],
      dnn: ['cloud.st_phase_dnn', { n: 4 }], quic: ['cloud.st_phase_quic'] };
    const [k, p] = keys[key] || ['cloud.speedtesting'];
    $('st-text').textContent = t(k, p);
  },
  finishCloud(res) {
    if (!this.open_ || this.form !== 'cloud' || !res) return;
    this.done = true;
    const vals = [res.parallelUp, res.parallelDown, res.quicUp].map((v) => Number(v) || 0);
    const scale = gaugeScaleFor(speedUnitValue(Math.max(...vals)));
    ['st-c1', 'st-c2', 'st-c3'].forEach((id, i) => {
      sizeGauge($(id), 170);
      drawGauge($(id), vals[i], true, scale, false);
      $(id + '-proto').textContent = i < 2 ? String(res.protocol || '') : 'QUIC · UDP · BBR';
      $(id + '-v').textContent = fmtSpeed(vals[i]);
    });
    $('st-c1-sub').textContent = t('cloud.st_streams', { n: res.parallel }) + ' · ' + t('cloud.st_single', { speed: fmtSpeed(res.singleUp) });
    $('st-c2-sub').textContent = t('cloud.st_streams', { n: res.parallel }) + ' · ' + t('cloud.st_single', { speed: fmtSpeed(res.singleDown) });
    $('st-c3-sub').textContent = t('cloud.st_one_conn');
    $('st-cloud-head').textContent = t('cloud.speedtest_head', { mb: res.mb, n: res.parallel });
    $('st-cloud-note').textContent = res.stored ? t('cloud.st_stored') : '';
    show($('st-status'), false);
    this.button('common.ok');
  },
  close() {
    const wasRunning = this.open_ && !this.done;
    if (wasRunning) this.done = true;
    this.stopHint();
    show($('st-modal'), false);
    this.open_ = false;
    if (!wasRunning) return;
    if (this.form === 'p2p') {
      if (SESSIONS.client && PROBE.inFlight) postJSON('/api/speedtest/cancel', { transferId: SESSIONS.client.transferId }).catch(() => {});
      if (PROBE.inFlight) finishSpeedtest(0, true);
    } else if (SHARED.cloudStAbort) {
      try { SHARED.cloudStAbort.abort(); } catch (e) { /* already over */ }
    }
  },
};

// The peer probe between the two ends of a running session.
const PROBE = { inFlight: false, guard: null };

function repaintTransferLists() { renderClientFiles(); }

function setRecvStatus(text) { const n = $('recv-status'); if (n) n.textContent = text; }

function runSpeedtest() {
  const c = SESSIONS.client;
  if (!c || PROBE.inFlight || (c.pending && c.pending.length)) return;
  PROBE.inFlight = true;
  stModal.open('p2p');
  setRecvStatus(t('web.status_speedtest'));
  repaintTransferLists();
  PROBE.guard = setTimeout(() => finishSpeedtest(0, true), 25000);
  postJSON('/api/speedtest', { transferId: c.transferId }).catch(() => finishSpeedtest(0, true));
}

function runHostSpeedtest() {
  const h = SESSIONS.host;
  if (!h || PROBE.inFlight) return;
  PROBE.inFlight = true;
  stModal.open('p2p');
  syncHostSpeedtestBtn();
  PROBE.guard = setTimeout(() => finishSpeedtest(0, true), 25000);
  postJSON('/api/host/speedtest', { transferId: h.transferId }).catch((e) => {
    finishSpeedtest(0, true);
    showToast(e.message || t('speedtest.peer_old'));
  });
}

function finishSpeedtest(bps, silent) {
  clearTimeout(PROBE.guard);
  PROBE.guard = null;
  const was = PROBE.inFlight;
  PROBE.inFlight = false;
  if (!silent) {
    stModal.finishP2P(bps);
    setRecvStatus(Number(bps) > 0 ? t('web.speedtest_result', { rate: fmtRate2(bps) }) : t('web.speedtest_failed'));
  } else {
    if (stModal.isOpen()) stModal.close();
    if (was && SESSIONS.client && !(SESSIONS.client.pending && SESSIONS.client.pending.length)) setRecvStatus(t('web.status_connected_pick'));
  }
  repaintTransferLists();
  syncHostSpeedtestBtn();
}

function syncHostSpeedtestBtn() {
  const b = $('host-speedtest');
  if (!b) return;
  const h = SESSIONS.host;
  b.disabled = !(h && !PROBE.inFlight && h.last && h.last.peerCanSpeedtest);
}

// Feeds the window from the client session's own events.
function probeOnEvent(ev) {
  if (!ev || !SESSIONS.client || ev.transferId !== SESSIONS.client.transferId) return;
  if (ev.state === 'speedtest') {
    stModal.live(ev.bytesPerSec);
    const bps = Number(ev.bytesPerSec) || 0;
    setRecvStatus(t('web.status_speedtest') + (bps > 0 ? ' ' + fmtRate2(bps) : ''));
  } else if (ev.state === 'speedtestResult') {
    finishSpeedtest(ev.bytesPerSec, false);
  } else if ((ev.state === 'disconnected' || ev.state === 'error') && PROBE.inFlight) {
    finishSpeedtest(0, true);
  }
}

// Keeps each running session's last event for the views that paint it.
function recordSessionEvent(ev) {
  for (const role of ['host', 'client']) {
    const s = SESSIONS[role];
    if (!s || s.transferId !== ev.transferId || ev.state === 'speedtest' || ev.state === 'speedtestResult') continue;
    s.last = ev;
    updateStatusBar(ev);
  }
  syncLiveIndicators();
  if (ACTIVE_TAB === 'activity') activityRender();
}

function wireSpeedtestWindow() {
  const modal = $('st-modal');
  const close = () => stModal.close();
  for (const id of ['st-x', 'st-btn']) $(id).addEventListener('click', close);
  modal.addEventListener('click', (ev) => { if (ev.target === modal) close(); });
  modal.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.preventDefault(); close(); } });
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && stModal.isOpen()) { ev.preventDefault(); close(); } });
  onProgressFrame(recordSessionEvent);
  onProgressFrame(probeOnEvent);
  onCloudPhase((key) => stModal.setPhase(key));
  for (const id of ['recv-speedtest']) { const b = $(id); if (b) b.addEventListener('click', runSpeedtest); }
  for (const id of ['host-speedtest']) { const b = $(id); if (b) b.addEventListener('click', runHostSpeedtest); }
}

addInitStep('start', wireStartPage);
addInitStep('speedtest', wireSpeedPage);
addInitStep('nav-shortcuts', wireNavShortcuts);
addInitStep('activity', wireActivity);
addInitStep('speed-test window', wireSpeedtestWindow);
addInitStep('live indicators', syncLiveIndicators);

// ---------------------------------------------------------------------------------------------
// Storage views: pieces shared by the nCloud and Storages tabs
// ---------------------------------------------------------------------------------------------

// A status line shows its text and hides when there is none; an error line adds "✕ ".
function setLine(node, text) {
  if (!node) return;
  node.textContent = text ? String(text) : '';
  show(node, !!text);
}

function setErrLine(node, text) { setLine(node, text ? '✕ ' + friendlyError(text) : ''); }

// The operation's own words when a failure reply carries no text.
function failText(key) { return t(key, { msg: t('common.unknown_error') }); }

function childPath(base, name) {
  const b = String(base || '').replace(/\/+$/, '');
  return b ? b + '/' + name : String(name);
}

function parentPath(p) {
  const s = String(p || '').replace(/\/+$/, '');
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

function askName(key, value) {
  const answer = window.prompt(t(key), value === undefined ? '' : value);
  return answer === null ? '' : answer.trim();
}

function dotsButton(onOpen) {
  const b = el('button', 'dots', '•••');
  b.type = 'button';
  b.title = t('common.more_actions');
  b.setAttribute('aria-label', t('common.more_actions'));
  b.setAttribute('aria-haspopup', 'menu');
  b.addEventListener('click', (ev) => { ev.stopPropagation(); onOpen(b, null); });
  return b;
}

// The "•••" button and a right-click on the row open the same menu (at the pointer for a click).
function rowMenu(row, itemsFn) {
  const open = (anchor, at) => openRowMenu(anchor, itemsFn(), at ? { at } : {});
  row.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    open(row, { x: ev.clientX, y: ev.clientY });
  });
  return dotsButton(open);
}

// The label and bar of one transfer row; each view adds its own figures and cancel.
function xferRowStart(x) {
  const row = el('div', 's3-xfer');
  row.appendChild(el('span', 's3-prog-label', (x.uploading ? '⬆ ' : '⬇ ') + String(x.label || '')));
  const bar = el('progress');
  bar.max = 1000;
  const total = Number(x.total) || 0;
  bar.value = total > 0 ? Math.min(1000, Math.round(Math.min(1, (Number(x.done) || 0) / total) * 1000)) : 0;
  row.appendChild(bar);
  return row;
}

// One progress poll per view: runs while a transfer of this view is active, every 300 ms.
// Finished rows are announced once per page load (the daemon keeps them listed).
function makeXferPoll(o) {
  const p = { timer: null, busy: false, reported: new Set() };
  p.tick = async () => {
    if (p.busy) return;
    p.busy = true;
    try {
      const r = await getObject(o.url);
      if (!r) return;
      const rows = (Array.isArray(r.transfers) ? r.transfers : []).filter((x) => x && typeof x === 'object');
      updateStorageActivity(o.source, rows);
      const active = rows.filter((x) => x.active);
      o.draw(active, r);
      let changed = false;
      for (const x of rows) {
        if (x.active || p.reported.has(x.id)) continue;
        p.reported.add(x.id);
        if (o.announce(x)) changed = true;
      }
      if (changed) o.afterChange();
      if (active.length === 0) p.stop();
    } finally {
      p.busy = false;
    }
  };
  p.start = () => {
    if (p.timer) return;
    for (const box of o.boxes()) show(box, true);
    p.timer = setInterval(p.tick, 300);
    p.tick();
  };
  p.stop = () => {
    clearInterval(p.timer);
    p.timer = null;
    for (const box of o.boxes()) show(box, false);
  };
  return p;
}

function mbpsText(bps) { return ((Number(bps) || 0) * 8 / 1e6).toFixed(1) + ' Mbps'; }

// ---------------------------------------------------------------------------------------------
// nCloud tab: plan and usage, file browser, uploads and downloads, share links, speed test
// ---------------------------------------------------------------------------------------------

const CLOUD = { path: '', shareTarget: null, editTarget: null, sharesOpen: false, dlcFor: null, stRecord: null, shares: [] };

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

function cloudPercent(used, cap) {
  const pct = 100 * used / cap;
  if (used > 0 && pct < 0.1) return '<0.1%';
  if (pct < 10) return String(Number(pct.toFixed(1))) + '%';
  return Math.round(pct) + '%';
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
  cloudRenderBrowser(Array.isArray(r.entries) ? r.entries : []);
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
  if (!to || to === name) return;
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
  CLOUD_POLL.start();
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
  CLOUD_POLL.start();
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
    const total = Number(x.total) || 0;
    row.appendChild(el('span', 's3-size', fmtBytes(x.done) + (total ? ' / ' + fmtBytes(total) : '') + ' · ' + fmtBytes(x.bytesPerSec) + '/s'));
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
    const o = el('option', null, String(p.name || p.id));
    o.value = p.id;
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

function s3RowMeta(p) { return String(p.providerName || p.provider || '') + (p.bucket ? ' · ' + p.bucket : ''); }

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
  $('s3-test-result').textContent = '';
  $('s3-test-result').className = 'test-result';
  s3StopGdrive();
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
  $('s3-bucket').placeholder = t(p.needsCredentials === false ? 'web.s3_bucket_ph_local' : 'web.s3_bucket_ph');
  show($('s3-bucket-browse'), p.needsCredentials === false);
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

async function s3Save() {
  const body = s3FormBody();
  const p = s3Provider(body.provider);
  if (!body.name || (!body.bucket && !(p && p.oauth))) {
    s3FormErr(t('web.s3_err_name_bucket'));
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
  if (items && items.length) $('s3-bucket').value = String(items[0].path || items[0]);
}

async function s3OnShow() {
  if (!S3.providers) await s3LoadProviders();
  if (!S3.profilesLoaded) await s3LoadProfiles();
  await s3RestoreState();
}

function s3Retranslate() {
  s3RenderList();
  if (s3FormOpen()) s3ApplyProvider(false);
  if (S3.connectedId && !$('s3-browser').classList.contains('hidden')) s3List(S3.prefix, true);
}

function wireStorage() {
  $('s3-new').addEventListener('click', () => s3OpenForm(null));
  $('s3-provider').addEventListener('change', () => {
    s3StopGdrive();
    s3GdriveStatus('');
    s3ApplyProvider(true);
  });
  $('s3-save').addEventListener('click', s3Save);
  $('s3-test').addEventListener('click', s3Test);
  $('s3-cancel').addEventListener('click', s3CloseForm);
  $('s3-connect-cancel').addEventListener('click', s3CancelConnect);
  $('s3-create-btn').addEventListener('click', s3CreateBucket);
  $('s3-gdrive-signin').addEventListener('click', s3GdriveSignIn);
  $('s3-bucket-browse').addEventListener('click', s3PickLocalFolder);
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

function s3View() {
  const q = S3.query.trim().toLowerCase();
  const view = S3.lastEntries.filter((e) => !q || String(e.name || '').toLowerCase().includes(q));
  const collator = new Intl.Collator(I18N.code || undefined);
  const byKey = {
    name: (a, b) => collator.compare(String(a.name || ''), String(b.name || '')),
    size: (a, b) => (Number(b.size) || 0) - (Number(a.size) || 0),
    mod: (a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0),
  }[S3.sortKey] || (() => 0);
  return view.sort((a, b) => (a.isDir === b.isDir ? byKey(a, b) : a.isDir ? -1 : 1));
}

function s3LocalDate(secs) {
  const s = Number(secs);
  if (!s) return '';
  const d = new Date(s * 1000);
  if (isNaN(d.getTime())) return '';
  return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
}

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

function renamedKey(key, name) {
  const k = String(key || '');
  const i = k.lastIndexOf('/');
  return i < 0 ? name : k.slice(0, i + 1) + name;
}

async function s3Rename(e) {
  const name = String(e.name || '');
  const to = askName('web.s3_prompt_rename', name);
  if (!to || to === name) return;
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
  S3_POLL.start();
}

async function s3Download(e) {
  const name = String(e.name || '');
  const common = { name, destDir: $('s3-dest').value.trim(), parallelism: s3Parallelism(), interfaces: s3Interfaces() };
  const body = e.isDir ? Object.assign({ recursive: true, sub: childPath(S3.prefix, name) }, common) : Object.assign({ key: String(e.key || name) }, common);
  const r = await s3Call('/api/s3/download', body);
  if (!r) return;
  if (s3Failed(r)) { s3Err(s3ErrorOf(r, 'web.s3_download_failed')); return; }
  S3_POLL.start();
}

function s3RateText(x) {
  const bps = Number(x.bytesPerSec) || 0;
  if (!(bps > 0)) return '';
  let text = fmtBytes(bps) + '/s · ' + mbpsText(bps);
  const eta = Number(x.etaMs);
  if (Number.isFinite(eta) && eta >= 0) text += ' · ' + t('web.eta', { v: fmtDuration(eta / 1000) });
  return text;
}

function s3DrawRows(active, reply) {
  const box = $('s3-progress');
  box.textContent = '';
  for (const x of active) {
    const row = xferRowStart(x);
    row.append(el('span', 's3-prog-text', fmtBytes(x.done) + ' / ' + fmtBytes(x.total)), el('span', 's3-prog-rate', s3RateText(x)));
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
  for (const n of per) nics.appendChild(el('div', 's3-nic', '⛓ ' + String(n.ip || '') + ': ' + fmtBytes(n.bps) + '/s (' + fmtBytes(n.bytes) + ')'));
  show(nics, per.length > 0);
}

function isMissingBucketText(text) {
  const s = String(text || '').toLowerCase();
  return s.includes('nosuchbucket') || s.includes('bucket does not exist');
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
    up: mbpsText(r.upBps), down: mbpsText(r.downBps), upB: fmtBytes(r.upBps) + '/s', downB: fmtBytes(r.downBps) + '/s',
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

// ---------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------

async function boot() {
  try {
    await initI18n();
  } catch (e) {
    console.error('nilvo: translations failed:', e);
  }
  applyI18n(document);
  readMetaCSRF();
  await SETTINGS.load();
  if (SETTINGS.isLocked()) {
    pushNotices([t('account.profile_locked')], { transfer: false });
    offerProfileReset();
  }
  const steps = [
    ['language', wireLanguageSelect],
    ['settings', wireSettingsPage],
    ['tabs', wireTabs],
    ['menus', wireMenus],
    ['rail', wireRail],
    ['windows', wireWindows],
    ['firewall window', wireFirewall],
    ['network window', wireStatusBar],
    ['notices', wireNotices],
    ['theme', wireTheme],
    ['verification box', wireEnforceBox],
    ['diagnostics', wireDiagnostics],
    ['multiconnect', wireMulticonnect],
    ['account chip', wireAccountChip],
  ];
  for (const [label, fn] of steps) guarded(label, fn);
  for (const [label, fn] of INIT_STEPS) guarded(label, fn);
  guarded('first view', () => activateTab(SETTINGS.get('show_start_page', true) === false ? 'host' : 'start'));
  guarded('status bar', renderStatusBar);
  guarded('event stream', connectEvents);
  guarded('account', () => { renderAccountChip(); refreshAccount(); });
  guarded('defaults', loadDefaults);
  guarded('firewall status', refreshFirewall);
  guarded('diagnostics line', refreshDiagnostics);
  document.documentElement.setAttribute('data-ready', 'true');
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
