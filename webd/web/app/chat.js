
// ---------------------------------------------------------------------------------------------
// Contacts tab: the chat workspace of the @tag feature
// ---------------------------------------------------------------------------------------------
//
// A side list of contacts (requests, trusted contacts, own pending requests), a request form and
// the conversation pane. Messages are text between mutual trusted contacts; files go as tag
// offers. Per-chat preferences live in the daemon's chat_prefs.json, shared with the desktop
// client (snake_case keys). Every body, tag and daemon text goes into the page as text.

const CHAT_PAGE = 50;
const CHAT_DELETED_CAP = 500;
const CHAT_PRESENCE_MS = 15000;

// One formatter per language and form: making one costs far more than using it, and a
// conversation formats a time and a day for every message it draws.
const CHAT_FORMATS = new Map();
function chatFormat(kind, options) {
  const key = kind + '|' + (I18N.code || '');
  let f = CHAT_FORMATS.get(key);
  if (!f) {
    try { f = new Intl.DateTimeFormat(I18N.code || undefined, options); } catch (e) { f = new Intl.DateTimeFormat(undefined, options); }
    CHAT_FORMATS.set(key, f);
  }
  return f;
}
function fmtChatTime(ts) {
  try { return chatFormat('time', { hour: '2-digit', minute: '2-digit' }).format(new Date(Number(ts) * 1000)); } catch (e) { return ''; }
}
function fmtChatDay(ts) {
  try { return chatFormat('day', {}).format(new Date(Number(ts) * 1000)); } catch (e) { return ''; }
}

const contacts = {
  convs: new Map(),
  prefs: {},
  prefsLoaded: false,
  selected: '',
  tmpCounter: 0,
  timer: null,
  archivedOpen: false,
  feedback: null,
  stick: false,
  onScreen: false,
  built: false,

  conv(peer) {
    let c = this.convs.get(peer);
    if (!c) {
      c = { msgs: [], draft: '', unread: 0, historyRequested: false, loading: false, oldestSeq: null, more: false, lastTs: 0, replyTo: null };
      this.convs.set(peer, c);
    }
    return c;
  },

  pref(peer) { return chatPref(this.prefs[peer]); },

  editPref(peer, change) {
    const p = this.pref(peer);
    change(p);
    this.prefs[peer] = p;
    postJSON('/api/tag/chat-prefs', { chats: { [peer]: p } }).catch(() => { /* comfort state */ });
  },

  async loadPrefs() {
    if (this.prefsLoaded) return;
    this.prefsLoaded = true;
    try {
      const r = await getJSON('/api/tag/chat-prefs');
      this.prefs = r && r.chats && typeof r.chats === 'object' ? r.chats : {};
    } catch (e) {
      this.prefs = {};
    }
    this.render();
  },

  isMuted(peer) { return this.pref(peer).muted; },
  unreadTotal() {
    let n = 0;
    for (const [peer, c] of this.convs) if (!this.isMuted(peer)) n += c.unread;
    return n;
  },
  contact(peer) { return TAG.contacts.find((c) => normalizeTagInput(c && c.tag) === peer) || null; },
  trusted(peer) { const c = this.contact(peer); return !!c && c.state === 'trusted'; },

  // ---- history ----

  merge(peer, page) { mergeHistory(this.conv(peer), this.pref(peer), page, CHAT_PAGE); },

  async loadHistory(peer, before) {
    const c = this.conv(peer);
    c.loading = true;
    this.render();
    let q = '/api/tag/messages?peer=' + encodeURIComponent(peer) + '&limit=' + CHAT_PAGE;
    if (before !== undefined && before !== null) q += '&before=' + encodeURIComponent(before);
    try {
      const r = await getJSON(q);
      this.merge(peer, r && Array.isArray(r.messages) ? r.messages : []);
    } catch (e) {
      c.loading = false;
      c.historyRequested = false;
      pushNotices([tagRefusal(e)], { transfer: false });
    }
    this.render();
  },

  // ---- messages ----

  viewing(peer) { return this.onScreen && this.selected === peer && tabIsFront('contacts'); },

  onMessageEvent(frame) {
    const peer = normalizeTagInput(frame && frame.from);
    if (!peer || typeof frame.body !== 'string' || !frame.body) return;
    const p = this.pref(peer);
    const id = String(frame.id || '');
    const ts = Number(frame.ts) || 0;
    if (id && p.deleted.includes(id)) return;
    if (frame.replay && ts > 0 && ts <= p.cleared_ts) return;
    const c = this.conv(peer);
    if (id && c.msgs.some((m) => m.id === id)) return;
    const viewing = this.viewing(peer);
    c.msgs.push({ id: id || 'live-' + (++this.tmpCounter), seq: 0, out: false, body: frame.body, ts, pending: false, failed: false });
    c.lastTs = Math.max(c.lastTs, ts);
    if (viewing) this.stick = true;
    else c.unread++;
    this.render();
    syncTagBadges();
    if (frame.replay || viewing || p.muted) return;
    const points = Array.from(frame.body);
    const body = points.length > 80 ? points.slice(0, 80).join('') + '…' : frame.body;
    pushNotif(t('chat.message_notif', { tag: atTag(peer) }), body, 'contacts', () => this.open(peer));
  },

  onMessageDeleted(from, id) {
    const peer = normalizeTagInput(from);
    if (!peer || !id) return;
    const c = this.conv(peer);
    c.msgs = c.msgs.filter((m) => m.id !== String(id));
    if (c.replyTo && c.replyTo[0] === String(id)) c.replyTo = null;
    if (this.pref(peer).pinned_msg_id === String(id)) this.editPref(peer, (p) => { p.pinned_msg_id = ''; p.pinned_msg_body = ''; });
    this.render();
  },

  async queueSend(peer, body) {
    const c = this.conv(peer);
    const msg = { id: 'tmp-' + (++this.tmpCounter), seq: 0, out: true, body, ts: Math.floor(Date.now() / 1000), pending: true, failed: false };
    c.msgs.push(msg);
    c.lastTs = Math.max(c.lastTs, msg.ts);
    this.stick = true;
    this.render();
    try {
      const r = await postJSON('/api/tag/messages', { to: peer, body });
      if (r && r.id !== undefined && r.id !== null) msg.id = String(r.id);
      if (r && Number(r.ts) > 0) msg.ts = Number(r.ts);
      msg.pending = false;
      c.lastTs = Math.max(c.lastTs, msg.ts);
    } catch (e) {
      msg.pending = false;
      msg.failed = true;
      pushNotices([t('chat.send_failed', { err: tagRefusal(e) })], { transfer: false });
    }
    this.render();
  },

  sendInput() {
    const peer = this.selected;
    const input = $('chat-input');
    let text = input.value.trim();
    if (!peer || !text) return;
    const c = this.conv(peer);
    if (c.replyTo) {
      text = '> ' + c.replyTo[1] + '\n' + text;
      c.replyTo = null;
    }
    input.value = '';
    c.draft = '';
    this.queueSend(peer, text);
    input.focus();
  },

  removeLocal(peer, msg) {
    const c = this.conv(peer);
    c.msgs = c.msgs.filter((m) => m !== msg);
    if (c.replyTo && c.replyTo[0] === msg.id) c.replyTo = null;
  },

  deleteDialog(peer) {
    return new Promise((resolve) => {
      const before = document.activeElement;
      const { overlay, dialog } = modalShell(t('chat.delete_title'), 'chat-delete');
      const label = el('label', 'checkbox');
      const box = el('input');
      box.type = 'checkbox';
      box.checked = true;
      label.append(box, document.createTextNode(' ' + t('chat.delete_for_peer', { tag: atTag(peer) })));
      const actions = el('div', 'modal-actions');
      const cancel = el('button', 'choose', t('common.cancel'));
      cancel.type = 'button';
      const del = el('button', 'primary modal-danger', t('chat.delete_message'));
      del.type = 'button';
      actions.append(cancel, del);
      dialog.append(label, actions);
      document.body.appendChild(overlay);
      document.body.classList.add('modal-open');
      const done = (answer) => {
        overlay.remove();
        if (!document.querySelector('.modal-overlay')) document.body.classList.remove('modal-open');
        if (before && before.isConnected && before.focus) before.focus();
        resolve(answer);
      };
      cancel.addEventListener('click', () => done(null));
      del.addEventListener('click', () => done({ forPeer: box.checked }));
      overlay.addEventListener('keydown', (ev) => {
        if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); done(null); return; }
        trapFocus(ev, [box, cancel, del]);
      });
      cancel.focus();
    });
  },

  async deleteMessage(peer, msg) {
    if (msg.id.startsWith('tmp-')) {
      this.removeLocal(peer, msg);
      this.render();
      return;
    }
    const answer = await this.deleteDialog(peer);
    if (!answer) return;
    this.removeLocal(peer, msg);
    this.render();
    if (answer.forPeer) {
      try {
        await postJSON('/api/tag/messages/' + encodeURIComponent(msg.id) + '/delete', {});
      } catch (e) {
        pushNotices([t('chat.delete_failed', { err: tagRefusal(e) })], { transfer: false });
        await this.loadHistory(peer);
      }
    } else {
      this.editPref(peer, (p) => {
        p.deleted.push(msg.id);
        if (p.deleted.length > CHAT_DELETED_CAP) p.deleted = p.deleted.slice(p.deleted.length - CHAT_DELETED_CAP);
      });
    }
  },

  messageMenu(anchor, peer, msg, at) {
    const items = [
      [t('chat.reply'), () => { this.conv(peer).replyTo = [msg.id, previewLine(msg.body, 60)]; this.render(); $('chat-input').focus(); }],
      [t('chat.pin_message'), () => { this.editPref(peer, (p) => { p.pinned_msg_id = msg.id; p.pinned_msg_body = previewLine(msg.body, 120); }); this.render(); }],
      [t('chat.copy_text'), () => { navigator.clipboard.writeText(msg.body).then(() => showToast(t('common.copied')), () => {}); }],
    ];
    const others = TAG.contacts.filter((c) => c && c.state === 'trusted' && normalizeTagInput(c.tag) && normalizeTagInput(c.tag) !== peer);
    if (others.length) {
      items.push([t('chat.forward'), () => {
        const author = msg.out ? ((TAG.me && TAG.me.tag) || '') : peer;
        const text = '> ↪ @' + author + '\n' + splitQuote(msg.body).rest;
        openRowMenu(anchor, others.map((c) => [atTag(c.tag), () => { const to = normalizeTagInput(c.tag); this.queueSend(to, text); this.select(to); }]), { at });
      }]);
    }
    items.push([t('chat.delete_message'), () => this.deleteMessage(peer, msg), true]);
    openRowMenu(anchor, items, { at });
  },

  // ---- chats and contacts ----

  clearHistory(peer) {
    const c = this.conv(peer);
    let seq = 0;
    let ts = 0;
    for (const m of c.msgs) { seq = Math.max(seq, m.seq); ts = Math.max(ts, m.ts); }
    const when = Math.max(Math.floor(Date.now() / 1000), ts);
    this.editPref(peer, (p) => {
      p.cleared_seq = Math.max(p.cleared_seq, seq);
      p.cleared_ts = Math.max(p.cleared_ts, when);
      p.pinned_msg_id = '';
      p.pinned_msg_body = '';
    });
    Object.assign(c, { msgs: [], unread: 0, more: false, oldestSeq: null, replyTo: null, historyRequested: true, loading: false });
  },

  deleteChat(peer) {
    this.clearHistory(peer);
    this.editPref(peer, (p) => { p.pinned = false; p.archived = false; p.muted = false; });
    if (this.selected === peer) this.selected = '';
  },

  chatMenuItems(peer) {
    const p = this.pref(peer);
    const after = (fn) => () => { fn(); this.render(); syncTagBadges(); };
    return [
      [t(p.pinned ? 'chat.unpin_chat' : 'chat.pin_chat'), after(() => this.editPref(peer, (x) => { x.pinned = !x.pinned; }))],
      [t(p.archived ? 'chat.unarchive' : 'chat.archive'), after(() => this.editPref(peer, (x) => { x.archived = !x.archived; if (x.archived) x.pinned = false; }))],
      [t(p.muted ? 'chat.unmute' : 'chat.mute'), after(() => this.editPref(peer, (x) => { x.muted = !x.muted; }))],
      [t('chat.clear_history'), after(() => this.clearHistory(peer))],
      [t('chat.delete_chat'), after(() => this.deleteChat(peer)), true],
    ];
  },

  async contactOp(verb, peer) {
    try {
      await postJSON('/api/tag/contacts/' + verb, { tag: peer });
    } catch (e) {
      pushNotices([atTag(peer) + ': ' + tagRefusal(e)], { transfer: false });
    }
    await refreshTagContacts(true);
  },

  async removeContact(peer) {
    if (!(await confirmModal(t('chat.remove'), atTag(peer), t('chat.remove')))) return;
    try {
      await delJSON('/api/tag/contacts/' + encodeURIComponent(peer));
      if (this.selected === peer) this.selected = '';
    } catch (e) {
      pushNotices([atTag(peer) + ': ' + tagRefusal(e)], { transfer: false });
    }
    await refreshTagContacts(true);
  },

  addContact() {
    const input = $('chat-add-input');
    const raw = input.value.trim();
    if (!raw) return;
    const peer = normalizeTagInput(raw);
    if (!peer) {
      this.feedback = { text: t('tag.format_hint'), error: true };
      this.renderList();
      return;
    }
    this.feedback = { text: t('chat.add_sent', { tag: atTag(peer) }), error: false };
    input.value = '';
    this.renderList();
    this.contactOp('request', peer);
  },

  select(peer) {
    this.selected = peer;
    this.stick = true;
    const c = this.conv(peer);
    c.unread = 0;
    this.render();
    syncTagBadges();
    if (!c.historyRequested && !c.loading) this.loadHistory(peer);
  },

  open(peer) {
    activateTab('contacts', true);
    this.select(peer);
  },

  async attach() {
    const peer = this.selected;
    if (!peer) return;
    const items = await nativePick('files', $('chat-add-feedback'));
    if (!items || items.length === 0) return;
    this.feedback = null;
    await createTagOffer(peer, items.map((i) => i.path));
    this.render();
  },

  // ---- markup ----

  build() {
    if (this.built) return !!$('chat-layout');
    const card = $('contacts-card');
    if (!card) return false;
    const mk = (tag, id, cls, text) => { const n = el(tag, cls, text); if (id) n.id = id; return n; };
    const gate = mk('div', 'chat-gate', 'chat-gate boxed hidden');
    const gateText = mk('p', 'chat-gate-text', null);
    const gateCta = mk('button', 'chat-gate-cta', 'primary');
    gateCta.type = 'button';
    gate.append(gateText, gateCta);
    const layout = mk('div', 'chat-layout', 'chat-layout hidden');
    const side = mk('div', null, 'chat-side');
    const add = mk('div', null, 'chat-add');
    const addInput = tagInput('chat-add-input', 'chat.add_placeholder');
    const addBtn = mk('button', 'chat-add-btn', 'choose', '+');
    addBtn.type = 'button';
    addBtn.title = t('chat.add_button');
    addBtn.setAttribute('aria-label', t('chat.add_button'));
    addBtn.dataset.i18nTitle = 'chat.add_button';
    addBtn.dataset.i18nAriaLabel = 'chat.add_button';
    add.append(addInput, addBtn);
    side.append(add, mk('p', 'chat-add-feedback', 'chat-add-feedback hidden'), mk('div', 'chat-list', 'chat-list'));
    const pane = mk('div', null, 'chat-pane');
    const empty = mk('p', 'chat-empty', 'chat-empty muted', t('chat.no_selection'));
    empty.dataset.i18n = 'chat.no_selection';
    const conv = mk('div', 'chat-conv', 'chat-conv hidden');
    const head = mk('div', null, 'chat-head');
    const who = mk('div', null, 'chat-who');
    who.append(mk('strong', 'chat-peer', 'chat-peer'), mk('span', 'chat-presence', 'chat-presence'));
    const attach = mk('button', 'chat-attach', 'choose', t('chat.attach'));
    attach.type = 'button';
    attach.dataset.i18n = 'chat.attach';
    const menu = mk('button', 'chat-menu', 'choose chat-menu', '⋮');
    menu.type = 'button';
    menu.setAttribute('aria-haspopup', 'menu');
    head.append(who, attach, menu);
    const pinned = mk('div', 'chat-pinned', 'chat-pinned hidden');
    const pinClear = mk('button', 'chat-pin-clear', 'st-close', '✕');
    pinClear.type = 'button';
    pinned.append(el('span', null, '📌'), mk('span', 'chat-pin-body', 'chat-pin-body'), pinClear);
    const reply = mk('div', 'chat-reply', 'chat-reply hidden');
    const replyClear = mk('button', 'chat-reply-clear', 'st-close', '✕');
    replyClear.type = 'button';
    reply.append(mk('span', 'chat-reply-text', 'chat-reply-text'), replyClear);
    const row = mk('div', 'chat-input-row', 'chat-input-row');
    const input = mk('input', 'chat-input', null);
    input.type = 'text';
    input.autocomplete = 'off';
    input.placeholder = t('chat.input_placeholder');
    input.dataset.i18nPlaceholder = 'chat.input_placeholder';
    const send = mk('button', 'chat-send', 'primary', t('chat.send'));
    send.type = 'button';
    send.dataset.i18n = 'chat.send';
    row.append(input, send);
    conv.append(head, pinned, mk('div', 'chat-msgs', 'chat-msgs'), mk('div', 'chat-cards', 'chat-cards'), reply, row, mk('p', 'chat-note', 'chat-note adv-hint hidden'));
    pane.append(empty, conv);
    layout.append(side, pane);
    card.append(gate, layout);
    this.built = true;
    return true;
  },

  wire() {
    if (!this.build()) return;
    $('chat-gate-cta').addEventListener('click', () => {
      if (TAG.me && TAG.me.signedIn && !TAG.me.claimed) openClaimModal();
      else { activateTab('settings', true); showSettingsSection('profile'); }
    });
    $('chat-add-btn').addEventListener('click', () => this.addContact());
    $('chat-add-input').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); this.addContact(); } });
    $('chat-send').addEventListener('click', () => this.sendInput());
    const input = $('chat-input');
    input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); this.sendInput(); } });
    input.addEventListener('input', () => { if (this.selected) this.conv(this.selected).draft = input.value; });
    $('chat-attach').addEventListener('click', () => this.attach());
    $('chat-pin-clear').addEventListener('click', () => { if (this.selected) { this.editPref(this.selected, (p) => { p.pinned_msg_id = ''; p.pinned_msg_body = ''; }); this.render(); } });
    $('chat-reply-clear').addEventListener('click', () => { if (this.selected) { this.conv(this.selected).replyTo = null; this.render(); } });
    const menu = $('chat-menu');
    menu.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (MENU.node && MENU.owner === 'chat-menu') { closeRowMenu(); return; }
      const peer = this.selected;
      if (!peer) return;
      const items = this.trusted(peer) ? this.chatMenuItems(peer) : [];
      items.push([t('chat.remove'), () => this.removeContact(peer), true]);
      openRowMenu(menu, items);
    });
    registerView('contacts', { onShow: () => this.onShow(), onHide: () => this.onHide() });
    addRerender(() => this.render());
    this.render();
  },

  onShow() {
    this.onScreen = true;
    this.loadPrefs();
    refreshTagMe();
    refreshTagContacts(true);
    clearInterval(this.timer);
    this.timer = setInterval(() => refreshTagContacts(true), CHAT_PRESENCE_MS);
    if (this.selected) this.conv(this.selected).unread = 0;
    syncTagBadges();
    this.render();
  },

  onHide() {
    this.onScreen = false;
    clearInterval(this.timer);
    this.timer = null;
  },

  onProfile() {
    if (!TAG.me || TAG.me.signedIn !== true) {
      this.convs.clear();
      this.selected = '';
      this.prefs = {};
      this.prefsLoaded = false;
    } else if (this.onScreen) {
      this.loadPrefs();
    }
    this.render();
    syncTagBadges();
  },

  // ---- rendering ----

  render() {
    if (!tagSupported() || !this.build()) return;
    this.renderGate();
    this.renderList();
    this.renderConv();
  },

  renderGate() {
    const me = TAG.me;
    let text = '';
    let cta = '';
    if (!me || me.signedIn !== true) { text = t('chat.signin'); cta = t('settings.sign_in'); }
    else if (me.claimed !== true) { text = t('chat.claim_first'); cta = t('tag.claim_cta'); }
    else if (me.chatCapable === false) text = t('chat.unsupported');
    $('chat-gate-text').textContent = text;
    $('chat-gate-cta').textContent = cta;
    show($('chat-gate-cta'), !!cta);
    show($('chat-gate'), !!text);
    show($('chat-layout'), !text);
  },

  renderList() {
    const fb = $('chat-add-feedback');
    fb.textContent = this.feedback ? this.feedback.text : '';
    fb.classList.toggle('is-error', !!(this.feedback && this.feedback.error));
    show(fb, !!this.feedback);
    const list = $('chat-list');
    list.textContent = '';
    const all = TAG.contacts.filter((c) => c && normalizeTagInput(c.tag));
    if (all.length === 0) {
      if (TAG.contactsLoading) list.appendChild(el('p', 'chat-side-empty', t('contacts.loading')));
      else list.append(el('p', 'chat-side-empty', t('chat.empty_title')), el('p', 'chat-side-sub', t('chat.empty_body')));
      return;
    }
    const rank = { pendingIn: 0, trusted: 1, pendingOut: 2 };
    const tagOf = (c) => normalizeTagInput(c.tag);
    const archived = all.filter((c) => this.pref(tagOf(c)).archived).sort((a, b) => tagOf(a).localeCompare(tagOf(b)));
    const active = all.filter((c) => !this.pref(tagOf(c)).archived).sort((a, b) => {
      const ra = rank[a.state] ?? 3;
      const rb = rank[b.state] ?? 3;
      if (ra !== rb) return ra - rb;
      const pa = this.pref(tagOf(a)).pinned ? 0 : 1;
      const pb = this.pref(tagOf(b)).pinned ? 0 : 1;
      if (pa !== pb) return pa - pb;
      const la = (this.convs.get(tagOf(a)) || {}).lastTs || 0;
      const lb = (this.convs.get(tagOf(b)) || {}).lastTs || 0;
      if (la !== lb) return lb - la;
      return tagOf(a).localeCompare(tagOf(b));
    });
    if (archived.length) {
      const headBtn = el('button', 'chat-archived-head', (this.archivedOpen ? '⏷  ' : '⏵  ') + t('chat.archived_group') + ' (' + archived.length + ')');
      headBtn.type = 'button';
      headBtn.addEventListener('click', () => { this.archivedOpen = !this.archivedOpen; this.renderList(); });
      list.appendChild(headBtn);
      if (this.archivedOpen) for (const c of archived) list.appendChild(this.row(c));
    }
    for (const c of active) list.appendChild(this.row(c));
  },

  row(contact) {
    const peer = normalizeTagInput(contact.tag);
    const p = this.pref(peer);
    const trusted = contact.state === 'trusted';
    const wrap = el('div', 'chat-row-wrap');
    const b = el('button', 'chat-row' + (this.selected === peer ? ' sel' : ''));
    b.type = 'button';
    b.dataset.peer = peer;
    b.appendChild(el('span', 'chat-dot ' + (!trusted ? 'pending' : contact.online ? 'on' : 'off')));
    b.appendChild(el('span', 'chat-row-name', atTag(peer)));
    if (p.pinned) b.appendChild(el('span', 'chat-row-glyph', '📌'));
    if (p.muted) b.appendChild(el('span', 'chat-row-glyph', '🔕'));
    const c = this.convs.get(peer);
    if (trusted && c && c.unread > 0) b.appendChild(el('span', 'chat-unread' + (p.muted ? ' muted' : ''), c.unread > 9 ? '9+' : String(c.unread)));
    else if (contact.state === 'pendingOut') b.appendChild(el('span', 'chat-row-sub', t('chat.pending_out')));
    b.addEventListener('click', () => this.select(peer));
    if (trusted) b.addEventListener('contextmenu', (ev) => { ev.preventDefault(); openRowMenu(b, this.chatMenuItems(peer), { at: { x: ev.clientX, y: ev.clientY } }); });
    wrap.appendChild(b);
    if (contact.state === 'pendingIn') {
      const line = el('div', 'chat-pending-row');
      const yes = el('button', 'choose', t('chat.accept'));
      yes.type = 'button';
      yes.addEventListener('click', () => this.contactOp('accept', peer));
      const no = el('button', 'choose', t('chat.decline'));
      no.type = 'button';
      no.addEventListener('click', () => this.contactOp('decline', peer));
      line.append(el('span', null, t('chat.pending_in')), yes, no);
      wrap.appendChild(line);
    }
    return wrap;
  },

  renderConv() {
    const peer = this.selected;
    show($('chat-empty'), !peer);
    show($('chat-conv'), !!peer);
    if (!peer) return;
    const contact = this.contact(peer);
    const trusted = !!contact && contact.state === 'trusted';
    const p = this.pref(peer);
    const c = this.conv(peer);
    $('chat-peer').textContent = atTag(peer);
    const presence = $('chat-presence');
    presence.textContent = trusted ? t(contact.online ? 'chat.online' : 'chat.offline') : '';
    presence.classList.toggle('on', trusted && !!contact.online);
    show($('chat-attach'), trusted);
    show($('chat-pinned'), !!p.pinned_msg_id);
    $('chat-pin-body').textContent = p.pinned_msg_body;
    this.renderMessages(peer);
    this.renderCards(peer);
    show($('chat-reply'), !!c.replyTo);
    $('chat-reply-text').textContent = c.replyTo ? '↩ ' + c.replyTo[1] : '';
    show($('chat-input-row'), trusted);
    const input = $('chat-input');
    if (document.activeElement !== input) input.value = c.draft;
    const note = $('chat-note');
    const noteText = !trusted ? t('chat.not_trusted_yet') : !TAG.inboxUp ? t('tag.inbox_offline') : '';
    note.textContent = noteText;
    show(note, !!noteText);
  },

  // The conversation is drawn from nodes kept per message (`drawn`, by message object, remade
  // only when what the bubble shows changed) and per conversation for the rest, and only the
  // nodes after the first difference are put in again: a message arriving appends its bubble and
  // leaves the others, and any text selected in them, as they were.
  renderMessages(peer) {
    const box = $('chat-msgs');
    const c = this.conv(peer);
    const atBottom = this.stick || box.scrollHeight - box.scrollTop - box.clientHeight < 40;
    const fromEnd = box.scrollHeight - box.scrollTop;
    const lang = I18N.code || '';
    const want = [];
    if (c.loading) {
      if (!c.loadingNode || c.loadingNode.dataset.lang !== lang) {
        c.loadingNode = el('p', 'chat-loading', t('chat.history_loading'));
        c.loadingNode.dataset.lang = lang;
      }
      want.push(c.loadingNode);
    } else if (c.more) {
      if (!c.olderNode || c.olderNode.dataset.lang !== lang) {
        const older = el('button', 'link chat-load-older', t('chat.load_older'));
        older.type = 'button';
        older.dataset.lang = lang;
        older.addEventListener('click', () => this.loadHistory(peer, c.oldestSeq));
        c.olderNode = older;
      }
      want.push(c.olderNode);
    }
    const days = c.dayNodes && c.dayNodes.lang === lang ? c.dayNodes : Object.assign(new Map(), { lang });
    const usedDays = new Map();
    let day = '';
    for (const m of c.msgs) {
      if (m.ts > 0) {
        const d = fmtChatDay(m.ts);
        if (d !== day) {
          // The same day can head more than one run of messages: a node for each.
          const key = d + '|' + (usedDays.get(d) || 0);
          usedDays.set(d, (usedDays.get(d) || 0) + 1);
          if (!days.has(key)) days.set(key, el('div', 'chat-day', d));
          want.push(days.get(key));
          day = d;
        }
      }
      want.push(this.bubbleRow(peer, m, lang));
    }
    c.dayNodes = days;
    let i = 0;
    while (i < want.length && box.childNodes[i] === want[i]) i++;
    while (box.childNodes.length > i) box.lastChild.remove();
    if (i < want.length) box.append(...want.slice(i));
    if (atBottom) box.scrollTop = box.scrollHeight;
    else box.scrollTop = box.scrollHeight - fromEnd;
    this.stick = false;
  },

  // The row of one message, made again only when its id, time, state or the language moved.
  bubbleRow(peer, m, lang) {
    const drawn = this.drawn || (this.drawn = new WeakMap());
    const sig = [m.id, m.ts, m.pending, m.failed, lang].join('|');
    const held = drawn.get(m);
    if (held && held.sig === sig) return held.row;
    const row = el('div', 'chat-bubble-row ' + (m.out ? 'out' : 'in'));
    row.dataset.id = m.id;
    const bubble = el('div', 'chat-bubble' + (m.failed ? ' failed' : m.pending ? ' pending' : ''));
    const parts = splitQuote(m.body);
    if (parts.quote !== null) bubble.appendChild(el('div', 'chat-quote', parts.quote));
    bubble.appendChild(el('div', 'chat-body', parts.rest));
    const meta = el('div', 'chat-meta', m.ts > 0 ? fmtChatTime(m.ts) : '');
    if (m.failed) {
      const mark = el('span', 'chat-failed', '!');
      mark.title = t('chat.send_failed_hint');
      meta.appendChild(mark);
    }
    bubble.appendChild(meta);
    const more = el('button', 'chat-bubble-menu', '⋯');
    more.type = 'button';
    more.setAttribute('aria-haspopup', 'menu');
    more.addEventListener('click', (ev) => { ev.stopPropagation(); this.messageMenu(more, peer, m); });
    bubble.addEventListener('contextmenu', (ev) => { ev.preventDefault(); this.messageMenu(bubble, peer, m, { x: ev.clientX, y: ev.clientY }); });
    row.append(bubble, more);
    drawn.set(m, { sig, row });
    return row;
  },

  renderCards(peer) {
    const box = $('chat-cards');
    box.textContent = '';
    const card = (title, sub, buttons) => {
      const n = el('div', 'chat-card');
      const text = el('div', 'chat-card-text');
      text.append(el('strong', null, title), el('div', 'chat-card-sub', sub));
      const acts = el('div', 'chat-card-acts');
      for (const [label, cls, fn] of buttons) {
        const b = el('button', cls, label);
        b.type = 'button';
        b.addEventListener('click', fn);
        acts.appendChild(b);
      }
      n.append(text, acts);
      box.appendChild(n);
    };
    for (const o of TAG.offers.incoming.filter((x) => normalizeTagInput(x.from) === peer)) {
      card(t('chat.offer_card_incoming'), offerSummary(o.files, o.totalBytes),
        [[t('chat.accept'), 'primary compact', () => acceptTagOffer(o)], [t('chat.decline'), 'choose', () => declineTagOffer(o.id)]]);
    }
    const own = TAG.pendingOffer;
    if (own && own.to === peer) {
      card(t('chat.offer_card_outgoing'), offerSummary(own.files, own.totalBytes) + ' — ' + t('chat.offer_waiting'),
        [[t('common.cancel'), 'choose', () => cancelTagOffer(own.id)]]);
    }
    const live = TAG.sessionPeer === peer ? (SESSIONS.host || SESSIONS.client) : null;
    if (live) {
      const pct = live.last ? progressPercent(live.last) : null;
      const rate = live.last && Number(live.last.bytesPerSec) > 0 ? fmtRate2(live.last.bytesPerSec) : '';
      card(t('chat.transfer_active'), (pct !== null ? pct + '% · ' : '') + rate, [[t('activity.open'), 'choose', () => activateTab('activity', true)]]);
    }
    show(box, box.childElementCount > 0);
  },
};

TAG_HOOKS.chat = {
  render: () => contacts.render(),
  onProfile: () => contacts.onProfile(),
  onMessage: (frame) => contacts.onMessageEvent(frame),
  onMessageDeleted: (from, id) => contacts.onMessageDeleted(from, id),
  unreadTotal: () => contacts.unreadTotal(),
  isMuted: (peer) => contacts.isMuted(peer),
  open: (peer) => contacts.open(peer),
};

addInitStep('contacts', () => contacts.wire());
