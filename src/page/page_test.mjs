// The page in a real browser, served by the real program, acting as a user.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';
import {
  PAGE_SOURCE,
  ROOT,
  SCREENSHOTS,
  dropFiles,
  launchBrowser,
  newContext,
  oldFolder,
  openPage,
  reg,
  settingsWithKey,
  startPortal,
  startProgram,
  startService,
  takeRefused,
} from './harness.mjs';

const T = { timeout: 30000 };
const MB = 1024 * 1024;
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const OK = { status: 201, body: { status: 'aceptado', reference: 'R1' } };
// What the connection test says of a service that answers at `base`, of a
// missing key, and of a form that differs from what is saved.
const answersAt = (base) => `El servicio contesta en ${base} (HTTP 200). La clave de API no se comprueba aquí: la comprueba el primer envío de un fichero.`;
const NO_KEY = ' No hay ninguna clave de API guardada. Escríbela en Configuración y pulsa «Guardar ajustes»: sin ella no se envía ningún fichero.';
const SAVE_FIRST = 'Guarda primero: lo escrito en el formulario aún no está guardado, y la comprobación usa lo guardado. ';
// What the page says where the program that served it has ended.
const SIN_PROGRAMA = 'El programa Brivola Dorarodu no está en marcha: se ha cerrado o se ha detenido, así que no se ha hecho nada. '
  + 'Ábrelo de nuevo desde el menú (Brivola Dorarodu) y sigue en la ventana que se abre.';

let browser;
let service;
let program;

before(async () => {
  browser = await launchBrowser();
  service = await startService();
});
after(async () => {
  await browser?.close();
  await service?.close();
});
beforeEach(() => {
  service.uploads = [];
  service.answer = () => OK;
  service.bytesPerSecond = 0;
});
// Every test also shows that the page works under its policy: the policy
// refused nothing that the test did not put there itself.
afterEach(async () => {
  const refused = takeRefused();
  await program?.stop();
  program = undefined;
  assert.deepEqual(refused, []);
});

async function start(options = {}) {
  program = await startProgram({ apiUrl: service.url, ...options });
  return program;
}

// Waits until `fn` (run in the page) returns a truthy value.
async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 8000 });
}
async function textOf(page, selector) {
  return page.locator(selector).textContent();
}
async function waitText(page, selector, text) {
  try {
    await until(page, ([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);
  } catch (e) {
    assert.equal(await textOf(page, selector), text);
  }
}
// Waits until the history list shows these file names, in this order.
async function historyShows(page, want) {
  try {
    await until(page, (w) => JSON.stringify(Array.from(document.querySelectorAll('#lista .hname'), (n) => n.textContent)) === w,
      JSON.stringify(want));
  } catch (e) {
    assert.deepEqual(await page.$$eval('#lista .hname', (n) => n.map((x) => x.textContent)), want);
  }
}
// Resolves when `cond()` holds, polling; node-side state such as uploads.
async function eventually(cond) {
  for (let i = 0; i < 400 && !cond(); i++) await new Promise((r) => setTimeout(r, 20));
  assert.ok(cond(), 'condition never held');
}
// The rows of the upload results: [name, chip, message].
function resultRows(page) {
  return page.$$eval('#resLista .up', (rows) =>
    rows.map((r) => [
      r.querySelector('.nm').textContent,
      r.querySelector('.chip')?.textContent ?? null,
      r.querySelector('.hmsg')?.textContent ?? null,
    ]));
}
async function waitForChips(page, n) {
  await until(page, (n) => document.querySelectorAll('#resLista .chip').length === n, n);
}
// What axe-core finds wrong with the page as it is shown now, one line per
// rule: "rule: element, element".
async function axeViolations(page) {
  // Evaluated rather than added as a script element, which the page's policy
  // would refuse.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(readFileSync(AXE, 'utf8'));
  const r = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
// Resolves once the transitions and animations under `selector` are over.
function settled(page, selector) {
  return page.$eval(selector, (el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
}
async function showTab(page, tab) {
  await page.click(`.tabs button[data-tab="${tab}"]`);
  await page.waitForTimeout(300); // the fade-in: axe reads colours through it
}
// The id (else the tag) of the element that has the focus.
function focused(page) {
  return page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
}
function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('the document', () => {
  it('is served at "/" byte for byte as written', T, async () => {
    await start();
    const res = await fetch(program.url + '/');
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/html/);
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), readFileSync(PAGE_SOURCE));
  });

  it('loads without errors, asking nothing of anyone but the program', T, async () => {
    await start();
    const page = await openPage(browser, program);
    const urls = [];
    page.on('request', (r) => urls.push(r.url()));
    await page.reload();
    await waitText(page, '#estTxt', 'Sin clave de API');
    assert.deepEqual(page.errors, []);
    assert.ok(urls.length >= 3);
    for (const u of urls) assert.ok(u.startsWith(program.url + '/'), u);
    assert.equal(await page.title(), 'Brivola Dorarodu');
    assert.equal(await page.getAttribute('html', 'lang'), 'es');
    await page.context().close();
  });

  it('shows one tab at a time', T, async () => {
    // With a key: a first start without one opens the settings instead.
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    const shown = () => page.$$eval('main section', (s) => s.filter((x) => !x.hidden).map((x) => x.id));
    const active = () => page.$$eval('.tabs button.on', (b) => b.map((x) => x.dataset.tab));
    assert.deepEqual(await shown(), ['tab-historial']);
    for (const [tab, text] of [['subir', 'Subir'], ['config', 'Configuración'], ['historial', 'Historial']]) {
      await page.click(`.tabs button:text-is("${text}")`);
      assert.deepEqual(await shown(), ['tab-' + tab]);
      assert.deepEqual(await active(), [tab]);
    }
    await page.context().close();
  });

  // Lines stay readable on a wide screen; a narrow window is filled.
  const windows = [
    [560, 720, 560 - 2 * 16],
    [800, 600, 800 - 2 * 16],
    [1280, 800, 66 * 16],
  ];
  for (const [width, height, cards] of windows) {
    it(`keeps its cards to a readable width, centred, at ${width}×${height}`, T, async () => {
      await start({ settings: settingsWithKey(service.url) });
      const context = await newContext(browser, { viewport: { width, height }, locale: 'es-ES' });
      const page = await context.newPage();
      await page.goto(program.url + '/');
      for (const tab of ['historial', 'subir', 'config']) {
        await page.click(`.tabs button[data-tab="${tab}"]`);
        const boxes = await page.$$eval(`#tab-${tab} > .card`, (cs) =>
          cs.filter((c) => c.offsetParent).map((c) => {
            const r = c.getBoundingClientRect();
            return { left: r.left, right: document.querySelector('main').clientWidth - r.right, width: r.width };
          }));
        assert.ok(boxes.length > 0, tab);
        for (const b of boxes) {
          assert.ok(Math.abs(b.width - cards) <= 1, `${tab}: ${JSON.stringify(b)}`);
          assert.ok(Math.abs(b.left - b.right) <= 1, `${tab}: ${JSON.stringify(b)}`);
        }
      }
      // Nothing wider than the window.
      assert.equal(await page.evaluate(() => document.querySelector('main').scrollWidth <= innerWidth), true);
      await context.close();
    });
  }

  // What a missed escape could put into the page, as if a file name in the
  // history were ever inserted as markup: a handler, a script, a style, and
  // code the page's own script could be led to evaluate. Each notes in
  // window.ran that it ran.
  const injectAll = (page) => page.evaluate(async () => {
    window.ran = [];
    const box = document.body.appendChild(document.createElement('div'));
    box.insertAdjacentHTML('beforeend', '<img id="injImg" src="x.png" onerror="window.ran.push(\'handler\')">');
    const img = document.getElementById('injImg');
    const failed = new Promise((resolve) => img.addEventListener('error', resolve));
    const script = document.createElement('script');
    script.textContent = "window.ran.push('script')";
    document.body.append(script);
    box.insertAdjacentHTML('beforeend', '<span id="injStyle" style="color: rgb(1, 2, 3)">x</span>');
    if (getComputedStyle(document.getElementById('injStyle')).color === 'rgb(1, 2, 3)') window.ran.push('style');
    // From a task of the page's own: DevTools lets its own evaluation eval.
    const evaluated = new Promise((resolve) => setTimeout(() => {
      try {
        window.eval("window.ran.push('eval')");
      } catch (e) {
        // Refused: nothing ran.
      }
      resolve();
    }));
    await Promise.all([failed, evaluated]);
    return window.ran.sort();
  });

  it('runs no handler, script or style put into it, though each runs without its policy', T, async () => {
    await start();
    const loose = await newContext(browser, { bypassCSP: true });
    const unguarded = await loose.newPage();
    await unguarded.goto(program.url + '/');
    assert.deepEqual(await injectAll(unguarded), ['eval', 'handler', 'script', 'style']);
    await loose.close();
    assert.deepEqual(takeRefused(), []);

    const page = await openPage(browser, program);
    assert.deepEqual(await injectAll(page), []);
    const refused = [];
    await eventually(() => refused.push(...takeRefused()) >= 5);
    assert.deepEqual([...new Set(refused.map((r) => r.split(' ')[0]))].sort(),
      ['img-src', 'script-src', 'script-src-attr', 'script-src-elem', 'style-src-attr']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('the status', () => {
  it('shows the counters and the state of watching', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    const history = [reg(now, 10), reg(now, 20), reg(now, 30, { estado: 'rechazado', http: 422 })];
    await start({ settings: settingsWithKey(service.url), history });
    const page = await openPage(browser, program);
    await waitText(page, '#estTxt', 'En pausa');
    assert.equal(await textOf(page, '#stTot'), '3');
    assert.equal(await textOf(page, '#stPend'), '0');
    assert.equal(await page.locator('#estDot.on').count(), 0);
    await page.context().close();
  });

  it('reads "Sin clave de API" without a key, and that the program is not running once it is gone', T, async () => {
    await start({ settings: settingsWithKey(service.url, { api_key: '   ' }) });
    const page = await openPage(browser, program);
    await waitText(page, '#estTxt', 'Sin clave de API');
    await program.stop();
    program = undefined;
    // A batch ends with a status request; nothing answers either.
    await dropFiles(page, [{ name: 'a.edi', content: 'x' }]);
    await waitForChips(page, 1);
    assert.deepEqual(await resultRows(page), [['a.edi', 'error', SIN_PROGRAMA]]);
    await waitText(page, '#estTxt', 'El programa no está en marcha');
    await page.context().close();
  });
});

describe('a first start without a key', () => {
  it('opens the settings, says the key is missing and where it is made, and shows no green dot', T, async () => {
    await start();
    const page = await openPage(browser, program);
    await until(page, () => !document.getElementById('tab-config').hidden);
    await settled(page, '#tab-config');
    await waitText(page, '#estTxt', 'Sin clave de API');
    assert.equal(await page.isVisible('#faltaClave'), true);
    await waitText(page, '#dondeClave',
      `La clave de API la generas en el portal de Marbo, ${service.url}, en «Claves de API», y la pegas aquí.`);
    assert.equal(await page.locator('#estDot.on').count(), 0);
    assert.equal(await page.locator('#estDot.wait').count(), 1);
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });

  // Not a first start: the history is there to be seen, or a key is set.
  const stays = [
    ['with a history', { history: [reg(Math.floor(Date.now() / 1000), 60)] }, '1'],
    ['with a key', { settings: settingsWithKey('http://127.0.0.1:9') }, '0'],
  ];
  for (const [what, options, total] of stays) {
    it(`keeps to the history ${what}`, T, async () => {
      await start(options);
      const page = await openPage(browser, program);
      await waitText(page, '#stTot', total);
      await until(page, () => document.getElementById('estTxt').textContent !== 'Cargando…');
      assert.equal(await page.isVisible('#tab-historial'), true);
      assert.equal(await page.$eval('#faltaClave', (p) => p.hidden), what === 'with a key');
      await page.context().close();
    });
  }
});

describe('a history that cannot take a record', () => {
  it('says how many attempts wait to be written, until they are', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    // A folder where the history goes, as a full disk refuses it.
    mkdirSync(join(program.dir, 'history.jsonl'));
    const page = await openPage(browser, program);
    await dropFiles(page, [{ name: 'a.edi', content: 'x' }]);
    await waitForChips(page, 1);
    assert.equal(service.uploads.length, 1, 'sent all the same');
    await page.click('.tabs button[data-tab="historial"]');
    await waitText(page, '#sinAnotar', '1 intento no se ha podido anotar todavía en el historial (¿disco lleno?): se anotará en cuanto se pueda.');
    rmSync(join(program.dir, 'history.jsonl'), { recursive: true });
    await until(page, () => document.getElementById('sinAnotar').hidden);
    await until(page, () => document.querySelectorAll('#lista .hrow').length === 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('waiting for the service', () => {
  it('tells why the folder\'s files wait and when they go, until "Reintentar ahora" sends them', T, async () => {
    const folder = oldFolder(['pedido1.csv', 'pedido2.csv', 'pedido3.csv']);
    try {
      await start({ settings: settingsWithKey(service.url, { carpeta: folder, extensiones: 'csv' }) });
      service.answer = () => ({ status: 503, headers: { 'Retry-After': '600' }, body: { detail: 'mantenimiento' } });
      const page = await openPage(browser, program);
      await waitText(page, '#estTxt', 'En pausa');
      assert.equal(await page.locator('#espera').isHidden(), true);
      assert.equal((await fetch(program.url + '/api/escanear', { method: 'POST' })).status, 204);
      assert.equal(service.uploads.length, 1, 'the scan stops at the first answer');
      await waitText(page, '#espTit', 'En espera: el servicio no está disponible');
      // Watching is off: nothing tries again by itself, and the page says so.
      await waitText(page, '#estTxt', 'En espera: el servicio no está disponible · sin vigilancia no se reintenta solo');
      const on = await fetch(program.url + '/api/vigilar', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ on: true }),
      });
      assert.equal(on.status, 204);
      await until(page, () => /próximo intento/.test(document.getElementById('estTxt').textContent));
      const pill = await textOf(page, '#estTxt');
      assert.match(pill, /^En espera: el servicio no está disponible · próximo intento a las \d\d:\d\d$/);
      assert.match(await textOf(page, '#espTxt'), /^3 ficheros esperan · próximo intento a las \d\d:\d\d\./);
      assert.equal(await page.locator('#estDot.wait').count(), 1);
      assert.equal(await page.locator('#btnEspClave').isHidden(), true);
      // The attempt's record shows without the tab being opened again.
      await until(page, () => document.querySelectorAll('#lista .chip.errorred').length === 1);
      assert.deepEqual(await axeViolations(page), []);
      await page.screenshot({ path: join(SCREENSHOTS, 'espera-light.png') });

      service.answer = () => OK;
      await page.click('#btnReintentar');
      await until(page, () => document.getElementById('espera').hidden);
      assert.equal(service.uploads.length, 4);
      await waitText(page, '#estTxt', 'Vigilando carpeta');
      assert.equal(await page.locator('#estDot.wait').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('tells when another copy of the program keeps the scan to itself', T, async () => {
    const folder = oldFolder(['pedido.csv']);
    let holder;
    try {
      await start({ settings: settingsWithKey(service.url, { carpeta: folder, extensiones: 'csv' }) });
      // The test program in its role of a copy that holds the scan lock.
      holder = spawn(join(ROOT, 'build', 'brivola_tests'), [], {
        env: { ...process.env, BRIVOLA_HOLD_LOCK: join(program.dir, 'escaneo.lock') },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      await once(holder.stderr, 'data');
      const page = await openPage(browser, program);
      assert.equal((await fetch(program.url + '/api/escanear', { method: 'POST' })).status, 204);
      assert.equal(service.uploads.length, 0);
      await waitText(page, '#espTit', 'En espera: otra copia del programa está escaneando');
      holder.kill('SIGKILL');
      await once(holder, 'exit');
      await page.click('#btnReintentar');
      await until(page, () => document.getElementById('espera').hidden);
      assert.equal(service.uploads.length, 1);
      await page.context().close();
    } finally {
      holder?.kill('SIGKILL');
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('points to the settings when the service refuses the key', T, async () => {
    const folder = oldFolder(['pedido.csv']);
    try {
      await start({ settings: settingsWithKey(service.url, { carpeta: folder, extensiones: 'csv' }) });
      service.answer = () => ({ status: 401, body: { detail: 'clave caducada' } });
      const page = await openPage(browser, program);
      await fetch(program.url + '/api/escanear', { method: 'POST' });
      await waitText(page, '#espTit', 'En espera: el servicio no acepta la clave de API');
      await page.click('#btnEspClave');
      await until(page, () => !document.getElementById('tab-config').hidden);
      await page.context().close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe('files the service refused', () => {
  it('are told in the pill until the user looks at the history or its refused files', T, async () => {
    const folder = oldFolder([]);
    const old = new Date(Date.now() - 3600 * 1000);
    try {
      await start({ settings: settingsWithKey(service.url, { carpeta: folder, extensiones: 'csv' }) });
      service.answer = () => ({ status: 422, body: { detail: 'Formato no válido' } });
      const page = await openPage(browser, program);
      await waitText(page, '#estTxt', 'En pausa');
      const looks = [
        ['the history tab', () => page.click('#pesHistorial')],
        ['the refused filter', () => page.click('#filtro button[data-f="rechazado"]')],
      ];
      for (const [i, [way, look]] of looks.entries()) {
        for (const n of [1, 2]) {
          writeFileSync(join(folder, `f${i}_${n}.csv`), 'a;b\n');
          utimesSync(join(folder, `f${i}_${n}.csv`), old, old);
        }
        assert.equal((await fetch(program.url + '/api/escanear', { method: 'POST' })).status, 204);
        await waitText(page, '#estTxt', '2 ficheros rechazados: míralos en el historial');
        assert.equal(await page.locator('#estDot.wait').count(), 1, way);
        await page.reload();
        await waitText(page, '#estTxt', '2 ficheros rechazados: míralos en el historial');
        await look();
        await waitText(page, '#estTxt', 'En pausa');
        assert.equal(await page.locator('#estDot.wait').count(), 0, way);
        const estado = await (await fetch(program.url + '/api/estado')).json();
        assert.equal(estado.rechazados_sin_ver, 0, way);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe('uploading', () => {
  it('sends dropped files one at a time and shows each outcome', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    service.answer = (name) =>
      name.startsWith('mal')
        ? { status: 422, body: { status: 5, detail: 'Formato no válido' } }
        : { status: 201, body: { summary: { published: 12, pending: 0, rejected: 1, failed: 0 } } };
    const page = await openPage(browser, program);
    await dropFiles(page, [
      { name: 'año 2025 – pedido ñ.edi', content: 'UNA:+.? \'' },
      { name: 'mal.csv', content: 'a;b' },
    ]);
    await waitForChips(page, 2);
    assert.deepEqual(await resultRows(page), [
      ['año 2025 – pedido ñ.edi', 'subido', 'CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error'],
      ['mal.csv', 'rechazado', 'Formato no válido'],
    ]);
    assert.deepEqual(await page.$$eval('#resLista .chip', (c) => c.map((x) => x.className)), [
      'chip subido',
      'chip rechazado',
    ]);
    // The name reaches the service whole, accents and spaces included.
    assert.deepEqual(service.uploads.map((u) => u.name), ['año 2025 – pedido ñ.edi', 'mal.csv']);
    assert.match(service.uploads[0].body.toString(), /\r\n\r\nUNA:\+\.\? '\r\n/);
    assert.equal(service.uploads[0].key, 'mrb_live_prueba');
    assert.equal(await page.isVisible('#tab-subir'), true);
    assert.equal(await page.isVisible('#resBox'), true);
    await waitText(page, '#stTot', '2');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('uploads a drop on the drop zone like one anywhere else', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="subir"]');
    await dropFiles(page, [{ name: 'zona.xml', content: '<a/>' }], '#zona');
    await waitForChips(page, 1);
    assert.deepEqual(await resultRows(page), [['zona.xml', 'subido', 'aceptado · ref R1']]);
    assert.equal(await page.locator('#zona.encima').count(), 0);
    await page.context().close();
  });

  it('ignores files dropped while a batch runs', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const gate = deferred();
    service.answer = async () => {
      await gate.promise;
      return OK;
    };
    const page = await openPage(browser, program);
    await dropFiles(page, [{ name: 'uno.edi', content: '1' }, { name: 'dos.edi', content: '2' }]);
    await eventually(() => service.uploads.length === 1);
    await dropFiles(page, [{ name: 'tres.edi', content: '3' }]);
    await page.waitForTimeout(300);
    // Every row shows its spinner until its own answer; the second file
    // waits for the first.
    assert.deepEqual(await resultRows(page), [['uno.edi', null, null], ['dos.edi', null, null]]);
    assert.equal(await page.locator('#resLista .spin').count(), 2);
    assert.equal(service.uploads.length, 1);
    gate.resolve();
    await waitForChips(page, 2);
    await page.waitForTimeout(300);
    assert.deepEqual(service.uploads.map((u) => u.name), ['uno.edi', 'dos.edi']);
    assert.equal(await page.locator('#resLista .up').count(), 2);
    await page.context().close();
  });

  it('uploads what the chooser picks, the same file again too', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="subir"]');
    const file = { name: 'lista carga.xml', mimeType: 'text/xml', buffer: Buffer.from('<lista/>') };
    for (let round = 1; round <= 2; round++) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btnElegir')]);
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles([file]);
      await eventually(() => service.uploads.length === round);
      await waitForChips(page, 1);
      await until(page, () => !document.querySelector('#resLista .spin'));
    }
    assert.deepEqual(service.uploads.map((u) => u.name), ['lista carga.xml', 'lista carga.xml']);
    await page.context().close();
  });

  it('says a file dropped without a key was not sent, and leads to the key', T, async () => {
    await start();
    const page = await openPage(browser, program);
    await dropFiles(page, [{ name: 'a.edi', content: 'x' }]);
    await waitForChips(page, 1);
    // Not the chip of a network that failed: nothing was tried.
    assert.deepEqual(await resultRows(page), [['a.edi', 'sin clave', 'No se ha enviado: falta la clave de API.']]);
    assert.equal(await page.getAttribute('#resLista .chip', 'class'), 'chip sinclave');
    assert.equal(service.uploads.length, 0);
    await page.click('#resLista button:text-is("Poner la clave de API")');
    assert.equal(await page.isVisible('#tab-config'), true);
    await settled(page, '#tab-config');
    assert.equal(await focused(page), 'cApiKey');
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });

  it('shows markup in names and messages as text', T, async () => {
    const evil = '<img src=x onerror="window.pwned=1">&amp;.edi';
    const said = '<b>hola</b> & "adiós" <script>window.pwned=2</script>';
    await start({ settings: settingsWithKey(service.url) });
    service.answer = () => ({ status: 400, body: { status: said } });
    const page = await openPage(browser, program);
    await dropFiles(page, [{ name: evil, content: 'x' }]);
    await waitForChips(page, 1);
    assert.deepEqual(await resultRows(page), [[evil, 'rechazado', said]]);
    await page.click('.tabs button[data-tab="historial"]');
    await until(page, () => document.querySelector('#lista .hrow'));
    assert.equal(await textOf(page, '#lista .hname'), evil);
    assert.equal(await textOf(page, '#lista .hmsg'), said);
    assert.equal(await page.locator('main img, main b:not(.mono), main script').count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.context().close();
  });

  it('shows the overlay only while files are dragged over the window', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    const drag = (type, kind) =>
      page.evaluate(([type, kind]) => {
        const dt = new DataTransfer();
        if (kind === 'files') dt.items.add(new File(['x'], 'f.edi'));
        else dt.setData('text/uri-list', 'https://example.com/');
        const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt });
        document.querySelector('main').dispatchEvent(e);
        return e.defaultPrevented;
      }, [type, kind]);
    const shown = () => page.evaluate(() => document.getElementById('overlay').classList.contains('show'));

    assert.equal(await drag('dragenter', 'files'), true);
    assert.equal(await drag('dragenter', 'files'), true); // into a child
    assert.equal(await shown(), true);
    assert.equal(await page.isVisible('#overlay .box'), true);
    await drag('dragleave', 'files');
    assert.equal(await shown(), true);
    await drag('dragleave', 'files');
    assert.equal(await shown(), false);

    assert.equal(await drag('dragenter', 'text'), false);
    assert.equal(await drag('dragover', 'text'), false);
    assert.equal(await shown(), false);
    // A drop of anything is the page's own: the browser never opens it.
    assert.equal(await drag('drop', 'text'), true);
    await page.waitForTimeout(200);
    assert.equal(await page.isVisible('#resBox'), false);
    assert.equal(service.uploads.length, 0);
    assert.equal(page.url(), program.url + '/');
    await page.context().close();
  });
});

describe('the history', () => {
  it('lists the records, newest first, and filters and searches them', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    await start({
      history: [
        reg(now, 300, { fichero: 'albaran.edi', estado: 'subido', origen: 'auto', mensaje: 'aceptado · ref A7' }),
        reg(now, 200, { fichero: 'precios.csv', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
        reg(now, 100, { fichero: 'carga.xml', estado: 'error-red', http: 0, mensaje: 'Connection Failed' }),
      ],
    });
    const page = await openPage(browser, program);
    await until(page, () => document.querySelectorAll('#lista .hrow').length === 3);
    const rows = () =>
      page.$$eval('#lista .hrow', (rs) =>
        rs.map((r) => [
          r.querySelector('.hname').textContent,
          r.querySelector('.sdot').className,
          r.querySelector('.chip').className + ':' + r.querySelector('.chip').textContent,
          r.querySelector('.badge').className + ':' + r.querySelector('.badge').textContent,
        ]));
    assert.deepEqual(await rows(), [
      ['carga.xml', 'sdot errorred', 'chip errorred:error-red', 'badge manual:Manual'],
      ['precios.csv', 'sdot rechazado', 'chip rechazado:rechazado', 'badge manual:Manual'],
      ['albaran.edi', 'sdot subido', 'chip subido:subido', 'badge auto:Automático'],
    ]);
    // The program filters and searches: the list shows its answer.
    const shows = (want) => historyShows(page, want);
    const filter = (f) => page.click(`#filtro button[data-f="${f}"]`);

    await filter('subido');
    await shows(['albaran.edi']);
    assert.deepEqual(await page.$$eval('#filtro button.on', (b) => b.map((x) => x.dataset.f)), ['subido']);
    await filter('rechazado');
    await shows(['precios.csv']);
    // The search looks at the name and the message, in any case...
    await filter('todos');
    await page.fill('#buscar', '  FORMATO ');
    await shows(['precios.csv']);
    await page.fill('#buscar', 'a7');
    await shows(['albaran.edi']);
    // ...and at what the row shows of its origin.
    await page.fill('#buscar', 'autom');
    await shows(['albaran.edi']);
    await page.fill('#buscar', 'nada de esto');
    await waitText(page, '#lista', '🗂️Nada coincide con el filtro.');
    await page.fill('#buscar', '');
    await shows(['carga.xml', 'precios.csv', 'albaran.edi']);
    await page.context().close();
  });

  it('finds the failures: the filter "Con error" and the states\' words', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    // The failures are older than the 400 records the list asks for.
    const newer = Array.from({ length: 450 }, (_, i) =>
      reg(now, 460 - i, { fichero: `pedido ${i}.edi`, mensaje: 'CSV: 12 publicados, 0 pendientes, 0 rechazados, 0 con error' }));
    await start({
      history: [
        reg(now, 1000, { fichero: 'precios.csv', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
        reg(now, 900, { fichero: 'carga.xml', estado: 'error-red', http: 0, mensaje: 'Connection Failed' }),
        ...newer,
      ],
    });
    const page = await openPage(browser, program);
    await until(page, () => document.querySelectorAll('#lista .hrow').length === 400);
    const shows = (want) => historyShows(page, want);
    await page.click('#filtro button[data-f="con-error"]');
    await shows(['carga.xml', 'precios.csv']);
    assert.equal(await page.getAttribute('#filtro button[data-f="con-error"]', 'aria-pressed'), 'true');
    await page.click('#filtro button[data-f="todos"]');
    // "error" finds the failures, not every "0 con error" of a summary.
    for (const [typed, want] of [['error-red', ['carga.xml']], ['rechazado', ['precios.csv']], ['ERROR', ['carga.xml', 'precios.csv']],
      ['con error', ['carga.xml', 'precios.csv']]]) {
      await page.fill('#buscar', typed);
      await shows(want);
    }
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('sends a refused file again with "Volver a enviar" and files it by the new answer', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    const folder = oldFolder([]);
    const rechazados = join(folder, 'uploaded', 'rechazados');
    mkdirSync(rechazados, { recursive: true });
    writeFileSync(join(rechazados, 'precios.csv'), 'a;b\n');
    writeFileSync(join(rechazados, 'tarifas.csv'), 'c;d\n');
    try {
      await start({
        settings: settingsWithKey(service.url, { carpeta: folder }),
        history: [
          reg(now, 400, { fichero: 'tarifas.csv', origen: 'auto', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
          reg(now, 300, { fichero: 'ido.csv', origen: 'auto', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
          reg(now, 200, { fichero: 'precios.csv', origen: 'auto', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
          reg(now, 100, { fichero: 'albaran.edi', origen: 'auto' }),
        ],
      });
      const page = await openPage(browser, program);
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 4);
      // Only the refusals whose file is still in rechazados/ can go again.
      const rows = () => page.$$eval('#lista .hrow', (rs) => rs.map((r) => [
        r.querySelector('.hname').textContent,
        r.querySelector('.chip').textContent,
        r.querySelector('button.reenviar')?.textContent ?? null,
      ]));
      assert.deepEqual(await rows(), [
        ['albaran.edi', 'subido', null],
        ['precios.csv', 'rechazado', 'Volver a enviar'],
        ['ido.csv', 'rechazado', null],
        ['tarifas.csv', 'rechazado', 'Volver a enviar'],
      ]);
      await page.click('#filtro button[data-f="con-error"]');
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 3);

      // Delivered now: a new record, and the file moves to uploaded/.
      await page.click('button[aria-label="Volver a enviar precios.csv"]');
      await waitText(page, '#reenvioMsg', '✓ precios.csv: subido y movido a uploaded/');
      await page.click('#filtro button[data-f="todos"]');
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 5);
      assert.deepEqual((await rows()).slice(0, 3), [
        ['precios.csv', 'subido', null],
        ['albaran.edi', 'subido', null],
        ['precios.csv', 'rechazado', null],
      ]);
      assert.deepEqual(service.uploads.map((u) => [u.name, u.body.includes('a;b')]), [['precios.csv', true]]);
      assert.equal(existsSync(join(folder, 'uploaded', 'precios.csv')), true);
      assert.equal(existsSync(join(rechazados, 'precios.csv')), false);

      // Refused again: a new record, and the file stays in rechazados/.
      service.answer = () => ({ status: 422, body: { detail: 'Sigue sin valer' } });
      await page.click('button[aria-label="Volver a enviar tarifas.csv"]');
      await waitText(page, '#reenvioMsg', '✗ tarifas.csv: rechazado — Sigue sin valer');
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 6);
      assert.deepEqual((await rows())[0], ['tarifas.csv', 'rechazado', 'Volver a enviar']);
      assert.equal(existsSync(join(rechazados, 'tarifas.csv')), true);
      assert.equal(await page.getAttribute('#reenvioMsg', 'class'), 'mal');
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  for (const colorScheme of ['light', 'dark']) {
    it(`shows the failures and "Volver a enviar" on screen, ${colorScheme}`, T, async () => {
      mkdirSync(SCREENSHOTS, { recursive: true });
      const now = Math.floor(Date.now() / 1000);
      const folder = oldFolder([]);
      mkdirSync(join(folder, 'uploaded', 'rechazados'), { recursive: true });
      writeFileSync(join(folder, 'uploaded', 'rechazados', 'precios-2025.csv'), 'a;b\n');
      try {
        await start({
          settings: settingsWithKey(service.url, { carpeta: folder }),
          history: [
            reg(now, 86400 * 3, { fichero: 'albaran_0412.edi', origen: 'auto', mensaje: 'aceptado · ref A7 · código C7' }),
            reg(now, 7200, { fichero: 'precios-2025.csv', origen: 'auto', estado: 'rechazado', http: 422, mensaje: 'Formato no válido: la línea 3 tiene 7 columnas y se esperaban 9' }),
            reg(now, 1500, { fichero: 'lista_carga_camion_numero_12_ruta_norte_semana_47_definitiva.xml', origen: 'auto', estado: 'error-red', http: 0, mensaje: 'https://marbo.example/api/v1/edi/upload: Connection Failed: connect timed out · se volverá a enviar' }),
            reg(now, 20, { fichero: 'pedido 0413.edi', mensaje: 'CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error' }),
          ],
        });
        const page = await openPage(browser, program, { colorScheme });
        await until(page, () => document.querySelectorAll('#lista .hrow').length === 4);
        await page.click('#filtro button[data-f="con-error"]');
        await until(page, () => document.querySelectorAll('#lista .hrow').length === 2 && document.querySelector('button.reenviar'));
        await page.mouse.move(0, 0);
        for (const [width, height] of [[560, 720], [1280, 800]]) {
          await page.setViewportSize({ width, height });
          await page.waitForTimeout(300);
          await page.screenshot({ path: join(SCREENSHOTS, `historial-con-error-${width}-${colorScheme}.png`) });
        }
        assert.deepEqual(await axeViolations(page), []);
        await page.fill('#buscar', 'error-red');
        await until(page, () => document.querySelectorAll('#lista .hrow').length === 1);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(SCREENSHOTS, `historial-buscar-estado-1280-${colorScheme}.png`) });
        await page.fill('#buscar', '');
        await page.click('#filtro button[data-f="todos"]');
        await until(page, () => document.querySelectorAll('#lista .hrow').length === 4);
        await page.setViewportSize({ width: 560, height: 720 });
        await page.click('button.reenviar');
        await waitText(page, '#reenvioMsg', '✓ precios-2025.csv: subido y movido a uploaded/');
        await until(page, () => document.querySelectorAll('#lista .hrow').length === 5);
        await page.mouse.move(0, 0);
        await page.waitForTimeout(300);
        await page.screenshot({ path: join(SCREENSHOTS, `historial-reenviado-560-${colorScheme}.png`) });
        assert.deepEqual(await axeViolations(page), []);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      } finally {
        rmSync(folder, { recursive: true, force: true });
      }
    });
  }

  it('says when nothing matches, and when there is nothing at all', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    await start({ history: [reg(now, 5)] });
    let page = await openPage(browser, program);
    await until(page, () => document.querySelector('#lista .hrow'));
    await page.click('#filtro button[data-f="rechazado"]');
    // The program filters: its answer comes after the click.
    await waitText(page, '#lista', '🗂️Nada coincide con el filtro.');
    await page.context().close();
    await program.stop();

    await start();
    page = await openPage(browser, program);
    await waitText(page, '#lista', '🗂️Aún no se ha subido nada. Arrastra un fichero para empezar.');
    await page.context().close();
  });

  it('tells the age of each record', T, async () => {
    const now = Math.floor(Date.now() / 1000);
    const ages = [-30, 0, 59, 60, 3599, 3600, 86399, 86400, 400000];
    const fixed = { ...reg(now, 0, { fichero: 'fijo' }), ts: 1700000000 };
    await start({ history: [fixed, ...ages.map((a) => reg(now, a, { fichero: 'edad' + a }))] });
    const context = await newContext(browser, { timezoneId: 'UTC', locale: 'es-ES' });
    await context.clock.setFixedTime(now * 1000);
    const page = await context.newPage();
    await page.goto(program.url + '/');
    await until(page, (n) => document.querySelectorAll('#lista .hrow').length === n, ages.length + 1);
    const times = Object.fromEntries(
      await page.$$eval('#lista .hrow', (rs) =>
        rs.map((r) => {
          const t = r.querySelector('.htime');
          return [r.querySelector('.hname').textContent, [t.textContent, t.title]];
        })),
    );
    const rel = (age) => times['edad' + age][0].split(' · ')[0];
    assert.deepEqual(ages.map(rel), ['ahora', 'ahora', 'ahora', 'hace 1 min', 'hace 59 min', 'hace 1 h', 'hace 23 h', '', '']);
    for (const age of ages) {
      const [text, title] = times['edad' + age];
      assert.match(title, /^\d\d\/\d\d\/\d\d, \d\d:\d\d$/);
      assert.ok(text.endsWith(' · ' + title), text);
    }
    assert.ok(times.edad86400[0].startsWith(' · '));
    // A fixed point: the absolute time in the browser's zone, "es-ES" style.
    assert.deepEqual(times.fijo, [' · 14/11/23, 22:13', '14/11/23, 22:13']);
    await context.close();
  });
});

describe('the settings', () => {
  it('loads the stored settings into the form', T, async () => {
    await start({
      settings: settingsWithKey(service.url, { carpeta: '/srv/marbo', extensiones: 'edi', intervalo_seg: 45, vigilar_auto: true }),
    });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cCarpeta').value !== '');
    const values = await page.$$eval('#cApiKey, #cCarpeta, #cExt, #cInt', (i) => i.map((x) => x.value));
    assert.deepEqual(values, ['mrb_live_prueba', '/srv/marbo', 'edi', '45']);
    assert.equal(await page.locator('#swVig.on').count(), 1);
    await page.context().close();
  });

  it('loads the notification switch from avisos.json and saves it there', T, async () => {
    await start({ settings: settingsWithKey(service.url), avisos: { avisos: false } });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value !== '');
    const avisos = page.getByLabel('Avisar con notificaciones del sistema');
    assert.equal(await avisos.isChecked(), false);
    for (const on of [true, false]) {
      await avisos.setChecked(on);
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/avisos') && r.method() === 'POST'),
        page.click('#btnGuardar'),
      ]);
      assert.deepEqual(JSON.parse(req.postData()), { avisos: on });
      await waitText(page, '#btnGuardar', '✓ Guardado');
      assert.deepEqual(await (await fetch(program.url + '/api/avisos')).json(), { avisos: on });
      await until(page, () => !document.getElementById('btnGuardar').disabled);
    }
    await page.context().close();
  });

  it('trims, defaults and clamps what it saves', T, async () => {
    await start({ settings: settingsWithKey(service.url, { api_key: '' }) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value === 'edi,csv,xml');
    const cases = [
      { int: '2', ext: ' edi , csv ', want: 5, wantExt: 'edi , csv' },
      { int: '99999', ext: '', want: 3600, wantExt: '*' },
      { int: '', ext: '   ', want: 30, wantExt: '*' },
      { int: '12.7', ext: 'xml', want: 12, wantExt: 'xml' },
    ];
    for (const c of cases) {
      await page.fill('#cApiKey', '  mrb_live_nueva\t');
      await page.fill('#cCarpeta', ' /srv/marbo/salida ');
      await page.fill('#cExt', c.ext);
      await page.fill('#cInt', c.int);
      const [req] = await Promise.all([
        page.waitForRequest((r) => r.url().endsWith('/api/ajustes') && r.method() === 'POST'),
        page.click('#btnGuardar'),
      ]);
      const sent = req.postData();
      assert.equal(
        sent,
        JSON.stringify({
          api_key: 'mrb_live_nueva',
          carpeta: '/srv/marbo/salida',
          extensiones: c.wantExt,
          intervalo_seg: c.want,
          vigilar_auto: false,
        }),
      );
      assert.equal(req.headers()['content-type'], 'application/json');
      await waitText(page, '#btnGuardar', '✓ Guardado');
      assert.equal(await page.isDisabled('#btnGuardar'), true);
      await waitText(page, '#btnGuardar', 'Guardar ajustes');
      assert.equal(await page.isDisabled('#btnGuardar'), false);
      const stored = await (await fetch(program.url + '/api/ajustes')).json();
      assert.equal(stored.intervalo_seg, c.want);
      assert.equal(stored.extensiones, c.wantExt);
      assert.equal(stored.api_key, 'mrb_live_nueva');
    }
    await waitText(page, '#estTxt', 'En pausa');
    await page.context().close();
  });

  it('keeps the focus on "Guardar ajustes" through a save, by Enter or by a click', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value !== '');
    const presses = [
      ['Enter', () => page.keyboard.press('Enter')],
      ['Space', () => page.keyboard.press(' ')],
      ['click', () => page.click('#btnGuardar')],
    ];
    let saves = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/api/ajustes') && r.method() === 'POST') saves++;
    });
    for (const [how, press] of presses) {
      await page.focus('#btnGuardar');
      await press();
      await waitText(page, '#btnGuardar', '✓ Guardado');
      assert.equal(await focused(page), 'btnGuardar', how);
      // A press while busy saves nothing more.
      const before = saves;
      await page.keyboard.press('Enter');
      await waitText(page, '#btnGuardar', 'Guardar ajustes');
      assert.equal(saves, before, how);
      assert.equal(await page.isEnabled('#btnGuardar'), true, how);
      assert.equal(await focused(page), 'btnGuardar', how);
    }
    await page.context().close();
  });

  it('does not load the form over what is being typed', T, async () => {
    await start({ settings: settingsWithKey(service.url), network: { proxy: 'ninguno', certificados_sistema: false } });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value === 'edi,csv,xml');
    await page.fill('#cCarpeta', '/srv/a medias');
    await page.check('#rProxyManual');
    await page.fill('#cProxyUrl', 'http://proxy.corp:31');
    await page.click('#swVig');
    // Meanwhile the stored settings change; the fields not typed into show it.
    const post = (path, body) =>
      fetch(program.url + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    await post('/api/ajustes', { ...settingsWithKey(service.url), extensiones: 'xml', carpeta: '/srv/guardada' });
    await post('/api/avisos', { avisos: false });
    await page.click('.tabs button[data-tab="historial"]');
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value === 'xml');
    await until(page, () => !document.getElementById('chkAvisos').checked);
    const fields = ['#cCarpeta', '#cProxyUrl'];
    assert.deepEqual(await page.$$eval(fields.join(', '), (i) => i.map((x) => x.value)), ['/srv/a medias', 'http://proxy.corp:31']);
    assert.equal(await page.isChecked('#rProxyManual'), true);
    assert.equal(await page.getAttribute('#swVig', 'aria-checked'), 'true');
    // Once saved, the form is the program's again.
    await page.click('#btnGuardar');
    await waitText(page, '#btnGuardar', '✓ Guardado');
    await post('/api/ajustes', { ...settingsWithKey(service.url), carpeta: '/srv/otra' });
    await page.click('.tabs button[data-tab="historial"]');
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cCarpeta').value === '/srv/otra');
    assert.equal(await page.getAttribute('#swVig', 'aria-checked'), 'false');
    await page.context().close();
  });

  it('shows and hides the key with the eye button', T, async () => {
    await start();
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    const type = () => page.getAttribute('#cApiKey', 'type');
    assert.equal(await type(), 'password');
    await page.click('#btnEye');
    assert.equal(await type(), 'text');
    await page.click('#btnEye');
    assert.equal(await type(), 'password');
    await page.context().close();
  });

  it('says when the watched folder cannot be watched, as the icon does', T, async () => {
    const carpeta = join(tmpdir(), 'brivola-no-existe-' + process.pid);
    await start({ settings: settingsWithKey(service.url, { carpeta, vigilar_auto: true }) });
    const page = await openPage(browser, program);
    await waitText(page, '#estTxt', `No se puede vigilar: la carpeta ${carpeta} no existe. Créala o elige otra en Configuración.`);
    assert.equal(await page.locator('#estDot.wait').count(), 1);
    assert.equal(await page.locator('#estDot.on').count(), 0);
    // Whole at the window's width, its last words (what to do) too.
    assert.equal(await page.$eval('#estTxt', (t) => t.scrollWidth <= t.clientWidth && t.getBoundingClientRect().right <= innerWidth), true);
    mkdirSync(carpeta);
    try {
      await waitText(page, '#estTxt', 'Vigilando carpeta');
      assert.equal(await page.locator('#estDot.on').count(), 1);
    } finally {
      rmSync(carpeta, { recursive: true, force: true });
    }
    await page.context().close();
  });

  it('says in the switch\'s words whether watching is on', T, async () => {
    await start({ settings: settingsWithKey(service.url, { vigilar_auto: true }) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    const name = (on) => `Vigilancia automática ${on ? 'activada' : 'desactivada'}`;
    await until(page, () => document.getElementById('swVig').getAttribute('aria-checked') === 'true');
    // Loaded on, then a click each.
    for (const [clicks, on] of [[0, true], [1, false], [1, true]]) {
      if (clicks) await page.click('#swVig');
      const sw = page.getByRole('switch', { name: name(on), exact: true });
      assert.equal(await sw.count(), 1, name(on));
      assert.equal(await sw.getAttribute('aria-checked'), String(on));
      await waitText(page, '#estTxt', on ? 'Vigilando carpeta' : 'En pausa');
    }
    await page.context().close();
  });

  it('switches watching on and off at once', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await waitText(page, '#estTxt', 'En pausa');
    const [req] = await Promise.all([page.waitForRequest('**/api/vigilar'), page.click('#swVig')]);
    assert.equal(req.postData(), '{"on":true}');
    assert.equal(await page.locator('#swVig.on').count(), 1);
    await waitText(page, '#estTxt', 'Vigilando carpeta');
    assert.equal(await page.locator('#estDot.on').count(), 1);
    await page.click('#swVig');
    await waitText(page, '#estTxt', 'En pausa');
    assert.equal(await page.locator('#estDot.on').count(), 0);
    // Switching is not saving: the stored setting is unchanged.
    const stored = await (await fetch(program.url + '/api/ajustes')).json();
    assert.equal(stored.vigilar_auto, false);
    await page.context().close();
  });

  it('tests the connection with the saved address', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '✓ ' + answersAt(service.url));
    const color = () => page.$eval('#probarMsg', (m) => getComputedStyle(m).color);
    const ok = await color();
    await program.stop();
    program = undefined;
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '✗ ' + SIN_PROGRAMA);
    assert.notEqual(await color(), ok);
    await page.context().close();
  });

  // The test checks what is saved: what the form shows and is not saved
  // yet is told first, and a missing key after what the service answered.
  it('warns to save first what the form holds, and that no key is saved', T, async () => {
    await start({ settings: settingsWithKey(service.url, { api_key: '' }) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value !== '');
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '⚠ ' + answersAt(service.url) + NO_KEY);
    const warned = await page.$eval('#probarMsg', (m) => getComputedStyle(m).color);

    await page.fill('#cApiKey', 'mrb_live_nueva');
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '⚠ ' + SAVE_FIRST + answersAt(service.url) + NO_KEY);
    await page.fill('#cApiKey', '');
    await page.check('#rProxySistema');
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '⚠ ' + SAVE_FIRST + answersAt(service.url) + NO_KEY);

    await page.check('#rProxyNinguno');
    await page.fill('#cApiKey', 'mrb_live_nueva');
    await page.click('#btnGuardar');
    await waitText(page, '#btnGuardar', '✓ Guardado');
    await page.click('#btnProbar');
    await waitText(page, '#probarMsg', '✓ ' + answersAt(service.url));
    assert.notEqual(await page.$eval('#probarMsg', (m) => getComputedStyle(m).color), warned);
    await page.context().close();
  });

  it('reports a service that cannot be reached', T, async () => {
    await start({ apiUrl: 'http://127.0.0.1:9', settings: settingsWithKey('http://127.0.0.1:9') });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await page.click('#btnProbar');
    await until(page, () => document.getElementById('probarMsg').textContent.startsWith('✗ '));
    assert.match(await textOf(page, '#probarMsg'), /^✗ No se pudo conectar con 127\.0\.0\.1:9: nadie contesta en esa dirección\. .*\(http:\/\/127\.0\.0\.1:9\/portal\/api\/health: .*\)$/);
    await page.context().close();
  });
});

describe('the watched folder', () => {
  it('tells beside the field why the folder saved cannot be watched, and saves it all the same', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value !== '');
    const missing = join(program.dir, 'no-existe');
    await page.fill('#cCarpeta', missing);
    await page.click('#btnGuardar');
    await waitText(page, '#btnGuardar', '✓ Guardado');
    await waitText(
      page,
      '#carpetaMsg',
      `La carpeta ${missing} no existe. Créala o elige otra en Configuración. La carpeta y los demás ajustes se han guardado igualmente.`,
    );
    assert.equal(await page.getAttribute('#cCarpeta', 'aria-invalid'), 'true');
    // The field names its message, so that a screen reader reads it with it.
    assert.equal(await page.getAttribute('#cCarpeta', 'aria-describedby'), 'carpetaMsg');
    assert.equal((await (await fetch(program.url + '/api/ajustes')).json()).carpeta, missing);
    // The pill says the same while watching is on.
    await page.click('#swVig');
    await waitText(page, '#estTxt', `No se puede vigilar: la carpeta ${missing} no existe. Créala o elige otra en Configuración.`);

    await until(page, () => !document.getElementById('btnGuardar').disabled);
    await page.fill('#cCarpeta', program.dir);
    await page.click('#btnGuardar');
    await until(page, () => document.getElementById('carpetaMsg').textContent === '');
    assert.equal(await page.getAttribute('#cCarpeta', 'aria-invalid'), null);
    await page.context().close();
  });

  it('shows a folder in the form of the system the program runs on', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cCarpeta').placeholder !== '');
    assert.equal(await page.getAttribute('#cCarpeta', 'placeholder'), join(process.env.HOME, 'Marbo', 'salida'));
    await page.context().close();
  });

  it('hides "Elegir…" where the program has no folder chooser to show', T, async () => {
    // startProgram gives it neither a session bus nor a display.
    await start({ settings: settingsWithKey(service.url) });
    // The page asks once, as it loads.
    const context = await newContext(browser, { viewport: { width: 560, height: 720 }, locale: 'es-ES' });
    const page = await context.newPage();
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/elegir-carpeta'));
    await page.goto(program.url + '/');
    assert.deepEqual(await (await answer).json(), { disponible: false });
    // Its own look, awaited, so that the button is seen after the answer.
    await page.evaluate(() => mirarSelector());
    await page.click('.tabs button[data-tab="config"]');
    assert.equal(await page.locator('#btnCarpeta').isHidden(), true);
    await page.context().close();
  });

  it('fills the field with the folder the system\'s chooser gives', T, async () => {
    const chosen = mkdtempSync(join(tmpdir(), 'brivola-elegida-'));
    const portal = await startPortal({ respuesta: 0, carpeta: chosen });
    try {
      await start({ settings: settingsWithKey(service.url), env: { DBUS_SESSION_BUS_ADDRESS: portal.address } });
      const page = await openPage(browser, program);
      await page.click('.tabs button[data-tab="config"]');
      const elegir = page.getByRole('button', { name: 'Elegir…' });
      await elegir.waitFor({ state: 'visible' });
      await elegir.click();
      await until(page, (c) => document.getElementById('cCarpeta').value === c, chosen);
      await waitText(page, '#carpetaMsg', 'Guarda los ajustes para vigilarla.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'btnCarpeta');
      await page.context().close();
    } finally {
      await program?.stop();
      program = undefined;
      await portal.stop();
      rmSync(chosen, { recursive: true, force: true });
    }
  });
});

describe('the Red group', () => {
  const DIRECTA = { certificados_sistema: false, proxy: 'ninguno', proxy_url: '' };
  async function red() {
    return (await fetch(program.url + '/api/red')).json();
  }
  // The program started with `options`, its page on the settings tab once
  // they are loaded.
  async function configuracion(options) {
    await start(options);
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cExt').value !== '');
    return page;
  }
  async function guardarYVer(page) {
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/red') && r.method() === 'POST'),
      page.click('#btnGuardar'),
    ]);
    return JSON.parse(req.postData());
  }

  it('loads red.json into the group and saves each choice beside the settings', T, async () => {
    const page = await configuracion({
      settings: settingsWithKey(service.url),
      network: { proxy: 'manual', proxy_url: 'http://ana:clave@proxy.corp:3128', certificados_sistema: true },
    });
    assert.equal(await page.getByRole('group', { name: 'Red' }).count(), 1);
    assert.equal(await page.isChecked('#rProxyManual'), true);
    // The sign-in is shown apart from the address, its password masked.
    assert.equal(await page.inputValue('#cProxyUrl'), 'http://proxy.corp:3128');
    assert.equal(await page.inputValue('#cProxyUsuario'), 'ana');
    assert.equal(await page.inputValue('#cProxyClave'), 'clave');
    assert.equal(await page.getAttribute('#cProxyClave', 'type'), 'password');
    for (const id of ['#cProxyUrl', '#cProxyUsuario', '#cProxyClave']) assert.equal(await page.isEnabled(id), true, id);
    assert.equal(await page.isChecked('#chkCertSistema'), true);
    const cases = [
      { choice: 'El del sistema', roots: false, want: { certificados_sistema: false, proxy: 'sistema', proxy_url: '' } },
      // A sign-in travels inside the address, each part escaped as a URL wants.
      {
        choice: 'Este proxy:',
        address: '  https://proxy.corp:8443 ',
        user: ' EMPRESA\\ana ',
        password: 'p@ss:wörd/1 ',
        roots: true,
        want: {
          certificados_sistema: true,
          proxy: 'manual',
          proxy_url: 'https://EMPRESA%5Cana:p%40ss%3Aw%C3%B6rd%2F1%20@proxy.corp:8443',
        },
      },
      // Empty fields: no sign-in, as for a proxy that takes the Windows session.
      {
        choice: 'Este proxy:',
        address: 'http://proxy.corp:3128',
        user: '',
        password: '',
        roots: true,
        want: { certificados_sistema: true, proxy: 'manual', proxy_url: 'http://proxy.corp:3128' },
      },
      // A sign-in typed into the address stands when the fields are empty...
      {
        choice: 'Este proxy:',
        address: 'http://luis:uno@proxy.corp:3128',
        roots: true,
        want: { certificados_sistema: true, proxy: 'manual', proxy_url: 'http://luis:uno@proxy.corp:3128' },
      },
      // ...and gives way to the fields' own.
      {
        choice: 'Este proxy:',
        address: 'http://luis:uno@proxy.corp:3128',
        user: 'ana',
        password: 'dos',
        roots: true,
        want: { certificados_sistema: true, proxy: 'manual', proxy_url: 'http://ana:dos@proxy.corp:3128' },
      },
      // The address of a proxy no longer used is not kept, nor its password.
      { choice: 'Sin proxy (conexión directa)', roots: false, want: DIRECTA },
    ];
    for (const c of cases) {
      await page.getByLabel(c.choice, { exact: true }).check();
      assert.equal(await page.isEnabled('#cProxyUrl'), c.choice === 'Este proxy:', c.choice);
      assert.equal(await page.isEnabled('#cProxyClave'), c.choice === 'Este proxy:', c.choice);
      if (c.address) await page.fill('#cProxyUrl', c.address);
      if (c.user !== undefined) await page.fill('#cProxyUsuario', c.user);
      if (c.password !== undefined) await page.fill('#cProxyClave', c.password);
      await page.getByLabel('Confiar en los certificados del sistema').setChecked(c.roots);
      assert.deepEqual(await guardarYVer(page), c.want, c.choice);
      await waitText(page, '#btnGuardar', '✓ Guardado');
      assert.equal(await textOf(page, '#guardarMsg'), '');
      assert.deepEqual(await red(), c.want, c.choice);
      await waitText(page, '#btnGuardar', 'Guardar ajustes');
    }
    // The settings went too, in the same click.
    assert.equal((await (await fetch(program.url + '/api/ajustes')).json()).api_key, 'mrb_live_prueba');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows an escaped sign-in as it was typed', T, async () => {
    const page = await configuracion({
      settings: settingsWithKey(service.url),
      network: {
        proxy: 'manual',
        proxy_url: 'https://EMPRESA%5Cana:p%40ss%3Aw%C3%B6rd@proxy.corp:8443',
        certificados_sistema: false,
      },
    });
    assert.equal(await page.inputValue('#cProxyUrl'), 'https://proxy.corp:8443');
    assert.equal(await page.inputValue('#cProxyUsuario'), 'EMPRESA\\ana');
    assert.equal(await page.inputValue('#cProxyClave'), 'p@ss:wörd');
    // Saved again untouched, the address is the same bytes.
    assert.equal((await guardarYVer(page)).proxy_url, 'https://EMPRESA%5Cana:p%40ss%3Aw%C3%B6rd@proxy.corp:8443');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('tells an address the program refused, and a red.json it could not write', T, async () => {
    const page = await configuracion({ settings: settingsWithKey(service.url) });
    assert.equal(await page.isChecked('#rProxyNinguno'), true);
    assert.equal(await page.isDisabled('#cProxyUrl'), true);
    await page.check('#rProxyManual');
    await page.fill('#cCarpeta', '/srv/otra');
    // Told beside the field, with the form wanted; the message by the
    // button says what was saved meanwhile.
    const FORM = 'Escríbela así: http://proxy.empresa.local:8080';
    const cases = [
      ['http://proxy.corp', `Esta dirección de proxy no vale. ${FORM} (http o https, el nombre y el puerto, nada detrás).`],
      ['', `Falta la dirección del proxy. ${FORM}`],
      ['socks5://proxy.corp:1080', `Esta dirección de proxy no vale. ${FORM} (http o https, el nombre y el puerto, nada detrás).`],
    ];
    for (const [address, said] of cases) {
      await page.fill('#cProxyUrl', address);
      await guardarYVer(page);
      await waitText(page, '#guardarMsg', '✗ Se han guardado los ajustes y los avisos; la red no: la dirección del proxy no es válida');
      assert.equal(await textOf(page, '#proxyMsg'), said, address);
      assert.equal(await page.isVisible('#proxyMsg'), true);
      assert.equal(await page.getAttribute('#cProxyUrl', 'aria-invalid'), 'true', address);
      assert.equal(await page.getAttribute('#cProxyUrl', 'aria-describedby'), 'proxyMsg');
      // Right under the field, and the field ringed in the alarm colour.
      const field = await page.locator('#cProxyUrl').boundingBox();
      const msg = await page.locator('#proxyMsg').boundingBox();
      assert.ok(msg.y >= field.y + field.height && msg.y - (field.y + field.height) < 24, JSON.stringify([field, msg]));
      await settled(page, '#cProxyUrl');
      const ring = await page.$eval('#cProxyUrl', (i) => {
        const s = getComputedStyle(i);
        const bad = getComputedStyle(document.getElementById('proxyMsg')).color;
        return s.borderTopColor === bad && s.boxShadow.startsWith(bad) && / 1px$/.test(s.boxShadow);
      });
      assert.equal(ring, true, 'a border of 1px and a ring of 1px, in the message\'s colour');
      assert.equal(await textOf(page, '#btnGuardar'), 'Guardar ajustes');
      assert.equal(await page.isEnabled('#btnGuardar'), true);
      assert.deepEqual(await red(), DIRECTA, 'nothing changed');
    }
    // The settings of the same click were saved all the same.
    assert.equal((await (await fetch(program.url + '/api/ajustes')).json()).carpeta, '/srv/otra');
    // An address the program takes clears the mark.
    await page.fill('#cProxyUrl', 'http://proxy.corp:3128');
    await guardarYVer(page);
    await waitText(page, '#btnGuardar', '✓ Guardado');
    assert.equal(await page.locator('#proxyMsg').isHidden(), true);
    assert.equal(await page.getAttribute('#cProxyUrl', 'aria-invalid'), null);
    await waitText(page, '#btnGuardar', 'Guardar ajustes');

    // A folder where red.json goes: the write fails and the page says why,
    // without the password.
    rmSync(join(program.dir, 'red.json'), { force: true });
    mkdirSync(join(program.dir, 'red.json'));
    await page.fill('#cProxyUrl', 'http://proxy.corp:3128');
    await page.fill('#cProxyUsuario', 'ana');
    await page.fill('#cProxyClave', 'Zq7-secreto');
    await guardarYVer(page);
    await until(page, () => document.getElementById('guardarMsg').textContent.startsWith('✗ Se han guardado los ajustes y los avisos; la red no: No se pudo guardar red.json en '));
    assert.doesNotMatch(await textOf(page, '#guardarMsg'), /Zq7/);
    assert.match(await textOf(page, '#guardarMsg'), /\. El cambio vale hasta que se cierre el programa; .* \(.*red\.json.*: Is a directory\)$/);
    assert.equal(await page.getAttribute('#cProxyUrl', 'aria-invalid'), null);
    // settings.json alike: the key holds until the program ends, and the
    // page says so.
    rmSync(join(program.dir, 'red.json'), { recursive: true });
    rmSync(join(program.dir, 'settings.json'), { force: true });
    mkdirSync(join(program.dir, 'settings.json'));
    await page.fill('#cApiKey', 'mrb_live_nueva');
    await guardarYVer(page);
    await until(page, () => document.getElementById('guardarMsg').textContent.startsWith('✗ Se han guardado la red y los avisos; los ajustes no: No se pudo guardar settings.json en '));
    assert.match(await textOf(page, '#guardarMsg'), /\. El cambio vale hasta que se cierre el programa; .* \(.*settings\.json.*: Is a directory\)$/);
    assert.doesNotMatch(await textOf(page, '#guardarMsg'), /mrb_live_nueva/);
    assert.equal((await (await fetch(program.url + '/api/ajustes')).json()).api_key, 'mrb_live_nueva');
    // A program that is gone: no record is saved, and the page says why
    // once, and how to start the program again.
    await program.stop();
    program = undefined;
    await page.click('#btnGuardar');
    await waitText(page, '#guardarMsg', '✗ ' + SIN_PROGRAMA);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('is used by keyboard alone, its help tied to the checkbox', T, async () => {
    const page = await configuracion({ settings: settingsWithKey(service.url) });
    await page.focus('#swVig');
    // The three choices are one stop; the arrows move the choice along them.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'rProxyNinguno');
    for (const [key, id] of [['ArrowDown', 'rProxySistema'], ['ArrowDown', 'rProxyManual']]) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), id);
      assert.equal(await page.isChecked('#' + id), true);
    }
    assert.equal(await page.isEnabled('#cProxyUrl'), true);
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'cProxyUrl');
    await page.keyboard.type('http://proxy.corp:3128');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'cProxyUsuario');
    await page.keyboard.type('ana');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'cProxyClave');
    await page.keyboard.type('clave');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'chkCertSistema');
    await page.keyboard.press(' ');
    assert.equal(await page.isChecked('#chkCertSistema'), true);
    const help = await page.getAttribute('#chkCertSistema', 'aria-describedby');
    assert.match(await textOf(page, '#' + help), /inspecciona las conexiones HTTPS/);
    assert.equal(await page.getByLabel('Confiar en los certificados del sistema').getAttribute('id'), 'chkCertSistema');
    assert.equal(await page.getByLabel('Dirección del proxy').getAttribute('id'), 'cProxyUrl');
    assert.equal(await page.getByLabel('Usuario del proxy').getAttribute('id'), 'cProxyUsuario');
    assert.equal(await page.getByLabel('Contraseña del proxy').getAttribute('id'), 'cProxyClave');
    assert.match(await textOf(page, '#' + (await page.getAttribute('#cProxyUsuario', 'aria-describedby'))), /con tu sesión/);
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'chkAvisos');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'btnGuardar');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/red') && r.method() === 'POST'),
      page.keyboard.press('Enter'),
    ]);
    assert.equal(req.postData(), '{"certificados_sistema":true,"proxy":"manual","proxy_url":"http://ana:clave@proxy.corp:3128"}');
    await waitText(page, '#btnGuardar', '✓ Guardado');
    await page.context().close();
  });
});

describe('quitting', () => {
  it('asks first, and does nothing when the user cancels', T, async () => {
    await start();
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      d.dismiss();
    });
    await page.click('#btnSalir');
    assert.deepEqual(asked, ['¿Cerrar el programa? Dejará de vigilar la carpeta hasta que lo abras de nuevo.']);
    await page.waitForTimeout(500);
    assert.equal(program.proc.exitCode, null);
    assert.equal(await page.isVisible('#btnSalir'), true);
    await page.context().close();
  });

  it('ends the program and leaves the closing text', T, async () => {
    await start();
    const page = await openPage(browser, program);
    await page.click('.tabs button[data-tab="config"]');
    page.once('dialog', (d) => d.accept());
    await page.click('#btnSalir');
    await waitText(page, 'body', '👋Programa cerrado. Ya puedes cerrar esta ventana.');
    assert.equal(await program.exited, 0);
    assert.equal(await page.locator('body > .empty .big').textContent(), '👋');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('cannot be ordered by a page of another site', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const context = await newContext(browser);
    const page = await context.newPage();
    await page.goto(service.url + '/otra');
    await page.evaluate(async (target) => {
      for (const path of ['/api/salir', '/api/vigilar']) {
        try {
          await fetch(target + path, { method: 'POST', mode: 'no-cors', body: '{"on":true}' });
        } catch (e) {
          // refused on the way: just as good
        }
      }
    }, program.url);
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(program.proc.exitCode, null);
    const status = await (await fetch(program.url + '/api/estado')).json();
    assert.equal(status.vigilando, false);
    await context.close();
  });
});

describe('a page of another site', () => {
  it('cannot read the API, and a link from it opens a page that works', T, async () => {
    await start({ settings: settingsWithKey(service.url), history: [reg(Math.floor(Date.now() / 1000), 60)] });
    const context = await newContext(browser);
    const page = await context.newPage();
    const answers = [];
    page.on('response', (r) => {
      if (r.url().startsWith(program.url + '/api/')) answers.push(r);
    });
    await page.goto(service.url + '/otra');
    // A script's fetch in either mode, and a frame that would show the answer.
    const read = await page.evaluate(async (url) => {
      const texts = [];
      for (const mode of ['cors', 'no-cors']) {
        try {
          texts.push(await (await fetch(url, { mode })).text());
        } catch (e) {
          texts.push('rechazada');
        }
      }
      const frame = document.createElement('iframe');
      frame.src = url;
      document.body.append(frame);
      return texts;
    }, program.url + '/api/ajustes');
    // The browser lets a CORS fetch fail before any answer is seen; the
    // others reach the program, which refuses them itself.
    await eventually(() => answers.length === 2);
    for (const r of answers) {
      assert.equal(r.status(), 403, r.request().resourceType());
      assert.equal(await r.text(), 'prohibido');
    }
    assert.equal(await page.frames()[1].locator('body').textContent(), 'prohibido');
    for (const text of read) assert.ok(!text.includes('mrb_live_prueba'), text);

    await page.evaluate((url) => {
      const a = document.createElement('a');
      a.href = url;
      a.textContent = 'Brivola';
      document.body.append(a);
    }, program.url + '/');
    await Promise.all([page.waitForURL(program.url + '/'), page.click('a')]);
    await page.click('.tabs button[data-tab="config"]');
    await until(page, () => document.getElementById('cApiKey').value === 'mrb_live_prueba');
    await waitText(page, '#stTot', '1');
    await context.close();
  });
});

describe('progress of an upload', () => {
  for (const colorScheme of ['light', 'dark']) {
    it(`shows a large file moving to the service, then its outcome (${colorScheme})`, { timeout: 90000 }, async () => {
      await start({ settings: settingsWithKey(service.url) });
      const idle = await (await fetch(program.url + '/api/progreso')).json();
      assert.deepEqual(idle, {});
      service.bytesPerSecond = 8 * MB;
      const page = await openPage(browser, program, { colorScheme });
      await waitText(page, '#estTxt', 'En pausa');
      const asked = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/progreso')) asked.push(Date.now());
      });
      // Every text the bar shows, and whether the small file's row ever got one.
      await page.evaluate(() => {
        window.vistos = [];
        window.barraPequena = false;
        new MutationObserver(() => {
          const filas = document.querySelectorAll('#resLista .up');
          if (filas[0]?.querySelector('.barra, .prog')) window.barraPequena = true;
          const t = filas[1]?.querySelector('.prog')?.textContent;
          if (t && window.vistos.at(-1) !== t) window.vistos.push(t);
        }).observe(document.getElementById('resLista'), { subtree: true, childList: true, characterData: true });
      });
      const started = Date.now();
      await page.evaluate((MB) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array(MB - 1)], 'pequeño.csv'));
        dt.items.add(new File([new Uint8Array(50 * MB)], 'grande.xml'));
        document.querySelector('main').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      }, MB);
      // Once a rate is known the row tells the time left; a picture of it.
      await page.waitForFunction(() => /quedan/.test(document.querySelector('#resLista .prog')?.textContent), null, { timeout: 30000 });
      const row = page.locator('#resLista .up').nth(1);
      mkdirSync(SCREENSHOTS, { recursive: true });
      await row.screenshot({ path: join(SCREENSHOTS, `progreso-${colorScheme}.png`) });
      await page.screenshot({ path: join(SCREENSHOTS, `subiendo-${colorScheme}.png`) });
      assert.deepEqual(await axeViolations(page), []);
      const midway = await (await fetch(program.url + '/api/progreso')).json();
      assert.equal(midway.fichero, 'grande.xml');
      assert.equal(midway.origen, 'manual');
      assert.equal(midway.total, 50 * MB);
      assert.ok(midway.enviados > 0 && midway.enviados < 50 * MB, String(midway.enviados));

      await page.waitForFunction(() => document.querySelectorAll('#resLista .chip').length === 2, null, { timeout: 40000 });
      const ended = Date.now();
      assert.deepEqual(await resultRows(page), [
        ['pequeño.csv', 'subido', 'aceptado · ref R1'],
        ['grande.xml', 'subido', 'aceptado · ref R1'],
      ]);
      assert.equal(await page.locator('#resLista .barra, #resLista .prog').count(), 0);
      assert.equal(await page.evaluate(() => window.barraPequena), false, 'under 1 MB only the spinner');
      const vistos = await page.evaluate(() => window.vistos);
      assert.equal(vistos[0], 'Preparando…');
      const percents = new Set(vistos.filter((t) => /^\d+ %/.test(t)).map((t) => parseInt(t, 10)));
      assert.ok(percents.size >= 3, vistos.join(' | '));
      assert.ok([...percents].every((p, i, a) => i === 0 || p >= a[i - 1]), vistos.join(' | '));
      assert.ok(vistos.some((t) => /^\d+ % · \d+ de 50 MB · quedan \d+ s$/.test(t)), vistos.join(' | '));
      assert.equal(service.uploads[1].body.length > 50 * MB, true);
      assert.deepEqual(await (await fetch(program.url + '/api/progreso')).json(), {});

      // Asked every 500 ms while the large file travelled, and no more after.
      const during = asked.filter((t) => t >= started && t <= ended).length;
      assert.ok(during >= ((ended - started) / 500) * 0.6, `${during} in ${ended - started} ms`);
      await page.waitForTimeout(2000);
      assert.ok(asked.filter((t) => t > ended).length <= 2, 'polling stops with the upload');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  it('tells how far a scan has come in the pill, then the usual text', T, async () => {
    const folder = oldFolder(Array.from({ length: 20 }, (_, i) => `lote${i + 1}.csv`));
    try {
      await start({ settings: settingsWithKey(service.url, { carpeta: folder, extensiones: 'csv' }) });
      const gate = deferred();
      service.answer = async () => {
        if (service.uploads.length === 3) await gate.promise;
        return OK;
      };
      const page = await openPage(browser, program);
      await waitText(page, '#estTxt', 'En pausa');
      const scan = fetch(program.url + '/api/escanear', { method: 'POST' });
      await eventually(() => service.uploads.length === 3);
      const during = await (await fetch(program.url + '/api/progreso')).json();
      assert.deepEqual(during.lote, { actual: 3, total: 20 });
      assert.equal(during.origen, 'auto');
      await waitText(page, '#estTxt', 'Subiendo 3 de 20…');
      gate.resolve();
      assert.equal((await scan).status, 204);
      await waitText(page, '#estTxt', 'En pausa');
      assert.equal(service.uploads.length, 20);
      assert.deepEqual(await (await fetch(program.url + '/api/progreso')).json(), {});
      await page.context().close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});

describe('accessibility', () => {
  // What a control's part looks like against what it sits on, as WCAG
  // counts it: the contrast of relative luminances, a colour with alpha
  // blended over the one behind it first.
  const luminance = ([r, g, b]) => {
    const lin = (c) => (c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const over = ([r, g, b, a], under) => [r, g, b].map((c, i) => c * a + under[i] * (1 - a));
  const contrast = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The part's colour ([r, g, b, a]) and the opaque colour of what is behind
  // the element: its ancestors' backgrounds laid one over the other. A
  // control the browser draws itself has no colours of the page's to read.
  const colours = (page, selector, property) =>
    page.$eval(selector, (el, property) => {
      const rgba = (c) => {
        const n = c.match(/[\d.]+/g).map(Number);
        return [n[0], n[1], n[2], n[3] ?? 1];
      };
      const native = el.tagName === 'INPUT' && /^(checkbox|radio)$/.test(el.type) &&
        getComputedStyle(el).appearance !== 'none';
      const layers = [];
      for (let a = el.parentElement; a; a = a.parentElement) layers.unshift(rgba(getComputedStyle(a).backgroundColor));
      let behind = [255, 255, 255];
      for (const [r, g, b, al] of layers) behind = [r, g, b].map((c, i) => c * al + behind[i] * (1 - al));
      return { part: rgba(getComputedStyle(el)[property]), behind, native };
    }, property);
  // Each control's parts in each of its states: [what, selector, property].
  const PARTS = [
    ['interruptor apagado, pista', '#swVig .track', 'backgroundColor'],
    ['casilla sin marcar, borde', '#chkCertSistema', 'borderTopColor'],
    ['casilla marcada, relleno', '#chkAvisos', 'backgroundColor'],
    ['opción sin elegir, borde', '#rProxySistema', 'borderTopColor'],
    ['opción elegida, borde', '#rProxyNinguno', 'borderTopColor'],
    ['campo de texto, borde', '#cCarpeta', 'borderTopColor'],
    ['campo de clave, borde', '#cApiKey', 'borderTopColor'],
    ['campo numérico, borde', '#cInt', 'borderTopColor'],
    ['búsqueda, borde', '#buscar', 'borderTopColor'],
    ['zona de soltar, borde', '#zona', 'borderTopColor'],
  ];
  const THEN = [
    ['interruptor encendido, pista', '#swVig .track', 'backgroundColor'],
    ['opción elegida (proxy), borde', '#rProxyManual', 'borderTopColor'],
    ['dirección del proxy, borde', '#cProxyUrl', 'borderTopColor'],
  ];
  for (const colorScheme of ['light', 'dark']) {
    it(`draws every control's parts at 3:1 against what surrounds them (${colorScheme})`, T, async (t) => {
      await start({ settings: settingsWithKey(service.url) });
      const page = await openPage(browser, program, { colorScheme });
      await showTab(page, 'config');
      await until(page, () => document.getElementById('cExt').value !== '');
      const measured = [];
      const measure = async (parts) => {
        for (const [what, selector, property] of parts) {
          // Colours are read once their transitions have ended.
          await settled(page, selector);
          const c = await colours(page, selector, property);
          measured.push([what, c.native ? NaN : contrast(over(c.part, c.behind), c.behind)]);
        }
      };
      assert.equal(await page.getAttribute('#swVig', 'aria-checked'), 'false');
      await measure(PARTS);
      await page.click('#swVig');
      await until(page, () => document.getElementById('swVig').getAttribute('aria-checked') === 'true');
      await page.check('#rProxyManual');
      await measure(THEN);
      t.diagnostic(measured.map(([what, r]) => `${what}: ${r.toFixed(2)}`).join('; '));
      assert.deepEqual(measured.filter(([, r]) => !(r >= 3)).map(([what, r]) =>
        `${what}: ${Number.isNaN(r) ? 'la dibuja el navegador' : r.toFixed(2) + ':1'}`), []);
      assert.deepEqual(await axeViolations(page), []);
      await page.context().close();
    });
  }

  for (const colorScheme of ['light', 'dark']) {
    it(`axe-core finds nothing on any tab (${colorScheme})`, T, async () => {
      const now = Math.floor(Date.now() / 1000);
      await start({
        settings: settingsWithKey(service.url, { carpeta: oldFolder([]) }),
        history: [
          reg(now, 300, { fichero: 'albaran.edi', origen: 'auto' }),
          reg(now, 200, { fichero: 'precios.csv', estado: 'rechazado', http: 422, mensaje: 'Formato no válido' }),
          reg(now, 100, { fichero: 'carga.xml', estado: 'error-red', http: 0, mensaje: 'Connection Failed' }),
        ],
      });
      service.answer = (name) =>
        name.startsWith('mal') ? { status: 422, body: { detail: 'Formato no válido' } }
          : name.startsWith('perdido') ? { status: 404, body: '' } : OK;
      const page = await openPage(browser, program, { colorScheme });
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 3);
      await waitText(page, '#estTxt', 'En pausa');
      await page.waitForTimeout(300);
      assert.deepEqual(await axeViolations(page), [], 'historial');
      await page.fill('#buscar', 'nada de esto');
      assert.deepEqual(await axeViolations(page), [], 'historial sin resultados');

      await showTab(page, 'subir');
      assert.deepEqual(await axeViolations(page), [], 'subir');
      await dropFiles(page, [
        { name: 'pedido.edi', content: 'x' },
        { name: 'mal.csv', content: 'x' },
        { name: 'perdido.xml', content: 'x' },
      ]);
      await waitForChips(page, 3);
      assert.deepEqual(await axeViolations(page), [], 'subir con resultados');

      await showTab(page, 'config');
      await until(page, () => document.getElementById('cCarpeta').value !== '');
      assert.deepEqual(await axeViolations(page), [], 'config');
      await page.click('#btnProbar');
      await until(page, () => document.getElementById('probarMsg').textContent.startsWith('✓'));
      await page.click('#swVig');
      await waitText(page, '#estTxt', 'Vigilando carpeta');
      assert.deepEqual(await axeViolations(page), [], 'config tras comprobar y vigilar');
      await page.check('#rProxyManual');
      await page.fill('#cProxyUrl', 'http://sin-puerto');
      await page.click('#btnGuardar');
      await until(page, () => !document.getElementById('proxyMsg').hidden);
      assert.deepEqual(await axeViolations(page), [], 'config con la dirección rechazada y su mensaje');
      await page.check('#rProxyManual');
      await page.fill('#cProxyUrl', 'http://proxy.empresa.local:3128');
      await page.fill('#cProxyUsuario', 'ana');
      await page.fill('#cProxyClave', 'clave');
      await page.locator('#grpRed').scrollIntoViewIfNeeded();
      assert.deepEqual(await axeViolations(page), [], 'config con la dirección rechazada');
      await page.context().close();
    });
  }

  it('uploads a file by keyboard alone', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    // Choosers are caught from now on: a key press is quicker than the
    // catching that waitForEvent turns on, and a chooser that got away
    // would hold back every later one.
    page.on('filechooser', () => {});
    await waitText(page, '#estTxt', 'En pausa');
    // The tabs are one stop; the arrows move along them and wrap.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'pesHistorial');
    const selected = () => page.$$eval('[role=tab][aria-selected=true]', (t) => t.map((x) => x.id));
    for (const [key, tab] of [['ArrowLeft', 'pesConfig'], ['ArrowRight', 'pesHistorial'], ['End', 'pesConfig'],
      ['Home', 'pesHistorial'], ['ArrowRight', 'pesSubir']]) {
      await page.keyboard.press(key);
      assert.equal(await focused(page), tab, key);
      assert.deepEqual(await selected(), [tab], key);
    }
    assert.equal(await page.isVisible('#tab-subir'), true);
    assert.deepEqual(await page.$$eval('[role=tab]', (t) => t.map((x) => x.tabIndex)), [-1, 0, -1]);
    // The next stop is the drop zone; Enter opens the chooser, and so does Space.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'zona');
    for (const [key, name] of [['Enter', 'teclado.edi'], [' ', 'espacio.csv']]) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press(key)]);
      await chooser.setFiles({ name, mimeType: 'text/plain', buffer: Buffer.from('UNA:+.? ') });
      await waitForChips(page, 1);
      assert.deepEqual(await resultRows(page), [[name, 'subido', 'aceptado · ref R1']]);
    }
    assert.deepEqual(service.uploads.map((u) => u.name), ['teclado.edi', 'espacio.csv']);
    await page.context().close();
  });

  it('reaches every setting with Tab in order, each with a visible focus ring', T, async () => {
    await start({ settings: settingsWithKey(service.url) });
    const page = await openPage(browser, program);
    await page.keyboard.press('Tab');
    await page.keyboard.press('End');
    await until(page, () => document.getElementById('cExt').value !== '');
    const ring = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return s.outlineStyle !== 'none' || s.boxShadow !== 'none';
      });
    // The address field is off while no proxy of one's own is chosen.
    const order = ['cApiKey', 'btnEye', 'btnProbar', 'cCarpeta', 'cExt', 'cInt', 'swVig', 'rProxyNinguno',
      'chkCertSistema', 'chkAvisos', 'btnGuardar', 'btnSalir'];
    for (const id of order) {
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), id);
      await page.waitForTimeout(200); // the ring's transition
      assert.equal(await ring(), true, id);
    }
    // Each field answers to its label.
    assert.equal(await page.getByLabel('Revisar cada (seg)').getAttribute('id'), 'cInt');
    // The switch turns with Space.
    await page.focus('#swVig');
    const [req] = await Promise.all([page.waitForRequest('**/api/vigilar'), page.keyboard.press(' ')]);
    assert.equal(req.postData(), '{"on":true}');
    assert.equal(await page.getAttribute('#swVig', 'aria-checked'), 'true');
    await waitText(page, '#estTxt', 'Vigilando carpeta');
    await page.context().close();
  });
});

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    it(`of the three tabs, ${colorScheme}`, T, async () => {
      mkdirSync(SCREENSHOTS, { recursive: true });
      const now = Math.floor(Date.now() / 1000);
      await start({
        settings: settingsWithKey(service.url, { carpeta: oldFolder([]), vigilar_auto: true }),
        // A proxy that is not there would hold up the uploads shown: the
        // address is typed, unsaved, before the group's own screenshot.
        network: { proxy: 'ninguno', certificados_sistema: true },
        history: [
          reg(now, 86400 * 3, { fichero: 'albaran_0412.edi', origen: 'auto', mensaje: 'aceptado · ref A7 · código C7' }),
          reg(now, 7200, { fichero: 'precios-2025.csv', estado: 'rechazado', http: 422, mensaje: 'Formato no válido: la línea 3 tiene 7 columnas y se esperaban 9' }),
          reg(now, 1500, { fichero: 'lista_carga_camion_numero_12_ruta_norte_semana_47_definitiva.xml', estado: 'error-red', http: 0, mensaje: 'https://marbo.example/api/v1/edi/upload: Connection Failed: connect timed out' }),
          reg(now, 20, { fichero: 'pedido 0413.edi', mensaje: 'CSV: 12 publicados, 0 pendientes, 1 rechazados, 0 con error' }),
        ],
      });
      service.answer = (name) =>
        name.startsWith('mal')
          ? { status: 422, body: { detail: 'Formato no válido' } }
          : name.startsWith('perdido')
            ? { status: 404, body: '' }
            : OK;
      const page = await openPage(browser, program, { colorScheme });
      await until(page, () => document.querySelectorAll('#lista .hrow').length === 4);
      await waitText(page, '#estTxt', 'Vigilando carpeta');
      await page.waitForTimeout(300); // the fade-in
      await page.screenshot({ path: join(SCREENSHOTS, `historial-${colorScheme}.png`) });

      const gate = deferred();
      const answer = service.answer;
      service.answer = async (name) => (name.startsWith('lento') ? (await gate.promise, OK) : answer(name));
      await dropFiles(page, [
        { name: 'pedido 0414.edi', content: 'x' },
        { name: 'mal.csv', content: 'x' },
        { name: 'perdido.xml', content: 'x' },
        { name: 'lento.edi', content: 'x' },
      ]);
      await waitForChips(page, 3);
      await page.evaluate(() => document.querySelector('main').scrollTo(0, 1e6));
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SCREENSHOTS, `subir-${colorScheme}.png`) });
      gate.resolve();
      await waitForChips(page, 4);

      await page.click('.tabs button[data-tab="config"]');
      await until(page, () => document.getElementById('cCarpeta').value !== '');
      await page.click('#btnProbar');
      await until(page, () => document.getElementById('probarMsg').textContent.startsWith('✓'));
      await page.mouse.move(0, 0);
      await page.evaluate(() => document.querySelector('main').scrollTo(0, 0));
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SCREENSHOTS, `config-${colorScheme}.png`) });
      await page.check('#rProxyManual');
      await page.fill('#cProxyUrl', 'http://proxy.empresa.local:3128');
      await page.fill('#cProxyUsuario', 'ana');
      await page.fill('#cProxyClave', 'clave');
      await page.locator('#grpRed').scrollIntoViewIfNeeded();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SCREENSHOTS, `red-${colorScheme}.png`) });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
