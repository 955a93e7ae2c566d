// Both themes at the smallest window and a common one, with the sidebar open
// and collapsed: readable fields, a visible progress track, no control left
// in the engine's light defaults in the dark theme, every sidebar entry whole
// and no text or placeholder cut.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { Harness, bootAnswers, LISTED } from './harness.mjs';

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const SIZES = [
  { width: 960, height: 640 },
  { width: 1366, height: 800 },
];

// Mean relative luminance (0..1) of an 8-bit RGB(A), non-interlaced PNG.
function meanLuminance(png) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const body = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels && body[12] === 0, 'colour type or interlace');
    }
    if (type === 'IDAT') data.push(body);
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const prev = Buffer.alloc(stride);
  const row = Buffer.alloc(stride);
  let sum = 0;
  for (let y = 0; y < height; y++) {
    const at = y * (stride + 1);
    const filter = raw[at];
    for (let x = 0; x < stride; x++) {
      const v = raw[at + 1 + x];
      const a = x >= channels ? row[x - channels] : 0;
      const b = prev[x];
      const c = x >= channels ? prev[x - channels] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const e = a + b - c;
        const [da, db, dc] = [Math.abs(e - a), Math.abs(e - b), Math.abs(e - c)];
        p = da <= db && da <= dc ? a : db <= dc ? b : c;
      }
      row[x] = (v + p) & 0xff;
    }
    for (let x = 0; x < stride; x += channels) sum += lum([row[x], row[x + 1], row[x + 2]]);
    row.copy(prev);
  }
  return sum / (width * height);
}

function lum([r, g, b]) {
  const f = (v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

function contrast(a, b) {
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// In the page: colours of the shown controls as [r, g, b], each against the
// colour that shows behind it (transparent layers composited).
function readColours() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let out = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
    return out;
  };
  const rgb = (c) => parse(c).slice(0, 3);
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const name = (el) => el.id || el.className || el.tagName;
  const fields = [];
  for (const el of document.querySelectorAll('input:not([type=checkbox]), select, textarea')) {
    if (!shown(el)) continue;
    const bg = behind(el);
    fields.push({
      name: name(el),
      text: rgb(getComputedStyle(el).color),
      placeholder: el.placeholder ? rgb(getComputedStyle(el, '::placeholder').color) : null,
      bg,
    });
    for (const o of el.tagName === 'SELECT' ? el.options : []) {
      const ob = parse(getComputedStyle(o).backgroundColor);
      fields.push({ name: `${name(el)} option ${o.value}`, text: rgb(getComputedStyle(o).color), placeholder: null, bg: ob[3] >= 1 ? ob.slice(0, 3) : bg });
    }
  }
  const tracks = [...document.querySelectorAll('.progress')].filter(shown).map((el) => ({
    name: el.querySelector('.progress-fill')?.id || 'progress',
    track: rgb(getComputedStyle(el).backgroundColor),
    bg: behind(el.parentElement),
  }));
  return { fields, tracks };
}

// In the page: what is cut or out of place.
function readLayout(collapsed) {
  const faults = [];
  const shown = (el) => el.getClientRects().length > 0;
  const list = document.getElementById('navList');
  const lr = list.getBoundingClientRect();
  if (list.scrollHeight > list.clientHeight) faults.push(`navList scrolls: ${list.scrollHeight} in ${list.clientHeight}`);
  for (const b of list.querySelectorAll('.nv')) {
    const r = b.getBoundingClientRect();
    if (r.top < lr.top - 0.5 || r.bottom > lr.bottom + 0.5 || r.left < lr.left - 0.5 || r.right > lr.right + 0.5) {
      faults.push(`${b.dataset.nav} not whole in the sidebar`);
    }
    const ico = b.querySelector('.nv-ico').getBoundingClientRect();
    if (collapsed && Math.abs(ico.left + ico.width / 2 - (r.left + r.width / 2)) > 1.5) faults.push(`${b.dataset.nav} icon off centre`);
  }
  const root = document.documentElement;
  if (root.scrollHeight > innerHeight || root.scrollWidth > innerWidth) faults.push('the document scrolls');

  const canvas = document.createElement('canvas').getContext('2d');
  const textWidth = (el, text) => {
    const cs = getComputedStyle(el);
    canvas.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    return Math.max(...text.split('\n').map((l) => canvas.measureText(l).width));
  };
  const room = (el) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };
  for (const el of document.querySelectorAll('*')) {
    if (!shown(el) || el.closest('[hidden]')) continue;
    const cs = getComputedStyle(el);
    const id = el.id || el.className || el.tagName;
    if (el.placeholder && !el.value && textWidth(el, el.placeholder) > room(el) + 0.5) faults.push(`placeholder of ${id} cut`);
    if (el.tagName === 'SELECT' && el.selectedOptions[0] && textWidth(el, el.selectedOptions[0].text) > room(el) + 0.5) faults.push(`${id} text cut`);
    const clips = cs.textOverflow === 'ellipsis' || ((cs.overflowX === 'hidden' || cs.overflowX === 'clip') && cs.whiteSpace === 'nowrap');
    if ((clips || el.tagName === 'BUTTON') && el.scrollWidth > el.clientWidth + 0.5 && el.clientWidth > 0) faults.push(`${id} text cut`);
  }
  return faults;
}

async function openMain(theme, collapsed, size) {
  const answers = bootAnswers({ list_channels: LISTED });
  answers.appcfg_load = { ...answers.appcfg_load, theme, sidebar_collapsed: collapsed };
  const s = await h.open({ answers });
  s.page.setDefaultTimeout(5000);
  await s.page.setViewportSize(size);
  await s.settle();
  return s;
}

async function views(s) {
  return s.page.$$eval('#navList .nv', (bs) => bs.map((b) => b.dataset.nav));
}

for (const theme of ['light', 'dark']) {
  test(`${theme} theme: fields, options and placeholders readable, the progress track visible`, async () => {
    const s = await openMain(theme, false, SIZES[1]);
    assert.equal(await s.page.getAttribute('html', 'data-theme'), theme);
    const checked = new Set();
    const look = async (where) => {
      const { fields, tracks } = await s.page.evaluate(readColours);
      for (const f of fields) {
        checked.add(f.name);
        const text = contrast(f.text, f.bg);
        assert.ok(text >= 4.5, `${where}: ${f.name} text ${text.toFixed(2)}`);
        if (!f.placeholder) continue;
        const ph = contrast(f.placeholder, f.bg);
        assert.ok(ph >= 3, `${where}: ${f.name} placeholder ${ph.toFixed(2)}`);
        assert.ok(ph <= 0.75 * text, `${where}: ${f.name} placeholder ${ph.toFixed(2)} not fainter than text ${text.toFixed(2)}`);
      }
      for (const t of tracks) {
        const c = contrast(t.track, t.bg);
        assert.ok(c >= 1.25, `${where}: ${t.name} track ${c.toFixed(2)}`);
      }
      return tracks.length;
    };
    await look('start view');
    await s.page.click('#btnEnter');
    let tracks = 0;
    for (const nav of await views(s)) {
      await s.page.click(`#navList .nv[data-nav="${nav}"]`);
      tracks += await look(nav);
    }
    assert.equal(tracks, LISTED.filter((c) => c.keyword).length);
    for (const id of ['cfgTheme', 'cfgTheme option dark', 'cfgProxy', 'ckw-bd', 'randOut']) assert.ok(checked.has(id), id);
    await s.close();
  });
}

test('dark theme: no check box or spin button in the light defaults', async () => {
  const s = await openMain('dark', false, SIZES[1]);
  await s.page.click('#btnEnter');
  const patches = [];
  let boxes = 0;
  let spins = 0;
  for (const nav of await views(s)) {
    await s.page.click(`#navList .nv[data-nav="${nav}"]`);
    const pane = `#pane-${nav}`;
    // Unchecked, as most boxes are at first (set without a change event, so nothing is saved).
    for (const box of await s.page.$$(`${pane} input[type=checkbox]`)) {
      await box.evaluate((b) => (b.checked = false));
      const l = meanLuminance(await box.screenshot());
      boxes++;
      if (l > 0.25) patches.push(`${nav}: check box ${await box.getAttribute('id')} ${l.toFixed(2)}`);
    }
    // The spin buttons show while the pointer is over the field.
    for (const field of await s.page.$$(`${pane} input[type=number]`)) {
      await field.hover();
      const r = await field.boundingBox();
      const l = meanLuminance(await s.page.screenshot({ clip: { x: r.x + r.width - 18, y: r.y + 2, width: 16, height: r.height - 4 } }));
      spins++;
      if (l > 0.25) patches.push(`${nav}: spin buttons of ${await field.getAttribute('id')} ${l.toFixed(2)}`);
    }
  }
  assert.ok(boxes > 10 && spins > 10, `${boxes} boxes, ${spins} number fields`);
  assert.deepEqual(patches, []);
  await s.close();
});

for (const size of SIZES) {
  test(`${size.width}x${size.height}: every sidebar entry whole, no text cut, in both themes`, async () => {
    for (const theme of ['light', 'dark']) {
      for (const collapsed of [false, true]) {
        const s = await openMain(theme, collapsed, size);
        const where = `${theme}, ${collapsed ? 'collapsed' : 'open'}`;
        assert.deepEqual(await s.page.evaluate(readLayout, collapsed), [], `${where}: start view`);
        await s.page.click('#btnEnter');
        assert.equal(await s.page.$eval('#navSide', (n) => n.classList.contains('collapsed')), collapsed);
        for (const nav of await views(s)) {
          await s.page.click(`#navList .nv[data-nav="${nav}"]`);
          assert.deepEqual(await s.page.evaluate(readLayout, collapsed), [], `${where}: ${nav}`);
        }
        await s.close();
      }
    }
  });
}
