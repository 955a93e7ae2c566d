// The random-keyword page (generate, fill a channel page) and the daily-picks
// page (refresh, thumbnails, download of the checked pictures).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, bootAnswers, refuse, deferred, TINY_PNG, LISTED, commit } from './harness.mjs';

const h = new Harness();
before(() => h.start());
after(() => h.stop());

async function openMain(over = {}, cfg = {}) {
  const answers = bootAnswers({ list_channels: LISTED, ...over });
  answers.appcfg_load = { ...answers.appcfg_load, ...cfg };
  const s = await h.open({ answers });
  // Generous: the machine may be busy with other builds.
  s.page.setDefaultTimeout(20000);
  await s.settle();
  await s.page.click('#btnEnter');
  return s;
}

const status = async (s) => (await s.text('#statusLine')).trim();
const lastSaved = async (s) => {
  await s.clock.runFor(300);
  await s.settle();
  return s.callsOf('appcfg_save').at(-1).args.cfg;
};

// ---- random keywords ----

test('generate asks for the clamped count, shows the words and keeps the count', async () => {
  const cases = [
    ['', 300],
    ['abc', 300],
    ['5000', 1000],
    ['0', 1],
    ['12', 12],
  ];
  // The count reaches the page either as a committed change (the field lost
  // focus to the button) or still uncommitted when the button is pressed.
  for (const committed of [true, false]) {
    for (const [typed, n] of cases) {
      const what = `${JSON.stringify(typed)} ${committed ? 'committed' : 'uncommitted'}`;
      const s = await openMain(
        { gen_random_keywords: (a) => ['甲', '乙', '丙'].slice(0, Math.min(3, a.n)) },
        { random_kw_count: 7 },
      );
      await s.page.click('#navList .nv[data-nav="rand"]');
      if (committed) await commit(s, 'randCount', typed);
      else {
        await s.page.evaluate((v) => {
          document.getElementById('randCount').value = v;
        }, typed);
      }
      await s.page.click('#btnGenRand');
      await s.settle();
      assert.deepEqual(s.callsOf('gen_random_keywords').at(-1).args, { n }, what);
      const words = ['甲', '乙', '丙'].slice(0, Math.min(3, n));
      assert.equal(await s.page.inputValue('#randOut'), words.join('\n'), what);
      assert.equal(await s.text('#randInfo'), '\u3000共 ' + words.length + ' 个', what);
      assert.equal(await status(s), '已生成 ' + words.length + ' 个随机关键词', what);
      // The count kept is the count used, and both count fields show it.
      assert.equal((await lastSaved(s)).random_kw_count, n, what);
      for (const id of ['#randCount', '#cfgRandCount']) assert.equal(await s.page.inputValue(id), String(n), what);
      await s.close();
    }
  }
});

test('a failed or odd generation keeps or empties the result as it should', async () => {
  const s = await openMain({ gen_random_keywords: ['一', '二'] });
  await s.page.click('#navList .nv[data-nav="rand"]');
  await s.page.click('#btnGenRand');
  await s.settle();
  s.answers.gen_random_keywords = refuse('生成失败');
  await s.page.click('#btnGenRand');
  await s.settle();
  assert.equal(await status(s), '生成失败');
  assert.equal(await s.page.inputValue('#randOut'), '一\n二');
  s.answers.gen_random_keywords = { not: 'a list' };
  await s.page.click('#btnGenRand');
  await s.settle();
  assert.equal(await s.page.inputValue('#randOut'), '');
  assert.equal(await status(s), '已生成 0 个随机关键词');
  await s.close();
});

test('fill appends to the channel page viewed last and saves it', async () => {
  const s = await openMain(
    { gen_random_keywords: ['一', '二'] },
    { channels: { wm: { kw: ' 猫 ', max: 0, conc: 0, preview: null, tweak: null } } },
  );
  // Filling before generating changes nothing.
  await s.page.click('#navList .nv[data-nav="rand"]');
  await s.page.click('#btnFillKw');
  assert.equal(await status(s), '请先点「生成随机关键词」');

  await s.page.click('#navList .nv[data-nav="dl-wm"]');
  await s.page.click('#navList .nv[data-nav="rand"]');
  await s.page.click('#btnGenRand');
  await s.settle();
  await s.page.click('#btnFillKw');
  assert.equal(await s.page.inputValue('#ckw-wm'), '猫\n一\n二');
  assert.equal(await s.page.isVisible('#pane-dl-wm'), true);
  assert.equal(await status(s), '已填入关键词列表');

  // Twice: the second list goes under the first, in the same page.
  s.answers.gen_random_keywords = ['三'];
  await s.page.click('#navList .nv[data-nav="rand"]');
  await s.page.click('#btnGenRand');
  await s.settle();
  await s.page.click('#btnFillKw');
  assert.equal(await s.page.inputValue('#ckw-wm'), '猫\n一\n二\n三');
  assert.equal((await lastSaved(s)).channels.wm.kw, '猫\n一\n二\n三');
  assert.equal(await s.page.inputValue('#ckw-bd'), '');
  await s.close();
});

test('fill goes to the first channel page when none was viewed, and needs one', async () => {
  const s = await openMain({ gen_random_keywords: ['一'] });
  await s.page.evaluate(() => {
    AppView.lastChan = '';
  });
  await s.page.click('#navList .nv[data-nav="rand"]');
  await s.page.click('#btnGenRand');
  await s.settle();
  await s.page.click('#btnFillKw');
  assert.equal(await s.page.inputValue('#ckw-shanhu'), '一');
  assert.equal(await s.page.evaluate(() => AppView.nav), 'dl-shanhu');
  await s.close();

  const bare = await openMain({ list_channels: refuse('读取失败'), gen_random_keywords: ['一'] });
  await bare.page.click('#btnGenRand');
  await bare.settle();
  await bare.page.click('#btnFillKw');
  assert.equal(await status(bare), '还没有可用的平台下载页');
  assert.equal(await bare.page.isVisible('#pane-rand'), true);
  await bare.close();
});

// ---- daily picks ----

const item = (n, title = '图' + n) => ({
  url: 'https://cn.bing.com/th?id=P' + n + '_1920x1080.jpg',
  title,
  source: 'bydaily',
  width: 0,
  height: 0,
  ext: '',
});

async function openBing(over = {}, cfg = {}) {
  const s = await openMain({ fetch_image_data_url: TINY_PNG, download_start: null, ...over }, cfg);
  await s.page.click('#navList .nv[data-nav="bing"]');
  return s;
}

const cells = (s) =>
  s.page.$$eval('#bingGrid .bing-cell', (cs) =>
    cs.map((c) => {
      const box = c.querySelector('.bing-cap input[type="checkbox"]');
      return [c.querySelector('img').alt, c.querySelector('.bing-cap').textContent, box.checked, box.dataset.idx];
    }),
  );

// What each cell shows in its thumbnail's place: its picture, or the note
// (empty while the picture is on its way).
const thumbs = (s) =>
  s.page.$$eval('#bingGrid .bing-cell', (cs) =>
    cs.map((c) => {
      const img = c.querySelector('img');
      const note = c.querySelector('.bing-note');
      const shown = (el) => el.getClientRects().length > 0;
      if (shown(img)) return shown(note) ? 'both' : 'picture';
      return shown(note) ? 'note:' + note.textContent : 'nothing';
    }),
  );

test('refresh asks for eight of today and fills the grid, twice', async () => {
  let round = 0;
  const s = await openBing({
    bing_daily: () => (++round === 1 ? [item(1), item(2, '')] : [item(3)]),
    fetch_image_data_url: (a) => (a.url.includes('P2') ? refuse('不是支持的图片格式') : TINY_PNG),
  });
  await s.page.click('#btnBingRefresh');
  await s.settle();
  assert.deepEqual(s.callsOf('bing_daily')[0].args, { uhd: false, idx: 0, n: 8 });
  assert.equal(await status(s), '已获取 2 张今日精选');
  assert.deepEqual(await cells(s), [
    ['图1', '图1', true, '0'],
    ['缩略图加载失败', '今日精选', true, '1'],
  ]);
  assert.deepEqual(
    s.callsOf('fetch_image_data_url').map((c) => c.args),
    [item(1), item(2)].map((i) => ({ url: i.url, maxKb: 800 })),
  );
  assert.deepEqual(await s.page.$$eval('#bingGrid img', (is) => is.map((i) => i.getAttribute('src'))), [TINY_PNG, null]);
  assert.deepEqual(await thumbs(s), ['picture', 'note:缩略图加载失败']);

  // Unchecked cells come back checked after the next refresh, with UHD asked.
  await s.page.click('#bingGrid .bing-cap input >> nth=0');
  await commit(s, 'bingUhd', true);
  await s.page.click('#btnBingRefresh');
  await s.settle();
  assert.deepEqual(s.callsOf('bing_daily')[1].args, { uhd: true, idx: 0, n: 8 });
  assert.deepEqual(await cells(s), [['图3', '图3', true, '0']]);
  await s.close();
});

test('a thumbnail on its way shows an empty box; its failure then says so in its place', async () => {
  const held = [deferred(), deferred()];
  let n = 0;
  const s = await openBing({ bing_daily: [item(1), item(2)], fetch_image_data_url: () => held[n++].promise });
  await s.page.click('#btnBingRefresh');
  await s.settle();
  assert.deepEqual(await thumbs(s), ['note:', 'note:']);
  held[1].reject(refuse('图片太大，已跳过预览'));
  await s.settle();
  assert.deepEqual(await thumbs(s), ['note:', 'note:缩略图加载失败']);
  assert.deepEqual(await cells(s), [
    ['图1', '图1', true, '0'],
    ['缩略图加载失败', '图2', true, '1'],
  ]);
  held[0].resolve(TINY_PNG);
  await s.settle();
  assert.deepEqual(await thumbs(s), ['picture', 'note:缩略图加载失败']);
  await s.close();
});

test('UHD pictures get their thumbnails at the normal size and download in UHD', async () => {
  const at = (tail) => ({ ...item(1), url: 'https://cn.bing.com/th?id=OHR.X_ZH-CN1' + tail });
  const cases = [
    // [asked in UHD, the item's address, the thumbnail's address]
    [true, '_UHD.jpg', '_1920x1080.jpg'],
    [true, '_UHD.jpg.png', '_UHD.jpg.png'],
    [false, '_UHD.jpg', '_UHD.jpg'],
    [false, '_1920x1080.jpg&rf=LaDigue_1920x1080.jpg&pid=hp', '_1920x1080.jpg&rf=LaDigue_1920x1080.jpg&pid=hp'],
  ];
  for (const [uhd, tail, thumb] of cases) {
    const what = `${uhd ? 'UHD' : 'normal'} ${tail}`;
    const s = await openBing({ bing_daily: [at(tail)] }, { save_dir: '/srv/精选' });
    if (uhd) await commit(s, 'bingUhd', true);
    await s.page.click('#btnBingRefresh');
    await s.settle();
    assert.equal(s.callsOf('bing_daily')[0].args.uhd, uhd, what);
    assert.deepEqual(s.callsOf('fetch_image_data_url')[0].args, { url: at(thumb).url, maxKb: 800 }, what);
    await s.page.click('#btnBingDownload');
    await s.settle();
    assert.deepEqual(s.callsOf('download_start')[0].args.params.fixed_items, [at(tail)], what);
    await s.close();
  }
});

test('a refresh with no pictures shows the placeholder; a failure keeps the grid', async () => {
  const s = await openBing({ bing_daily: [item(1)] });
  await s.page.click('#btnBingRefresh');
  await s.settle();
  s.answers.bing_daily = refuse('没有取到今日精选');
  await s.page.click('#btnBingRefresh');
  await s.settle();
  assert.equal(await status(s), '没有取到今日精选');
  assert.deepEqual(await s.page.$$eval('#bingLog .log-line', (ls) => ls.map((l) => [l.className, l.textContent])), [
    ['log-line log-error', '没有取到今日精选'],
  ]);
  assert.equal((await cells(s)).length, 1);

  for (const empty of [[], { images: [] }]) {
    s.answers.bing_daily = empty;
    await s.page.click('#btnBingRefresh');
    await s.settle();
    assert.equal(await status(s), '已获取 0 张今日精选');
    assert.equal(await s.text('#bingGrid'), '没有取到今日精选，请稍后重试');
    assert.equal(await s.page.$eval('#bingGrid > div', (d) => d.className), 'preview-ph tall');
    assert.equal(await s.page.$eval('#bingLog', (b) => b.childElementCount), 0);
  }
  await s.close();
});

test('download sends exactly the checked pictures as one job of fixed items', async () => {
  const items = [item(1), item(2), item(3), item(4)];
  const s = await openBing({ bing_daily: items }, { save_dir: '  /srv/精选 ' });
  await s.page.click('#btnBingRefresh');
  await s.settle();
  await s.page.click('#bingGrid .bing-cap input >> nth=1');
  await s.page.click('#btnBingDownload');
  await s.settle();
  const calls = s.callsOf('download_start');
  assert.equal(calls.length, 1);
  assert.deepEqual(calls[0].args, {
    params: {
      keywords: ['每日精选'],
      channel: 'bydaily',
      save_dir: '/srv/精选',
      max_per_kw: 3,
      concurrency: 2,
      interval_ms: 100,
      preview: false,
      tweak: false,
      page_size: 20,
      fixed_items: [items[0], items[2], items[3]],
    },
  });
  assert.equal(await status(s), '开始下载选中的精选图…');
  assert.equal(await s.page.evaluate(() => [AppView.activeChan, AppView.dlBusy].join()), 'bydaily,false');
  assert.deepEqual(await s.page.$$eval('#bingLog .log-line', (ls) => ls.map((l) => l.textContent)), [
    '已提交下载任务，进度见下方日志',
  ]);

  // The job's events: log lines here, progress and previews nowhere, done in the status line.
  await s.emit('dl-log', { channel: 'bydaily', level: 'info', text: '已保存 每日精选_1_1.jpg' });
  await s.emit('dl-progress', { channel: 'bydaily', downloaded: 1, total_count: 3 });
  await s.emit('dl-preview', { channel: 'bydaily', data_url: TINY_PNG });
  await s.emit('dl-done', { channel: 'bydaily', cancelled: false, downloaded: 3, failed: 0 });
  assert.equal(await s.page.$eval('#bingLog', (b) => b.lastElementChild.textContent), '已保存 每日精选_1_1.jpg');
  assert.equal(await status(s), '下载完成，共 3 张');
  for (const id of LISTED.filter((c) => c.keyword).map((c) => c.id)) {
    assert.equal(await s.page.$eval('#clog-' + id, (b) => b.childElementCount), 0, id);
    assert.equal(await s.page.isVisible('#cpimg-' + id), false, id);
  }
  await s.close();
});

test('download refuses without pictures, without a folder, or while a page downloads', async () => {
  const cases = [
    { name: 'none checked', uncheck: true, cfg: {}, msg: '请先勾选要下载的图片' },
    { name: 'no folder', cfg: { save_dir: '  ' }, msg: '请先在设置里选择保存目录' },
    { name: 'busy', busy: true, cfg: {}, msg: '已有下载任务正在进行，请先停止' },
  ];
  for (const c of cases) {
    const s = await openBing({ bing_daily: [item(1), item(2)] }, c.cfg);
    await s.page.click('#btnBingRefresh');
    await s.settle();
    if (c.uncheck) {
      for (const box of await s.page.$$('#bingGrid .bing-cap input')) await box.click();
    }
    if (c.busy) await s.page.evaluate(() => (AppView.dlBusy = true));
    await s.page.click('#btnBingDownload');
    await s.settle();
    assert.equal(await status(s), c.msg, c.name);
    assert.equal(s.callsOf('download_start').length, 0, c.name);
    await s.close();
  }
  // A refusal shows its text and logs nothing.
  const s = await openBing({ bing_daily: [item(1)], download_start: refuse('已有下载任务正在进行，请先停止') });
  await s.page.click('#btnBingRefresh');
  await s.settle();
  await s.page.click('#btnBingDownload');
  await s.settle();
  assert.equal(await status(s), '已有下载任务正在进行，请先停止');
  assert.equal(await s.page.$eval('#bingLog', (b) => b.childElementCount), 0);
  await s.close();
});
