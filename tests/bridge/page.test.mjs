// The page's natives: the calls that the bridge makes of the interface that the desktop layer
// injects, and the start of the bridge when the script is loaded in a page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { pageNatives } from '../../app/front/bridge.js';
import { settle } from './world.mjs';

function fakePage(answers = {}) {
  const calls = [];
  const callbacks = new Map();
  return {
    calls,
    callbacks,
    label: 'main',
    invoke(cmd, args) {
      calls.push([cmd, args]);
      return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.resolve(null);
    },
    transformCallback(fn, once) {
      const id = callbacks.size + 1;
      callbacks.set(id, { fn, once });
      return id;
    },
  };
}

test('the natives name the framework services as the desktop layer serves them', async () => {
  const page = fakePage({ 'plugin:event|listen': 41 });
  const natives = pageNatives(page, { fetch: () => 'fetched', setTimeout: () => 7, clearTimeout: () => {} });
  const heard = [];
  assert.equal(await natives.listen('session-exit', (message) => heard.push(message)), 41);
  await natives.unlisten('session-exit', 41);
  await natives.isVisible('main');
  await natives.hide('main');
  await natives.startupLinks();
  await natives.invoke('session_running', {});
  assert.deepEqual(page.calls, [
    ['plugin:event|listen', { event: 'session-exit', handler: 1 }],
    ['plugin:event|unlisten', { event: 'session-exit', eventId: 41 }],
    ['plugin:window|is_visible', { label: 'main' }],
    ['plugin:window|hide', { label: 'main' }],
    ['plugin:deep-link|get_current', {}],
    ['session_running', {}],
  ]);
  assert.equal(page.callbacks.get(1).once, false, 'a subscription lives until it is removed');
  page.callbacks.get(1).fn({ event: 'session-exit', id: 41, payload: { code: 0 } });
  assert.deepEqual(heard, [{ event: 'session-exit', id: 41, payload: { code: 0 } }]);
  assert.equal(natives.fetch('u', {}), 'fetched');
  assert.equal(natives.setTimeout(() => {}, 5), 7);
});

test('loaded in a page, the script marks the page and starts: without a link it quits at once', async () => {
  const page = fakePage({ 'plugin:deep-link|get_current': null });
  const root = { dataset: {} };
  globalThis.window = { __KORVAT__: page, fetch: () => assert.fail('no request'), setTimeout, clearTimeout };
  globalThis.document = { documentElement: root };
  try {
    await import('../../app/front/bridge.js?in-a-page');
    await settle();
  } finally {
    delete globalThis.window;
    delete globalThis.document;
  }
  assert.equal(root.dataset.bridge, 'loaded');
  assert.deepEqual(page.calls.map(([cmd]) => cmd), ['plugin:deep-link|get_current', 'session_stop', 'quit']);
});
