import {hook} from './hook.js';

// Monaco from its own browser build (its loader and modules served from
// the package), no workers: a plain text model.
const el = document.getElementById('editor');
const page = document.body.dataset.page;
window.require.config({paths: {vs: '/m/vs'}});
window.require(['vs/editor/editor.main'], () => {
  const monaco = window.monaco;
  // Its text shown to the accessibility tree (the hidden text area holds
  // the lines around the caret), as a screen reader's user has it; with
  // 'auto' on Linux the area holds nothing, and no program can read it.
  const editor = monaco.editor.create(el, {value: '', language: 'plaintext', minimap: {enabled: false},
                                           wordWrap: 'on', automaticLayout: true,
                                           accessibilitySupport: page === 'monaco' ? 'on' : 'auto'});
  hook(page, {
    box: () => el,
    load: (doc) => { editor.setValue(doc.text); editor.setSelection(new monaco.Selection(1, 1, 1, 1)); },
    state: () => {
      const m = editor.getModel(), s = editor.getSelection();
      const a = m.getOffsetAt(s.getSelectionStart()), h = m.getOffsetAt(s.getPosition());
      return {text: m.getValue(monaco.editor.EndOfLinePreference.LF), caret: h, anchor: m.getOffsetAt(
        {lineNumber: s.selectionStartLineNumber, column: s.selectionStartColumn}), head: h,
        selected: m.getValueInRange(s)};
    },
  });
});
