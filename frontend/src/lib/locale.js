// Dates and numbers in the user's locale, each kind from one formatter kept
// for the page's life. toLocaleString and its kin make a formatter of their
// own for every call, loading the locale's patterns again: a page showing a
// few dozen dates made as many, and the page process kept the memory that
// took.

const dates = new Map();
let numbers = null;

/** `d` as `new Date(d).toLocaleString(undefined, options)` writes it. */
export function dateText(d, options) {
  const at = d instanceof Date ? d : new Date(d);
  if (!Number.isFinite(at.getTime())) return String(at);
  const key = JSON.stringify(options);
  let f = dates.get(key);
  if (!f) dates.set(key, (f = new Intl.DateTimeFormat(undefined, options)));
  return f.format(at);
}

// What toLocaleString, toLocaleDateString and toLocaleTimeString show
// without options.
export const DATE_AND_TIME = Object.freeze({ year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric' });

/** `n` as `n.toLocaleString()` writes it. */
export function numberText(n) {
  numbers ??= new Intl.NumberFormat();
  return numbers.format(n);
}
