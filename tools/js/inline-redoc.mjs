// Makes the page from `redocly build-docs` self-contained: its one script comes from a CDN, so
// the same bundle is taken from the installed redoc package and written into the page. Fails when
// anything else would still be fetched when the page is viewed.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [page] = process.argv.slice(2);
if (!page) {
  console.error('usage: node inline-redoc.mjs PAGE.html');
  process.exit(2);
}

// The redoc that build-docs itself used: the one @redocly/cli resolves.
const require = createRequire(createRequire(import.meta.url).resolve('@redocly/cli/package.json'));
const redocVersion = require('redoc/package.json').version;
const bundle = readFileSync(require.resolve('redoc/bundles/redoc.standalone.js'), 'utf8');
if (/<\/script/i.test(bundle)) {
  throw new Error('the redoc bundle contains "</script" and cannot be inlined as it is');
}

let html = readFileSync(page, 'utf8');
const cdnTag = /<script src="https:\/\/[^"]+\/redoc\/v([^/"]+)\/bundles\/redoc\.standalone\.js"><\/script>/;
const found = html.match(cdnTag);
if (!found) {
  throw new Error(`${page}: the redoc script tag was not found; was the page built by redocly build-docs?`);
}
if (found[1] !== redocVersion) {
  throw new Error(`${page} was built for redoc ${found[1]} but redoc ${redocVersion} is installed`);
}
// The bundle's footer shows a logo fetched from the CDN; an empty image keeps the page offline.
const cdnLogo = 'https://cdn.redoc.ly/redoc/logo-mini.svg';
const emptyImage = "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='1' height='1'/%3E";
html = html.replace(cdnTag, () => `<script>${bundle.split(cdnLogo).join(emptyImage)}</script>`);
if (/cdn\.redoc\.?ly/.test(html)) {
  throw new Error(`${page} still names a redoc CDN address`);
}

// Anything the browser would load from elsewhere: scripts, style sheets, fonts, images.
const external = [...html.matchAll(/<(?:script|link|img|iframe)\b[^>]*\b(?:src|href)\s*=\s*["']?(?:https?:)?\/\//gi)];
const cssImports = [...html.matchAll(/@import\s+(?:url\()?["']?(?:https?:)?\/\//gi)];
if (external.length || cssImports.length) {
  throw new Error(`${page} still loads from the network: ${[...external, ...cssImports].map((m) => m[0]).join(' | ')}`);
}
writeFileSync(page, html);
console.log(`${page}: self-contained (${Math.round(html.length / 1024)} KiB, redoc ${redocVersion} inlined)`);
