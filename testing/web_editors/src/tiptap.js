import {Editor} from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import {hook} from './hook.js';

const el = document.getElementById('editor');
const editor = new Editor({element: el, extensions: [StarterKit.configure({link: {openOnClick: false}})], content: ''});
// The model's text: its blocks joined by one line break, offsets as its
// positions count them.
const textAt = (pos) => editor.state.doc.textBetween(0, pos, '\n');
hook('tiptap', {
  box: () => el.querySelector('.ProseMirror'),
  load: (doc) => { editor.commands.setContent(doc.html, {emitUpdate: false}); },
  state: () => {
    const {doc, selection} = editor.state;
    return {text: doc.textBetween(0, doc.content.size, '\n'), html: editor.getHTML(),
            caret: textAt(selection.head).length, anchor: textAt(selection.anchor).length,
            head: textAt(selection.head).length,
            selected: doc.textBetween(selection.from, selection.to, '\n')};
  },
});
