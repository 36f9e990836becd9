// Dates and numbers in the user's locale, each kind from one formatter kept
// for the page's life. toLocaleString and its kin make a formatter of their
// own for every call, loading the locale's patterns again: a page showing a
// few dozen dates made as many, and the page process kept the memory that
// took.

//
// Dates and times follow the desktop's own locale for them (LC_ALL, else
// LC_TIME, else LANG, as the desktop program hands it to the page), not
// only the language the web view was given: a user with English messages
// and German dates sees German dates.

const dates = new Map();
let numbers = null;

/**
 * The BCP 47 tag of a POSIX locale name ("de_DE.UTF-8@euro" -> "de-DE"), or
 * undefined for "C", "POSIX", an empty or an unusable name.
 */
export function localeTag(posix) {
  if (typeof posix !== 'string') return undefined;
  const name = posix.split(/[.@]/)[0].trim();
  if (name === '' || name === 'C' || name === 'POSIX') return undefined;
  const tag = name.replace(/_/g, '-');
  try {
    return Intl.DateTimeFormat.supportedLocalesOf([tag]).length ? Intl.getCanonicalLocales(tag)[0] : undefined;
  } catch {
    return undefined;
  }
}

let timeTag = null;
/** The locale dates and times are written in: the desktop's, else the page's default (undefined). */
export function timeLocale() {
  if (timeTag === null) {
    const given = typeof window !== 'undefined' ? window.__TARNWICK__?.timeLocale : undefined;
    timeTag = { tag: localeTag(given) };
  }
  return timeTag.tag;
}

/** Forgets the locale read, so that the next date reads it again (tests). */
export function resetTimeLocale() {
  timeTag = null;
  dates.clear();
}

/** `d` as `new Date(d).toLocaleString(locale, options)` writes it in the desktop's time locale. */
export function dateText(d, options) {
  const at = d instanceof Date ? d : new Date(d);
  if (!Number.isFinite(at.getTime())) return String(at);
  const key = JSON.stringify(options);
  let f = dates.get(key);
  if (!f) dates.set(key, (f = new Intl.DateTimeFormat(timeLocale(), options)));
  return f.format(at);
}

/** What toLocaleDateString shows without options. */
export const DATE_ONLY = Object.freeze({ year: 'numeric', month: 'numeric', day: 'numeric' });

// What toLocaleString, toLocaleDateString and toLocaleTimeString show
// without options.
export const DATE_AND_TIME = Object.freeze({ year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });

/** `n` as `n.toLocaleString()` writes it. */
export function numberText(n) {
  numbers ??= new Intl.NumberFormat();
  return numbers.format(n);
}
