const FIRST_LINE = (() => { const b = window.__TAVO__; return { type: typeof b, frozen: Object.isFrozen(b), keys: b ? Object.keys(b).sort() : [], invoke: b && typeof b.invoke, listen: b && typeof b.listen }; })();
// Neither the global nor its members can be replaced by page code.
try { window.__TAVO__ = null; } catch (e) { /* strict-mode pages throw */ }
try { window.__TAVO__.invoke = null; } catch (e) { /* frozen */ }
FIRST_LINE.stillThere = typeof window.__TAVO__ === 'object' && typeof window.__TAVO__.invoke === 'function';
