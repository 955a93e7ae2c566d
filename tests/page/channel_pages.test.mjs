// The channel pages of the main view: built from the channel list, their
// download parameters, and how the download events reach them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, bootAnswers, refuse, TINY_PNG, LISTED, commit, WAIT_MS } from './harness.mjs';

const IDS = LISTED.filter((c) => c.keyword).map((c) => c.id);

function config(over = {}) {
  return { ...bootAnswers().appcfg_load, ...over };
}

const h = new Harness();
before(() => h.start());
after(() => h.stop());

// Opens the page, lets it start, enters the main view and shows the page of
// channel `chan` through its navigation button.
async function openMain(over = {}, cfg = {}, chan = 'bd') {
  const s = await h.open({
    answers: bootAnswers({ list_channels: LISTED, appcfg_load: config(cfg), ...over }),
  });
  s.page.setDefaultTimeout(WAIT_MS);
  await s.settle();
  await s.page.click('#btnEnter');
  if (chan) await s.page.click(`#navList .nv[data-nav="dl-${chan}"]`);
  return s;
}

const hidden = (s, sel) => s.page.$eval(sel, (e) => e.hidden);

async function status(s) {
  return (await s.text('#statusLine')).trim();
}

test('one page per keyword channel, in list order, with its navigation', async () => {
  const s = await openMain({}, {}, null);
  const navs = await s.page.$$eval('#navList .nv', (bs) => bs.map((b) => [b.dataset.nav, b.title, b.textContent]));
  assert.deepEqual(
    navs.map((n) => n[0]),
    [...IDS.map((id) => 'dl-' + id), 'rand', 'bing', 'settings'],
  );
  assert.deepEqual(navs[1], ['dl-bd', '百度下载', '🔍百度下载']);
  const panes = await s.page.$$eval('#chanPanes > .pane', (ps) => ps.map((p) => p.id));
  assert.deepEqual(panes, IDS.map((id) => 'pane-dl-' + id));
  assert.equal(await s.page.$('#pane-dl-bydaily'), null);

  // Entering opens the first channel page; a button shows its page only.
  assert.equal(await s.page.isVisible('#pane-dl-shanhu'), true);
  await s.page.click('#navList .nv[data-nav="dl-wm"]');
  const shown = await s.page.$$eval('.pane', (ps) => ps.filter((p) => !p.hidden).map((p) => p.id));
  assert.deepEqual(shown, ['pane-dl-wm']);
  assert.equal(await s.page.getAttribute('#navList .nv[data-nav="dl-wm"]', 'class'), 'nv active');
  assert.equal(await s.page.evaluate(() => AppView.lastChan), 'wm');

  // The category channel invites an empty keyword list.
  assert.match(await s.page.getAttribute('#ckw-wp36', 'placeholder'), /留空/);
  assert.equal(await s.page.getAttribute('#ckw-bd', 'placeholder'), '美女\n风景\n明星');
  assert.equal(await s.text('#cptxt-bd'), '就绪');
  assert.equal(await s.page.isDisabled('#cstop-bd'), true);
  await s.close();
});

test('without a channel list only the fixed pages exist and entering opens rand', async () => {
  for (const answer of [refuse('读取失败'), { not: 'a list' }]) {
    const s = await openMain({ list_channels: answer }, {}, null);
    const navs = await s.page.$$eval('#navList .nv', (bs) => bs.map((b) => b.dataset.nav));
    assert.deepEqual(navs, ['rand', 'bing', 'settings']);
    assert.equal(await s.page.isVisible('#pane-rand'), true);
    // Settings still load and mirror without channel pages.
    assert.equal(await s.page.inputValue('#cfgInterval'), '100');
    await s.close();
  }
});

// Each case fills the page of `id`, presses start and expects the params.
const START_CASES = [
  {
    name: 'keywords trimmed per line, numbers clamped to their ranges',
    id: 'bd',
    fill: { 'ckw-bd': ' 猫 \r\n\n　狗　\n', 'cmax-bd': '5000', 'cconc-bd': '0', 'cint-bd': '70000' },
    cfg: { page_size: 35 },
    want: { keywords: ['猫', '狗'], max_per_kw: 2000, concurrency: 1, interval_ms: 60000, page_size: 35 },
  },
  {
    name: 'empty count and concurrency send the effective values',
    id: 'sg',
    fill: { 'ckw-sg': '花', 'cmax-sg': '', 'cconc-sg': '' },
    cfg: { max_per_kw: 33, concurrency: 5, channels: { sg: { kw: '', max: 0, conc: 6, preview: false, tweak: true } } },
    want: { keywords: ['花'], max_per_kw: 33, concurrency: 6, preview: false, tweak: true },
  },
  {
    name: 'a setting of zero falls back to the built-in values',
    id: 'by',
    fill: { 'ckw-by': '山', 'cmax-by': '', 'cconc-by': '', 'cint-by': '' },
    cfg: { max_per_kw: 0, concurrency: 0, interval_ms: 0, page_size: 0 },
    want: { max_per_kw: 20, concurrency: 3, interval_ms: 0, page_size: 1 },
  },
  {
    name: 'the category channel starts with no keywords',
    id: 'wp36',
    fill: { 'ckw-wp36': ' \n ' },
    want: { keywords: [], channel: 'wp36' },
  },
  {
    name: 'a fraction typed reads its digits',
    id: 'gg',
    fill: { 'ckw-gg': 'x', 'cmax-gg': '1.5', 'cprev-gg': false, 'ctwk-gg': true },
    want: { max_per_kw: 15, preview: false, tweak: true },
  },
];

test('start sends the page own parameters, checked and clamped', async () => {
  for (const c of START_CASES) {
    const s = await openMain({}, c.cfg || {}, c.id);
    for (const [id, v] of Object.entries(c.fill)) await commit(s, id, v);
    await commit(s, 'cdir-' + c.id, '  /data/图片  ');
    await s.page.click('#cstart-' + c.id);
    const call = await s.waitForCall('download_start');
    const p = call.args.params;
    assert.deepEqual(
      Object.keys(p),
      ['keywords', 'channel', 'save_dir', 'max_per_kw', 'concurrency', 'interval_ms', 'preview', 'tweak', 'page_size'],
      c.name,
    );
    assert.equal(p.channel, c.id, c.name);
    assert.equal(p.save_dir, '/data/图片', c.name);
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(p[k], v, `${c.name}: ${k}`);
    await s.close();
  }
});

test('start fixes the page fields in its own entry; other pages keep following', async () => {
  const s = await openMain({ download_start: null }, { max_per_kw: 40 });
  await commit(s, 'ckw-bd', '猫');
  await s.clock.runFor(300);
  let saved = s.callsOf('appcfg_save').at(-1).args.cfg;
  // Only the keywords were changed: the count still follows the setting.
  assert.deepEqual(saved.channels.bd, { kw: '猫', max: 0, conc: 0, preview: null, tweak: null });

  await s.page.click('#cstart-bd');
  await s.waitForCall('download_start');
  await s.clock.runFor(300);
  saved = s.callsOf('appcfg_save').at(-1).args.cfg;
  assert.deepEqual(saved.channels.bd, { kw: '猫', max: 40, conc: 3, preview: true, tweak: false });
  assert.deepEqual(saved.channels.sg, { kw: '', max: 0, conc: 0, preview: null, tweak: null });
  assert.equal(await s.page.isDisabled('#cstart-bd'), true);
  assert.equal(await s.page.isDisabled('#cstop-bd'), false);
  assert.equal(await s.text('#cptxt-bd'), '正在启动…');
  assert.equal(await status(s), '开始下载…');
  // Another page's buttons are untouched, and a second start sends nothing.
  assert.equal(await s.page.isDisabled('#cstart-sg'), false);
  await commit(s, 'ckw-sg', '狗');
  await s.page.evaluate(() => AppView.startDownload('sg'));
  await s.settle();
  assert.equal(s.callsOf('download_start').length, 1);
  await s.close();
});

test('start refuses missing keywords or folder without sending', async () => {
  const cases = [
    { kw: '', dir: '/d', msg: '请先填写关键词（一行一个）' },
    { kw: '猫', dir: '  ', msg: '请先选择保存目录' },
  ];
  for (const c of cases) {
    const s = await openMain();
    await commit(s, 'ckw-bd', c.kw);
    await commit(s, 'cdir-bd', c.dir);
    await s.page.click('#cstart-bd');
    await s.settle();
    assert.equal(await status(s), c.msg);
    assert.equal(s.callsOf('download_start').length, 0);
    assert.equal(await s.page.isDisabled('#cstart-bd'), false);
    await s.close();
  }
});

test('a refused start returns the page to idle with the error', async () => {
  const s = await openMain({ download_start: refuse('已有下载任务正在进行，请先停止') });
  await commit(s, 'ckw-bd', '猫');
  await s.page.click('#cstart-bd');
  await s.settle();
  assert.equal(await status(s), '已有下载任务正在进行，请先停止');
  assert.equal(await s.page.isDisabled('#cstart-bd'), false);
  assert.equal(await s.page.isDisabled('#cstop-bd'), true);
  assert.equal(await s.text('#cptxt-bd'), '就绪');
  assert.equal(await s.page.evaluate(() => AppView.dlBusy), false);
  await s.close();
});

test('stop reports what the native side answered', async () => {
  const cases = [
    [true, '正在停止，请稍候…'],
    [false, '当前没有正在进行的下载'],
    [refuse('停止失败'), '停止失败'],
  ];
  for (const [answer, msg] of cases) {
    const s = await openMain({ download_start: null, download_stop: answer });
    await commit(s, 'ckw-bd', '猫');
    await s.page.click('#cstart-bd');
    await s.page.click('#cstop-bd');
    await s.settle();
    assert.equal(await status(s), msg);
    await s.close();
  }
});

test('events reach only the page of their channel', async () => {
  const s = await openMain({ download_start: null });
  await commit(s, 'ckw-bd', '猫');
  await s.page.click('#cstart-bd');
  await s.waitForCall('download_start');

  await s.emit('dl-log', { channel: 'bd', level: 'warn', text: '第一行' });
  await s.emit('dl-log', { level: 'error', text: '没有渠道的一行' });
  await s.emit('dl-log', { channel: 'bydaily', level: 'info', text: '精选一行' });
  await s.emit('dl-log', { channel: 'nope', text: '丢掉' });
  await s.emit('dl-progress', { channel: 'nope', downloaded: 1, total_count: 1 });
  await s.emit('dl-log', { channel: 'bd', text: '<b>粗<i>斜<img src=x>' });
  await s.emit('dl-log', { channel: 'bd', text: '连接 https://img.example.com/a.jpg 失败' });

  const lines = await s.page.$$eval('#clog-bd .log-line', (ls) => ls.map((l) => [l.className, l.textContent]));
  assert.deepEqual(lines, [
    ['log-line log-warn', '第一行'],
    ['log-line log-error', '没有渠道的一行'],
    ['log-line log-info', '<b>粗<i>斜<img src=x>'],
    ['log-line log-info', '连接 （地址已隐藏） 失败'],
  ]);
  assert.equal(await s.page.$('#clog-bd img'), null);
  assert.deepEqual(await s.page.$$eval('#bingLog .log-line', (ls) => ls.map((l) => l.textContent)), ['精选一行']);
  for (const id of IDS.filter((i) => i !== 'bd')) {
    assert.equal(await s.page.$eval('#clog-' + id, (b) => b.childElementCount), 0, id);
    assert.equal(await s.text('#cptxt-' + id), '就绪', id);
  }
  await s.close();
});

test('progress captions and bar width', async () => {
  const cases = [
    [
      { keyword: '猫', page: 2, total_pages: 5, downloaded: 3, failed: 1, total_count: 12 },
      '「猫」第 2/5 页 · 已存 3 张 · 失败 1',
      '25%',
    ],
    [{ total_pages: 0, total_count: 0, downloaded: 4 }, '「」第 1/? 页 · 已存 4 张 · 失败 0', '0%'],
    [{ keyword: 'k', page: 1, total_pages: 1, downloaded: 9, failed: 0, total_count: 3 }, '「k」第 1/1 页 · 已存 9 张 · 失败 0', '100%'],
  ];
  const s = await openMain();
  for (const [payload, caption, width] of cases) {
    await s.emit('dl-progress', { channel: 'wm', ...payload });
    assert.equal(await s.text('#cptxt-wm'), caption);
    assert.equal(await s.page.$eval('#cpfill-wm', (f) => f.style.width), width);
  }
  await s.close();
});

test('a log box keeps the last 500 lines', async () => {
  const s = await openMain({}, {}, 'sg');
  await s.page.evaluate(() => {
    for (let i = 1; i <= 501; i++) window.__tavoFakeEmit('dl-log', { channel: 'sg', text: 'line ' + i });
  });
  const lines = await s.page.$$eval('#clog-sg .log-line', (ls) => ls.map((l) => l.textContent));
  assert.equal(lines.length, 500);
  assert.equal(lines[0], 'line 2');
  assert.equal(lines.at(-1), 'line 501');
  // The box scrolls inside itself and stays at its end; the page does not grow.
  const box = await s.page.evaluate(() => {
    const b = document.getElementById('clog-sg');
    const panes = document.querySelector('.panes');
    return {
      scrolls: b.scrollHeight > b.clientHeight,
      atEnd: b.scrollTop + b.clientHeight >= b.scrollHeight - 1,
      pageFits: panes.scrollHeight <= panes.clientHeight,
    };
  });
  assert.deepEqual(box, { scrolls: true, atEnd: true, pageFits: true });
  await s.close();
});

test('previews show data URLs only', async () => {
  const s = await openMain({ download_start: null }, {}, 'by');
  await s.emit('dl-preview', { channel: 'by', data_url: 'https://img.example.com/a.jpg' });
  assert.equal(await hidden(s, '#cpimg-by'), true);
  assert.equal(await hidden(s, '#cpph-by'), false);
  await s.emit('dl-preview', { channel: 'by', data_url: TINY_PNG });
  assert.equal(await s.page.getAttribute('#cpimg-by', 'src'), TINY_PNG);
  assert.equal(await hidden(s, '#cpimg-by'), false);
  assert.equal(await hidden(s, '#cpph-by'), true);
  // Without an image, the last preview stays.
  await s.emit('dl-preview', { channel: 'by' });
  assert.equal(await s.page.getAttribute('#cpimg-by', 'src'), TINY_PNG);
  // Until the next run starts.
  await s.emit('dl-done', { channel: 'by', cancelled: false, downloaded: 1, failed: 0 });
  await commit(s, 'ckw-by', '猫');
  await s.page.click('#cstart-by');
  await s.waitForCall('download_start');
  assert.equal(await hidden(s, '#cpimg-by'), true);
  assert.equal(await s.page.getAttribute('#cpimg-by', 'src'), null);
  assert.equal(await hidden(s, '#cpph-by'), false);
  await s.close();
});

test('the end of a job sets its page idle with the totals', async () => {
  const NOTHING = ['完成：未下载到图片', '0%', '没有下载到图片，请查看下方日志', 'status'];
  const cases = [
    [{ cancelled: false, downloaded: 7, failed: 2 }, '完成：已存 7 张，失败 2 张', '100%', '下载完成，共 7 张', 'status ok'],
    [{ cancelled: true, downloaded: 1, failed: 0 }, '已停止', '100%', '已停止下载', 'status ok'],
    [{ cancelled: true, downloaded: 0, failed: 0 }, '已停止', '100%', '已停止下载', 'status ok'],
    // A run that saved nothing ended in failure, whatever the reason.
    [{ cancelled: false, downloaded: 0, failed: 0 }, ...NOTHING],
    [{ cancelled: false, downloaded: 0, failed: 3 }, ...NOTHING],
  ];
  for (const [payload, caption, width, msg, cls] of cases) {
    const s = await openMain({ download_start: null }, {}, 'wh');
    await commit(s, 'ckw-wh', '猫');
    await s.page.click('#cstart-wh');
    await s.waitForCall('download_start');
    // The payload without a channel belongs to the job started last.
    await s.emit('dl-done', payload);
    assert.equal(await s.text('#cptxt-wh'), caption);
    assert.equal(await s.page.$eval('#cpfill-wh', (f) => f.style.width), width);
    assert.equal(await status(s), msg);
    assert.equal(await s.page.getAttribute('#statusLine', 'class'), cls);
    assert.equal(await s.page.isDisabled('#cstart-wh'), false);
    assert.equal(await s.page.isDisabled('#cstop-wh'), true);
    assert.equal(await s.page.evaluate(() => AppView.dlBusy), false);
    await s.close();
  }
});

test('a failing event handler does not stop later events', async () => {
  const s = await openMain();
  // A payload whose fields throw when read.
  await s.page.evaluate(() => {
    const bad = {};
    Object.defineProperty(bad, 'channel', {
      get() {
        throw new Error('boom');
      },
    });
    window.__tavoFakeEmit('dl-log', bad);
  });
  await s.emit('dl-log', { channel: 'bd', text: '之后' });
  assert.equal(await s.text('#clog-bd'), '之后');
  assert.ok(s.warnings.some((w) => w.includes('事件处理失败')));
  await s.close();
});
