import { defineConfig } from 'vitest/config';

// Browser tests: Node drives Chromium against the built UI and the fake service.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // A poll waits for what the page does on a busy machine too; the cases bound it themselves
    // where the time is what they test.
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: false,
  },
});
