// Masking of status texts: whether a text is technical, what is masked, and
// what the status line shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness } from './harness.mjs';

const h = new Harness();
let s;
before(async () => {
  await h.start();
  s = await h.open();
  await s.settle();
});
after(async () => {
  await s.close();
  await h.stop();
});

const NET = '服务器连不上，请检查网络后重试';
const ADDR = '（地址已隐藏）';
const PATH = '（接口已隐藏）';

// [text, technical, masked]; collapsing gives NET exactly when technical.
const CASES = [
  ['该链接未内置（要在 settings 里配置后重新编译）', false, '该链接未内置（要在 settings 里配置后重新编译）'],
  ['styles.css 读取失败', false, 'styles.css 读取失败'],
  ['配置.json 和 foo_bar.toml、main.js 都在', false, '配置.json 和 foo_bar.toml、main.js 都在'],
  [
    'error sending request for url (https://api.tavo.invalid/v1/x?y=1): connection refused',
    true,
    `error sending request for url (${ADDR}): connection refused`,
  ],
  ['连接 update.tavo.invalid:8443 失败', true, `连接 ${ADDR} 失败`],
  ['连接 127.0.0.1:7897 失败', true, `连接 ${ADDR} 失败`],
  ['版本 1.2.3.4', true, `版本 ${ADDR}`],
  ['版本 5.5.0', false, '版本 5.5.0'],
  ['请看 readme.md', true, `请看 ${ADDR}`],
  ['调用 api.tavo.invalid 失败，见 main.js', true, `调用 ${ADDR} 失败，见 main.js`],
  ['HTTP://EXAMPLE.COM/A 打不开', true, `${ADDR} 打不开`],
  ['地址（https://x.tavo.invalid/a）请复制', true, `地址（${ADDR}）请复制`],
  ['打开 https://help.tavo.invalid/velmo.html 成功', true, `打开 ${ADDR} 成功`],
  ['进度 3/4', false, '进度 3/4'],
  ['接口 /ab 出错', false, `接口 ${PATH} 出错`],
  ['接口 /abc 出错', true, `接口 ${PATH} 出错`],
  ['接口/api/v2/list出错', true, `接口${PATH}出错`],
  ['//abc', false, '//abc'],
  ['D:/downloads 不存在', false, 'D:/downloads 不存在'],
  ['已保存到 C:\\Users\\me\\Downloads\\tavo-setup-5.6.exe', false, '已保存到 C:\\Users\\me\\Downloads\\tavo-setup-5.6.exe'],
  ['Connection timed out (os error 110)', true, 'Connection timed out (os error 110)'],
  // A local file-system error is no network failure: masked, never collapsed.
  ['创建目录失败：Permission denied (os error 13)', false, '创建目录失败：Permission denied (os error 13)'],
  ['已用默认浏览器打开使用教程，未弹出可复制下方地址', false, '已用默认浏览器打开使用教程，未弹出可复制下方地址'],
];

test('status texts: technical, masked and collapsed', async () => {
  const got = await s.page.evaluate(
    (texts) =>
      texts.map((t) => [looksTechnicalStatus(t), maskAddresses(t), scrubStatus(t, true), scrubStatus(t, false)]),
    CASES.map((c) => c[0]),
  );
  CASES.forEach(([text, technical, masked], i) => {
    const [tech, mask, collapsed, plain] = got[i];
    assert.equal(tech, technical, `technical: ${text}`);
    assert.equal(mask, masked, `masked: ${text}`);
    assert.equal(collapsed, technical ? NET : masked, `collapsed: ${text}`);
    assert.equal(plain, masked, `not collapsed: ${text}`);
  });
});

test('missing and non-text values', async () => {
  const got = await s.page.evaluate(() => [
    scrubStatus(null, true),
    scrubStatus(undefined, false),
    scrubStatus('', true),
    scrubStatus(404, true),
    maskAddresses(null),
    looksTechnicalStatus(undefined),
  ]);
  assert.deepEqual(got, ['', '', '', '404', '', false]);
});

// [text, ok, shown, class]
const STATUS = [
  ['error sending request for url (https://x.tavo.invalid/a)', false, NET, 'status'],
  ['已打开 https://x.tavo.invalid/a', true, `已打开 ${ADDR}`, 'status ok'],
  ['请先选择保存目录', false, '请先选择保存目录', 'status'],
  ['', false, '', 'status'],
];

test('setStatus writes the scrubbed text to both views with its colour', async () => {
  for (const [text, ok, shown, cls] of STATUS) {
    const got = await s.page.evaluate(
      ([t, o]) => {
        setStatus(t, o);
        const a = document.getElementById('statusLine');
        const b = document.getElementById('appStatus');
        return [a.textContent, a.className, b.textContent, b.className, getComputedStyle(a).color];
      },
      [text, ok],
    );
    assert.deepEqual(got.slice(0, 4), [shown, cls, shown, cls], text);
    assert.equal(got[4], ok ? 'rgb(22, 163, 74)' : 'rgb(230, 69, 69)');
  }
});
