// The patient page: sign-up, sign-in, and the patient's own appointments, against the Talvora API
// whose address config.js gives. The access token is kept in this tab's sessionStorage only.

const API_BASE = String(window.TALVORA_CONFIG?.apiBase ?? '').replace(/\/+$/, '');
const TOKEN_KEY = 'talvora.token';
const EMAIL_KEY = 'talvora.email';

// Answers of the API that are not in Portuguese, in the words the clinic uses.
const PORTUGUESE = {
  'invalid credentials': 'Credenciais inválidas. Confira o e-mail e a senha.',
  'invalid request': 'Não foi possível ler os dados enviados.',
  'Password must be at least 6 characters': 'A senha deve ter pelo menos 6 caracteres.',
  'Internal server error': 'Erro interno do servidor. Tente novamente em instantes.',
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
  },
  end() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(EMAIL_KEY);
  },
};

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// One call to the API. Resolves with the parsed JSON answer; rejects with an ApiError whose
// message is the text to show the patient.
async function api(method, path, body) {
  const headers = {};
  if (session.token) headers.Authorization = `Bearer ${session.token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  try {
    response = await fetch(`${API_BASE}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      mode: 'cors',
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(0, 'Não foi possível falar com a clínica. Verifique sua conexão e tente novamente.');
  }
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (response.ok) return data;
  const said = data?.message ?? data?.error ?? '';
  throw new ApiError(response.status, PORTUGUESE[said] ?? (said || `Erro inesperado (${response.status}).`));
}

// --- messages -------------------------------------------------------------------------------

function say(text) {
  $('#alert').textContent = '';
  $('#status').textContent = text;
}

function complain(text) {
  $('#status').textContent = '';
  $('#alert').textContent = text;
}

function clearMessages() {
  $('#status').textContent = '';
  $('#alert').textContent = '';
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
const zoneName = Intl.DateTimeFormat().resolvedOptions().timeZone;

function describeInstant(instant) {
  const day = fullDate.format(instant);
  return `${day.charAt(0).toUpperCase()}${day.slice(1)}, às ${clock.format(instant)}`;
}

// --- views ----------------------------------------------------------------------------------

function showAuth() {
  $('#auth-view').hidden = false;
  $('#app-view').hidden = true;
  $('#session').hidden = true;
  $('#appointments').replaceChildren();
}

async function showApp() {
  $('#auth-view').hidden = true;
  $('#app-view').hidden = false;
  $('#session').hidden = false;
  $('#who').textContent = session.email;
  $('#tz-name').textContent = zoneName;
  await loadAppointments();
}

function selectTab(which) {
  const login = which === 'login';
  for (const [tab, form, selected] of [
    ['#tab-login', '#login-form', login],
    ['#tab-register', '#register-form', !login],
  ]) {
    $(tab).setAttribute('aria-selected', String(selected));
    $(tab).tabIndex = selected ? 0 : -1;
    $(form).hidden = !selected;
  }
}

// A token the API no longer accepts ends the session.
function handleFailure(err) {
  if (err.status === 401 && session.token) {
    session.end();
    showAuth();
    complain(`${err.message} Entre novamente.`);
    $('#login-email').focus();
    return;
  }
  complain(err.message);
}

// --- appointments ---------------------------------------------------------------------------

let appointments = [];

async function loadAppointments() {
  $('#loading').hidden = false;
  try {
    appointments = await api('GET', '/appointments');
  } catch (err) {
    // The API answers 404 when the patient has no appointment at all.
    if (err.status === 404) {
      appointments = [];
    } else {
      $('#loading').hidden = true;
      handleFailure(err);
      return;
    }
  }
  $('#loading').hidden = true;
  renderAppointments();
}

function renderAppointments() {
  const list = $('#appointments');
  const sorted = [...appointments].sort((a, b) => Date.parse(a.date_time) - Date.parse(b.date_time));
  list.replaceChildren(...sorted.map(renderAppointment));
  $('#empty').hidden = sorted.length > 0;
}

function renderAppointment(appointment) {
  const item = $('#appointment-item').content.firstElementChild.cloneNode(true);
  const instant = new Date(appointment.date_time);
  const id = appointment.id;
  item.dataset.id = String(id);
  $('.badge-day', item).textContent = String(instant.getDate());
  $('.badge-month', item).textContent = badgeMonth.format(instant).replace('.', '');
  $('.appointment-when', item).textContent = describeInstant(instant);
  $('.appointment-meta', item).textContent = `Consulta nº ${id}`;
  const past = instant.getTime() < Date.now();
  if (past) {
    item.classList.add('past');
    $('.appointment-meta', item).textContent += ' · já realizada';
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
  for (const button of item.querySelectorAll('.actions button')) button.disabled = past;

  const closeAll = () => {
    $('.inline-error', form).textContent = '';
    form.hidden = true;
    confirm.hidden = true;
  };
  item.addEventListener('click', (event) => {
    const action = event.target.closest('button')?.dataset.action;
    if (action === 'reschedule') {
      closeAll();
      const { date, time } = inputsFromInstant(instant);
      form.elements.date.value = date;
      form.elements.time.value = time;
      form.hidden = false;
      form.elements.date.focus();
    } else if (action === 'cancel') {
      closeAll();
      confirm.hidden = false;
      $('[data-action="confirm-cancel"]', confirm).focus();
    } else if (action === 'close') {
      const opener = form.hidden ? 'cancel' : 'reschedule';
      closeAll();
      $(`[data-action="${opener}"]`, item).focus();
    } else if (action === 'confirm-cancel') {
      cancelAppointment(id);
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    rescheduleAppointment(id, form);
  });
  return item;
}

async function withBusy(form, work) {
  const buttons = form.querySelectorAll('button');
  for (const b of buttons) b.disabled = true;
  form.setAttribute('aria-busy', 'true');
  try {
    await work();
  } finally {
    for (const b of buttons) b.disabled = false;
    form.removeAttribute('aria-busy');
  }
}

function pickedInstant(form) {
  const picked = instantFromInputs(form.elements.date.value, form.elements.time.value);
  if (!picked) {
    complain('Informe a data e o horário da consulta.');
    form.elements.date.focus();
  }
  return picked;
}

async function bookAppointment(form) {
  clearMessages();
  const picked = pickedInstant(form);
  if (!picked) return;
  await withBusy(form, async () => {
    try {
      const answer = await api('POST', '/appointments', { date_time: picked.text });
      form.reset();
      await loadAppointments();
      say(`${answer.message}: ${describeInstant(picked.date)}.`);
    } catch (err) {
      handleFailure(err);
    }
  });
}

async function rescheduleAppointment(id, form) {
  clearMessages();
  const picked = pickedInstant(form);
  if (!picked) return;
  await withBusy(form, async () => {
    try {
      const answer = await api('PUT', `/appointments/${encodeURIComponent(id)}`, { date_time: picked.text });
      await loadAppointments();
      say(`${answer.message}: ${describeInstant(picked.date)}.`);
    } catch (err) {
      handleFailure(err);
      // Also beside the form, where the patient is looking; the alert above is what is announced.
      $('.inline-error', form).textContent = err.message;
      form.elements.date.focus();
    }
  });
}

async function cancelAppointment(id) {
  clearMessages();
  try {
    const answer = await api('DELETE', `/appointments/${encodeURIComponent(id)}`);
    await loadAppointments();
    say(`${answer.message}.`);
  } catch (err) {
    handleFailure(err);
  }
}

// --- sign-up and sign-in --------------------------------------------------------------------

function requireFilled(form) {
  for (const input of form.querySelectorAll('input[required]')) {
    if (!input.value.trim()) {
      complain(`Preencha o campo “${input.labels[0].textContent}”.`);
      input.focus();
      return false;
    }
  }
  return true;
}

async function signIn(email, password) {
  const { token } = await api('POST', '/login', { email, password });
  session.start(token, email);
  $('#login-form').reset();
  $('#register-form').reset();
  await showApp();
  $('#app-title').focus();
}

function wire() {
  if (!API_BASE) {
    complain('O endereço do serviço não foi configurado (config.js).');
  }

  $('#tab-login').addEventListener('click', () => selectTab('login'));
  $('#tab-register').addEventListener('click', () => selectTab('register'));
  $('.tabs').addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    const next = $('#tab-login').getAttribute('aria-selected') === 'true' ? 'register' : 'login';
    selectTab(next);
    $(`#tab-${next}`).focus();
  });

  $('#login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    clearMessages();
    const form = event.currentTarget;
    if (!requireFilled(form)) return;
    await withBusy(form, async () => {
      try {
        await signIn(form.elements.email.value.trim(), form.elements.password.value);
      } catch (err) {
        complain(err.message);
        form.elements.password.select();
      }
    });
  });

  $('#register-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    clearMessages();
    const form = event.currentTarget;
    if (!requireFilled(form)) return;
    const email = form.elements.email.value.trim();
    const password = form.elements.password.value;
    if (new TextEncoder().encode(password).length > 72) {
      complain('A senha pode ter no máximo 72 bytes (cerca de 70 letras).');
      form.elements.password.focus();
      return;
    }
    await withBusy(form, async () => {
      try {
        const answer = await api('POST', '/register', { name: form.elements.name.value.trim(), email, password });
        await signIn(email, password);
        say(`${answer.message}. Bem-vindo(a)!`);
      } catch (err) {
        complain(err.message);
        form.elements.email.focus();
      }
    });
  });

  $('#book-form').addEventListener('submit', (event) => {
    event.preventDefault();
    bookAppointment(event.currentTarget);
  });
  $('#refresh').addEventListener('click', () => {
    clearMessages();
    loadAppointments();
  });
  $('#logout').addEventListener('click', () => {
    session.end();
    showAuth();
    selectTab('login');
    say('Você saiu. Até a próxima!');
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
