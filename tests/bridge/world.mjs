// The bridge's world in a test: a fake clock with its timers, the host's endpoint as a fetch that
// the test answers, and the shell's commands, subscriptions and window service as natives that
// record every call in one ordered log.
import { createBridge } from '../../app/front/bridge.js';

export const NONCE = '0123456789abcdef'.repeat(4);
export const PORT = 47000;
export const LINK = `korvat://dravine-bridge/${NONCE}?port=${PORT}`;
export const ENDPOINT = `http://127.0.0.1:${PORT}/v1/korvat-bridge`;
export const SESSION = '3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f7b13';
export const FINGERPRINT = 'ab'.repeat(32);

// Lets every promise continuation that is ready run.
export async function settle() {
  for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export class FakeClock {
  constructor() {
    this.time = 1_700_000_000_000;
    this.timers = [];
    this.next = 1;
  }
  now = () => this.time;
  setTimeout = (fn, ms) => {
    const id = this.next++;
    this.timers.push({ id, at: this.time + Math.max(0, ms), fn });
    return id;
  };
  clearTimeout = (id) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  // Moves the clock on by `ms`, firing each timer that falls due in order, with the continuations
  // it starts settled before the next one.
  async advance(ms) {
    const end = this.time + ms;
    await settle();
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.time = due.at;
      due.fn();
      await settle();
    }
    this.time = end;
    await settle();
  }
}

export function validStart(extra = {}) {
  return { sessionId: SESSION, fingerprint: FINGERPRINT, cacheDir: '/tmp/cache', server: '127.0.0.1:30814', ...extra };
}

// options: links (the start-up links), commands (name -> handler(args) answering a value or a
// promise, or throwing), label, host (request -> {status, json | text} or a promise of one;
// default: acknowledge everything and hand out the next queued command), timings.
export function makeWorld(options = {}) {
  const clock = new FakeClock();
  const log = []; // every native call in order, e.g. "invoke session_stop", "unlisten session-exit"
  const calls = []; // invoke calls: {cmd, args}
  const requests = []; // {url, init, body (parsed), signal}
  const subscriptions = new Map(); // id -> {event, handler}
  const outbox = []; // commands the default host hands out, one a reply
  let nextListenId = 100;
  const commands = {
    set_cache_dir: () => null,
    play_ticket: () => ({ ticket: 'guest-ticket', name: 'Guest_1', as: 'guest' }),
    session_start: () => 'in-process',
    session_stop: () => null,
    session_running: () => false,
    quit: () => null,
    ...options.commands,
  };
  const world = {
    clock,
    log,
    calls,
    requests,
    subscriptions,
    outbox,
    visible: false,
    refuseVisibility: false,
    refuseHide: false,
    refuseListen: new Set(options.refuseListen ?? []),
    listenHold: new Map(options.listenHold ?? []),
    ended: false,
    host: options.host ?? ((request) => {
      const events = request.body.events;
      const ack = events.length ? events[events.length - 1].sequence : world.lastAck;
      world.lastAck = ack;
      return { status: 200, json: { ack, command: outbox.shift() ?? null } };
    }),
    lastAck: 0,
  };
  const answer = (fn, ...args) => {
    try {
      return Promise.resolve(fn(...args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  };
  const natives = {
    label: options.label ?? 'main',
    invoke(cmd, args) {
      log.push(`invoke ${cmd}`);
      calls.push({ cmd, args });
      const handler = commands[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      return answer(handler, args);
    },
    listen(event, handler) {
      log.push(`listen ${event}`);
      if (world.refuseListen.has(event)) return Promise.reject('listen refused');
      const id = nextListenId++;
      subscriptions.set(id, { event, handler });
      // A test may hold a subscription's answer back until it lets it go.
      return Promise.resolve(world.listenHold.get(event)).then(() => id);
    },
    unlisten(event, id) {
      log.push(`unlisten ${event}`);
      subscriptions.delete(id);
      return Promise.resolve(null);
    },
    isVisible(label) {
      log.push(`isVisible ${label}`);
      if (world.refuseVisibility) return Promise.reject('window.is_visible not allowed');
      return Promise.resolve(world.visible);
    },
    hide(label) {
      log.push(`hide ${label}`);
      if (world.refuseHide) return Promise.reject('window.hide not allowed');
      world.visible = false;
      return Promise.resolve(null);
    },
    startupLinks() {
      log.push('startupLinks');
      return Promise.resolve(options.links === undefined ? [LINK] : options.links);
    },
    fetch(url, init) {
      log.push('fetch');
      const request = { url, init, body: JSON.parse(init.body), signal: init.signal };
      requests.push(request);
      return Promise.resolve(world.host(request)).then((reply) => {
        if (reply instanceof Error) throw reply;
        const text = reply.text ?? JSON.stringify(reply.json);
        return { status: reply.status, text: () => Promise.resolve(text) };
      });
    },
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  };
  world.natives = natives;
  world.bridge = createBridge(natives, options.timings);
  // Delivers an event from native code to every subscription of that name.
  world.deliver = (event, payload) => {
    for (const [id, s] of subscriptions) if (s.event === event) s.handler({ event, id, payload });
  };
  world.boot = async () => {
    world.done = world.bridge.main().then(() => {
      world.ended = true;
    });
    await settle();
  };
  // The events of every request, each once, in the order first sent.
  world.events = () => {
    const seen = new Map();
    for (const r of requests) for (const e of r.body.events) if (!seen.has(e.sequence)) seen.set(e.sequence, e);
    return [...seen.values()];
  };
  world.replies = () => world.events().filter((e) => e.kind === 'reply');
  world.invoked = (cmd) => calls.filter((c) => c.cmd === cmd);
  // Hands a command to the host and lets polls run until its reply has been sent.
  world.command = async (command, ms = 100) => {
    outbox.push(command);
    await clock.advance(ms);
  };
  return world;
}
