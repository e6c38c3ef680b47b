// Walks a patient's whole journey on the patient page in headless Chromium, against the real
// service on the test database. The page is served from another origin than the API, so every
// call crosses origins with its preflight. Each step leaves a screenshot in build/browser/.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { zoneDay } from '../lib/dates.mjs';
import { repoRoot, startService, uniqueEmail } from '../lib/service.mjs';

const shots = path.join(repoRoot, 'build/browser');
const CHROMIUM = process.env.TALVORA_CHROMIUM || '/usr/bin/chromium';
const ZONE = 'America/Sao_Paulo'; // UTC-03:00 all year

const s = {};
let step = 0;

async function snap(name) {
  step += 1;
  await s.page.screenshot({ path: path.join(shots, `${String(step).padStart(2, '0')}-${name}.png`), fullPage: true });
}

function startWebServer(apiBase) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(repoRoot, 'tools/js/web-server.mjs')], {
      env: { ...process.env, TALVORA_API_BASE: apiBase, TALVORA_WEB_PORT: '0' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    child.once('exit', (code) => reject(new Error(`the page server exited (${code})`)));
    child.stdout.setEncoding('utf8').on('data', (text) => {
      const m = text.match(/on (http:\/\/[^/\s]+)\//);
      if (m) resolve({ origin: m[1], stop: () => child.kill('SIGTERM') });
    });
  });
}

// Calendar day (yyyy-mm-dd) in the page's zone, `days` from today.
const pageDay = (days) => zoneDay(days, ZONE);

const alertText = () => s.page.locator('#alert').textContent();
const statusText = () => s.page.locator('#status').textContent();
const items = () => s.page.locator('#appointments > li');

async function book(form, date, time) {
  await form.locator('input[name="date"]').fill(date);
  await form.locator('input[name="time"]').fill(time);
  await form.locator('button[type="submit"]').click();
}

async function waitForMessage(selector, text) {
  await s.page.locator(selector, { hasText: text }).waitFor({ timeout: 10000 });
}

// The appointments as the API holds them, asked with the page's own token.
async function apiList() {
  const token = await s.page.evaluate(() => sessionStorage.getItem('talvora.token'));
  const res = await fetch(`${s.api.base}/appointments`, { headers: { Authorization: `Bearer ${token}` } });
  return res.status === 404 ? [] : res.json();
}

before(async () => {
  rmSync(shots, { recursive: true, force: true });
  mkdirSync(shots, { recursive: true });
  s.api = await startService();
  s.web = await startWebServer(s.api.base);
  s.browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  s.context = await s.browser.newContext({ locale: 'pt-BR', timezoneId: ZONE, viewport: { width: 1280, height: 860 } });
  s.page = await s.context.newPage();
  s.pageErrors = [];
  s.page.on('pageerror', (err) => s.pageErrors.push(err.message));
  s.page.on('console', (msg) => {
    // Refusals the journey provokes on purpose are logged by the browser as failed loads.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource: the server responded with a status of')) {
      s.pageErrors.push(msg.text());
    }
  });
  s.apiRequests = [];
  s.page.on('request', (req) => {
    if (req.url().startsWith(s.api.base)) s.apiRequests.push(req);
  });
  s.email = uniqueEmail('navegador');
  s.password = 'senha-segura';
});

after(async () => {
  await s.browser?.close();
  s.web?.stop();
  await s.api?.stop();
});

describe('a patient on the patient page', () => {
  test('opens the page and sees the sign-in form', async () => {
    await s.page.goto(`${s.web.origin}/`);
    await s.page.getByRole('heading', { name: 'Portal do paciente' }).waitFor();
    assert.notEqual(new URL(s.web.origin).origin, new URL(s.api.base).origin, 'page and API on different origins');
    await snap('entrada');
  });

  test('is refused a short password, in Portuguese, then registers', async () => {
    await s.page.getByRole('tab', { name: 'Criar conta' }).click();
    await s.page.getByLabel('Nome completo').fill('Maria das Dores');
    await s.page.getByLabel('E-mail', { exact: true }).last().fill(s.email);
    await s.page.locator('#register-password').fill('12345');
    await s.page.getByRole('button', { name: 'Criar conta', exact: true }).last().click();
    await waitForMessage('#alert', 'A senha deve ter pelo menos 6 caracteres.');
    await snap('senha-curta');

    await s.page.locator('#register-password').fill(s.password);
    await s.page.getByRole('button', { name: 'Criar conta', exact: true }).last().click();
    await waitForMessage('#status', 'Paciente cadastrado com sucesso');
    await s.page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    assert.equal(await s.page.locator('#empty').isVisible(), true, 'a new patient sees the empty list, not an error');
    assert.equal(await alertText(), '');
    assert.match(await s.page.locator('#tz-name').textContent(), /Sao_Paulo/);
    await snap('cadastrada');
  });

  test('books an appointment, shown in local time and kept as the same instant', async () => {
    s.day1 = pageDay(10);
    await book(s.page.locator('#book-form'), s.day1, '10:00');
    await waitForMessage('#status', 'Consulta agendada com sucesso');
    await items().first().waitFor();
    assert.match(await items().first().textContent(), /às 10:00/);
    const [stored] = await apiList();
    assert.equal(Date.parse(stored.date_time), Date.parse(`${s.day1}T10:00:00-03:00`), `stored ${stored.date_time}`);
    s.firstId = stored.id;
    await snap('consulta-marcada');
  });

  test('sees the service refuse the same instant again', async () => {
    await book(s.page.locator('#book-form'), s.day1, '10:00');
    await waitForMessage('#alert', 'Paciente já possui uma consulta nesse horário');
    assert.equal(await items().count(), 1);
    await snap('conflito');
  });

  test('sees the service refuse a past instant', async () => {
    await book(s.page.locator('#book-form'), pageDay(-1), '09:00');
    await waitForMessage('#alert', 'Consulta no passado não é permitida');
    await snap('passado');
  });

  test('books a second appointment; the list is in date order', async () => {
    s.day2 = pageDay(12);
    await book(s.page.locator('#book-form'), s.day2, '14:30');
    await waitForMessage('#status', 'Consulta agendada com sucesso');
    await s.page.waitForFunction(() => document.querySelectorAll('#appointments > li').length === 2);
    assert.match(await items().nth(1).textContent(), /às 14:30/);
    await snap('duas-consultas');
  });

  test('reschedules the first appointment', async () => {
    const first = s.page.locator(`#appointments > li[data-id="${s.firstId}"]`);
    await first.getByRole('button', { name: /^Remarcar/ }).click();
    const form = first.locator('form.reschedule');
    await form.waitFor();
    assert.equal(await form.locator('input[name="date"]').inputValue(), s.day1, 'the form starts at the current local day');
    assert.equal(await form.locator('input[name="time"]').inputValue(), '10:00');
    await snap('remarcar-formulario');
    s.day3 = pageDay(14);
    await book(form, s.day3, '09:15');
    await waitForMessage('#status', 'Consulta atualizada com sucesso');
    const stored = (await apiList()).find((a) => a.id === s.firstId);
    assert.equal(Date.parse(stored.date_time), Date.parse(`${s.day3}T09:15:00-03:00`));
    // Now the later of the two: it moved to the end of the list.
    assert.equal(await items().nth(1).getAttribute('data-id'), String(s.firstId));
    await snap('remarcada');
  });

  test('sees the service refuse a move onto another appointment', async () => {
    const first = s.page.locator(`#appointments > li[data-id="${s.firstId}"]`);
    await first.getByRole('button', { name: /^Remarcar/ }).click();
    await book(first.locator('form.reschedule'), s.day2, '14:30');
    await waitForMessage('#alert', 'Paciente já possui uma consulta nesse horário');
    assert.equal(await first.locator('.inline-error').textContent(), 'Paciente já possui uma consulta nesse horário');
    await snap('remarcar-conflito');
    await first.getByRole('button', { name: 'Voltar' }).click();
  });

  test('cancels the second appointment after confirming', async () => {
    const second = s.page.locator('#appointments > li').first();
    const id = await second.getAttribute('data-id');
    await second.getByRole('button', { name: /^Cancelar/ }).click();
    await second.getByRole('button', { name: 'Sim, cancelar consulta' }).waitFor();
    await snap('cancelar-confirmacao');
    await second.getByRole('button', { name: 'Sim, cancelar consulta' }).click();
    await waitForMessage('#status', 'Consulta cancelada com sucesso');
    await s.page.waitForFunction(() => document.querySelectorAll('#appointments > li').length === 1);
    assert.equal((await apiList()).some((a) => String(a.id) === id), false);
    await snap('cancelada');
  });

  test('reads well on a phone-sized screen', async () => {
    await s.page.setViewportSize({ width: 390, height: 844 });
    const overflow = await s.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no sideways scrolling on a phone (overflow ${overflow}px)`);
    const tapTargets = await s.page.$$eval('button:not([hidden])', (bs) =>
      bs.filter((b) => b.offsetParent !== null).map((b) => b.getBoundingClientRect().height));
    assert.ok(tapTargets.every((h) => h >= 40), `buttons are easy to tap: ${tapTargets}`);
    await snap('celular-consultas');
    await s.page.getByRole('button', { name: 'Sair' }).click();
    await s.page.getByRole('heading', { name: 'Portal do paciente' }).waitFor();
    await snap('celular-entrada');
  });

  test('signs in with the keyboard alone; a wrong password is refused in Portuguese', async () => {
    await s.page.setViewportSize({ width: 1280, height: 860 });
    await s.page.evaluate(() => document.activeElement?.blur());
    // Tab from the top of the page to the e-mail field.
    for (let i = 0; i < 10 && (await s.page.evaluate(() => document.activeElement?.id)) !== 'login-email'; i++) {
      await s.page.keyboard.press('Tab');
    }
    assert.equal(await s.page.evaluate(() => document.activeElement?.id), 'login-email');
    const outline = await s.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'the focused field shows where the focus is');
    await s.page.keyboard.type(s.email);
    await s.page.keyboard.press('Tab');
    await s.page.keyboard.type('senha-errada');
    await s.page.keyboard.press('Enter');
    await waitForMessage('#alert', 'Credenciais inválidas');
    await snap('senha-errada');

    await s.page.locator('#login-password').fill(s.password);
    await s.page.keyboard.press('Enter');
    await s.page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    await items().first().waitFor();
    assert.equal(await items().count(), 1);
    await snap('entrou-de-novo');
  });

  test('keeps the token out of URLs and out of lasting storage', async () => {
    const token = await s.page.evaluate(() => sessionStorage.getItem('talvora.token'));
    assert.ok(token, 'the token is in sessionStorage');
    assert.equal(await s.page.evaluate(() => localStorage.length), 0);
    assert.deepEqual(await s.context.cookies(), []);
    assert.ok(!s.page.url().includes(token));
    for (const entry of s.api.requestLog()) assert.ok(!entry.uri.includes(token.slice(0, 20)), entry.uri);
  });

  test('every call went cross-origin, each kind after its preflight', async () => {
    assert.deepEqual(s.pageErrors, [], 'no script error on the page');
    assert.ok(s.apiRequests.length > 0);
    for (const req of s.apiRequests) {
      const { origin } = await req.allHeaders();
      assert.equal(origin, s.web.origin, `${req.method()} ${req.url()} carried the page's Origin`);
    }

    const log = s.api.requestLog().filter((e) => e.user_agent.includes('Chrome'));
    const route = (uri) => uri.split('?')[0].replace(/\/appointments\/[^/]+$/, '/appointments/{id}');
    const preflighted = new Set(log.filter((e) => e.method === 'OPTIONS' && e.status === 204).map((e) => route(e.uri)));
    const called = new Set(log.filter((e) => e.method !== 'OPTIONS').map((e) => route(e.uri)));
    assert.deepEqual([...called].sort(), ['/appointments', '/appointments/{id}', '/login', '/register']);
    for (const r of called) assert.ok(preflighted.has(r), `a preflight reached the service for ${r}`);
    // A preflight precedes the first call of each route.
    for (const r of called) {
      const firstCall = log.findIndex((e) => e.method !== 'OPTIONS' && route(e.uri) === r);
      const firstPreflight = log.findIndex((e) => e.method === 'OPTIONS' && route(e.uri) === r);
      assert.ok(firstPreflight >= 0 && firstPreflight < firstCall, `preflight before the first call of ${r}`);
    }
  });
});
