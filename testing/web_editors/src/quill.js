import Quill from 'quill';
import {hook} from './hook.js';

const el = document.getElementById('editor');
const quill = new Quill(el, {theme: 'snow', modules: {toolbar: false}});
hook('quill', {
  box: () => el.querySelector('.ql-editor'),
  load: (doc) => { quill.setContents(quill.clipboard.convert({html: doc.html}), 'silent'); },
  state: () => {
    const r = quill.getSelection(false);
    const text = quill.getText().replace(/\n$/, '');
    return {text, html: quill.root.innerHTML, caret: r ? r.index + r.length : -1, anchor: r ? r.index : -1,
            head: r ? r.index + r.length : -1, selected: r ? quill.getText(r.index, r.length) : ''};
  },
});
