// The hub restarted under open pages: alice's page holds her chat with bob, bob's page his
// Settings ▸ Profile; the hub is killed and started again on the same address and database.
// Both pages show the inbox going down and coming back; a message and a file offer sent after the
// restart arrive live, the offer is accepted and its file arrives byte for byte, and nothing sent
// before the outage is shown twice once the hub replays its backlog.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as h from './harness.mjs';
import * as p from './peers.mjs';
import * as tp from './tagpeers.mjs';

h.requireTools([...tp.toolsPresent(), ['b3sum', !!p.b3sumPath()]]);
after(h.cleanup);

const browser = await h.launchBrowser();
let hub = await tp.startTagHub();

async function ok(d, method, target, body) {
  const r = await d.call(method, target, body);
  assert.equal(r.status, 200, `${method} ${target}: ${r.text}`);
  return r.json;
}

const bubbles = (page) => page.$$eval('#chat-msgs .chat-body', (l) => l.map((n) => n.textContent));
const OFFLINE = 'Inbox offline — reconnecting…';

test('the hub restarts under open pages: the outage and its end are shown, later messages and offers arrive, nothing twice', { skip: !hub && 'no PostgreSQL here' }, async () => {
  const alice = await tp.startTagPeer(hub, 'alice');
  const bob = await tp.startTagPeer(hub, 'bob');
  await tp.claimTag(alice, 'alice_t');
  await tp.claimTag(bob, 'bob_t');
  await tp.becomeContacts(alice, 'alice_t', bob, 'bob_t');
  const src = h.tempDir('restart-src');
  p.makeTree(src, { 'after.bin': 250000 });
  const got = h.tempDir('restart-got');

  const { page: pa } = await h.openPage(browser, alice);
  const { page: pb } = await h.openPage(browser, bob, { colorScheme: 'light' });
  await pa.click('#tab-contacts');
  await pa.waitForSelector('.chat-row[data-peer="bob_t"] .chat-dot:not(.pending)', { timeout: 30000 });
  await pa.click('.chat-row[data-peer="bob_t"]');
  await pa.waitForSelector('#chat-input-row:not(.hidden)');
  await pb.click('#tab-settings');
  await pb.click('.set-nav-item[data-sec="profile"]');
  await pb.waitForSelector('#tag-set-toggle.rt-on');

  // Before the outage: one message each way, each shown once.
  await pa.fill('#chat-input', 'before, from alice');
  await pa.press('#chat-input', 'Enter');
  await ok(bob, 'POST', '/api/tag/messages', { to: 'alice_t', body: 'before, from bob' });
  await h.eventually(async () => (await bubbles(pa)).length === 2 && !(await pa.$('#chat-msgs .chat-bubble.pending')), 30000, 'messages before');
  assert.ok(await pa.$eval('#chat-note', (n) => n.classList.contains('hidden')));
  assert.ok(await pb.$eval('#tag-set-inbox', (n) => n.classList.contains('hidden')));

  // The outage: both pages say so, and the daemons' profiles agree.
  await hub.stop();
  await pa.waitForSelector('#chat-note:not(.hidden)', { timeout: 30000 });
  assert.equal(await pa.textContent('#chat-note'), OFFLINE);
  await pb.waitForSelector('#tag-set-inbox:not(.hidden)', { timeout: 30000 });
  assert.equal(await pb.textContent('#tag-set-inbox'), OFFLINE);
  assert.equal((await alice.call('GET', '/api/tag/me')).json.inboxUp, false);
  await h.shot(pa, 'tag-hub-down-chat-dark');
  await h.shot(pb, 'tag-hub-down-settings-light');

  // Its end: the hub again where it was; the inbox comes back by itself (its back-off is at most
  // 30 s), both lines go away.
  hub = await tp.relaunchTagHub(hub);
  // Sent at once, most likely before alice's inbox is back: it comes in the replayed backlog.
  await ok(bob, 'POST', '/api/tag/messages', { to: 'alice_t', body: 'on the way back, from bob' });
  await pa.waitForSelector('#chat-note.hidden', { state: 'attached', timeout: 60000 });
  await pb.waitForSelector('#tag-set-inbox.hidden', { state: 'attached', timeout: 60000 });
  await tp.meWhen(bob, (me) => me.inboxUp);
  assert.equal(await pa.$eval('#chat-input', (n) => n.disabled), false);

  // After the restart: messages both ways and an offer arrive live.
  await ok(bob, 'POST', '/api/tag/messages', { to: 'alice_t', body: 'after, from bob' });
  await pa.waitForSelector('#chat-msgs .chat-body:has-text("after, from bob")', { timeout: 30000 });
  await pa.fill('#chat-input', 'after, from alice');
  await pa.press('#chat-input', 'Enter');
  await h.eventually(async () => !(await pa.$('#chat-msgs .chat-bubble.pending')) && (await bubbles(pa)).length === 5, 30000, 'sent after');
  await h.eventually(async () => {
    const r = await bob.call('GET', '/api/tag/messages?peer=alice_t&limit=50');
    return r.status === 200 && r.json.messages.some((m) => m.body === 'after, from alice');
  }, 30000, 'alice\'s message at bob\'s');
  // The backlog the hub replays on the new subscription shows nothing twice.
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(await bubbles(pa), ['before, from alice', 'before, from bob', 'on the way back, from bob', 'after, from bob', 'after, from alice']);

  await p.pickBasket(pa, alice, { files: [path.join(src, 'after.bin')] });
  const offer = await ok(alice, 'POST', '/api/tag/offers', { to: 'bob_t', paths: [path.join(src, 'after.bin')] });
  await pb.waitForSelector('.notif-card:has-text("Incoming files from @alice_t")', { timeout: 30000 });
  await pb.click('#tab-client');
  await pb.waitForSelector(`.offer-row[data-id="${offer.id}"]`);
  bob.pick('folders', [got]);
  await pb.click('#recv-browse');
  await pb.waitForFunction((v) => document.getElementById('recv-out').value === v, got);
  await pb.click(`.offer-row[data-id="${offer.id}"] .primary`);
  const [codeA, codeB] = await Promise.all([p.answerSas(pa, true), p.answerSas(pb, true)]);
  assert.equal(codeA, codeB);
  await p.downloadAll(pb);
  await h.eventually(() => {
    try { return JSON.stringify(p.hashTree(path.join(got, 'after.bin'))) === JSON.stringify(p.hashTree(path.join(src, 'after.bin'))); } catch (e) { return false; }
  }, 30000, 'file byte-exact');
  assert.deepEqual(pa.consoleErrors, []);
  assert.deepEqual(pb.consoleErrors, []);
});
