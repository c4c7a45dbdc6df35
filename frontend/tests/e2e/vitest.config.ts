import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  root: fileURLToPath(new URL('../..', import.meta.url)),
  // Its own cache folder: ctest runs this suite beside the unit suite.
  cacheDir: fileURLToPath(new URL('../../test-results/.vite-e2e', import.meta.url)),
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 120_000,
    // One Chromium per worker; more workers than the cores this run may use only slow each other.
    maxWorkers: Math.max(1, Math.min(3, availableParallelism())),
    fileParallelism: true,
  },
});
