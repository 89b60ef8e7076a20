// ---------------------------------------------------------------------------------------------
// Breadcrumbs and the provider tile of a storage integration
// ---------------------------------------------------------------------------------------------

function renderCrumbs(container, rootLabel, path, onGo) {
  container.textContent = '';
  const button = (label, target) => {
    const b = el('button', 'crumb-btn', label);
    b.type = 'button';
    b.addEventListener('click', () => onGo(target));
    container.appendChild(b);
  };
  button(rootLabel, '');
  let sofar = '';
  for (const seg of String(path || '').split('/')) {
    if (!seg) continue;
    sofar = sofar ? sofar + '/' + seg : seg;
    container.appendChild(el('span', 'crumb-sep', '/'));
    button(seg, sofar);
  }
}

const PROVIDER_GLYPHS = {
  bucket: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zm0 0l2 13c.3 1.2 2.9 2 6 2s5.7-.8 6-2l2-13',
  blob: 'M12 3l8 4.5v9L12 21l-8-4.5v-9L12 3zm0 0v18M4 7.5l8 4.5 8-4.5',
  cloud: 'M7 18h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.1 9.1 4.5 4.5 0 0 0 7 18z',
  folder: 'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5v-11z',
  drive: 'M8.5 4h7l5.5 9.5-3.5 6h-11L3 13.5 8.5 4zm0 0l5.5 9.5M3 13.5h11M15.5 4l-7 15.5',
};

function providerTile(profile, state) {
  const p = profile || {};
  const tile = el('span', 's3-logo' + (state === 'on' ? ' is-on' : state === 'busy' ? ' is-busy' : ''));
  const brand = typeof p.brand === 'string' && /^#[0-9a-fA-F]{6}$/.test(p.brand) ? p.brand : '#6b7280';
  tile.style.setProperty('--logo-color', brand);
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const glyph = document.createElementNS(ns, 'path');
  glyph.setAttribute('d', PROVIDER_GLYPHS[p.family] || PROVIDER_GLYPHS.bucket);
  svg.appendChild(glyph);
  tile.append(svg, el('span', 's3-logo-pip'));
  tile.dataset.family = PROVIDER_GLYPHS[p.family] ? p.family : 'bucket';
  return tile;
}

// ---------------------------------------------------------------------------------------------
// Speed gauge
// ---------------------------------------------------------------------------------------------

function sizeGauge(canvas, width) {
  const w = Math.max(90, Math.round(width));
  const h = Math.round(w * 0.7);
  const dpr = window.devicePixelRatio || 1;
  if (Number(canvas.dataset.w) === w && Number(canvas.dataset.h) === h && Number(canvas.dataset.dpr) === dpr) return;
  canvas.dataset.w = String(w);
  canvas.dataset.h = String(h);
  canvas.dataset.dpr = String(dpr);
  canvas.style.width = w + 'px';
  canvas.style.height = h + 'px';
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
}

function gaugeColours() {
  const css = getComputedStyle(document.documentElement);
  const pick = (name, fallback) => (css.getPropertyValue(name) || '').trim() || fallback;
  return {
    accent: pick('--accent', '#0078d4'), border: pick('--border', '#454545'), text: pick('--text', '#f1f1f1'),
    subtle: pick('--subtle', '#8b8b8b'), panel: pick('--panel', '#2b2b2b'),
  };
}

function drawGauge(canvas, bps, done, fullScale, showValue) {
  if (!canvas) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const w = Number(canvas.dataset.w) || canvas.width;
  const h = Number(canvas.dataset.h) || canvas.height;
  const dpr = canvas.dataset.w ? canvas.width / w : 1;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const c = gaugeColours();
  const value = Math.max(0, speedUnitValue(Number(bps) || 0));
  const scale = fullScale || gaugeScaleFor(value);
  const s = scale / 1000;
  const k = w / 300;
  const r = 105 * k;
  const cx = w / 2;
  const cy = 25 * k + r;
  const lineW = 11 * k;
  const frac = (v) => Math.min(1, Math.max(0, Math.log(1 + Math.max(v / s, 0)) / Math.log(1001)));
  // Angles counter-clockwise from the right, y up: 210° at zero, -30° at full scale.
  const angle = (f) => (210 - 240 * f) * Math.PI / 180;
  const at = (a, radius) => [cx + radius * Math.cos(a), cy - radius * Math.sin(a)];
  ctx.lineCap = 'round';
  ctx.lineWidth = lineW;
  ctx.strokeStyle = c.border;
  ctx.beginPath();
  ctx.arc(cx, cy, r, -angle(0), -angle(1), false);
  ctx.stroke();
  const f = frac(value);
  if (f > 0.005) {
    ctx.strokeStyle = c.accent;
    ctx.beginPath();
    ctx.arc(cx, cy, r, -angle(0), -angle(f), false);
    ctx.stroke();
  }
  const ladder = k < 0.8 ? [0, 1, 10, 100, 1000] : [0, 1, 5, 10, 50, 100, 250, 500, 1000];
  ctx.lineCap = 'butt';
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = c.subtle;
  ctx.fillStyle = c.subtle;
  ctx.font = Math.max(11 * k, 8) + 'px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ladder.forEach((step, i) => {
    const v = step * s;
    const a = angle(frac(v));
    const [x1, y1] = at(a, r - 8 * k);
    const [x2, y2] = at(a, r + 2 * k + lineW / 2);
    ctx.beginPath();
    ctx.moveTo(x1, y1);
    ctx.lineTo(x2, y2);
    ctx.stroke();
    const [lx, ly] = at(a, r - 22 * k);
    ctx.fillText(gaugeTickLabel(v, i === 0), lx, ly);
  });
  const needle = done ? c.accent : c.text;
  const a = angle(f);
  const [px, py] = at(a, r - 30 * k);
  const [b1x, b1y] = at(a + Math.PI / 2, 3.5 * k);
  const [b2x, b2y] = at(a - Math.PI / 2, 3.5 * k);
  ctx.fillStyle = needle;
  ctx.beginPath();
  ctx.moveTo(b1x, b1y);
  ctx.lineTo(px, py);
  ctx.lineTo(b2x, b2y);
  ctx.closePath();
  ctx.fill();
  ctx.beginPath();
  ctx.arc(cx, cy, 7 * k, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = c.panel;
  ctx.beginPath();
  ctx.arc(cx, cy, 2.6 * k, 0, Math.PI * 2);
  ctx.fill();
  if (showValue !== false) {
    ctx.fillStyle = c.text;
    ctx.font = '600 ' + Math.max(24 * k, 13) + 'px system-ui, sans-serif';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText(fmtSpeed(bps), cx, h - 14 * k);
  }
  canvas.dataset.value = String(Math.round(value * 100) / 100);
  canvas.dataset.scale = String(scale);
}
