import {EditorView} from '@codemirror/view';
import {EditorState} from '@codemirror/state';
import {hook} from './hook.js';

const el = document.getElementById('editor');
let view = new EditorView({parent: el, state: EditorState.create({doc: ''})});
hook('codemirror', {
  box: () => view.contentDOM,
  load: (doc) => { view.setState(EditorState.create({doc: doc.text, extensions: [EditorView.lineWrapping]})); },
  state: () => {
    const {doc, selection} = view.state;
    const m = selection.main;
    return {text: doc.toString(), caret: m.head, anchor: m.anchor, head: m.head,
            selected: doc.sliceString(m.from, m.to)};
  },
});
