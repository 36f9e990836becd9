import {hook, blocksText, domSelection} from './hook.js';

// The pages of plain browser fields: a contenteditable of paragraphs, a
// chat box that sends on Enter, an input with a length limit, a canvas
// editor that draws its own text.
const page = document.body.dataset.page;
const el = document.getElementById('editor');
if (page === 'rich' || page === 'chat') {
  if (page === 'chat')
    el.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey) return;
      e.preventDefault();
      window.sent = (window.sent || []).concat([blocksText(el)]);
      el.innerHTML = '<p><br></p>';
    });
  hook(page, {
    box: () => el,
    load: (doc) => { el.innerHTML = doc.html; window.sent = []; },
    state: () => ({text: blocksText(el), html: el.innerHTML + (window.sent.length ? '<!--sent-->' : ''),
                   ...domSelection(el)}),
  });
} else if (page === 'limit') {
  hook(page, {
    box: () => el,
    load: (doc) => { el.value = doc.text; },
    state: () => ({text: el.value, caret: el.selectionEnd, anchor: el.selectionStart, head: el.selectionEnd,
                   selected: el.value.slice(el.selectionStart, el.selectionEnd)}),
  });
} else if (page === 'canvas') {
  let text = '';
  const draw = () => {
    const g = el.getContext('2d');
    g.clearRect(0, 0, el.width, el.height);
    g.font = '16px sans-serif';
    text.split('\n').forEach((l, i) => g.fillText(l, 8, 24 + 20 * i));
  };
  el.addEventListener('keydown', (e) => {
    if (e.key.length === 1 && !e.ctrlKey) text += e.key;
    else if (e.key === 'Enter') text += '\n';
    else if (e.key === 'Backspace') text = text.slice(0, -1);
    else return;
    e.preventDefault();
    draw();
  });
  hook(page, {
    box: () => el,
    load: (doc) => { text = doc.text; draw(); },
    state: () => ({text, caret: text.length}),
  });
}
