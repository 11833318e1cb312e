#!/usr/bin/env node
// Assembles the page the way the interface server does, for previews and the browser tests:
// the four scripts inline in order (bundle, translation, transport, page script), the font
// style, the controller drawing, the version and the port. The page script itself is assembled
// here from its modules (app/), for the tests and for the build, which embeds the result.
// Usage: node assemble.js <port> <assets-dir> [out-file]
//        node assemble.js --page-script <out-file>
'use strict';

const fs = require('fs');
const path = require('path');

const PAGE_DIR = path.resolve(__dirname, '..');
const APP_VERSION = '1.0.0';
const APP_JS_TAG = '<script src="/app.js"></script>';

// The page script's modules in the order they are assembled. The last one's start-up calls into
// all the others, so it stays last.
const PAGE_SCRIPT_MODULES = [
  'base.js',
  'inicio.js',
  'inicio-vibration.js',
  'diag.js',
  'ajustes.js',
  'events.js',
  'start.js',
];

const PAGE_SCRIPT_HEAD = `// Behaviour of the page. Everything lives inside this function: the web view injects a
// non-configurable global \`ipc\`, and any global declaration here could collide with it and stop
// the whole script. The HTML reaches this code through data-* attributes only.
(function () {
  'use strict';

`;
const PAGE_SCRIPT_TAIL = '})();\n';

function read(name) {
  return fs.readFileSync(path.join(PAGE_DIR, name), 'utf8');
}

// The page script: every module, indented as the body of one function, in order. Throws when
// app/ holds a module the list leaves out (it would silently be missing from the page).
function pageScript() {
  const unlisted = fs.readdirSync(path.join(PAGE_DIR, 'app'))
    .filter((name) => name.endsWith('.js') && !PAGE_SCRIPT_MODULES.includes(name));
  if (unlisted.length) throw new Error('page script modules not in PAGE_SCRIPT_MODULES: ' + unlisted.join(', '));
  const body = PAGE_SCRIPT_MODULES.map((name) => read(path.join('app', name)).replace(/^(?=.)/gm, '  '));
  return PAGE_SCRIPT_HEAD + body.join('\n') + PAGE_SCRIPT_TAIL;
}

function pageFiles(assetsDir) {
  return {
    template: read('index.html'),
    bundle: read('i18n-messages.js'),
    i18n: read('i18n.js'),
    transport: read('transport.js'),
    app: pageScript(),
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

module.exports = {
  buildIndexPage, appJs, pageFiles, pageScript, PAGE_SCRIPT_MODULES, APP_VERSION, APP_JS_TAG, PAGE_DIR,
};

if (require.main === module) {
  if (process.argv[2] === '--page-script') {
    const out = process.argv[3];
    if (!out) {
      process.stderr.write('usage: node assemble.js --page-script <out-file>\n');
      process.exit(2);
    }
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, pageScript());
    process.exit(0);
  }
  const [port, assets, out] = process.argv.slice(2);
  if (!port || !assets) {
    process.stderr.write('usage: node assemble.js <port> <assets-dir> [out-file]\n');
    process.exit(2);
  }
  const doc = buildIndexPage(Number(port), pageFiles(assets));
  if (out) fs.writeFileSync(out, doc); else process.stdout.write(doc);
}
