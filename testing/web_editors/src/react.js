import {createElement as h, useState} from 'react';
import {flushSync} from 'react-dom';
import {createRoot} from 'react-dom/client';
import {hook} from './hook.js';

// A textarea whose text lives in React's state: what the page shows and
// sends is that state, not the element's value.
let setDraft = null, draft = '';
function Draft() {
  const [value, set] = useState('');
  setDraft = set;
  draft = value;
  return h('textarea', {id: 'ta', 'aria-label': 'Message', value, onChange: (e) => set(e.target.value)});
}
const root = createRoot(document.getElementById('editor'));
flushSync(() => root.render(h(Draft)));
const ta = () => document.getElementById('ta');
hook('react', {
  box: ta,
  load: (doc) => { flushSync(() => setDraft(doc.text)); },
  state: () => ({text: draft, caret: ta().selectionEnd, anchor: ta().selectionStart, head: ta().selectionEnd,
                 selected: ta().value.slice(ta().selectionStart, ta().selectionEnd)}),
});
