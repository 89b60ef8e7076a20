// ---------------------------------------------------------------------------------------------
// Speed test page: server speed test, history and its exports
// ---------------------------------------------------------------------------------------------

const SP = { status: null, selected: null, wasRunning: false, seeded: false, startError: '', timer: null, resizeTimer: null, setAside: '', servers: '', picked: false };
const SP_PHASES = { connecting: 'speedtest.connecting', ping: 'speedtest.pinging', down: 'speedtest.downloading', up: 'speedtest.uploading' };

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

// The name of an offered server: the hub in use by its words (this computer's own, or the one
// the daemon uses), with what it lacks when it runs no speed test.
function spServerName(s) {
  const addr = String(s.name || s.url || '');
  const name = s.own ? t('speedtest.own_hub', { addr }) : s.hub ? t('speedtest.hub_in_use', { addr }) : addr;
  return s.hub && s.serves === false ? t('speedtest.hub_no_test', { hub: name }) : name;
}

// What to do when the hub in use runs no speed test: said under the list (how to turn it on).
function spHubHint(servers) {
  const hub = servers.find((s) => s.hub && s.serves === false);
  return hub ? spHubOffText(hub) : '';
}

function spHubOffText(hub) {
  return hub.own ? t('speedtest.own_hub_off') : t('speedtest.hub_off', { addr: String(hub.name || hub.url || '') });
}

// The list of servers, made again whenever what the daemon offers changes (the hub in use is
// asked what it serves after the page opened): the choice stays, and the hub in use, once it
// serves a speed test, is chosen when nothing was picked or saved.
function spFillServers(st) {
  const list = $('sp-server');
  const servers = Array.isArray(st.knownServers) ? st.knownServers : [];
  const sig = JSON.stringify(servers) + '|' + I18N.code;
  if (sig === SP.servers) return;
  SP.servers = sig;
  const before = list.value;
  list.textContent = '';
  for (const s of servers) {
    const o = el('option', null, spServerName(s));
    o.value = String(s.url || '');
    o.disabled = !!s.hub && s.serves === false;
    list.appendChild(o);
  }
  const custom = el('option', null, t('speedtest.custom_url'));
  custom.value = '__custom';
  custom.dataset.i18n = 'speedtest.custom_url';
  list.appendChild(custom);
  const hint = spHubHint(servers);
  setText($('sp-hub-hint'), hint);
  show($('sp-hub-hint'), !!hint);
  const usable = (v) => Array.from(list.options).some((o) => o.value === v && !o.disabled);
  if (before && usable(before)) list.value = before;
  else list.value = (Array.from(list.options).find((o) => !o.disabled) || custom).value;
  if (!SP.seeded) spSeed();
  else if (!SP.picked && !SETTINGS.get('speedtest_server', '')) list.value = (Array.from(list.options).find((o) => !o.disabled) || custom).value;
  show($('sp-custom'), list.value === '__custom');
}

// Why a run failed, in words that name its server by its address (the list's names are labels,
// not parts of a sentence); the hub in use that runs no speed test says how to turn one on.
function spFailureText(st) {
  const url = String(st.runServer || '');
  const server = url || t('speedtest.server');
  const lower = String(st.error).toLowerCase();
  if (isUnreachableText(st.error) && url) return t('speedtest.hub_unreachable', { hub: url, err: st.error });
  if (lower.includes('has no speedtest service')) {
    const hub = (Array.isArray(st.knownServers) ? st.knownServers : []).find((s) => s && s.hub && s.url === url);
    if (hub) return spHubOffText(hub);
    return t('speedtest.no_service', { hub: server }) + ' ' + t('speedtest.how_to_serve');
  }
  if (lower.includes('does not offer a quic speedtest plane')) return t('speedtest.no_quic', { hub: server });
  return t('speedtest.failed', { err: st.error });
}

// A failure belongs to the run that had it (the status's run number): once the user picks
// another server, or starts another run, it is set aside.
function spFailureKey(st) { return st && st.stage === 'failed' ? String(st.run || 0) + '|' + String(st.error || '') : ''; }

function spSeed() {
  SP.seeded = true;
  const server = String(SETTINGS.get('speedtest_server', '') || '');
  const list = $('sp-server');
  if (server) {
    if (Array.from(list.options).some((o) => o.value === server && o.value !== '__custom' && !o.disabled)) list.value = server;
    else if (!Array.from(list.options).some((o) => o.value === server)) { list.value = '__custom'; $('sp-custom').value = server; }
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
  const failed = st.stage === 'failed' && !!st.error && spFailureKey(st) !== SP.setAside;
  const doneOn = !running && !!report && st.stage !== 'failed';
  show($('sp-live'), running);
  show($('sp-done'), doneOn);
  const err = $('sp-error');
  show(err, failed);
  spGaugeSizes();
  if (running) {
    drawGauge($('sp-gauge'), st.liveBps, false);
    $('sp-phase').textContent = t(SP_PHASES[st.stage] || 'speedtest.running');
  } else if (failed) {
    // A hub that cannot be reached at all is named, with what to check, rather than by the
    // client library's words.
    err.textContent = spFailureText(st);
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
  // The last run's failure is not this one's: set aside until this run's status replaces it.
  SP.setAside = spFailureKey(SP.status);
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
  // Another server: the failure of the last run is set aside.
  const otherServer = () => { SP.picked = true; SP.setAside = spFailureKey(SP.status); spRender(); };
  addRerender(() => { SP.servers = ''; if (SP.status) spFillServers(SP.status); });
  $('sp-server').addEventListener('change', () => { show($('sp-custom'), $('sp-server').value === '__custom'); otherServer(); });
  $('sp-custom').addEventListener('input', otherServer);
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

addInitStep('speedtest', wireSpeedPage);
