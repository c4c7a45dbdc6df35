/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vite';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

export default defineConfig({
  plugins: [
    vue(),
    // The frame painted before the script runs shows the same version as the one the script draws.
    { name: 'app-version', transformIndexHtml: (html: string) => html.replaceAll('%APP_VERSION%', pkg.version) },
  ],
  define: {
    __APP_VERSION__: JSON.stringify(pkg.version),
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    target: 'es2022',
    // The page runs from embedded assets under a strict policy: no inline module preload helper.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One style sheet for the document, screens loaded later included.
    cssCodeSplit: false,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
