// Walks a patient's whole journey on the patient page in headless Chromium, against the real
// service on the test database. The page is served from another origin than the API, so every
// call crosses origins with its preflight. Each step leaves a screenshot in build/browser/.
// Faults a patient can meet (the database gone, the service stalled, the session expired, an
// appointment cancelled elsewhere, too many sign-ins) are met on the real service too.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { zoneDay, zoneFields } from '../lib/dates.mjs';
import { mintToken, psql, repoRoot, startDatabaseRelay, startService, uniqueEmail } from '../lib/service.mjs';

const shots = path.join(repoRoot, 'build/browser');
const CHROMIUM = process.env.TALVORA_CHROMIUM || '/usr/bin/chromium';
const ZONE = 'America/Sao_Paulo'; // UTC-03:00 all year
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 860 };

const s = {};
let step = 0;

async function snap(name, page = s.page) {
  step += 1;
  await page.screenshot({ path: path.join(shots, `${String(step).padStart(2, '0')}-${name}.png`), fullPage: true });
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

// Each place a patient acts in has its notice beside it: a status for results, an alert for
// failures.
const ALERT = '.notice [role="alert"]';
const STATUS = '.notice [role="status"]';
const alertText = async (page = s.page) => (await page.locator(ALERT).allTextContents()).join('');
const items = () => s.page.locator('#appointments > li');
const itemOf = (id) => s.page.locator(`#appointments > li[data-id="${id}"]`);
const SIGN_IN_FAILED = 'E-mail ou senha não conferem, ou o serviço está indisponível: confira e tente de novo.';

async function book(form, date, time) {
  await form.locator('input[name="date"]').fill(date);
  await form.locator('input[name="time"]').fill(time);
  await form.locator('button[type="submit"]').click();
}

async function waitForMessage(selector, text, page = s.page) {
  await page.locator(selector, { hasText: text }).waitFor({ timeout: 10000 });
}

// Whether the element's box lies inside the window, as the patient sees it without scrolling.
function inView(locator) {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight && box.left >= 0 && box.right <= window.innerWidth;
  });
}

const focusedElement = (page = s.page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName, id: el?.id, text: el?.textContent?.trim(), action: el?.dataset?.action ?? null };
  });

// axe-core run inside the page (evaluated, so the page's script policy does not apply): every
// violation, whatever its impact.
async function axeViolations(page = s.page) {
  await page.evaluate(AXE);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// A second browser context on a page served for `api`, with the page's time-out shortened so
// that a stalled service is met within seconds.
async function openPageFor(api, { timeoutMs } = {}) {
  const web = await startWebServer(api.base);
  const context = await s.browser.newContext({ locale: 'pt-BR', timezoneId: ZONE, viewport: DESKTOP });
  if (timeoutMs) {
    await context.route('**/config.js', (route) =>
      route.fulfill({
        contentType: 'text/javascript; charset=utf-8',
        body: `window.TALVORA_CONFIG = Object.freeze(${JSON.stringify({ apiBase: api.base, timeoutMs })});\n`,
      }));
  }
  const page = await context.newPage();
  await page.goto(`${web.origin}/`);
  await page.getByRole('heading', { name: 'Portal do paciente' }).waitFor();
  return { web, context, page };
}

async function registerThroughApi(api, email, password) {
  const res = await fetch(`${api.base}/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Paciente de Teste', email, password }),
  });
  assert.equal(res.status, 201, await res.text());
}

// Signs in on `page`; unless told not to wait, resolves with the status the service answered.
async function signInOn(page, email, password, { wait = true } = {}) {
  await page.locator('#login-email').fill(email);
  await page.locator('#login-password').fill(password);
  const answered = wait ? page.waitForResponse((r) => r.url().endsWith('/login') && r.request().method() === 'POST') : null;
  await page.locator('#login-form button[type="submit"]').click();
  return answered && (await answered).status();
}

// The appointments as the API holds them, asked with the page's own token.
async function apiList() {
  const token = await s.page.evaluate(() => sessionStorage.getItem('talvora.token'));
  const res = await fetch(`${s.api.base}/appointments`, { headers: { Authorization: `Bearer ${token}` } });
  return res.status === 404 ? [] : res.json();
}

const pageToken = () => s.page.evaluate(() => sessionStorage.getItem('talvora.token'));
const patientId = async () => JSON.parse(Buffer.from((await pageToken()).split('.')[1], 'base64url')).user_id;

// A call with the page's token from outside the page, as another device of the patient.
async function fromAnotherDevice(method, target, body) {
  const res = await fetch(`${s.api.base}${target}`, {
    method,
    headers: { Authorization: `Bearer ${await pageToken()}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.status;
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
  s.context = await s.browser.newContext({ locale: 'pt-BR', timezoneId: ZONE, viewport: DESKTOP });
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
  s.second?.web.stop();
  await s.api?.stop();
  await s.relayed?.stop();
  await s.relay?.stop().catch(() => {});
});

describe('a patient on the patient page', () => {
  test('opens the page and sees the sign-in form', async () => {
    await s.page.goto(`${s.web.origin}/`);
    await s.page.getByRole('heading', { name: 'Portal do paciente' }).waitFor();
    assert.notEqual(new URL(s.web.origin).origin, new URL(s.api.base).origin, 'page and API on different origins');
    await snap('entrada');
  });

  test('axe-core finds nothing on the sign-in page, on a computer and on a phone', async () => {
    assert.deepEqual(await axeViolations(), []);
    await s.page.getByRole('tab', { name: 'Criar conta' }).click();
    await s.page.setViewportSize(PHONE);
    assert.deepEqual(await axeViolations(), []);
    await snap('celular-criar-conta');
    await s.page.setViewportSize(DESKTOP);
    await s.page.getByRole('tab', { name: 'Entrar' }).click();
  });

  test('is refused an address without a dot in its domain and a short password, in Portuguese, then registers', async () => {
    await s.page.getByRole('tab', { name: 'Criar conta' }).click();
    await s.page.getByLabel('Nome completo').fill('Maria das Dores');
    await s.page.getByLabel('E-mail', { exact: true }).last().fill('maria@gmail');
    await s.page.locator('#register-password').fill(s.password);
    const before = s.apiRequests.length;
    await s.page.getByRole('button', { name: 'Criar conta', exact: true }).last().click();
    await waitForMessage(ALERT, 'Confira o e-mail: ele precisa ter um nome, o @ e um domínio com ponto');
    assert.equal(s.apiRequests.length, before, 'the page sent nothing');
    assert.equal((await focusedElement()).id, 'register-email');
    await snap('email-sem-ponto');

    await s.page.getByLabel('E-mail', { exact: true }).last().fill(s.email);
    await s.page.locator('#register-password').fill('12345');
    await s.page.getByRole('button', { name: 'Criar conta', exact: true }).last().click();
    await waitForMessage(ALERT, 'A senha deve ter pelo menos 6 caracteres.');
    assert.equal((await focusedElement()).id, 'register-password');
    await snap('senha-curta');

    await s.page.locator('#register-password').fill(s.password);
    await s.page.getByRole('button', { name: 'Criar conta', exact: true }).last().click();
    await waitForMessage(STATUS, 'Paciente cadastrado com sucesso');
    await s.page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    assert.equal(await s.page.locator('#empty').isVisible(), true, 'a new patient sees the empty list, not an error');
    assert.equal(await alertText(), '');
    assert.match(await s.page.locator('#tz-name').textContent(), /^Horário .*Brasília$/, 'the zone by the name people use');
    await snap('cadastrada');
  });

  test('books an appointment, shown in local time and kept as the same instant', async () => {
    s.day1 = pageDay(10);
    await book(s.page.locator('#book-form'), s.day1, '10:00');
    await waitForMessage(STATUS, 'Consulta agendada com sucesso');
    await items().first().waitFor();
    assert.match(await items().first().textContent(), /às 10:00/);
    const [stored] = await apiList();
    assert.equal(Date.parse(stored.date_time), Date.parse(`${s.day1}T10:00:00-03:00`), `stored ${stored.date_time}`);
    s.firstId = stored.id;
    await snap('consulta-marcada');
  });

  test('sees the service refuse the same instant again', async () => {
    await book(s.page.locator('#book-form'), s.day1, '10:00');
    await waitForMessage(ALERT, 'Paciente já possui uma consulta nesse horário');
    assert.equal(await items().count(), 1);
    await snap('conflito');
  });

  test('sees the service refuse a past instant', async () => {
    await book(s.page.locator('#book-form'), pageDay(-1), '09:00');
    await waitForMessage(ALERT, 'Consulta no passado não é permitida');
    await snap('passado');
  });

  test('books a second appointment; the list is in date order', async () => {
    s.day2 = pageDay(12);
    await book(s.page.locator('#book-form'), s.day2, '14:30');
    await waitForMessage(STATUS, 'Consulta agendada com sucesso');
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
    await waitForMessage(STATUS, 'Consulta atualizada com sucesso');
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
    await waitForMessage(ALERT, 'Paciente já possui uma consulta nesse horário');
    assert.equal(await first.locator(ALERT).textContent(), 'Paciente já possui uma consulta nesse horário', 'told beside the form');
    await snap('remarcar-conflito');
    await first.getByRole('button', { name: 'Voltar' }).click();
  });

  test('is told, without a call, that moving to the same time changes nothing; Escape closes the form', async () => {
    const first = itemOf(s.firstId);
    await first.getByRole('button', { name: /^Remarcar/ }).click();
    const before = s.apiRequests.length;
    await first.getByRole('button', { name: 'Salvar nova data' }).click();
    await waitForMessage(ALERT, 'A consulta já está marcada nesse dia e horário');
    assert.equal(s.apiRequests.length, before, 'the page sent nothing');
    await snap('remarcar-mesmo-horario');
    await s.page.keyboard.press('Escape');
    assert.equal(await first.locator('form.reschedule').isHidden(), true, 'Escape closed the form');
    assert.equal((await focusedElement()).action, 'reschedule', 'the focus is back on the button that opened it');
  });

  test('cancels the second appointment after confirming', async () => {
    const second = s.page.locator('#appointments > li').first();
    const id = await second.getAttribute('data-id');
    await second.getByRole('button', { name: /^Cancelar/ }).click();
    await second.getByRole('button', { name: 'Sim, cancelar consulta' }).waitFor();
    await snap('cancelar-confirmacao');
    await second.getByRole('button', { name: 'Sim, cancelar consulta' }).click();
    await waitForMessage(STATUS, 'Consulta cancelada com sucesso');
    await s.page.waitForFunction(() => document.querySelectorAll('#appointments > li').length === 1);
    assert.equal((await apiList()).some((a) => String(a.id) === id), false);
    assert.match(await s.page.locator(`#list-notice [role="status"]`).textContent(), /^Consulta cancelada com sucesso: /, 'told above the list');
    assert.equal((await focusedElement()).id, 'list-title', 'the focus stays on the list, not the page body');
    await snap('cancelada');
  });

  test('cancels an appointment already cancelled on another device: told so, and the list is read again', async () => {
    s.day4 = pageDay(16);
    await book(s.page.locator('#book-form'), s.day4, '16:00');
    await waitForMessage(STATUS, 'Consulta agendada com sucesso');
    const stale = (await apiList()).find((a) => Date.parse(a.date_time) === Date.parse(`${s.day4}T16:00:00-03:00`));
    assert.equal(await fromAnotherDevice('DELETE', `/appointments/${stale.id}`), 200);
    const item = itemOf(stale.id);
    await item.getByRole('button', { name: /^Cancelar/ }).click();
    await item.getByRole('button', { name: 'Sim, cancelar consulta' }).click();
    await waitForMessage(ALERT, 'Esta consulta não existe mais: talvez tenha sido cancelada em outro aparelho. A lista foi atualizada.');
    assert.equal(await item.count(), 0, 'the ghost is gone from the list');
    assert.equal(await items().count(), 1);
    assert.equal((await focusedElement()).id, 'list-title');
    await snap('consulta-ja-cancelada');
  });

  test('sees upcoming visits first and past ones folded under "Consultas anteriores"', async () => {
    psql(`INSERT INTO appointment (patient_id, date_time) VALUES (${Number(await patientId())}, now() - interval '20 days')`);
    await s.page.getByRole('button', { name: 'Atualizar' }).click();
    await waitForMessage(STATUS, 'Lista atualizada.');
    assert.equal(await items().count(), 1, 'only upcoming visits in the main list');
    const past = s.page.locator('#past');
    assert.equal(await past.locator('summary').textContent(), 'Consultas anteriores (1)');
    assert.equal(await past.locator('li').isVisible(), false, 'folded until asked for');
    await past.locator('summary').click();
    assert.match(await past.locator('li').textContent(), /já realizada/);
    assert.equal(await past.locator('li button').count(), 0, 'a past visit offers no action');
    await snap('consultas-anteriores');
  });

  test('axe-core finds nothing on the appointments page, on a computer and on a phone', async () => {
    await itemOf(s.firstId).getByRole('button', { name: /^Remarcar/ }).click();
    assert.deepEqual(await axeViolations(), []);
    await s.page.setViewportSize(PHONE);
    assert.deepEqual(await axeViolations(), []);
    await s.page.keyboard.press('Escape');
    await s.page.setViewportSize(DESKTOP);
  });

  test('on a phone, the result of a reschedule and of a cancel is shown where the patient acted', async () => {
    for (const days of [20, 21, 22, 23]) {
      const dateTime = `${pageDay(days)}T08:00:00-03:00`;
      assert.equal(await fromAnotherDevice('POST', '/appointments', { date_time: dateTime }), 201);
    }
    await s.page.setViewportSize(PHONE);
    await s.page.getByRole('button', { name: 'Atualizar' }).click();
    await waitForMessage(STATUS, 'Lista atualizada.');
    assert.equal(await items().count(), 5);

    // The second-to-last moves past the last one.
    const low = items().nth(3);
    const id = await low.getAttribute('data-id');
    await low.getByRole('button', { name: /^Remarcar/ }).click();
    const form = low.locator('form.reschedule');
    const clipped = await form.locator('input').evaluateAll((inputs) => inputs.filter((el) => {
      const box = el.getBoundingClientRect();
      const holder = el.closest('li').getBoundingClientRect();
      return el.scrollWidth > el.clientWidth || box.left < holder.left || box.right > holder.right || box.right > window.innerWidth;
    }).map((el) => el.name));
    assert.deepEqual(clipped, [], 'no field of the form is cut off');
    await snap('celular-remarcar-formulario');
    await book(form, pageDay(25), '08:00');
    const moved = itemOf(id);
    await waitForMessage(STATUS, 'Consulta atualizada com sucesso');
    assert.equal(await items().nth(4).getAttribute('data-id'), id, 'it moved to the end of the list');
    assert.match(await moved.locator(STATUS).textContent(), /^Consulta atualizada com sucesso: /, 'told on the appointment itself');
    assert.equal(await inView(moved.locator(STATUS)), true, 'the result is in view');
    assert.equal((await focusedElement()).action, 'reschedule');
    await snap('celular-remarcada');

    await moved.getByRole('button', { name: /^Cancelar/ }).click();
    await moved.getByRole('button', { name: 'Sim, cancelar consulta' }).click();
    await waitForMessage(STATUS, 'Consulta cancelada com sucesso');
    assert.equal(await items().count(), 4);
    assert.equal(await inView(s.page.locator(`#list-notice [role="status"]`)), true, 'the result is in view');
    assert.equal((await focusedElement()).id, 'list-title');
    await snap('celular-cancelada');
  });

  test('reads well on a phone-sized screen', async () => {
    await s.page.setViewportSize(PHONE);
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
    await s.page.setViewportSize(DESKTOP);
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
    await waitForMessage(ALERT, SIGN_IN_FAILED);
    assert.equal((await focusedElement()).id, 'login-password');
    await snap('senha-errada');

    await s.page.locator('#login-password').fill(s.password);
    await s.page.keyboard.press('Enter');
    await s.page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    await items().first().waitFor();
    assert.equal(await items().count(), 4);
    await snap('entrou-de-novo');
  });

  test('books and cancels with the keyboard alone', async () => {
    const tabTo = async (matches, what) => {
      for (let i = 0; i < 40; i++) {
        if (await matches(await focusedElement())) return;
        await s.page.keyboard.press('Tab');
      }
      assert.fail(`Tab never reached ${what}`);
    };
    const day = pageDay(18);
    const [year, month, date] = day.split('-');
    // The order of a date field's parts, and whether a time field asks for AM or PM, follow the
    // browser's own language, not the page's: learnt on scratch fields, as a patient knows their
    // own browser.
    const scratch = await s.context.newPage();
    await scratch.setContent('<input type="date" id="d"><input type="time" id="t">');
    await scratch.focus('#d');
    await scratch.keyboard.type('01022003');
    const dayFirst = (await scratch.inputValue('#d')) === '2003-02-01';
    await scratch.focus('#t');
    await scratch.keyboard.type('1030');
    const meridiem = (await scratch.inputValue('#t')) === '' ? 'A' : '';
    await scratch.close();
    await tabTo((f) => f.id === 'book-date', 'the date field');
    await s.page.keyboard.type(dayFirst ? `${date}${month}${year}` : `${month}${date}${year}`);
    assert.equal(await s.page.locator('#book-date').inputValue(), day);
    await tabTo((f) => f.id === 'book-time', 'the time field'); // Tab first walks the date's parts
    await s.page.keyboard.type(`1030${meridiem}`);
    assert.equal(await s.page.locator('#book-time').inputValue(), '10:30');
    await tabTo((f) => f.text === 'Marcar consulta', 'the booking button');
    await s.page.keyboard.press('Enter');
    await waitForMessage(STATUS, 'Consulta agendada com sucesso');
    assert.equal((await focusedElement()).text, 'Marcar consulta', 'the focus stays on the button used');
    const booked = (await apiList()).find((a) => Date.parse(a.date_time) === Date.parse(`${day}T10:30:00-03:00`));
    assert.ok(booked, 'booked at the instant typed');

    const cancel = itemOf(booked.id).locator('[data-action="cancel"]');
    await tabTo(async () => cancel.evaluate((el) => el === document.activeElement), 'the appointment’s cancel button');
    await s.page.keyboard.press('Enter');
    assert.equal((await focusedElement()).action, 'confirm-cancel');
    await s.page.keyboard.press('Escape');
    assert.equal(await itemOf(booked.id).locator('.confirm').isHidden(), true, 'Escape closed the question');
    assert.equal((await focusedElement()).action, 'cancel');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press('Enter');
    await waitForMessage(STATUS, 'Consulta cancelada com sucesso');
    assert.equal((await focusedElement()).id, 'list-title');
    assert.equal((await apiList()).some((a) => a.id === booked.id), false);
    await snap('teclado-cancelada');
  });

  test('keeps the e-mail and the booking being typed when the session expires', async () => {
    const day = pageDay(30);
    await s.page.locator('#book-date').fill(day);
    await s.page.locator('#book-time').fill('11:00');
    const expired = mintToken(s.api.secret, await patientId(), { expiresIn: -60 });
    await s.page.evaluate((token) => sessionStorage.setItem('talvora.token', token), expired);
    await s.page.getByRole('button', { name: 'Marcar consulta', exact: true }).click();
    await s.page.getByRole('heading', { name: 'Portal do paciente' }).waitFor();
    assert.equal(await alertText(), 'Sua sessão terminou (ela dura 24 horas). Entre de novo para continuar. A data e o horário que você escolheu foram guardados.');
    assert.equal(await s.page.locator('#login-email').inputValue(), s.email, 'the e-mail is still there');
    assert.equal((await focusedElement()).id, 'login-password');
    await snap('sessao-expirada');

    await s.page.keyboard.type(s.password);
    await s.page.keyboard.press('Enter');
    await waitForMessage(STATUS, 'Você entrou de novo.');
    assert.equal(await s.page.locator('#book-date').inputValue(), day, 'the booking being typed is back');
    assert.equal(await s.page.locator('#book-time').inputValue(), '11:00');
    assert.equal((await focusedElement()).id, 'book-date');
    await snap('sessao-retomada');
    await s.page.getByRole('button', { name: 'Marcar consulta', exact: true }).click();
    await waitForMessage(STATUS, 'Consulta agendada com sucesso');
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

describe('a patient when the service or its database fails', () => {
  // A second service, reaching the database through a relay that can be cut, on a page of its
  // own whose calls give up after 3 seconds.
  before(async () => {
    s.relay = await startDatabaseRelay();
    s.relayed = await startService({ secret: s.api.secret, env: { DB_HOST: '127.0.0.1', DB_PORT: String(s.relay.port), LOGIN_MAX_FAILURES: '2' } });
    s.second = await openPageFor(s.relayed, { timeoutMs: 3000 });
    s.secondEmail = uniqueEmail('falhas');
    await registerThroughApi(s.relayed, s.secondEmail, s.password);
  });

  test('the service stalls during sign-in: a busy text, then a time-out message, then a retry that works', async () => {
    const { page } = s.second;
    s.relayed.pause();
    try {
      await signInOn(page, s.secondEmail, s.password, { wait: false });
      const button = page.locator('#login-form button[type="submit"]');
      assert.equal(await button.textContent(), 'Entrando…');
      assert.equal(await button.isDisabled(), true, 'locked while the call runs');
      await snap('servico-parado-entrando', page);
      await waitForMessage(ALERT, 'O serviço da clínica não respondeu em 3 segundos. Tente de novo em instantes.', page);
      assert.equal(await button.textContent(), 'Entrar');
      await snap('servico-parado-tempo-esgotado', page);
    } finally {
      s.relayed.resume();
    }
    await page.locator('#login-notice').getByRole('button', { name: 'Tentar de novo' }).click();
    await page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    await page.getByRole('button', { name: 'Sair' }).click();
  });

  test('sign-in with the database stopped says what the service can know', async () => {
    const { page } = s.second;
    await s.relay.stop();
    try {
      assert.equal(await signInOn(page, s.secondEmail, s.password), 401);
      await waitForMessage(ALERT, SIGN_IN_FAILED, page);
      await snap('banco-parado', page);
    } finally {
      await s.relay.start();
    }
    await page.locator('#login-form button[type="submit"]').click();
    await page.getByRole('heading', { name: 'Minhas consultas' }).waitFor();
    await page.getByRole('button', { name: 'Sair' }).click();
  });

  test('too many failed sign-ins: told when to try again', async () => {
    const { page } = s.second;
    for (let i = 0; i < 2; i++) {
      assert.equal(await signInOn(page, s.secondEmail, `errada-${i}`), 401);
      await waitForMessage(ALERT, SIGN_IN_FAILED, page);
    }
    assert.equal(await signInOn(page, s.secondEmail, s.password), 429);
    await waitForMessage(ALERT, 'Muitas tentativas de entrar com este e-mail. Por segurança, tente de novo daqui a 1 hora (a partir das', page);
    const at = (await alertText(page)).match(/a partir das (\d{2}):(\d{2})\)/);
    assert.ok(at, await alertText(page));
    // The hour shown is the page's clock plus the service's Retry-After (about an hour).
    const { hour, minute } = zoneFields(new Date(Date.now() + 3600 * 1000), ZONE);
    const shown = Number(at[1]) * 60 + Number(at[2]);
    const expected = hour * 60 + minute;
    assert.ok(Math.min(Math.abs(shown - expected), 1440 - Math.abs(shown - expected)) <= 2, `shown ${at[0]}`);
    await snap('muitas-tentativas', page);
  });

  test('axe-core finds nothing on the messages of a failure', async () => {
    assert.deepEqual(await axeViolations(s.second.page), []);
  });
});
