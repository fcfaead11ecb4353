import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The version and the values the page shares with native code come from the
// project's CMakeLists.txt, their one source. The build copies the page into
// the build tree and says where the sources are; in ui/ itself they are one
// folder up.
function projectFacts() {
  const sourceDir = process.env.VANTREL_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..');
  const text = readFileSync(join(sourceDir, 'CMakeLists.txt'), 'utf8');
  const read = (pattern, what) => {
    const match = text.match(pattern);
    if (!match) throw new Error(`CMakeLists.txt does not give ${what}`);
    return match[1];
  };
  return {
    version: read(/^project\(vantrel VERSION ([0-9.]+)/m, 'the version'),
    servicePort: Number(read(/^set\(VANTREL_SERVICE_PORT (\d+)\)/m, 'the service port')),
    newestItems: Number(read(/^set\(VANTREL_NEWEST_ITEMS (\d+)\)/m, 'the newest items')),
  };
}
const facts = projectFacts();

export default defineConfig({
  plugins: [vue()],
  // The page is served from the root of its own origin: "/assets/..." and "/icon.png".
  base: '/',
  define: {
    __VANTREL_VERSION__: JSON.stringify(facts.version),
    __VANTREL_SERVICE_PORT__: JSON.stringify(facts.servicePort),
    __VANTREL_NEWEST_ITEMS__: JSON.stringify(facts.newestItems),
    // Only the composition API is used; dropping the rest keeps the bundle small.
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One script and one style sheet; no preload helper for chunks that do not exist.
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: true,
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.js'],
  },
});
