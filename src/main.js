// Shared helpers: the bridge's command function, kept as `invoke`.
const BRIDGE = window.__TAVO__;
const invoke = BRIDGE ? BRIDGE.invoke : () => Promise.reject('桥接对象缺失');
const $ = (sel) => document.querySelector(sel);
