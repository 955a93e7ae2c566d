// Start-up of the page: order of the calls, the two failure forms, what the
// status bar and the start view show from the answers, the logo and the
// page-wide guards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, bootAnswers, refuse, deferred, TINY_PNG } from './harness.mjs';

const h = new Harness();
before(() => h.start());
after(() => h.stop());

// A main view whose initialisation waits for the test.
const GATED_APP = `'use strict';
const AppView = {
  async init() { await invoke('test_init'); },
  enter() { $('startView').hidden = true; $('appView').hidden = false; invoke('test_entered'); },
};`;

const hiddenOf = (s, id) => s.page.evaluate((i) => document.getElementById(i).hasAttribute('hidden'), id);

test('start-up sends its calls in order and the network information two seconds later', async () => {
  const gate = deferred();
  const s = await h.open({
    files: { '/app.js': GATED_APP },
    answers: bootAnswers({ test_init: () => gate.promise, test_entered: null }),
  });
  await s.settle();
  assert.deepEqual(s.names(), ['app_info', 'load_logo', 'test_init']);
  assert.equal(await s.page.locator('#btnEnter').isDisabled(), true);

  gate.resolve(null);
  await s.settle();
  assert.deepEqual(s.names().slice(3).sort(), ['create_desktop_shortcut', 'fetch_changelog', 'soft_info']);
  assert.equal(await s.page.locator('#btnEnter').isDisabled(), false);

  await s.clock.runFor(1990);
  await s.settle();
  assert.equal(s.callsOf('net_info').length, 0);
  await s.clock.runFor(10);
  await s.settle();
  assert.equal(s.callsOf('net_info').length, 1);

  await s.page.click('#btnEnter');
  await s.settle();
  assert.equal(s.callsOf('test_entered').length, 1);
  assert.equal(await hiddenOf(s, 'startView'), true);
  assert.equal(await hiddenOf(s, 'appView'), false);
  await s.close();
});

test('a failed main-view initialisation is logged and start-up goes on', async () => {
  const s = await h.open({
    files: { '/app.js': GATED_APP },
    answers: bootAnswers({ test_init: refuse('渠道清单读取失败'), test_entered: null }),
  });
  await s.settle();
  assert.ok(s.warnings.some((w) => w.startsWith('主界面初始化失败：') && w.includes('渠道清单读取失败')));
  assert.ok(s.names().includes('soft_info') && s.names().includes('fetch_changelog'));
  await s.page.click('#btnEnter');
  await s.settle();
  assert.equal(s.callsOf('test_entered').length, 1);
  await s.close();
});

const KEY_GUARDS = [
  // [key event, suppressed]
  [{ key: 'p', ctrlKey: true }, true],
  [{ key: 'S', ctrlKey: true, shiftKey: true }, true],
  [{ key: 's', metaKey: true }, true],
  [{ key: 'P', metaKey: true, shiftKey: true }, true],
  [{ key: 'p', ctrlKey: true, altKey: true }, false],
  [{ key: 'c', ctrlKey: true }, false],
  [{ key: 'v', ctrlKey: true }, false],
  [{ key: 'a', ctrlKey: true }, false],
  [{ key: 'p' }, false],
];

async function guardsHold(s) {
  const menu = await s.page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('softName').dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(menu, true, 'context menu suppressed');
  for (const [init, suppressed] of KEY_GUARDS) {
    const got = await s.page.evaluate((i) => {
      const e = new KeyboardEvent('keydown', { ...i, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    }, init);
    assert.equal(got, suppressed, JSON.stringify(init));
  }
}

test('the page-wide guards hold after a normal start', async () => {
  const s = await h.open();
  await s.settle();
  await guardsHold(s);
  await s.close();
});

const FAILURES = [
  {
    name: 'no bridge',
    options: { bridge: false },
    line: '未检测到客户端运行环境。请用客户端程序启动，不要直接用浏览器打开本页面。',
    calls: [],
  },
  {
    name: 'application information refused',
    options: { answers: bootAnswers({ app_info: refuse('核心库加载失败：找不到文件') }) },
    line: '初始化失败，请关闭后重试。（核心库加载失败：找不到文件）',
    calls: ['app_info'],
  },
];

for (const f of FAILURES) {
  test(`start-up failure (${f.name}): a red line, an inert page, guards still on`, async () => {
    const s = await h.open(f.options);
    await s.settle();
    const line = s.page.locator('p.boot-error');
    assert.equal(await line.count(), 1);
    assert.equal(await line.textContent(), f.line);
    assert.equal(await line.evaluate((e) => getComputedStyle(e).color), 'rgb(230, 69, 69)');
    assert.equal(await line.isVisible(), true);

    await s.page.click('.nav-item[data-view="help"]');
    await s.page.click('[data-doc="agreement"]');
    await s.page.evaluate(() => document.getElementById('btnCopyUrl').click());
    await s.clock.runFor(5000);
    await s.settle();
    assert.deepEqual(s.names(), f.calls);
    assert.equal(await s.page.locator('#btnEnter').isDisabled(), true);
    assert.equal(await s.text('#statusLine'), '');
    await guardsHold(s);
    await s.close();
  });
}

const APP_INFOS = [
  {
    info: { soft_name: '', version: '5.5', exe_dir: '/opt/tavo', exe_path: '/opt/tavo/tavo-image-downloader' },
    heading: '软件',
    path: '/opt/tavo',
    title: '塔沃图片下载器',
  },
  {
    info: { soft_name: '岚栖馆', version: '5.5', exe_dir: '', exe_path: '/opt/tavo/tavo-image-downloader' },
    heading: '岚栖馆',
    path: '/opt/tavo/tavo-image-downloader',
    title: '岚栖馆',
  },
];

for (const c of APP_INFOS) {
  test(`application information ${JSON.stringify(c.info.soft_name)} fills heading, version and folder`, async () => {
    // Later answers fail, so what shows comes from the application information.
    const s = await h.open({
      answers: bootAnswers({ app_info: c.info, soft_info: refuse('x'), fetch_changelog: refuse('x') }),
    });
    await s.settle();
    assert.equal(await s.text('#softName'), c.heading);
    assert.equal(await s.text('#verInfo'), '当前版本：5.5');
    assert.equal(await s.text('#pathInfo'), c.path);
    assert.equal(await s.page.getAttribute('#pathInfo', 'title'), c.path);
    assert.equal(await s.page.title(), c.title);
    await s.close();
  });
}

const SOFT_NAMES = [
  {
    name: 'name from the service',
    app: '',
    answer: { soft_name: '塔沃图片大师', error: '', from: 'server' },
    heading: '塔沃图片大师',
    shortcut: '塔沃图片大师',
  },
  {
    name: 'no name from the service, configured name',
    app: '岚栖馆',
    answer: { soft_name: '', error: '服务端没配置这个软件id 的软件名，已用本地配置', from: 'config' },
    heading: '岚栖馆',
    shortcut: '岚栖馆',
    warning: '软件名：',
  },
  {
    name: 'no name anywhere',
    app: '',
    answer: { soft_name: '', error: '服务器连不上，请检查网络后重试', from: 'config' },
    heading: '软件',
    shortcut: null,
    warning: '软件名：',
  },
  { name: 'command fails', app: '', answer: refuse('取不到'), heading: '软件', shortcut: null, warning: '取软件名失败：' },
];

for (const c of SOFT_NAMES) {
  test(`software name: ${c.name}`, async () => {
    const s = await h.open({
      answers: bootAnswers({
        app_info: { ...bootAnswers().app_info, soft_name: c.app },
        soft_info: c.answer,
        // The shortcut's failure must never show.
        create_desktop_shortcut: refuse('桌面只读 (os error 30)'),
      }),
    });
    await s.settle();
    assert.equal(await s.text('#softName'), c.heading);
    const shortcuts = s.callsOf('create_desktop_shortcut');
    if (c.shortcut === null) assert.equal(shortcuts.length, 0);
    else {
      assert.deepEqual(shortcuts.map((x) => x.args), [{ name: c.shortcut }]);
      assert.equal(await s.page.title(), c.shortcut);
    }
    if (c.warning) assert.ok(s.warnings.some((w) => w.startsWith(c.warning)), s.warnings.join('|'));
    assert.equal(await s.text('#statusLine'), '');
    await s.close();
  });
}

const NET_INFOS = [
  { answer: { ip: '203.0.113.7', visit_count: 12, error: '' }, ip: 'ip：203.0.113.7', use: '此IP第 12 次使用' },
  {
    answer: { visit_count: 4, error: '服务器连不上，请检查网络后重试' },
    ip: 'ip：未知',
    use: '此IP第 4 次使用',
    warning: '网络信息：',
  },
  { answer: { ip: '', visit_count: 0 }, ip: 'ip：未知', use: '此IP第 0 次使用' },
  { answer: refuse('Command net_info not found'), ip: 'ip：未知', use: '此IP第 0 次使用', warning: '取网络信息失败：' },
];

for (const c of NET_INFOS) {
  test(`network information ${JSON.stringify(c.answer)}`, async () => {
    const s = await h.open({ answers: bootAnswers({ net_info: c.answer }) });
    await s.settle();
    assert.equal(await s.text('#ipInfo'), 'ip：—');
    await s.clock.runFor(2000);
    await s.settle();
    assert.equal(await s.text('#ipInfo'), c.ip);
    assert.equal(await s.text('#useInfo'), c.use);
    if (c.warning) assert.ok(s.warnings.some((w) => w.startsWith(c.warning)));
    await s.close();
  });
}

const LOGOS = [
  { name: 'loaded', answer: { data_url: TINY_PNG, from: 'server' }, shown: true, warning: 'Logo 来源： server' },
  { name: 'refused', answer: refuse('下载 Logo 失败'), shown: false, warning: '加载 Logo 失败：' },
  // The built-in logo stays until the loaded one has really loaded.
  { name: 'undecodable', answer: { data_url: 'data:image/png;base64,AAAA', from: 'cache' }, shown: false, warning: '加载 Logo 失败：' },
  {
    name: 'remote address',
    answer: { data_url: 'https://logo.tavo.invalid/logo.png', from: 'server' },
    shown: false,
    warning: '加载 Logo 失败：',
  },
];

for (const c of LOGOS) {
  test(`logo ${c.name}`, async () => {
    const s = await h.open({ answers: bootAnswers({ load_logo: c.answer }) });
    await s.settle();
    await s.waitForWarning(c.warning);
    if (c.shown) await s.until(() => !document.getElementById('brandLogo').hidden);
    assert.equal(await hiddenOf(s, 'brandLogo'), !c.shown);
    assert.equal(await hiddenOf(s, 'brandLogoFallback'), c.shown);
    assert.equal(await hiddenOf(s, 'brandName'), c.shown);
    assert.equal(await s.page.locator('#brandLogoFallback').isVisible(), !c.shown);
    await s.close();
  });
}
