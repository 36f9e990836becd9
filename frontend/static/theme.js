// Sets data-theme on the root element from the system colour scheme before the
// first paint, and drops a preference key no page uses any more.
(function () {
  try {
    var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  } catch (e) {}
  try {
    window.localStorage.removeItem('tarnwick-theme');
  } catch (e) {}
})();
