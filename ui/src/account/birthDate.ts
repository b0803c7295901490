// The birth date field: up to 8 digits typed as day, month, year and shown with dots.

/** DD.MM.YYYY drawn from the digits typed so far. */
export function birthDateInput(digits: string): string {
  const d = digits.slice(0, 8);
  if (d.length <= 2) return d;
  if (d.length <= 4) return `${d.slice(0, 2)}.${d.slice(2)}`;
  return `${d.slice(0, 2)}.${d.slice(2, 4)}.${d.slice(4)}`;
}

/** The digits after an edit; deleting only a dot deletes the digit before it. */
birthDateInput.next = (prev: string, typed: string): string => {
  const digits = typed.replace(/\D/g, '').slice(0, 8);
  const shown = birthDateInput(prev);
  if (digits === prev && typed.length === shown.length - 1 && shown.startsWith(typed)) return prev.slice(0, -1);
  return digits;
};

/** Eight digits that form a real date from 1900 up to now. */
export function isValidBirthDate(digits: string, now = new Date()): boolean {
  if (!/^\d{8}$/.test(digits)) return false;
  const day = Number(digits.slice(0, 2));
  const month = Number(digits.slice(2, 4));
  const year = Number(digits.slice(4));
  if (year < 1900 || month < 1 || month > 12 || day < 1) return false;
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return false;
  return date.getTime() <= now.getTime();
}

export const toIsoDate = (digits: string) => `${digits.slice(4)}-${digits.slice(2, 4)}-${digits.slice(0, 2)}`;

export function fromIsoDate(iso: string | null | undefined): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso ?? '');
  return m ? `${m[3]}${m[2]}${m[1]}` : '';
}
