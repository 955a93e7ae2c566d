// The start view: help link and address tip, documents dialog, changelog and
// update prompt, outside text shown as text, and the layout rules scripts
// rely on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, bootAnswers, refuse, deferred, CHANNELS } from './harness.mjs';

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const HELP = 'https://help.tavo.invalid/velmo.html';
const hiddenOf = (s, id) => s.page.evaluate((i) => document.getElementById(i).hasAttribute('hidden'), id);
const lines = (s, id) =>
  s.page.evaluate((i) => [...document.getElementById(i).children].map((c) => [c.className, c.textContent]), id);

async function started(answers = {}, options = {}) {
  const s = await h.open({ answers: bootAnswers(answers), ...options });
  await s.settle();
  return s;
}

const HELP_CASES = [
  {
    name: 'no help address',
    helpUrl: '',
    open: null,
    helpShown: true,
    tip: false,
    status: ['使用教程地址未内置（需在客户端里配置 help_url_base 后重新编译）', 'status'],
  },
  {
    name: 'browser opened',
    helpUrl: HELP,
    open: null,
    helpShown: false,
    tip: true,
    status: ['已用默认浏览器打开使用教程，未弹出可复制下方地址', 'status ok'],
  },
  {
    name: 'browser refused',
    helpUrl: HELP,
    open: refuse('xdg-open 启动失败 (os error 2)'),
    helpShown: true,
    tip: true,
    status: ['打不开使用教程，已显示内置说明，可复制下方地址到浏览器打开', 'status'],
  },
];

for (const c of HELP_CASES) {
  test(`help: ${c.name}`, async () => {
    const s = await started({ app_info: { ...bootAnswers().app_info, help_url: c.helpUrl }, open_external: c.open });
    await s.page.click('.nav-item[data-view="help"]');
    await s.settle();
    assert.deepEqual(
      s.callsOf('open_external').map((x) => x.args),
      c.helpUrl ? [{ url: c.helpUrl }] : [],
    );
    assert.equal(await hiddenOf(s, 'view-help'), !c.helpShown);
    assert.equal(await s.page.locator('#view-help').isVisible(), c.helpShown);
    assert.equal(await s.page.locator('#urlTip').isVisible(), c.tip);
    if (c.tip) assert.equal(await s.text('#urlTipText'), c.helpUrl);
    assert.deepEqual([await s.text('#statusLine'), await s.page.getAttribute('#statusLine', 'class')], c.status);
    if (c.helpShown) assert.equal(await s.page.getAttribute('.nav-item[data-view="help"]', 'class'), 'nav-item active');
    await s.close();
  });
}

// The clipboard answers from the browser process, outside the bridge calls that
// settle() waits for: count the finished writes and wait for them instead.
const countCopies = (page) =>
  page.addInitScript(() => {
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    window.__copies = 0;
    navigator.clipboard.writeText = (t) => write(t).finally(() => window.__copies++);
  });
const copied = (s, n) => s.until((k) => window.__copies >= k, n);

test('copy button: copies the address and reads its caption again 2 s after the last click', async () => {
  const s = await started({}, { beforeGoto: countCopies });
  await s.page.click('.nav-item[data-view="help"]');
  await s.settle();
  await s.page.click('#btnCopyUrl');
  await copied(s, 1);
  assert.equal(await s.text('#btnCopyUrl'), '已复制 ✓');
  assert.equal(await s.page.evaluate(() => navigator.clipboard.readText()), HELP);
  await s.clock.runFor(1500);
  await s.page.click('#btnCopyUrl');
  await copied(s, 2);
  await s.clock.runFor(1999);
  assert.equal(await s.text('#btnCopyUrl'), '已复制 ✓');
  await s.clock.runFor(1);
  assert.equal(await s.text('#btnCopyUrl'), '点击复制');
  await s.close();
});

test('copy button: a refused copy says so', async () => {
  const s = await started(
    {},
    {
      beforeGoto: (page) =>
        page.addInitScript(() => {
          navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
        }),
    },
  );
  await s.page.click('.nav-item[data-view="help"]');
  await s.settle();
  await s.page.click('#btnCopyUrl');
  await s.settle();
  assert.equal(await s.text('#btnCopyUrl'), '复制失败，请手动选中');
  await s.close();
});

const DOC = {
  title: '用户协议 <b>1</b>',
  text: '第一条 <script>alert(1)</script> & 其他\n第二条\n' + '很长的条文。\n'.repeat(200),
};

const CLOSERS = [
  ['button', (s) => s.page.click('#docClose')],
  ['dimmed area', (s) => s.page.mouse.click(5, 5)],
  ['Escape', (s) => s.page.keyboard.press('Escape')],
];

for (const [name, close] of CLOSERS) {
  test(`documents dialog shows the text as written and closes by ${name}`, async () => {
    const s = await started({ legal_text: (args) => ({ ...DOC, kind: args.kind }) });
    await s.page.click('[data-doc="legal"]');
    await s.settle();
    assert.deepEqual(s.callsOf('legal_text').map((x) => x.args), [{ kind: 'legal' }]);
    assert.equal(await s.page.locator('#docMask').isVisible(), true);
    assert.equal(await s.text('#docTitle'), DOC.title);
    assert.equal(await s.text('#docText'), DOC.text);
    assert.equal(await s.page.locator('#docText script, #docTitle b').count(), 0);
    assert.equal(await s.page.evaluate(() => getComputedStyle(document.getElementById('docText')).whiteSpace), 'pre-wrap');
    // A second document opens scrolled to its top.
    await s.page.evaluate(() => (document.getElementById('docText').scrollTop = 500));
    await s.page.click('#docClose');
    await s.page.click('[data-doc="agreement"]');
    await s.settle();
    assert.equal(await s.page.evaluate(() => document.getElementById('docText').scrollTop), 0);
    assert.equal(s.callsOf('legal_text')[1].args.kind, 'agreement');
    await close(s);
    assert.equal(await hiddenOf(s, 'docMask'), true);
    assert.equal(await s.page.locator('#docMask').isVisible(), false);
    await s.close();
  });
}

test('documents dialog: a failure shows in the status line and no dialog', async () => {
  const s = await started({ legal_text: refuse('未知的文档类型') });
  await s.page.click('[data-doc="agreement"]');
  await s.settle();
  assert.equal(await hiddenOf(s, 'docMask'), true);
  assert.equal(await s.text('#statusLine'), '未知的文档类型');
  await s.close();
});

const NET_ERROR = 'error sending request for url (https://upd.tavo.invalid/velmo/index.json)';

const CHANGELOGS = [
  {
    name: 'entries, notes naming addresses',
    answer: {
      current_version: '5.5',
      latest_version: '5.6',
      has_update: false,
      download_url: '',
      error: '',
      entries: [
        { ver: '5.6', items: ['下载：（链接已隐藏）', '镜像 dl.tavo.invalid:8080 和 mirror.tavo.invalid', '新增 1.2.3.4 节点'] },
        { ver: '', items: ['修正 styles.css'] },
      ],
    },
    lines: [
      ['ver', '5.6'],
      ['item', '下载：（链接已隐藏）'],
      ['item', '镜像 （地址已隐藏） 和 （地址已隐藏）'],
      ['item', '新增 （地址已隐藏） 节点'],
      ['ver', '—'],
      ['item', '修正 styles.css'],
    ],
    ver: '当前版本：5.5\u3000主程序最新版：5.6',
  },
  {
    name: 'error and no entries',
    answer: { current_version: '5.5', latest_version: '5.5', has_update: false, error: NET_ERROR, entries: [] },
    lines: [
      ['changelog-dim', '暂无更新日志'],
      ['changelog-err', '（更新日志读取失败：服务器连不上，请检查网络后重试）'],
    ],
    ver: '当前版本：5.5',
  },
  {
    name: 'command fails',
    answer: refuse('Command fetch_changelog not found'),
    lines: [
      ['changelog-dim', '暂无更新日志'],
      ['changelog-err', '（更新日志读取失败：Command fetch_changelog not found）'],
    ],
    ver: '当前版本：5.4',
  },
  {
    name: 'not an object',
    answer: 'oops',
    lines: [['changelog-dim', '暂无更新日志']],
    ver: '当前版本：\u3000主程序最新版：',
  },
];

for (const c of CHANGELOGS) {
  test(`changelog: ${c.name}`, async () => {
    const s = await started({ app_info: { ...bootAnswers().app_info, version: '5.4' }, fetch_changelog: c.answer });
    assert.deepEqual(await lines(s, 'changelogBody'), c.lines);
    assert.equal(await s.text('#verInfo'), c.ver);
    assert.equal(await hiddenOf(s, 'updMask'), true);
    await s.close();
  });
}

const UPDATE = {
  current_version: '5.5',
  latest_version: '5.6',
  has_update: true,
  download_url: 'https://dl.tavo.invalid/tavo-setup-5.6.exe',
  error: '',
  entries: [
    { ver: '5.7-beta', items: ['测试版'] },
    { ver: '5.6', items: ['更快的下载', '见 https://dl.tavo.invalid/notes'] },
  ],
};

test('update prompt: versions and the notes of the latest version; Escape does not close it', async () => {
  const s = await started({ fetch_changelog: UPDATE });
  assert.equal(await s.page.locator('#updMask').isVisible(), true);
  assert.equal(await s.text('#updVer'), '主程序最新版 5.6（本机客户端 5.5）');
  assert.deepEqual(
    (await lines(s, 'updNotes')).map((l) => l[1]),
    ['更快的下载', '见 （地址已隐藏）'],
  );
  assert.equal(await s.text('#updNo'), '暂不升级');
  await s.page.keyboard.press('Escape');
  await s.page.mouse.click(5, 5);
  assert.equal(await hiddenOf(s, 'updMask'), false);
  await s.page.click('#updNo');
  assert.equal(await hiddenOf(s, 'updMask'), true);
  await s.close();
});

test('update prompt: no version entry matches, the first entry gives the notes', async () => {
  const s = await started({ fetch_changelog: { ...UPDATE, latest_version: '6.0' } });
  assert.deepEqual((await lines(s, 'updNotes')).map((l) => l[1]), ['测试版']);
  await s.close();
});

const UPGRADES = [
  {
    name: 'no download address',
    answers: { fetch_changelog: { ...UPDATE, download_url: '  ' } },
    status: '更新日志里没有填写「下载地址」，无法自动升级。请到官网手动下载。',
    sent: [],
    yesDisabled: false,
    no: '暂不升级',
  },
  {
    name: 'download refused',
    answers: { fetch_changelog: UPDATE, download_update: refuse('下载失败：https://dl.tavo.invalid/x 404') },
    status: '升级失败，请稍后重试或到官网手动下载。',
    sent: ['download_update'],
    yesDisabled: false,
    no: '关闭',
  },
  {
    name: 'launch refused',
    answers: {
      fetch_changelog: UPDATE,
      download_update: '/opt/tavo/tavo-setup-5.6.exe',
      launch_file: refuse('启动失败 (os error 13)'),
    },
    status: '升级失败，请稍后重试或到官网手动下载。',
    sent: ['download_update', 'launch_file'],
    yesDisabled: false,
    no: '关闭',
  },
  {
    name: 'downloaded and started',
    answers: { fetch_changelog: UPDATE, download_update: 'C:\\Tavo\\tavo-setup-5.6.exe', launch_file: null },
    status: '新版已启动，可以关闭本窗口了。文件：tavo-setup-5.6.exe\n（如果新版没起来，到程序所在目录里双击它即可）',
    sent: ['download_update', 'launch_file'],
    yesDisabled: true,
    no: '关闭',
  },
];

for (const c of UPGRADES) {
  test(`upgrade: ${c.name}`, async () => {
    const s = await started(c.answers);
    await s.page.click('#updYes');
    await s.settle();
    const sent = s.names().filter((n) => n === 'download_update' || n === 'launch_file');
    assert.deepEqual(sent, c.sent);
    if (sent.length) {
      assert.deepEqual(s.callsOf('download_update')[0].args, {
        url: 'https://dl.tavo.invalid/tavo-setup-5.6.exe',
        version: '5.6',
      });
    }
    if (sent.length > 1) {
      assert.deepEqual(s.callsOf('launch_file')[0].args, { path: c.answers.download_update });
    }
    assert.equal(await s.text('#updStatus'), c.status);
    assert.equal(await s.page.locator('#updYes').isDisabled(), c.yesDisabled);
    assert.equal(await s.text('#updNo'), c.no);
    await s.close();
  });
}

test('upgrade: while downloading the buttons change and the status says so', async () => {
  const d = deferred();
  const s = await started({ fetch_changelog: UPDATE, download_update: () => d.promise, launch_file: null });
  await s.page.click('#updYes');
  await s.settle();
  assert.equal(await s.text('#updStatus'), '正在下载最新版，请稍候…');
  assert.equal(await s.page.locator('#updYes').isDisabled(), true);
  assert.equal(await s.text('#updNo'), '关闭');
  d.resolve('/opt/tavo/');
  await s.settle();
  assert.match(await s.text('#updStatus'), /^新版已启动，可以关闭本窗口了。文件：最新版\n/);
  await s.close();
});

test('outside texts are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="document.title=1"><script>document.title=2</script>';
  const s = await started({
    app_info: { ...bootAnswers().app_info, soft_name: evil, exe_dir: evil, version: evil },
    soft_info: refuse(evil),
    fetch_changelog: { ...UPDATE, entries: [{ ver: evil, items: [evil] }], latest_version: evil },
    net_info: { ip: evil, visit_count: evil },
    legal_text: { title: evil, text: evil },
  });
  await s.clock.runFor(2000);
  await s.page.click('#updNo');
  await s.page.click('[data-doc="agreement"]');
  await s.settle();
  for (const id of ['softName', 'pathInfo', 'ipInfo', 'docTitle', 'docText']) {
    assert.ok((await s.text(`#${id}`)).includes(evil), id);
  }
  // The logo is the one image with a source (previews wait for their data).
  assert.equal(await s.page.locator('img[src]').count(), 1);
  assert.equal(await s.page.locator('body script').count(), 2);
  assert.equal(await s.page.title(), evil);
  await s.close();
});

test('layout: hidden wins over flex, heights, ellipsis, collapsed sidebar and dark theme', async () => {
  const s = await started({
    app_info: { ...bootAnswers().app_info, exe_dir: '/very/long/folder/'.repeat(40) },
  });
  const got = await s.page.evaluate(() => {
    const cs = (el) => getComputedStyle(typeof el === 'string' ? document.querySelector(el) : el);
    const r = {};
    r.tipHidden = cs('#urlTip').display;
    r.maskHidden = cs('#updMask').display;
    r.bar = document.querySelector('.statusbar').getBoundingClientRect().height;
    r.start = document.getElementById('startView').getBoundingClientRect().height;
    const p = document.getElementById('pathInfo');
    r.cut = p.scrollWidth > p.clientWidth && cs(p).textOverflow === 'ellipsis';
    r.tooltip = p.title === p.textContent;
    document.getElementById('startView').hidden = true;
    document.getElementById('appView').hidden = false;
    const side = document.getElementById('navSide');
    side.classList.add('collapsed');
    r.collapsedWidth = side.getBoundingClientRect().width;
    r.texts = [...side.querySelectorAll('.nv-txt')].map((t) => cs(t).display);
    r.titles = [...side.querySelectorAll('.nv')].map((b) => b.title);
    r.foot = cs('.nav-foot').flexDirection;
    side.classList.remove('collapsed');
    r.width = side.getBoundingClientRect().width;
    r.lightBar = cs('.statusbar').backgroundColor;
    r.lightApp = cs('#appView').backgroundColor;
    const start = document.querySelector('#appView .btn.primary');
    start.disabled = true;
    r.disabledPrimary = cs(start).backgroundColor;
    start.disabled = false;
    document.documentElement.dataset.theme = 'dark';
    r.darkBar = cs('.statusbar').backgroundColor;
    r.darkApp = cs('#appView').backgroundColor;
    r.darkModal = cs('#docMask .modal').backgroundColor;
    r.darkBody = cs(document.body).backgroundColor;
    document.documentElement.dataset.theme = 'light';
    r.backBar = cs('.statusbar').backgroundColor;
    return r;
  });
  assert.deepEqual(got, {
    tipHidden: 'none',
    maskHidden: 'none',
    bar: 26,
    start: 720 - 26,
    cut: true,
    tooltip: true,
    collapsedWidth: 60,
    texts: [...CHANNELS.filter((c) => c.keyword), 1, 2, 3].map(() => 'none'),
    titles: [...CHANNELS.filter((c) => c.keyword).map((c) => `${c.name}下载`), '随机关键词', '每日精选', '设置'],
    foot: 'column',
    width: 168,
    lightBar: 'rgb(242, 243, 245)',
    lightApp: 'rgb(255, 255, 255)',
    disabledPrimary: 'rgb(156, 199, 242)',
    darkBar: 'rgb(25, 28, 33)',
    darkApp: 'rgb(27, 30, 35)',
    darkModal: 'rgb(34, 38, 45)',
    darkBody: 'rgb(27, 30, 35)',
    backBar: 'rgb(242, 243, 245)',
  });
  await s.close();
});
