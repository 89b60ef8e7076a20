// The web interface as a new user meets it: the entry URL opens the page in the browser's
// language, the theme follows the system, the security level is asked once and lands in the
// settings the command line reads, the tabs and the Settings tab work, and every tab looks
// right in both themes (screenshots kept under the build tree).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.mjs';

h.requireTools();
after(h.cleanup);

const browser = await h.launchBrowser();

async function catalog(daemon, code) {
  const r = await h.api(daemon, 'GET', `/locales/${code}.json`);
  return r.status === 200 ? JSON.parse(r.text) : {};
}

// What the page should show for `key` in language `code` (English where it has no text).
async function expectedTexts(daemon, code) {
  const en = await catalog(daemon, 'en');
  const active = code === 'en' ? en : await catalog(daemon, code);
  return (key) => (typeof active[key] === 'string' ? active[key] : en[key]);
}

async function visibleTexts(page) {
  return page.$$eval('[data-i18n]', (nodes) => nodes
    .filter((n) => n.offsetParent !== null)
    .map((n) => [n.getAttribute('data-i18n'), n.textContent]));
}

test('the entry URL opens the page in the browser language; a switch changes every text in place', async () => {
  const d = await h.startDaemon();
  const { page } = await h.openPage(browser, d, { locale: 'de-DE' });
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.inputValue('#set-language'), 'auto');
  const de = await expectedTexts(d, 'de');
  for (const [key, text] of await visibleTexts(page)) assert.equal(text, de(key), key);
  assert.deepEqual(page.consoleErrors, []);

  const other = await h.openPage(browser, d, { locale: 'xx-YY' });
  assert.equal(await other.page.getAttribute('html', 'lang'), 'en');
  const en = await expectedTexts(d, 'en');
  assert.equal(await other.page.textContent('#tab-start .tab-label'), en('nav.start'));

  // Switching: no reload, every visible text follows, the choice is kept in this browser and in
  // the shared settings.
  await other.page.evaluate(() => { window.__stayed = true; });
  await h.answerChooser(other.page);
  await other.page.click('#tab-settings');
  for (const code of ['fr', 'en']) {
    await other.page.selectOption('#set-language', code);
    await other.page.waitForFunction((c) => document.documentElement.lang === c, code);
    const want = await expectedTexts(d, code);
    for (const [key, text] of await visibleTexts(other.page)) assert.equal(text, want(key), `${code} ${key}`);
    assert.equal(await other.page.evaluate(() => localStorage.getItem('nilvo-lang')), code);
  }
  assert.equal(await other.page.evaluate(() => window.__stayed), true);
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'language']).stdout.trim() === 'en', 10000, 'language saved');
});

test('the account chip shows its text whole, and labels without visible text read in the page\'s language', async () => {
  const d = await h.startDaemon();
  for (const locale of ['es-ES', 'it-IT', 'de-DE', 'ru-RU']) {
    const { page } = await h.openPage(browser, d, { locale });
    const chip = await page.$eval('#acct-status', (n) => ({ text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1 }));
    assert.equal(chip.text, await page.evaluate(() => t('settings.not_signed_in')), locale);
    assert.equal(chip.cut, false, locale + ': "' + chip.text + '" is cut');
    const english = await catalog(d, 'en');
    for (const [sel, key] of [['#set-sec-level', 'security.level'], ['#st-x', 'common.close'], ['#acct-modal-x', 'common.close'],
      ['aside.sidebar', 'nav.aria_sidebar'], ['#tabs', 'nav.aria_tabs'], ['#cloud-crumb', 'nav.aria_breadcrumbs'],
      ['#s3-crumb', 'nav.aria_breadcrumbs'], ['#settings-nav', 'nav.aria_settings_sections'], ['#rail-toggle', 'nav.rail_collapse']]) {
      const want = await page.evaluate((k) => t(k), key);
      assert.equal(await page.getAttribute(sel, 'aria-label'), want, locale + ' ' + sel);
      assert.notEqual(want, english[key], locale + ' ' + key + ' is translated');
    }
    // No label of the page is left in English.
    if (locale !== 'en-US') {
      const englishOnly = new Set(Object.values(english));
      const left = await page.$$eval('[aria-label]', (n) => n.map((x) => x.getAttribute('aria-label')));
      assert.deepEqual(left.filter((l) => englishOnly.has(l) && l !== 'nilvo' && l !== 'Nilvo'), [], locale);
    }
    if (locale === 'es-ES') await h.shot(page, 'account-chip-es');
    await page.context().close();
  }
});

test('the security level is asked once and the command line reads the answer', async () => {
  const d = await h.startDaemon();
  const { page } = await h.openPage(browser, d);
  await page.waitForSelector('#sec-chooser');
  await h.shot(page, 'security-chooser');
  // Escape and clicks outside do nothing; the recommended level starts checked and focused.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.ok(await page.$('#sec-chooser'));
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.value), 'standard');
  assert.equal(h.runNilvo(d, ['config', 'get', 'security_profile']).status !== 0, true, 'not stored before the answer');
  await page.click('#sec-chooser label:has(input[value="paranoid"])');
  await page.click('#sec-chooser-continue');
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'security_profile']).stdout.trim() === 'paranoid', 10000, 'level saved');
  // The Security section shows it, with the verification box locked on.
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="security"]');
  assert.equal(await page.isChecked('#set-sec-level input[value="paranoid"]'), true);
  assert.equal(await page.isChecked('#set-enforce-verify'), true);
  assert.equal(await page.isDisabled('#set-enforce-verify'), true);
  await page.reload();
  await h.waitReady(page);
  assert.equal(await page.$('#sec-chooser'), null);
  // Simple shows the stored opt-in again (never written by the display).
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="security"]');
  await page.click('#set-sec-level label:has(input[value="simple"])');
  assert.equal(await page.isChecked('#set-enforce-verify'), false);
  assert.equal(await page.isDisabled('#set-enforce-verify'), false);
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'security_profile']).stdout.trim() === 'simple', 10000, 'simple saved');
  assert.notEqual(h.runNilvo(d, ['config', 'get', 'enforce_verification']).status, 0);
});

test('settings are the ones the command line writes; the theme follows the system on auto', async () => {
  const d = await h.startDaemon();
  assert.equal(h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']).status, 0);
  const { page } = await h.openPage(browser, d, { colorScheme: 'light' });
  assert.equal(await page.$('#sec-chooser'), null);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await page.click('#tab-settings');
  await page.selectOption('#set-theme', 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'theme']).stdout.trim() === 'light', 10000, 'theme saved');

  assert.equal(h.runNilvo(d, ['config', 'set', 'speed_units', 'mbs']).status, 0);
  assert.equal(h.runNilvo(d, ['config', 'set', 'show_start_page', 'false']).status, 0);
  await page.reload();
  await h.waitReady(page);
  assert.equal(await page.inputValue('#set-speed-units'), 'mbs');
  assert.equal(await page.getAttribute('#tab-host', 'aria-selected'), 'true', 'Send opens first without the start page');

  // The connection policy writes the three flags the other front ends read.
  await page.click('#tab-settings');
  await page.click('.set-nav-item[data-sec="connection"]');
  await page.selectOption('#route-policy', 'turn');
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'force_turn']).stdout.trim() === 'true', 10000, 'force_turn');
  await page.selectOption('#route-policy', 'relay');
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'force_turn']).stdout.trim() === 'false', 10000, 'force_turn off');
  assert.equal(h.runNilvo(d, ['config', 'get', 'relay']).stdout.trim(), 'true');
  await page.check('#use-multiconnect');
  assert.equal(await page.inputValue('#transport'), 'quic');
  await h.eventually(() => h.runNilvo(d, ['config', 'get', 'transport']).stdout.trim() === 'quic', 10000, 'transport');
  // The interface list shows its failure form while the daemon has no interface route.
  assert.ok((await page.textContent('#mc-iface-list')).length > 0);
});

test('tabs, keyboard navigation and the account menu', async () => {
  const d = await h.startDaemon();
  h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']);
  const { page } = await h.openPage(browser, d);
  assert.equal(await page.getAttribute('#tab-start', 'aria-selected'), 'true');
  // Signed out, tags are supported: Contacts follows Start; a server without tags hides it.
  await page.waitForSelector('#tab-contacts:not(.hidden)');
  await page.focus('#tab-start');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-contacts');
  await page.route((u) => u.pathname === '/api/tag/me', (r) => r.fulfill({ contentType: 'application/json', body: '{"ok":true,"supported":false}' }));
  await page.evaluate(() => refreshTagMe());
  await page.waitForSelector('#tab-contacts.hidden', { state: 'attached' });
  await page.focus('#tab-start');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-host', 'the hidden contacts tab is skipped');
  assert.equal(await page.isVisible('#send-card'), true);
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-settings');
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-start');
  await page.click('#account');
  assert.equal(await page.getAttribute('#account', 'aria-expanded'), 'true');
  assert.ok(await page.isVisible('.row-menu'));
  await page.keyboard.press('Escape');
  assert.equal(await page.getAttribute('#account', 'aria-expanded'), 'false');
  // The rail: while expanded ☰ is its one tab stop and the logo says that it collapses; while
  // collapsed the logo is all that is left of it, a tab stop that expands it again.
  const rail = () => page.evaluate(() => ({
    collapsed: document.body.classList.contains('rail-collapsed'), icon: document.getElementById('brand-icon').title,
    iconTab: document.getElementById('brand-icon').tabIndex, nameTab: document.getElementById('brand-name').tabIndex,
  }));
  assert.deepEqual(await rail(), { collapsed: false, icon: 'Collapse the navigation', iconTab: -1, nameTab: -1 });
  await page.click('#rail-toggle');
  assert.deepEqual(await rail(), { collapsed: true, icon: 'Expand the navigation', iconTab: 0, nameTab: -1 });
  await page.focus('#brand-icon');
  await page.keyboard.press('Enter');
  assert.deepEqual(await rail(), { collapsed: false, icon: 'Collapse the navigation', iconTab: -1, nameTab: -1 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rail-toggle', 'the focus stays on the rail');
  await page.click('#rail-toggle');
  await page.click('#brand-icon');
  assert.equal((await rail()).collapsed, false);
  assert.deepEqual(page.consoleErrors, []);
});

test('screenshots of every tab in both themes and of the token page', async () => {
  const d = await h.startDaemon();
  h.runNilvo(d, ['config', 'set', 'security_profile', 'standard']);
  for (const scheme of ['dark', 'light']) {
    const { page } = await h.openPage(browser, d, { colorScheme: scheme });
    for (const tab of ['start', 'host', 'client', 'cloud', 's3', 'activity', 'speedtest', 'settings']) {
      await page.click(`#tab-${tab}`);
      await h.shot(page, `tab-${tab}-${scheme}`);
    }
    for (const sec of ['profile', 'connection', 'security', 'help']) {
      await page.click(`.set-nav-item[data-sec="${sec}"]`);
      await h.shot(page, `settings-${sec}-${scheme}`);
    }
    await page.setViewportSize({ width: 640, height: 900 });
    await page.click('#tab-settings');
    await h.shot(page, `narrow-settings-${scheme}`);
    await page.context().close();
  }
  const context = await browser.newContext();
  const page = await context.newPage();
  const res = await page.goto(d.origin + '/');
  assert.equal(res.status(), 401);
  assert.match(await page.textContent('body'), /needs the local access token/);
  await h.shot(page, 'token-page');
  await context.close();
});
