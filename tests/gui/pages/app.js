// Runs every check and reports what it saw; the test decides.
const T = window.__TAVO__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI });
});

async function settle(p) {
  try {
    const value = await p;
    return { outcome: 'resolved', value };
  } catch (e) {
    return { outcome: 'rejected', type: typeof e, error: e };
  }
}

// Posts message text to the native side as it is, bypassing the bridge's own
// JSON.stringify.
function postRaw(text) {
  return window.webkit.messageHandlers.tavo.postMessage(text).then((answer) => {
    const a = JSON.parse(answer);
    if (a.ok) return a.value;
    throw a.error;
  });
}

function nested(levels) {
  let v = 1;
  for (let i = 0; i < levels; i++) v = [v];
  return v;
}

async function invokes() {
  const cases = {
    echoTask: () => T.invoke('h_echo', { value: { list: [1, '岚栖馆', null, true], n: 2.5 } }),
    failText: () => T.invoke('h_fail', { text: '下载失败："x"</script>' }),
    unknown: () => T.invoke('no_such_command', {}),
    missingArgs: () => T.invoke('h_fail'),
    badArgs: () => T.invoke('h_fail', { text: 7 }),
    unserialisable: () => T.invoke('h_echo', { value: { big: 1n } }),
    deepRaw: () => postRaw('{"cmd":"h_echo","args":{"value":' + '['.repeat(50000) + ']'.repeat(50000) + '}}'),
    afterDeep: () => T.invoke('h_echo', { value: 'still here' }),
    withinLimit: () => T.invoke('h_echo', { value: nested(100) }),
    loneSurrogates: () => T.invoke('h_echo', { value: 'a\ud800b\udc00c\ud83d\ude00d\\ud800' }),
  };
  const out = {};
  for (const [name, run] of Object.entries(cases)) out[name] = await settle(run());
  return out;
}

function loadImage(src) {
  return new Promise((resolve) => {
    const img = new Image();
    const timer = setTimeout(() => resolve('timeout'), 5000);
    img.onload = () => { clearTimeout(timer); resolve('load:' + img.naturalWidth); };
    img.onerror = () => { clearTimeout(timer); resolve('error'); };
    img.src = src;
    document.body.appendChild(img);
  });
}

async function policy(port) {
  const base = 'http://127.0.0.1:' + port;
  const pixel = 'data:image/png;base64,' +
    'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const remoteImage = await loadImage(base + '/remote.png');
  const dataImage = await loadImage(pixel);
  const fetchResult = await settle(fetch(base + '/fetch').then((r) => r.status));
  return {
    remoteImage,
    dataImage,
    fetch: fetchResult.outcome,
    inlineScriptRan: window.inlineScriptRan === true,
  };
}

async function events(tricky) {
  const perThread = 250;
  const got = [];
  let removedCalls = 0;
  await T.listen('h-burst', (e) => got.push(e));
  const unlisten = await T.listen('h-burst', () => { removedCalls++; });
  unlisten();
  await T.invoke('h_burst', { perThread });
  for (let waited = 0; got.length < 4 * perThread && waited < 30000; waited += 50) await sleep(50);

  const nextI = [0, 0, 0, 0];
  let inOrder = true;
  let badPayloads = 0;
  let badNames = 0;
  got.forEach((e, k) => {
    const p = e.payload;
    if (e.event !== 'h-burst') badNames++;
    if (p.seq !== k || p.i !== nextI[p.t]) inOrder = false;
    nextI[p.t] = p.i + 1;
    if (p.s !== tricky) badPayloads++;
  });
  return { count: got.length, inOrder, badPayloads, badNames, removedCalls, perThread: nextI };
}

async function navigation(port) {
  const base = 'http://127.0.0.1:' + port;
  const popup = window.open(base + '/popup');
  location.href = base + '/navigate';
  await sleep(1500);
  return { popupIsNull: popup === null, stayed: location.href };
}

(async () => {
  const report = { firstLine: FIRST_LINE, errors: [] };
  window.addEventListener('error', (e) => report.errors.push(String(e.message)));
  try {
    const cfg = await T.invoke('h_config');
    report.jsText = '岚栖馆';
    report.invokes = await invokes();
    report.events = await events(cfg.tricky);
    report.policy = await policy(cfg.port);
    report.navigation = await navigation(cfg.port);
  } catch (e) {
    report.errors.push('runner: ' + String(e && e.message !== undefined ? e.message : e));
  }
  report.violations = violations;
  await T.invoke('h_report', { report });
})();
