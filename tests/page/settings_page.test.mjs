// The settings page: the loaded record, mirrored controls, clamps, the
// debounced save, folders, theme and sidebar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, bootAnswers, refuse, LISTED, commit, WAIT_MS } from './harness.mjs';

const IDS = LISTED.filter((c) => c.keyword).map((c) => c.id);

const h = new Harness();
before(() => h.start());
after(() => h.stop());

async function openMain(over = {}, cfg = {}) {
  const answers = bootAnswers({ list_channels: LISTED, ...over });
  if (!('appcfg_load' in over)) answers.appcfg_load = { ...answers.appcfg_load, ...cfg };
  const s = await h.open({ answers });
  s.page.setDefaultTimeout(WAIT_MS);
  await s.settle();
  await s.page.click('#btnEnter');
  return s;
}

const values = (s, ids) => s.page.evaluate((l) => l.map((i) => document.getElementById(i).value), ids);
const saves = (s) => s.callsOf('appcfg_save').map((c) => c.args.cfg);
const status = async (s) => (await s.text('#statusLine')).trim();

async function lastSaved(s) {
  await s.clock.runFor(300);
  await s.settle();
  return saves(s).at(-1);
}

test('the loaded record fills every control and starting saves nothing', async () => {
  const s = await openMain(
    {},
    {
      save_dir: '/srv/图片',
      max_per_kw: 55,
      interval_ms: 2500,
      random_kw_count: 77,
      preview: false,
      google_api_key: 'k-1',
      sidebar_collapsed: true,
      theme: 'dark',
      channels: { wm: { kw: '猫\n狗', max: 9, conc: 0, preview: true, tweak: null } },
      from_a_newer_version: { kept: 1 },
    },
  );
  assert.deepEqual(await values(s, IDS.map((i) => 'cdir-' + i)), IDS.map(() => '/srv/图片'));
  assert.deepEqual(await values(s, IDS.map((i) => 'cint-' + i)), IDS.map(() => '2500'));
  assert.deepEqual(await values(s, ['cfgSaveDir', 'cfgMax', 'cfgInterval', 'randCount', 'cfgRandCount', 'cfgGKey']), [
    '/srv/图片',
    '55',
    '2500',
    '77',
    '77',
    'k-1',
  ]);
  // A channel's own entry wins; 0 and null follow the settings.
  assert.deepEqual(await values(s, ['ckw-wm', 'cmax-wm', 'cconc-wm', 'cmax-bd']), ['猫\n狗', '9', '3', '55']);
  assert.equal(await s.page.isChecked('#cprev-wm'), true);
  assert.equal(await s.page.isChecked('#cprev-bd'), false);
  assert.equal(await s.page.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await s.page.getAttribute('#navSide', 'class'), 'nav-side collapsed');

  await s.clock.runFor(2000);
  await s.settle();
  assert.equal(saves(s).length, 0);

  // Keys the page does not know travel back unchanged.
  await commit(s, 'cfgProxy', ' 127.0.0.1:7897 ');
  const saved = await lastSaved(s);
  assert.deepEqual(saved.from_a_newer_version, { kept: 1 });
  assert.equal(saved.proxy_url, '127.0.0.1:7897');
  await s.close();
});

test('a failed load runs on the page defaults', async () => {
  const s = await openMain({ appcfg_load: refuse('读取失败') });
  assert.deepEqual(await values(s, ['cfgSaveDir', 'cfgMax', 'cfgConc', 'cfgInterval', 'cfgPageSize', 'cfgRandCount']), [
    '',
    '20',
    '3',
    '100',
    '20',
    '300',
  ]);
  assert.ok(s.warnings.some((w) => w.includes('配置读取失败')));
  await commit(s, 'cfgMax', '8');
  const saved = await lastSaved(s);
  assert.equal(saved.max_per_kw, 8);
  assert.deepEqual(saved.channels.bd, { kw: '', max: 0, conc: 0, preview: null, tweak: null });
  await s.close();
});

// Typed text, the controls that mirror it, and the value every one of them
// shows and the record stores afterwards.
const TYPED = [
  { into: 'cint-wm', text: '70000', key: 'interval_ms', shows: '60000', stored: 60000 },
  { into: 'cfgInterval', text: '2500', key: 'interval_ms', shows: '2500', stored: 2500 },
  { into: 'cfgConc', text: '0', key: 'concurrency', shows: '1', stored: 1 },
  { into: 'cfgMax', text: 'abc', key: 'max_per_kw', shows: '1', stored: 1 },
  { into: 'cfgMax', text: '1.5', key: 'max_per_kw', shows: '15', stored: 15 },
  { into: 'cfgPageSize', text: '-3', key: 'page_size', shows: '1', stored: 1 },
  { into: 'randCount', text: '5000', key: 'random_kw_count', shows: '1000', stored: 1000 },
  { into: 'cfgRandCount', text: '12', key: 'random_kw_count', shows: '12', stored: 12 },
  // No number: the count that generating uses, not the minimum.
  { into: 'randCount', text: '', key: 'random_kw_count', shows: '300', stored: 300 },
  { into: 'cfgRandCount', text: '5', key: 'random_kw_count', shows: '5', stored: 5 },
  { into: 'cfgRandCount', text: 'abc', key: 'random_kw_count', shows: '300', stored: 300 },
  { into: 'cdir-gg', text: '  /mnt/新图  ', key: 'save_dir', stored: '/mnt/新图' },
];
const MIRRORS = {
  interval_ms: [...IDS.map((i) => 'cint-' + i), 'cfgInterval'],
  save_dir: [...IDS.map((i) => 'cdir-' + i), 'cfgSaveDir'],
  random_kw_count: ['randCount', 'cfgRandCount'],
  concurrency: ['cfgConc'],
  max_per_kw: ['cfgMax'],
  page_size: ['cfgPageSize'],
};

test('a change is clamped, shown in every control of its setting and saved', async () => {
  const s = await openMain();
  for (const c of TYPED) {
    await commit(s, c.into, c.text);
    const shown = await values(s, MIRRORS[c.key]);
    for (const [i, id] of MIRRORS[c.key].entries()) {
      // The control typed into keeps its text only where nothing was clamped.
      if (id === c.into && !c.shows) continue;
      assert.equal(shown[i], c.shows ?? c.stored, `${c.into} ${c.text}: ${id}`);
    }
    const saved = await lastSaved(s);
    assert.equal(saved[c.key], c.stored, `${c.into} ${c.text}`);
  }
  await s.close();
});

test('three changes within the wait give one save with the last values', async () => {
  const s = await openMain();
  await commit(s, 'cfgMax', '30');
  await s.clock.runFor(100);
  await commit(s, 'cfgTweak', true);
  await s.clock.runFor(100);
  await commit(s, 'cint-bd', '400');
  await s.clock.runFor(240);
  await s.settle();
  assert.equal(saves(s).length, 0);
  await s.clock.runFor(20);
  await s.settle();
  assert.equal(saves(s).length, 1);
  const saved = saves(s)[0];
  assert.deepEqual([saved.max_per_kw, saved.tweak, saved.interval_ms], [30, true, 400]);
  await s.close();
});

test('a failed save says so', async () => {
  const s = await openMain({ appcfg_save: refuse('写配置失败：磁盘已满') });
  await commit(s, 'cfgMax', '30');
  await s.clock.runFor(300);
  await s.settle();
  assert.equal(await status(s), '设置保存失败：写配置失败：磁盘已满');
  await s.close();
});

test('save now sends the whole record at once', async () => {
  const cases = [
    [null, '设置已保存'],
    [refuse('保存配置失败：拒绝访问'), '设置保存失败：保存配置失败：拒绝访问'],
  ];
  for (const [answer, msg] of cases) {
    const s = await openMain({ appcfg_save: answer });
    await s.page.click('#navList .nv[data-nav="settings"]');
    // Text in a field whose change was not reported yet is taken in too.
    await s.page.evaluate(() => (document.getElementById('cfgGCx').value = ' cx-9 '));
    await s.page.click('#btnCfgSave');
    await s.settle();
    assert.equal(saves(s).length, 1);
    assert.equal(saves(s)[0].google_cx, 'cx-9');
    assert.equal(await status(s), msg);
    await s.close();
  }
});

test('choosing a folder fills every folder field; cancelling changes nothing', async () => {
  const cases = [
    ['/home/u/选好的', '/home/u/选好的'],
    [null, '/home/user/Pictures/塔沃图片'],
    ['', '/home/user/Pictures/塔沃图片'],
  ];
  for (const [answer, want] of cases) {
    const s = await openMain({ pick_folder: answer });
    await s.page.click('#navList .nv[data-nav="dl-sg"]');
    await s.page.click('#cbrowse-sg');
    await s.settle();
    assert.deepEqual(s.callsOf('pick_folder')[0].args, { title: '选择图片保存目录' });
    assert.deepEqual(await values(s, MIRRORS.save_dir), MIRRORS.save_dir.map(() => want));
    await s.clock.runFor(300);
    await s.settle();
    assert.equal(saves(s).length, answer ? 1 : 0);
    await s.close();
  }
});

test('open folder needs a folder and uses the folder opener', async () => {
  const cases = [
    ['  ', '请先设置保存目录', null],
    [' /srv/图 ', '已打开保存目录', { path: '/srv/图' }],
  ];
  for (const [dir, msg, call] of cases) {
    const s = await openMain({ open_folder: null });
    await s.page.click('#navList .nv[data-nav="settings"]');
    await s.page.fill('#cfgSaveDir', dir);
    await s.page.click('#btnOpenSaveDir');
    await s.settle();
    assert.equal(await status(s), msg);
    assert.deepEqual(s.callsOf('open_folder').map((c) => c.args), call ? [call] : []);
    assert.equal(s.callsOf('open_external').length, 0);
    await s.close();
  }
});

test('theme: the button and the select drive each other', async () => {
  for (const loaded of ['blue', '']) {
    const s = await openMain({}, { theme: loaded });
    assert.equal(await s.page.getAttribute('html', 'data-theme'), 'light', loaded);
    await s.close();
  }
  const s = await openMain();
  await s.page.click('#btnTheme');
  assert.equal(await s.page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(
    [await s.text('#btnTheme'), await s.page.getAttribute('#btnTheme', 'title')],
    ['☀', '切换到浅色'],
  );
  assert.equal(await s.page.inputValue('#cfgTheme'), 'dark');
  await s.page.click('#btnTheme');
  await s.page.click('#btnTheme');
  assert.equal((await lastSaved(s)).theme, 'dark');
  assert.equal(saves(s).length, 1);

  await s.page.click('#navList .nv[data-nav="settings"]');
  await s.page.selectOption('#cfgTheme', 'light');
  assert.equal(await s.page.getAttribute('html', 'data-theme'), 'light');
  assert.deepEqual(
    [await s.text('#btnTheme'), await s.page.getAttribute('#btnTheme', 'title')],
    ['◐', '切换到深色'],
  );
  assert.equal((await lastSaved(s)).theme, 'light');
  await s.close();
});

test('sidebar: the button and the checkbox drive each other', async () => {
  const s = await openMain();
  assert.equal(await s.page.getAttribute('#btnCollapse', 'title'), '折叠导航');
  await s.page.click('#btnCollapse');
  assert.equal(await s.page.$eval('#navSide', (e) => e.classList.contains('collapsed')), true);
  assert.equal(await s.page.getAttribute('#btnCollapse', 'title'), '展开导航');
  assert.equal(await s.page.isChecked('#cfgCollapsed'), true);
  assert.equal((await lastSaved(s)).sidebar_collapsed, true);
  // Every button still names its page while only icons show.
  const titles = await s.page.$$eval('#navList .nv', (bs) => bs.map((b) => b.title));
  assert.ok(titles.every((t) => t.length > 0));

  await s.page.click('#navList .nv[data-nav="settings"]');
  await s.page.uncheck('#cfgCollapsed');
  assert.equal(await s.page.$eval('#navSide', (e) => e.classList.contains('collapsed')), false);
  assert.equal((await lastSaved(s)).sidebar_collapsed, false);
  await s.close();
});
