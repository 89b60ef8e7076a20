// Opens a hub's public share pages in a real headless Chromium, as someone holding the links.
//
//   node share-page.mjs BASE FILE_TOKEN PASSWORD FILE_SHA256 FOLDER_TOKEN REVOKED_TOKEN
//   BASE: http://127.0.0.1:<port>/storage/s/
//   CHROMIUM: the browser binary (default /usr/bin/chromium)
//
// Checks the landing page of a password-protected file share (the password box, a wrong
// password, the right one, the download and its bytes), a folder share (folder view, into a
// sub-folder and up again), a revoked share, and that the page's Content-Security-Policy is in
// force (the page itself causes no violation; an injected outside script is blocked). Prints
// "ok" and exits 0, or prints what failed and exits 1.
import { chromium } from 'playwright-core';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';

const [base, fileToken, password, fileSha, folderToken, revokedToken] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});

function expect(what, got, want) {
  if (got !== want) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

async function open(token) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  const response = await page.goto(base + token);
  expect('page status', response.status(), 200);
  const csp = response.headers()['content-security-policy'];
  expect('policy', csp, "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'");
  return page;
}

const text = (page, sel) => page.locator(sel).innerText();

try {
  // A password-protected file share.
  let page = await open(fileToken);
  await page.locator('#pwbox').waitFor({ state: 'visible', timeout: 10000 });
  expect('status line while asking', await text(page, '#status'), '');
  expect('no error before a password', await text(page, '#pwerr'), '');
  await page.fill('#pwfield', 'not-it');
  await page.click('#unlock');
  await page.locator('#pwerr', { hasText: 'Wrong password.' }).waitFor({ timeout: 10000 });
  await page.fill('#pwfield', password);
  await page.press('#pwfield', 'Enter');
  const link = page.locator('#content a', { hasText: 'Download' });
  await link.waitFor({ timeout: 10000 });
  expect('password box after unlock', await page.locator('#pwbox').isHidden(), true);
  const row = await page.locator('#content .row .name').innerText();
  if (!/^report\.bin {2}\(68\.4 KB\)$/.test(row)) throw new Error('file row: ' + JSON.stringify(row));
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), link.click()]);
  expect('download name', download.suggestedFilename(), 'report.bin');
  const bytes = await readFile(await download.path());
  expect('downloaded bytes', createHash('sha256').update(bytes).digest('hex'), fileSha);
  expect('violations of the page itself', JSON.stringify(await page.evaluate(() => window.__violations)), '[]');
  // The policy is in force: an outside script injected into the page does not run.
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.src = 'http://127.0.0.1:9/injected.js';
    document.body.appendChild(s);
  });
  await page.waitForFunction(() => window.__violations.length > 0, null, { timeout: 10000 });
  expect('blocked directive', (await page.evaluate(() => window.__violations))[0], 'script-src-elem');
  await page.context().close();

  // A folder share: the top level, a sub-folder, and up again.
  page = await open(folderToken);
  await page.locator('#content h2').waitFor({ timeout: 10000 });
  expect('folder heading', await text(page, '#content h2'), 'pics/');
  await page.locator('#content button', { hasText: '📁 sub' }).click();
  await page.locator('#content button', { hasText: '⬆ up' }).waitFor({ timeout: 10000 });
  const inner = await page.locator('#content .row .name').allInnerTexts();
  expect('sub-folder rows', JSON.stringify(inner), JSON.stringify(['c.txt  (1 B)']));
  const href = await page.locator('#content a', { hasText: 'Download' }).getAttribute('href');
  expect('sub-folder download link', href, '/storage/s/' + folderToken + '/dl?path=sub%2Fc.txt');
  await page.locator('#content button', { hasText: '⬆ up' }).click();
  await page.locator('#content button', { hasText: '📁 sub' }).waitFor({ timeout: 10000 });
  expect('no up button at the top', await page.locator('#content button', { hasText: '⬆ up' }).count(), 0);
  expect('violations of the folder page', JSON.stringify(await page.evaluate(() => window.__violations)), '[]');
  await page.context().close();

  // A revoked share shows why.
  page = await open(revokedToken);
  await page.locator('#status', { hasText: 'this share was revoked' }).waitFor({ timeout: 10000 });
  await page.context().close();
  console.log('ok');
} catch (e) {
  console.error(String((e && e.stack) || e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
