// The start-up link: only a korvat://dravine-bridge/<64 hex>?port=<1024..65535> link starts the
// polling; anything else shuts the bridge down at once without a request.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, NONCE } from './world.mjs';
import { END_REASONS } from '../../app/front/bridge.js';

const base = `korvat://dravine-bridge/${NONCE}`;
const withPort = (port) => `${base}?port=${port}`;

// [name, start-up links, the port the bridge polls, or null when it must shut down]
const CASES = [
  ['a valid link', [withPort(47000)], 47000],
  ['the lowest port', [withPort(1024)], 1024],
  ['the highest port', [withPort(65535)], 65535],
  ['leading zeros are still decimal digits', [withPort('01024')], 1024],
  ['the first of two port parameters', [`${base}?port=2000&port=3000`], 2000],
  ['port 1023', [withPort(1023)], null],
  ['port 65536', [withPort(65536)], null],
  ['port 0', [withPort(0)], null],
  ['no port', [base], null],
  ['an empty port', [`${base}?port=`], null],
  ['a port that is not a number', [withPort('http')], null],
  // Each of these reads as 1024 as a JavaScript number; only decimal digits count.
  ['a hexadecimal port', [withPort('0x400')], null],
  ['a port with an exponent', [withPort('1.024e3')], null],
  ['a port with a fraction', [withPort('1024.0')], null],
  ['a port with a plus sign', [withPort('%2B1024')], null],
  ['a port with a plus that reads as a blank', [withPort('+1024')], null],
  ['a port with a leading blank', [withPort('%201024')], null],
  ['a port with a trailing blank', [withPort('1024%20')], null],
  ['a nonce with upper-case letters', [`korvat://dravine-bridge/${NONCE.toUpperCase()}?port=47000`], null],
  ['a nonce of 63 characters', [`korvat://dravine-bridge/${NONCE.slice(1)}?port=47000`], null],
  ['a nonce of 65 characters', [`korvat://dravine-bridge/${NONCE}0?port=47000`], null],
  ['a nonce followed by a folder', [`korvat://dravine-bridge/${NONCE}/x?port=47000`], null],
  ['a user name', [`korvat://user@dravine-bridge/${NONCE}?port=47000`], null],
  ['a password', [`korvat://:secret@dravine-bridge/${NONCE}?port=47000`], null],
  ['a fragment', [`${withPort(47000)}#top`], null],
  ['an empty fragment', [`${withPort(47000)}#`], null],
  ['another host', [`korvat://dravine-bridges/${NONCE}?port=47000`], null],
  ['the host in capitals', [`korvat://DRAVINE-BRIDGE/${NONCE}?port=47000`], null],
  ['a port in the authority', [`korvat://dravine-bridge:47000/${NONCE}?port=47000`], null],
  ['another scheme', [`http://dravine-bridge/${NONCE}?port=47000`], null],
  ['a link that does not parse', [`korvat://dravine bridge/${NONCE}?port=47000`], null],
  ['two links', [withPort(47000), withPort(47001)], null],
  ['no link', [], null],
  ['no list', null, null],
  ['a link that is not a text', [47000], null],
];

for (const [name, links, port] of CASES) {
  test(`start-up link: ${name}`, async () => {
    const world = makeWorld({ links });
    await world.boot();
    if (port === null) {
      assert.equal(world.ended, true, 'the bridge shuts down at once');
      assert.equal(world.requests.length, 0, 'no request is sent');
      assert.deepEqual(world.calls.map((c) => c.cmd), ['session_stop', 'quit']);
      // The launcher logs why: no link, or one it cannot use; never the link itself.
      const none = !Array.isArray(links) || links.length !== 1;
      assert.deepEqual(world.invoked('quit')[0].args, { reason: none ? END_REASONS.noLink : END_REASONS.badLink });
      return;
    }
    assert.equal(world.ended, false);
    assert.equal(world.requests.length, 1);
    assert.equal(world.requests[0].url, `http://127.0.0.1:${port}/v1/korvat-bridge`);
    assert.equal(world.requests[0].init.headers['X-Dravine-Bridge'], NONCE);
    await world.bridge.shutdown();
  });
}
