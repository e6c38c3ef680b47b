// The refusals the service answers before any route (a body or a header block over its limit)
// as a page on another origin meets them: fetch() in Chromium reads their status, which it can
// only do when they carry the cross-origin headers; without them it rejects with a network error.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startService } from '../lib/service.mjs';

const CHROMIUM = process.env.TALVORA_CHROMIUM || '/usr/bin/chromium';
const s = {};

// A blank page on its own loopback origin, from which the calls cross to the service.
function startBlankPage() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end('<!doctype html><title>outra origem</title>');
    });
    server.listen(0, '127.0.0.1', () => resolve({ origin: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() }));
  });
}

// fetch() from the page: the status and body text, or the error it rejected with (a browser
// hides an answer without Access-Control-Allow-Origin behind "Failed to fetch"). A body of
// `bodyBytes` (of 'x') is made in the page rather than sent through the driver.
function fetchFromPage(url, { bodyBytes, ...init }) {
  return s.page.evaluate(async ([target, options, size]) => {
    try {
      // A Blob goes to the network as it is; a string or an array is copied first, and slowly.
      const body = size ? new Blob([new Uint8Array(size).fill(0x78)]) : undefined;
      const res = await fetch(target, { ...options, body, mode: 'cors', credentials: 'omit', cache: 'no-store' });
      return { status: res.status, text: await res.text() };
    } catch (err) {
      return { error: String(err) };
    }
  }, [url, init, bodyBytes ?? 0]);
}

before(async () => {
  s.api = await startService();
  s.blank = await startBlankPage();
  s.browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  s.page = await (await s.browser.newContext()).newPage();
  await s.page.goto(`${s.blank.origin}/`);
});

after(async () => {
  await s.browser?.close();
  s.blank?.stop();
  await s.api?.stop();
});

describe("fetch() on another origin reads the service's own refusals", () => {
  const pad = 'a'.repeat(70000);
  const cases = [
    ['a 33 MiB JSON body', '/register', { method: 'POST', headers: { 'Content-Type': 'application/json' }, bodyBytes: 33 << 20 }, 413, '413 Payload Too Large'],
    ['a 70 kB URL', `/appointments?q=${pad}`, {}, 431, '431 Request Header Fields Too Large'],
    ['a 70 kB header field (after its preflight)', '/appointments', { headers: { 'X-Pad': pad } }, 431, '431 Request Header Fields Too Large'],
  ];
  for (const [what, target, init, status, text] of cases) {
    test(`${what}: ${status}`, async () => {
      const answer = await fetchFromPage(`${s.api.base}${target}`, init);
      assert.deepEqual(answer, { status, text });
    });
  }

  test('the service serves the next call from the page', async () => {
    const answer = await fetchFromPage(`${s.api.base}/appointments`, {});
    assert.equal(answer.status, 401);
  });
});
