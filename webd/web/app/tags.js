
// ---------------------------------------------------------------------------------------------
// Tags: identity, contacts, pins and the tag events (served after app.js as one script)
// ---------------------------------------------------------------------------------------------
//
// TAG is the page's one record of the account's @tag: its profile, contacts, pins and offers.
// The daemon owns the identity key and the pins; the page only reads them and asks for changes.
// Every tag, name and error text from the daemon or another user goes into the page as text.

const TAG = {
  me: null,
  contacts: [],
  contactsAt: 0,
  contactsLoading: false,
  pins: [],
  offers: { incoming: [], outgoing: [] },
  pendingOffer: null,
  sessionPeer: '',
  target: 'code',
  recipient: '',
  inboxUp: false,
};

const TAG_CONTACTS_TTL_MS = 60000;
const TAG_DEBOUNCE_MS = 400;

function tagSupported() { return !!(TAG.me && TAG.me.supported === true); }
function tagReady() { return tagSupported() && TAG.me.signedIn === true && TAG.me.claimed === true; }
function tabIsFront(name) {
  if (document.visibilityState === 'hidden') return false;
  const active = document.querySelector('.tab.active');
  return !!active && active.dataset.tab === name;
}

// A refused tag request in the page's language where the daemon names the kind of refusal
// (taken, rate limited, signed out, not offered by this server); any other reason as
// friendlyError gives it.
function tagRefusal(e) {
  const body = (e && e.body) || {};
  if (body.taken === true) return t('tag.taken');
  if (body.rateLimited === true) return t('tag.err_rate_limited');
  if (body.signedOut === true) return t('tag.err_signed_out');
  if (body.unsupported === true) return t('tag.err_unsupported');
  return friendlyError(e && e.message);
}

// A text field for a tag: no autocomplete or spell check, a placeholder from the catalog.
function tagInput(id, placeholderKey) {
  const input = el('input');
  input.type = 'text';
  input.id = id;
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.placeholder = t(placeholderKey);
  input.dataset.i18nPlaceholder = placeholderKey;
  return input;
}

// The chat workspace and the offers plug in here; until they are present these do nothing.
const TAG_HOOKS = {
  chat: { render() {}, onProfile() {}, onMessage() {}, onMessageDeleted() {}, open() {}, unreadTotal() { return 0; }, isMuted() { return false; } },
  offers: { refresh() {}, render() {}, onEvent() {}, fillDatalist() {}, wire() {} },
};
function tagChat(name, ...args) {
  try { return TAG_HOOKS.chat[name](...args); } catch (e) { console.error('nilvo: chat hook failed:', e); return undefined; }
}
function tagOffers(name, ...args) {
  try { return TAG_HOOKS.offers[name](...args); } catch (e) { console.error('nilvo: offer hook failed:', e); return undefined; }
}

// ---- reading the daemon's records ----

async function refreshTagMe() {
  try {
    const me = await getJSON('/api/tag/me');
    TAG.me = me && typeof me === 'object' && !Array.isArray(me) ? me : null;
  } catch (e) {
    TAG.me = null;
  }
  if (TAG.me) TAG.inboxUp = TAG.me.inboxUp === true;
  syncTagSurfaces();
  refreshTagPins();
  if (tagReady()) {
    tagOffers('refresh');
    refreshTagContacts(false);
  }
  tagChat('onProfile');
}

async function refreshTagContacts(force) {
  if (!tagReady()) {
    TAG.contacts = [];
    return;
  }
  if (!force && Date.now() - TAG.contactsAt < TAG_CONTACTS_TTL_MS) return;
  if (TAG.contacts.length === 0) TAG.contactsLoading = true;
  try {
    const r = await getJSON('/api/tag/contacts');
    TAG.contacts = r && Array.isArray(r.contacts) ? r.contacts : [];
    TAG.contactsAt = Date.now();
  } catch (e) { /* the last good list stays */ }
  TAG.contactsLoading = false;
  tagOffers('fillDatalist');
  tagChat('render');
}

async function refreshTagPins() {
  try {
    const r = await getJSON('/api/tag/pins');
    TAG.pins = r && Array.isArray(r.pins) ? r.pins : [];
  } catch (e) {
    TAG.pins = [];
  }
  tagOffers('fillDatalist');
  try { tagSettings.renderPins(); } catch (e) { /* the settings block is not there */ }
}

// ---- live tag events ----

function tagContactNotif(key, frame) {
  refreshTagContacts(true);
  if (frame.replay) return;
  const from = normalizeTagInput(frame.from);
  pushNotif(t(key, { tag: atTag(frame.from) }), '', 'contacts', () => {
    activateTab('contacts', true);
    if (from) tagChat('open', from);
  });
}

function handleTagEvent(frame) {
  if (!frame || typeof frame.event !== 'string') return;
  switch (frame.event) {
    case 'profile':
      refreshTagMe();
      break;
    case 'inbox':
      TAG.inboxUp = frame.up === true;
      if (TAG.inboxUp && TAG.me) TAG.me.serverCaps = Array.isArray(frame.caps) ? frame.caps : [];
      if (TAG.inboxUp) refreshTagMe();
      else {
        tagSettings.render();
        tagChat('render');
      }
      break;
    case 'message':
      tagChat('onMessage', frame);
      break;
    case 'messageDeleted':
      tagChat('onMessageDeleted', frame.from, frame.id);
      break;
    case 'offer':
    case 'offerAccepted':
    case 'offerDeclined':
    case 'offerCanceled':
      tagOffers('onEvent', frame);
      break;
    case 'contactRequest':
      tagContactNotif('chat.contact_request_notif', frame);
      break;
    case 'contactAccepted':
      tagContactNotif('chat.contact_accepted_notif', frame);
      break;
    default:
      break;
  }
  if (frame.error) pushNotices([String(frame.error)], { transfer: false });
}

// ---- surfaces and badges ----

function showTab(node, on) {
  if (!node) return;
  show(node, on);
  node.hidden = !on;
}

function syncTagSurfaces() {
  showTab($('tab-contacts'), tagSupported());
  tagOffers('render');
  tagChat('render');
  try { tagSettings.render(); } catch (e) { console.error('nilvo: tag settings failed:', e); }
  syncTagBadges();
}

function syncTagBadges() {
  const contacts = $('tab-contacts-badge');
  const unread = Number(tagChat('unreadTotal')) || 0;
  if (contacts) {
    contacts.textContent = unread > 0 ? badgeText(unread) : '';
    show(contacts, unread > 0);
  }
  const incoming = TAG.offers.incoming.length;
  const recv = $('tab-client-badge');
  if (recv && incoming > 0) {
    recv.textContent = badgeText(incoming);
    show(recv, true);
  }
}

// ---- claim dialog ----

function tagVerdict(node, text, style) {
  node.textContent = text || '';
  node.classList.remove('ok', 'warn', 'muted');
  if (style) node.classList.add(style);
}

function openClaimModal() {
  if (document.querySelector('.modal-overlay.tag-claim')) return;
  const before = document.activeElement;
  const { overlay, dialog, heading } = modalShell(t('tag.claim_title'), 'tag-claim');
  const row = el('div', 'field-row');
  const input = tagInput('tag-claim-input', 'chat.add_placeholder');
  input.setAttribute('aria-labelledby', heading.id);
  row.append(el('span', 'code-lbl', '@'), input);
  const verdict = el('p', 'tag-verdict');
  verdict.setAttribute('role', 'status');
  const sugg = el('div', 'tag-suggestions');
  const actions = el('div', 'modal-actions');
  const later = el('button', 'choose', t('tag.later'));
  later.type = 'button';
  const claim = el('button', 'primary', t('tag.claim_cta'));
  claim.type = 'button';
  claim.disabled = true;
  actions.append(later, claim);
  dialog.append(el('p', 'modal-body', t('tag.claim_body')), row, verdict, sugg, actions);
  document.body.appendChild(overlay);
  document.body.classList.add('modal-open');

  let timer = null;
  let seq = 0;
  const isOpen = () => overlay.isConnected;
  const close = () => {
    clearTimeout(timer);
    overlay.remove();
    if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
    document.removeEventListener('keydown', onKey, true);
    if (before && before.isConnected && before.focus) before.focus();
  };
  function onKey(ev) {
    if (ev.key !== 'Escape' || !isOpen()) return;
    ev.preventDefault();
    ev.stopPropagation();
    close();
  }
  document.addEventListener('keydown', onKey, true);

  const showSuggestions = (list) => {
    sugg.textContent = '';
    const names = (Array.isArray(list) ? list : []).map(normalizeTagInput).filter(Boolean).slice(0, 6);
    if (names.length === 0) return;
    sugg.appendChild(el('span', 'tag-sugg-label', t('tag.suggestions_label')));
    for (const name of names) {
      const b = el('button', 'choose tag-sugg', atTag(name));
      b.type = 'button';
      b.addEventListener('click', () => {
        input.value = name;
        clearTimeout(timer);
        check();
      });
      sugg.appendChild(b);
    }
  };
  const check = async () => {
    claim.disabled = true;
    const tag = normalizeTagInput(input.value);
    if (!tag) {
      tagVerdict(verdict, input.value.trim() ? t('tag.format_hint') : '', input.value.trim() ? 'warn' : null);
      return;
    }
    tagVerdict(verdict, t('tag.checking'), 'muted');
    const mine = ++seq;
    try {
      const r = await getJSON('/api/tag/check?tag=' + encodeURIComponent(tag));
      if (mine !== seq || !isOpen()) return;
      if (r && r.available === true) {
        tagVerdict(verdict, t('tag.available'), 'ok');
        showSuggestions([]);
        claim.disabled = false;
      } else {
        tagVerdict(verdict, t('tag.taken'), 'warn');
        showSuggestions(r && r.suggestions);
      }
    } catch (e) {
      if (mine !== seq || !isOpen()) return;
      tagVerdict(verdict, tagRefusal(e), 'warn');
      showSuggestions(e.body && e.body.suggestions);
    }
  };
  input.addEventListener('input', () => {
    seq++;
    claim.disabled = true;
    clearTimeout(timer);
    timer = setTimeout(check, TAG_DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !claim.disabled) { ev.preventDefault(); claim.click(); }
  });
  later.addEventListener('click', close);
  claim.addEventListener('click', async () => {
    const tag = normalizeTagInput(input.value);
    if (!tag || claim.disabled) return;
    claim.disabled = true;
    try {
      const r = await postJSON('/api/tag/claim', { tag });
      showToast(t('tag.claimed_toast', { tag: atTag((r && r.tag) || tag) }));
      close();
      await refreshTagMe();
    } catch (e) {
      if (!isOpen()) return;
      const why = tagRefusal(e);
      tagVerdict(verdict, t('tag.claim_error', { error: why }), 'warn');
      showSuggestions(e.body && e.body.suggestions);
      claim.disabled = false;
    }
  });
  input.focus();
  getJSON('/api/tag/suggest?base=').then((r) => {
    if (isOpen() && !sugg.childElementCount) showSuggestions(r && r.suggestions);
  }).catch(() => { /* no suggestions */ });
}

// ---- Settings ▸ Profile ▸ nilvotag ----

function tagDay(secs) {
  const n = Number(secs);
  if (!(n > 0)) return '';
  try { return new Date(n * 1000).toLocaleDateString(I18N.code || undefined); } catch (e) { return new Date(n * 1000).toLocaleDateString(); }
}

const tagSettings = {
  busy: false,
  built: false,

  // The block's fixed elements, made once inside #tag-set.
  build() {
    const box = $('tag-set');
    if (!box || this.built) return !!box;
    box.classList.add('hidden');
    box.append(el('h3', 'tag-set-head', t('tag.settings_group')));
    const current = el('p', 'tag-set-current');
    current.id = 'tag-set-current';
    const claim = el('button', 'choose hidden', t('tag.choose_menu'));
    claim.type = 'button';
    claim.id = 'tag-set-claim';
    const toggle = el('div', 'route-toggle tag-set-toggle');
    toggle.id = 'tag-set-toggle';
    const sw = el('span', 'rt-switch');
    sw.id = 'tag-set-switch';
    sw.setAttribute('role', 'switch');
    sw.tabIndex = 0;
    sw.appendChild(el('span', 'rt-knob'));
    const label = el('span', 'rt-side tag-set-label', t('tag.settings_enable'));
    label.id = 'tag-set-label';
    sw.setAttribute('aria-labelledby', label.id);
    toggle.append(sw, label);
    const hint = el('p', 'adv-hint tag-set-hint', t('tag.settings_enable_hint'));
    const inbox = el('p', 'adv-hint tag-set-inbox hidden', t('tag.inbox_offline'));
    inbox.id = 'tag-set-inbox';
    const pinsHead = el('h4', 'tag-pins-head', t('tag.pins_group'));
    pinsHead.id = 'tag-pins-head';
    const pinsHint = el('p', 'adv-hint', t('tag.pins_hint'));
    pinsHint.id = 'tag-pins-hint';
    const pins = el('div', 'tag-pins');
    pins.id = 'tag-pins';
    box.append(current, claim, toggle, hint, inbox, pinsHead, pinsHint, pins);
    this.built = true;
    return true;
  },

  wire() {
    if (!this.build()) return;
    $('tag-set-claim').addEventListener('click', () => openClaimModal());
    const sw = $('tag-set-switch');
    sw.addEventListener('click', () => this.toggle());
    sw.addEventListener('keydown', (ev) => {
      if (ev.key === ' ' || ev.key === 'Enter') { ev.preventDefault(); this.toggle(); }
    });
    $('tag-set-label').addEventListener('click', () => this.toggle());
    this.render();
  },

  isOn() { return !!(TAG.me && TAG.me.enabled === true && TAG.me.localEnabled === true); },

  async toggle() {
    if (this.busy || !TAG.me) return;
    const on = !this.isOn();
    TAG.me.enabled = on;
    TAG.me.localEnabled = on;
    if (!on) TAG.inboxUp = false;
    this.busy = true;
    this.render();
    try {
      const r = await postJSON('/api/tag/settings', { enabled: on });
      if (TAG.me && r) {
        if (typeof r.enabled === 'boolean') TAG.me.enabled = r.enabled;
        if (typeof r.localEnabled === 'boolean') TAG.me.localEnabled = r.localEnabled;
      }
      this.busy = false;
      this.render();
    } catch (e) {
      this.busy = false;
      pushNotices([tagRefusal(e)], { transfer: false });
      this.render();
      await refreshTagMe();
    }
  },

  render() {
    if (!this.build()) return;
    const box = $('tag-set');
    show(box, tagSupported());
    if (!tagSupported()) return;
    const me = TAG.me;
    const current = $('tag-set-current');
    current.textContent = me.tag ? t('tag.settings_current', { tag: atTag(me.tag) }) : t('tag.settings_unclaimed');
    current.classList.toggle('muted', !me.tag);
    show($('tag-set-claim'), !me.tag && me.signedIn === true && me.loaded === true);
    const on = this.isOn();
    $('tag-set-toggle').classList.toggle('rt-on', on);
    const sw = $('tag-set-switch');
    sw.setAttribute('aria-checked', on ? 'true' : 'false');
    if (this.busy) sw.setAttribute('aria-busy', 'true');
    else sw.removeAttribute('aria-busy');
    show($('tag-set-inbox'), !!me.tag && on && !TAG.inboxUp);
    this.renderPins();
  },

  renderPins() {
    const list = $('tag-pins');
    if (!list) return;
    list.textContent = '';
    const pins = TAG.pins.filter((p) => p && p.tag);
    if (pins.length === 0) {
      list.appendChild(el('p', 'tag-pins-empty muted', t('tag.pins_empty')));
      return;
    }
    for (const pin of pins) {
      const tag = atTag(pin.tag);
      const row = el('div', 'tag-pin-row');
      const info = el('div', 'tag-pin-info');
      const top = el('div', 'tag-pin-top');
      top.append(el('span', 'tag-pin-name', tag),
        el('span', 'tag-pin-state ' + (pin.verified ? 'ok' : 'warn'), t(pin.verified ? 'tag.pins_verified' : 'tag.pins_unverified')));
      const meta = [];
      if (Number(pin.firstSeen) > 0) meta.push(t('tag.pins_first_seen', { date: tagDay(pin.firstSeen) }));
      if (pin.verified && Number(pin.lastVerified) > 0) meta.push(t('tag.pins_last_verified', { date: tagDay(pin.lastVerified) }));
      info.append(top, el('div', 'tag-pin-meta', meta.join(' · ')));
      const acts = el('div', 'tag-pin-acts');
      const forget = el('button', 'choose', t('tag.pins_forget'));
      forget.type = 'button';
      forget.addEventListener('click', () => this.forget(pin.tag));
      acts.appendChild(forget);
      row.append(info, acts);
      list.appendChild(row);
    }
  },

  async forget(bare) {
    const tag = atTag(bare);
    const yes = await confirmModal(t('tag.pins_forget_title', { tag }), t('tag.pins_forget_body', { tag }), t('tag.pins_forget'));
    if (!yes) return;
    try {
      await delJSON('/api/tag/pins/' + encodeURIComponent(bare));
      showToast(t('tag.pins_forgotten', { tag }));
    } catch (e) {
      pushNotices([t('tag.pins_forget_failed', { tag, error: tagRefusal(e) })], { transfer: false });
    }
    await refreshTagPins();
  },

  onShow() {
    refreshTagMe();
  },

  retranslate() {
    const box = $('tag-set');
    if (!box || !this.built) return;
    const fixed = [['.tag-set-head', 'tag.settings_group'], ['#tag-set-claim', 'tag.choose_menu'],
      ['#tag-set-label', 'tag.settings_enable'], ['.tag-set-hint', 'tag.settings_enable_hint'],
      ['#tag-set-inbox', 'tag.inbox_offline'], ['#tag-pins-head', 'tag.pins_group'], ['#tag-pins-hint', 'tag.pins_hint']];
    for (const [sel, key] of fixed) {
      const node = box.querySelector(sel);
      if (node) node.textContent = t(key);
    }
    this.render();
  },
};

// ---- boot ----

function wireTag() {
  onTagFrame(handleTagEvent);
  tagOffers('wire');
  refreshTagMe();
}

addInitStep('tag', wireTag);
addInitStep('tag-settings', () => {
  tagSettings.wire();
  registerView('tag-settings', { onShow: () => tagSettings.onShow() });
  addRerender(() => tagSettings.retranslate());
});
