// Serves a built page on 127.0.0.1 with the stub bridge of dev/scene.js put
// in front of the page's script, for viewing it without the native shell.
// Usage: node dev/preview.mjs [port] [dist folder]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const port = Number(process.argv[2] || 4173);
const dist = process.argv[3] || join(here, '..', 'dist');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};
const STUB = '<script type="module" src="/__dev/scene.js"></script>';

async function body(path) {
  if (path.startsWith('/__dev/')) return readFile(join(here, normalize(path.slice(7))));
  if (path === '/' || path === '/index.html') {
    const html = await readFile(join(dist, 'index.html'), 'utf8');
    return html.replace('<script', `${STUB}\n    <script`);
  }
  return readFile(join(dist, normalize(path)));
}

createServer(async (request, response) => {
  const path = new URL(request.url, 'http://localhost').pathname;
  try {
    const data = await body(path);
    const type = TYPES[extname(path)] || TYPES['.html'];
    response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    response.end(data);
  } catch {
    response.writeHead(404).end('not found');
  }
}).listen(port, '127.0.0.1', () => console.log(`page with stub bridge: http://127.0.0.1:${port}/?scene=running`));
