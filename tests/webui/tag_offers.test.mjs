// Tag offers in real browsers: alice offers a file and a folder to @bob_t from her Send page, bob
// sees the card on his Receive page and accepts it into a picked folder, both pages confirm the
// security code with the peer's tag, the files arrive byte for byte and both pins are recorded
// verified; declines and cancels reach the other page as notices. The cases a real hub cannot
// give (hostile names, a busy receiver, stale resolutions) are answered by the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as tp from './tagpeers.mjs';

h.requireTools([...tp.toolsPresent(), ['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await tp.startTagHub();

async function claimed(d, tag) {
  await tp.meWhen(d, (me) => me.loaded && me.signedIn);
  const r = await d.call('POST', '/api/tag/claim', { tag });
  assert.equal(r.status, 200, r.text);
  await tp.meWhen(d, (me) => me.claimed && me.inboxUp, 60000);
}

test('an offer from alice\'s page accepted in bob\'s page arrives byte-exact; decline and cancel are told', { skip: !hub && 'no PostgreSQL here' }, async () => {
  const alice = await tp.startTagPeer(hub, 'alice');
  const bob = await tp.startTagPeer(hub, 'bob');
  await claimed(alice, 'alice_t');
  await claimed(bob, 'bob_t');
  const src = h.tempDir('offer-src');
  p.makeTree(src, { 'one.bin': 300000, 'tree/a.txt': 1200, 'tree/sub/b.bin': 70000, 'tree/empty': null });
  const got = h.tempDir('offer-got');

  const { page: pa } = await h.openPage(browser, alice);
  const { page: pb } = await h.openPage(browser, bob, { locale: 'en-US', colorScheme: 'light' });
  await pa.click('#tab-host');
  await pa.waitForSelector('#send-target:not(.hidden) #send-target-code.active');
  await pa.click('#send-target-tag');
  assert.ok(await pa.$eval('#send-target-tag', (b) => b.classList.contains('active')));
  assert.ok(await pa.$eval('#send-code-row', (n) => n.classList.contains('hidden')), 'a code and a tag are alternatives');
  await pa.fill('#send-tag-input', 'nobody_here');
  await h.eventually(async () => (await pa.textContent('#send-tag-verdict')) === 'No such tag.', 10000, 'unknown tag');
  await pa.fill('#send-tag-input', '@Bob_T');
  await h.eventually(async () => (await pa.textContent('#send-tag-verdict')) === 'Not one of your contacts yet.', 10000, 'resolved');
  assert.ok(await pa.$eval('#send-button', (b) => b.disabled), 'nothing to send yet');
  await p.pickBasket(pa, alice, { files: [path.join(src, 'one.bin')], folders: [path.join(src, 'tree')] });
  assert.equal(await pa.$eval('#send-button', (b) => b.disabled), false);
  assert.ok(await pa.$eval('#send-copy-button', (b) => b.classList.contains('hidden')));
  await pb.click('#tab-host');  // bob looks elsewhere: the offer is announced
  await pa.click('#send-button');
  await pa.waitForSelector('#send-offer-waiting:not(.hidden)');
  assert.equal(await pa.textContent('#send-offer-waiting-text'), 'Offer sent to @bob_t — waiting for them to accept…');
  assert.ok(await pa.$eval('#send-button', (b) => b.disabled), 'one offer at a time');
  await h.shot(pa, 'tag-offer-waiting-dark');

  await pb.waitForSelector('.notif-card:has-text("Incoming files from @alice_t")', { timeout: 30000 });
  assert.equal((await pb.textContent('#tab-client-badge')).trim(), '1');
  await pb.click('#tab-client');
  await pb.waitForSelector('#recv-offers:not(.hidden) .offer-row.untrusted');
  const row = await pb.textContent('.offer-row');
  assert.match(row, /@alice_t/);
  assert.match(row, /one\.bin/);
  assert.match(row, /This sender is not a trusted contact/);
  assert.equal(await pb.textContent('#recv-offers-head'), '1 pending file offer(s)');
  await h.shot(pb, 'tag-offer-incoming-light');

  bob.pick('folders', [got]);
  await pb.click('#recv-browse');
  await pb.waitForFunction((v) => document.getElementById('recv-out').value === v, got);
  await pb.click('.offer-row .primary');
  const [codeA, codeB] = await Promise.all([p.answerSas(pa, true), p.answerSas(pb, true)]);
  assert.equal(codeA, codeB);
  await pb.waitForSelector('#recv-live:not(.hidden)');
  await pa.waitForSelector('#host-live:not(.hidden)');
  assert.ok(await pa.$eval('#send-offer-waiting', (n) => n.classList.contains('hidden')));
  await p.downloadAll(pb);
  await h.eventually(() => JSON.stringify(p.hashTree(path.join(got, 'tree'))) === JSON.stringify(p.hashTree(path.join(src, 'tree'))), 30000, 'folder byte-exact');
  assert.deepEqual(p.hashTree(path.join(got, 'one.bin')), p.hashTree(path.join(src, 'one.bin')));
  await pb.waitForSelector('#recv-offers.hidden', { state: 'attached' });
  for (const [d, peer] of [[alice, 'bob_t'], [bob, 'alice_t']]) {
    const pins = (await d.call('GET', '/api/tag/pins')).json.pins;
    assert.ok(pins.some((x) => x.tag === peer && x.verified === true), JSON.stringify(pins));
  }

  // An offer bob declines and one alice cancels: each page hears of the other's answer.
  const paths = [path.join(src, 'one.bin')];
  const made = await alice.call('POST', '/api/tag/offers', { to: 'bob_t', paths });
  assert.equal(made.status, 200, made.text);
  await pb.waitForSelector(`.offer-row[data-id="${made.json.id}"]`, { timeout: 30000 });
  await pb.click(`.offer-row[data-id="${made.json.id}"] .choose`);
  await pa.waitForSelector('#notices li:has-text("@bob_t declined your file offer.")', { state: 'attached', timeout: 30000 });
  const again = await alice.call('POST', '/api/tag/offers', { to: 'bob_t', paths });
  await pb.waitForSelector(`.offer-row[data-id="${again.json.id}"]`, { timeout: 30000 });
  assert.equal((await alice.call('POST', `/api/tag/offers/${encodeURIComponent(again.json.id)}/cancel`, {})).status, 200);
  await pb.waitForSelector('#notices li:has-text("@alice_t canceled their file offer.")', { state: 'attached', timeout: 30000 });
  await pb.waitForSelector('#recv-offers.hidden', { state: 'attached', timeout: 10000 });
  assert.deepEqual(pa.consoleErrors, []);
  assert.deepEqual(pb.consoleErrors, []);
});

const ME = { ok: true, supported: true, signedIn: true, loaded: true, claimed: true, tag: 'bob_t', enabled: true, localEnabled: true, inboxUp: true, serverCaps: ['tag'], chatCapable: true };
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

test('incoming cards: hostile names as text, trust marks, alsoTrust only for contacts, the summary', async () => {
  const incoming = [
    { id: 'a/b?c', from: HOSTILE, files: [{ n: HOSTILE, s: 1 }, { n: 'b', s: 2 }, { n: '\u202Ecod.exe', s: 3 }, { n: 'd', s: 4 }], totalBytes: 10, isContact: false, verified: false },
    { id: 'o2', from: 'carol_t', files: [{ n: 'x'.repeat(400), s: 0 }], totalBytes: 0, isContact: true, verified: false },
    { id: 'o3', from: 'dave_t', files: [{ n: 'r.txt', s: 5 }], totalBytes: 5, isContact: false, verified: true },
  ];
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': ME,
    '/api/tag/pins': { ok: true, pins: [] },
    '/api/tag/contacts': { ok: true, contacts: [{ tag: 'carol_t', state: 'trusted', online: true }] },
    '/api/tag/offers': () => ({ ok: true, incoming, outgoing: [] }),
  }, { viewport: { width: 760, height: 900 }, locale: 'fr-FR' });
  const accepted = [];
  await page.route((u) => u.pathname.startsWith('/api/tag/offers/'), async (r) => {
    accepted.push([new URL(r.request().url()).pathname, JSON.parse(r.request().postData() || 'null')]);
    await r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'offer is no longer pending' }) });
  });
  await page.click('#tab-client');
  await page.waitForSelector('.offer-row');
  assert.equal(await page.$('#recv-offers img'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const rows = await page.$$eval('.offer-row', (l) => l.map((r) => ({ cls: r.className, who: r.querySelector('.offer-who').textContent, files: r.querySelector('.offer-files').textContent, warn: !!r.querySelector('.offer-warn') })));
  assert.equal(rows[0].who, '@' + HOSTILE);
  const iso = (n) => '\u2068' + n + '\u2069';
  assert.equal(rows[0].files, `${iso(HOSTILE)}, ${iso('b')}, ${iso('\u202Ecod.exe')}, …  (10 B)`);
  assert.ok(rows[0].cls.includes('untrusted') && rows[0].warn);
  assert.ok(!rows[1].cls.includes('untrusted') && !rows[1].warn, 'a contact is trusted');
  assert.equal(rows[1].files, iso('x'.repeat(400)), 'no size for a total of 0');
  assert.ok(!rows[2].cls.includes('untrusted'), 'a verified pin is trusted');
  assert.equal((await page.textContent('#tab-client-badge')).trim(), '3');
  const fits = await page.$$eval('.offer-row', (l) => l.every((r) => r.scrollWidth <= r.clientWidth + 1));
  assert.ok(fits, 'rows stay inside at 760 px');
  await h.shot(page, 'tag-offers-hostile-fr-760');

  // Accept needs a folder: none chosen and the dialog cancelled sends nothing.
  await page.evaluate(() => { document.getElementById('recv-out').value = ''; });
  await page.click('.offer-row >> nth=0 >> .primary');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(accepted, []);
  await page.evaluate(() => { document.getElementById('recv-out').value = '/tmp/somewhere'; });
  await page.click('.offer-row >> nth=0 >> .primary');
  await page.click('.offer-row >> nth=1 >> .primary');
  await h.eventually(() => accepted.length === 2, 5000, 'two accepts');
  // The id is one path segment; alsoTrust only for the sender who is a contact.
  assert.deepEqual(accepted[0], ['/api/tag/offers/a%2Fb%3Fc/accept', { alsoTrust: false, outDir: '/tmp/somewhere' }]);
  assert.deepEqual(accepted[1], ['/api/tag/offers/o2/accept', { alsoTrust: true, outDir: '/tmp/somewhere' }]);
  await page.waitForSelector('#recv-error:not(.hidden)');
  assert.match(await page.textContent('#recv-error'), /offer is no longer pending/);
  assert.ok(calls.of('/api/tag/offers').length >= 3, 'every answer re-reads the offers');
  assert.deepEqual(page.consoleErrors, []);
});

test('recipient field: only the newest resolution counts; offer events without a pending offer', async () => {
  const held = [];
  const { page } = await tp.answeredPage(browser, {
    '/api/tag/me': { ...ME, tag: 'alice_t' },
    '/api/tag/pins': { ok: true, pins: [{ tag: 'zed_t', verified: true, firstSeen: 1, lastVerified: 2 }, { tag: 'alice_t', verified: true }] },
    '/api/tag/contacts': { ok: true, contacts: [{ tag: 'bob_t', state: 'trusted' }, { tag: 'eve_t', state: 'pendingOut' }] },
    '/api/tag/offers': { ok: true, incoming: [], outgoing: [] },
  });
  await page.route((u) => u.pathname.startsWith('/api/tag/resolve/'), (r) => held.push(r));
  await page.click('#tab-host');
  await page.click('#send-target-tag');
  // Trusted contacts first, then pins that are not this user's own tag.
  assert.deepEqual(await page.$$eval('#send-tag-list option', (l) => l.map((o) => o.value)), ['@bob_t', '@zed_t']);
  await page.fill('#send-tag-input', 'bob_t');
  await h.eventually(() => held.length === 1, 5000, 'first resolution');
  await page.fill('#send-tag-input', 'zed_t');
  await h.eventually(() => held.length === 2, 5000, 'second resolution');
  await held[1].fulfill({ status: 404, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'not found' }) });
  await h.eventually(async () => (await page.textContent('#send-tag-verdict')) === 'No such tag.', 5000, 'not found');
  await held[0].fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, tag: 'bob_t' }) });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.textContent('#send-tag-verdict'), 'No such tag.', 'the stale answer is dropped');
  await page.fill('#send-tag-input', 'x');
  await h.eventually(async () => (await page.textContent('#send-tag-verdict')) === '3–32 characters: a–z, 0–9 and _, starting with a letter.', 5000, 'format hint');
  // Back to a code: the code row returns.
  await page.click('#send-target-code');
  assert.equal(await page.$eval('#send-code-row', (n) => n.classList.contains('hidden')), false);
  assert.ok(await page.$eval('#send-tag-row', (n) => n.classList.contains('hidden')));
  assert.deepEqual(page.consoleErrors, []);
});

test('the own offer: expiry told without an event, taken up after a reload, one the daemon cannot serve offered for cancelling', async () => {
  const now = () => Math.floor(Date.now() / 1000);
  let outgoing = [];
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': { ...ME, tag: 'alice_t' },
    '/api/tag/pins': { ok: true, pins: [] },
    '/api/tag/contacts': { ok: true, contacts: [] },
    '/api/tag/offers': (body) => {
      if (body) {
        const made = { id: 'o-exp', to: 'bob_t', files: [{ n: 'a.bin', s: 3 }], totalBytes: 3, notices: [], expiresAt: now() + 2 };
        outgoing = [{ id: 'o-exp', to: 'bob_t', staged: true, state: 'created', totalBytes: 3, expiresAt: made.expiresAt }];
        setTimeout(() => { outgoing = []; }, 2000);
        return made;
      }
      return { ok: true, incoming: [], outgoing };
    },
  }, { locale: 'sv-SE' });
  await page.click('#tab-host');
  await page.evaluate(() => createTagOffer('bob_t', ['/picked/a.bin']));
  await page.waitForSelector('#send-offer-waiting:not(.hidden)');
  // No event comes: the read just after the expiry time tells it.
  await page.waitForSelector('#notices li:has-text("@bob_t")', { state: 'attached', timeout: 10000 });
  assert.equal(await page.textContent('#notices li'), 'Ditt erbjudande till @bob_t gick ut utan svar.');
  assert.ok(await page.$eval('#send-offer-waiting', (n) => n.classList.contains('hidden')));

  // After a reload: the open offer the daemon holds is this page's again; one it cannot serve
  // any more (the daemon restarted) is shown with its own Cancel.
  outgoing = [
    { id: 'o-held', to: 'bob_t', staged: true, state: 'delivered', totalBytes: 9, expiresAt: now() + 600 },
    { id: 'o/lost', to: 'carol_t', staged: false, state: 'created', totalBytes: 9, expiresAt: now() + 600 },
    { id: 'o-done', to: 'dave_t', staged: false, state: 'accepted', totalBytes: 9, expiresAt: now() + 600 },
  ];
  await page.reload();
  await h.waitReady(page);
  await page.click('#tab-host');
  await page.waitForSelector('#send-offer-waiting:not(.hidden)');
  assert.match(await page.textContent('#send-offer-waiting-text'), /@bob_t/);
  assert.equal(await page.$$eval('.send-offer-lost', (l) => l.length), 1);
  assert.match(await page.textContent('.send-offer-lost'), /@carol_t/);
  await h.shot(page, 'tag-offer-unstaged-sv-dark');
  const cancels = [];
  await page.route((u) => u.pathname.endsWith('/cancel'), (r) => { cancels.push(new URL(r.request().url()).pathname); outgoing = outgoing.filter((o) => o.id !== 'o/lost'); r.fulfill({ contentType: 'application/json', body: '{"ok":true}' }); });
  await page.click('.send-offer-lost button');
  await page.waitForSelector('#send-offer-unstaged.hidden', { state: 'attached' });
  assert.deepEqual(cancels, ['/api/tag/offers/o%2Flost/cancel']);
  assert.ok(calls.of('/api/tag/offers').length >= 3);
  assert.deepEqual(page.consoleErrors, []);
});
