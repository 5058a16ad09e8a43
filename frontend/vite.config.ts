import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build output is embedded in the executable and served from the application's own
// origin under a content-security policy without inline scripts, so nothing may be
// inlined into index.html and every asset is a file of its own.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[hash].js',
        chunkFileNames: 'assets/[hash].js',
        assetFileNames: 'assets/[hash][extname]',
      },
    },
  },
  worker: {
    format: 'es',
    rollupOptions: { output: { entryFileNames: 'assets/[hash].js' } },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // Build machines have two cores; more workers only contend while jsdom starts.
    maxWorkers: 2,
  },
});
