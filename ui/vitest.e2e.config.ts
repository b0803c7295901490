import { defineConfig } from 'vitest/config';

// Browser tests: Node drives Chromium against the built UI and the fake service.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
