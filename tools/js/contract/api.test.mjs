// Drives the real service on the real test database through every described operation, error
// paths included, and holds each answer against api/openapi.yaml. The table of cases names, for
// each operation, the trigger of every status it describes; a status without a trigger in the
// table, or a trigger that does not produce its status, fails.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { Description } from '../lib/description.mjs';
import { mintToken, psql, request, startService, uniqueEmail } from '../lib/service.mjs';

const description = new Description();
const JSON_TYPE = { 'Content-Type': 'application/json' };
const OVERSIZED = { 'Content-Type': 'application/json', 'Content-Length': String(64 << 20) };
const DAY = 24 * 3600 * 1000;

// Whole-second RFC 3339 text of an instant, in UTC or at a fixed offset given in minutes.
function rfc3339(ms, offsetMinutes = 0) {
  if (offsetMinutes === 0) return new Date(ms).toISOString().replace('.000Z', 'Z');
  const local = new Date(ms + offsetMinutes * 60000).toISOString().slice(0, 19);
  const sign = offsetMinutes < 0 ? '-' : '+';
  const abs = Math.abs(offsetMinutes);
  return `${local}${sign}${String(Math.floor(abs / 60)).padStart(2, '0')}:${String(abs % 60).padStart(2, '0')}`;
}
// A whole minute some days ahead, so every instant of a run lies in the future.
const base = Math.ceil((Date.now() + 30 * DAY) / 60000) * 60000;
const at = (hours) => base + hours * 3600 * 1000;

const s = {}; // what the cases learn and later cases use: services, tokens, ids
const bearer = (token) => ({ Authorization: `Bearer ${token}` });
const json = (value) => JSON.stringify(value);

async function call(method, target, { token, headers = {}, body, via = s.api } = {}) {
  return request(via.base, method, target, { headers: { ...(token ? bearer(token) : {}), ...headers }, body });
}
const book = (token, dateTime) => call('POST', '/appointments', { token, headers: JSON_TYPE, body: json({ date_time: dateTime }) });
const listOf = async (token) => JSON.parse((await call('GET', '/appointments', { token })).text);
async function register(label, password = 's3cret!') {
  const email = uniqueEmail(label);
  const res = await call('POST', '/register', { headers: JSON_TYPE, body: json({ name: `Paciente ${label}`, email, password }) });
  assert.equal(res.status, 201, res.text);
  return email;
}
async function signIn(email, password = 's3cret!') {
  const res = await call('POST', '/login', { headers: JSON_TYPE, body: json({ email, password }) });
  assert.equal(res.status, 200, res.text);
  return JSON.parse(res.text).token;
}

// Bodies with "message" and "code": the service's own catalogue writes "message" first; the
// responder's maps (these three texts) write "code" first.
const RESPONDER_TEXTS = new Set(['Not Found', 'Internal server error', 'Password must be at least 6 characters']);
function memberOrderProblem(answer) {
  if (!(answer.headers['content-type'] ?? '').startsWith('application/json')) return null;
  const body = JSON.parse(answer.text);
  if (body === null || typeof body !== 'object' || !('message' in body && 'code' in body)) return null;
  const expected = RESPONDER_TEXTS.has(body.message) ? ['code', 'message'] : ['message', 'code'];
  const actual = Object.keys(body);
  return actual.join() === expected.join() ? null : `members ${actual.join(', ')}; expected ${expected.join(', ')}`;
}

// [operation, trigger, expected status, run]. `run` returns the answer, or a list of answers
// for triggers that check more than one request.
const cases = [
  ['POST /register', 'a new address (JSON)', 201, async () => {
    s.emailA = uniqueEmail('a');
    return call('POST', '/register', { headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: json({ name: 'Ana Souza', email: s.emailA, password: 's3cret!' }) });
  }],
  ['POST /register', 'a new address (application/xml, element names as the fields)', 201, async () => {
    s.emailB = uniqueEmail('b');
    return call('POST', '/register', { headers: { 'Content-Type': 'application/xml' }, body: `<patient><Name>Bruno Lima</Name><Email>${s.emailB}</Email><Password>outra-senha</Password></patient>` });
  }],
  ['POST /register', 'an address already registered', 409, () =>
    call('POST', '/register', { headers: JSON_TYPE, body: json({ name: 'Outra Ana', email: s.emailA, password: 'qualquer1' }) })],
  ['POST /register', 'an empty name', 400, () =>
    call('POST', '/register', { headers: JSON_TYPE, body: json({ name: '', email: uniqueEmail('x'), password: 's3cret!' }) })],
  ['POST /register', 'a password of five bytes', 400, () =>
    call('POST', '/register', { headers: JSON_TYPE, body: json({ name: 'Caio', email: uniqueEmail('x'), password: '12345' }) })],
  ['POST /register', 'a Content-Type the service does not decode', 400, () =>
    call('POST', '/register', { headers: { 'Content-Type': 'text/plain' }, body: 'name=Ana' })],
  ['POST /register', 'a form body (fills no field)', 400, () =>
    call('POST', '/register', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `name=Ana&email=${encodeURIComponent(uniqueEmail('x'))}&password=s3cret!` })],
  ['POST /register', 'a password of 73 bytes', 500, () =>
    call('POST', '/register', { headers: JSON_TYPE, body: json({ name: 'Davi', email: uniqueEmail('x'), password: 'p'.repeat(73) }) })],
  ['POST /register', 'a declared body length over the limit', 413, () =>
    call('POST', '/register', { headers: OVERSIZED })],

  ['POST /login', 'the right password (JSON)', 200, async () => {
    const res = await call('POST', '/login', { headers: JSON_TYPE, body: json({ email: s.emailA, password: 's3cret!' }) });
    s.tokenA = JSON.parse(res.text).token;
    return res;
  }],
  ['POST /login', 'the right password (text/xml)', 200, async () => {
    const res = await call('POST', '/login', { headers: { 'Content-Type': 'text/xml' }, body: `<login><Email>${s.emailB}</Email><Password>outra-senha</Password></login>` });
    s.tokenB = JSON.parse(res.text).token;
    return res;
  }],
  ['POST /login', 'a wrong password', 401, () =>
    call('POST', '/login', { headers: JSON_TYPE, body: json({ email: s.emailA, password: 'errada!' }) })],
  ['POST /login', 'an empty body and a form body (fill nothing)', 401, async () => [
    await call('POST', '/login'),
    await call('POST', '/login', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `email=${encodeURIComponent(s.emailA)}&password=s3cret!` }),
  ]],
  ['POST /login', 'an address that is a number', 400, () =>
    call('POST', '/login', { headers: JSON_TYPE, body: '{"email":42,"password":"s3cret!"}' })],
  ['POST /login', 'a body without Content-Type', 400, () => call('POST', '/login', { body: json({ email: s.emailA }) })],
  ['POST /login', 'a declared body length over the limit', 413, () => call('POST', '/login', { headers: OVERSIZED })],
  ['POST /login', 'the right password once the account met its limit of failures', 429, async () => {
    s.limited = await startService({ secret: s.api.secret, env: { LOGIN_MAX_FAILURES: '2' } });
    const email = await register('limitada');
    const attempt = (password) => call('POST', '/login', { headers: JSON_TYPE, body: json({ email, password }), via: s.limited });
    for (const wrong of ['errada-1', 'errada-2']) assert.equal((await attempt(wrong)).status, 401);
    const res = await attempt('s3cret!');
    const wait = Number(res.headers['retry-after']);
    assert.ok(wait > 3500 && wait <= 3600, `Retry-After: ${res.headers['retry-after']}`);
    return res;
  }],

  ['POST /appointments', 'a future instant at offset -03:00', 201, async () => {
    s.first = rfc3339(at(0), -180);
    return book(s.tokenA, s.first);
  }],
  ['POST /appointments', 'the same instant written in UTC', 409, () => book(s.tokenA, rfc3339(at(0)))],
  ['POST /appointments', 'another patient at that instant, and an XML booking', 201, async () => [
    await book(s.tokenB, rfc3339(at(0))),
    await call('POST', '/appointments', { token: s.tokenA, headers: { 'Content-Type': 'application/xml' }, body: `<appointment><DateTime>${rfc3339(at(5), 60)}</DateTime><PatientID>1</PatientID></appointment>` }),
  ]],
  ['POST /appointments', 'an instant a minute ago, no date-time, a malformed date-time', 400, async () => [
    await book(s.tokenA, rfc3339(Date.now() - 60000)),
    await call('POST', '/appointments', { token: s.tokenA }),
    await book(s.tokenA, '2031-01-01T10:00Z'),
  ]],
  ['POST /appointments', 'no token, a lower-case scheme, a foreign and an expired token', 401, async () => [
    await book(undefined, rfc3339(at(1))),
    await call('POST', '/appointments', { headers: { ...JSON_TYPE, Authorization: `bearer ${s.tokenA}` }, body: json({ date_time: rfc3339(at(1)) }) }),
    await book(mintToken('not-the-secret', 1), rfc3339(at(1))),
    await book(mintToken(s.api.secret, 1, { expiresIn: -60 }), rfc3339(at(1))),
  ]],
  ['POST /appointments', 'a valid token for a patient who does not exist', 500, () =>
    book(mintToken(s.api.secret, 9000000000000000000), rfc3339(at(1)))],
  ['POST /appointments', 'a declared body length over the limit', 413, () =>
    call('POST', '/appointments', { token: s.tokenA, headers: OVERSIZED })],

  ['GET /appointments', 'a patient with appointments (and ?pretty)', 200, async () => {
    const res = await call('GET', '/appointments?pretty', { token: s.tokenA });
    const list = JSON.parse(res.text);
    s.idA = list.find((a) => Date.parse(a.date_time) === at(0))?.id;
    assert.ok(s.idA, `the booking at ${s.first} is listed at the same instant: ${res.text}`);
    assert.ok(res.text.startsWith('[\n  {\n    "id": '), `?pretty indents: ${res.text}`);
    const listB = await listOf(s.tokenB);
    s.idB = listB[0].id;
    return res;
  }],
  ['GET /appointments', 'a patient without appointments', 404, async () =>
    call('GET', '/appointments', { token: await signIn(await register('c')) })],
  ['GET /appointments', 'no token', 401, () => call('GET', '/appointments')],
  ['GET /appointments', 'a booking whose year in the database zone is after 9999', 500, async () => {
    s.emailD = await register('d');
    s.tokenD = await signIn(s.emailD);
    assert.equal((await book(s.tokenD, '9999-12-31T23:00:00-12:00')).status, 201);
    return call('GET', '/appointments', { token: s.tokenD });
  }],

  ['GET /appointments/{id}', 'an own appointment', 200, async () => {
    const res = await call('GET', `/appointments/${s.idA}`, { token: s.tokenA });
    assert.equal(Date.parse(JSON.parse(res.text).date_time), at(0));
    return res;
  }],
  ['GET /appointments/{id}', "another patient's appointment", 403, () => call('GET', `/appointments/${s.idB}`, { token: s.tokenA })],
  ['GET /appointments/{id}', 'an id no appointment has', 404, () => call('GET', '/appointments/9223372036854775807', { token: s.tokenA })],
  ['GET /appointments/{id}', 'no token', 401, () => call('GET', `/appointments/${s.idA}`)],
  ['GET /appointments/{id}', 'an id that is not a number; an unwritable year', 500, async () => {
    // The listing cannot show the year-10000 appointment, so its id comes from the database.
    const id = psql(`SELECT a.id FROM appointment a JOIN patient p ON p.id = a.patient_id WHERE p.email = '${s.emailD}'`).trim();
    assert.match(id, /^[0-9]+$/);
    return [await call('GET', '/appointments/abc', { token: s.tokenA }), await call('GET', `/appointments/${id}`, { token: s.tokenD })];
  }],
];

for (const method of ['PUT', 'PATCH']) {
  const op = `${method} /appointments/{id}`;
  const move = (token, id, dateTime, headers = JSON_TYPE) =>
    call(method, `/appointments/${id}`, { token, headers, body: json({ date_time: dateTime }) });
  const slot = method === 'PUT' ? 10 : 20;
  cases.push(
    [op, 'an own appointment to a free instant', 200, async () => {
      const res = await move(s.tokenA, s.idA, rfc3339(at(slot), 120));
      const shown = JSON.parse((await call('GET', `/appointments/${s.idA}`, { token: s.tokenA })).text);
      assert.equal(Date.parse(shown.date_time), at(slot), 'the appointment moved');
      return res;
    }],
    [op, 'the instant it already has', 409, () => move(s.tokenA, s.idA, rfc3339(at(slot)))],
    [op, 'a past instant, no date-time, a body that is not an object', 400, async () => [
      await move(s.tokenA, s.idA, rfc3339(Date.now() - 60000)),
      await call(method, `/appointments/${s.idA}`, { token: s.tokenA, headers: JSON_TYPE, body: '{}' }),
      await call(method, '/appointments/9223372036854775807', { token: s.tokenA, headers: JSON_TYPE, body: '[]' }),
    ]],
    [op, "another patient's appointment", 403, () => move(s.tokenA, s.idB, rfc3339(at(slot + 1)))],
    [op, 'an id no appointment has, and one of letters', 404, async () => [
      await move(s.tokenA, '9223372036854775807', rfc3339(at(slot + 1))),
      await move(s.tokenA, 'abc', rfc3339(at(slot + 1))),
    ]],
    [op, 'no token', 401, () => move(undefined, s.idA, rfc3339(at(slot + 1)))],
    [op, 'an id the database finds but that is not a plain integer', 500, () => move(s.tokenA, `%20${s.idA}`, rfc3339(at(slot + 2)))],
    [op, 'a declared body length over the limit', 413, () =>
      call(method, `/appointments/${s.idA}`, { token: s.tokenA, headers: OVERSIZED })],
  );
}

cases.push(
  ['DELETE /appointments/{id}', 'an id the database finds but that is not a plain integer', 400, () =>
    call('DELETE', `/appointments/%20${s.idA}`, { token: s.tokenA })],
  ['DELETE /appointments/{id}', "another patient's appointment", 403, () => call('DELETE', `/appointments/${s.idB}`, { token: s.tokenA })],
  ['DELETE /appointments/{id}', 'no token', 401, () => call('DELETE', `/appointments/${s.idA}`)],
  ['DELETE /appointments/{id}', 'an own appointment', 200, () => call('DELETE', `/appointments/${s.idA}`, { token: s.tokenA })],
  ['DELETE /appointments/{id}', 'the same appointment again, an id of letters', 404, async () => [
    await call('DELETE', `/appointments/${s.idA}`, { token: s.tokenA }),
    await call('DELETE', '/appointments/abc', { token: s.tokenA }),
  ]],
  ['DELETE /appointments/{id}', 'the database refuses the deletion', 500, async () => {
    // A second service signed in as a role that may read and change but not delete.
    const role = `talvora_contract_${randomBytes(6).toString('hex')}`;
    psql(`CREATE ROLE ${role} LOGIN; GRANT USAGE ON SCHEMA public TO ${role}; ` +
      `GRANT SELECT, INSERT, UPDATE ON patient, appointment TO ${role};`);
    s.dropRole = () => psql(`DROP OWNED BY ${role}; DROP ROLE ${role};`);
    s.restricted = await startService({ dbUser: role, secret: s.api.secret });
    const [own] = await listOf(s.tokenB);
    const res = await call('DELETE', `/appointments/${own.id}`, { token: s.tokenB, via: s.restricted });
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(s.restricted.stdoutLines.includes(`Tentando deletar appointment ID: ${own.id}`), s.restricted.stdoutLines.join('\n'));
    return res;
  }],
);

for (const [template, target] of [['/register', '/register'], ['/login', '/login'], ['/appointments', '/appointments'], ['/appointments/{id}', '/appointments/1']]) {
  cases.push([`OPTIONS ${template}`, 'a cross-origin preflight without a token', 204, async () => {
    const res = await call('OPTIONS', target, {
      headers: { Origin: 'http://pacientes.test', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
    });
    assert.equal(res.headers['access-control-allow-origin'], '*');
    assert.equal(res.headers['access-control-allow-methods'], 'GET,HEAD,PUT,PATCH,POST,DELETE');
    assert.equal(res.headers['access-control-allow-headers'], 'authorization,content-type');
    return res;
  }]);
}

before(async () => {
  s.api = await startService();
});

after(async () => {
  await s.restricted?.stop();
  await s.limited?.stop();
  s.dropRole?.();
  await s.api?.stop();
});

describe('every described operation answers as described', () => {
  for (const [op, trigger, expected, run] of cases) {
    test(`${op}: ${trigger} -> ${expected}`, async () => {
      const [method, template] = op.split(' ');
      const answers = [await run()].flat();
      for (const answer of answers) {
        const requestPath = template.replace('{id}', '1');
        assert.deepEqual(description.check(method, requestPath, answer), []);
        assert.equal(answer.status, expected, `${op} (${trigger}) answered ${answer.status}: ${answer.text}`);
        assert.equal(memberOrderProblem(answer), null, answer.text);
      }
    });
  }
});

describe('the table of cases covers the description', () => {
  test('every described status of every operation has a trigger in the table', () => {
    const covered = new Set(cases.map(([op, , status]) => `${op} ${status}`));
    const missing = description
      .operations()
      .flatMap(({ key, statuses }) => statuses.map((st) => `${key} ${st}`))
      .filter((k) => !covered.has(k));
    assert.deepEqual(missing, []);
  });

  test('every operation of the table is described, with the status the table expects', () => {
    const described = new Map(description.operations().map(({ key, statuses }) => [key, statuses]));
    const wrong = cases.filter(([op, , status]) => !described.get(op)?.includes(String(status))).map(([op, t, st]) => `${op} ${st} (${t})`);
    assert.deepEqual(wrong, []);
  });
});

describe('answers outside the operations', () => {
  const unrouted = [
    ['GET', '/register'],
    ['PUT', '/appointments'],
    ['POST', '/appointments/7'],
    ['GET', '/appointments/'],
    ['DELETE', '/appointments'],
    ['GET', '/'],
    ['GET', '/no/such/path'],
  ];
  for (const [method, target] of unrouted) {
    test(`${method} ${target}: 401 without a token, 404 with one`, async () => {
      const without = await call(method, target);
      assert.deepEqual(description.checkUnrouted(method, target, without), []);
      assert.equal(without.status, 401);
      const withToken = await call(method, target, { token: s.tokenB ?? (await signIn(await register('u'))) });
      assert.deepEqual(description.checkUnrouted(method, target, withToken), []);
      assert.equal(withToken.status, 404);
      assert.equal(withToken.text, '{"code":404,"message":"Not Found"}\n', 'the responder shape lists "code" first');
    });
  }

  test('an error answer to a cross-origin request carries Access-Control-Allow-Origin', async () => {
    const res = await call('GET', '/appointments', { headers: { Origin: 'http://pacientes.test' } });
    assert.equal(res.status, 401);
    assert.equal(res.headers['access-control-allow-origin'], '*');
    assert.equal(res.text, '{"message":"Token inválido ou expirado","code":401}\n', 'the catalogue shape lists "message" first');
  });

  test('a request the description lacks is reported, not waved through', () => {
    const fake = { status: 200, headers: { 'content-type': 'application/json' }, text: '{"message":"x"}\n' };
    assert.notDeepEqual(description.check('GET', '/register', fake), []);
    assert.notDeepEqual(description.check('POST', '/register', { ...fake, status: 418 }), []);
    const extraMember = { status: 201, headers: { 'content-type': 'application/json' }, text: '{"message":"Paciente cadastrado com sucesso","id":1}\n' };
    assert.notDeepEqual(description.check('POST', '/register', extraMember), []);
  });
});
