import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  // Relative asset addresses: the window serves the page from its scheme's root, serve mode from
  // below the per-launch token ("/<token>/index.html"), and every asset must carry the same prefix.
  base: './',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // The web view is a current WebKitGTK; the boot guard covers what older engines lack.
    target: 'es2020',
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
  },
});
