// The cache test page's script: what the program's scheme says of how long
// a page may keep this file and its own document.
(function () {
  const T = window.__TARNWICK__;
  const pending = new Map();
  let next = 1;
  T.resolve = (id, ok, value) => { const p = pending.get(id); pending.delete(id); if (p) p(ok, value); };
  function call(cmd, args) {
    return new Promise((res) => {
      const id = next++;
      pending.set(id, (ok, value) => res({ ok: ok, value: value }));
      window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
    });
  }
  async function cacheControl(url, init) {
    try {
      const r = await fetch(url, init);
      return r.ok ? r.headers.get("cache-control") : "status " + r.status;
    } catch (e) {
      return "not held";
    }
  }
  window.addEventListener("load", async () => {
    const script = await cacheControl("./shared.js");
    const documentItself = await cacheControl("./cache");
    await call("report", { what: "results", script: script, document: documentItself });
  });
})();
