// Main view: one download page per channel, the settings page, theme and
// sidebar. Runs after main.js in the same top-level scope and uses its
// helpers (invoke, $, setStatus, scrubStatus, APP) by name.
'use strict';

const apListen =
  window.__TAVO__ && typeof window.__TAVO__.listen === 'function'
    ? window.__TAVO__.listen.bind(window.__TAVO__)
    : undefined;

const AP_LOG_MAX = 500;
const AP_SAVE_DELAY_MS = 250;
const AP_DIR_TITLE = '选择图片保存目录';
const AP_THUMB_KB = 800;
const AP_THUMB_FAILED = '缩略图加载失败';
// Random words made when the count field holds no number.
const AP_RAND_COUNT = 300;

// Reads an integer out of whatever was typed: every character that is not
// a digit or "-" is dropped first, so "1.5" reads as 15.
function apNum(raw, fallback, min, max) {
  const s = String(raw == null ? '' : raw).replace(/[^0-9-]/g, '');
  const m = /^-?\d+/.exec(s);
  if (!m) return fallback;
  const n = parseInt(m[0], 10);
  return Math.min(max, Math.max(min, n));
}

function apErrText(e) {
  if (e == null) return '';
  if (typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

function apLog(box, level, text) {
  if (!box) return;
  const line = document.createElement('div');
  line.className = 'log-line log-' + (level ? String(level) : 'info');
  line.textContent = scrubStatus(text, false);
  box.appendChild(line);
  while (box.childElementCount > AP_LOG_MAX) box.removeChild(box.firstElementChild);
  box.scrollTop = box.scrollHeight;
}

function apClear(box) {
  if (box) box.replaceChildren();
}

function apProg(fill, caption, pct, text) {
  let p = Number(pct);
  if (Number.isNaN(p)) p = 0;
  p = Math.min(100, Math.max(0, p));
  if (fill) fill.style.width = p + '%';
  if (caption && text != null) caption.textContent = scrubStatus(text, false);
}

function apOn(name, handler) {
  if (!apListen) return;
  const onEvent = (ev) => {
    try {
      handler(ev && ev.payload != null ? ev.payload : {});
    } catch (e) {
      console.warn('事件处理失败：', name, e);
    }
  };
  try {
    Promise.resolve(apListen(name, onEvent)).catch((e) => console.warn('注册事件失败：', name, e));
  } catch (e) {
    console.warn('注册事件失败：', name, e);
  }
}

// A UHD daily picture is far above the thumbnail limit; its thumbnail is the
// same picture at the normal size: the same base name with "_1920x1080.jpg"
// in place of "_UHD.jpg". Any other address is kept as it is.
function apThumbOfUhd(url) {
  return url.endsWith('_UHD.jpg') ? url.slice(0, -'_UHD.jpg'.length) + '_1920x1080.jpg' : url;
}

function apIsObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function apEl(tag, cls, text) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text != null) el.textContent = text;
  return el;
}

const AP_CFG_DEFAULTS = {
  save_dir: '',
  max_per_kw: 20,
  concurrency: 3,
  interval_ms: 100,
  page_size: 20,
  preview: true,
  tweak: false,
  theme: 'light',
  sidebar_collapsed: false,
  random_kw_count: AP_RAND_COUNT,
  proxy_url: '',
  google_api_key: '',
  google_cx: '',
};

// Controls of one row show the same setting. The channel pages' folder and
// interval fields are put in front of their rows once the pages exist.
const BINDS = [
  { key: 'save_dir', kind: 'text', base: ['cfgSaveDir'] },
  { key: 'max_per_kw', kind: 'int', base: ['cfgMax'] },
  { key: 'concurrency', kind: 'int', base: ['cfgConc'] },
  { key: 'interval_ms', kind: 'int', base: ['cfgInterval'] },
  { key: 'preview', kind: 'bool', base: ['cfgPreview'] },
  { key: 'tweak', kind: 'bool', base: ['cfgTweak'] },
  { key: 'random_kw_count', kind: 'int', base: ['randCount', 'cfgRandCount'] },
  { key: 'page_size', kind: 'int', base: ['cfgPageSize'] },
  { key: 'proxy_url', kind: 'text', base: ['cfgProxy'] },
  { key: 'google_api_key', kind: 'text', base: ['cfgGKey'] },
  { key: 'google_cx', kind: 'text', base: ['cfgGCx'] },
  { key: 'sidebar_collapsed', kind: 'bool', base: ['cfgCollapsed'] },
  { key: 'theme', kind: 'text', base: ['cfgTheme'] },
];
for (const row of BINDS) row.ids = row.base.slice();

const RANGES = {
  max_per_kw: [1, 2000],
  concurrency: [1, 8],
  interval_ms: [0, 60000],
  page_size: [1, 100],
  random_kw_count: [1, 1000],
};

const AppView = {
  cfg: null,
  channels: [],
  chanIds: [],
  nav: '',
  lastChan: '',
  activeChan: '',
  paneIds: ['rand', 'bing', 'settings'],
  loading: false,
  dlBusy: false,
  bingItems: [],
  // The list holds the UHD pictures: their thumbnails come from the normal size.
  bingUhd: false,
  saveTimer: null,

  async init() {
    await this.loadChannels();
    this.buildChannelUI();
    this.bindNav();
    this.bindCfgInputs();
    this.bindChannels();
    this.bindRand();
    this.bindBing();
    this.bindSettings();
    await this.loadCfg();
    this.listenEvents();
  },

  enter() {
    const app = typeof APP === 'object' && APP ? APP : {};
    const title = $('appTitle');
    if (title) title.textContent = app.soft_name ? String(app.soft_name) : '塔沃图片下载器';
    const start = $('startView');
    const main = $('appView');
    if (start) start.hidden = true;
    if (main) main.hidden = false;
    this.goto(this.chanIds.length ? 'dl-' + this.chanIds[0] : 'rand');
  },

  goto(nav) {
    this.nav = nav;
    for (const b of document.querySelectorAll('#navList .nv')) {
      b.classList.toggle('active', b.dataset.nav === nav);
    }
    for (const id of this.paneIds) {
      const pane = $('pane-' + id);
      if (pane) pane.hidden = id !== nav;
    }
    if (nav.startsWith('dl-')) this.lastChan = nav.slice(3);
    if (nav === 'settings') this.enterSettings();
  },

  // ---- channel pages ----

  async loadChannels() {
    this.channels = [];
    this.chanIds = [];
    let rows;
    try {
      rows = await invoke('list_channels', {});
    } catch (e) {
      console.warn('渠道清单读取失败，只显示与渠道无关的页签：', apErrText(e));
      return;
    }
    if (!Array.isArray(rows)) return;
    for (const row of rows) {
      if (!apIsObj(row) || row.id == null || row.id === '' || row.keyword !== true) continue;
      this.channels.push(row);
      this.chanIds.push(String(row.id));
    }
  },

  buildChannelUI() {
    const list = $('navList');
    const panes = $('chanPanes');
    const before = list ? list.querySelector('.nv[data-nav="rand"]') : null;
    for (const row of this.channels) {
      const id = String(row.id);
      const label = String(row.name == null ? id : row.name) + '下载';
      if (list) {
        const btn = apEl('button', 'nv');
        btn.type = 'button';
        btn.dataset.nav = 'dl-' + id;
        btn.title = label;
        btn.append(apEl('span', 'nv-ico', '🔍'), apEl('span', 'nv-txt', label));
        list.insertBefore(btn, before);
      }
      if (panes) panes.appendChild(this.chanPane(row));
    }
    for (const row of BINDS) {
      if (row.key === 'save_dir') row.ids = this.chanIds.map((id) => 'cdir-' + id).concat(row.base);
      else if (row.key === 'interval_ms') row.ids = this.chanIds.map((id) => 'cint-' + id).concat(row.base);
      else row.ids = row.base.slice();
    }
    this.paneIds = this.chanIds.map((id) => 'dl-' + id).concat(['rand', 'bing', 'settings']);
    if (!this.lastChan && this.chanIds.length) this.lastChan = this.chanIds[0];
  },

  chanPane(row) {
    const id = String(row.id);
    const pane = apEl('section', 'pane');
    pane.id = 'pane-dl-' + id;
    pane.hidden = true;

    const numField = (prefix, caption, min, max, step) => {
      const wrap = apEl('label', 'field');
      const input = document.createElement('input');
      input.type = 'number';
      input.id = prefix + id;
      input.min = String(min);
      input.max = String(max);
      input.step = String(step);
      wrap.append(apEl('span', 'field-cap', caption), input);
      return wrap;
    };
    const check = (prefix, caption) => {
      const wrap = apEl('label', 'check');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = prefix + id;
      wrap.append(box, apEl('span', null, caption));
      return wrap;
    };
    const button = (prefix, cls, caption) => {
      const b = apEl('button', cls, caption);
      b.type = 'button';
      b.id = prefix + id;
      return b;
    };

    const kwField = apEl('div', 'field');
    const kwLabel = apEl('label', 'label-row');
    kwLabel.htmlFor = 'ckw-' + id;
    const kwCap = apEl('span', 'field-cap', '关键词列表');
    kwCap.append(apEl('small', null, '（一行一个）'));
    kwLabel.append(kwCap);
    const kw = apEl('textarea', 'ta');
    kw.id = 'ckw-' + id;
    kw.spellcheck = false;
    kw.placeholder = id === 'wp36' ? '留空 = 按分类浏览（逛完所有分类）' : '美女\n风景\n明星';
    kwField.append(kwLabel, kw);

    const grid = apEl('div', 'fields');
    grid.append(
      numField('cmax-', '每词张数', 1, 2000, 1),
      numField('cconc-', '并发数', 1, 8, 1),
      numField('cint-', '间隔(毫秒)', 0, 60000, 10),
    );

    const checks = apEl('div', 'check-row');
    checks.append(check('cprev-', '预览图片'), check('ctwk-', '微调图片（防重，默认关）'));

    const folder = apEl('div', 'folder-row');
    const dirField = apEl('label', 'field grow');
    const dir = document.createElement('input');
    dir.type = 'text';
    dir.id = 'cdir-' + id;
    dir.spellcheck = false;
    dirField.append(apEl('span', 'field-cap', '保存目录'), dir);
    folder.append(dirField, button('cbrowse-', 'btn ghost', '浏览'));

    const actions = apEl('div', 'action-row');
    const stop = button('cstop-', 'btn ghost', '停止下载');
    stop.disabled = true;
    actions.append(button('cstart-', 'btn primary', '开始下载'), stop);

    const run = apEl('div', 'run-area');
    const prev = apEl('div', 'preview-box');
    const img = apEl('img', 'preview-img');
    img.id = 'cpimg-' + id;
    img.alt = '预览';
    img.hidden = true;
    const ph = apEl('div', 'preview-ph', '预览区');
    ph.id = 'cpph-' + id;
    prev.append(img, ph);
    const side = apEl('div', 'run-side');
    const cap = apEl('div', 'prog-cap', '就绪');
    cap.id = 'cptxt-' + id;
    const bar = apEl('div', 'progress');
    const fill = apEl('div', 'progress-fill');
    fill.id = 'cpfill-' + id;
    fill.style.width = '0%';
    bar.append(fill);
    const log = apEl('div', 'logbox');
    log.id = 'clog-' + id;
    side.append(cap, bar, log);
    run.append(prev, side);

    pane.append(kwField, grid, checks, folder, actions, run);
    return pane;
  },

  bindNav() {
    for (const b of document.querySelectorAll('#navList .nv')) {
      b.addEventListener('click', () => this.goto(b.dataset.nav || ''));
    }
    const collapse = $('btnCollapse');
    if (collapse) collapse.addEventListener('click', () => this.toggleCollapse());
    const theme = $('btnTheme');
    if (theme) theme.addEventListener('click', () => this.toggleTheme());
  },

  bindChannels() {
    const fields = [
      ['ckw-', 'kw'],
      ['cmax-', 'max'],
      ['cconc-', 'conc'],
      ['cprev-', 'preview'],
      ['ctwk-', 'tweak'],
    ];
    for (const id of this.chanIds) {
      for (const [prefix, field] of fields) {
        const el = $(prefix + id);
        if (el) el.addEventListener('change', () => this.syncChan(id, field));
      }
      const on = (prefix, fn) => {
        const el = $(prefix + id);
        if (el) el.addEventListener('click', fn);
      };
      on('cstart-', () => this.startDownload(id));
      on('cstop-', () => this.stopDownload());
      on('cbrowse-', () => this.browse('cdir-' + id, AP_DIR_TITLE));
    }
  },

  // The stored entry itself, repaired in place, so callers write into cfg.
  chanCfg(id) {
    if (!this.cfg) return { kw: '', max: 0, conc: 0, preview: null, tweak: null };
    if (!apIsObj(this.cfg.channels)) this.cfg.channels = {};
    let c = this.cfg.channels[id];
    if (!apIsObj(c)) c = {};
    if (typeof c.kw !== 'string') c.kw = '';
    if (typeof c.max !== 'number') c.max = 0;
    if (typeof c.conc !== 'number') c.conc = 0;
    if (typeof c.preview !== 'boolean') c.preview = null;
    if (typeof c.tweak !== 'boolean') c.tweak = null;
    this.cfg.channels[id] = c;
    return c;
  },

  chanMax(id) {
    const c = this.chanCfg(id);
    if (c.max) return c.max;
    return (this.cfg && this.cfg.max_per_kw) || 20;
  },

  chanConc(id) {
    const c = this.chanCfg(id);
    if (c.conc) return c.conc;
    return (this.cfg && this.cfg.concurrency) || 3;
  },

  chanPreview(id) {
    const c = this.chanCfg(id);
    if (typeof c.preview === 'boolean') return c.preview;
    return this.cfg ? !!this.cfg.preview : AP_CFG_DEFAULTS.preview;
  },

  chanTweak(id) {
    const c = this.chanCfg(id);
    if (typeof c.tweak === 'boolean') return c.tweak;
    return this.cfg ? !!this.cfg.tweak : AP_CFG_DEFAULTS.tweak;
  },

  syncChan(id, field) {
    if (this.loading || !this.cfg) return;
    const c = this.chanCfg(id);
    const fields = field ? [field] : ['kw', 'max', 'conc', 'preview', 'tweak'];
    for (const f of fields) {
      if (f === 'kw') {
        const el = $('ckw-' + id);
        if (el) c.kw = el.value;
      } else if (f === 'max') {
        const el = $('cmax-' + id);
        if (el) {
          c.max = apNum(el.value, this.chanMax(id), 1, 2000);
          el.value = String(c.max);
        }
      } else if (f === 'conc') {
        const el = $('cconc-' + id);
        if (el) {
          c.conc = apNum(el.value, this.chanConc(id), 1, 8);
          el.value = String(c.conc);
        }
      } else if (f === 'preview') {
        const el = $('cprev-' + id);
        if (el) c.preview = el.checked;
      } else if (f === 'tweak') {
        const el = $('ctwk-' + id);
        if (el) c.tweak = el.checked;
      }
    }
    this.persist();
  },

  applyChan(id) {
    const c = this.chanCfg(id);
    const set = (prefix, fn) => {
      const el = $(prefix + id);
      if (el) fn(el);
    };
    set('ckw-', (el) => (el.value = c.kw || ''));
    set('cmax-', (el) => (el.value = String(this.chanMax(id))));
    set('cconc-', (el) => (el.value = String(this.chanConc(id))));
    set('cprev-', (el) => (el.checked = this.chanPreview(id)));
    set('ctwk-', (el) => (el.checked = this.chanTweak(id)));
  },

  // The run-area elements that show one channel's events, or null.
  pageOf(channel) {
    if (channel === 'bydaily') {
      return { log: $('bingLog'), fill: null, caption: null, img: null, ph: null };
    }
    if (!channel || !this.chanIds.includes(channel)) return null;
    return {
      log: $('clog-' + channel),
      fill: $('cpfill-' + channel),
      caption: $('cptxt-' + channel),
      img: $('cpimg-' + channel),
      ph: $('cpph-' + channel),
    };
  },

  setDlButtons(running, id) {
    this.dlBusy = !!running;
    if (!id) return;
    const start = $('cstart-' + id);
    const stop = $('cstop-' + id);
    if (start) start.disabled = !!running;
    if (stop) stop.disabled = !running;
  },

  async startDownload(id) {
    if (this.dlBusy || !this.chanIds.includes(id)) return;
    // A field may not have reported its change yet.
    this.syncChan(id);
    this.syncFrom('cdir-' + id);
    this.syncFrom('cint-' + id);

    const val = (prefix) => {
      const el = $(prefix + id);
      return el ? el.value : '';
    };
    const checked = (prefix) => {
      const el = $(prefix + id);
      return !!(el && el.checked);
    };
    const keywords = val('ckw-')
      .split(/\r?\n/)
      .map((s) => s.trim())
      .filter((s) => s !== '');
    const saveDir = val('cdir-').trim();
    if (!keywords.length && id !== 'wp36') {
      setStatus('请先填写关键词（一行一个）');
      return;
    }
    if (!saveDir) {
      setStatus('请先选择保存目录');
      return;
    }
    const cfg = this.cfg || {};
    const params = {
      keywords,
      channel: id,
      save_dir: saveDir,
      max_per_kw: apNum(val('cmax-'), this.chanMax(id), 1, 2000),
      concurrency: apNum(val('cconc-'), this.chanConc(id), 1, 8),
      interval_ms: apNum(val('cint-'), Number(cfg.interval_ms) || 100, 0, 60000),
      preview: checked('cprev-'),
      tweak: checked('ctwk-'),
      page_size: apNum(cfg.page_size, 20, 1, 100),
    };

    const pg = this.pageOf(id);
    this.activeChan = id;
    apClear(pg.log);
    // The last run's picture is no preview of this one.
    if (pg.img) {
      pg.img.hidden = true;
      pg.img.removeAttribute('src');
    }
    if (pg.ph) pg.ph.hidden = false;
    this.setDlButtons(true, id);
    apProg(pg.fill, pg.caption, 0, '正在启动…');
    setStatus('开始下载…', true);
    try {
      await invoke('download_start', { params });
    } catch (e) {
      this.setDlButtons(false, id);
      apProg(pg.fill, pg.caption, 0, '就绪');
      setStatus(apErrText(e));
    }
  },

  async stopDownload() {
    try {
      const running = await invoke('download_stop', {});
      setStatus(running ? '正在停止，请稍候…' : '当前没有正在进行的下载', true);
    } catch (e) {
      setStatus(apErrText(e));
    }
  },

  eventChannel(p) {
    return p && p.channel != null && p.channel !== '' ? String(p.channel) : this.activeChan;
  },

  listenEvents() {
    const n = (v) => {
      const x = Number(v);
      return Number.isFinite(x) ? x : 0;
    };
    const shown = (v, dflt) => (v == null ? dflt : String(v));

    apOn('dl-log', (p) => {
      const pg = this.pageOf(this.eventChannel(p));
      if (pg) apLog(pg.log, p.level, p.text);
    });
    apOn('dl-progress', (p) => {
      const pg = this.pageOf(this.eventChannel(p));
      if (!pg || !pg.fill) return;
      const total = n(p.total_count);
      const pct = total > 0 ? (n(p.downloaded) / total) * 100 : 0;
      const pages = p.total_pages == null || n(p.total_pages) === 0 ? '?' : String(p.total_pages);
      const caption =
        '「' + shown(p.keyword, '') + '」第 ' + shown(p.page, '1') + '/' + pages + ' 页 · 已存 ' +
        shown(p.downloaded, '0') + ' 张 · 失败 ' + shown(p.failed, '0');
      apProg(pg.fill, pg.caption, pct, caption);
    });
    apOn('dl-preview', (p) => {
      const pg = this.pageOf(this.eventChannel(p));
      if (!pg || !pg.img) return;
      // Only pictures handed over as data: URLs are ever shown.
      if (typeof p.data_url !== 'string' || !/^data:/i.test(p.data_url)) return;
      pg.img.src = p.data_url;
      pg.img.hidden = false;
      if (pg.ph) pg.ph.hidden = true;
    });
    apOn('dl-done', (p) => {
      const ch = this.eventChannel(p);
      const pg = this.pageOf(ch);
      if (!pg) return;
      this.setDlButtons(false, ch);
      const downloaded = shown(p.downloaded, '0');
      const cancelled = p.cancelled === true;
      // A run that ends on its own with nothing saved failed; the log says why.
      if (!cancelled && n(p.downloaded) === 0) {
        apProg(pg.fill, pg.caption, 0, '完成：未下载到图片');
        setStatus('没有下载到图片，请查看下方日志');
        return;
      }
      apProg(
        pg.fill,
        pg.caption,
        100,
        cancelled ? '已停止' : '完成：已存 ' + downloaded + ' 张，失败 ' + shown(p.failed, '0') + ' 张',
      );
      setStatus(cancelled ? '已停止下载' : '下载完成，共 ' + downloaded + ' 张', true);
    });
  },

  // ---- random keywords ----

  bindRand() {
    const gen = $('btnGenRand');
    if (gen) gen.addEventListener('click', () => this.genRand());
    const fill = $('btnFillKw');
    if (fill) fill.addEventListener('click', () => this.fillKw());
  },

  async genRand() {
    // The field may not have reported its change yet; what is made and what
    // is kept as the count must agree.
    const count = $('randCount');
    if (count && this.cfg && count.value !== String(this.cfg.random_kw_count)) this.syncFrom('randCount');
    const n = apNum(count ? count.value : '', AP_RAND_COUNT, 1, 1000);
    setStatus('正在生成随机关键词…');
    let words;
    try {
      const r = await invoke('gen_random_keywords', { n });
      words = Array.isArray(r) ? r.map((w) => String(w)) : [];
    } catch (e) {
      setStatus(apErrText(e));
      return;
    }
    const out = $('randOut');
    if (out) out.value = words.join('\n');
    const info = $('randInfo');
    if (info) info.textContent = '\u3000共 ' + words.length + ' 个';
    setStatus('已生成 ' + words.length + ' 个随机关键词', true);
  },

  fillKw() {
    const out = $('randOut');
    const words = out ? out.value.trim() : '';
    if (!words) {
      setStatus('请先点「生成随机关键词」');
      return;
    }
    const id = this.chanIds.includes(this.lastChan) ? this.lastChan : this.chanIds[0];
    const area = id ? $('ckw-' + id) : null;
    if (!area) {
      setStatus('还没有可用的平台下载页');
      return;
    }
    // Appended, never replacing what the page already holds.
    const had = area.value.trim();
    area.value = had ? had + '\n' + words : words;
    if (this.cfg) {
      this.chanCfg(id).kw = area.value;
      this.persist();
    }
    this.goto('dl-' + id);
    setStatus('已填入关键词列表', true);
  },

  // ---- daily picks ----

  bindBing() {
    const refresh = $('btnBingRefresh');
    if (refresh) refresh.addEventListener('click', () => this.bingRefresh());
    const download = $('btnBingDownload');
    if (download) download.addEventListener('click', () => this.bingDownload());
  },

  async bingRefresh() {
    const uhdBox = $('bingUhd');
    const uhd = !!(uhdBox && uhdBox.checked);
    const log = $('bingLog');
    apClear(log);
    setStatus('正在获取今日精选…');
    let items;
    try {
      const r = await invoke('bing_daily', { uhd, idx: 0, n: 8 });
      items = Array.isArray(r) ? r : [];
    } catch (e) {
      setStatus(apErrText(e));
      apLog(log, 'error', apErrText(e));
      return;
    }
    this.bingItems = items;
    this.bingUhd = uhd;
    this.renderBing();
    setStatus('已获取 ' + items.length + ' 张今日精选', true);
  },

  renderBing() {
    const grid = $('bingGrid');
    if (!grid) return;
    grid.replaceChildren();
    if (!this.bingItems.length) {
      grid.appendChild(apEl('div', 'preview-ph tall', '没有取到今日精选，请稍后重试'));
      return;
    }
    this.bingItems.forEach((raw, i) => {
      const item = apIsObj(raw) ? raw : {};
      const title = item.title == null || item.title === '' ? '今日精选' : String(item.title);
      const cell = apEl('div', 'bing-cell');
      const img = document.createElement('img');
      img.alt = title;
      // An image without its picture is never displayed: WebKit would paint
      // its alternative text and not repaint it when that text changes, so a
      // failure would keep showing the title. The note in its place says how
      // the thumbnail stands.
      img.hidden = true;
      const note = apEl('div', 'bing-note');
      const cap = apEl('label', 'bing-cap');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.dataset.idx = String(i);
      cap.append(box, document.createTextNode(title));
      cell.append(img, note, cap);
      grid.appendChild(cell);
      const url = item.url == null ? '' : String(item.url);
      this.loadThumb(img, this.bingUhd ? apThumbOfUhd(url) : url);
    });
  },

  // The picture comes back from the native side as a data: URL; the remote
  // address itself is never put into the page.
  async loadThumb(img, url) {
    // The note that renderBing puts beside the image.
    const sib = img.nextElementSibling;
    const note = sib && sib.classList.contains('bing-note') ? sib : null;
    try {
      const r = await invoke('fetch_image_data_url', { url, maxKb: AP_THUMB_KB });
      if (typeof r !== 'string' || !/^data:image\//i.test(r)) throw new Error('not a picture');
      img.src = r;
      img.hidden = false;
      if (note) note.hidden = true;
    } catch (e) {
      img.alt = AP_THUMB_FAILED;
      if (note) note.textContent = AP_THUMB_FAILED;
    }
  },

  async bingDownload() {
    if (this.dlBusy) {
      setStatus('已有下载任务正在进行，请先停止');
      return;
    }
    const items = [];
    for (const box of document.querySelectorAll('#bingGrid .bing-cap input[type="checkbox"]')) {
      if (!box.checked) continue;
      const item = this.bingItems[Number(box.dataset.idx)];
      if (item !== undefined) items.push(item);
    }
    if (!items.length) {
      setStatus('请先勾选要下载的图片');
      return;
    }
    const saveDir = this.cfg && this.cfg.save_dir != null ? String(this.cfg.save_dir).trim() : '';
    if (!saveDir) {
      setStatus('请先在设置里选择保存目录');
      return;
    }
    const params = {
      keywords: ['每日精选'],
      channel: 'bydaily',
      save_dir: saveDir,
      max_per_kw: items.length,
      concurrency: 2,
      interval_ms: 100,
      preview: false,
      tweak: false,
      page_size: 20,
      fixed_items: items,
    };
    const log = $('bingLog');
    apClear(log);
    this.activeChan = 'bydaily';
    setStatus('开始下载选中的精选图…', true);
    try {
      await invoke('download_start', { params });
      apLog(log, 'info', '已提交下载任务，进度见下方日志');
    } catch (e) {
      setStatus(apErrText(e));
    }
  },

  // ---- settings ----

  async loadCfg() {
    this.loading = true;
    try {
      let loaded = {};
      try {
        const r = await invoke('appcfg_load', {});
        if (apIsObj(r)) loaded = r;
      } catch (e) {
        console.warn('配置读取失败，用默认值继续：', apErrText(e));
      }
      this.cfg = Object.assign({}, AP_CFG_DEFAULTS, { channels: {} }, loaded);
      if (!apIsObj(this.cfg.channels)) this.cfg.channels = {};
      this.applyCfg();
    } finally {
      this.loading = false;
    }
  },

  showValue(el, value) {
    if (el.type === 'checkbox') el.checked = !!value;
    else el.value = value == null ? '' : String(value);
  },

  applyCfg() {
    const cfg = this.cfg || {};
    for (const row of BINDS) {
      for (const id of row.ids) {
        const el = $(id);
        if (el) this.showValue(el, cfg[row.key]);
      }
    }
    for (const id of this.chanIds) this.applyChan(id);
    this.paintTheme();
    this.paintCollapsed();
  },

  syncFrom(id) {
    if (this.loading || !this.cfg) return;
    const row = BINDS.find((r) => r.ids.includes(id));
    if (!row) return;
    const el = $(id);
    if (!el) return;
    let value;
    if (row.kind === 'bool') {
      value = el.checked;
    } else if (row.kind === 'text') {
      value = String(el.value).trim();
    } else {
      const [min, max] = RANGES[row.key] || [-Infinity, Infinity];
      // Unreadable text counts as 0, which is then clamped like any number;
      // the random-word count instead takes what generating makes of it, so
      // that the words made and the count kept agree.
      const blank = row.key === 'random_kw_count' ? AP_RAND_COUNT : 0;
      value = Math.min(max, Math.max(min, apNum(el.value, blank, -Infinity, Infinity)));
      // Whatever was typed, the field shows what is stored ("1.5" -> 15).
      if (el.value !== String(value)) el.value = String(value);
    }
    this.cfg[row.key] = value;
    for (const other of row.ids) {
      if (other === id) continue;
      const o = $(other);
      if (o) this.showValue(o, value);
    }
    if (row.key === 'theme') this.paintTheme();
    if (row.key === 'sidebar_collapsed') this.paintCollapsed();
    this.persist();
  },

  persist() {
    if (!this.cfg || this.loading) return;
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      invoke('appcfg_save', { cfg: this.cfg }).catch((e) => setStatus('设置保存失败：' + apErrText(e)));
    }, AP_SAVE_DELAY_MS);
  },

  bindCfgInputs() {
    for (const row of BINDS) {
      for (const id of row.ids) {
        const el = $(id);
        if (el) el.addEventListener('change', () => this.syncFrom(id));
      }
    }
  },

  async browse(inputId, title) {
    let picked;
    try {
      picked = await invoke('pick_folder', { title });
    } catch (e) {
      setStatus(apErrText(e));
      return;
    }
    if (picked == null || picked === '') return;
    const el = $(inputId);
    if (!el) return;
    el.value = String(picked);
    this.syncFrom(inputId);
  },

  currentTheme() {
    return this.cfg && this.cfg.theme === 'dark' ? 'dark' : 'light';
  },

  toggleTheme() {
    if (!this.cfg) return;
    const shown = document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
    this.cfg.theme = shown === 'dark' ? 'light' : 'dark';
    const sel = $('cfgTheme');
    if (sel) sel.value = this.cfg.theme;
    this.paintTheme();
    this.persist();
  },

  paintTheme() {
    const theme = this.currentTheme();
    document.documentElement.setAttribute('data-theme', theme);
    const btn = $('btnTheme');
    if (btn) {
      btn.textContent = theme === 'dark' ? '☀' : '◐';
      btn.title = theme === 'dark' ? '切换到浅色' : '切换到深色';
    }
    const sel = $('cfgTheme');
    if (sel && sel.value !== theme) sel.value = theme;
  },

  toggleCollapse() {
    if (!this.cfg) return;
    this.cfg.sidebar_collapsed = !this.cfg.sidebar_collapsed;
    const box = $('cfgCollapsed');
    if (box) box.checked = !!this.cfg.sidebar_collapsed;
    this.paintCollapsed();
    this.persist();
  },

  paintCollapsed() {
    const collapsed = !!(this.cfg && this.cfg.sidebar_collapsed);
    const side = $('navSide');
    if (side) side.classList.toggle('collapsed', collapsed);
    const btn = $('btnCollapse');
    if (btn) btn.title = collapsed ? '展开导航' : '折叠导航';
  },

  bindSettings() {
    const on = (id, fn) => {
      const el = $(id);
      if (el) el.addEventListener('click', fn);
    };
    on('btnCfgSave', () => this.saveSettings());
    on('btnCfgBrowse', () => this.browse('cfgSaveDir', AP_DIR_TITLE));
    on('btnOpenSaveDir', () => this.openSaveDir());
  },

  enterSettings() {
    const about = $('cfgAbout');
    if (about) {
      const app = typeof APP === 'object' && APP ? APP : {};
      const name = app.soft_name ? String(app.soft_name) : '塔沃图片下载器';
      about.textContent = app.version ? name + '　版本 ' + String(app.version) : name;
    }
    const sel = $('cfgTheme');
    if (sel) sel.value = this.currentTheme();
    const box = $('cfgCollapsed');
    if (box) box.checked = !!(this.cfg && this.cfg.sidebar_collapsed);
  },

  async saveSettings() {
    if (!this.cfg) return;
    for (const row of BINDS) {
      for (const id of row.ids) this.syncFrom(id);
    }
    try {
      await invoke('appcfg_save', { cfg: this.cfg });
      this.paintTheme();
      this.paintCollapsed();
      setStatus('设置已保存', true);
    } catch (e) {
      setStatus('设置保存失败：' + apErrText(e));
    }
  },

  async openSaveDir() {
    this.syncFrom('cfgSaveDir');
    const el = $('cfgSaveDir');
    const path = el ? el.value.trim() : '';
    if (!path) {
      setStatus('请先设置保存目录');
      return;
    }
    try {
      await invoke('open_folder', { path });
      setStatus('已打开保存目录', true);
    } catch (e) {
      setStatus(apErrText(e));
    }
  },
};
