// The exchange with the host: requests, acknowledgements, the event queue, the memory of command
// ids, the loss of the host and the shutdown.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, deferred, settle, ENDPOINT, NONCE } from './world.mjs';
import { END_REASONS } from '../../app/front/bridge.js';

const shutDownAsExpected = (world) => {
  assert.equal(world.ended, true, 'the bridge has ended');
  const tail = world.log.filter((entry) => !entry.startsWith('isVisible') && !entry.startsWith('fetch'));
  const from = tail.indexOf('invoke session_stop');
  assert.notEqual(from, -1, 'session_stop is invoked');
  assert.equal(tail[tail.length - 1], 'invoke quit', 'quit is the last call');
};

test('the first request carries only the ready event, posted as the host expects', async () => {
  const world = makeWorld();
  await world.boot();
  assert.equal(world.requests.length, 1);
  const [request] = world.requests;
  assert.equal(request.url, ENDPOINT);
  assert.equal(request.init.method, 'POST');
  assert.deepEqual(request.init.headers, { 'Content-Type': 'application/json', 'X-Dravine-Bridge': NONCE });
  assert.equal(request.init.cache, 'no-store');
  assert.equal(request.init.redirect, 'error');
  assert.equal(request.init.body, '{"schema":1,"events":[{"sequence":1,"kind":"ready","schema":1}]}');
  await world.bridge.shutdown();
});

// [name, reply body to the first request, whether the bridge shuts down, events in the next request]
const ACKS = [
  ['ack 0 drops nothing', { ack: 0 }, false, [1]],
  ['an ack of the last number empties the queue', { ack: 1 }, false, []],
  ['an ack with a null command', { ack: 1, command: null }, false, []],
  ['an ack above the last number', { ack: 5 }, true],
  ['an ack given as a text', { ack: '1' }, true],
  ['no ack', { command: null }, true],
  ['a negative ack', { ack: -1 }, true],
  ['a fractional ack', { ack: 0.5 }, true],
  ['a null ack', { ack: null }, true],
  ['a reply that is a list', [1], true],
];

for (const [name, body, shutsDown, next] of ACKS) {
  test(`acknowledgement: ${name}`, async () => {
    let first = true;
    const world = makeWorld({
      host: () => {
        const reply = first ? { status: 200, json: body } : { status: 200, json: { ack: 0 } };
        first = false;
        return reply;
      },
    });
    await world.boot();
    if (shutsDown) {
      shutDownAsExpected(world);
      assert.equal(world.requests.length, 1, 'no retry');
      return;
    }
    await world.clock.advance(24);
    assert.equal(world.requests.length, 1, 'the next poll waits 25 ms');
    await world.clock.advance(1);
    assert.equal(world.requests.length, 2);
    assert.deepEqual(world.requests[1].body.events.map((e) => e.sequence), next);
    await world.bridge.shutdown();
  });
}

// A poll that fails keeps the whole queue and tries again 250 ms later.
const FAILED_POLLS = [
  ['status 404', { status: 404, json: { ack: 1 } }],
  ['status 500', { status: 500, json: { ack: 1 } }],
  ['status 302', { status: 302, json: { ack: 1 } }],
  ['a body that is not JSON', { status: 200, text: '<html>' }],
  ['a JSON null body', { status: 200, text: 'null' }],
  ['an empty body', { status: 200, text: '' }],
  ['no connection', new TypeError('fetch failed')],
];

for (const [name, reply] of FAILED_POLLS) {
  test(`failed poll: ${name}`, async () => {
    let first = true;
    const world = makeWorld({
      host: () => {
        const answer = first ? reply : { status: 200, json: { ack: 0 } };
        first = false;
        return answer;
      },
    });
    await world.boot();
    await world.clock.advance(249);
    assert.equal(world.requests.length, 1);
    await world.clock.advance(1);
    assert.equal(world.requests.length, 2, 'the retry follows 250 ms after the failure');
    assert.deepEqual(world.requests[1].body.events.map((e) => e.sequence), [1]);
    assert.equal(world.ended, false);
    await world.bridge.shutdown();
  });
}

test('an event queued while a request is under way stays unless the ack covers it', async () => {
  const running = deferred();
  const held = deferred();
  let polls = 0;
  const world = makeWorld({
    commands: { session_running: () => running.promise },
    host: () => {
      polls += 1;
      if (polls === 1) return { status: 200, json: { ack: 1, command: { id: 1, action: 'running' } } };
      if (polls === 2) return held.promise.then(() => ({ status: 200, json: { ack: 1 } }));
      return { status: 200, json: { ack: polls === 3 ? 1 : 2 } };
    },
  });
  await world.boot();
  await world.clock.advance(25);
  assert.deepEqual(world.requests[1].body.events, [], 'ready was acknowledged');
  running.resolve(true); // the reply is queued while the second request is held
  await settle();
  held.resolve();
  await world.clock.advance(25);
  const reply = { sequence: 2, kind: 'reply', id: 1, ok: true, result: true };
  assert.deepEqual(world.requests[2].body.events, [reply], 'ack 1 did not cover it');
  await world.clock.advance(25);
  assert.deepEqual(world.requests[3].body.events, [reply], 'an ack of 1 again keeps it');
  await world.clock.advance(25);
  assert.deepEqual(world.requests[4].body.events, [], 'ack 2 dropped it');
  await world.bridge.shutdown();
});

test('a repeated command id runs once; after 32 other ids it is forgotten and runs again', async () => {
  const world = makeWorld();
  await world.boot();
  await world.command({ id: 'x', action: 'running' });
  await world.command({ id: 'x', action: 'running' });
  assert.equal(world.invoked('session_running').length, 1);
  assert.equal(world.replies().length, 1, 'answered once');
  for (let i = 0; i < 31; i += 1) await world.command({ id: i, action: 'running' });
  await world.command({ id: 'x', action: 'running' });
  assert.equal(world.invoked('session_running').length, 32, 'still remembered after 31 other ids');
  await world.command({ id: 31, action: 'running' });
  await world.command({ id: 'x', action: 'running' });
  assert.equal(world.invoked('session_running').length, 34, 'forgotten after 32 other ids');
  await world.bridge.shutdown();
});

test('ids are compared by value and type', async () => {
  const world = makeWorld();
  await world.boot();
  for (const id of [7, '7', 7, { n: 1 }, { n: 1 }, null, null]) await world.command({ id, action: 'running' });
  assert.deepEqual(world.replies().map((r) => r.id), [7, '7', { n: 1 }, null]);
  await world.bridge.shutdown();
});

test('a failed command is not run again when the host repeats it', async () => {
  const world = makeWorld({ commands: { session_running: () => { throw 'no'; } } });
  await world.boot();
  await world.command({ id: 9, action: 'running' });
  await world.command({ id: 9, action: 'running' });
  assert.equal(world.invoked('session_running').length, 1);
  assert.deepEqual(world.replies(), [{ sequence: 2, kind: 'reply', id: 9, ok: false, error: 'no' }]);
  await world.bridge.shutdown();
});

test('polling goes on while a slow command runs', async () => {
  const slow = deferred();
  const world = makeWorld({ commands: { session_running: () => slow.promise } });
  await world.boot();
  await world.command({ id: 1, action: 'running' });
  const before = world.requests.length;
  await world.clock.advance(500);
  assert.ok(world.requests.length >= before + 10, 'requests keep flowing');
  slow.resolve(false);
  await world.clock.advance(25);
  assert.equal(world.replies().length, 1);
  await world.bridge.shutdown();
});

test('a full queue drops the new event and shuts down', async () => {
  const world = makeWorld({
    host: (request) => {
      const n = world.requests.length;
      return { status: 200, json: { ack: 0, command: { id: n, action: 'running' } } };
    },
  });
  await world.boot();
  for (let i = 0; i < 200 && !world.ended; i += 1) await world.clock.advance(25);
  shutDownAsExpected(world);
  const last = world.requests.at(-1).body.events;
  assert.equal(last.length, 128);
  assert.deepEqual(last.map((e) => e.sequence), Array.from({ length: 128 }, (_, i) => i + 1));
  assert.equal(world.invoked('session_running').length, 128, 'the 128th reply found the queue full');
});

test('a host that refuses connections for good: polls every 250 ms, shutdown past 15 s', async () => {
  const world = makeWorld({ host: () => new TypeError('connection refused') });
  await world.boot();
  await world.clock.advance(15000);
  assert.equal(world.ended, false, 'a failure 15000 ms after the first is not yet past the limit');
  assert.equal(world.requests.length, 61);
  await world.clock.advance(250);
  shutDownAsExpected(world);
  assert.equal(world.requests.length, 62);
});

// Every end that is not the host's own quit hands quit its reason, which the launcher logs; a
// reason never quotes the link's nonce nor a reply of the host.
const END_CASES = [
  ['nothing listens', () => new TypeError('connection refused'), 15250,
    `${END_REASONS.lost} for 15000 ms (nothing answered at 127.0.0.1:47000)`],
  ['a host that never answers', () => new Promise(() => {}), 40000,
    `${END_REASONS.lost} for 15000 ms (no reply within 12000 ms)`],
  ['a host that answers 503', () => ({ status: 503, text: 'secret-body' }), 15250,
    `${END_REASONS.lost} for 15000 ms (it answered with HTTP status 503)`],
  ['a reply without an ack', () => ({ status: 200, json: { nope: 'secret-body' } }), 0, END_REASONS.badAck],
];
for (const [name, host, ms, reason] of END_CASES) {
  test(`the end's reason goes to quit: ${name}`, async () => {
    const world = makeWorld({ host });
    await world.boot();
    for (let spent = 0; spent < ms && !world.ended; spent += 250) await world.clock.advance(250);
    await settle();
    shutDownAsExpected(world);
    assert.deepEqual(world.invoked('quit').map((c) => c.args), [{ reason }]);
    assert.ok(!reason.includes(NONCE) && !reason.includes('secret-body'));
  });
}

test('the host\'s own quit carries no reason', async () => {
  const world = makeWorld();
  await world.boot();
  await world.command({ id: 'q', action: 'quit' });
  assert.deepEqual(world.invoked('quit').map((c) => c.args), [{}]);
});

test('a good poll between failures starts the count afresh', async () => {
  let good = false;
  const world = makeWorld({ host: () => (good ? { status: 200, json: { ack: 1 } } : new TypeError('refused')) });
  await world.boot();
  await world.clock.advance(10000);
  good = true;
  await world.clock.advance(250);
  good = false;
  await world.clock.advance(14000);
  assert.equal(world.ended, false);
  await world.clock.advance(2000);
  assert.equal(world.ended, true);
});

test('a host that holds its requests open ends the bridge at the end of its third poll', async () => {
  const world = makeWorld({ host: () => new Promise(() => {}) });
  await world.boot();
  await world.clock.advance(12000);
  assert.equal(world.requests.length, 1, 'one poll lasts 12 s');
  assert.equal(world.requests[0].signal.aborted, true, 'the request is aborted');
  await world.clock.advance(12250);
  assert.equal(world.requests.length, 2);
  assert.equal(world.ended, false);
  await world.clock.advance(12250);
  assert.equal(world.requests.length, 3);
  shutDownAsExpected(world);
});

test('a reply body that never ends fails the poll at the limit too', async () => {
  let first = true;
  const world = makeWorld();
  const fetch = world.natives.fetch;
  world.natives.fetch = (url, init) => {
    if (!first) return fetch(url, init);
    first = false;
    world.requests.push({ url, init, body: JSON.parse(init.body), signal: init.signal });
    return Promise.resolve({ status: 200, text: () => new Promise(() => {}) });
  };
  await world.boot();
  await world.clock.advance(12000 + 250);
  assert.equal(world.requests.length, 2);
  assert.deepEqual(world.requests[1].body.events.map((e) => e.sequence), [1]);
  await world.bridge.shutdown();
});

test('quit: no reply; the session is stopped, the subscriptions removed in order, then quit', async () => {
  const world = makeWorld();
  await world.boot();
  await world.command({ id: 'q', action: 'quit' });
  assert.equal(world.ended, true);
  assert.equal(world.replies().length, 0);
  const calls = world.log.filter((e) => !e.startsWith('isVisible') && e !== 'fetch' && e !== 'startupLinks');
  assert.deepEqual(calls, [
    'listen session-status', 'listen session-exit',
    'listen korvat://focus', 'listen korvat://resize', 'listen deep-link://new-url',
    'invoke session_stop',
    'unlisten session-status', 'unlisten session-exit',
    'unlisten korvat://focus', 'unlisten korvat://resize', 'unlisten deep-link://new-url',
    'invoke quit',
  ]);
  const sent = world.requests.length;
  await world.clock.advance(1000);
  assert.equal(world.requests.length, sent, 'the polling has ended');
});

test('the shutdown goes on past failing calls and runs once', async () => {
  const world = makeWorld({ commands: { session_stop: () => { throw 'no session'; }, quit: () => Promise.reject('ending') } });
  world.natives.unlisten = (event) => {
    world.log.push(`unlisten ${event}`);
    throw new Error('gone');
  };
  await world.boot();
  await world.clock.advance(25);
  await Promise.all([world.bridge.shutdown(), world.bridge.shutdown()]);
  await settle();
  assert.equal(world.log.filter((e) => e.startsWith('unlisten')).length, 5);
  assert.equal(world.invoked('quit').length, 1);
  assert.equal(world.invoked('session_stop').length, 1);
  await world.clock.advance(100);
  assert.equal(world.ended, true);
});

test('a refused session subscription at start-up shuts down without a request', async () => {
  const world = makeWorld({ refuseListen: ['session-exit'] });
  await world.boot();
  assert.equal(world.ended, true);
  assert.equal(world.requests.length, 0);
  assert.deepEqual(world.log.filter((e) => e !== 'startupLinks'), [
    'listen session-status', 'listen session-exit', 'invoke session_stop', 'unlisten session-status', 'invoke quit',
  ]);
});
