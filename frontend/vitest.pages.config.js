import { defineConfig } from 'vitest/config';

// Page tests: the built front-end in Debian's chromium, driven by playwright-core.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/chromium_server.js'],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
    // A page on a loaded machine (CI has two cores for the whole suite) can
    // take seconds to settle an animation or answer a click; a condition
    // polled for is given that long before it counts as failed.
    expect: { poll: { timeout: 10000 } }
  }
});
