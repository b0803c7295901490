import { defineConfig } from 'vitest/config';

// Browser tests: Node drives Chromium against the built UI and the fake service.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // a bound for a broken case only: polls wait up to 15 s each, and a loaded machine runs slowly
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // A poll waits for what the page does on a busy machine too; the cases bound it themselves
    // where the time is what they test.
    expect: { poll: { timeout: 15_000 } },
    fileParallelism: false,
  },
});
