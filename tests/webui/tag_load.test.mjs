// Load on the tag views: alice’s and bob’s pages, open on their chat with each other, send 500
// messages each at the same time, as fast as the hub’s "message" budget lets an account (60 at
// once, then one a second, sends and history reads alike). Every message must be shown exactly
// once on both pages, live, and again once each when the pages are reloaded and the whole history
// is paged in 50 at a time with "Load older"; the daemon’s history route pages the same 1,000.
// Meanwhile four further senders offer bob 25 files each (a sender may hold at most 32 outstanding
// offers), and his Receive page lists all 100. The daemons’ resident memory is printed before and
// after. The sends are paced by a copy of the hub’s bucket kept here; a send the hub still refuses
// is taken back and sent again, never counted.
//
// Slow by the hub’s rate, not heavy: it runs in the parallel suite, started first (its COST in
// CMakeLists.txt) with a timeout above its length.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import * as tp from './tagpeers.mjs';

const PER_SIDE = 500;
const PAGE = 50;
const SENDERS = ['carol', 'dave', 'erin', 'frank'];
const OFFERS_EACH = 25;

h.requireTools(tp.toolsPresent());
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await tp.startTagHub();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The hub’s token bucket of one account as this test spends it: `capacity` at once, refilled at
// capacity / 60 a second; `take` waits until a token is there, keeping `reserve` in hand.
function bucket(capacity, reserve = 2) {
  let tokens = capacity;
  let last = Date.now();
  return {
    async take() {
      for (;;) {
        const now = Date.now();
        tokens = Math.min(capacity, tokens + ((now - last) / 1000) * (capacity / 60));
        last = now;
        if (tokens >= 1 + reserve) { tokens -= 1; return; }
        await sleep(((1 + reserve - tokens) * 60000) / capacity + 20);
      }
    },
  };
}

const rssKb = (d) => Number(fs.readFileSync(`/proc/${d.proc.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
const label = (who, i) => `m-${who}-${String(i).padStart(4, '0')}`;

// Every bubble of the open conversation as [direction, text], top to bottom.
const shown = (page) => page.$$eval('#chat-msgs .chat-bubble-row', (rows) => rows.map((r) => [r.classList.contains('out') ? 'out' : 'in', r.querySelector('.chat-body').textContent]));

// The state of the newest outgoing bubble holding `body`: pending, failed or sent.
const outState = (page, body) => page.waitForFunction((text) => {
  const rows = document.querySelectorAll('#chat-msgs .chat-bubble-row.out');
  for (let i = rows.length - 1; i >= 0; i--) {
    if (rows[i].querySelector('.chat-body').textContent !== text) continue;
    const b = rows[i].querySelector('.chat-bubble');
    return b.classList.contains('pending') ? false : b.classList.contains('failed') ? 'failed' : 'sent';
  }
  return false;
}, body, { polling: 50, timeout: 60000 }).then((r) => r.jsonValue());

// Sends PER_SIDE numbered messages from `page` as a user does (type, Enter), each once the
// account’s bucket has a token; a refused one is deleted from the conversation and sent again.
async function sendAll(page, who, budget) {
  let refused = 0;
  for (let i = 1; i <= PER_SIDE; i++) {
    const body = label(who, i);
    for (;;) {
      await budget.take();
      await page.fill('#chat-input', body);
      await page.press('#chat-input', 'Enter');
      if ((await outState(page, body)) === 'sent') break;
      refused++;
      await page.click('.chat-bubble.failed >> xpath=.. >> .chat-bubble-menu');
      await page.click('.row-menu-item.danger');
      await page.waitForSelector('.chat-bubble.failed', { state: 'detached' });
    }
  }
  return refused;
}

// Offers bob `OFFERS_EACH` offers of one small file from `d`, paced by its "offer" bucket.
async function offerAll(d, budget) {
  const file = path.join(h.tempDir('offer-' + d.who), d.who + '.txt');
  fs.writeFileSync(file, `from ${d.who}\n`);
  d.pick('files', [file]);
  const picked = await d.call('POST', '/api/pick', { kind: 'files' });
  assert.equal(picked.status, 200, picked.text);
  const ids = [];
  let refused = 0;
  while (ids.length < OFFERS_EACH) {
    await budget.take();
    const r = await d.call('POST', '/api/tag/offers', { to: 'bob_t', paths: [file] });
    if (r.status === 429) { refused++; continue; }
    assert.equal(r.status, 200, r.text);
    ids.push(r.json.id);
  }
  return { ids, refused };
}

// Each message of both senders exactly once, each sender’s in the order sent; `mine` is the
// page owner’s.
function assertEveryMessageOnce(rows, mine, theirs, where) {
  const seen = new Map();
  for (const [dir, text] of rows) seen.set(text, (seen.get(text) || 0) + 1);
  const twice = [...seen].filter(([, n]) => n > 1).map(([t]) => t);
  assert.deepEqual(twice, [], `${where}: shown more than once`);
  for (const [who, dir] of [[mine, 'out'], [theirs, 'in']]) {
    const want = Array.from({ length: PER_SIDE }, (_, i) => label(who, i + 1));
    const got = rows.filter(([d, text]) => d === dir && text.startsWith(`m-${who}-`)).map(([, text]) => text);
    const missing = want.filter((t) => !seen.has(t));
    assert.deepEqual(missing, [], `${where}: ${who}’s messages missing`);
    assert.deepEqual(got, want, `${where}: ${who}’s messages as ${dir}, in the order sent`);
  }
  assert.equal(rows.length, 2 * PER_SIDE, `${where}: nothing else shown`);
}

// Selects the chat with `peer` (its first history page drawn on the bucket).
async function openChat(page, peer, budget) {
  await page.click('#tab-contacts');
  await page.waitForSelector(`.chat-row[data-peer="${peer}"] .chat-dot:not(.pending)`, { timeout: 30000 });
  await budget.take();
  await page.click(`.chat-row[data-peer="${peer}"]`);
  await page.waitForSelector('#chat-input-row:not(.hidden)');
  await h.eventually(async () => !(await page.$('.chat-loading')), 30000, 'first history page');
}

test('1,000 messages between two open pages, each shown once live and in the paged history; 100 offers listed', { skip: !hub && 'no PostgreSQL here', timeout: 1500000 }, async () => {
  const alice = await tp.startTagPeer(hub, 'alice');
  const bob = await tp.startTagPeer(hub, 'bob');
  const senders = await Promise.all(SENDERS.map((who) => tp.startTagPeer(hub, who)));
  await Promise.all([[alice, 'alice_t'], [bob, 'bob_t'], ...senders.map((d) => [d, d.who + '_t'])].map(([d, tag]) => tp.claimTag(d, tag)));
  await tp.becomeContacts(alice, 'alice_t', bob, 'bob_t');
  const budgets = { alice: bucket(60), bob: bucket(60) };

  const { page: pa } = await h.openPage(browser, alice);
  const { page: pb } = await h.openPage(browser, bob, { colorScheme: 'light' });
  await Promise.all([openChat(pa, 'bob_t', budgets.alice), openChat(pb, 'alice_t', budgets.bob)]);
  // How long each page is kept from answering its user: the sum of its tasks over 50 ms.
  const watchBusy = (page) => page.evaluate(() => {
    window.BUSY = { n: 0, ms: 0 };
    new PerformanceObserver((list) => { for (const e of list.getEntries()) { window.BUSY.n++; window.BUSY.ms += e.duration; } }).observe({ type: 'longtask' });
  });
  await Promise.all([watchBusy(pa), watchBusy(pb)]);
  const rssBefore = { alice: rssKb(alice), bob: rssKb(bob), hub: rssKb(hub) };

  // Both pages send at once; the offers go meanwhile, from daemons without pages.
  const started = Date.now();
  const offering = Promise.all(senders.map((d) => offerAll(d, bucket(20))));
  const [refusedA, refusedB] = await Promise.all([sendAll(pa, 'alice', budgets.alice), sendAll(pb, 'bob', budgets.bob)]);
  const sendSecs = (Date.now() - started) / 1000;
  const offers = await offering;

  // Live: every message on both pages once, the other side’s as they came.
  for (const [page, mine, theirs] of [[pa, 'alice', 'bob'], [pb, 'bob', 'alice']]) {
    await h.eventually(async () => (await shown(page)).filter(([d]) => d === 'in').length >= PER_SIDE, 60000, `${theirs}’s messages on ${mine}’s page`);
    assertEveryMessageOnce(await shown(page), mine, theirs, `${mine}’s page, live`);
  }
  const liveSecs = (Date.now() - started) / 1000;
  const busy = await Promise.all([pa, pb].map((page) => page.evaluate(() => window.BUSY)));
  await h.shot(pb, 'tag-load-chat-live-light');

  // Bob’s Receive page lists the 100 offers.
  await pb.click('#tab-client');
  await h.eventually(async () => (await pb.$$('#recv-offers .offer-row')).length === SENDERS.length * OFFERS_EACH, 30000, 'every offer listed');
  assert.equal(await pb.textContent('#recv-offers-head'), `${SENDERS.length * OFFERS_EACH} pending file offer(s)`);
  const listed = await pb.$$eval('#recv-offers .offer-row', (l) => l.map((r) => r.dataset.id));
  assert.deepEqual([...listed].sort(), offers.flatMap((o) => o.ids).sort());
  await h.shot(pb, 'tag-load-offers-light');

  // After a reload the whole history, paged in with "Load older", on both pages.
  for (const [page, d, mine, theirs] of [[pa, alice, 'alice', 'bob'], [pb, bob, 'bob', 'alice']]) {
    await page.reload();
    await h.waitReady(page);
    await openChat(page, theirs + '_t', budgets[mine]);
  }
  const paged = await Promise.all([[pa, 'alice'], [pb, 'bob']].map(async ([page, mine]) => {
    let clicks = 0;
    while (await page.$('.chat-load-older')) {
      const before = (await shown(page)).length;
      await budgets[mine].take();
      await page.click('.chat-load-older');
      await h.eventually(async () => !(await page.$('.chat-loading')) && ((await shown(page)).length > before || !(await page.$('.chat-load-older'))), 30000, `an older page on ${mine}’s page`);
      clicks++;
    }
    return clicks;
  }));
  for (const [page, mine, theirs] of [[pa, 'alice', 'bob'], [pb, 'bob', 'alice']]) {
    assertEveryMessageOnce(await shown(page), mine, theirs, `${mine}’s page, history`);
  }
  await h.shot(pb, 'tag-load-chat-history-light');

  // The daemon’s history route, paged with the cursor as the page pages it.
  const history = [];
  for (let before = null; ;) {
    await budgets.alice.take();
    const r = await alice.call('GET', `/api/tag/messages?peer=bob_t&limit=${PAGE}` + (before === null ? '' : `&before=${before}`));
    assert.equal(r.status, 200, r.text);
    history.push(...r.json.messages);
    if (r.json.messages.length < PAGE) break;
    before = r.json.messages[r.json.messages.length - 1].seq;
  }
  assertEveryMessageOnce(history.reverse().map((m) => [m.out ? 'out' : 'in', m.body]), 'alice', 'bob', 'alice’s history route');

  const rssAfter = { alice: rssKb(alice), bob: rssKb(bob), hub: rssKb(hub) };
  const refusedOffers = offers.reduce((n, o) => n + o.refused, 0);
  console.log(`tag load: ${2 * PER_SIDE} messages sent in ${sendSecs.toFixed(1)} s, all shown live at ${liveSecs.toFixed(1)} s ` +
    `(refused and sent again: alice ${refusedA}, bob ${refusedB}); history paged in ${paged.map((n) => n + 1).join(' and ')} reads; ` +
    `${SENDERS.length * OFFERS_EACH} offers listed (${refusedOffers} refused and made again); tasks over 50 ms while sending: alice’s page ${busy[0].n} (${(busy[0].ms / 1000).toFixed(1)} s), bob’s ${busy[1].n} (${(busy[1].ms / 1000).toFixed(1)} s)`);
  for (const who of ['alice', 'bob', 'hub']) console.log(`tag load: nilvod ${who} RSS ${rssBefore[who]} -> ${rssAfter[who]} kB`);
  assert.deepEqual(pa.consoleErrors, []);
  assert.deepEqual(pb.consoleErrors, []);
});
