// The front-end's warnings check: svelte-check over the source, which fails
// on any warning of the compiler (a value updated but not reactive, a value
// read only once, a page element a reader cannot reach...), of the style
// sheets or of the types. Before it, its own self-test: a component with a
// planted warning must fail the same check and its clean twin pass, and the
// build's own guard (svelte.config.js counts each compiler warning,
// vite.config.js fails a build that had one) must fail a build given one.
// A check that cannot fail would pass a tree full of warnings.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const root = new URL('..', import.meta.url).pathname;
const bin = join(root, 'node_modules', '.bin', 'svelte-check');

function svelteCheck(workspace) {
  return spawnSync(bin, ['--workspace', workspace, '--fail-on-warnings', '--output', 'machine'], {
    cwd: root,
    encoding: 'utf8'
  });
}

// The text of a component (in runes mode, by its $props) that shows a value
// it updates; planted, the value is a plain `let`, which the page never sees
// change.
const component = (declaration) => `<script>
  let { step = 1 } = $props();
  ${declaration}
  function more() {
    count += step;
  }
</script>

<button onclick={more}>{count}</button>
`;

function selfTestOfTheCheck() {
  // Inside the front-end's folder, so that the check finds its packages.
  const folder = mkdtempSync(join(root, '.check-self-test-'));
  try {
    mkdirSync(join(folder, 'src'));
    const file = join(folder, 'src', 'Counter.svelte');
    writeFileSync(file, component('let count = 0;'));
    const planted = svelteCheck(folder);
    if (planted.status === 0 || !planted.stdout.includes('non_reactive_update'))
      return `a planted warning passed svelte-check:\n${planted.stdout}${planted.stderr}`;
    writeFileSync(file, component('let count = $state(0);'));
    const clean = svelteCheck(folder);
    if (clean.status !== 0) return `the clean twin of the planted warning failed:\n${clean.stdout}${clean.stderr}`;
    return null;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

async function selfTestOfTheBuildGuard() {
  const svelte = (await import(join(root, 'svelte.config.js'))).default;
  const vite = (await import(join(root, 'vite.config.js'))).default;
  const guard = vite.plugins.flat().find((p) => p && p.name === 'tarnwick-fail-on-warnings');
  if (!guard) return 'vite.config.js has no guard against warnings';
  try {
    guard.closeBundle();
  } catch (e) {
    return `a build without a warning fails: ${e.message}`;
  }
  let said = false;
  svelte.onwarn({ code: 'planted', message: 'a planted warning' }, () => (said = true));
  if (!said) return "svelte.config.js's onwarn no longer says the compiler's warnings";
  try {
    guard.closeBundle();
  } catch {
    globalThis.__tarnwickBuildWarnings.length = 0;
    return null;
  }
  return 'a build with a compiler warning passes';
}

const problems = [selfTestOfTheCheck(), await selfTestOfTheBuildGuard()].filter(Boolean);
for (const p of problems) console.error(`check: self-test: ${p}`);
if (problems.length > 0) process.exit(1);
const real = svelteCheck(root);
process.stdout.write(real.stdout.split('\n').filter((l) => !/ START /.test(l)).join('\n'));
process.stderr.write(real.stderr);
if (real.status !== 0) {
  console.error('check: the front-end has warnings or errors (above); it must have none');
  process.exit(1);
}
console.log('\ncheck: no warning (and a planted one fails the check and the build)');
