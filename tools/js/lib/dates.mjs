// Machine-readable dates for the tests, built from numbers. A locale's pattern is no format: which
// text `en-CA` or any other locale gives depends on the ICU that the installed Node carries (ICU 72
// writes 12/27/2026 where ICU 78 writes 2026-12-27), so these never format through one.

const DAY_MS = 24 * 3600 * 1000;

const pad = (n, width = 2) => String(n).padStart(width, '0');

// The calendar fields of an instant in a time zone, read as numbers.
export function zoneFields(instant, timeZone) {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone,
    hourCycle: 'h23',
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
  }).formatToParts(instant);
  const field = (type) => Number(parts.find((p) => p.type === type).value);
  return { year: field('year'), month: field('month'), day: field('day'), hour: field('hour'), minute: field('minute') };
}

// yyyy-mm-dd of an instant in a time zone, as an <input type="date"> takes it.
export function isoDay(instant, timeZone) {
  const { year, month, day } = zoneFields(instant, timeZone);
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

// yyyy-mm-dd in a time zone, `days` whole days from `now`.
export function zoneDay(days, timeZone, now = Date.now()) {
  return isoDay(new Date(now + days * DAY_MS), timeZone);
}
