import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

/**
 * The page's icons, rendered from the one picture `icon.svg` when the bundle is written: the
 * favicon (six PNG images: 32, 16, 24, 48, 64 and 256 pixels, in that order) and PNGs of 128
 * and 512 pixels. librsvg draws, icoutils packs the icon file.
 */
const ICON_SOURCE = join(import.meta.dirname, 'icon.svg');
const FAVICON_SIZES = [32, 16, 24, 48, 64, 256];
const renderIcons = {
  name: 'pelsar-icons',
  apply: 'build' as const,
  generateBundle(this: { emitFile(file: { type: 'asset'; fileName: string; source: Uint8Array }): string }) {
    const dir = mkdtempSync(join(tmpdir(), 'pelsar-icons-'));
    try {
      const png = (size: number) => {
        const out = join(dir, `${size}.png`);
        execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-o', out, ICON_SOURCE]);
        return out;
      };
      for (const size of [128, 512]) {
        this.emitFile({ type: 'asset', fileName: `${size}x${size}.png`, source: readFileSync(png(size)) });
      }
      const ico = join(dir, 'favicon.ico');
      execFileSync('icotool', ['-c', '-o', ico, ...FAVICON_SIZES.map((size) => `--raw=${png(size)}`)]);
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: readFileSync(ico) });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  },
};

export default defineConfig({
  plugins: [react(), tailwindcss(), stylesheetFirst, renderIcons],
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
