// The window guard: it asks before it hides, runs at start-up, at every poll and on its hints,
// one check at a time, and turns itself off for good at the first refused call.
import test from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, deferred, settle } from './world.mjs';

const count = (world, prefix) => world.log.filter((e) => e.startsWith(prefix)).length;

test('a hidden window is only asked about; a visible one is hidden again', async () => {
  const world = makeWorld({ label: 'launcher' });
  await world.boot();
  assert.ok(count(world, 'isVisible launcher') >= 1, 'checked at start-up, with the page\'s own label');
  assert.equal(count(world, 'hide'), 0);
  world.visible = true; // the tray's open item shows it
  await world.clock.advance(25); // the next poll checks again
  assert.equal(count(world, 'hide launcher'), 1);
  assert.equal(world.visible, false);
  await world.bridge.shutdown();
});

test('the label defaults to "main"', async () => {
  const world = makeWorld({ label: '' });
  await world.boot();
  assert.ok(count(world, 'isVisible main') >= 1);
  await world.bridge.shutdown();
});

test('every poll starts a check', async () => {
  const world = makeWorld();
  await world.boot();
  await world.clock.advance(250);
  assert.ok(count(world, 'isVisible') >= world.requests.length, 'at least one check per request');
  await world.bridge.shutdown();
});

// Each hint brings a check at once, between polls.
for (const hint of ['korvat://focus', 'korvat://resize', 'deep-link://new-url']) {
  test(`the hint ${hint} hides a shown window`, async () => {
    const world = makeWorld({ host: () => new Promise(() => {}) }); // no poll in between
    await world.boot();
    world.visible = true;
    world.deliver(hint, hint === 'korvat://focus' ? true : hint === 'korvat://resize' ? { width: 800, height: 600 } : ['korvat://x']);
    await settle();
    assert.equal(world.visible, false);
    await world.bridge.shutdown();
  });
}

test('at most one check runs at a time; later calls share it', async () => {
  const answer = deferred();
  const world = makeWorld();
  world.natives.isVisible = (label) => {
    world.log.push(`isVisible ${label}`);
    return answer.promise;
  };
  await world.boot();
  await world.clock.advance(250);
  world.deliver('korvat://focus', true);
  assert.equal(count(world, 'isVisible'), 1);
  answer.resolve(true);
  await settle();
  assert.equal(count(world, 'hide'), 1);
  await world.clock.advance(25);
  assert.equal(count(world, 'isVisible'), 2, 'a new check once the first has ended');
  await world.bridge.shutdown();
});

// A refused call turns the guard off for good: [name, what is refused]
for (const refused of ['refuseVisibility', 'refuseHide']) {
  test(`the guard is off for good after a refused call: ${refused}`, async () => {
    const world = makeWorld();
    world.visible = true;
    world[refused] = true;
    await world.boot();
    const calls = count(world, 'isVisible') + count(world, 'hide');
    world[refused] = false;
    world.visible = true;
    await world.clock.advance(500);
    world.deliver('korvat://focus', true);
    await settle();
    assert.equal(count(world, 'isVisible') + count(world, 'hide'), calls, 'the window is left alone');
    assert.equal(world.visible, true);
    assert.equal(world.ended, false, 'nothing else changes');
    await world.bridge.shutdown();
  });
}

test('a guard that throws at once is off as well', async () => {
  const world = makeWorld();
  world.natives.isVisible = () => {
    world.log.push('isVisible');
    throw new Error('no window service');
  };
  await world.boot();
  await world.clock.advance(250);
  assert.equal(count(world, 'isVisible'), 1);
  await world.bridge.shutdown();
});

test('hints are subscribed after the session events, in order, and a refused one is skipped', async () => {
  const world = makeWorld({ refuseListen: ['korvat://resize'] });
  await world.boot();
  assert.deepEqual(world.log.filter((e) => e.startsWith('listen')), [
    'listen session-status', 'listen session-exit', 'listen korvat://focus', 'listen korvat://resize', 'listen deep-link://new-url',
  ]);
  await world.bridge.shutdown();
  assert.deepEqual(world.log.filter((e) => e.startsWith('unlisten')), [
    'unlisten session-status', 'unlisten session-exit', 'unlisten korvat://focus', 'unlisten deep-link://new-url',
  ]);
});

test('"ready" does not wait for the hint subscriptions', async () => {
  const hold = deferred();
  const world = makeWorld({ listenHold: [['korvat://focus', hold.promise]] });
  await world.boot();
  assert.equal(world.requests.length, 1);
  assert.equal(world.requests[0].body.events[0].kind, 'ready');
  assert.equal(count(world, 'listen korvat://resize'), 0, 'the next hint waits for the first');
  hold.resolve();
  await settle();
  assert.equal(count(world, 'listen deep-link://new-url'), 1);
  await world.bridge.shutdown();
});

test('a hint subscription that completes after the shutdown began is removed and the rest are not made', async () => {
  const hold = deferred();
  const world = makeWorld({ listenHold: [['korvat://resize', hold.promise]] });
  await world.boot();
  await world.bridge.shutdown();
  hold.resolve(); // after the shutdown has removed every subscription it knew of
  await settle();
  assert.equal(count(world, 'listen deep-link://new-url'), 0);
  assert.equal(count(world, 'unlisten korvat://resize'), 1);
  assert.equal(world.subscriptions.size, 0, 'nothing stays subscribed');
});
