import {createEditor, $getRoot, $createParagraphNode, $createTextNode, $getSelection, $isRangeSelection,
        $isElementNode} from 'lexical';
import {registerRichText, HeadingNode, QuoteNode} from '@lexical/rich-text';
import {LinkNode, $createLinkNode} from '@lexical/link';
import {hook} from './hook.js';

const el = document.getElementById('editor');
const editor = createEditor({namespace: 'draft', nodes: [HeadingNode, QuoteNode, LinkNode], onError: (e) => { throw e; },
                             theme: {text: {bold: 'b'}}});
editor.setRootElement(el);
registerRichText(editor);
// A paragraph of runs: [text] plain, [text, 'b'] bold, [text, 'a', url] a link.
function build(paragraphs) {
  const root = $getRoot();
  root.clear();
  for (const runs of paragraphs) {
    const p = $createParagraphNode();
    for (const [t, kind, url] of runs) {
      const node = $createTextNode(t);
      if (kind === 'b') node.toggleFormat('bold');
      if (kind === 'a') {
        const a = $createLinkNode(url);
        a.append(node);
        p.append(a);
      } else p.append(node);
    }
    root.append(p);
  }
}
// The model's text with its paragraphs joined by one line break, and an
// offset in it of a point of a selection.
function paragraphs() { return $getRoot().getChildren(); }
function offsetOf(point) {
  let n = 0;
  for (const p of paragraphs()) {
    if (point.getNode().is(p) || p.isParentOf(point.getNode())) {
      if ($isElementNode(point.getNode())) {
        const kids = point.getNode().getChildren().slice(0, point.offset);
        return n + kids.reduce((s, k) => s + k.getTextContent().length, 0) +
               (point.getNode().is(p) ? 0 : 0);
      }
      for (const t of p.getAllTextNodes()) {
        if (t.is(point.getNode())) return n + point.offset;
        n += t.getTextContentSize();
      }
      return -1;
    }
    n += p.getTextContentSize() + 1;
  }
  return -1;
}
hook('lexical', {
  box: () => el,
  load: (doc) => new Promise((done) => editor.update(() => build(doc.runs), {discrete: true, onUpdate: done})),
  state: () => editor.getEditorState().read(() => {
    const s = $getSelection();
    const r = $isRangeSelection(s) ? s : null;
    const a = r ? offsetOf(r.anchor) : -1, h = r ? offsetOf(r.focus) : -1;
    return {text: paragraphs().map((p) => p.getTextContent()).join('\n'), html: el.innerHTML, caret: h, anchor: a,
            head: h, selected: r ? r.getTextContent() : ''};
  }),
});
