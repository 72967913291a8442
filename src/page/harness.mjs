// What the browser tests share: a stand-in Marbo service, the real program
// started in background mode under a fresh data root, and Debian's chromium
// driven by playwright-core.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
// BRIVOLA_EXE runs the tests against another build of the program.
export const PROGRAM = process.env.BRIVOLA_EXE ?? join(ROOT, 'build', 'brivola-dorarodu');
export const PAGE_SOURCE = join(ROOT, 'src', 'page', 'page.html');
export const SCREENSHOTS = join(ROOT, 'build', 'screenshots');

// The file name of a multipart upload, as the program wrote it.
function uploadedName(body) {
  const m = /filename="([^\r\n]*)"\r\n/.exec(body.toString('utf8'));
  return m ? m[1] : '';
}

// The service: answers uploads through `answer(name, body)` (which may
// return a promise, to hold an upload back; {status, body, headers}, or
// {drop: true}) and
// /api/health with 200.
// Every upload is recorded in `uploads` as {name, key, body}. With
// `bytesPerSecond` set it reads request bodies no faster, as a service at
// the end of a slow line would.
export async function startService() {
  const service = {
    uploads: [],
    answer: () => ({ status: 201, body: { status: 'aceptado', reference: 'R1' } }),
    bytesPerSecond: 0,
  };
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) {
      chunks.push(c);
      if (service.bytesPerSecond) await new Promise((r) => setTimeout(r, (c.length / service.bytesPerSecond) * 1000));
    }
    const body = Buffer.concat(chunks);
    if (req.method === 'POST' && req.url === '/api/v1/edi/upload') {
      const name = uploadedName(body);
      service.uploads.push({ name, key: req.headers['x-api-key'], body });
      const a = await service.answer(name, body);
      // {drop: true}: the connection breaks before any answer, as a line
      // that fails does.
      if (a.drop) {
        req.socket.destroy();
        return;
      }
      res.writeHead(a.status, { 'Content-Type': 'application/json', ...(a.headers ?? {}) });
      res.end(typeof a.body === 'string' ? a.body : JSON.stringify(a.body));
    } else if (req.method === 'GET' && req.url === '/otra') {
      // A page of another site, for requests the program must refuse.
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>otra</title>');
    } else if (req.method === 'GET' && req.url === '/api/health') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  service.url = `http://127.0.0.1:${server.address().port}`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

// The version the program was built as: project() in CMakeLists.txt, as the
// CMake cache of the program's own build folder holds it. A build that is
// behind CMakeLists.txt still matches its own banner.
const VERSION = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(
  readFileSync(join(dirname(PROGRAM), 'CMakeCache.txt'), 'utf8'),
)?.[1];
if (!VERSION) throw new Error(`no CMAKE_PROJECT_VERSION in the build folder of ${PROGRAM}`);

const BANNER = /^Brivola Dorarodu (\S+) en (http:\/\/127\.0\.0\.1:\d+) · datos en /m;

// Starts the program with --fondo under a fresh data root. `settings`,
// `network` and `avisos` (objects, for settings.json, red.json and
// avisos.json) and `history`
// (records) are written into its data directory first. `apiUrl` is the
// service address it is given; `env` changes its environment further (an
// undefined value removes the variable).
export async function startProgram({ apiUrl, settings, network, avisos, history, env: more = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'brivola-page-'));
  const dir = join(root, 'Brivola Dorarodu');
  mkdirSync(dir, { recursive: true });
  if (settings) writeFileSync(join(dir, 'settings.json'), JSON.stringify(settings, null, 2));
  if (network) writeFileSync(join(dir, 'red.json'), JSON.stringify(network, null, 2));
  if (avisos) writeFileSync(join(dir, 'avisos.json'), JSON.stringify(avisos, null, 2));
  if (history) writeFileSync(join(dir, 'history.jsonl'), history.map((r) => JSON.stringify(r) + '\n').join(''));
  // No session bus and no display: the program shows nothing on the desktop
  // of whoever runs the tests, and has no folder chooser unless a test
  // gives it one.
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: root,
    MARBO_API_URL: apiUrl ?? 'http://127.0.0.1:9',
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(root, 'sin-bus'),
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    ...more,
  };
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  const proc = spawn(PROGRAM, ['--fondo'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const banner = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no banner: ' + stderr)), 10000);
    proc.stderr.on('data', (d) => {
      stderr += d;
      const m = BANNER.exec(stderr);
      if (m) {
        clearTimeout(timer);
        if (m[1] === VERSION) resolve(m[2]);
        else reject(new Error(`the banner says version ${m[1]}, the build ${VERSION}: ${stderr}`));
      }
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`exited with ${code}: ${stderr}`)));
  });
  let url;
  try {
    url = await banner;
  } catch (e) {
    proc.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
    throw e;
  }
  const exited = new Promise((resolve) => {
    if (proc.exitCode !== null) resolve(proc.exitCode);
    else proc.on('exit', (code) => resolve(code));
  });
  return {
    url,
    dir,
    proc,
    exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A session bus of the test's own with the stand-in desktop portal of
// src/platform/test_portal_posix.py on it, whose folder chooser answers
// every request with `respuesta` (0 chosen, 1 cancelled) and `carpeta`.
// `address` is the bus's, for DBUS_SESSION_BUS_ADDRESS.
export async function startPortal({ respuesta = 0, carpeta = '/' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'brivola-bus-'));
  const address = `unix:path=${join(dir, 'bus')}`;
  const daemon = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=${address}`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const children = [daemon];
  const stop = async () => {
    for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    await Promise.all(children.map((c) => (c.exitCode === null && c.signalCode === null ? once(c, 'exit') : null)));
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    // It prints its address once it listens.
    await once(daemon.stdout, 'data');
    const parameters = JSON.stringify({ respuesta, uri: 'file://' + carpeta, registro: join(dir, 'registro') });
    children.push(spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '-t', join(ROOT, 'src', 'platform', 'test_portal_posix.py'), '-p', parameters], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: 'ignore',
    }));
    const wait = spawn('/usr/bin/gdbus', ['wait', '--address', address, '--timeout', '30', 'org.freedesktop.portal.Desktop'], { stdio: 'ignore' });
    const [code] = await once(wait, 'exit');
    if (code !== 0) throw new Error('the stand-in portal did not come up');
  } catch (e) {
    await stop();
    throw e;
  }
  return { address, stop };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// What the pages' Content-Security-Policy refused, in every context that
// newContext made: "<directive> <what was blocked>", in the order reported.
const refused = [];
export function takeRefused() {
  return refused.splice(0);
}

// A fresh browser context whose pages report each refusal of their policy.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext(options);
  await context.exposeBinding('brivolaRefused', (_source, text) => refused.push(text));
  await context.addInitScript(() =>
    document.addEventListener(
      'securitypolicyviolation',
      (e) => window.brivolaRefused(`${e.effectiveDirective} ${e.blockedURI}`),
      true,
    ));
  return context;
}

// A page of the program in a fresh browser context at the window's size.
export async function openPage(browser, program, { colorScheme = 'light' } = {}) {
  const context = await newContext(browser, { viewport: { width: 560, height: 720 }, colorScheme, locale: 'es-ES' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(program.url + '/');
  page.errors = errors;
  return page;
}

// Drops files on the window as a user dragging them from the desktop would:
// dragenter, dragover and drop with a DataTransfer holding the files, on
// the element under `selector`. Files are {name, content}.
export async function dropFiles(page, files, selector = 'main') {
  await page.evaluate(
    ({ files, selector }) => {
      const dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([f.content], f.name));
      const target = document.querySelector(selector);
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    },
    { files, selector },
  );
}

// A record of the history file, `age` seconds before `now` (Unix seconds).
export function reg(now, age, fields = {}) {
  return {
    ts: now - age,
    fichero: 'pedido.edi',
    origen: 'manual',
    estado: 'subido',
    http: 201,
    mensaje: 'aceptado · ref R1',
    ...fields,
  };
}

// A new folder holding these files, an hour old, so that a scan takes
// them at once.
export function oldFolder(names = []) {
  const folder = mkdtempSync(join(tmpdir(), 'brivola-carpeta-'));
  const old = new Date(Date.now() - 3600 * 1000);
  for (const name of names) {
    const f = join(folder, name);
    writeFileSync(f, 'a;b\n');
    utimesSync(f, old, old);
  }
  return folder;
}

// Settings with a key, so that uploads reach the service.
export function settingsWithKey(apiUrl, extra = {}) {
  return {
    api_url: apiUrl,
    api_key: 'mrb_live_prueba',
    carpeta: '',
    intervalo_seg: 30,
    extensiones: 'edi,csv,xml',
    vigilar_auto: false,
    ...extra,
  };
}
