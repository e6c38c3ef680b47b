// Serves the patient page (web/) on its own origin, with config.js made from the API address.
//   TALVORA_API_BASE   the API's base address (default http://127.0.0.1:8000)
//   TALVORA_WEB_PORT   port to listen on (default 8080; 0 picks a free one)
//   TALVORA_WEB_HOST   address to listen on (default 127.0.0.1)
// Prints "Serving the patient page on http://HOST:PORT/" once listening.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const apiBase = (process.env.TALVORA_API_BASE || 'http://127.0.0.1:8000').replace(/\/+$/, '');
const port = Number(process.env.TALVORA_WEB_PORT ?? 8080);
const host = process.env.TALVORA_WEB_HOST || '127.0.0.1';

let apiOrigin;
try {
  apiOrigin = new URL(apiBase).origin;
} catch {
  console.error(`TALVORA_API_BASE is not an absolute URL: ${apiBase}`);
  process.exit(2);
}

const files = new Map([
  ['/', ['index.html', 'text/html; charset=utf-8']],
  ['/index.html', ['index.html', 'text/html; charset=utf-8']],
  ['/app.js', ['app.js', 'text/javascript; charset=utf-8']],
  ['/style.css', ['style.css', 'text/css; charset=utf-8']],
]);

const securityHeaders = {
  'Content-Security-Policy':
    `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; ` +
    `connect-src ${apiOrigin}; form-action 'none'; base-uri 'none'; frame-ancestors 'none'`,
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

const configJs = `window.TALVORA_CONFIG = Object.freeze(${JSON.stringify({ apiBase })});\n`;

const server = http.createServer(async (req, res) => {
  const { pathname } = new URL(req.url, 'http://page');
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET, HEAD', ...securityHeaders }).end();
    return;
  }
  let body;
  let type;
  if (pathname === '/config.js') {
    body = configJs;
    type = 'text/javascript; charset=utf-8';
  } else if (files.has(pathname)) {
    const [name, mediaType] = files.get(pathname);
    body = await readFile(path.join(webRoot, name));
    type = mediaType;
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', ...securityHeaders }).end('Não encontrado\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': type, ...securityHeaders });
  res.end(req.method === 'HEAD' ? undefined : body);
});

server.listen(port, host, () => {
  const { port: bound } = server.address();
  console.log(`Serving the patient page on http://${host}:${bound}/ (API: ${apiBase})`);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
