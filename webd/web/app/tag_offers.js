
// ---------------------------------------------------------------------------------------------
// Tag offers: the "@tag" destination of the Send view, the page's own offer, incoming offers
// ---------------------------------------------------------------------------------------------
//
// An offer names files for a @tag; the recipient's daemon joins the offer's room by itself once
// the offer is accepted, and the sender's daemon hosts it. The page names offers by id only:
// no room or rendezvous token ever reaches it.

const OFFER_UI = { seq: 0, timer: null, built: false, lastText: '', expiryTimer: null };
const OFFER_OPEN_STATES = ['created', 'delivered'];

// "a.txt, b.txt, c.txt, …  (1.2 MB)"; each name is a bidirectional isolate, so a name holding
// a direction override cannot reorder the names and the size after it.
function offerSummary(files, totalBytes) {
  const list = Array.isArray(files) ? files : [];
  let text = list.slice(0, 3).map((f) => '\u2068' + String((f && f.n) || '') + '\u2069').join(', ');
  if (list.length > 3) text += ', …';
  if (Number(totalBytes) > 0) text += '  (' + fmtBytes(Number(totalBytes)) + ')';
  return text;
}

// The Send view's pills, recipient row and waiting box, made once before the code row.
function buildOfferSurfaces() {
  if (OFFER_UI.built) return;
  const codeRow = $('send-code-row');
  if (!codeRow) return;
  const pills = el('div', 'pivot-tabs send-target hidden');
  pills.id = 'send-target';
  pills.setAttribute('role', 'group');
  for (const [id, key] of [['send-target-code', 'offer.target_code'], ['send-target-tag', 'offer.target_tag']]) {
    const b = el('button', 'pivot-tab', t(key));
    b.type = 'button';
    b.id = id;
    b.dataset.i18n = key;
    pills.appendChild(b);
  }
  const row = el('div', 'send-tag-row hidden');
  row.id = 'send-tag-row';
  const input = tagInput('send-tag-input', 'contacts.search_hint');
  input.setAttribute('list', 'send-tag-list');
  input.setAttribute('aria-label', t('offer.target_tag'));
  input.dataset.i18nAriaLabel = 'offer.target_tag';
  const list = el('datalist');
  list.id = 'send-tag-list';
  const verdict = el('p', 'tag-verdict');
  verdict.id = 'send-tag-verdict';
  verdict.setAttribute('role', 'status');
  verdict.setAttribute('aria-live', 'polite');
  row.append(input, list, verdict);
  const waiting = el('div', 'boxed send-offer-waiting hidden');
  waiting.id = 'send-offer-waiting';
  const text = el('p', 'send-offer-waiting-text');
  text.id = 'send-offer-waiting-text';
  const note = el('p', 'adv-hint', t('offer.keep_open_note'));
  note.dataset.i18n = 'offer.keep_open_note';
  const cancel = el('button', 'choose', t('offer.cancel'));
  cancel.type = 'button';
  cancel.id = 'send-offer-cancel';
  cancel.dataset.i18n = 'offer.cancel';
  waiting.append(text, note, cancel);
  const unstaged = el('div', 'send-offer-unstaged hidden');
  unstaged.id = 'send-offer-unstaged';
  unstaged.setAttribute('role', 'status');
  codeRow.before(pills, row, waiting, unstaged);
  const recv = $('recv-offers');
  if (recv) {
    recv.classList.add('recv-offers', 'hidden');
    recv.setAttribute('aria-live', 'polite');
    const head = el('h3', 'recv-offers-head');
    head.id = 'recv-offers-head';
    const ul = el('ul', 'recv-offers-list');
    ul.id = 'recv-offers-list';
    recv.append(head, ul);
  }
  OFFER_UI.built = true;
}

// ---- reading and events ----

async function refreshTagOffers() {
  if (!tagReady()) {
    TAG.offers = { incoming: [], outgoing: [] };
    renderTagOffers();
    return;
  }
  try {
    const r = await getJSON('/api/tag/offers');
    TAG.offers = {
      incoming: r && Array.isArray(r.incoming) ? r.incoming : [],
      outgoing: r && Array.isArray(r.outgoing) ? r.outgoing : [],
    };
    reconcilePendingOffer();
  } catch (e) { /* the last good lists stay */ }
  renderTagOffers();
  renderOfferWaiting();
  tagChat('render');
}

// The page's own offer against the daemon's outgoing list: an offer that left the list after its
// expiry time expired; after a reload the page takes up the offer the daemon still holds; an
// offer the daemon can no longer serve (it restarted) is shown with a Cancel action instead.
function reconcilePendingOffer() {
  const out = TAG.offers.outgoing;
  const own = TAG.pendingOffer;
  const listed = own && out.find((o) => String(o.id) === own.id);
  if (own && !listed && own.expiresAt > 0 && Date.now() / 1000 >= own.expiresAt) {
    TAG.pendingOffer = null;
    pushNotices([t('offer.expired', { tag: atTag(own.to) })], { transfer: false });
  }
  if (listed && listed.staged === false) TAG.pendingOffer = null;
  if (!TAG.pendingOffer) {
    const held = out.find((o) => o && o.staged !== false && OFFER_OPEN_STATES.includes(o.state));
    if (held) {
      TAG.pendingOffer = { id: String(held.id), to: normalizeTagInput(held.to) || String(held.to || ''), files: [], totalBytes: Number(held.totalBytes) || 0, expiresAt: Number(held.expiresAt) || 0 };
      armOfferExpiry();
    }
  }
  updateCtas();
}

// One more read just after the own offer's expiry time, so its end is told without an event.
function armOfferExpiry() {
  clearTimeout(OFFER_UI.expiryTimer);
  const p = TAG.pendingOffer;
  if (!p || !(p.expiresAt > 0)) return;
  const wait = Math.min(2147483000, Math.max(0, p.expiresAt * 1000 - Date.now()) + 1500);
  OFFER_UI.expiryTimer = setTimeout(refreshTagOffers, wait);
}

function notifyTagOffer(frame) {
  if (frame.replay || !frame.from) return;
  if (tagChat('isMuted', normalizeTagInput(frame.from))) return;
  if (tabIsFront('client')) return;
  pushNotif(t('notif.offer', { tag: atTag(frame.from) }), offerSummary(frame.files, frame.totalBytes), 'client');
}

function onOfferAccepted(frame) {
  const own = TAG.pendingOffer && TAG.pendingOffer.id === frame.id;
  if (own) {
    TAG.sessionPeer = TAG.pendingOffer.to;
    TAG.pendingOffer = null;
  } else if (frame.from) {
    TAG.sessionPeer = normalizeTagInput(frame.from) || String(frame.from);
  }
  renderOfferWaiting();
  refreshTagOffers();
  if (!frame.transferId) return;
  if (!SESSIONS.host) beginHostSession(frame.transferId, '', t('web.status_hosting'));
  updateCtas();
  syncLiveIndicators();
  if (!tabIsFront('host')) pushNotif(t('activity.sending'), atTag(frame.from || TAG.sessionPeer), 'host');
}

function onOfferEvent(frame) {
  const mine = TAG.pendingOffer && TAG.pendingOffer.id === frame.id;
  switch (frame.event) {
    case 'offer':
      refreshTagOffers();
      notifyTagOffer(frame);
      return;
    case 'offerAccepted':
      onOfferAccepted(frame);
      return;
    case 'offerDeclined':
      if (mine) TAG.pendingOffer = null;
      pushNotices([t('offer.declined_by', { tag: atTag(frame.from) })], { transfer: false });
      break;
    case 'offerCanceled':
      if (mine) TAG.pendingOffer = null;
      else if (frame.from) pushNotices([t('offer.canceled_by', { tag: atTag(frame.from) })], { transfer: false });
      break;
    default:
      return;
  }
  renderOfferWaiting();
  updateCtas();
  refreshTagOffers();
}

// ---- the Send view's destination ----

function setSendTarget(kind) {
  buildOfferSurfaces();
  TAG.target = kind === 'tag' && tagReady() ? 'tag' : 'code';
  const tagMode = TAG.target === 'tag';
  $('send-target-code').classList.toggle('active', !tagMode);
  $('send-target-tag').classList.toggle('active', tagMode);
  $('send-target-code').setAttribute('aria-pressed', String(!tagMode));
  $('send-target-tag').setAttribute('aria-pressed', String(tagMode));
  show($('send-tag-row'), tagMode);
  show($('send-code-row'), !tagMode);
  if (tagMode) fillTagDatalist();
  updateCtas();
}

function fillTagDatalist() {
  const list = $('send-tag-list');
  if (!list) return;
  list.textContent = '';
  const seen = new Set();
  for (const c of TAG.contacts) {
    const tag = normalizeTagInput(c && c.tag);
    if (!tag || c.state !== 'trusted' || seen.has(tag)) continue;
    seen.add(tag);
    const o = el('option');
    o.value = atTag(tag);
    list.appendChild(o);
  }
  const own = TAG.me && TAG.me.tag;
  let pinned = 0;
  for (const p of TAG.pins) {
    if (pinned >= 5) break;
    const tag = normalizeTagInput(p && p.tag);
    if (!tag || tag === own || seen.has(tag)) continue;
    seen.add(tag);
    pinned++;
    const o = el('option');
    o.value = atTag(tag);
    list.appendChild(o);
  }
}

function isTrustedContact(tag) {
  return TAG.contacts.some((c) => c && c.state === 'trusted' && normalizeTagInput(c.tag) === tag);
}

function recipientInput(ev) {
  // The change that follows typing (on leaving the field) names the text already resolved.
  const text = $('send-tag-input').value;
  if (ev && ev.type === 'change' && text === OFFER_UI.lastText) return;
  OFFER_UI.lastText = text;
  TAG.recipient = '';
  updateCtas();
  clearTimeout(OFFER_UI.timer);
  OFFER_UI.seq++;
  const verdict = $('send-tag-verdict');
  if (!$('send-tag-input').value.trim()) {
    tagVerdict(verdict, '', null);
    return;
  }
  tagVerdict(verdict, t('tag.checking'), 'muted');
  OFFER_UI.timer = setTimeout(resolveRecipient, TAG_DEBOUNCE_MS);
}

async function resolveRecipient() {
  const verdict = $('send-tag-verdict');
  const tag = normalizeTagInput($('send-tag-input').value);
  if (!tag) {
    tagVerdict(verdict, t('tag.format_hint'), 'warn');
    updateCtas();
    return;
  }
  const mine = ++OFFER_UI.seq;
  try {
    const r = await getJSON('/api/tag/resolve/' + encodeURIComponent(tag));
    if (mine !== OFFER_UI.seq) return;
    TAG.recipient = normalizeTagInput(r && r.tag) || tag;
    if (isTrustedContact(TAG.recipient)) tagVerdict(verdict, atTag(TAG.recipient), 'ok');
    else tagVerdict(verdict, t('contacts.not_contact_note'), 'warn');
  } catch (e) {
    if (mine !== OFFER_UI.seq) return;
    TAG.recipient = '';
    tagVerdict(verdict, e.status === 404 ? t('contacts.not_found') : tagRefusal(e), 'warn');
  }
  updateCtas();
}

// Called at the end of updateCtas: in "@tag" mode the main button offers instead of hosting.
function updateTagSendButtons() {
  if (TAG.target !== 'tag' || SESSIONS.host) return;
  $('send-button').disabled = SEND.basket.length === 0 || !TAG.recipient || !!TAG.pendingOffer;
  show($('send-copy-button'), false);
}

async function sendToTag() {
  if (!TAG.recipient || SEND.basket.length === 0) return;
  clearError($('send-error'));
  await createTagOffer(TAG.recipient, SEND.basket.map((b) => b.path), $('send-error'));
}

// ---- the page's own offer ----

async function createTagOffer(to, paths, errorLine) {
  if (TAG.pendingOffer) {
    pushNotices([t('chat.offer_pending_first')], { transfer: false });
    return null;
  }
  try {
    const r = await postJSON('/api/tag/offers', { to, paths });
    TAG.pendingOffer = {
      id: String(r.id), to: normalizeTagInput(r.to) || to,
      files: Array.isArray(r.files) ? r.files : [], totalBytes: Number(r.totalBytes) || 0,
      expiresAt: Number(r.expiresAt) || 0,
    };
    armOfferExpiry();
    if (Array.isArray(r.notices) && r.notices.length) pushNotices(r.notices.map(String));
    renderOfferWaiting();
    refreshTagOffers();
    tagChat('render');
    updateCtas();
    return r;
  } catch (e) {
    const msg = tagRefusal(e);
    if (errorLine) showError(errorLine, msg);
    else pushNotices([msg], { transfer: false });
    return null;
  }
}

async function cancelTagOffer(id) {
  try {
    await postJSON('/api/tag/offers/' + encodeURIComponent(id) + '/cancel', {});
  } catch (e) {
    pushNotices([tagRefusal(e)], { transfer: false });
  }
  if (TAG.pendingOffer && TAG.pendingOffer.id === id) TAG.pendingOffer = null;
  renderOfferWaiting();
  refreshTagOffers();
  tagChat('render');
  updateCtas();
}

function renderOfferWaiting() {
  const box = $('send-offer-waiting');
  if (!box) return;
  const p = TAG.pendingOffer;
  show(box, !!p);
  $('send-offer-waiting-text').textContent = p ? t('offer.waiting_for', { tag: atTag(p.to) }) : '';
  const stale = $('send-offer-unstaged');
  stale.textContent = '';
  const lost = TAG.offers.outgoing.filter((o) => o && o.staged === false && OFFER_OPEN_STATES.includes(o.state));
  for (const o of lost) {
    const row = el('div', 'boxed send-offer-lost');
    row.dataset.id = String(o.id);
    const cancel = el('button', 'choose', t('offer.cancel'));
    cancel.type = 'button';
    cancel.addEventListener('click', () => cancelTagOffer(String(o.id)));
    row.append(el('p', null, t('offer.unstaged', { tag: atTag(o.to) })), cancel);
    stale.appendChild(row);
  }
  show(stale, lost.length > 0);
}

// ---- incoming offers ----

function renderTagOffers() {
  buildOfferSurfaces();
  const box = $('recv-offers');
  if (!box) return;
  const list = TAG.offers.incoming;
  show(box, list.length > 0);
  $('recv-offers-head').textContent = t('offer.pending_notice', { n: list.length });
  const ul = $('recv-offers-list');
  ul.textContent = '';
  for (const offer of list) {
    const trusted = offer.verified === true || offer.isContact === true;
    const li = el('li', 'offer-row' + (trusted ? '' : ' untrusted'));
    li.dataset.id = String(offer.id);
    li.append(el('strong', 'offer-who', atTag(offer.from)), el('span', 'offer-files', offerSummary(offer.files, offer.totalBytes)));
    if (!trusted) li.appendChild(el('p', 'offer-warn', t('offer.unknown_sender')));
    const acts = el('div', 'offer-acts');
    const accept = el('button', 'primary compact', t('offer.accept'));
    accept.type = 'button';
    accept.addEventListener('click', () => acceptTagOffer(offer));
    const decline = el('button', 'choose', t('offer.decline'));
    decline.type = 'button';
    decline.addEventListener('click', () => declineTagOffer(offer.id));
    acts.append(accept, decline);
    li.appendChild(acts);
    ul.appendChild(li);
  }
  syncTagBadges();
}

async function acceptTagOffer(offer) {
  if (SESSIONS.client) {
    pushNotices([t('offer.busy_later')], { transfer: false });
    return;
  }
  const err = $('recv-error');
  clearError(err);
  let out = $('recv-out').value.trim();
  if (!out) {
    await pickReceiveFolder();
    out = $('recv-out').value.trim();
    if (!out) return;
  }
  try {
    const r = await postJSON('/api/tag/offers/' + encodeURIComponent(offer.id) + '/accept', { alsoTrust: offer.isContact === true, outDir: out });
    TAG.sessionPeer = normalizeTagInput((r && r.from) || offer.from) || String(offer.from || '');
    show($('recv-path'), false);
    $('file-list').textContent = '';
    beginClientSession(r.transferId, '');
    updateCtas();
    syncLiveIndicators();
  } catch (e) {
    showError(err, tagRefusal(e));
  }
  refreshTagOffers();
}

async function declineTagOffer(id) {
  try {
    await postJSON('/api/tag/offers/' + encodeURIComponent(id) + '/decline', {});
  } catch (e) {
    pushNotices([tagRefusal(e)], { transfer: false });
  }
  refreshTagOffers();
}

// ---- wiring ----

function renderOfferSurfaces() {
  buildOfferSurfaces();
  show($('send-target'), tagReady());
  setSendTarget(TAG.target);  // falls back to a code when the tag is gone
  renderOfferWaiting();
  renderTagOffers();
}

TAG_HOOKS.offers = {
  refresh: refreshTagOffers,
  render: renderOfferSurfaces,
  onEvent: onOfferEvent,
  fillDatalist: fillTagDatalist,
  wire() {
    buildOfferSurfaces();
    $('send-target-code').addEventListener('click', () => setSendTarget('code'));
    $('send-target-tag').addEventListener('click', () => setSendTarget('tag'));
    const input = $('send-tag-input');
    input.addEventListener('input', recipientInput);
    input.addEventListener('change', recipientInput);
    $('send-offer-cancel').addEventListener('click', () => { if (TAG.pendingOffer) cancelTagOffer(TAG.pendingOffer.id); });
    addRerender(() => { renderOfferWaiting(); renderTagOffers(); });
  },
};
