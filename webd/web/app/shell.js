// ---------------------------------------------------------------------------------------------
// Notices strip, popups, toast, menu, confirmation dialog
// ---------------------------------------------------------------------------------------------

// Each entry: {text, leftOut}; the strip's header ("some items weren't transferred") heads the
// entries of what a transfer left out, and the other notes follow without it.
const NOTICE_LOG = [];

function renderNotices() {
  const list = $('notices-list');
  if (!list) return;
  const notes = $('notices-notes');
  list.textContent = '';
  notes.textContent = '';
  for (const entry of NOTICE_LOG) (entry.leftOut ? list : notes).appendChild(el('li', null, entry.text));
  const actions = $('notices-actions');
  const hasActions = actions && actions.childElementCount > 0;
  show(document.querySelector('#notices .notices-head'), NOTICE_LOG.some((e) => e.leftOut));
  show($('notices'), NOTICE_LOG.length > 0 || hasActions);
}

// `texts` from transfers (skipped items and the like); `opts.transfer` false for what is no
// item left out (results of account and settings actions, a partly received file); `opts.id`
// names a notice that a later one of the same id replaces.
function pushNotices(texts, opts) {
  addNotices(NOTICE_LOG, texts, !(opts && opts.transfer === false), opts && opts.id);
  renderNotices();
}

// Whether a notice with an id beginning `prefix` is shown (a cheap test before building ids).
function hasNoticeId(prefix) { return NOTICE_LOG.some((e) => e.id && e.id.startsWith(prefix)); }

// Takes back the notices of `ids` (what they told is no longer so).
function dropNotices(ids) {
  if (dropNoticeIds(NOTICE_LOG, ids)) renderNotices();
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

// A session's event folded into the bar; drawn again, at the next frame, only when it changed
// what the bar shows (a folder's files each end with an event that leaves it as it was).
function updateStatusBar(ev) {
  const next = statusAfterEvent(STATUS, ev);
  if (Object.keys(next).every((k) => next[k] === STATUS[k])) return;
  Object.assign(STATUS, next);
  drawSoon(renderStatusBar);
}

// With no transfer session left, the status bar goes back to idle: no code to verify, no path,
// no rates (a session's final event ends it before the bar hears of it).
function settleStatusBar() {
  if (SESSIONS.host || SESSIONS.client) return;
  Object.assign(STATUS, { state: 'idle', path: '', lan: false, ipv6: false, down: 0, up: 0, sas: '' });
  renderStatusBar();
}

function updateStorageActivity(source, rows) {
  const activity = storageActivityOf(rows);
  if (activity) STORAGE_ACTIVITY[source] = activity;
  else delete STORAGE_ACTIVITY[source];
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
  setText(state, storageCount > 0 ? t('web.activity_transferring', { n: storageCount })
    : t({ connected: 'statusbar.connected', connecting: 'statusbar.connecting', waiting: 'web.waiting_receivers',
      offline: 'statusbar.hub_unreachable' }[painted] || 'statusbar.idle'));
  $('sb-dot').className = 'sb-dot sb-state-' + painted;

  const sas = $('sb-sas');
  const sasOn = !!STATUS.sas && (STATUS.state === 'connected' || STATUS.state === 'connecting');
  show(sas, sasOn);
  const sasShown = t('status.verify') + ' ' + STATUS.sas;
  if (sasOn && sas.textContent !== sasShown) {
    sas.textContent = t('status.verify') + ' ';
    sas.appendChild(el('b', null, STATUS.sas));
    sas.title = t('sas.compare_hint') + '\n\n' + t('sas.click_copy');
  }

  let path;
  if (storageCount > 0) path = sources.join(' + ');
  else if (STATUS.path) path = pathLabel(STATUS.path, STATUS.lan, STATUS.ipv6);
  else path = t(STATUS.state === 'connecting' || STATUS.state === 'waiting' ? 'statusbar.net_pending' : 'statusbar.net_idle');
  if (STATUS.state === 'idle' && storageCount === 0 && SHARED.cloudProtoShort && ACTIVE_TAB === 'cloud') path = SHARED.cloudProtoShort;
  setText($('sb-net'), path);

  const down = STATUS.down + sources.reduce((a, s) => a + STORAGE_ACTIVITY[s].down, 0);
  const up = STATUS.up + sources.reduce((a, s) => a + STORAGE_ACTIVITY[s].up, 0);
  setText($('sb-rates'), down || up ? '↓ ' + fmtRate2(down) + '   ↑ ' + fmtRate2(up) : '');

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

const EVENTS = { socket: null, opened: false, gone: false };

// What a plain request finds while the events socket is closed: "down" when the daemon does not
// answer at all, "restarted" when a daemon answers but no longer knows this page (it refuses the
// page's access cookie: nilvod was started again, with a new token), '' when it answers.
function daemonReplyKind(status) {
  if (!(status > 0)) return 'down';
  return status === 401 ? 'restarted' : '';
}

// The daemon is gone when its events socket closed and a plain request fails too: the banner
// says so and how to start it again, until the socket is back. A daemon that answers the page
// with 401 is a new run of nilvod: the banner says how to open it.
async function checkDaemonGone() {
  let status = 0;
  try {
    const res = await fetch('/api/csrf', { credentials: 'same-origin', headers: { Accept: 'application/json' }, cache: 'no-store' });
    status = res.status;
  } catch (e) { status = 0; }
  if (EVENTS.socket && EVENTS.opened) return;
  setDaemonGone(daemonReplyKind(status));
}

function paintDaemonBanner() {
  const kind = EVENTS.gone;
  show($('daemon-gone'), !!kind);
  if (!kind) return;
  const restarted = kind === 'restarted';
  $('daemon-gone-title').textContent = t(restarted ? 'web.daemon_restarted_title' : 'web.daemon_gone_title');
  $('daemon-gone-body').textContent = t(restarted ? 'web.daemon_restarted_body' : 'web.daemon_gone_body');
  // A reload of a page whose daemon no longer knows it only shows the daemon's refusal.
  show($('daemon-gone-reload'), !restarted);
}

// `gone`: '' (the daemon answers), "down" or "restarted".
function setDaemonGone(gone) {
  const kind = gone || '';
  if ((EVENTS.gone || '') === kind) return;
  const was = EVENTS.gone;
  EVENTS.gone = kind || false;
  paintDaemonBanner();
  if (kind && !was) {
    // Nothing runs any more: the page says so instead of showing what it last saw.
    Object.assign(STATUS, { state: 'idle', path: '', lan: false, ipv6: false, down: 0, up: 0, sas: '' });
    renderStatusBar();
  }
  if (kind) runHandlers(DAEMON_LOST, kind);
}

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
  EVENTS.opened = false;
  socket.addEventListener('open', () => {
    EVENTS.opened = true;
    setDaemonGone(false);
  });
  socket.addEventListener('message', (msg) => {
    let frame;
    try { frame = JSON.parse(msg.data); } catch (e) { return; }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return;
    dispatchFrame(frame);
  });
  socket.addEventListener('error', () => { try { socket.close(); } catch (e) { /* closing anyway */ } });
  socket.addEventListener('close', () => {
    if (EVENTS.socket === socket) EVENTS.socket = null;
    checkDaemonGone();
    setTimeout(connectEvents, 2000);
  });
}

function wireDaemonGone() {
  $('daemon-gone-reload').addEventListener('click', () => location.reload());
  addRerender(paintDaemonBanner);
}
