import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The native build embeds dist/ as a fixed set of files, so the bundle is one
// module and one stylesheet with stable names; fonts are inlined into the CSS.
/** The page loads the stylesheet before the module script. */
const stylesheetFirst = {
  name: 'pelsar-stylesheet-first',
  transformIndexHtml: {
    order: 'post' as const,
    handler(html: string) {
      const link = html.match(/\s*<link rel="stylesheet"[^>]*>/)?.[0];
      if (!link) return html;
      return html.replace(link, '').replace(/(\s*)<script type="module"/, `${link}$1<script type="module"`);
    },
  },
};

export default defineConfig({
  plugins: [react(), tailwindcss(), stylesheetFirst],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: '',
    assetsInlineLimit: 100_000_000,
    cssCodeSplit: false,
    modulePreload: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        entryFileNames: 'index.js',
        assetFileNames: (info) => (info.names?.some((n) => n.endsWith('.css')) ? 'index.css' : '[name][extname]'),
        codeSplitting: false,
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173 },
});
