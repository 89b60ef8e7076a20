// Plays the user's browser in the sign-in tests, with a real headless Chromium.
//
//   node browser.mjs URL                  open URL, sign in, allow, follow to the end
//   OIDC_USER / OIDC_PASSWORD             the account (default alice / alice-pw)
//   CHROMIUM                              the browser binary (default /usr/bin/chromium)
//
// Works for the browser sign-in (URL: the authorization URL; it ends on the loopback redirect)
// and the device sign-in (URL: verification_uri_complete; it confirms the code first). Prints
// the last page's text on standard output and exits 0, or prints the error and exits 1.
import { chromium } from 'playwright-core';

const url = process.argv[2];
const user = process.env.OIDC_USER || 'alice';
const password = process.env.OIDC_PASSWORD || 'alice-pw';
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  for (let step = 0; step < 8; step++) {
    await page.waitForLoadState('load');
    if (await page.locator('#username').count()) {
      await page.fill('#username', user);
      await page.fill('#password', password);
      await Promise.all([page.waitForNavigation(), page.click('#submit')]);
      continue;
    }
    const submit = page.locator('#submit, button[type=submit], input[type=submit]');
    if (await submit.count()) {
      await Promise.all([page.waitForNavigation(), submit.first().click()]);
      continue;
    }
    break;
  }
  console.log((await page.textContent('body')) || '');
} catch (e) {
  console.error(String(e && e.stack || e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
