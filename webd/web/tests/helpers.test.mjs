// The page's pure helpers (webd/web/app/helpers.js) outside the browser, and the served script's
// make-up: every file of webd/web/app/ in the build's list, one script that parses, no function
// declared twice, the helpers first so that their 'use strict' holds for the whole script.
//
//   node --test webd/web/tests/helpers.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, '..', 'app');
const h = createRequire(import.meta.url)(path.join(appDir, 'helpers.js'));

// Each row: [input..., expected].
function table(fn, rows) {
  const got = rows.map((row) => fn(...row.slice(0, -1)));
  assert.deepEqual(got, rows.map((row) => row[row.length - 1]));
}

test('the served script: every view file listed, one script, no function twice', () => {
  const cmake = fs.readFileSync(path.join(here, '..', '..', 'embed_assets.cmake'), 'utf8');
  const listed = /set\(APP_JS_PARTS\s+([^)]*)\)/.exec(cmake)[1].split(/\s+/).filter(Boolean);
  const present = fs.readdirSync(appDir).filter((f) => f.endsWith('.js'));
  assert.deepEqual([...listed].sort(), present.sort());
  assert.equal(listed[0], 'helpers.js');
  const texts = listed.map((f) => fs.readFileSync(path.join(appDir, f), 'utf8'));
  const served = texts.join('');
  new vm.Script(served, { filename: 'app.js' });  // throws on a syntax error, a const declared twice
  // The directive prologue: comments, then 'use strict' before any statement.
  assert.match(served, /^(\/\/[^\n]*\n)*'use strict';\n/);
  assert.equal((served.match(/^'use strict';$/gm) || []).length, 1);
  const seen = new Map();
  listed.forEach((file, i) => {
    for (const m of texts[i].matchAll(/^(?:async )?function ([A-Za-z0-9_$]+)\(/gm)) {
      assert.ok(!seen.has(m[1]), `${m[1]} in ${file} and ${seen.get(m[1])}`);
      seen.set(m[1], file);
    }
  });
  for (const name of Object.keys(h)) assert.equal(seen.get(name), 'helpers.js', name);
});

// The one rule of sizes and byte rates: the table of core/tests/format_bytes_test.cpp, which
// the command line and the desktop print by.
test('sizes and rates by the rule of every program', () => {
  table(h.formatBytes, [
    [0, 'mb', '0 B'], [999, 'mb', '999 B'], [1000, 'mb', '1.0 KB'], [1536, 'mb', '1.5 KB'], [999999, 'mb', '1000.0 KB'],
    [1500000, 'mb', '1.5 MB'], [1073741824, 'mb', '1.1 GB'], [9999999, 'gb', '10.0 MB'], [10000000, 'gb', '0.01 GB'],
    [1073741824, 'gb', '1.07 GB'], [1023, 'mib', '1023 B'], [1024, 'mib', '1.0 KiB'], [1048575, 'mib', '1024.0 KiB'],
    [1073741824, 'mib', '1.0 GiB'], [1250, 'mb', '1.2 KB'], [1350, 'mb', '1.4 KB'], [125000000, 'gb', '0.12 GB'],
    [135000000, 'gb', '0.14 GB'],
  ]);
  table(h.formatRate, [
    [1e6, 'mb', '1.0 MB/s'], [976.9, 'mb', '976 B/s'], [26214400, 'mb', '26.2 MB/s'], [26214400, 'gb', '26.2 MB/s'],
    [1e6, 'mib', '976.6 KiB/s'], [26214400, 'mib', '25.0 MiB/s'], [-5, 'mb', '0 B/s'], [NaN, 'mb', '0 B/s'], [0.5, 'mb', '0 B/s'],
  ]);
});

test('sizes by the storage unit setting, rates, speeds by the speed unit setting', () => {
  table(h.formatBytes, [
    [1536, 'mb', '1.5 KB'], [-3, 'mb', '0 B'], [NaN, 'mb', '0 B'], ['2048', 'mb', '2.0 KB'], [999, 'mb', '999 B'],
    [1000, 'mb', '1.0 KB'], [1536, 'mib', '1.5 KiB'], [1023, 'mib', '1023 B'], [5e6, 'gb', '5.0 MB'],
    [1e7, 'gb', '0.01 GB'], [2e7, 'gb', '0.02 GB'], [3e15, 'mb', '3000.0 TB'], [1536, undefined, '1.5 KB'],
  ]);
  table(h.formatRate, [[0, 'mb', '0 B/s'], [1023, 'mb', '1.0 KB/s'], [1536, 'mib', '1.5 KiB/s'], [5 * 1024 ** 3, 'mib', '5.0 GiB/s'],
    [2 ** 50, 'mb', '1125.9 TB/s'], ['x', 'mb', '0 B/s'], [3e7, 'gb', '30.0 MB/s']]);
  assert.equal(h.formatRate2(12.5e6, 'mb'), '12.5 MB/s (100 Mbps)');
  table(h.formatSpeed, [
    [12500000, 'mbps', '100 Mbps'], [125000000, 'mbps', '1.00 Gbps'], [0, 'mbps', '0 Mbps'],
    [12500000, 'mbs', '12.5 MB/s'], [2e9, 'mbs', '2.00 GB/s'], [5000, 'mbs', '5 KB/s'], [null, 'mbs', '0 KB/s'],
  ]);
  table(h.speedValue, [[1e6, 'mbps', 8], [1e6, 'mbs', 1]]);
  table(h.mbpsText, [[1e6, '8.0 Mbps'], [undefined, '0.0 Mbps']]);
  table(h.cloudPercent, [[1, 1e6, '<0.1%'], [0, 100, '0%'], [525, 10000, '5.3%'], [5, 100, '5%'], [123, 1000, '12%'], [3, 2, '150%']]);
  table(h.badgeText, [[1, '1'], [99, '99'], [100, '99+']]);
});

test('durations and dates', () => {
  table(h.fmtDuration, [[3725, '1:02:05'], [65, '1:05'], [59.5, '1:00'], [0, '0:00'], [-1, ''], [NaN, ''], [Infinity, ''], ['90', '1:30']]);
  table(h.fmtShortDuration, [[90000, '1d'], [3600, '1h'], [59.9, '59s'], [61, '1m'], [undefined, '0s']]);
  table(h.fmtUnixDate, [[0, '—'], [86400 + 3600 + 60, '1970-01-02 01:01'], [1700000000, '2023-11-14 22:13']]);
  assert.equal(h.fmtLongDate(Date.UTC(2024, 0, 2, 3, 4, 5)), '2024-01-02 03:04:05');
  // The short forms are in the local time zone.
  const local = new Date(2024, 0, 2, 3, 4, 5);
  assert.equal(h.fmtShortDate(local.getTime()), '02.01 03:04');
  assert.equal(h.s3LocalDate(local.getTime() / 1000), '02.01.2024 03:04');
  table(h.s3LocalDate, [[0, ''], [undefined, ''], [1e20, '']]);
});

test('transfer codes, tunnel interfaces, tags and initials', () => {
  table(h.looksLikeTransferCode, [
    ['ABCDEFGHIJKLMNOPQRSTUVWXYZ', true], ['ABCDEFGHIJKLMNOPQRSTUVWXY', false], ['A'.repeat(121), false],
    ['abcdefghijklmnopqrstuvwxyz', false], ['abcdefghijklmnopqrstuvwxyz23', false], ['ABCDEFGHIJKLMNOPQRSTUVWXY1', false],
    ['ABCDEFGHIJKLMNOPQRSTUVWXY8', false], ['apple-Bird-cat-dog-egg-fig-gum-hat-ice-jam-kit-leg', false],
    ['apple bird cat dog egg fig gum hat ice jam kit leg', false], ['apple-bird-cat-dog-egg-fig-gum-hat-ice-jam-kit-leg', true],
    ['apple-bird-cat-dog-egg-fig-gum-hat-ice-jam-kit', false], ['apple--bird-cat-dog-egg-fig-gum-hat-ice-jam-kit-leg', false],
    ['Please Send The Report To Me By Friday Or Monday At The Latest', false],
    ['  ABCDEFGHIJKLMNOPQRSTUVWXYZ\n', true], ['apple-bird-cat-dog-egg-fig-gum-hat-ice-jam-kitleg', false], ['', false], [null, false],
  ]);
  table(h.isTunnelName, [
    ['wg0', true], ['Tailscale', true], ['wg', false], ['wgx1', false], ['Ethernet', false], ['utun3', true], ['tap12', true],
    ['Cloudflare WARP', true], ['tun', false], [undefined, false],
  ]);
  const code = h.base32Code(26);
  assert.match(code, /^[A-Z2-7]{26}$/);
  assert.ok(h.looksLikeTransferCode(code));
  table(h.normalizeTagInput, [
    ['@Alice_1', 'alice_1'], ['  bob  ', 'bob'], ['ab', ''], ['1abc', ''], ['a'.repeat(32), 'a'.repeat(32)], ['a'.repeat(33), ''],
    ['@@alice', ''], ['al-ice', ''], [null, ''], [undefined, ''],
  ]);
  table(h.atTag, [['alice', '@alice'], [null, '@'], [7, '@7']]);
  table(h.initialsOf, [
    ['Ada Lovelace <ada@example.com>', 'AL'], ['ada@example.com', 'AE'], ['ünal özgür', 'ÜÖ'], ['__x', 'X'], ['', '?'], ['<a@b>', 'AB'],
  ]);
  table(h.accountLabel, [[{ user: ' ada ', email: 'e' }, 'ada'], [{ email: 'e@x' }, 'e@x'], [null, '']]);
});

test('storage paths and texts', () => {
  table(h.childPath, [['', 'a', 'a'], ['docs/', 'a', 'docs/a'], ['docs//', 'a', 'docs/a'], [null, 'a', 'a']]);
  table(h.parentPath, [['a/b/c', 'a/b'], ['a/b/', 'a'], ['a', ''], ['', '']]);
  table(h.renamedKey, [['a/b/c.txt', 'd.txt', 'a/b/d.txt'], ['c.txt', 'd.txt', 'd.txt'], ['', 'x', 'x']]);
  table(h.isMissingBucketText, [['S3: NoSuchBucket', true], ['The specified bucket does not exist', true], ['access denied', false], [null, false]]);
  table(h.htmlEsc, [['<a href="x">&</a>', '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'], [null, ''], [0, '0'],
    ["it's <b title='x'>", 'it&#39;s &lt;b title=&#39;x&#39;&gt;']]);
  table(h.csvQuote, [['say "hi"', '"say ""hi"""'], [undefined, '""']]);
});

test('the speed test: mode texts, the running stages and the CSV export', () => {
  table(h.spModeText, [
    [{ transport: 'https', streams: 4 }, 'https ×4'],
    [{ transport: 'quic', streams: 8, multiconnect: true, links: [{ label: 'eth0' }, { label: '' }] }, 'quic · 2×4 (eth0)'],
    [{ transport: 'quic', streams: 1, multiconnect: true, links: [] }, 'quic · 1×1'],
  ]);
  table(h.spIsRunning, [[{ stage: 'down' }, true], [{ stage: 'done' }, false], [null, false]]);
  const csv = h.speedtestCsv([
    { whenMs: Date.UTC(2024, 0, 2, 3, 4, 5), serverName: 'Hub "A"', transport: 'quic', streams: 4, secs: 10, multiconnect: true,
      links: [{ label: 'eth0', downBps: 1e6, upBps: 5e5 }], myIp: '198.51.100.7', pingMs: 12.345, downBps: 12.5e6, upBps: 1e6 },
    { whenMs: 0, serverName: '', transport: 'https', streams: 1, secs: 5, downBps: 0, upBps: 0 },
  ]).split('\n');
  assert.equal(csv.length, 4);
  assert.equal(csv[0], 'date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,per_link_mbps');
  assert.equal(csv[1], '2024-01-02 03:04:05,"Hub ""A""",quic,4,10,true,"eth0",198.51.100.7,12.3,100.00,8.00,"eth0 down 8.00 up 4.00"');
  assert.equal(csv[2], '1970-01-01 00:00:00,"",https,1,5,false,"",,,0.00,0.00,""');
  assert.equal(csv[3], '');
  table(h.gaugeScaleFor, [[900, 1000], [990, 10000], [0, 1000], [5e9, 1000000]]);
  table(h.gaugeTickLabel, [[0, true, '0'], [500, false, '500'], [2500, false, '2.5k'], [10000, false, '10k'], [0.4, false, '0']]);
});

test('notices taken back by their id, and only those; a later text of one id takes its place', () => {
  const log = [];
  h.addNotices(log, ['partly 9 %'], false, 'partial|/d|a.bin');
  h.addNotices(log, ['other'], true);
  h.addNotices(log, ['partly 51 %'], false, 'partial|/d|a.bin');
  assert.deepEqual(log, [{ text: 'partly 51 %', leftOut: false, id: 'partial|/d|a.bin' }, { text: 'other', leftOut: true }]);
  assert.equal(h.dropNoticeIds(log, ['partial|/d|b.bin']), false);
  assert.equal(h.dropNoticeIds(log, ['partial|/d|a.bin']), true);
  assert.deepEqual(log.map((e) => e.text), ['other']);
});

test('hub addresses the transfers could dial, and errors that say a hub cannot be reached', () => {
  table(h.hubAddressProblem, [
    ['', ''], ['  ', ''], [undefined, ''], ['ws://127.0.0.1:9/ws', ''], [' wss://hub.example/ws ', ''], ['ws://[::1]:8080/ws', ''],
    ['wss://user@hub.example:443/ws?x=1', ''], ['javascript:alert(1)', 'scheme'], ['ftp://hub.example/ws', 'scheme'],
    ['https://hub.example/ws', 'scheme'], ['WSS://hub.example/ws', 'scheme'], ['hub.example', 'scheme'], ['ws://', 'host'],
    ['ws:///ws', 'host'], ['ws://:9/ws', 'host'], ['ws://hub.example:0/ws', 'host'], ['ws://hub.example:70000/ws', 'host'],
    ['ws://hub example/ws', 'host'], ['ws://<b>x</b>/ws', 'host'], ['ws://hub.example/w s', 'host'],
  ]);
  table(h.isHubUnreachableText, [
    ['signal dial 127.0.0.1:9: Connection refused', true], ['connect: signal dial: resolve hub.example: Name or service not known', true],
    ['signal: handshake timed out after 10 s', true], ['peer left', false], ['', false], [undefined, false],
  ]);
});

test('bucket names by the provider family, as the storages refuse them', () => {
  table(h.bucketNameProblem, [
    ['my-bucket.1', 'bucket', ''], [' my-bucket ', 'cloud', ''], ['ab', 'bucket', 'length'], ['a'.repeat(64), 'bucket', 'length'],
    ['<b>' + 'x'.repeat(57) + '</b>', 'bucket', 'length'], ['<b>bold</b>', 'bucket', 'chars'], ['Upper', 'bucket', 'chars'], ['-abc', 'bucket', 'ends'],
    ['a..b', 'cloud', 'label'], ['a.-b', 'bucket', 'label'], ['192.168.1.1', 'bucket', 'ip'], ['my-container', 'blob', ''],
    ['my--container', 'blob', 'chars'], ['my.container', 'blob', 'chars'], ['/home/u/My Files', 'folder', ''],
    ['Google Drive', 'drive', ''], ['', 'bucket', ''],
  ]);
});

test('notices: texts once, empty ones left out, the newest 50 kept', () => {
  const log = [];
  h.addNotices(log, ['a', 'a', '', null, 'b'], true);
  assert.deepEqual(log, [{ text: 'a', leftOut: true }, { text: 'b', leftOut: true }]);
  h.addNotices(log, ['b', 'c'], false);
  assert.deepEqual(log.map((e) => [e.text, e.leftOut]), [['a', true], ['b', true], ['c', false]]);
  // What the engine tells of how a transfer went is no item left out, whoever passes it on.
  h.addNotices(log, ['likely bottleneck: network — this transfer averaged 12 MB/s', 'Web-seed: mirroring 2 file(s) to s3',
    'Two network interfaces detected (eth0, wlan0) — Multiconnect can bond them', 'skipped \\?\\x (no access)'], true);
  assert.deepEqual(log.slice(3).map((e) => e.leftOut), [false, false, false, true]);
  h.addNotices(log, Array.from({ length: 60 }, (_, i) => 'n' + i), true);
  assert.equal(log.length, 50);
  assert.equal(log[0].text, 'n10');
  assert.equal(log[49].text, 'n59');
  h.addNotices(log, undefined, true);
  assert.equal(log.length, 50);
});

test('the status bar follows a session through its events; figures go to rest when the work ends', () => {
  const idle = { state: 'idle', path: '', lan: false, ipv6: false, down: 0, up: 0, sas: '' };
  const rest = { down: 0, up: 0, sas: '', path: '', lan: false, ipv6: false };
  const steps = [
    [{ state: 'connecting' }, { state: 'connecting' }],
    [{ state: 'hostingFanout', receivers: [] }, { state: 'waiting' }],
    [{ state: 'hostingFanout', receivers: [{}] }, { state: 'connected' }],
    [{ state: 'hosting', path: 'relay', ipv6: 1, bytesPerSec: '5', sas: '12345678' },
      { state: 'connected', path: 'relay', ipv6: true, up: 5, sas: '12345678' }],
    [{ state: 'downloading', bytesPerSec: 7 }, { down: 7 }],
    [{ state: 'catalog', path: 'direct', lan: true }, { path: 'direct', lan: true, ipv6: false }],
    [{}, {}],
    [null, {}],
    // A saved file: the download rate stops; the link and its code stay.
    [{ state: 'fileReady', bytesPerSec: 99 }, { state: 'connected', down: 0 }],
    // A host back in its room after a receiver: waiting, with no link, code or rate left over.
    [{ role: 'sender', state: 'connecting' }, Object.assign({ state: 'waiting' }, rest)],
    [{ state: 'hosting', path: 'ice', sas: '87654321', bytesPerSec: 3 }, { state: 'connected', path: 'ice', sas: '87654321', up: 3 }],
    // A receiver reconnecting has no link either.
    [{ role: 'receiver', state: 'connecting', reconnecting: true }, Object.assign({ state: 'connecting' }, rest)],
    [{ state: 'downloading', bytesPerSec: 7, sas: '1' }, { state: 'connected', down: 7, sas: '1' }],
    [{ state: 'error' }, Object.assign({ state: 'idle' }, rest)],
    // A host whose hub cannot be reached is offline, also while it joins again; a receiver's
    // link brings it back.
    [{ role: 'sender', state: 'error', error: 'signal dial 127.0.0.1:9: Connection refused' }, { state: 'offline' }],
    [{ role: 'sender', state: 'connecting' }, {}],
    [{ role: 'sender', state: 'hosting', path: 'ice' }, { state: 'connected', path: 'ice' }],
    [{ role: 'sender', state: 'error', error: 'room full' }, Object.assign({ state: 'idle' }, rest)],
    // A one-code-for-many host: the route and the rates of its connected receivers' links; one
    // whose session is over is not counted.
    [{ role: 'sender', state: 'hostingFanout', path: 'ice', bytesPerSec: 5, receivers: [{ sas: '1' }, { sas: '2', left: true }] },
      { state: 'connected', path: 'ice', up: 5 }],
    [{ role: 'sender', state: 'hostingFanout', receivers: [{ sas: '2', done: true, left: true }] }, { state: 'waiting', path: '', up: 0 }],
  ];
  let status = idle;
  for (const [ev, change] of steps) {
    const before = JSON.stringify(status);
    const next = h.statusAfterEvent(status, ev);
    assert.equal(JSON.stringify(status), before, 'the record it was given stays as it was');
    assert.deepEqual(next, Object.assign({}, status, change), JSON.stringify(ev));
    status = next;
  }
});

test('a receive session takes the daemon\'s file states: saved figures, the pending list', () => {
  const catalog = [0, 1, 2, 3, 4].map((i) => ({ index: i, name: 'f' + i, size: 100 * (i + 1) }));
  catalog[2].pct = 40;
  const c = { catalog, states: { 2: 'downloading', 4: 'downloading' }, pending: [4, 2] };
  h.applyFileStates(c, [
    { index: 0, state: 'done', savedBytes: 100, savedBps: 5e6 },
    { index: 1, state: 'queued' },
    { index: 2, state: 'paused' },
    { index: 3, state: 'receiving' },
    { index: 9, state: 'done' },    // not in the catalog: its state is kept, nothing else
    { index: 4 },                   // no state: left as it was
  ]);
  assert.deepEqual(c.states, { 0: 'done', 1: 'downloading', 2: 'paused', 3: 'downloading', 4: 'downloading', 9: 'done' });
  assert.deepEqual(c.pending, [4, 1, 3], 'those pending keep their order, the others follow in catalog order');
  assert.equal(c.catalog[0].savedSize, 100);
  assert.equal(c.catalog[0].savedRate, 5e6);
  assert.equal(c.catalog[2].pct, undefined, 'a paused file shows no percentage');
  h.applyFileStates(c, [{ index: 1, state: 'done' }]);
  assert.equal(c.catalog[1].savedSize, 200, 'without its figures, a saved file keeps its catalog size');
  assert.deepEqual(c.pending, [4, 3]);
  h.applyFileStates(c, undefined);
  assert.deepEqual(c.pending, [4, 3]);
  // A paused file is the session's paused note: by what the daemon says it keeps on disk once
  // its pause is over, else by the last progress seen of it; a later file state keeps the note.
  catalog[3].pct = 20;
  catalog[4].relPath = 'dir/f4';
  table((files) => { h.applyFileStates(c, files); return c.pausedNote; }, [
    [[{ index: 3, state: 'paused' }], { name: 'f3', pct: 20 }],
    [[{ index: 3, state: 'paused', keptBytes: 108 }], { name: 'f3', pct: 27 }],
    [[{ index: 3, state: 'paused' }], { name: 'f3', pct: 27 }],
    [[{ index: 4, state: 'paused', keptBytes: 500 }], { name: 'dir/f4', pct: 100 }],
    [[{ index: 1, state: 'queued' }], { name: 'dir/f4', pct: 100 }],
  ]);
  // A progress line of a whole selection: its bytes and files in place of the file's counters.
  table(h.selectionLine, [
    [{ state: 'hosting', totalBytes: 9, transferBytes: 3, totalChunks: 1, doneChunks: 0 },
      { state: 'hosting', totalBytes: 9, transferBytes: 3, totalChunks: 1, doneChunks: 0 }],
    [{ totalBytes: 9, totalChunks: 1, selectedFiles: 500, selectedDoneFiles: 167, selectedBytes: 8000, selectedDoneBytes: 2700 },
      { totalBytes: 8000, transferBytes: 2700, totalChunks: 0, doneChunks: 0, selectedFiles: 500, selectedDoneFiles: 167,
        selectedBytes: 8000, selectedDoneBytes: 2700, fileCount: { done: 167, n: 500 } }],
  ]);
  table((ev) => h.liveReceivers(ev).map((r) => r.sas), [
    [null, []], [{}, []], [{ receivers: [{ sas: 'a' }, { sas: 'b', done: true }, { sas: 'c', left: true, done: true }, null] }, ['a', 'b']],
  ]);
  table(h.selectionProgress, [
    [{ selectedFiles: 1, selectedBytes: 9 }, null], [{}, null], [null, null],
    [{ selectedFiles: 500, selectedDoneFiles: 3, selectedBytes: 1000, selectedDoneBytes: '30' },
      { files: 500, doneFiles: 3, bytes: 1000, doneBytes: 30 }],
  ]);
});

test('texts of a server that cannot be reached, and the time left of a wait', () => {
  table(h.isUnreachableText, [
    ['speedtest-info: Could not resolve host: hub.example', true], ['Failed to connect to 127.0.0.1 port 9', true],
    ['OIDC discovery (https://id.example): Operation timed out after 10001 milliseconds', true],
    ['speedtest-info: HTTP 503', false], ['', false], [undefined, false],
  ]);
  table(h.waitLeftMs, [[10000, 4000, 6000], [10000, 12000, 0], [0, 5, 0], [undefined, 5, 0]]);
});

test('storage activity adds up the active rows by direction', () => {
  table(h.storageActivityOf, [
    [[], null], [undefined, null], [[{ active: false, bytesPerSec: 9 }, null], null],
    [[{ active: true, bytesPerSec: 4 }, { active: true, uploading: true, bytesPerSec: '3' }, { active: true, bytesPerSec: 'x' },
      { active: false, bytesPerSec: 100 }], { count: 3, down: 4, up: 3 }],
  ]);
});

test('a receive session: progress, its catalog kept across updates, the saved file found', () => {
  table(h.progressPercent, [
    [null, null], [{}, null], [{ totalChunks: 4, doneChunks: 1 }, 25], [{ totalChunks: 3, doneChunks: 5 }, 100],
    [{ totalBytes: 200, transferBytes: 50 }, 25], [{ totalChunks: 2, doneChunks: 1, totalBytes: 100, transferBytes: 90 }, 50],
    // A folder's files one at a time: the whole selection, not the file under way.
    [{ totalChunks: 1, doneChunks: 0, selectedFiles: 500, selectedBytes: 8000, selectedDoneBytes: 2000 }, 25],
  ]);
  // What the page noted follows each file wherever it is now; a file that took another's place
  // gets nothing of it.
  const old = [{ index: 0, name: 'a', size: 5, pct: 40 }, { index: 1, name: 'b', size: 10, savedSize: 9 }];
  const merged = h.mergeCatalog(old, [{ index: 0, name: 'b', size: 10 }, { index: 1, name: 'c' }, { index: 2, name: 'a', size: 5 }]);
  assert.deepEqual(merged, [{ index: 0, name: 'b', savedSize: 9, size: 10 }, { index: 1, name: 'c' }, { index: 2, name: 'a', size: 5, pct: 40 }]);
  assert.notEqual(merged[0], old[1]);
  assert.deepEqual(h.mergeCatalog(old, [{ index: 0, name: 'a2', size: 5 }]), [{ index: 0, name: 'a2', size: 5 }]);
  assert.deepEqual(h.mergeCatalog(old, undefined), []);
  // What the sender's later entries leave out is gone: a file hashed since reads as hashed (the
  // daemon writes `hashing` only while true), whatever the page noted on it stays.
  const hashing = [{ index: 0, name: 'big', size: 9, hashing: true, hashEtaMs: 2000, pct: 5 }];
  assert.deepEqual(h.mergeCatalog(hashing, [{ index: 0, name: 'big', size: 9 }]), [{ index: 0, name: 'big', size: 9, pct: 5 }]);
  table(h.clientRowState, [[{ states: { 3: 'done' } }, { index: 3 }, 'done'], [{ states: {} }, { index: 3 }, 'idle']]);
  const catalog = Array.from({ length: 12 }, (_, i) => ({ index: i, name: 'f' + i }));
  const c = { catalog, pending: [5, 6, 7, 8, 9, 10, 11, 0, 1] };
  table((name) => h.readyPosition(c, { fileName: name }), [['f7', 2], ['f5', 0], ['f0', 7], ['f1', 0], ['nope', 0], [undefined, 0]]);
  // The entries found by index belong to the catalog the session holds now, also after a new one.
  assert.equal(h.catalogEntry(c, 7), catalog[7]);
  assert.equal(h.catalogEntry(c, 12), undefined);
  c.catalog = h.mergeCatalog(c.catalog, [{ index: 7, name: 'g7' }, { index: 12, name: 'f12' }]);
  table((i) => h.catalogEntry(c, i) && h.catalogEntry(c, i).name, [[7, 'g7'], [12, 'f12'], [3, undefined]]);
  assert.equal(h.catalogEntry(c, 7), c.catalog[0]);
});

test('a receive session whose sender took a file off the offer: every row, state and pending place follows its own file', () => {
  const big = { name: 'big.bin', size: 1000 };
  const note = { name: 'note.txt', size: 3 };
  const deep = { name: 'note.txt', size: 3, relPath: 'd/note.txt' };
  const at = (files) => files.map((f, index) => Object.assign({ index }, f));
  const moves = (before, after) => [...h.catalogMoves(at(before), at(after))];
  assert.deepEqual(moves([big, note], [note]), [[1, 0]]);
  assert.deepEqual(moves([note, big], [note]), [[0, 0]]);
  assert.deepEqual(moves([note, deep], [deep, big, note]), [[0, 2], [1, 0]]);
  assert.deepEqual(moves([note, note, big], [big, note]), [[0, 1], [2, 0]], 'two alike: matched in their order');
  assert.deepEqual(moves([big], [{ name: 'big.bin', size: 999 }]), [], 'another size is another file');
  assert.deepEqual(moves([], [big]), []);
  // The big file being received goes: the note keeps its own state, the big one's is gone.
  const c = { states: { 0: 'downloading', 1: 'idle', 2: 'downloading' }, pending: [0, 2] };
  h.followCatalogMoves(c, h.catalogMoves(at([big, note, deep]), at([note, deep])));
  assert.deepEqual(c, { states: { 0: 'idle', 1: 'downloading' }, pending: [1] });
  // A "downloading" frame tells of a row only when it names that row's file.
  table((ev, f) => h.eventNamesFile(ev, f), [
    [{ fileName: 'big.bin' }, at([big])[0], true], [{ fileName: 'big.bin' }, at([note])[0], false],
    [{ fileName: 'd/note.txt' }, at([deep])[0], true], [{}, at([note])[0], true], [{ fileName: 'x' }, undefined, false],
  ]);
});

test('the storage browser: folders first, the chosen order, the search in any case', () => {
  const entries = [
    { name: 'b.txt', size: 5, modified: 30 }, { name: 'Docs', isDir: true, size: 0, modified: 10 },
    { name: 'ä.txt', size: 50, modified: 20 }, { name: 'a.txt', size: 7, modified: 40 }, { name: 'archive', isDir: true },
  ];
  const names = (v) => v.map((e) => e.name);
  assert.deepEqual(names(h.browserEntries(entries, '', 'name', 'de')), ['archive', 'Docs', 'a.txt', 'ä.txt', 'b.txt']);
  assert.deepEqual(names(h.browserEntries(entries, '', 'name', 'sv')), ['archive', 'Docs', 'a.txt', 'b.txt', 'ä.txt']);
  assert.deepEqual(names(h.browserEntries(entries, '', 'size', '')), ['Docs', 'archive', 'ä.txt', 'a.txt', 'b.txt']);
  assert.deepEqual(names(h.browserEntries(entries, '', 'mod', 'en')), ['Docs', 'archive', 'a.txt', 'b.txt', 'ä.txt']);
  assert.deepEqual(names(h.browserEntries(entries, '  A ', 'name', 'en')), ['archive', 'a.txt']);
  assert.equal(entries[0].name, 'b.txt', 'the entries given keep their order');
});

test('chat preferences over their defaults, and history pages merged into a conversation', () => {
  const pref = h.chatPref({ muted: true, deleted: ['x'] });
  assert.deepEqual(pref, { pinned: false, archived: false, muted: true, cleared_seq: 0, cleared_ts: 0, pinned_msg_id: '', pinned_msg_body: '', deleted: ['x'] });
  pref.deleted.push('y');
  assert.deepEqual(h.chatPref(null).deleted, [], 'every record has a list of its own');
  assert.deepEqual(h.chatPref({ deleted: 'x' }).deleted, []);

  const conv = () => ({ msgs: [], unread: 0, loading: true, historyRequested: false, oldestSeq: null, more: false, lastTs: 0 });
  const row = (seq, ts, id, out) => ({ seq, ts, id, out, body: 'm' + id });
  // Newest first, as the daemon answers.
  const c = conv();
  const p = h.chatPref({ cleared_seq: 2, deleted: ['d6'] });
  h.mergeHistory(c, p, [row(7, 700, 'd7', true), row(6, 600, 'd6'), row(5, 500, 'd5'), row(2, 200, 'd2')], 4);
  assert.deepEqual(c.msgs.map((m) => [m.id, m.seq, m.out, m.body]), [['d5', 5, false, 'md5'], ['d7', 7, true, 'md7']]);
  assert.deepEqual([c.loading, c.historyRequested, c.lastTs, c.oldestSeq], [false, true, 700, 2]);
  assert.equal(c.more, false, 'the page reaches back to the clearing');
  // An older page: new rows go before the held ones, a row already held is not taken twice.
  const d = conv();
  h.mergeHistory(d, h.chatPref({}), [row(9, 900, 'e9'), row(8, 800, 'e8')], 2);
  assert.equal(d.more, true);
  h.mergeHistory(d, h.chatPref({ cleared_ts: 300 }), [row(8, 800, 'e8'), row(4, 400, 'e4'), row(3, 300, 'e3')], 50);
  assert.deepEqual(d.msgs.map((m) => m.id), ['e4', 'e8', 'e9']);
  assert.deepEqual([d.oldestSeq, d.more, d.lastTs], [3, false, 900]);
});

test('chat texts: the quote of a reply and the preview line', () => {
  table(h.splitQuote, [
    ['> a\n> b \nreply', { quote: 'a\nb', rest: 'reply' }], ['no quote', { quote: null, rest: 'no quote' }],
    ['>not a quote', { quote: null, rest: '>not a quote' }], [undefined, { quote: null, rest: '' }],
  ]);
  table(h.previewLine, [['hello', 5, 'hello'], ['hello world', 5, 'hello…'], ['\n  \nfirst\nsecond', 10, 'first…'],
    ['😀😀😀', 2, '😀😀…'], ['', 3, '']]);
});
