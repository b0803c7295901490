import { localeOf, type Lang } from './lang';

const numberFormats = new Map<string, Intl.NumberFormat>();
function nf(lang: Lang, digits: number) {
  const k = `${lang}:${digits}`;
  let f = numberFormats.get(k);
  if (!f) {
    f = new Intl.NumberFormat(localeOf(lang), { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(k, f);
  }
  return f;
}

/** Minor units (kuruş) with two decimals: 123456 → "1.234,56 ₺" / "1,234.56 ₺". */
export function formatMoney(minor: number, lang: Lang = 'tr'): string {
  return `${nf(lang, 2).format(minor / 100)} ₺`;
}

export function formatMoneyWhole(minor: number, lang: Lang = 'tr'): string {
  return `${nf(lang, 0).format(Math.round(minor / 100))} ₺`;
}

/** Prices drop the decimals only for whole liras. */
export function formatPrice(minor: number, lang: Lang = 'tr'): string {
  return minor % 100 === 0 ? formatMoneyWhole(minor, lang) : formatMoney(minor, lang);
}

function toDate(t: number | string | Date): Date {
  return t instanceof Date ? t : new Date(t);
}

function dtf(lang: Lang, opts: Intl.DateTimeFormatOptions) {
  return new Intl.DateTimeFormat(localeOf(lang), opts);
}

export function formatDateTime(t: number | string | Date, lang: Lang = 'tr'): string {
  return dtf(lang, { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' }).format(toDate(t));
}

export function formatDate(t: number | string | Date, lang: Lang = 'tr'): string {
  return dtf(lang, { day: 'numeric', month: 'short', year: 'numeric' }).format(toDate(t));
}

export function formatClock(t: number | string | Date, lang: Lang = 'tr'): string {
  return dtf(lang, { hour: '2-digit', minute: '2-digit' }).format(toDate(t));
}

export function formatShortDateTime(t: number | string | Date, lang: Lang = 'tr', now: Date = new Date()): string {
  const d = toDate(t);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (sameDay) return formatClock(d, lang);
  return dtf(lang, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(d);
}

export function formatTimeAgo(t: number | string | Date, now: number | Date, lang: Lang = 'tr'): string {
  const nowMs = now instanceof Date ? now.getTime() : now;
  const s = Math.max(0, Math.floor((nowMs - toDate(t).getTime()) / 1000));
  const en = lang === 'en';
  if (s < 60) return en ? 'just now' : 'az önce';
  if (s < 3600) {
    const m = Math.floor(s / 60);
    return en ? `${m} min ago` : `${m} dk önce`;
  }
  if (s < 86_400) {
    const h = Math.floor(s / 3600);
    return en ? `${h} h ago` : `${h} sa önce`;
  }
  const d = Math.floor(s / 86_400);
  if (d <= 30) return en ? `${d} ${d === 1 ? 'day' : 'days'} ago` : `${d} gün önce`;
  return formatDate(t, lang);
}

/** Days, hours and minutes, largest first: "1 gün 1 saat 1 dakika". */
export function formatDuration(seconds: number, lang: Lang = 'tr'): string {
  const total = Math.max(0, Math.floor(seconds));
  const units: [number, string, string][] = [
    [Math.floor(total / 86_400), 'gün', 'day'],
    [Math.floor((total % 86_400) / 3600), 'saat', 'hour'],
    [Math.floor((total % 3600) / 60), 'dakika', 'minute'],
  ];
  const parts = units
    .filter(([n]) => n > 0)
    .map(([n, tr, en]) => (lang === 'en' ? `${n} ${en}${n === 1 ? '' : 's'}` : `${n} ${tr}`));
  if (parts.length === 0) return lang === 'en' ? '0 minutes' : '0 dakika';
  return parts.join(' ');
}

/** One rounded-up unit: "1 dk", "1 sa", "2 gün". */
export function formatTimeLeft(seconds: number, lang: Lang = 'tr'): string {
  const en = lang === 'en';
  if (seconds < 3600) {
    const n = Math.max(1, Math.ceil(seconds / 60));
    return en ? `${n} min` : `${n} dk`;
  }
  if (seconds < 172_800) {
    const n = Math.ceil(seconds / 3600);
    return en ? `${n} h` : `${n} sa`;
  }
  const n = Math.ceil(seconds / 86_400);
  return en ? `${n} days` : `${n} gün`;
}

export function formatMinutes(minutes: number, lang: Lang = 'tr'): string {
  const m = Math.max(0, Math.floor(minutes));
  const en = lang === 'en';
  if (m < 120) return en ? `${m} min` : `${m} dk`;
  const h = Math.floor(m / 60);
  if (h < 48) {
    const rest = m % 60;
    if (rest === 0) return en ? `${h} h` : `${h} sa`;
    return en ? `${h} h ${rest} min` : `${h} sa ${rest} dk`;
  }
  const d = Math.floor(h / 24);
  const rest = h % 24;
  if (rest === 0) return en ? `${d} d` : `${d} gün`;
  return en ? `${d} d ${rest} h` : `${d} gün ${rest} sa`;
}

/** Kilobits per second as megabits, one decimal unless whole, with the language's decimal mark
 * as in prices: "8,9 Mbit/s" / "8.9 Mbit/s". */
export function formatBitrate(kbps: number, lang: Lang = 'tr'): string {
  const mbit = kbps / 1000;
  return `${Number.isInteger(mbit) ? String(mbit) : nf(lang, 1).format(mbit)} Mbit/s`;
}
