// The patient page: sign-up, sign-in, and the patient's own appointments, against the Talvora API
// whose address config.js gives. The access token is kept in this tab's sessionStorage only.

const CONFIG = window.TALVORA_CONFIG ?? {};
const API_BASE = String(CONFIG.apiBase ?? '').replace(/\/+$/, '');
// How long a call may take before the page gives up on it and says so.
const TIMEOUT_MS = Number(CONFIG.timeoutMs) > 0 ? Number(CONFIG.timeoutMs) : 10000;
const TOKEN_KEY = 'talvora.token';
const EMAIL_KEY = 'talvora.email';
// The e-mail of the last sign-in and what the patient was typing when the session expired, kept
// for the next sign-in in this tab.
const LAST_EMAIL_KEY = 'talvora.last-email';
const DRAFT_KEY = 'talvora.draft';

// Failures the page words itself: the API's texts for them are in English, or say less than the
// page knows.
const SERVICE_FAULT = 'O serviço da clínica teve um problema e não concluiu o pedido. Tente de novo em instantes.';
const UNREACHABLE =
  'Não foi possível falar com o serviço da clínica: ele pode estar fora do ar, ou a internet deste aparelho pode ter caído. Tente de novo em instantes.';
const SIGN_IN_FAILED = 'E-mail ou senha não conferem, ou o serviço está indisponível: confira e tente de novo.';
const PORTUGUESE = {
  'invalid request': 'Não foi possível ler os dados enviados.',
  'Password must be at least 6 characters': 'A senha deve ter pelo menos 6 caracteres.',
  'Internal server error': SERVICE_FAULT,
  'Not Found': 'Recurso não encontrado.',
};

const $ = (selector, root = document) => root.querySelector(selector);

const session = {
  get token() {
    return sessionStorage.getItem(TOKEN_KEY);
  },
  get email() {
    return sessionStorage.getItem(EMAIL_KEY) ?? '';
  },
  start(token, email) {
    sessionStorage.setItem(TOKEN_KEY, token);
    sessionStorage.setItem(EMAIL_KEY, email);
    sessionStorage.setItem(LAST_EMAIL_KEY, email);
  },
  end() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(EMAIL_KEY);
  },
};

class ApiError extends Error {
  // kind: 'timeout', 'network', or 'http' (status set).
  constructor(kind, status, message, { retryAfter = null } = {}) {
    super(message);
    this.kind = kind;
    this.status = status;
    this.retryAfter = retryAfter;
  }

  // Whether trying the same call again may help.
  get transient() {
    return this.kind !== 'http' || this.status >= 500;
  }
}

// One call to the API, given up after TIMEOUT_MS. Resolves with the parsed JSON answer; rejects
// with an ApiError whose message is the text to show the patient.
async function api(method, path, body) {
  const headers = {};
  if (session.token) headers.Authorization = `Bearer ${session.token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  let response;
  let text;
  try {
    response = await fetch(`${API_BASE}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
      signal: abort.signal,
    });
    text = await response.text();
  } catch {
    if (abort.signal.aborted) {
      const seconds = Math.round(TIMEOUT_MS / 1000);
      throw new ApiError('timeout', 0, `O serviço da clínica não respondeu em ${seconds} segundos. Tente de novo em instantes.`);
    }
    throw new ApiError('network', 0, UNREACHABLE);
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (response.ok) return data;
  const said = data?.message ?? data?.error ?? '';
  const retryAfter = Number.parseInt(response.headers.get('Retry-After') ?? '', 10);
  let message = PORTUGUESE[said] ?? said;
  if (response.status >= 500 && !PORTUGUESE[said]) message = SERVICE_FAULT;
  if (!message) message = `O serviço respondeu com um erro inesperado (${response.status}). Tente de novo.`;
  throw new ApiError('http', response.status, message, { retryAfter: Number.isFinite(retryAfter) ? retryAfter : null });
}

// --- messages -------------------------------------------------------------------------------
// Each place the patient acts in (a form, the list, an appointment) has its own notice beside
// it, so the result is read where the patient is looking, on a phone as well.

function clearNotice(slot) {
  $('[role="status"]', slot).textContent = '';
  $('[role="alert"]', slot).textContent = '';
  const retry = $('.retry', slot);
  retry.hidden = true;
  retry.onclick = null;
}

function clearNotices() {
  for (const slot of document.querySelectorAll('.notice')) clearNotice(slot);
}

// Shows `text` in `slot`: a success (kind 'ok') or a failure, which may offer to retry.
function notify(slot, kind, text, retry) {
  clearNotices();
  $(kind === 'ok' ? '[role="status"]' : '[role="alert"]', slot).textContent = text;
  if (retry) {
    const button = $('.retry', slot);
    button.hidden = false;
    button.onclick = () => {
      clearNotice(slot);
      retry();
    };
  }
  slot.scrollIntoView({ block: 'nearest' });
}

// --- dates ----------------------------------------------------------------------------------

const two = (n) => String(n).padStart(2, '0');

// The instant a patient picked on the date and time inputs, in this device's time zone, as
// RFC 3339 with the local offset (the API keeps the instant).
function instantFromInputs(date, time) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || !/^\d{2}:\d{2}$/.test(time)) return null;
  const [y, mo, d] = date.split('-').map(Number);
  const [h, mi] = time.split(':').map(Number);
  const local = new Date(y, mo - 1, d, h, mi, 0, 0);
  if (Number.isNaN(local.getTime())) return null;
  const offset = -local.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  const text =
    `${local.getFullYear()}-${two(local.getMonth() + 1)}-${two(local.getDate())}` +
    `T${two(local.getHours())}:${two(local.getMinutes())}:00${sign}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
  return { text, date: local };
}

function inputsFromInstant(instant) {
  return {
    date: `${instant.getFullYear()}-${two(instant.getMonth() + 1)}-${two(instant.getDate())}`,
    time: `${two(instant.getHours())}:${two(instant.getMinutes())}`,
  };
}

const fullDate = new Intl.DateTimeFormat('pt-BR', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
const clock = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });
const badgeMonth = new Intl.DateTimeFormat('pt-BR', { month: 'short' });

// The device's zone as people call it ("Horário de Brasília"), not its database name.
function zoneLabel() {
  const id = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  for (const style of ['longGeneric', 'long']) {
    try {
      const part = new Intl.DateTimeFormat('pt-BR', { timeZoneName: style })
        .formatToParts(new Date())
        .find((p) => p.type === 'timeZoneName');
      if (part && !/^GMT|^UTC/.test(part.value)) return part.value;
    } catch {
      // An engine without this style: try the next one.
    }
  }
  return id.split('/').pop().replaceAll('_', ' ') || 'hora local';
}

function describeInstant(instant) {
  const day = fullDate.format(instant);
  return `${day.charAt(0).toUpperCase()}${day.slice(1)}, às ${clock.format(instant)}`;
}

// "1 hora", "1 hora e 5 minutos", "15 minutos", "40 segundos": a wait in words, rounded up.
function describeWait(seconds) {
  if (seconds < 60) return seconds <= 1 ? '1 segundo' : `${seconds} segundos`;
  const minutes = Math.ceil(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  const minuteText = rest === 1 ? '1 minuto' : `${rest} minutos`;
  if (hours === 0) return minuteText;
  const hourText = hours === 1 ? '1 hora' : `${hours} horas`;
  return rest === 0 ? hourText : `${hourText} e ${minuteText}`;
}

// --- views ----------------------------------------------------------------------------------

function showAuth() {
  $('#auth-view').hidden = false;
  $('#app-view').hidden = true;
  $('#session').hidden = true;
  $('#appointments').replaceChildren();
  $('#past-appointments').replaceChildren();
  const last = sessionStorage.getItem(LAST_EMAIL_KEY);
  if (last && !$('#login-email').value) $('#login-email').value = last;
}

async function showApp() {
  $('#auth-view').hidden = true;
  $('#app-view').hidden = false;
  $('#session').hidden = false;
  $('#who').textContent = session.email;
  $('#tz-name').textContent = zoneLabel();
  await loadAppointments();
}

function selectTab(which) {
  const login = which === 'login';
  for (const [tab, panel, selected] of [
    ['#tab-login', '#login-panel', login],
    ['#tab-register', '#register-panel', !login],
  ]) {
    $(tab).setAttribute('aria-selected', String(selected));
    $(tab).tabIndex = selected ? 0 : -1;
    $(panel).hidden = !selected;
  }
}

// What the patient was typing for a booking or a move, kept when the session expires.
function currentDraft() {
  const open = document.querySelector('#appointments form.reschedule:not([hidden])');
  if (open) {
    const { date, time } = open.elements;
    if (date.value || time.value) {
      return { kind: 'reschedule', id: open.closest('li').dataset.id, date: date.value, time: time.value };
    }
  }
  const book = $('#book-form').elements;
  if (book.date.value || book.time.value) return { kind: 'book', date: book.date.value, time: book.time.value };
  return null;
}

// The token is no longer accepted: back to sign-in with the e-mail filled in and the draft kept.
function sessionExpired() {
  const draft = currentDraft();
  if (draft) sessionStorage.setItem(DRAFT_KEY, JSON.stringify(draft));
  session.end();
  showAuth();
  selectTab('login');
  const kept = draft ? ' A data e o horário que você escolheu foram guardados.' : '';
  notify($('#login-notice'), 'error', `Sua sessão terminou (ela dura 24 horas). Entre de novo para continuar.${kept}`);
  $($('#login-email').value ? '#login-password' : '#login-email').focus();
}

// After a new sign-in: the draft kept from the expired session goes back where it was typed.
function restoreDraft() {
  const raw = sessionStorage.getItem(DRAFT_KEY);
  sessionStorage.removeItem(DRAFT_KEY);
  if (!raw) return false;
  let draft;
  try {
    draft = JSON.parse(raw);
  } catch {
    return false;
  }
  const item = draft.kind === 'reschedule' ? document.querySelector(`#appointments > li[data-id="${CSS.escape(String(draft.id))}"]`) : null;
  const form = item ? openReschedule(item) : $('#book-form');
  form.elements.date.value = draft.date ?? '';
  form.elements.time.value = draft.time ?? '';
  const what = item ? 'a nova data da consulta' : 'a consulta';
  notify(item ? $('.notice', item) : $('#book-notice'), 'ok',
    `Você entrou de novo. A data e o horário que você escolheu estão no formulário: confira e salve ${what}.`);
  form.elements.date.focus();
  return true;
}

// A failed call, told beside `slot`. Returns true when the failure was handled whole (the
// session ended), so the caller need not place the focus.
function report(err, slot, retry) {
  if (err.kind === 'http' && err.status === 401 && session.token) {
    sessionExpired();
    return true;
  }
  notify(slot, 'error', err.message, err.transient ? retry : undefined);
  return false;
}

// --- appointments ---------------------------------------------------------------------------

let appointments = [];

async function loadAppointments() {
  $('#loading').hidden = false;
  const refresh = $('#refresh');
  refresh.disabled = true;
  try {
    appointments = await api('GET', '/appointments');
  } catch (err) {
    // The API answers 404 when the patient has no appointment at all.
    if (err.status !== 404) {
      report(err, $('#list-notice'), () => loadAppointments());
      return false;
    }
    appointments = [];
  } finally {
    $('#loading').hidden = true;
    refresh.disabled = false;
  }
  renderAppointments();
  return true;
}

function renderAppointments() {
  const now = Date.now();
  const at = (a) => Date.parse(a.date_time);
  const upcoming = appointments.filter((a) => at(a) >= now).sort((a, b) => at(a) - at(b));
  const past = appointments.filter((a) => at(a) < now).sort((a, b) => at(b) - at(a));
  $('#appointments').replaceChildren(...upcoming.map((a) => renderAppointment(a, false)));
  $('#past-appointments').replaceChildren(...past.map((a) => renderAppointment(a, true)));
  $('#empty').hidden = upcoming.length > 0;
  $('#past').hidden = past.length === 0;
  $('#past-count').textContent = String(past.length);
}

const itemById = (id) => document.querySelector(`#appointments > li[data-id="${CSS.escape(String(id))}"]`);

function closePanels(item) {
  const form = $('form.reschedule', item);
  form.hidden = true;
  $('.confirm', item).hidden = true;
}

function openReschedule(item) {
  closePanels(item);
  const form = $('form.reschedule', item);
  const { date, time } = inputsFromInstant(new Date(item.dataset.instant));
  form.elements.date.value = date;
  form.elements.time.value = time;
  form.hidden = false;
  return form;
}

function renderAppointment(appointment, past) {
  const item = $('#appointment-item').content.firstElementChild.cloneNode(true);
  const instant = new Date(appointment.date_time);
  const id = appointment.id;
  item.dataset.id = String(id);
  item.dataset.instant = instant.toISOString();
  $('.badge-day', item).textContent = String(instant.getDate());
  $('.badge-month', item).textContent = badgeMonth.format(instant).replace('.', '');
  $('.appointment-when', item).textContent = describeInstant(instant);
  $('.appointment-meta', item).textContent = `Consulta nº ${id}`;
  if (past) {
    item.classList.add('past');
    $('.appointment-meta', item).textContent += ' · já realizada';
    // A visit in the past can be neither moved nor cancelled.
    for (const part of item.querySelectorAll('.actions, form.reschedule, .confirm, .notice')) part.remove();
    return item;
  }

  const form = $('form.reschedule', item);
  const confirm = $('.confirm', item);
  for (const input of form.querySelectorAll('input')) {
    input.id = `${input.name}-${id}`;
    input.previousElementSibling.htmlFor = input.id;
  }
  const name = describeInstant(instant);
  $('[data-action="reschedule"]', item).setAttribute('aria-label', `Remarcar consulta de ${name}`);
  $('[data-action="cancel"]', item).setAttribute('aria-label', `Cancelar consulta de ${name}`);

  const closeAndReturn = () => {
    const opener = form.hidden ? 'cancel' : 'reschedule';
    closePanels(item);
    $(`[data-action="${opener}"]`, item).focus();
  };
  item.addEventListener('click', (event) => {
    const action = event.target.closest('button')?.dataset.action;
    if (action === 'reschedule') {
      clearNotices();
      openReschedule(item).elements.date.focus();
    } else if (action === 'cancel') {
      clearNotices();
      closePanels(item);
      confirm.hidden = false;
      $('[data-action="confirm-cancel"]', confirm).focus();
    } else if (action === 'close') {
      closeAndReturn();
    } else if (action === 'confirm-cancel') {
      cancelAppointment(id, item);
    }
  });
  item.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && (!form.hidden || !confirm.hidden) && !item.hasAttribute('aria-busy')) {
      event.preventDefault();
      closeAndReturn();
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    rescheduleAppointment(id, item, form);
  });
  return item;
}

// Runs `work` with the buttons of `area` locked and `button` saying what is going on.
async function withBusy(area, button, work) {
  const buttons = [...area.querySelectorAll('button')];
  const label = button?.textContent;
  for (const b of buttons) b.disabled = true;
  if (button?.dataset.busy) button.textContent = button.dataset.busy;
  area.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    for (const b of buttons) b.disabled = false;
    if (button && label !== undefined) button.textContent = label;
    area.removeAttribute('aria-busy');
  }
}

function pickedInstant(form, slot) {
  const picked = instantFromInputs(form.elements.date.value, form.elements.time.value);
  if (!picked) {
    notify(slot, 'error', 'Informe a data e o horário da consulta.');
    form.elements[form.elements.date.value ? 'time' : 'date'].focus();
  }
  return picked;
}

// A 404 on one appointment: it is gone (cancelled elsewhere, say), so the list is read again.
async function appointmentGone() {
  await loadAppointments();
  notify($('#list-notice'), 'error',
    'Esta consulta não existe mais: talvez tenha sido cancelada em outro aparelho. A lista foi atualizada.');
  $('#list-title').focus();
}

// After a call that timed out the service may still have done it: a retry then meets the
// booking it made, which is no failure to the patient.
const ALREADY_DONE = 'Pronto: o pedido anterior chegou ao serviço mesmo sem resposta a tempo, e a consulta está na lista.';

async function bookAppointment(form, afterTimeout = false) {
  clearNotices();
  const slot = $('#book-notice');
  const picked = pickedInstant(form, slot);
  if (!picked) return;
  const button = $('button[type="submit"]', form);
  await withBusy(form, button, async () => {
    try {
      const answer = await api('POST', '/appointments', { date_time: picked.text });
      form.reset();
      await loadAppointments();
      notify(slot, 'ok', `${answer.message}: ${describeInstant(picked.date)}.`);
    } catch (err) {
      if (afterTimeout && err.status === 409) {
        form.reset();
        await loadAppointments();
        notify(slot, 'ok', ALREADY_DONE);
      } else if (report(err, slot, () => bookAppointment(form, err.kind === 'timeout'))) {
        return;
      }
    }
    button.disabled = false;
    button.focus();
  });
}

async function rescheduleAppointment(id, item, form, afterTimeout = false) {
  clearNotices();
  const slot = $('.notice', item);
  const picked = pickedInstant(form, slot);
  if (!picked) return;
  if (picked.date.getTime() === Date.parse(item.dataset.instant)) {
    notify(slot, 'error', 'A consulta já está marcada nesse dia e horário. Escolha outra data ou outro horário.');
    form.elements.date.focus();
    return;
  }
  const button = $('button[type="submit"]', form);
  const outcome = await withBusy(item, button, async () => {
    try {
      const answer = await api('PUT', `/appointments/${encodeURIComponent(id)}`, { date_time: picked.text });
      return { answer };
    } catch (err) {
      return { err };
    }
  });
  if (outcome.err) {
    const { err } = outcome;
    if (err.kind === 'http' && err.status === 404) return appointmentGone();
    if (afterTimeout && err.status === 409) {
      await loadAppointments();
      notify($('#list-notice'), 'ok', ALREADY_DONE);
      $('#list-title').focus();
      return;
    }
    if (report(err, slot, () => rescheduleAppointment(id, item, form, err.kind === 'timeout'))) return;
    form.elements.date.focus();
    return;
  }
  await loadAppointments();
  // The appointment may have moved in the list: the result is told where it now stands.
  const moved = itemById(id);
  const text = `${outcome.answer.message}: ${describeInstant(picked.date)}.`;
  if (moved) {
    notify($('.notice', moved), 'ok', text);
    $('[data-action="reschedule"]', moved).focus();
    $('.notice', moved).scrollIntoView({ block: 'nearest' });
  } else {
    notify($('#list-notice'), 'ok', text);
    $('#list-title').focus();
  }
}

async function cancelAppointment(id, item) {
  clearNotices();
  const slot = $('.notice', item);
  const button = $('[data-action="confirm-cancel"]', item);
  const outcome = await withBusy(item, button, async () => {
    try {
      return { answer: await api('DELETE', `/appointments/${encodeURIComponent(id)}`) };
    } catch (err) {
      return { err };
    }
  });
  if (outcome.err) {
    const { err } = outcome;
    if (err.kind === 'http' && err.status === 404) return appointmentGone();
    if (report(err, slot, () => cancelAppointment(id, item))) return;
    button.focus();
    return;
  }
  const when = $('.appointment-when', item).textContent;
  await loadAppointments();
  notify($('#list-notice'), 'ok', `${outcome.answer.message}: ${when}.`);
  $('#list-title').focus();
}

// --- sign-up and sign-in --------------------------------------------------------------------

function requireFilled(form, slot) {
  for (const input of form.querySelectorAll('input[required]')) {
    if (!input.value.trim()) {
      notify(slot, 'error', `Preencha o campo “${input.labels[0].textContent}”.`);
      input.focus();
      return false;
    }
  }
  return true;
}

// An address with a name, an @ and a domain with a dot in it: nome@exemplo.com.br.
const plausibleEmail = (email) => /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email);

function signInFailure(err) {
  if (err.kind === 'http' && err.status === 401) return SIGN_IN_FAILED;
  if (err.kind === 'http' && err.status === 429) {
    const wait = err.retryAfter ?? 3600;
    const at = clock.format(new Date(Date.now() + wait * 1000));
    return `Muitas tentativas de entrar com este e-mail. Por segurança, tente de novo daqui a ${describeWait(wait)} (a partir das ${at}).`;
  }
  return err.message;
}

async function signIn(email, password) {
  const { token } = await api('POST', '/login', { email, password });
  session.start(token, email);
  $('#login-form').reset();
  $('#register-form').reset();
  await showApp();
  if (!restoreDraft()) $('#app-title').focus();
}

async function submitLogin(form) {
  clearNotices();
  const slot = $('#login-notice');
  if (!requireFilled(form, slot)) return;
  const button = $('button[type="submit"]', form);
  await withBusy(form, button, async () => {
    try {
      await signIn(form.elements.email.value.trim(), form.elements.password.value);
    } catch (err) {
      notify(slot, 'error', signInFailure(err), err.transient ? () => submitLogin(form) : undefined);
      button.disabled = false;
      form.elements.password.select();
      form.elements.password.focus();
    }
  });
}

async function submitRegister(form) {
  clearNotices();
  const slot = $('#register-notice');
  if (!requireFilled(form, slot)) return;
  const email = form.elements.email.value.trim();
  const password = form.elements.password.value;
  if (!plausibleEmail(email)) {
    notify(slot, 'error', 'Confira o e-mail: ele precisa ter um nome, o @ e um domínio com ponto, como nome@exemplo.com.br.');
    form.elements.email.focus();
    return;
  }
  if (new TextEncoder().encode(password).length > 72) {
    notify(slot, 'error', 'A senha pode ter no máximo 72 bytes (cerca de 70 letras).');
    form.elements.password.focus();
    return;
  }
  const button = $('button[type="submit"]', form);
  await withBusy(form, button, async () => {
    let answer;
    try {
      answer = await api('POST', '/register', { name: form.elements.name.value.trim(), email, password });
    } catch (err) {
      notify(slot, 'error', err.message, err.transient ? () => submitRegister(form) : undefined);
      form.elements[err.status === 400 && /senha/i.test(err.message) ? 'password' : 'email'].focus();
      return;
    }
    try {
      await signIn(email, password);
      notify($('#book-notice'), 'ok', `${answer.message}. Bem-vindo(a)! Marque sua primeira consulta abaixo.`);
    } catch (err) {
      // The account exists; only the sign-in after it failed.
      selectTab('login');
      $('#login-email').value = email;
      notify($('#login-notice'), 'error', `${answer.message}, mas não foi possível entrar agora: ${signInFailure(err)}`);
      $('#login-password').focus();
    }
  });
}

function wire() {
  if (!API_BASE) {
    notify($('#login-notice'), 'error', 'O endereço do serviço não foi configurado (config.js).');
  }

  $('#tab-login').addEventListener('click', () => selectTab('login'));
  $('#tab-register').addEventListener('click', () => selectTab('register'));
  $('.tabs').addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const next = $('#tab-login').getAttribute('aria-selected') === 'true' ? 'register' : 'login';
    selectTab(next);
    $(`#tab-${next}`).focus();
  });

  $('#login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    submitLogin(event.currentTarget);
  });
  $('#register-form').addEventListener('submit', (event) => {
    event.preventDefault();
    submitRegister(event.currentTarget);
  });
  $('#book-form').addEventListener('submit', (event) => {
    event.preventDefault();
    bookAppointment(event.currentTarget);
  });
  $('#refresh').addEventListener('click', async () => {
    clearNotices();
    const button = $('#refresh');
    const label = button.textContent;
    button.textContent = button.dataset.busy;
    const loaded = await loadAppointments();
    button.textContent = label;
    if (loaded) notify($('#list-notice'), 'ok', 'Lista atualizada.');
    // Unless the session ended (the focus is then at sign-in), it stays on the button.
    if (session.token) button.focus();
  });
  $('#logout').addEventListener('click', () => {
    session.end();
    // Leaving on purpose: nothing of this patient stays for the next one at this device.
    sessionStorage.removeItem(DRAFT_KEY);
    sessionStorage.removeItem(LAST_EMAIL_KEY);
    showAuth();
    selectTab('login');
    notify($('#login-notice'), 'ok', 'Você saiu. Até a próxima!');
    $('#login-email').focus();
  });

  // No past day in the date pickers.
  const today = inputsFromInstant(new Date()).date;
  $('#book-date').min = today;
  $('#appointment-item').content.querySelector('input[name="date"]').min = today;

  if (session.token) {
    showApp();
  } else {
    showAuth();
  }
}

wire();
