// ---------------------------------------------------------------------------------------------
// Settings page: sections, bound controls, route policy, multiconnect
// ---------------------------------------------------------------------------------------------

function showSettingsSection(sec) {
  document.querySelectorAll('.set-nav-item').forEach((b) => b.classList.toggle('active', b.dataset.sec === sec));
  document.querySelectorAll('.settings-group').forEach((g) => g.classList.toggle('hidden', g.dataset.sec !== sec));
  revealInStrip($('settings-nav'), document.querySelector('.set-nav-item.active'));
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
  wireHubField();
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

// The hub field takes only what a transfer could dial (a ws:// or wss:// address with a host);
// anything else is said at the field and not saved. The daemon refuses it too.
function paintHubField() {
  const field = $('signal-url');
  const problem = hubAddressProblem(field.value);
  field.setAttribute('aria-invalid', problem ? 'true' : 'false');
  if (problem) showError($('signal-url-error'), t(problem === 'scheme' ? 'web.hub_err_scheme' : 'web.hub_err_host'));
  else clearError($('signal-url-error'));
  return problem;
}

function wireHubField() {
  const field = $('signal-url');
  const stored = SETTINGS.get('signal', null);
  if (stored !== null) field.value = stored;
  field.addEventListener('input', () => { if (field.getAttribute('aria-invalid') === 'true') paintHubField(); });
  field.addEventListener('change', () => { if (!paintHubField()) SETTINGS.save({ signal: field.value.trim() }); });
  if (stored) paintHubField();
  addRerender(() => { if (field.getAttribute('aria-invalid') === 'true') paintHubField(); });
}

// A transfer asked for with a hub field that names no hub is refused at once, pointing to it.
function refuseBadHub(errorNode) {
  if (!hubAddressProblem($('signal-url').value)) return false;
  showError(errorNode, t('web.err_hub_address'));
  paintHubField();
  return true;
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

// A change of account (sign-in, sign-out, another account) reloads the page, on the view it
// showed: the settings, storages, tags and chats behind every view belong to the account.
async function refreshAccount() {
  let acct;
  try {
    acct = await getJSON('/api/auth/whoami');
  } catch (e) {
    return;
  }
  if (!acct || typeof acct !== 'object') acct = { signedIn: false };
  if (Object.prototype.hasOwnProperty.call(lastAccount, 'subject') && acct.subject !== lastAccount.subject) {
    reloadOnThisView();
    return;
  }
  lastAccount = acct;
  renderAccountChip();
  renderProfileSection();
  renderPlanCap();
}

let ACCOUNT_BUSY = false;

// A failed sign-in is told in full where it can be read, with what to check; the account chip
// goes back to what it showed.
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
  if (failed) {
    const noSignIn = /^the hub in use has no sign-in: (\S+)/.exec(failed);
    const text = noSignIn ? t('account.hub_no_signin', { hub: noSignIn[1] })
      : isUnreachableText(failed) ? t('account.signin_unreachable', { detail: failed }) : t('account.signin_failed', { detail: failed });
    pushNotices([text], { transfer: false });
    showToast(t('account.signin_failed_short'));
  }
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
  // One count, as `nilvo diagnostics status` reads it: the records stored in this profile's
  // files. Those of this run that are held in memory only (no profile key) are said apart.
  const stored = Number(summary.stored !== undefined ? summary.stored : summary.rows) || 0;
  const unsaved = Number(summary.unsaved) || 0;
  const line = $('set-diagnostics-summary');
  line.removeAttribute('data-i18n');
  let text;
  if (stored > 0) {
    const date = summary.oldest ? new Date(summary.oldest * 1000) : new Date();
    text = t('settings.diagnostics_summary', { n: stored, size: fmtBytes(summary.storedBytes !== undefined ? summary.storedBytes : summary.bytes),
      date: date.toLocaleDateString() });
  } else {
    text = t('settings.diagnostics_empty');
  }
  if (unsaved > 0) text += ' ' + t('settings.diagnostics_unsaved', { n: unsaved });
  line.textContent = text;
  $('set-diagnostics-clear').disabled = stored + unsaved === 0;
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
