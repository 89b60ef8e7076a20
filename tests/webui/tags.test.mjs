// The tag identity views in a real browser: the claim dialog, the nilvotag block of Settings ▸
// Profile with its receive switch and pin manager, and the Contacts tab's visibility, against a
// real hub with tags (PostgreSQL, the test identity provider, alice and bob signed in); the cases
// a real hub cannot give (an unsupported server, a failing switch, hostile pins) are answered by
// the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';
import * as tp from './tagpeers.mjs';

h.requireTools(tp.toolsPresent());
after(h.cleanup);

const browser = await h.launchBrowser();
const hub = await tp.startTagHub();

async function openProfile(page) {
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="profile"]');
}

async function verdict(page) {
  return (await page.textContent('.tag-claim .tag-verdict')).trim();
}

test('claim with check, a taken name with suggestions, the receive switch and pins on a real hub', { skip: !hub && 'no PostgreSQL here' }, async () => {
  const alice = await tp.startTagPeer(hub, 'alice');
  const bob = await tp.startTagPeer(hub, 'bob');
  await tp.meWhen(bob, (me) => me.loaded);
  assert.equal((await bob.call('POST', '/api/tag/claim', { tag: 'bob_t' })).status, 200);
  await tp.meWhen(alice, (me) => me.loaded && me.signedIn);
  const day = Math.floor(Date.UTC(2026, 2, 14, 12) / 1000);
  tp.writePins(alice, { carol_t: { verified: true, firstSeen: day, lastVerified: day }, dave_t: { verified: false } });

  const { page } = await h.openPage(browser, alice);
  // Signed in without a tag: the tab and the block show, the destination pills do not.
  await page.waitForSelector('#tab-contacts:not(.hidden)');
  await openProfile(page);
  await page.waitForSelector('#tag-set:not(.hidden)');
  assert.equal(await page.textContent('#tag-set-current'), 'No tag claimed yet.');
  assert.ok(await page.$eval('#tag-set-current', (n) => n.classList.contains('muted')));

  // The pins the daemon reads: verified with both dates, unverified with none.
  const rows = await page.$$eval('.tag-pin-row', (list) => list.map((r) => r.textContent));
  assert.equal(rows.length, 2);
  const carol = rows.find((r) => r.includes('@carol_t'));
  assert.match(carol, /Verified/);
  assert.match(carol, /First seen .* · last verified /);
  const dave = rows.find((r) => r.includes('@dave_t'));
  assert.match(dave, /Seen, not verified/);
  assert.doesNotMatch(dave, /First seen|last verified/);

  await page.click('#tag-set-claim');
  await page.waitForSelector('.tag-claim #tag-claim-input:focus');
  // The opening suggestions are buttons of "@" + suggestion.
  await page.waitForSelector('.tag-claim .tag-sugg');
  for (const text of await page.$$eval('.tag-sugg', (l) => l.map((b) => b.textContent))) assert.match(text, /^@[a-z][a-z0-9_]{2,31}$/);

  const claim = '.tag-claim .modal-actions .primary';
  await page.fill('#tag-claim-input', '1abc');
  await h.eventually(async () => (await verdict(page)) === '3–32 characters: a–z, 0–9 and _, starting with a letter.', 5000, 'format hint');
  assert.ok(await page.$eval(claim, (b) => b.disabled));
  await page.fill('#tag-claim-input', ' @Bob_T ');
  await h.eventually(async () => (await verdict(page)) === 'Already taken', 10000, 'taken');
  assert.ok(await page.$eval(claim, (b) => b.disabled));
  const suggestions = await page.$$eval('.tag-sugg', (l) => l.map((b) => b.textContent));
  assert.ok(suggestions.length > 0 && suggestions.length <= 6, String(suggestions));
  assert.ok(!suggestions.includes('@bob_t'));
  await h.shot(page, 'tags-claim-taken-dark');

  // A suggestion runs the check at once.
  await page.click('.tag-sugg >> nth=0');
  await h.eventually(async () => (await verdict(page)) === 'Available', 10000, 'suggestion available');
  await page.fill('#tag-claim-input', '@Alice_T');
  await h.eventually(async () => (await verdict(page)) === 'Available' && !(await page.$eval(claim, (b) => b.disabled)), 10000, 'available');
  await page.press('#tag-claim-input', 'Enter');
  await page.waitForSelector('.tag-claim', { state: 'detached' });
  await h.eventually(async () => (await page.textContent('#tag-set-current')) === 'Your tag: @alice_t', 10000, 'claimed');
  assert.equal(await page.textContent('#toast'), 'You are @alice_t now');
  assert.ok(await page.$eval('#tag-set-claim', (b) => b.classList.contains('hidden')));
  assert.equal((await alice.call('GET', '/api/tag/me')).json.tag, 'alice_t');

  // The receive switch: off, then on again, each stored by the daemon.
  await tp.meWhen(alice, (me) => me.enabled && me.localEnabled);
  await page.click('#tab-host');
  await openProfile(page);
  await page.waitForSelector('#tag-set-toggle.rt-on');
  await page.click('#tag-set-switch');
  await page.waitForSelector('#tag-set-toggle:not(.rt-on)');
  await h.eventually(async () => (await page.getAttribute('#tag-set-switch', 'aria-busy')) === null, 10000, 'switch settled');
  let me = (await alice.call('GET', '/api/tag/me')).json;
  assert.equal(me.enabled, false);
  assert.equal(me.localEnabled, false);
  assert.ok(await page.$eval('#tag-set-inbox', (n) => n.classList.contains('hidden')), 'no inbox line while off');
  await page.focus('#tag-set-switch');
  await page.keyboard.press('Space');
  await page.waitForSelector('#tag-set-toggle.rt-on');
  await tp.meWhen(alice, (m) => m.enabled && m.localEnabled);
  await h.shot(page, 'tags-settings-dark');

  // Forget a pin: confirmed, gone from the daemon's store and the list.
  await page.click('.tag-pin-row:has-text("@dave_t") button');
  await page.waitForSelector('.modal-dialog:has-text("Forget @dave_t?")');
  await page.click('.modal-dialog .modal-danger');
  await h.eventually(async () => (await page.$$('.tag-pin-row')).length === 1, 10000, 'pin forgotten');
  const pins = (await alice.call('GET', '/api/tag/pins')).json.pins.map((x) => x.tag);
  assert.deepEqual(pins, ['carol_t']);
  assert.deepEqual(page.consoleErrors, []);
});

const ME = { ok: true, supported: true, signedIn: true, loaded: true, claimed: true, tag: 'alice_t', enabled: true, localEnabled: true, inboxUp: true, serverCaps: ['tag'], chatCapable: true };
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

test('the feature follows the profile: unsupported, signed in without a tag, a failed read', async () => {
  let me = { ok: true, supported: false, signedIn: true, loaded: true, claimed: false, tag: null };
  const { page } = await tp.answeredPage(browser, { '/api/tag/me': () => me, '/api/tag/pins': { ok: true, pins: [] } });
  await openProfile(page);
  assert.ok(await page.$eval('#tab-contacts', (n) => n.classList.contains('hidden') && n.hidden));
  assert.ok(await page.$eval('#tag-set', (n) => n.classList.contains('hidden')));
  me = { ...ME, claimed: false, tag: null };
  await page.click('.set-nav-item[data-sec="general"]');
  await page.click('.set-nav-item[data-sec="profile"]');
  await page.waitForSelector('#tab-contacts:not(.hidden)');
  await page.waitForSelector('#tag-set:not(.hidden)');
  assert.equal(await page.textContent('.tag-pins-empty'), 'No peers pinned yet — the first transfer you verify pins one.');
  me = [500, { ok: false, error: 'boom' }];
  await page.click('.set-nav-item[data-sec="general"]');
  await page.click('.set-nav-item[data-sec="profile"]');
  await page.waitForSelector('#tab-contacts.hidden', { state: 'attached' });
  assert.ok(await page.$eval('#tag-set', (n) => n.classList.contains('hidden')));
  assert.deepEqual(page.consoleErrors, []);
});

test('hostile pins are text; a failing switch keeps the local half and says why; forget failure', async () => {
  const long = 'l' + 'o'.repeat(31);
  const pins = [
    { tag: HOSTILE, verified: true, firstSeen: 0, lastVerified: 1700000000 },
    { tag: '\u202Eevil_rtl', verified: false, firstSeen: 1700000000, lastVerified: 1700000000 },
    { tag: long.repeat(6), verified: false, firstSeen: 0, lastVerified: 0 },
    { tag: '', verified: true },
  ];
  // The daemon stores the local half, then the service fails.
  let local = true;
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': () => ({ ...ME, enabled: true, localEnabled: local }),
    '/api/tag/pins': { ok: true, pins },
    '/api/tag/settings': (body) => { local = body.enabled; return [502, { ok: false, error: 'tag service unreachable' }]; },
    '/api/tag/offers': { ok: true, incoming: [], outgoing: [] },
    '/api/tag/contacts': { ok: true, contacts: [] },
  }, { viewport: { width: 760, height: 900 }, colorScheme: 'light' });
  await openProfile(page);
  await page.waitForSelector('.tag-pin-row');
  assert.equal(await page.$$eval('.tag-pin-row', (l) => l.length), 3, 'a pin without a tag is not listed');
  assert.equal(await page.$('#tag-pins img'), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const names = await page.$$eval('.tag-pin-name', (l) => l.map((n) => n.textContent));
  assert.equal(names[0], '@' + HOSTILE);
  // Verified without a first-seen date: only the verification date; never one for an unverified pin.
  const metas = await page.$$eval('.tag-pin-meta', (l) => l.map((n) => n.textContent));
  assert.match(metas[0], /^last verified /);
  assert.match(metas[1], /^First seen [^·]+$/);
  assert.equal(metas[2], '');
  // The long name stays inside the panel at 760 px.
  const fits = await page.$$eval('.tag-pin-row', (l) => l.every((r) => r.scrollWidth <= r.clientWidth + 1));
  assert.ok(fits, 'rows do not overflow');
  await h.shot(page, 'tags-pins-hostile-light-760');

  // The switch turned off while the service fails: off stays (the local half), the error shows.
  await page.click('#tag-set-switch');
  await page.waitForSelector('#notices:not(.hidden)');
  assert.match(await page.textContent('#notices'), /tag service unreachable/);
  assert.deepEqual(calls.of('/api/tag/settings'), [{ enabled: false }]);
  await h.eventually(async () => !(await page.$eval('#tag-set-toggle', (n) => n.classList.contains('rt-on'))), 5000, 'switch off');

  // Forget refused by the daemon: the notice names the tag and the error.
  await page.route((u) => u.pathname.startsWith('/api/tag/pins/'), (r) => r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'too short' }) }));
  await page.click('.tag-pin-row >> nth=1 >> button');
  await page.click('.modal-dialog .modal-danger');
  await h.eventually(async () => /Could not forget @\u202Eevil_rtl: too short/.test(await page.textContent('#notices')), 5000, 'forget failure notice');
  assert.deepEqual(page.consoleErrors, []);
});

test('claim dialog: only the newest check counts, refusals in the page’s language, Escape closes and gives the focus back, in German', async () => {
  const held = [];
  const claims = [
    [429, { ok: false, error: 'rate limited \u2014 try again shortly', rateLimited: true }],
    [409, { ok: false, error: 'that tag is taken (try: alice_9)', taken: true, suggestions: ['alice_9'] }],
  ];
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': { ...ME, claimed: false, tag: null },
    '/api/tag/pins': { ok: true, pins: [] },
    '/api/tag/suggest': { ok: true, suggestions: ['alice', HOSTILE, 'alice_2'] },
    '/api/tag/check': () => new Promise((resolve) => held.push(resolve)),
    // The daemon's replies for a refusal by the service's rate limit, then for a taken name.
    '/api/tag/claim': () => claims.shift(),
  }, { locale: 'de-DE' });
  await openProfile(page);
  await page.waitForSelector('#tag-set-claim:not(.hidden)');
  await page.focus('#tag-set-claim');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tag-claim .tag-sugg');
  // A suggestion that is no tag is not offered.
  assert.deepEqual(await page.$$eval('.tag-sugg', (l) => l.map((b) => b.textContent)), ['@alice', '@alice_2']);
  await page.fill('#tag-claim-input', 'first_name');
  await h.eventually(() => held.length === 1, 5000, 'first check');
  await page.fill('#tag-claim-input', 'second_name');
  await h.eventually(() => held.length === 2, 5000, 'second check');
  held[1]({ ok: true, available: true, suggestions: [] });
  await h.eventually(async () => !(await page.$eval('.tag-claim .modal-actions .primary', (b) => b.disabled)), 5000, 'claim enabled');
  const good = await verdict(page);
  held[0]({ ok: true, available: false, suggestions: ['zzz_old'] });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await verdict(page), good, 'the stale answer is dropped');
  assert.equal(await page.$('.tag-sugg:has-text("zzz_old")'), null);
  assert.deepEqual(calls.of('/api/tag/check').length, 2);
  // Refused claims in the page's language, not the service's English, Claim enabled again each
  // time: the rate limit, then a taken name with its suggestions.
  await page.click('.tag-claim .modal-actions .primary');
  await h.eventually(async () => /Versuche/.test(await verdict(page)), 5000, 'rate-limit refusal');
  assert.equal(await verdict(page), 'Das Tag konnte nicht gesichert werden: Zu viele Versuche – warte eine Minute und versuche es dann erneut');
  await h.eventually(async () => !(await page.$eval('.tag-claim .modal-actions .primary', (b) => b.disabled)), 5000, 'claim enabled again');
  await page.click('.tag-claim .modal-actions .primary');
  await page.waitForSelector('.tag-sugg:has-text("@alice_9")');
  assert.equal(await verdict(page), 'Das Tag konnte nicht gesichert werden: Bereits vergeben');
  assert.equal(await page.$eval('.tag-claim .modal-actions .primary', (b) => b.disabled), false);
  assert.deepEqual(calls.of('/api/tag/claim'), [{ tag: 'second_name' }, { tag: 'second_name' }]);
  await h.shot(page, 'tags-claim-de-dark');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.tag-claim', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'tag-set-claim');
  assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false);
  // Escape stayed in the dialog: the page is still on Settings.
  assert.ok(await page.$eval('#tab-settings', (b) => b.classList.contains('active')));
  assert.deepEqual(page.consoleErrors, []);
});

test('inbox frames: down shows the offline line and the chat note, up reads the profile again', async () => {
  const { page, calls } = await tp.answeredPage(browser, {
    '/api/tag/me': ME,
    '/api/tag/pins': { ok: true, pins: [] },
    '/api/tag/offers': { ok: true, incoming: [], outgoing: [] },
    '/api/tag/contacts': { ok: true, contacts: [{ tag: 'bob_t', state: 'trusted', online: false }] },
    '/api/tag/chat-prefs': { ok: true, chats: {} },
    '/api/tag/messages': { ok: true, messages: [] },
  });
  await openProfile(page);
  await page.waitForSelector('#tag-set-toggle.rt-on');
  assert.ok(await page.$eval('#tag-set-inbox', (n) => n.classList.contains('hidden')));
  await page.click('#tab-contacts');
  await page.click('.chat-row[data-peer="bob_t"]');
  await page.waitForSelector('#chat-input-row:not(.hidden)');
  assert.ok(await page.$eval('#chat-note', (n) => n.classList.contains('hidden')));
  // The frames as the events stream hands them to the page.
  await page.evaluate(() => handleTagEvent({ event: 'inbox', up: false }));
  await page.waitForSelector('#chat-note:not(.hidden)');
  assert.equal(await page.textContent('#chat-note'), 'Inbox offline — reconnecting…');
  assert.equal(await page.$eval('#tag-set-inbox', (n) => n.classList.contains('hidden')), false, 'the settings line too');
  const reads = calls.of('/api/tag/me').length;
  await page.evaluate(() => handleTagEvent({ event: 'inbox', up: true, caps: ['tag'] }));
  await h.eventually(() => calls.of('/api/tag/me').length > reads, 5000, 'profile read again');
  await page.waitForSelector('#chat-note.hidden', { state: 'attached' });
  // A frame without an event is ignored; one with an error adds its text as a notice.
  await page.evaluate(() => { handleTagEvent({ up: false }); handleTagEvent({ event: 'other', error: 'tag service said <b>no</b>' }); });
  await page.waitForSelector('#notices:not(.hidden)');
  assert.equal(await page.textContent('#notices li'), 'tag service said <b>no</b>');
  assert.equal(await page.$('#chat-note:not(.hidden)'), null);
  assert.deepEqual(page.consoleErrors, []);
});
