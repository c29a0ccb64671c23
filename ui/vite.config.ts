import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";
import tailwindcss from "@tailwindcss/vite";

const version = readFileSync(new URL("../VERSION", import.meta.url), "utf8").trim();

export default defineConfig({
  plugins: [solid(), tailwindcss()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every file is embedded into the executable; never inline assets as data URLs.
    assetsInlineLimit: 0,
    target: "es2022",
    rollupOptions: {
      output: {
        // A language's catalogues travel as one chunk, so a start in that
        // language waits for one request rather than one per namespace.
        manualChunks(id) {
          const language = /\/src\/locales\/([a-z]+)\/[^/]+\.json$/.exec(id)?.[1];
          return language && language !== "en" ? `locale-${language}` : undefined;
        },
      },
    },
  },
  server: { port: 5173, strictPort: true },
});
