// After the SvelteKit build: writes build/tarnwick_logo_small.png, the
// program's logo 216 pixels wide, for the windows that show it at 72 CSS
// pixels or less (the quib and its chat, the caret pill, the field quib, the
// guide and the onboarding's replay). The logo itself is 1155 x 779: a page
// process decodes a picture whole whatever size it is drawn at, 3.6 MB for
// one small quib; this copy holds three device pixels for each CSS pixel of
// the largest of those uses. Each pixel is the mean of the source pixels it
// covers, weighted by their opacity, so edges keep no dark fringe. Fails the
// build on a logo it cannot read.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync, inflateSync, crc32 } from 'node:zlib';

const out = process.argv[2] || 'build';
const WIDTH = 216;
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function fail(why) {
  console.error(`small-logo: ${why}`);
  process.exit(1);
}

/** The logo's pixels as 8-bit RGBA rows: {width, height, rows}. */
function decode(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) fail('the logo is not a PNG file');
  let header = null;
  const data = [];
  for (let at = 8; at + 8 <= png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = body;
    else if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  if (!header) fail('the logo has no header');
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const [depth, colour, , , interlace] = header.subarray(8, 13);
  if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0)
    fail(`the logo is a PNG of a kind this step does not read (depth ${depth}, colour type ${colour})`);
  const channels = colour === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = inflateSync(Buffer.concat(data));
  if (raw.length < height * (stride + 1)) fail('the logo is cut short');
  const rows = [];
  let previous = new Uint8Array(stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = Uint8Array.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) fail(`the logo uses an unknown row filter ${filter}`);
      line[i] = (line[i] + add) & 255;
    }
    const rgba = new Uint8Array(width * 4);
    for (let x = 0; x < width; x += 1) {
      for (let k = 0; k < 3; k += 1) rgba[x * 4 + k] = line[x * channels + k];
      rgba[x * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    rows.push(rgba);
    previous = line;
  }
  return { width, height, rows };
}

/** The picture `width` pixels wide, each pixel the mean of those it covers. */
function shrink(picture, width) {
  const height = Math.max(1, Math.round((picture.height * width) / picture.width));
  const out = Buffer.alloc(height * (width * 4 + 1));
  const span = (i, from, to) => [Math.floor((i * from) / to), Math.max(Math.floor((i * from) / to) + 1, Math.floor(((i + 1) * from) / to))];
  for (let y = 0; y < height; y += 1) {
    const [y0, y1] = span(y, picture.height, height);
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x += 1) {
      const [x0, x1] = span(x, picture.width, width);
      let r = 0, g = 0, b = 0, alpha = 0, count = 0;
      for (let sy = y0; sy < y1; sy += 1) {
        const line = picture.rows[sy];
        for (let sx = x0; sx < x1; sx += 1) {
          const a = line[sx * 4 + 3];
          r += line[sx * 4] * a;
          g += line[sx * 4 + 1] * a;
          b += line[sx * 4 + 2] * a;
          alpha += a;
          count += 1;
        }
      }
      const at = row + 1 + x * 4;
      if (alpha > 0) {
        out[at] = Math.round(r / alpha);
        out[at + 1] = Math.round(g / alpha);
        out[at + 2] = Math.round(b / alpha);
      }
      out[at + 3] = Math.round(alpha / count);
    }
  }
  return { width, height, data: out };
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
  return Buffer.concat([head, body, sum]);
}

function encode({ width, height, data }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([SIGNATURE, chunk('IHDR', header), chunk('IDAT', deflateSync(data, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

let source;
try {
  source = readFileSync(join(out, 'tarnwick_logo.png'));
} catch (e) {
  fail(`no logo in ${out}: ${e.message}`);
}
writeFileSync(join(out, 'tarnwick_logo_small.png'), encode(shrink(decode(source), WIDTH)));
