import { sveltekit } from '@sveltejs/kit/vite';
import { createLogger, defineConfig } from 'vite';

// A build that warns fails, after it has said every warning: the compiler's
// (a value that is not reactive, a page element a reader cannot reach...;
// svelte.config.js's onwarn adds them) and the bundler's. One warning let
// stand hides the next one among it.
const warnings = (globalThis.__tarnwickBuildWarnings ??= []);
const logger = createLogger();
for (const level of ['warn', 'warnOnce']) {
  const say = logger[level].bind(logger);
  logger[level] = (msg, options) => {
    warnings.push(msg);
    say(msg, options);
  };
}
const failOnWarnings = {
  name: 'tarnwick-fail-on-warnings',
  apply: 'build',
  closeBundle() {
    if (warnings.length > 0) throw new Error(`the build gave ${warnings.length} warning(s); it fails on any`);
  }
};

export default defineConfig({
  customLogger: logger,
  plugins: [sveltekit(), failOnWarnings],
  // The bundler's report of slow plugin hooks is noise on a busy build machine.
  build: { rolldownOptions: { checks: { pluginTimings: false } } },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node'
  }
});
