// The reference page from scripts/docs.sh opens without a network: nothing is fetched from
// elsewhere, and the interactive page (search, operations) comes up.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { repoRoot } from '../lib/service.mjs';

const page = path.join(repoRoot, 'build/docs/api.html');
const shots = path.join(repoRoot, 'build/browser');
const s = {};

before(async () => {
  assert.ok(existsSync(page), `${page} is missing: run scripts/docs.sh first`);
  mkdirSync(shots, { recursive: true });
  s.browser = await chromium.launch({
    executablePath: process.env.TALVORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
});

after(async () => {
  await s.browser?.close();
});

test('the API reference page works offline', async () => {
  const context = await s.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const fetched = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    fetched.push(url);
    return route.abort();
  });
  const tab = await context.newPage();
  const errors = [];
  tab.on('pageerror', (err) => errors.push(err.message));
  await tab.goto(pathToFileURL(page).href);
  // Hydrated by the inlined script: the search box and the operations are there.
  await tab.getByPlaceholder('Search...').waitFor({ timeout: 15000 });
  await tab.getByRole('heading', { name: 'Book an appointment' }).waitFor();
  // Styled, not bare HTML: the menu is a sticky sidebar with its own background.
  const menu = await tab.evaluate(() => {
    const el = document.querySelector('.menu-content');
    return el && { position: getComputedStyle(el).position, background: getComputedStyle(el).backgroundColor };
  });
  assert.ok(menu && menu.position === 'sticky' && menu.background !== 'rgba(0, 0, 0, 0)', `menu style: ${JSON.stringify(menu)}`);
  // Every operation shows its curl and fetch() samples.
  const operations = await tab.locator('[data-section-id^="operation/"]').count();
  assert.ok(operations >= 12, `operations shown: ${operations}`);
  assert.equal(await tab.getByRole('tab', { name: 'curl', exact: true }).count(), operations);
  assert.equal(await tab.getByRole('tab', { name: 'fetch()', exact: true }).count(), operations);
  await tab.getByRole('heading', { name: 'Register a patient' }).scrollIntoViewIfNeeded();
  await tab.screenshot({ path: path.join(shots, 'docs-register.png') });
  assert.deepEqual(fetched, [], 'nothing is fetched from the network');
  assert.deepEqual(errors, []);
  await context.close();
});
