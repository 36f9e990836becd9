import { defineConfig } from 'vitest/config';

// Page tests: the built front-end in Debian's chromium, driven by playwright-core.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/chromium_server.js'],
    testTimeout: 30000,
    hookTimeout: 60000,
    // Two files at a time, each in its own context of the one browser: a
    // page test mostly waits (for a poll, an animation, a stand-in's answer),
    // and one file at a time left the run after the desktop tests waiting on
    // them long after the unit tests had ended. Without timings from an
    // earlier run the larger files start first, so the longest file (the
    // aquarium's) does not start last.
    fileParallelism: true,
    maxWorkers: 2,
    // A page on a loaded machine (CI has two cores for the whole suite) can
    // take seconds to settle an animation or answer a click; a condition
    // polled for is given that long before it counts as failed.
    expect: { poll: { timeout: 10000 } }
  }
});
