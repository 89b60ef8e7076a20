// ---------------------------------------------------------------------------------------------
// Speed-test window (peer probe and nCloud test)
// ---------------------------------------------------------------------------------------------

const stModal = {
  form: '', open_: false, done: false, sampled: false, openedAt: 0, hintTimer: null,
  isOpen() { return this.open_; },
  status(key, spinner) {
    $('st-status-text').textContent = t(key);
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
    show($('st-single'), form === 'p2p');
    show($('st-triple'), form === 'cloud');
    show($('st-status'), true);
    this.status(form === 'p2p' ? 'speedtest.running' : 'cloud.speedtesting', true);
    this.button('common.cancel');
    openOverlay($('st-modal'));
    this.open_ = true;
    if (form === 'p2p') {
      sizeGauge($('st-gauge'), 300);
      drawGauge($('st-gauge'), 0, false);
      for (const id of ['st-ep-host', 'st-ep-client', 'st-ep-rtt']) $(id).textContent = '—';
      show($('st-figures'), false);
      this.loadEndpoints(false);
      this.hintTimer = setInterval(() => {
        if (!this.open_ || this.done || this.form !== 'p2p' || this.sampled) { this.stopHint(); return; }
        if (Date.now() - this.openedAt >= 6000) {
          this.status('speedtest.peer_old', false);
          this.stopHint();
        }
      }, 1000);
    } else {
      $('st-triple-head').textContent = '';
      $('st-triple-note').textContent = '';
    }
  },
  async loadEndpoints(again) {
    const c = SESSIONS.client;
    if (!c) return;
    let r;
    try { r = await postJSON('/api/speedtest/info', { transferId: c.transferId }); } catch (e) { return; }
    if (!this.open_ || this.form !== 'p2p' || !r) return;
    const place = (ip, geo) => (ip ? ip + (geo ? ' · ' + geo : '') : '—');
    $('st-ep-host').textContent = place(r.hostIp, r.hostGeo);
    $('st-ep-client').textContent = place(r.clientIp, r.clientGeo);
    $('st-ep-rtt').textContent = hasValue(r.rttMs) ? Math.round(Number(r.rttMs)) + ' ms' : '—';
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
  // `ev`: the result's event, with all the probe moved (transferBytes) and how long it took
  // (elapsedMs), said under the gauge with their average.
  finishP2P(bps, ev) {
    if (!this.open_ || this.form !== 'p2p') return;
    this.done = true;
    this.stopHint();
    drawGauge($('st-gauge'), bps, true);
    // The figure is the best rate of the probe, from the host to this computer.
    this.status(Number(bps) > 0 ? 'speedtest.peer_best' : 'web.speedtest_failed', false);
    const moved = ev ? Number(ev.transferBytes) || 0 : 0;
    const ms = ev ? Number(ev.elapsedMs) || 0 : 0;
    const figures = moved > 0 && ms > 0 ? t('speedtest.peer_figures', { size: fmtBytes(moved), secs: (ms / 1000).toFixed(1) }) : '';
    // The best rate is over half a second: a shorter probe's best is its average.
    setText($('st-figures'), ms >= 500 ? t('speedtest.peer_average', { figures, avg: fmtSpeed(moved * 1000 / ms) }) : figures);
    show($('st-figures'), !!figures);
    // The addresses may have come in late (their places are looked up): asked once more.
    this.loadEndpoints(true);
    this.button('common.ok');
  },
  setPhase(key) {
    if (!this.open_ || this.done) return;
    const keys = { up1: ['cloud.st_phase_up1'], upn: ['cloud.st_phase_upn', { n: 4 }], dn1: ['cloud.st_phase_dn1'],
      dnn: ['cloud.st_phase_dnn', { n: 4 }], quic: ['cloud.st_phase_quic'] };
    const [k, p] = keys[key] || ['cloud.speedtesting'];
    $('st-status-text').textContent = t(k, p);
  },
  finishCloud(res) {
    if (!this.open_ || this.form !== 'cloud' || !res) return;
    this.done = true;
    const vals = [res.parallelUp, res.parallelDown, res.quicUp].map((v) => Number(v) || 0);
    const scale = gaugeScaleFor(speedUnitValue(Math.max(...vals)));
    // Per value: its dial, protocol line and large value (HTTPS upload, HTTPS download, QUIC upload).
    [['st-g1', 'st-p1', 'st-b1'], ['st-g2', 'st-p2', 'st-b2'], ['st-g3', 'st-p3', 'st-b3']].forEach(([dial, proto, big], i) => {
      sizeGauge($(dial), 176);
      drawGauge($(dial), vals[i], true, scale, false);
      $(proto).textContent = i < 2 ? String(res.protocol || '') : 'QUIC · UDP · BBR';
      $(big).textContent = fmtSpeed(vals[i]);
    });
    $('st-s1').textContent = t('cloud.st_streams', { n: res.parallel }) + ' · ' + t('cloud.st_single', { speed: fmtSpeed(res.singleUp) });
    $('st-s2').textContent = t('cloud.st_streams', { n: res.parallel }) + ' · ' + t('cloud.st_single', { speed: fmtSpeed(res.singleDown) });
    $('st-s3v').textContent = t('cloud.st_one_conn');
    $('st-triple-head').textContent = t('cloud.speedtest_head', { mb: res.mb, n: res.parallel });
    $('st-triple-note').textContent = res.stored ? t('cloud.st_stored') : '';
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
  if (!c || !c.connected || PROBE.inFlight || (c.pending && c.pending.length)) return;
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

function finishSpeedtest(bps, silent, ev) {
  clearTimeout(PROBE.guard);
  PROBE.guard = null;
  const was = PROBE.inFlight;
  PROBE.inFlight = false;
  if (!silent) {
    stModal.finishP2P(bps, ev);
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
    finishSpeedtest(ev.bytesPerSec, false, ev);
  } else if ((ev.state === 'disconnected' || ev.state === 'error') && PROBE.inFlight) {
    finishSpeedtest(0, true);
  }
}

// Keeps each running session's last event for the views that paint it; the status bar, the
// live indicators and Activity are drawn at the next frame, once for all the frames before it
// (the live indicators, whose badge counts a receive's pending files, at the receive list's pace
// while files are coming).
function recordSessionEvent(ev) {
  for (const role of ['host', 'client']) {
    const s = SESSIONS[role];
    if (!s || s.transferId !== ev.transferId || ev.state === 'speedtest' || ev.state === 'speedtestResult') continue;
    s.last = ev;
    updateStatusBar(ev);
  }
  drawSoon(syncLiveIndicators, receivingSpacing());
  if (ACTIVE_TAB === 'activity') drawSoon(activityRender);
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

addInitStep('speed-test window', wireSpeedtestWindow);
