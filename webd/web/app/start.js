// ---------------------------------------------------------------------------------------------
// Start page
// ---------------------------------------------------------------------------------------------

const START = { vpnDismissed: false };
// Who is sending or receiving right now: filled by the Send and Receive views, read by the
// Start page, the Activity page and the live indicators.
const SESSIONS = { host: null, client: null };

function sessionRunning() { return !!(SESSIONS.host || SESSIONS.client); }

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

addInitStep('start', wireStartPage);
addInitStep('nav-shortcuts', wireNavShortcuts);
