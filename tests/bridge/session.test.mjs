// The session commands: start with its checks, its guest ticket and its cancellation, stop,
// running, the reply's error texts, and the session events forwarded to the host.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, deferred, settle, validStart, SESSION, FINGERPRINT } from './world.mjs';
import { cutUnits, errorText } from '../../app/front/bridge.js';

const OTHER = SESSION.replace('3f2a', '0000');

async function startedWorld(options = {}) {
  const world = makeWorld(options);
  await world.boot();
  return world;
}

test('start without a host id: the cache folder, then session_start as a guest without name or ticket', async () => {
  const world = await startedWorld();
  await world.command({ id: 1, action: 'start', value: validStart({ gameDir: '/games/drive', renderer: 'vk', serverName: ' Test ' }) });
  assert.deepEqual(world.calls.map((c) => c.cmd), ['set_cache_dir', 'session_start']);
  assert.deepEqual(world.calls[0].args, { path: '/tmp/cache' });
  assert.deepEqual(world.calls[1].args, {
    server: '127.0.0.1:30814', sessionId: SESSION, fingerprint: FINGERPRINT, accountTicket: false,
    gameDir: '/games/drive', renderer: 'vk', serverName: ' Test ',
  });
  assert.deepEqual(world.replies(), [{ sequence: 2, kind: 'reply', id: 1, ok: true, result: 'in-process' }]);
  await world.bridge.shutdown();
});

test('start with a host id fetches a guest ticket and passes its name and ticket on, never to the host', async () => {
  const world = await startedWorld();
  await world.command({ id: 1, action: 'start', value: validStart({ hostId: 'h-42' }) });
  assert.deepEqual(world.calls.map((c) => c.cmd), ['set_cache_dir', 'play_ticket', 'session_start']);
  assert.deepEqual(world.calls[1].args, { hostId: 'h-42', hostAddr: '127.0.0.1:30814', guest: true });
  assert.equal(world.calls[2].args.name, 'Guest_1');
  assert.equal(world.calls[2].args.ticket, 'guest-ticket');
  assert.equal(world.calls[2].args.accountTicket, false);
  const sent = JSON.stringify(world.requests.map((r) => r.body));
  assert.ok(!sent.includes('guest-ticket') && !sent.includes('Guest_1'), 'the ticket stays in the process');
  await world.bridge.shutdown();
});

// [name, play_ticket's answer, the name session_start gets, or null when the start must fail]
const TICKETS = [
  ['a guest ticket', { ticket: 't', name: 'N', as: 'guest' }, 'N'],
  ['a guest ticket with an empty name', { ticket: 't', name: '', as: 'guest' }, undefined],
  ['a guest ticket without a name', { ticket: 't', as: 'guest' }, undefined],
  ['an account ticket', { ticket: 't', name: 'N', as: 'account' }, null],
  ['"as" in capitals', { ticket: 't', name: 'N', as: 'Guest' }, null],
  ['an empty ticket', { ticket: '', name: 'N', as: 'guest' }, null],
  ['no ticket', { name: 'N', as: 'guest' }, null],
  ['a ticket that is not a text', { ticket: 5, as: 'guest' }, null],
  ['an answer that is not an object', 'guest', null],
  ['a null answer', null, null],
];

for (const [name, answer, expectedName] of TICKETS) {
  test(`ticket check: ${name}`, async () => {
    const world = await startedWorld({ commands: { play_ticket: () => answer } });
    await world.command({ id: 1, action: 'start', value: validStart({ hostId: 'h' }) });
    const [reply] = world.replies();
    if (expectedName === null) {
      assert.deepEqual(reply, { sequence: 2, kind: 'reply', id: 1, ok: false, error: 'Korvat did not issue a guest ticket' });
      assert.equal(world.invoked('session_start').length, 0);
      await world.command({ id: 2, action: 'start', value: validStart() });
      assert.equal(world.replies()[1].ok, true, 'no session was left active');
    } else {
      assert.equal(reply.ok, true);
      assert.equal(world.invoked('session_start')[0].args.name, expectedName);
    }
    await world.bridge.shutdown();
  });
}

// Starts refused before any native command: [name, value]
const INVALID_STARTS = [
  ['no value', undefined],
  ['a value that is not an object', 'go'],
  ['a session id in upper case', validStart({ sessionId: SESSION.toUpperCase() })],
  ['a session id of 35 characters', validStart({ sessionId: SESSION.slice(1) })],
  ['a session id with a blank', validStart({ sessionId: SESSION.replace('-', ' ') })],
  ['a session id that is a number', validStart({ sessionId: 12345 })],
  ['a fingerprint of 63 characters', validStart({ fingerprint: FINGERPRINT.slice(1) })],
  ['a fingerprint in upper case', validStart({ fingerprint: FINGERPRINT.toUpperCase() })],
  ['no fingerprint', validStart({ fingerprint: undefined })],
];

for (const [name, value] of INVALID_STARTS) {
  test(`start refused: ${name}`, async () => {
    const world = await startedWorld();
    await world.command({ id: 1, action: 'start', value });
    assert.deepEqual(world.replies(), [{ sequence: 2, kind: 'reply', id: 1, ok: false, error: 'Invalid session transition' }]);
    assert.equal(world.calls.length, 0, 'no native command is invoked');
    await world.bridge.shutdown();
  });
}

test('a start while a session is active or while another start runs is refused', async () => {
  const cache = deferred();
  const world = await startedWorld({ commands: { set_cache_dir: () => cache.promise } });
  await world.command({ id: 1, action: 'start', value: validStart() });
  await world.command({ id: 2, action: 'start', value: validStart() });
  assert.deepEqual(world.replies().map((r) => [r.id, r.error]), [[2, 'Invalid session transition']]);
  cache.resolve(null);
  await world.clock.advance(50);
  await world.command({ id: 3, action: 'start', value: validStart() });
  assert.deepEqual(world.replies().map((r) => [r.id, r.ok]), [[2, false], [1, true], [3, false]]);
  assert.equal(world.invoked('set_cache_dir').length, 1);
  await world.bridge.shutdown();
});

// A cancel at each step of a start. [name, the step held, how it is cancelled, whether
// session_start is invoked, session_stop calls by then]
const CANCELS = [
  ['stop during set_cache_dir', 'set_cache_dir', 'stop', false, 1],
  ['stop during play_ticket', 'play_ticket', 'stop', false, 1],
  ['stop during session_start', 'session_start', 'stop', true, 2],
  ['shutdown during set_cache_dir', 'set_cache_dir', 'shutdown', false, 1],
  ['shutdown during play_ticket', 'play_ticket', 'shutdown', false, 1],
  ['shutdown during session_start', 'session_start', 'shutdown', true, 2],
];

for (const [name, step, how, sessionStarted, stops] of CANCELS) {
  test(`start cancelled: ${name}`, async () => {
    const gate = deferred();
    const defaults = { set_cache_dir: null, play_ticket: { ticket: 't', name: 'N', as: 'guest' }, session_start: 'in-process' };
    const world = await startedWorld({ commands: { [step]: () => gate.promise.then(() => defaults[step]) } });
    await world.command({ id: 1, action: 'start', value: validStart({ hostId: 'h' }) });
    assert.equal(world.calls.at(-1).cmd, step, `the start waits in ${step}`);
    if (how === 'stop') await world.command({ id: 2, action: 'stop' });
    else world.bridge.shutdown();
    await settle();
    gate.resolve();
    await world.clock.advance(50);
    assert.equal(world.invoked('session_start').length, sessionStarted ? 1 : 0);
    assert.equal(world.invoked('session_stop').length, stops);
    // After a shutdown no request carries the reply any more; it is still queued.
    const queued = how === 'stop' ? world.events() : world.bridge.state.events;
    const start = queued.find((e) => e.kind === 'reply' && e.id === 1);
    assert.equal(start.error, 'Session cancelled');
    if (how === 'stop') {
      const { sequence, ...stop } = world.replies().find((r) => r.id === 2);
      assert.deepEqual(stop, { kind: 'reply', id: 2, ok: true, result: null });
      world.deliver('session-status', { sessionId: SESSION, state: 'late', detail: '' });
      await world.command({ id: 3, action: 'start', value: validStart() });
      assert.equal(world.replies().find((r) => r.id === 3).ok, true, 'the bridge is idle again');
      await world.bridge.shutdown();
    }
  });
}

test('the exit of a stopped session reaches the host before the stop\'s reply', async () => {
  // The shell answers session_stop once the session thread has emitted its exit, and the page
  // gets events before a later answer: the exit is delivered, then the answer.
  const world = await startedWorld({
    commands: {
      session_stop: () => {
        world.deliver('session-exit', { sessionId: SESSION, code: 130, log: ['stopping', 'session stopped by user'] });
        return null;
      },
    },
  });
  await world.command({ id: 1, action: 'start', value: validStart() });
  await world.command({ id: 2, action: 'stop' });
  const kinds = world.events().slice(2).map((e) => (e.kind === 'reply' ? `reply ${e.id}` : `${e.kind} ${e.code}`));
  assert.deepEqual(kinds, ['exit 130', 'reply 2']);
  await world.command({ id: 3, action: 'running' });
  assert.equal(world.replies().at(-1).result, false);
  await world.bridge.shutdown();
});

test('a stop during session_start lets the start stop its session, whose exit goes before the stop\'s reply', async () => {
  const starting = deferred();
  let running = false;
  const world = await startedWorld({
    commands: {
      session_start: () => starting.promise.then(() => { running = true; return 'in-process'; }),
      session_stop: () => {
        // The shell's stop finds no session until session_start has made one.
        if (running) {
          running = false;
          world.deliver('session-exit', { sessionId: SESSION, code: 130, log: [] });
        }
        return null;
      },
    },
  });
  await world.command({ id: 1, action: 'start', value: validStart() });
  await world.command({ id: 2, action: 'stop' });
  assert.equal(world.replies().length, 0, 'the stop waits for the start under way');
  world.deliver('session-status', { sessionId: SESSION, state: 'joining', detail: '' });
  starting.resolve();
  await world.clock.advance(50);
  const order = world.events().slice(1).map((e) => (e.kind === 'reply' ? `reply ${e.id} ${e.error ?? e.result}` : e.kind));
  assert.deepEqual(order.slice(0, 2), ['status', 'exit']);
  assert.deepEqual(order.slice(2).sort(), ['reply 1 Session cancelled', 'reply 2 null']);
  await world.bridge.shutdown();
});

test('a stop whose session_stop fails keeps the session active and answers its error', async () => {
  const world = await startedWorld({ commands: { session_stop: () => Promise.reject('The previous session is still stopping') } });
  await world.command({ id: 1, action: 'start', value: validStart() });
  await world.command({ id: 2, action: 'stop' });
  assert.deepEqual(world.replies().at(-1), { sequence: 3, kind: 'reply', id: 2, ok: false, error: 'The previous session is still stopping' });
  world.deliver('session-status', { sessionId: SESSION, state: 'stopping', detail: 'x' });
  await world.clock.advance(50);
  assert.equal(world.events().at(-1).kind, 'status', 'the session is still the active one');
});

test('stop with no session and running answer through the shell', async () => {
  const world = await startedWorld({ commands: { session_running: () => true } });
  await world.command({ id: 1, action: 'stop' });
  await world.command({ id: 2, action: 'running' });
  await world.command({ id: 3, action: 'jump' });
  assert.deepEqual(world.replies().map(({ id, ok, result, error }) => ({ id, ok, result, error })), [
    { id: 1, ok: true, result: null, error: undefined },
    { id: 2, ok: true, result: true, error: undefined },
    { id: 3, ok: false, result: undefined, error: 'Unsupported Dravine bridge action' },
  ]);
  await world.bridge.shutdown();
});

// [name, what the failing command rejects with, the reply's error]
const EMOJI = '\u{1F697}'; // two code units
const ERRORS = [
  ['a text', 'cannot create /x: Permission denied', 'cannot create /x: Permission denied'],
  ['a directory error object', { code: 'network', message: 'could not reach the directory: timeout', status: 0 }, 'could not reach the directory: timeout'],
  ['an object without a message', { code: 'banned', status: 403 }, 'Korvat command failed'],
  ['an object whose message is no text', { message: 42 }, 'Korvat command failed'],
  ['a number', 42, 'Korvat command failed'],
  ['null', null, 'Korvat command failed'],
  ['a text of 3000 units', 'e'.repeat(3000), 'e'.repeat(2048)],
  ['a message of 3000 units', { message: 'm'.repeat(3000) }, 'm'.repeat(2048)],
  ['a pair of surrogates across the cut', 'e'.repeat(2047) + EMOJI + 'e', 'e'.repeat(2047)],
  ['a pair of surrogates just inside the cut', 'e'.repeat(2046) + EMOJI + 'e', 'e'.repeat(2046) + EMOJI],
];

for (const [name, failure, expected] of ERRORS) {
  test(`error text: ${name}`, async () => {
    const world = await startedWorld({ commands: { set_cache_dir: () => Promise.reject(failure) } });
    await world.command({ id: 1, action: 'start', value: validStart() });
    assert.deepEqual(world.replies(), [{ sequence: 2, kind: 'reply', id: 1, ok: false, error: expected }]);
    assert.equal(world.invoked('session_start').length, 0);
    await world.bridge.shutdown();
  });
}

test('a cut never ends in half a surrogate pair and counts UTF-16 units', () => {
  const cases = [
    ['abc', 2, 'ab'],
    ['abc', 3, 'abc'],
    [EMOJI + EMOJI, 3, EMOJI],
    [EMOJI + EMOJI, 2, EMOJI],
    [EMOJI, 1, ''],
    ['\u00e9'.repeat(5), 4, '\u00e9'.repeat(4)],
  ];
  for (const [text, units, expected] of cases) assert.equal(cutUnits(text, units), expected, `${JSON.stringify(text)} to ${units}`);
  assert.equal(errorText(new Error('boom')), 'boom');
});

test('session-start failures leave no session active', async () => {
  let fail = true;
  const world = await startedWorld({ commands: { session_start: () => (fail ? Promise.reject('"x" is not a host:port address') : 'in-process') } });
  await world.command({ id: 1, action: 'start', value: validStart({ server: 'x' }) });
  world.deliver('session-status', { sessionId: SESSION, state: 'ghost', detail: '' });
  fail = false;
  await world.command({ id: 2, action: 'start', value: validStart() });
  assert.deepEqual(world.events().slice(1).map((e) => [e.kind, e.id, e.ok]), [['reply', 1, false], ['reply', 2, true]]);
  await world.bridge.shutdown();
});

test('session events: only those of the active session, cut to their limits', async () => {
  const world = await startedWorld({
    commands: {
      session_start: () => {
        // The session's first status arrives while session_start runs.
        world.deliver('session-status', { sessionId: SESSION, state: 'preparing', detail: 'cache' });
        return 'in-process';
      },
    },
  });
  world.deliver('session-status', { sessionId: SESSION, state: 'before', detail: '' }); // none active
  await world.command({ id: 1, action: 'start', value: validStart() });
  const sent = [
    ['session-status', { sessionId: OTHER, state: 'other', detail: '' }],
    ['session-status', null],
    ['session-status', { sessionId: SESSION, state: 'joining' }],
    ['session-status', { sessionId: SESSION, state: 'queued', detail: '', queue: { position: 1, total: 3, note: '' } }],
    ['session-status', { sessionId: SESSION, state: 's'.repeat(100), detail: 'd'.repeat(5000) }],
    ['session-exit', { sessionId: OTHER, code: 2, log: [] }],
    ['session-exit', { sessionId: SESSION, code: 130, log: Array.from({ length: 250 }, (_, i) => (i === 249 ? 'l'.repeat(3000) : `line ${i + 1}`)) }],
    ['session-status', { sessionId: SESSION, state: 'after exit', detail: '' }],
  ];
  for (const [event, payload] of sent) world.deliver(event, payload);
  await world.clock.advance(50);
  const events = world.events().filter((e) => e.kind !== 'reply' && e.kind !== 'ready');
  assert.deepEqual(events.slice(0, 4).map(({ sequence, ...rest }) => rest), [
    { kind: 'status', sessionId: SESSION, state: 'preparing', detail: 'cache' },
    { kind: 'status', sessionId: SESSION, state: 'joining', detail: '' },
    { kind: 'status', sessionId: SESSION, state: 'queued', detail: '' },
    { kind: 'status', sessionId: SESSION, state: 's'.repeat(80), detail: 'd'.repeat(4096) },
  ]);
  const exit = events[4];
  assert.equal(events.length, 5);
  assert.equal(exit.kind, 'exit');
  assert.equal(exit.code, 130);
  assert.equal(exit.log.length, 100);
  assert.equal(exit.log[0], 'line 151');
  assert.equal(exit.log[99], 'l'.repeat(2048));
  await world.command({ id: 2, action: 'start', value: validStart() });
  assert.equal(world.replies().at(-1).ok, true, 'a new start is accepted after the exit');
  await world.bridge.shutdown();
});

test('an exit whose log is not a list forwards an empty log', async () => {
  const world = await startedWorld();
  await world.command({ id: 1, action: 'start', value: validStart() });
  world.deliver('session-exit', { sessionId: SESSION, code: 1, log: 'oops' });
  await world.clock.advance(50);
  const { sequence, ...exit } = world.events().at(-1);
  assert.deepEqual(exit, { kind: 'exit', sessionId: SESSION, code: 1, log: [] });
  await world.bridge.shutdown();
});
