// Start view and the helpers shared with app.js (both scripts share one
// top-level scope). Every text that comes from outside is set as plain text.
'use strict';

const TAVO_BRIDGE = window.__TAVO__;

// The bridge's command function; undefined without the client.
const invoke =
  TAVO_BRIDGE && typeof TAVO_BRIDGE.invoke === 'function'
    ? (cmd, args = {}) => TAVO_BRIDGE.invoke(cmd, args)
    : undefined;

const $ = (id) => document.getElementById(id);

// Application information once loaded.
const APP = {};

let pendingUpdate = null;
let urlTipUrl = '';
let copyResetTimer = null;
let mainReady = false;

// ---------------------------------------------------------------------------
// Masking of status texts

const NET_SENTENCE = '服务器连不上，请检查网络后重试';
const FILE_NAME_RE = /\b[\w-]+\.(?:rs|json|js|css|html|exe|txt|log|toml|yaml|yml|go|py)\b/gi;
const SCHEME_RE = /https?:\/\//i;
const WEB_ADDR_RE = /https?:\/\/[^\s\u3000"'）)，,；;]*/gi;
const HOST_PORT_RE = /\b[a-z0-9-]+(?:\.[a-z0-9-]+)+:\d{1,5}\b/gi;
const IPV4_RE = /\b\d{1,3}(?:\.\d{1,3}){3}\b/g;
const DOMAIN_RE = /\b[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,24}\b/gi;
// "os error N" alone is a local file-system error, not a network one.
const NET_PHRASE_RE = /error sending request|connection refused|timed out/i;
const PATH_SIGN_RE = /(?<![\w:/])\/[A-Za-z][A-Za-z0-9_-]{2,}/;
const PATH_MASK_RE = /(?<![\w:/])\/[A-Za-z][A-Za-z0-9_-]*(?:\/[A-Za-z0-9_-]+)*/g;
const ADDR_HIDDEN = '（地址已隐藏）';
const PATH_HIDDEN = '（接口已隐藏）';

function asText(v) {
  return v === null || v === undefined ? '' : String(v);
}

function looksTechnicalStatus(text) {
  const s = asText(text).replace(FILE_NAME_RE, ' ');
  const test = (re) => {
    re.lastIndex = 0;
    return re.test(s);
  };
  return (
    test(SCHEME_RE) ||
    test(HOST_PORT_RE) ||
    test(IPV4_RE) ||
    test(DOMAIN_RE) ||
    test(NET_PHRASE_RE) ||
    test(PATH_SIGN_RE)
  );
}

function maskAddresses(text) {
  const kept = [];
  let s = asText(text).replace(FILE_NAME_RE, (m) => {
    kept.push(m);
    return `\0SRC${kept.length - 1}\0`;
  });
  s = s
    .replace(WEB_ADDR_RE, ADDR_HIDDEN)
    .replace(HOST_PORT_RE, ADDR_HIDDEN)
    .replace(DOMAIN_RE, ADDR_HIDDEN)
    .replace(IPV4_RE, ADDR_HIDDEN)
    .replace(PATH_MASK_RE, PATH_HIDDEN);
  return s.replace(/\0SRC(\d+)\0/g, (m, i) => (kept[Number(i)] !== undefined ? kept[Number(i)] : m));
}

function scrubStatus(text, collapse) {
  const s = asText(text);
  if (!s) return '';
  if (collapse && looksTechnicalStatus(s)) return NET_SENTENCE;
  return maskAddresses(s);
}

// ---------------------------------------------------------------------------
// Small helpers

// Text of a rejected command or a thrown error.
function errText(e) {
  if (e instanceof Error) return e.message;
  return asText(e);
}

// A field of an answer as text; objects and lists count as missing.
function field(obj, key) {
  if (!obj || typeof obj !== 'object') return '';
  const v = obj[key];
  return v !== null && typeof v === 'object' ? '' : asText(v);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function setStatus(text, ok = false) {
  const shown = scrubStatus(text, !ok);
  for (const el of [$('statusLine'), $('appStatus')]) {
    if (!el) continue;
    el.textContent = shown;
    el.className = ok ? 'status ok' : 'status';
  }
}

function switchView(name) {
  for (const v of document.querySelectorAll('#startView .view')) v.hidden = v.id !== `view-${name}`;
  for (const b of document.querySelectorAll('#startView .nav-item')) {
    b.classList.toggle('active', b.dataset.view === name);
  }
  setStatus('');
  hideUrlTip();
}

function fireAndForget(cmd, args) {
  try {
    const p = invoke(cmd, args);
    if (p && typeof p.then === 'function') p.then(null, () => {});
  } catch (_) {
    // A refused shortcut only means there is no desktop icon.
  }
}

// ---------------------------------------------------------------------------
// Help link and address tip

function showUrlTip(url) {
  const u = asText(url).trim();
  if (!u) return;
  urlTipUrl = u;
  $('urlTipText').textContent = u;
  $('btnCopyUrl').textContent = '点击复制';
  $('urlTip').hidden = false;
}

function hideUrlTip() {
  urlTipUrl = '';
  $('urlTip').hidden = true;
}

function copyTextToClipboard(text) {
  const t = asText(text);
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(t);
  }
  return new Promise((resolve, reject) => {
    const ta = document.createElement('textarea');
    ta.value = t;
    ta.setAttribute('readonly', '');
    ta.className = 'copy-area';
    document.body.appendChild(ta);
    try {
      ta.select();
      if (document.execCommand('copy')) resolve();
      else reject(new Error('copy refused'));
    } catch (e) {
      reject(e);
    } finally {
      ta.remove();
    }
  });
}

async function copyUrl() {
  if (!urlTipUrl) return;
  const btn = $('btnCopyUrl');
  clearTimeout(copyResetTimer);
  let ok = true;
  try {
    await copyTextToClipboard(urlTipUrl);
  } catch (_) {
    ok = false;
  }
  btn.textContent = ok ? '已复制 ✓' : '复制失败，请手动选中';
  clearTimeout(copyResetTimer);
  copyResetTimer = setTimeout(() => {
    btn.textContent = '点击复制';
  }, 2000);
}

async function openHelp() {
  const url = field(APP, 'help_url').trim();
  if (!url) {
    switchView('help');
    setStatus('使用教程地址未内置（需在客户端里配置 help_url_base 后重新编译）');
    return;
  }
  try {
    await invoke('open_external', { url });
    showUrlTip(url);
    setStatus('已用默认浏览器打开使用教程，未弹出可复制下方地址', true);
  } catch (_) {
    switchView('help');
    showUrlTip(url);
    setStatus('打不开使用教程，已显示内置说明，可复制下方地址到浏览器打开');
  }
}

// ---------------------------------------------------------------------------
// Documents dialog

async function openDoc(kind) {
  let doc;
  try {
    doc = await invoke('legal_text', { kind });
  } catch (e) {
    setStatus(errText(e));
    return;
  }
  $('docTitle').textContent = field(doc, 'title');
  const text = $('docText');
  text.textContent = field(doc, 'text');
  $('docMask').hidden = false;
  text.scrollTop = 0;
}

function closeDoc() {
  $('docMask').hidden = true;
}

// ---------------------------------------------------------------------------
// Logo and software name

function loadBrandLogo() {
  return invoke('load_logo', {}).then(
    (ans) => {
      console.warn('Logo 来源：', field(ans, 'from'));
      const url = field(ans, 'data_url');
      if (!url) return;
      if (!/^data:image\//i.test(url)) {
        console.warn('加载 Logo 失败：', '不是图片数据');
        return;
      }
      const img = $('brandLogo');
      // The built-in logo stays until the loaded one has really loaded.
      img.addEventListener(
        'load',
        () => {
          img.hidden = false;
          $('brandLogoFallback').setAttribute('hidden', '');
          $('brandName').setAttribute('hidden', '');
        },
        { once: true },
      );
      img.addEventListener('error', () => console.warn('加载 Logo 失败：', '图片无法显示'), { once: true });
      img.src = url;
    },
    (e) => console.warn('加载 Logo 失败：', errText(e)),
  );
}

async function refreshSoftName() {
  let ans;
  try {
    ans = await invoke('soft_info', {});
  } catch (e) {
    console.warn('取软件名失败：', errText(e));
    return;
  }
  const error = field(ans, 'error');
  if (error) console.warn('软件名：', error);
  const name = field(ans, 'soft_name') || field(APP, 'soft_name');
  if (!name) return;
  $('softName').textContent = name;
  document.title = name;
  fireAndForget('create_desktop_shortcut', { name });
}

// ---------------------------------------------------------------------------
// Changelog and update prompt

function lineDiv(cls, text) {
  const d = document.createElement('div');
  if (cls) d.className = cls;
  d.textContent = text;
  return d;
}

function entriesOf(ans) {
  return isObject(ans) && Array.isArray(ans.entries) ? ans.entries.filter(isObject) : [];
}

function itemsOf(entry) {
  return Array.isArray(entry && entry.items) ? entry.items : [];
}

function appendEntry(body, ver, items) {
  body.appendChild(lineDiv('ver', asText(ver) || '—'));
  for (const it of Array.isArray(items) ? items : []) body.appendChild(lineDiv('item', maskAddresses(it)));
}

function renderChangelog(ans) {
  const body = $('changelogBody');
  body.replaceChildren();
  const entries = entriesOf(ans);
  for (const e of entries) appendEntry(body, field(e, 'ver'), itemsOf(e));
  if (!entries.length) body.appendChild(lineDiv('changelog-dim', '暂无更新日志'));
  const error = field(ans, 'error');
  if (error) body.appendChild(lineDiv('changelog-err', `（更新日志读取失败：${scrubStatus(error, true)}）`));
}

async function refreshChangelog() {
  let ans;
  try {
    ans = await invoke('fetch_changelog', {});
  } catch (e) {
    renderChangelog({ entries: [], error: errText(e) });
    return;
  }
  renderChangelog(ans);
  const cur = field(ans, 'current_version');
  $('verInfo').textContent = field(ans, 'error')
    ? `当前版本：${cur}`
    : `当前版本：${cur}\u3000主程序最新版：${field(ans, 'latest_version')}`;
  if (isObject(ans) && ans.has_update === true) {
    pendingUpdate = ans;
    showUpdatePrompt(ans);
  }
}

function showUpdatePrompt(ans) {
  const latest = field(ans, 'latest_version');
  $('updVer').textContent = `主程序最新版 ${latest}（本机客户端 ${field(ans, 'current_version')}）`;
  const entries = entriesOf(ans);
  const entry = entries.find((e) => field(e, 'ver') === latest) || entries[0];
  const notes = $('updNotes');
  notes.replaceChildren(...itemsOf(entry).map((it) => lineDiv('', maskAddresses(it))));
  setModalStatus('');
  $('updYes').disabled = false;
  $('updNo').textContent = '暂不升级';
  $('updMask').hidden = false;
}

function hideUpdatePrompt() {
  $('updMask').hidden = true;
}

function setModalStatus(text, isError = false) {
  $('updStatus').textContent = text ? scrubStatus(text, isError) : '';
}

async function doUpgrade() {
  const upd = pendingUpdate;
  if (!upd) return;
  const url = field(upd, 'download_url').trim();
  if (!url) {
    setModalStatus('更新日志里没有填写「下载地址」，无法自动升级。请到官网手动下载。', true);
    return;
  }
  $('updYes').disabled = true;
  $('updNo').textContent = '关闭';
  setModalStatus('正在下载最新版，请稍候…');
  try {
    const path = asText(await invoke('download_update', { url, version: field(upd, 'latest_version') }));
    const name = path.split(/[\\/]/).pop() || '最新版';
    setModalStatus(`下载完成：${name}\n正在启动新版…`);
    await invoke('launch_file', { path });
    setModalStatus(`新版已启动，可以关闭本窗口了。文件：${name}\n（如果新版没起来，到程序所在目录里双击它即可）`);
  } catch (_) {
    // The native error may name the download address: not shown.
    setModalStatus('升级失败，请稍后重试或到官网手动下载。', true);
    $('updYes').disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Status bar

async function refreshNetInfo() {
  let ans;
  try {
    ans = await invoke('net_info', {});
  } catch (e) {
    $('ipInfo').textContent = 'ip：未知';
    $('useInfo').textContent = '此IP第 0 次使用';
    console.warn('取网络信息失败：', errText(e));
    return;
  }
  const ip = field(ans, 'ip');
  $('ipInfo').textContent = `ip：${ip || '未知'}`;
  $('useInfo').textContent = `此IP第 ${field(ans, 'visit_count') || '0'} 次使用`;
  const error = field(ans, 'error');
  if (error) console.warn('网络信息：', error);
}

// ---------------------------------------------------------------------------
// Start-up

function enterMain() {
  if (!mainReady) return;
  try {
    AppView.enter();
  } catch (e) {
    console.warn('进入主界面失败：', errText(e));
  }
}

function bindEvents() {
  for (const b of document.querySelectorAll('#startView .nav-item')) {
    b.addEventListener('click', () => (b.dataset.view === 'help' ? openHelp() : switchView(b.dataset.view)));
  }
  for (const a of document.querySelectorAll('[data-doc]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      openDoc(a.dataset.doc);
    });
  }
  $('btnCopyUrl').addEventListener('click', copyUrl);
  $('btnEnter').addEventListener('click', enterMain);
  $('docClose').addEventListener('click', closeDoc);
  $('docMask').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeDoc();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('docMask').hidden) closeDoc();
  });
  $('updYes').addEventListener('click', doUpgrade);
  $('updNo').addEventListener('click', hideUpdatePrompt);
}

function bootFailure(text) {
  const p = document.createElement('p');
  p.className = 'boot-error';
  p.textContent = text;
  document.body.appendChild(p);
}

async function boot() {
  if (typeof invoke !== 'function') {
    bootFailure('未检测到客户端运行环境。请用客户端程序启动，不要直接用浏览器打开本页面。');
    return;
  }
  try {
    const info = await invoke('app_info', {});
    if (isObject(info)) Object.assign(APP, info);
  } catch (e) {
    bootFailure(`初始化失败，请关闭后重试。（${errText(e)}）`);
    return;
  }
  const name = field(APP, 'soft_name');
  $('softName').textContent = name || '软件';
  $('verInfo').textContent = `当前版本：${field(APP, 'version')}`;
  const where = field(APP, 'exe_dir') || field(APP, 'exe_path');
  $('pathInfo').textContent = where;
  $('pathInfo').title = where;
  if (name) document.title = name;

  loadBrandLogo();
  bindEvents();
  try {
    await AppView.init();
  } catch (e) {
    console.warn('主界面初始化失败：', errText(e));
  }
  mainReady = true;
  $('btnEnter').disabled = false;

  refreshSoftName();
  refreshChangelog();
  setTimeout(refreshNetInfo, 2000);
}

// Page-wide guards, independent of start-up: no context menu, no print or
// save page.
document.addEventListener('contextmenu', (e) => e.preventDefault());
document.addEventListener('keydown', (e) => {
  const k = asText(e.key).toLowerCase();
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (k === 'p' || k === 's')) e.preventDefault();
});

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
