// Page-test harness: the embedded pages in headless Chromium with a fake
// native bridge.
//
// What it does
//   - serves the folder src/ on a loopback HTTP server (127.0.0.1, a free
//     port), every answer carrying the content-security policy the program
//     sends with its pages (read from platform/gui/page_server.cpp; the
//     document's policy adds the two scripts' hashes as the window does);
//   - starts Debian's Chromium (/usr/bin/chromium) headless through
//     playwright-core, once per test file;
//   - opens index.html in a fresh browser context with a fake, frozen
//     `window.__TAVO__` installed before the page's own scripts run: its
//     `invoke(cmd, args)` is answered by the test (in node), its
//     `listen(event, handler)` registers handlers that the test triggers with
//     `emit`;
//   - installs the test clock (page.clock) paused, so timers fire only when a
//     test moves time on (`session.clock.runFor(ms)`);
//   - collects every fault of the page: uncaught errors, console.error,
//     content-security-policy violations and any request that leaves the
//     loopback server. `session.close()` fails the test when there was one.
//
// Use (node's built-in runner, one browser per file):
//
//   import { test, before, after } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { Harness, bootAnswers, refuse, deferred } from './harness.mjs';
//
//   const h = new Harness();
//   before(() => h.start());
//   after(() => h.stop());
//
//   test('something', async () => {
//     const s = await h.open({ answers: bootAnswers({ net_info: refuse('x') }) });
//     await s.settle();                       // let pending calls finish
//     assert.deepEqual(s.names().slice(0, 1), ['app_info']);
//     await s.page.click('#btnTheme');
//     await s.clock.runFor(250);              // debounce timers etc.
//     s.emit('dl-log', { channel: 'bd', level: 'info', text: 'x' });
//     await s.close();                        // throws on any page fault
//   });
//
// Answers (`answers` option, an object keyed by command name):
//   - a plain value: the command resolves with it (a fresh copy each call);
//   - refuse('text'): the command rejects with that text;
//   - a function (args, session) => value | Promise: its value answers; a
//     thrown or rejected string/Error/refuse() rejects with its text. Return
//     a `deferred().promise` to hold the answer until the test resolves it.
//   A command without an answer rejects with "Command NAME not found", as the
//   native router does. `bootAnswers(overrides)` gives plausible answers for
//   every command the page sends while it starts.
//
// Session members: page, calls (every {cmd, args} in order), names(),
// callsOf(cmd), waitForCall(cmd, n), emit(event, payload), listened (event
// names subscribed), warnings (console.warn texts), problems, settle(),
// until(pageFn, arg), waitForWarning(prefix), text(selector), clock (page.clock),
// close({ allowProblems }).
//
// Options of open(): answers; bridge (false: no window.__TAVO__ at all);
// clock (false: real timers); path (default "/index.html"); files (an object
// mapping a page path such as "/app.js" to the text served in its place);
// beforeGoto(page).

import crypto from 'node:crypto';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// Bound of every wait for the page: what takes milliseconds when idle can take
// seconds on a loaded machine.
export const WAIT_MS = 30000;
export const SRC_DIR = path.resolve(HERE, '../../src');

// The policy the window sends with the pages, read from its source so the two
// cannot drift apart; the document's also allows the two scripts by hash.
function readBasePolicy() {
  const src = fs.readFileSync(path.resolve(HERE, '../../platform/gui/page_server.cpp'), 'utf8');
  const m = /kBasePolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(src);
  if (!m) throw new Error('page policy not found in platform/gui/page_server.cpp');
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join('');
}
export const BASE_POLICY = readBasePolicy();

function scriptHash(text) {
  return `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;
}

// `files` replaces served pages, so the hashes follow what is really served.
function policyFor(pathname, files = {}) {
  if (pathname !== '/index.html' && pathname !== '/') return BASE_POLICY;
  const body = (name) => files[name] ?? fs.readFileSync(path.join(SRC_DIR, name.slice(1)));
  return `${BASE_POLICY}; script-src 'self' ${scriptHash(body('/main.js'))} ${scriptHash(body('/app.js'))}`;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-dev-shm-usage',
];

// A 1 x 1 PNG as a data URL, for logos and previews.
export const TINY_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

export class Refusal {
  constructor(text) {
    this.text = String(text);
  }
}
// An answer that makes the command reject with `text`.
export function refuse(text) {
  return new Refusal(text);
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const CHANNELS = [
  { id: 'shanhu', name: '山湖', keyword: true, proxy: false },
  { id: 'so36img', name: '360图片', keyword: true, proxy: false },
  { id: 'bd', name: '百度', keyword: true, proxy: false },
  { id: 'by', name: '必应', keyword: true, proxy: false },
  { id: 'sg', name: '搜狗', keyword: true, proxy: false },
  { id: 'wp36', name: '360壁纸', keyword: true, proxy: false },
  { id: 'wh', name: 'Wallhaven', keyword: true, proxy: true },
  { id: 'wm', name: '维基共享', keyword: true, proxy: false },
  { id: 'gg', name: 'Google', keyword: true, proxy: true },
  { id: 'bydaily', name: '每日精选', keyword: false, proxy: false },
];

// Sets a control's value the way a committed edit does.
export async function commit(s, id, value) {
  await s.page.evaluate(
    ([i, v]) => {
      const el = document.getElementById(i);
      if (el.type === 'checkbox') el.checked = v;
      else el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [id, value],
  );
}

// The channel list as the native side answers it: display order, daily
// picks last.
export const LISTED = [
  { id: 'shanhu', name: '山湖', keyword: true, proxy: false },
  { id: 'bd', name: '百度', keyword: true, proxy: false },
  { id: 'by', name: '必应', keyword: true, proxy: false },
  { id: 'sg', name: '搜狗', keyword: true, proxy: false },
  { id: 'so36img', name: '360图片', keyword: true, proxy: false },
  { id: 'wp36', name: '360壁纸', keyword: true, proxy: false },
  { id: 'wh', name: 'Wallhaven', keyword: true, proxy: true },
  { id: 'wm', name: '维基共享', keyword: true, proxy: false },
  { id: 'gg', name: 'Google', keyword: true, proxy: true },
  { id: 'bydaily', name: 'by每日', keyword: false, proxy: false },
];

// Plausible answers for everything the page asks while it starts.
export function bootAnswers(overrides = {}) {
  return {
    app_info: {
      exe_dir: '/opt/tavo',
      exe_path: '/opt/tavo/tavo-image-downloader',
      help_url: 'https://help.tavo.invalid/velmo.html',
      latest_version: '5.5',
      soft_id: 'velmo',
      soft_name: '',
      version: '5.5',
    },
    soft_info: { error: '', from: 'server', soft_id: 'velmo', soft_name: '塔沃图片下载器' },
    fetch_changelog: {
      current_version: '5.5',
      download_url: '',
      entries: [{ ver: '5.5', items: ['首个版本'] }],
      error: '',
      has_update: false,
      latest_version: '5.5',
    },
    net_info: { error: '', ip: '203.0.113.7', visit_count: 3 },
    load_logo: { data_url: TINY_PNG, from: 'cache' },
    create_desktop_shortcut: null,
    list_channels: CHANNELS,
    appcfg_load: {
      save_dir: '/home/user/Pictures/塔沃图片',
      max_per_kw: 20,
      concurrency: 3,
      interval_ms: 100,
      page_size: 20,
      preview: true,
      tweak: false,
      theme: 'light',
      sidebar_collapsed: false,
      random_kw_count: 300,
      proxy_url: '',
      google_api_key: '',
      google_cx: '',
      channels: {},
    },
    appcfg_save: null,
    ...overrides,
  };
}

function errorText(e) {
  if (e instanceof Refusal) return e.text;
  if (e instanceof Error) return e.message;
  return String(e);
}

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(SRC_DIR, rel);
    if (!file.startsWith(SRC_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Security-Policy': BASE_POLICY });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': policyFor(url.pathname),
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Installed before every document's own scripts.
function fakeBridge(withBridge) {
  const report = (text) => window.__tavoFakeProblem(text);
  document.addEventListener('securitypolicyviolation', (e) => {
    report(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
  if (!withBridge) return;
  const handlers = new Map();
  let next = 1;
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return window.__tavoFakeInvoke(String(cmd), args === undefined ? {} : args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    listen(event, handler) {
      const id = next++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      window.__tavoFakeListen(event);
      return Promise.resolve(() => handlers.get(event).delete(id));
    },
  });
  Object.defineProperty(window, '__TAVO__', { value: bridge, writable: false, configurable: false });
  // Test side: deliver an event the way the window does.
  Object.defineProperty(window, '__tavoFakeEmit', {
    value(event, payload) {
      for (const h of [...(handlers.get(event) || new Map()).values()]) {
        try {
          h({ event, payload });
        } catch (err) {
          // As the window does: the error surfaces as an uncaught one.
          queueMicrotask(() => {
            throw err;
          });
        }
      }
    },
  });
}

export class Harness {
  async start() {
    this.server = await startServer();
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.browser = await chromium.launch({
      executablePath: process.env.TAVO_CHROMIUM || '/usr/bin/chromium',
      args: CHROMIUM_ARGS,
      headless: true,
    });
  }

  async stop() {
    await this.browser?.close();
    await new Promise((r) => (this.server ? this.server.close(r) : r()));
  }

  async open(options = {}) {
    const s = new Session(this, options);
    await s.init();
    return s;
  }
}

class Session {
  constructor(h, { answers = bootAnswers(), bridge = true, clock = true, path: p = '/index.html', files = {}, beforeGoto } = {}) {
    this.files = files;
    this.h = h;
    this.answers = answers;
    this.bridge = bridge;
    this.useClock = clock;
    this.path = p;
    this.beforeGoto = beforeGoto;
    this.calls = [];
    this.listened = [];
    this.warnings = [];
    this.problems = [];
    this.pending = 0;
    this.waiters = [];
  }

  async init() {
    this.context = await this.h.browser.newContext({ viewport: { width: 1100, height: 720 } });
    await this.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: this.h.origin });
    const page = await this.context.newPage();
    this.page = page;
    this.clock = page.clock;
    page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') this.problems.push(`console.error: ${m.text()}`);
      if (m.type() === 'warning') this.warnings.push(m.text());
    });
    // Nothing but the loopback server may be reached.
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(this.h.origin + '/')) {
        const own = this.files[new URL(url).pathname];
        if (own === undefined) return route.continue();
        return route.fulfill({
          status: 200,
          headers: {
            'Content-Security-Policy': policyFor(new URL(url).pathname, this.files),
            'Content-Type': TYPES[path.extname(new URL(url).pathname)],
          },
          body: own,
        });
      }
      if (url.startsWith('data:')) return route.continue();
      this.problems.push(`request off the page's origin: ${url}`);
      return route.abort();
    });
    await page.exposeFunction('__tavoFakeProblem', (text) => this.problems.push(text));
    await page.exposeFunction('__tavoFakeListen', (event) => this.listened.push(event));
    await page.exposeFunction('__tavoFakeInvoke', (cmd, args) => this.answer(cmd, args));
    await page.addInitScript(fakeBridge, this.bridge);
    if (this.useClock) {
      await page.clock.install({ time: new Date('2025-01-01T08:00:00Z') });
      // Far enough ahead that a slow machine has not run past it since the install.
      await page.clock.pauseAt(new Date('2025-01-01T08:10:00Z'));
    }
    if (this.beforeGoto) await this.beforeGoto(page);
    await page.goto(this.h.origin + this.path);
  }

  async answer(cmd, args) {
    this.calls.push({ cmd, args: args === undefined ? null : args });
    this.waiters = this.waiters.filter((w) => !w.check());
    this.pending++;
    try {
      let a = Object.prototype.hasOwnProperty.call(this.answers, cmd)
        ? this.answers[cmd]
        : refuse(`Command ${cmd} not found`);
      if (typeof a === 'function') a = await a(args, this);
      if (a instanceof Refusal) return { ok: false, error: a.text };
      return { ok: true, value: a === undefined ? null : structuredClone(a) };
    } catch (e) {
      return { ok: false, error: errorText(e) };
    } finally {
      this.pending--;
    }
  }

  names() {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // Resolves once `cmd` has been sent `n` times (WAIT_MS at most).
  waitForCall(cmd, n = 1) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          if (this.callsOf(cmd).length < n) return false;
          clearTimeout(w.timer);
          resolve(this.callsOf(cmd)[n - 1]);
          return true;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => reject(new Error(`no call of ${cmd} (x${n}); calls: ${this.names()}`)), WAIT_MS);
      this.waiters.push(w);
    });
  }

  // Lets the page run until no call is pending and no new one comes: every
  // round trip gives the page a task in which its queued promise work runs.
  async settle() {
    let stable = 0;
    let seen = -1;
    for (let i = 0; i < 400 && stable < 3; i++) {
      await this.page.evaluate(() => 0);
      if (this.pending === 0 && this.calls.length === seen) stable++;
      else stable = 0;
      seen = this.calls.length;
      if (this.pending) await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Polls `pageFn(arg)` in the page until it returns a truthy value (WAIT_MS
  // at most), for what the page finishes on its own, such as decoding an image.
  async until(pageFn, arg) {
    const end = Date.now() + WAIT_MS;
    for (;;) {
      const v = await this.page.evaluate(pageFn, arg);
      if (v) return v;
      if (Date.now() > end) throw new Error(`page never reached: ${pageFn}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Resolves once a console.warn text starting with `prefix` came (WAIT_MS at most).
  async waitForWarning(prefix) {
    const end = Date.now() + WAIT_MS;
    while (!this.warnings.some((w) => w.startsWith(prefix))) {
      if (Date.now() > end) throw new Error(`no warning "${prefix}"; got: ${this.warnings.join(' | ')}`);
      await this.page.evaluate(() => 0);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__tavoFakeEmit(e, p), [event, payload]);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  async close({ allowProblems = false } = {}) {
    await this.context.close();
    if (!allowProblems && this.problems.length) {
      throw new Error(`the page had faults:\n  ${this.problems.join('\n  ')}`);
    }
  }
}
