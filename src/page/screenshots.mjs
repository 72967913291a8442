// Screenshots of the page in each of its states, light and dark, at the
// window's size and at a wide one, to be looked at: node screenshots.mjs
// [folder]. The real program (BRIVOLA_EXE, else build/) serves the page; a
// stand-in service answers it. A state that fails is left out with a line
// saying so, so that an older build still gives the states it has.
// ESTADOS=a,b shoots only the states named.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ROOT, dropFiles, launchBrowser, oldFolder, openPage, reg, settingsWithKey, startProgram, startService } from './harness.mjs';

const OUT = resolve(process.argv[2] ?? join(ROOT, 'build', 'screenshots-page'));
const SIZES = [[560, 720], [1280, 800]];
const OK = { status: 201, body: { status: 'aceptado', reference: 'R1' } };
const STATE_SECONDS = 30;

// Waits until `fn` (run in the page) returns a truthy value.
function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: 10000 });
}
function showTab(page, tab) {
  return page.click(`.tabs button[data-tab="${tab}"]`);
}
async function formLoaded(page) {
  await showTab(page, 'config');
  await until(page, () => document.getElementById('cExt').value !== '');
}
// The state of the connection test of the program started with
// `options(s)`, once `typed(page)` has changed the form.
function probado(options, typed = async () => {}) {
  return async (s) => {
    const page = await s.config(options(s));
    await typed(page);
    await page.click('#btnProbar');
    await until(page, () => /^[✓⚠✗]/.test(document.getElementById('probarMsg').textContent));
    return '#probarMsg';
  };
}
function post(program, path, body) {
  return fetch(program.url + path, {
    method: 'POST',
    ...(body === undefined ? {} : { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }),
  });
}
function variedHistory() {
  const now = Math.floor(Date.now() / 1000);
  return [
    reg(now, 86400 * 3, { fichero: 'albaran_0412.edi', origen: 'auto', mensaje: 'aceptado · ref A7 · código C7' }),
    reg(now, 7200, {
      fichero: 'precios-2025.csv', origen: 'auto', estado: 'rechazado', http: 422,
      mensaje: 'Formato no válido: la línea 3 tiene 7 columnas y se esperaban 9',
    }),
    reg(now, 1500, {
      fichero: 'lista_carga_camion_numero_12_ruta_norte_semana_47_definitiva.xml', origen: 'auto', estado: 'error-red', http: 0,
      mensaje: 'https://marbo.example/api/v1/edi/upload: Connection Failed: connect timed out · se volverá a enviar',
    }),
    reg(now, 20, { fichero: 'pedido 0413.edi', mensaje: 'CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error' }),
  ];
}
// A watched folder whose refused file is still in rechazados/, for
// "Volver a enviar".
function folderWithRefusal() {
  const folder = oldFolder();
  mkdirSync(join(folder, 'uploaded', 'rechazados'), { recursive: true });
  writeFileSync(join(folder, 'uploaded', 'rechazados', 'precios-2025.csv'), 'a;b\n');
  return folder;
}
function historyRows(page, n) {
  return until(page, (n) => document.querySelectorAll('#lista .hrow').length === n, n);
}
// The program with the varied history and these settings, its page
// showing the whole history.
async function historyPage(s, settings) {
  await s.start({ settings, history: variedHistory() });
  const page = await s.open();
  await historyRows(page, 4);
  return page;
}

// Each state: its name, and `make(s)`, which starts the program through
// s.start(options), opens the page with s.open() (or both, on the settings
// tab, with s.config(options)) and brings it to the state; it returns
// the selector of what must be in view, if any. The program is stopped and
// the folders of s.folder() removed after.
const STATES = [
  ['historial', async (s) => {
    const page = await historyPage(s, settingsWithKey(s.service.url, { carpeta: s.folder(), vigilar_auto: true }));
    await until(page, () => document.getElementById('estTxt').textContent === 'Vigilando carpeta');
  }],
  ['historial-con-error', async (s) => {
    const page = await historyPage(s, settingsWithKey(s.service.url, { carpeta: s.folder(folderWithRefusal()) }));
    await page.click('#filtro button[data-f="con-error"]');
    await until(page, () => document.querySelectorAll('#lista .hrow').length === 2 && document.querySelector('button.reenviar'));
  }],
  ['historial-reenviado', async (s) => {
    const page = await historyPage(s, settingsWithKey(s.service.url, { carpeta: s.folder(folderWithRefusal()) }));
    await page.click('button.reenviar');
    await until(page, () => document.getElementById('reenvioMsg').textContent.startsWith('✓'));
    await historyRows(page, 5);
  }],
  ['historial-buscar-estado', async (s) => {
    const page = await historyPage(s, settingsWithKey(s.service.url));
    await page.fill('#buscar', 'error-red');
    await historyRows(page, 1);
  }],
  ['espera', async (s) => {
    const folder = s.folder(oldFolder(['pedido1.csv', 'pedido2.csv', 'pedido3.csv']));
    await s.start({ settings: settingsWithKey(s.service.url, { carpeta: folder, extensiones: 'csv' }), history: variedHistory() });
    s.service.answer = () => ({ status: 503, headers: { 'Retry-After': '600' }, body: { detail: 'mantenimiento' } });
    const page = await s.open();
    await post(s.program, '/api/escanear');
    await post(s.program, '/api/vigilar', { on: true });
    await until(page, () => /próximo intento/.test(document.getElementById('estTxt').textContent));
    return '#espera';
  }],
  ['espera-clave-rechazada', async (s) => {
    const folder = s.folder(oldFolder(['pedido.csv']));
    await s.start({ settings: settingsWithKey(s.service.url, { carpeta: folder, extensiones: 'csv' }) });
    s.service.answer = () => ({ status: 401, body: { detail: 'clave caducada' } });
    const page = await s.open();
    await post(s.program, '/api/escanear');
    await until(page, () => /clave/.test(document.getElementById('espTit')?.textContent ?? ''));
    return '#espera';
  }],
  ['rechazados-sin-ver', async (s) => {
    const folder = s.folder(oldFolder(['tarifas.csv', 'precios.csv']));
    await s.start({ settings: settingsWithKey(s.service.url, { carpeta: folder, extensiones: 'csv' }) });
    s.service.answer = () => ({ status: 422, body: { detail: 'Formato no válido' } });
    const page = await s.open();
    await post(s.program, '/api/escanear');
    await until(page, () => /rechazados/.test(document.getElementById('estTxt').textContent));
    await showTab(page, 'subir');
  }],
  ['carpeta-no-vigilable', async (s) => {
    const carpeta = join(s.folder(), 'pedidos de Marbo');
    await s.start({ settings: settingsWithKey(s.service.url, { carpeta, vigilar_auto: true }) });
    const page = await s.open();
    await until(page, () => /^No se puede vigilar/.test(document.getElementById('estTxt').textContent));
  }],
  ['subir', async (s) => {
    await s.start({ settings: settingsWithKey(s.service.url) });
    s.service.answer = (name) =>
      name.startsWith('mal') ? { status: 422, body: { detail: 'Formato no válido: la línea 3 tiene 7 columnas y se esperaban 9' } }
        : name.startsWith('caido') ? { drop: true }
          : OK;
    const page = await s.open();
    await dropFiles(page, [
      { name: 'pedido 0414.edi', content: 'x' },
      { name: 'mal.csv', content: 'x' },
      { name: 'caido.xml', content: 'x' },
    ]);
    await until(page, () => document.querySelectorAll('#resLista .chip').length === 3);
    return '#resBox';
  }],
  ['subir-sin-clave', async (s) => {
    await s.start();
    const page = await s.open();
    await dropFiles(page, [{ name: 'pedido 0414.edi', content: 'x' }]);
    await until(page, () => document.querySelectorAll('#resLista .chip').length === 1);
    return '#resBox';
  }],
  ['config-primer-arranque', async (s) => {
    await s.start();
    const page = await s.open();
    await until(page, () => !document.getElementById('tab-config').hidden);
    await until(page, () => document.getElementById('estTxt').textContent !== 'Cargando…');
  }],
  ['config-prueba-bien', probado((s) => ({ settings: settingsWithKey(s.service.url) }))],
  ['config-prueba-sin-clave', probado((s) => ({ settings: settingsWithKey(s.service.url, { api_key: '' }) }))],
  ['config-guarda-primero', probado((s) => ({ settings: settingsWithKey(s.service.url) }), (page) => page.fill('#cApiKey', 'mrb_live_nueva'))],
  ['config-sin-servicio', probado(() => ({ apiUrl: 'http://127.0.0.1:9', settings: settingsWithKey('http://127.0.0.1:9') }))],
  ['config-carpeta-no-existe', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url) });
    await page.fill('#cCarpeta', join(s.folder(), 'pedidos de Marbo'));
    await page.click('#btnGuardar');
    await until(page, () => document.getElementById('carpetaMsg')?.textContent);
    return '#cCarpeta';
  }],
  ['config-proxy-mal', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url) });
    await page.check('#rProxyManual');
    await page.fill('#cProxyUrl', 'http://proxy.corp');
    await page.click('#btnGuardar');
    await until(page, () => document.getElementById('proxyMsg')?.textContent);
    return '#cProxyUrl';
  }],
  ['config-guardar-fallido', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url) });
    rmSync(join(s.program.dir, 'settings.json'), { force: true });
    mkdirSync(join(s.program.dir, 'settings.json'));
    await page.fill('#cApiKey', 'mrb_live_nueva');
    await page.click('#btnGuardar');
    await until(page, () => document.getElementById('guardarMsg')?.textContent.startsWith('✗'));
    return '#guardarMsg';
  }],
  ['config-vigilancia-desactivada', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url, { carpeta: s.folder() }) });
    await until(page, () => document.getElementById('estTxt').textContent === 'En pausa');
    return '#swVig';
  }],
  ['config-vigilancia-activada', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url, { carpeta: s.folder() }) });
    await page.click('#swVig');
    await until(page, () => document.getElementById('estTxt').textContent === 'Vigilando carpeta');
    return '#swVig';
  }],
  ['parado-subir', async (s) => {
    await s.start({ settings: settingsWithKey(s.service.url) });
    const page = await s.open();
    await until(page, () => document.getElementById('estTxt').textContent === 'En pausa');
    await s.program.stop();
    await dropFiles(page, [{ name: 'pedido 0414.edi', content: 'x' }]);
    await until(page, () => document.querySelectorAll('#resLista .chip').length === 1);
    await until(page, () => document.getElementById('estTxt').textContent !== 'En pausa');
    return '#resBox';
  }],
  ['parado-config', async (s) => {
    const page = await s.config({ settings: settingsWithKey(s.service.url) });
    await s.program.stop();
    await page.click('#btnGuardar');
    await until(page, () => document.getElementById('guardarMsg')?.textContent.startsWith('✗'));
    return '#guardarMsg';
  }],
  ['cerrado', async (s) => {
    await s.start();
    const page = await s.open();
    await showTab(page, 'config');
    page.once('dialog', (d) => d.accept());
    await page.click('#btnSalir');
    await until(page, () => /Programa cerrado/.test(document.body.textContent));
  }],
];

async function shoot(browser, service, name, make, colorScheme) {
  const folders = [];
  const s = {
    service,
    program: undefined,
    page: undefined,
    async start(options = {}) {
      s.program = await startProgram({ apiUrl: service.url, ...options });
      return s.program;
    },
    // The program started with `options`, its page on the settings tab
    // once the form is loaded.
    async config(options) {
      await s.start(options);
      await formLoaded(await s.open());
      return s.page;
    },
    async open() {
      s.page = await openPage(browser, s.program, { colorScheme });
      // A control an older build lacks fails the state soon.
      s.page.setDefaultTimeout(10000);
      return s.page;
    },
    folder(made = oldFolder()) {
      folders.push(made);
      return made;
    },
  };
  service.answer = () => OK;
  let timer;
  const made = make(s);
  // Its failure after the race is lost is already told.
  made.catch(() => {});
  try {
    const seen = await Promise.race([
      made,
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no state after ${STATE_SECONDS} s`)), STATE_SECONDS * 1000))),
    ]);
    const page = s.page;
    if (page.errors.length) throw page.errors[0];
    await page.mouse.move(0, 0);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      if (seen) await page.locator(seen).first().evaluate((e) => e.scrollIntoView({ block: 'center' }));
      // The tabs' fade-in and the switch's slide.
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(OUT, `${name}-${width}-${colorScheme}.png`) });
    }
    console.log(`${name} ${colorScheme}`);
  } catch (e) {
    console.log(`${name} ${colorScheme}: omitido: ${String(e.message ?? e).split('\n')[0]}`);
    // What the page showed instead, to compare with a build that has the
    // state.
    if (s.page && !s.page.isClosed()) {
      mkdirSync(join(OUT, 'omitidos'), { recursive: true });
      await s.page.screenshot({ path: join(OUT, 'omitidos', `${name}-560-${colorScheme}.png`) }).catch(() => {});
    }
  } finally {
    clearTimeout(timer);
    await s.page?.context().close();
    await s.program?.stop();
    for (const f of folders) rmSync(f, { recursive: true, force: true });
  }
}

mkdirSync(OUT, { recursive: true });
const browser = await launchBrowser();
const service = await startService();
try {
  const only = process.env.ESTADOS?.split(',');
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, make] of STATES) if (!only || only.includes(name)) await shoot(browser, service, name, make, colorScheme);
  }
} finally {
  await browser.close();
  await service.close();
}
