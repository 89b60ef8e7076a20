// The Contacts tab in real browsers: alice asks bob to be a contact from her page, bob accepts
// from his, messages go both ways live and once each (one from bob's command line), a message
// deleted for both leaves both pages, and pin, mute, archive and clear survive a reload (the
// daemon's chat preferences). The cases a real hub cannot give quickly (history pages past the
// hub's rate limit, a refused send, hostile bodies, the gate's texts, a message arriving while
// text is selected) are answered by the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import * as tp from './tagpeers.mjs';

h.requireTools(tp.toolsPresent());
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await tp.startTagHub();
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

async function claimed(d, tag) {
  await tp.meWhen(d, (me) => me.loaded && me.signedIn);
  const r = await d.call('POST', '/api/tag/claim', { tag });
  assert.equal(r.status, 200, r.text);
  await tp.meWhen(d, (me) => me.claimed && me.inboxUp, 60000);
}

const bubbles = (page) => page.$$eval('#chat-msgs .chat-body', (l) => l.map((n) => n.textContent));

test('contact request and acceptance from the pages, live messages both ways, delete for both, preferences after a reload', { skip: !hub && 'no PostgreSQL here' }, async () => {
  const alice = await tp.startTagPeer(hub, 'alice');
  const bob = await tp.startTagPeer(hub, 'bob');
  await claimed(alice, 'alice_t');
  await claimed(bob, 'bob_t');
  const { page: pa } = await h.openPage(browser, alice);
  const { page: pb } = await h.openPage(browser, bob, { colorScheme: 'light' });

  await pa.click('#tab-contacts');
  await pa.waitForSelector('#chat-layout:not(.hidden)');
  await pa.waitForSelector('.chat-side-empty');
  await pa.fill('#chat-add-input', '@Bob_T');
  await pa.press('#chat-add-input', 'Enter');
  assert.equal(await pa.textContent('#chat-add-feedback'), 'Request sent to @bob_t.');
  await pa.waitForSelector('.chat-row[data-peer="bob_t"]:has-text("pending")');

  await pb.waitForSelector('.notif-card:has-text("@alice_t wants to add you as a contact")', { timeout: 30000 });
  await pb.click('#tab-contacts');
  await pb.waitForSelector('.chat-row-wrap:has(.chat-row[data-peer="alice_t"]) .chat-pending-row');
  await pb.click('.chat-pending-row button:has-text("Accept")');
  await pb.waitForSelector('.chat-row[data-peer="alice_t"] .chat-dot:not(.pending)');
  await pa.waitForSelector('.chat-row[data-peer="bob_t"] .chat-dot:not(.pending)', { timeout: 30000 });

  // Messages both ways, each arriving live and shown once.
  await pa.click('.chat-row[data-peer="bob_t"]');
  await pb.click('.chat-row[data-peer="alice_t"]');
  await pa.waitForSelector('#chat-input-row:not(.hidden)');
  await pa.fill('#chat-input', 'hello ' + HOSTILE);
  await pa.press('#chat-input', 'Enter');
  await pb.waitForSelector('#chat-msgs .chat-bubble-row.in', { timeout: 30000 });
  await pb.fill('#chat-input', 'hi alice');
  await pb.click('#chat-send');
  await pa.waitForSelector('#chat-msgs .chat-bubble-row.in', { timeout: 30000 });
  await h.eventually(async () => (await pa.$$('#chat-msgs .chat-bubble.pending')).length === 0, 10000, 'sent');
  assert.deepEqual(await bubbles(pa), ['hello ' + HOSTILE, 'hi alice']);
  assert.deepEqual(await bubbles(pb), ['hello ' + HOSTILE, 'hi alice']);
  assert.equal(await pb.$('#chat-msgs img'), null);
  assert.equal(await pb.evaluate(() => window.__pwned), undefined);
  await h.shot(pb, 'chat-conversation-light');
  // A message from bob's command line on the same profile reaches alice's page live.
  const cli = h.runNilvo(bob, ['tag', '--signal', hub.signalUrl, 'msg', '@alice_t', 'from the command line']);
  assert.equal(cli.status, 0, cli.stderr);
  await pa.waitForSelector('#chat-msgs .chat-body:has-text("from the command line")', { timeout: 30000 });

  // A reply quotes the first line; delete for both removes it from the other page too.
  await pa.click('.chat-bubble-row.in .chat-bubble-menu');
  await pa.click('.row-menu-item:has-text("Reply")');
  assert.equal(await pa.textContent('#chat-reply-text'), '↩ hi alice');
  await pa.fill('#chat-input', 'quoted');
  await pa.press('#chat-input', 'Enter');
  await pb.waitForSelector('#chat-msgs .chat-quote:has-text("hi alice")', { timeout: 30000 });
  await h.eventually(async () => (await pa.$$('#chat-msgs .chat-bubble.pending')).length === 0, 10000, 'reply sent');
  await pa.click('.chat-bubble-row.out >> nth=0 >> .chat-bubble-menu');
  await pa.click('.row-menu-item.danger');
  await pa.waitForSelector('.chat-delete');
  assert.match(await pa.textContent('.chat-delete'), /Also delete for @bob_t/);
  await pa.click('.chat-delete .modal-danger');
  await h.eventually(async () => (await bubbles(pb)).length === 2, 30000, 'deleted on bob\'s page');
  assert.deepEqual(await bubbles(pb), ['hi alice', 'quoted']);

  // Pin, mute, then archive another time: all read back from the daemon after a reload.
  await pa.click('#chat-menu');
  await pa.click('.row-menu-item:has-text("Pin chat")');
  await pa.click('#chat-menu');
  await pa.click('.row-menu-item:has-text("Mute")');
  await h.eventually(async () => JSON.stringify((await alice.call('GET', '/api/tag/chat-prefs')).json.chats.bob_t || {}).includes('"muted":true'), 10000, 'muted stored');
  await pa.reload();
  await h.waitReady(pa);
  await pa.click('#tab-contacts');
  await pa.waitForSelector('.chat-row[data-peer="bob_t"]:has-text("📌"):has-text("🔕")');
  // A message into the muted chat: no notification, the unread count in the muted style.
  await pa.click('#tab-host');
  await pb.fill('#chat-input', 'while muted');
  await pb.press('#chat-input', 'Enter');
  await pa.click('#tab-contacts');
  await pa.waitForSelector('.chat-row[data-peer="bob_t"] .chat-unread.muted', { timeout: 30000 });
  assert.equal(await pa.$('.notif-card:has-text("New message")'), null);
  assert.ok(await pa.$eval('#tab-contacts-badge', (n) => n.classList.contains('hidden')), 'a muted chat does not count');
  await pa.click('.chat-row[data-peer="bob_t"]');
  await pa.click('#chat-menu');
  await pa.click('.row-menu-item:has-text("Clear history")');
  await pa.click('#chat-menu');
  await pa.click('.row-menu-item:has-text("Archive")');
  await pa.reload();
  await h.waitReady(pa);
  await pa.click('#tab-contacts');
  await pa.waitForSelector('.chat-archived-head');
  assert.equal((await pa.textContent('.chat-archived-head')).trim(), '⏵  Archived chats (1)');
  await pa.click('.chat-archived-head');
  await pa.click('.chat-row[data-peer="bob_t"]');
  await h.eventually(async () => !(await pa.$('.chat-loading')), 10000, 'history read');
  assert.deepEqual(await bubbles(pa), [], 'cleared history stays cleared');
  const prefs = (await alice.call('GET', '/api/tag/chat-prefs')).json.chats.bob_t;
  assert.equal(prefs.archived, true);
  assert.equal(prefs.pinned, false, 'archiving unpins');
  assert.ok(prefs.cleared_ts > 0);
  assert.deepEqual(pa.consoleErrors, []);
  assert.deepEqual(pb.consoleErrors, []);
});

const ME = { ok: true, supported: true, signedIn: true, loaded: true, claimed: true, tag: 'alice_t', enabled: true, localEnabled: true, inboxUp: true, serverCaps: ['tag'], chatCapable: true };

test('the gate follows the profile: signed out, no tag, no chat on the server', async () => {
  let me = { ...ME, signedIn: false, claimed: false, tag: null };
  const { page } = await tp.answeredPage(browser, { '/api/tag/me': () => me, '/api/tag/pins': { ok: true, pins: [] }, '/api/tag/chat-prefs': { ok: true, chats: {} } });
  await page.click('#tab-contacts');
  await page.waitForSelector('#chat-gate:not(.hidden)');
  assert.equal(await page.textContent('#chat-gate-text'), 'Sign in to use contacts and chat.');
  assert.ok(await page.$eval('#chat-layout', (n) => n.classList.contains('hidden')));
  me = { ...ME, claimed: false, tag: null };
  await page.click('#tab-host');
  await page.click('#tab-contacts');
  await h.eventually(async () => (await page.textContent('#chat-gate-text')) === 'Choose your @tag first — contacts and chat are tied to it.', 5000, 'claim first');
  await page.click('#chat-gate-cta');
  await page.waitForSelector('.tag-claim');
  await page.keyboard.press('Escape');
  me = { ...ME, chatCapable: null };
  await page.click('#tab-host');
  await page.click('#tab-contacts');
  await page.waitForSelector('#chat-gate.hidden', { state: 'attached' });
  me = { ...ME, chatCapable: false };
  await page.click('#tab-host');
  await page.click('#tab-contacts');
  await h.eventually(async () => (await page.textContent('#chat-gate-text')) === 'This server does not support chat.', 5000, 'unsupported');
  assert.ok(await page.$eval('#chat-gate-cta', (n) => n.classList.contains('hidden')));
  assert.deepEqual(page.consoleErrors, []);
});

test('history pages of 50 with the cursor, a refused send keeps its bubble, hostile bodies, local delete', async () => {
  const rows = (from, to) => {
    const out = [];
    for (let s = to; s >= from; s--) out.push({ id: 'm' + s, seq: s, out: s % 2 === 0, body: s === 100 ? '\u202Egnol ' + 'w'.repeat(3000) : 'message ' + s, ts: 1700000000 + s * 60 });
    return out;
  };
  const posted = [];
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': ME,
    '/api/tag/pins': { ok: true, pins: [] },
    '/api/tag/offers': { ok: true, incoming: [], outgoing: [] },
    '/api/tag/contacts': { ok: true, contacts: [{ tag: 'bob_t', state: 'trusted', online: true }, { tag: 'eve_t', state: 'pendingOut', online: false }] },
    '/api/tag/chat-prefs': (body) => { if (body) posted.push(body); return { ok: true, chats: {} }; },
  }, { viewport: { width: 760, height: 900 } });
  const asked = [];
  await page.route((u) => u.pathname === '/api/tag/messages', async (r) => {
    const u = new URL(r.request().url());
    if (r.request().method() === 'POST') {
      await r.fulfill({ status: 429, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'slow down', rateLimited: true }) });
      return;
    }
    asked.push(u.search);
    const before = u.searchParams.get('before');
    const page1 = before === null ? rows(51, 100) : before === '51' ? rows(41, 50) : [];
    await r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, messages: page1 }) });
  });
  await page.click('#tab-contacts');
  await page.click('.chat-row[data-peer="bob_t"]');
  await page.waitForSelector('.chat-load-older');
  assert.equal((await bubbles(page)).length, 50);
  assert.deepEqual(asked, ['?peer=bob_t&limit=50']);
  // Oldest first; the newest at the bottom and in view.
  assert.equal((await bubbles(page))[0], 'message 51');
  await page.click('.chat-load-older');
  await h.eventually(async () => (await bubbles(page)).length === 60, 5000, 'older page');
  assert.deepEqual(asked, ['?peer=bob_t&limit=50', '?peer=bob_t&limit=50&before=51']);
  assert.equal(await page.$('.chat-load-older'), null, 'a short page ends the history');
  assert.equal((await bubbles(page))[0], 'message 41');
  const fits = await page.$eval('#chat-msgs', (n) => n.scrollWidth <= n.clientWidth + 1);
  assert.ok(fits, 'a long body wraps inside the timeline');
  // A message arriving live appends its bubble and leaves those drawn as they were: text selected
  // in one of them stays selected.
  await page.evaluate(() => {
    window.__drawn = document.querySelector('.chat-bubble-row[data-id="m60"] .chat-body');
    getSelection().selectAllChildren(window.__drawn);
  });
  await page.evaluate(() => handleTagEvent({ event: 'message', from: 'bob_t', id: 'live-1', body: 'while selecting', ts: 1700009000 }));
  await page.waitForSelector('.chat-bubble-row[data-id="live-1"]');
  assert.equal(await page.evaluate(() => getSelection().toString()), 'message 60');
  assert.ok(await page.evaluate(() => window.__drawn.isConnected), 'the drawn bubble is kept');

  // A refused send: the bubble stays, marked failed, and the notice says why (the rate limit in
  // the page's own words, not the service's).
  await page.fill('#chat-input', HOSTILE);
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('.chat-bubble.failed .chat-failed');
  assert.match(await page.textContent('#notices'), /Message not sent: Too many tries — wait a minute, then try again/);
  assert.equal(await page.$('#chat-msgs img'), null);
  await h.shot(page, 'chat-history-failed-dark-760');
  // Deleting the unsettled message: no dialog, no request.
  await page.click('.chat-bubble.failed >> xpath=.. >> .chat-bubble-menu');
  await page.click('.row-menu-item.danger');
  assert.equal(await page.$('.chat-delete'), null);
  assert.equal(await page.$('.chat-bubble.failed'), null);
  // A local delete of a settled message files its id in the chat's preferences.
  await page.click('.chat-bubble-row[data-id="m41"] .chat-bubble-menu');
  await page.click('.row-menu-item.danger');
  await page.click('.chat-delete input[type="checkbox"]');
  await page.click('.chat-delete .modal-danger');
  await h.eventually(() => posted.some((b) => JSON.stringify(b.chats.bob_t.deleted) === '["m41"]'), 5000, 'local delete stored');
  assert.equal(await page.$('.chat-bubble-row[data-id="m41"]'), null);
  // A pending request: no input, no files, the note.
  await page.click('.chat-row[data-peer="eve_t"]');
  assert.ok(await page.$eval('#chat-input-row', (n) => n.classList.contains('hidden')));
  assert.ok(await page.$eval('#chat-attach', (n) => n.classList.contains('hidden')));
  assert.equal(await page.textContent('#chat-note'), 'You can chat once you are mutual trusted contacts.');
  assert.ok(calls.of('/api/tag/contacts').length >= 1);
  assert.deepEqual(page.consoleErrors, []);
});
