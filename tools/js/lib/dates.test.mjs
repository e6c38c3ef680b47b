// The date helpers give the same text under every Node and ICU the tooling supports: the test
// command runs this file under the installed Node and under Debian 12's packaged one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isoDay, zoneDay, zoneFields } from './dates.mjs';

test('isoDay writes yyyy-mm-dd of the instant in the given zone', () => {
  const cases = [
    // [instant, zone, day]
    ['2026-12-27T02:00:00Z', 'America/Sao_Paulo', '2026-12-26'], // UTC-03:00
    ['2026-12-27T03:00:00Z', 'America/Sao_Paulo', '2026-12-27'],
    ['2026-12-31T15:00:00Z', 'Asia/Tokyo', '2027-01-01'], // UTC+09:00
    ['2026-03-29T00:59:59Z', 'Europe/Lisbon', '2026-03-29'], // the night summer time begins
    ['2026-01-05T03:59:00Z', 'America/Manaus', '2026-01-04'], // UTC-04:00
    ['0999-06-01T12:00:00Z', 'UTC', '0999-06-01'], // four digits even before 1000
  ];
  for (const [instant, zone, day] of cases) {
    assert.equal(isoDay(new Date(instant), zone), day, `${instant} in ${zone}`);
  }
});

test('zoneFields reads the hour on a 24-hour clock, midnight as 0', () => {
  assert.deepEqual(zoneFields(new Date('2026-12-27T03:00:00Z'), 'America/Sao_Paulo'), {
    year: 2026, month: 12, day: 27, hour: 0, minute: 0,
  });
  assert.equal(zoneFields(new Date('2026-12-27T02:59:00Z'), 'America/Sao_Paulo').hour, 23);
});

test('zoneDay counts whole days from the given moment', () => {
  const now = Date.parse('2026-12-18T12:00:00Z');
  assert.equal(zoneDay(0, 'America/Sao_Paulo', now), '2026-12-18');
  assert.equal(zoneDay(10, 'America/Sao_Paulo', now), '2026-12-28');
  assert.equal(zoneDay(-1, 'America/Sao_Paulo', now), '2026-12-17');
  assert.equal(zoneDay(14, 'Asia/Tokyo', now), '2027-01-01');
});
