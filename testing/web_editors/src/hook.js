// The test's own hook on every page (never product code): it takes each
// case from /case, loads the case's document into the editor through the
// editor's own API (no focus, no caret: the test clicks and types those as
// a user does), and reports at /state what the editor's own model holds
// (its text, its markup, where its caret or selection stands, whether it
// has the focus) whenever that changes. A case for another page sends the
// browser there.
export function hook(page, editor) {
  let current = -1, seen = null;
  const box = () => {
    const r = editor.box().getBoundingClientRect();
    // The page's place on the screen: Firefox says it; Chromium's window
    // has its toolbars above the page.
    const x = window.mozInnerScreenX ?? window.screenX + (window.outerWidth - window.innerWidth) / 2;
    const y = window.mozInnerScreenY ?? window.screenY + window.outerHeight - window.innerHeight;
    return {x: Math.round(x + r.left), y: Math.round(y + r.top), w: Math.round(r.width), h: Math.round(r.height)};
  };
  const state = () => {
    const s = editor.state();
    return {text: s.text, html: s.html ?? '', caret: s.caret ?? -1, anchor: s.anchor ?? -1, head: s.head ?? -1,
            selected: s.selected ?? '', focused: editor.box().contains(document.activeElement) ||
            document.activeElement === editor.box()};
  };
  const post = (path, body) =>
    fetch(path, {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)});
  async function poll() {
    try {
      const c = await (await fetch('/case?have=' + current)).json();
      if (c.id >= 0 && c.page !== page) {
        location.href = '/e/' + c.page + '.html';
        return;
      }
      if (c.id >= 0 && c.id !== current) {
        if (document.activeElement) document.activeElement.blur();
        await editor.load(c.doc);
        current = c.id;
        seen = JSON.stringify(state());
        post('/applied', {id: c.id, page, box: box(), ...state()});
      } else if (current >= 0) {
        const now = JSON.stringify(state());
        if (now !== seen) {
          seen = now;
          post('/state', {id: current, page, at: Date.now(), ...state()});
        }
      }
    } catch (e) {
      post('/error', {page, error: String(e && e.stack || e)});
    }
    setTimeout(poll, 60);
  }
  poll();
}

// The text offset of a DOM point in `root`'s text as innerText counts it
// for blocks joined by one line break (the model text of a contenteditable
// page here).
export function blocksText(root) {
  return [...root.children].map((b) => b.textContent).join('\n');
}
export function offsetIn(root, node, offset) {
  let n = 0;
  const blocks = [...root.children];
  for (let i = 0; i < blocks.length; ++i) {
    const b = blocks[i];
    if (b === node || b.contains(node)) {
      const r = document.createRange();
      r.setStart(b, 0);
      r.setEnd(node, offset);
      return n + r.toString().length;
    }
    n += b.textContent.length + 1;
  }
  return -1;
}
export function domSelection(root) {
  const s = getSelection();
  if (!s.rangeCount || !root.contains(s.anchorNode)) return {};
  const anchor = offsetIn(root, s.anchorNode, s.anchorOffset), head = offsetIn(root, s.focusNode, s.focusOffset);
  return {caret: head, anchor, head, selected: s.toString()};
}
