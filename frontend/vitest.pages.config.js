import { defineConfig } from 'vitest/config';

// Page tests: the built front-end in Debian's chromium, driven by playwright-core.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false
  }
});
