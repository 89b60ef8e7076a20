// ---------------------------------------------------------------------------------------------
// Both transfer pages: the route and compression switches, the SAS dialog, the unload guard,
// sessions taken up from the daemon's events, and the wiring of the two pages
// ---------------------------------------------------------------------------------------------

// ---- route switch and compression switch ----

function wireRouteToggle(id) {
  const box = $(id);
  const input = $(box.dataset.for);
  const internet = el('span', 'rt-side rt-internet', t('nav.route_internet'));
  internet.dataset.i18n = 'nav.route_internet';
  const sw = el('span', 'rt-switch');
  sw.setAttribute('role', 'switch');
  sw.tabIndex = 0;
  sw.dataset.i18nAriaLabel = 'nav.route_lan';
  sw.setAttribute('aria-label', t('nav.route_lan'));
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
  // ended, the wait ran out, another page answered). The focus goes back where the user was, or,
  // when that is gone (a button pressed and disabled since), to the session's own controls.
  const close = () => {
    if (answered) return false;
    answered = true;
    overlay.remove();
    SAS_OPEN.delete(ev.confirmId);
    dropSasNotif(ev.confirmId);
    if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
    const fallback = ev.role === 'sending' ? $('send-button') : $('recv-button');
    keepFocusNear(before && before !== document.body ? before : null, fallback);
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

// Leaving or reloading the page asks only when that loses something: the daemon runs the
// sessions and asks their security codes again of the next page, but dropped files still on
// their way to it from this page would be cut off.
function wireUnloadGuard() {
  window.addEventListener('beforeunload', (ev) => {
    if (!SEND.uploading) return undefined;
    ev.preventDefault();
    ev.returnValue = '';
    return '';
  });
}

// A page opened (or reloaded) while the daemon runs a transfer learns it from the transfer's
// replayed or live events: a sender or receiver frame of an unknown id, when this page has no
// session of that role, becomes the page's session, so it can be followed and stopped.
// A transfer that has ended (its final event replayed) is not taken up: a receiver's
// "disconnected" or "error", a host's "disconnected", or a host's "error" that is not a refused
// join waiting for its next try (the hosting could not start).
function endedEvent(ev) {
  if (ev.state === 'disconnected') return true;
  if (ev.state !== 'error') return false;
  return ev.role === 'receiver' || !(Number(ev.retryInMs) > 0);
}

function adoptSession(ev) {
  if (ENDED_TRANSFERS.has(String(ev.transferId))) return;
  if (ev.role !== 'sender' && ev.role !== 'receiver') return;
  if (endedEvent(ev)) {
    ENDED_TRANSFERS.add(String(ev.transferId));
    return;
  }
  if (ev.role === 'sender' && !SESSIONS.host) {
    if (ev.code) showCode(String(ev.code));
    beginHostSession(ev.transferId, ev.code ? String(ev.code) : '', t('web.status_hosting'), '', true);
  } else if (ev.role === 'receiver' && !SESSIONS.client) {
    const code = ev.code ? String(ev.code) : '';
    // The code field shows the code of the session it follows (a reload empties the field).
    if (code && !$('recv-code').value.trim()) $('recv-code').value = code;
    beginClientSession(ev.transferId, code);
  } else {
    return;
  }
  updateCtas();
  syncLiveIndicators();
}

// `node` had the focus and is gone from view (hidden, removed or disabled): the focus goes to
// `next` instead of falling to the page. A focus the user moved elsewhere meanwhile stays.
function focusIfLost(node, next) {
  const at = document.activeElement;
  const shown = (n) => n && document.body.contains(n) && !n.disabled && n.offsetParent !== null;
  if (at && at !== document.body && at !== node) return;
  if (shown(node)) { node.focus(); return; }
  if (shown(next)) next.focus();
}

// The daemon is gone ("down") or was started again ("restarted"): its sessions went with it. No
// session stays live on the page; the panels say that they ended, the receive list keeps what
// was saved, and open questions of the security code close.
function endSessionsWithDaemon(kind) {
  const text = t(kind === 'restarted' ? 'web.session_ended_restart' : 'web.session_ended_daemon');
  for (const close of Array.from(SAS_OPEN.values())) close();
  endHostShown(text);
  endClientShown(text);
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
  const pick = (kind) => async () => { const items = await nativePick(kind, $('send-error')); if (items) await addToBasket(items); };
  // The buttons of the empty drop zone and of the basket stand for each other: when the one used
  // goes (the basket appeared, or went), the focus moves to its counterpart, not to the page.
  const keepFocus = (fn, counterpart) => async (ev) => {
    ev.stopPropagation();
    const used = ev.currentTarget;
    await fn();
    focusIfLost(used, $(counterpart()));
  };
  for (const [id, other] of [['pick-files', 'pick-files-more'], ['pick-files-more', 'pick-files'], ['host-add-more', 'host-add-more']]) {
    $(id).addEventListener('click', keepFocus(pick('files'), () => other));
  }
  for (const [id, other] of [['pick-folder', 'pick-folder-more'], ['pick-folder-more', 'pick-folder']]) {
    $(id).addEventListener('click', keepFocus(pick('folders'), () => other));
  }
  $('dz-clear').addEventListener('click', keepFocus(clearBasket, () => (SEND.basket.length ? 'dz-clear' : 'pick-files')));
  const zone = $('dropzone');
  zone.addEventListener('click', (ev) => { if (!ev.target.closest('button, input')) pick('files')(); });
  zone.addEventListener('dragover', (ev) => { ev.preventDefault(); zone.classList.add('drag'); if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy'; });
  zone.addEventListener('dragleave', (ev) => { if (!zone.contains(ev.relatedTarget)) zone.classList.remove('drag'); });
  zone.addEventListener('drop', (ev) => { ev.preventDefault(); ev.stopPropagation(); zone.classList.remove('drag'); dropIntoBasket(ev.dataTransfer); });
  window.addEventListener('dragover', (ev) => ev.preventDefault());
  window.addEventListener('drop', (ev) => ev.preventDefault());
  $('recv-button').addEventListener('click', receiveClicked);
  // Enter in the code field receives, as the button next to it does (not a Disconnect).
  $('recv-code').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' || ev.isComposing || SESSIONS.client) return;
    ev.preventDefault();
    receiveClicked();
  });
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
  onDaemonLost(endSessionsWithDaemon);
  onProgressFrame(adoptSession);
  onProgressFrame(onHostEvent);
  onProgressFrame(onClientEvent);
  paintBasket();
  addRerender(() => { paintBasket(); renderClientFiles(); });
}

addInitStep('transfers', wireTransfers);
