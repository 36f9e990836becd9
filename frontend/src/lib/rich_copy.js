// Copying an assistant reply as both its Markdown text and rich text, so
// that a word processor or a mail program keeps its headings, emphasis,
// lists, tables and links. The page writes the RTF itself; the desktop
// program puts both forms on the clipboard at once.
import { marked } from 'marked';
import { renderMarkdown } from './chat/markdown.js';
import { invoke } from './host.js';

export const FONTS = Object.freeze({ body: 'Calibri', bodyFallback: 'Arial', code: 'Consolas', codeFallback: 'Courier New' });

const BODY = 24;
const CODE = 20;
const HEADING = [36, 32, 28, 26, 24, 24];
const AFTER = 120;
const AFTER_ITEM = 40;
const INDENT = 360;
const QUOTE_INDENT = 360;
const CODE_INDENT = 240;
const TABLE_WIDTH = 9000;
const LEVELS = 9;
const BULLETS = [0x2022, 0x25e6, 0x25aa];

/** RTF text: escapes, line breaks and tabs as control words, the rest as \u escapes. */
export function escapeRtf(text) {
  let out = '';
  const s = String(text ?? '');
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x5c || c === 0x7b || c === 0x7d) out += '\\' + s[i];
    else if (c === 10) out += '\\line ';
    else if (c === 9) out += '\\tab ';
    else if (c < 32) continue;
    else if (c < 128) out += s[i];
    else out += `\\u${c > 32767 ? c - 65536 : c}?`;
  }
  return out;
}

const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

/** Decodes the few named entities and numeric references; others stay as written. */
export function decodeEntities(text) {
  return String(text ?? '').replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (whole, body) => {
    if (body[0] === '#') {
      const n = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return n >= 1 && n <= 0x10ffff ? String.fromCodePoint(n) : whole;
    }
    const v = NAMED[body.toLowerCase()];
    return v === undefined ? whole : v;
  });
}

const plainText = (t) => escapeRtf(decodeEntities(t));

function inline(tokens) {
  let out = '';
  for (const t of tokens ?? []) {
    switch (t.type) {
      case 'text':
        out += t.tokens?.length ? inline(t.tokens) : plainText(t.text);
        break;
      case 'escape':
        out += escapeRtf(t.text);
        break;
      case 'strong':
        out += `{\\b ${inline(t.tokens)}}`;
        break;
      case 'em':
        out += `{\\i ${inline(t.tokens)}}`;
        break;
      case 'del':
        out += `{\\strike ${inline(t.tokens)}}`;
        break;
      case 'codespan':
        out += `{\\f1\\fs${CODE} ${escapeRtf(decodeEntities(t.text))}}`;
        break;
      case 'br':
        out += '\\line ';
        break;
      case 'image':
        out += plainText(t.text);
        break;
      case 'checkbox':
        out += `\\u${t.checked ? 9745 : 9744}? `;
        break;
      case 'html':
        break;
      case 'link': {
        const label = inline(t.tokens) || escapeRtf(t.href);
        if (/^(https?|mailto):/i.test(String(t.href ?? ''))) {
          const address = escapeRtf(t.href).replace(/"/g, '%22');
          out += `{\\field{\\*\\fldinst{HYPERLINK "${address}"}}{\\fldrslt{\\ul\\cf1 ${label}}}}`;
        } else {
          out += label;
        }
        break;
      }
      default:
        out += t.tokens?.length ? inline(t.tokens) : t.text ? plainText(t.text) : '';
    }
  }
  return out;
}

function paragraph(content, indent, quoted, extra = '') {
  return `\\pard\\plain\\li${indent}\\sa${AFTER}${extra}\\f0\\fs${BODY}${quoted ? '\\cf2' : ''} ${content}\\par\n`;
}

/** The list definitions of a document: one per top-level list, levels breadth first. */
function listLevels(list) {
  const levels = [list];
  let frontier = [list];
  while (levels.length < LEVELS && frontier.length) {
    const next = [];
    for (const l of frontier) for (const item of l.items) for (const t of item.tokens ?? []) if (t.type === 'list') next.push(t);
    if (!next.length) break;
    levels.push(next[0]);
    frontier = next;
  }
  return levels;
}

function levelDefinition(number, k, list) {
  const id = number * 10 + k;
  const indent = INDENT * (k + 1);
  const numbered = !!list?.ordered;
  const nfc = numbered ? 0 : 23;
  const start = numbered ? Number(list.start) || 1 : 1;
  const text = numbered
    ? `{\\leveltext\\leveltemplateid${id}\\'02\\'0${k}.;}{\\levelnumbers\\'01;}`
    : `{\\leveltext\\leveltemplateid${id}\\'01\\uc0\\u${BULLETS[k % 3]} ;}{\\levelnumbers;}`;
  return (
    `{\\listlevel\\levelnfc${nfc}\\levelnfcn${nfc}\\leveljc0\\leveljcn0\\levelfollow0\\levelstartat${start}` +
    `\\levelspace360\\levelindent0${text}\\fi-${INDENT}\\li${indent}\\lin${indent} }`
  );
}

function writer() {
  const lists = [];
  const overrides = [];
  let body = '';
  let lastWasParagraph = false;

  function emit(text, isParagraph) {
    body += text;
    lastWasParagraph = isParagraph;
  }

  function blocks(tokens, indent, quoted) {
    for (const t of tokens ?? []) block(t, indent, quoted);
  }

  function block(t, indent, quoted) {
    switch (t.type) {
      case 'space':
      case 'def':
        return;
      case 'paragraph':
        emit(paragraph(inline(t.tokens), indent, quoted), true);
        return;
      case 'heading': {
        const size = HEADING[Math.min(6, Math.max(1, t.depth)) - 1];
        emit(paragraph(`{\\b\\fs${size} ${inline(t.tokens)}}`, indent, quoted, '\\sb120\\keepn'), true);
        return;
      }
      case 'code': {
        const lines = String(t.text ?? '').replace(/\n+$/, '').split('\n').map(escapeRtf).join('\\line ');
        emit(`\\pard\\plain\\li${indent + CODE_INDENT}\\sa${AFTER}\\f1\\fs${CODE} ${lines}\\par\n`, true);
        return;
      }
      case 'blockquote':
        blocks(t.tokens, indent + QUOTE_INDENT, true);
        return;
      case 'hr':
        emit(`\\pard\\plain\\li${indent}\\sa${AFTER}\\brdrb\\brdrs\\brdrw10\\brsp20\\f0\\fs${BODY}\\par\n`, true);
        return;
      case 'html': {
        const text = decodeEntities(String(t.text ?? '').replace(/<[^>]*>/g, '')).trim();
        if (text) emit(paragraph(escapeRtf(text), indent, quoted), true);
        return;
      }
      case 'text':
        emit(paragraph(t.tokens?.length ? inline(t.tokens) : plainText(t.text), indent, quoted), true);
        return;
      case 'list':
        list(t, indent, quoted);
        return;
      case 'table':
        table(t, indent);
        return;
      default:
        if (t.tokens?.length) blocks(t.tokens, indent, quoted);
        else if (String(t.text ?? '').trim()) emit(paragraph(plainText(t.text), indent, quoted), true);
    }
  }

  function list(t, indent, quoted) {
    const number = lists.length + 1;
    const levels = listLevels(t);
    let defs = '';
    for (let k = 0; k < LEVELS; k++) defs += levelDefinition(number, k, levels[k]);
    lists.push(`{\\list\\listtemplateid${number}\\listhybrid${defs}{\\listname ;}\\listid${number}}`);
    overrides.push(`{\\listoverride\\listid${number}\\listoverridecount0\\ls${number}}`);
    items(t, indent, quoted, number, 0, true);
  }

  function items(t, indent, quoted, number, level, endsOutermost) {
    const itemIndent = indent + INDENT * (level + 1);
    const start = t.ordered ? Number(t.start) || 1 : 1;
    t.items.forEach((item, position) => {
      const lastItem = position === t.items.length - 1;
      const marker = t.ordered ? `${start + position}.` : `\\u${BULLETS[level % 3]}?`;
      let box = '';
      let wrote = false;
      const toks = item.tokens ?? [];
      toks.forEach((tok, ti) => {
        const lastToken = endsOutermost && lastItem && ti === toks.length - 1;
        if (tok.type === 'checkbox') {
          box = `\\u${tok.checked ? 9745 : 9744}? `;
          return;
        }
        if (tok.type === 'space') return;
        if (tok.type === 'list') {
          items(tok, indent, quoted, number, level + 1, lastToken);
          return;
        }
        if (!wrote && (tok.type === 'text' || tok.type === 'paragraph')) {
          wrote = true;
          const content = tok.tokens?.length ? inline(tok.tokens) : plainText(tok.text);
          const after = lastToken ? AFTER : AFTER_ITEM;
          emit(
            `\\pard\\plain\\ls${number}\\ilvl${level}\\fi-${INDENT}\\li${itemIndent}\\sa${after}\\f0\\fs${BODY}` +
              `${quoted ? '\\cf2' : ''} {\\listtext ${marker}\\tab}${box}${content}\\par\n`,
            true
          );
          return;
        }
        block(tok, itemIndent, quoted);
      });
      if (!wrote && item.task && !box) box = `\\u${item.checked ? 9745 : 9744}? `;
    });
  }

  function table(t, indent) {
    if (!t.header?.length) return;
    const width = Math.floor(TABLE_WIDTH / t.header.length);
    const border = '\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10\\clbrdrb\\brdrs\\brdrw10\\clbrdrr\\brdrs\\brdrw10';
    const row = (cells, header) => {
      let r = `\\trowd\\trgaph108\\trleft${indent}`;
      cells.forEach((_, k) => (r += `${border}\\cellx${indent + width * (k + 1)}`));
      r += '\n';
      cells.forEach((cell, k) => {
        const a = t.align?.[k];
        const q = a === 'center' ? '\\qc' : a === 'right' ? '\\qr' : '\\ql';
        const content = inline(cell.tokens);
        r += `\\pard\\plain\\intbl${q}\\f0\\fs${BODY} ${header ? `{\\b ${content}}` : content}\\cell`;
      });
      return r + '\\row\n';
    };
    emit(row(t.header, true), false);
    for (const r of t.rows ?? []) emit(row(r, false), false);
  }

  return {
    blocks,
    finish(fonts) {
      let text = body;
      if (lastWasParagraph && text.endsWith('\\par\n')) text = text.slice(0, -'\\par\n'.length);
      const head =
        '{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1' +
        `{\\fonttbl{\\f0\\fswiss\\fcharset0 ${fonts.body}{\\*\\falt ${fonts.bodyFallback}};}` +
        `{\\f1\\fmodern\\fcharset0 ${fonts.code}{\\*\\falt ${fonts.codeFallback}};}}` +
        '{\\colortbl;\\red10\\green102\\blue204;\\red110\\green110\\blue115;}' +
        (lists.length ? `{\\*\\listtable${lists.join('')}}{\\*\\listoverridetable${overrides.join('')}}` : '');
      return `${head}\n${text}}`;
    }
  };
}

/** The RTF document of a Markdown text. */
export function markdownToRtf(markdown, fonts = FONTS) {
  const w = writer();
  w.blocks(marked.lexer(String(markdown ?? ''), { gfm: true }), 0, false);
  return w.finish(fonts);
}

/**
 * Copies a reply: inside the desktop program as Markdown, RTF and HTML (the
 * chat's own sanitised rendering) in one clipboard write, elsewhere as plain
 * text. A failure reaches the caller.
 */
export async function copyRichText(markdown, { call = invoke, inHost = hasHost() } = {}) {
  const plain = String(markdown ?? '');
  if (inHost) {
    await call('copy_rich_text', { plain, rtf: markdownToRtf(plain), html: renderMarkdown(plain) });
    return;
  }
  await navigator.clipboard.writeText(plain);
}

function hasHost() {
  return typeof window !== 'undefined' && typeof window.webkit?.messageHandlers?.tarnwick?.postMessage === 'function';
}
