#!/usr/bin/env node
// Assembles the page the way the interface server does, for previews and the browser tests:
// the four scripts inline in order (bundle, translation, transport, page script), the font
// style, the controller drawing, the version and the port.
// Usage: node assemble.js <port> <assets-dir> [out-file]
'use strict';

const fs = require('fs');
const path = require('path');

const PAGE_DIR = path.resolve(__dirname, '..');
const APP_VERSION = '1.0.0';
const APP_JS_TAG = '<script src="/app.js"></script>';

function read(name) {
  return fs.readFileSync(path.join(PAGE_DIR, name), 'utf8');
}

function pageFiles(assetsDir) {
  return {
    template: read('index.html'),
    bundle: read('i18n-messages.js'),
    i18n: read('i18n.js'),
    transport: read('transport.js'),
    app: read('app.js'),
    gamepad: read('gamepad.svg'),
    fonts: fs.readFileSync(path.join(assetsDir, 'fonts.css'), 'utf8'),
  };
}

const replaceAll = (text, marker, value) => text.split(marker).join(value);

function buildIndexPage(port, files) {
  const portText = String(port);
  const scripts = [files.bundle, files.i18n, files.transport, files.app]
    .map((f) => '<script>\n' + f + '\n</script>')
    .join('\n');
  let doc = replaceAll(files.template, APP_JS_TAG, scripts);
  doc = replaceAll(doc, '<!--FONTS-->', '<style>\n' + files.fonts + '\n</style>');
  doc = replaceAll(doc, '<!--GAMEPAD-->', files.gamepad);
  doc = replaceAll(doc, '__VERSION__', APP_VERSION);
  return replaceAll(doc, '__UIPORT__', portText);
}

function appJs(port, files) {
  return replaceAll(files.transport + '\n' + files.app, '__UIPORT__', String(port));
}

module.exports = { buildIndexPage, appJs, pageFiles, APP_VERSION, APP_JS_TAG, PAGE_DIR };

if (require.main === module) {
  const [port, assets, out] = process.argv.slice(2);
  if (!port || !assets) {
    process.stderr.write('usage: node assemble.js <port> <assets-dir> [out-file]\n');
    process.exit(2);
  }
  const doc = buildIndexPage(Number(port), pageFiles(assets));
  if (out) fs.writeFileSync(out, doc); else process.stdout.write(doc);
}
