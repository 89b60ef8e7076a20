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

// What a storage transfer row says of its bytes: "done / total"; only what moved while the size
// is not known (a folder still being listed, an object without a length), never "/ 0 B"; and,
// once every byte moved while the storage still completes it (the last parts, the move into
// place), that it is finishing: no rate then, which would only fall.
function xferFinishing(x) {
  const total = Number(x.total) || 0;
  return !!x.active && total > 0 && (Number(x.done) || 0) >= total;
}

function xferAmountText(x) {
  const total = Number(x.total) || 0;
  const amount = total > 0 ? fmtBytes(x.done) + ' / ' + fmtBytes(total) : fmtBytes(x.done);
  return xferFinishing(x) ? amount + ' · ' + t('web.xfer_finishing') : amount;
}

// The rate part of such a row ('' while finishing or still).
function xferRateText(x) {
  const bps = Number(x.bytesPerSec) || 0;
  return xferFinishing(x) || !(bps > 0) ? '' : fmtRate(bps);
}

// The operation's own words when a failure reply carries no text.
function failText(key) { return t(key, { msg: t('common.unknown_error') }); }

function askName(key, value) {
  const answer = window.prompt(t(key), value === undefined ? '' : value);
  return answer === null ? '' : answer.trim();
}

// A rename onto the name of another file of the listed folder replaces that file: asked first,
// with the file it would replace (as an upload onto it asks). True when the rename may go on.
function renameMayReplace(entries, from, to) {
  const hit = (entries || []).find((e) => e && !e.isDir && String(e.name || '') === to && to !== from);
  if (!hit) return true;
  const item = t('cloud.overwrite_item', { name: to, size: fmtBytes(hit.size), date: fmtUnixDate(hit.modified) });
  return window.confirm(t('cloud.overwrite_body') + '\n\n' + item + '\n\n' + t('cloud.overwrite_confirm') + '?');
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

// A transfer row's amount and rate, each in its own column (narrow screens drop both).
function xferRowFigures(row, amount, rate) {
  row.append(el('span', 's3-prog-text', amount), el('span', 's3-prog-rate', rate || ''));
}

// The transfer ids a start reply names (`id`, `ids`).
function replyIds(r) {
  if (!r || typeof r !== 'object') return [];
  return (Array.isArray(r.ids) ? r.ids : []).concat(r.id !== undefined && r.id !== null ? [r.id] : []);
}

// One progress poll per view: runs while a transfer of this view is active, every 300 ms.
// Finished rows are announced once per page load (the daemon keeps them listed), and only those
// of transfers this page started or saw running: a row that had ended before (an earlier
// upload, another tab's) is no news, and its "Uploaded …" is not the outcome of the transfer
// just started.
function makeXferPoll(o) {
  const p = { timer: null, busy: false, reported: new Set(), known: new Set() };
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
        if (x.active) { p.known.add(x.id); continue; }
        if (p.reported.has(x.id)) continue;
        p.reported.add(x.id);
        if (p.known.has(x.id) && o.announce(x)) changed = true;
      }
      if (changed) o.afterChange();
      if (active.length === 0) p.stop();
    } finally {
      p.busy = false;
    }
  };
  // `ids`: the transfers this page just started (a reply's `id` or `ids`).
  p.start = (ids) => {
    for (const id of ids || []) if (id !== undefined && id !== null) p.known.add(String(id));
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
