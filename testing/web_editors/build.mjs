// Bundles each editor's page script (src/<name>.js with its npm packages)
// into <out>/<name>.js with the bundler the front-end already installs.
// Usage: node build.mjs <out-folder>
import {fileURLToPath, pathToFileURL} from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const {build} = await import(pathToFileURL(path.join(here, '../../frontend/node_modules/rolldown/dist/index.mjs')).href);
const out = process.argv[2];
if (!out) throw new Error('usage: node build.mjs <out-folder>');
const names = ['tiptap', 'quill', 'lexical', 'codemirror', 'react', 'monaco', 'plain'];
await Promise.all(names.map((name) => build({
  input: path.join(here, 'src', name + '.js'),
  cwd: here,
  logLevel: 'warn',
  transform: {define: {'process.env.NODE_ENV': '"production"'}},
  output: {file: path.join(out, name + '.js'), format: 'iife', minify: false},
})));
