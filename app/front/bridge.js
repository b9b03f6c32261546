// The bridge between the host program and the shell's native commands.
//
// The host starts the launcher with a link korvat://dravine-bridge/<nonce>?port=<port>. This
// script, the page's only one, reads that link once, then polls the host's loopback endpoint:
// each request carries every event the host has not yet acknowledged, each reply acknowledges
// events and may bring one command ("start", "stop", "running", "quit"), which runs beside the
// loop through the shell's commands. The window stays hidden: the guard asks whether it is
// visible and hides it only then.
//
// Everything native (commands, event subscriptions, the window and deep-link services, fetch,
// the clock and timers) comes in through one `natives` object, so that tests drive the bridge
// with their own. Loaded in the page, the script wires the page's natives and starts; imported
// elsewhere it only exports.

export const TIMINGS = Object.freeze({
  pollPauseMs: 25, // after a good poll
  retryPauseMs: 250, // after a failed poll
  lossLimitMs: 15000, // failed polls for longer than this end the bridge
  pollTimeoutMs: 12000, // one request, the reply's body included
});

export const QUEUE_LIMIT = 128;
export const MEMORY_LIMIT = 32;
export const SESSION_EVENTS = ['session-status', 'session-exit'];
// The native ways of showing the window focus or resize it, or bring a new link.
export const GUARD_HINTS = ['korvat://focus', 'korvat://resize', 'deep-link://new-url'];

export const TEXTS = Object.freeze({
  missingStartup: 'Missing Dravine bridge startup',
  invalidStartup: 'Invalid Dravine bridge startup',
  invalidTransition: 'Invalid session transition',
  cancelled: 'Session cancelled',
  noGuestTicket: 'Korvat did not issue a guest ticket',
  unsupported: 'Unsupported Dravine bridge action',
  commandFailed: 'Korvat command failed',
});

// Why the bridge ended without the host's quit, for the launcher's interface.log: the shell logs
// the reason that `quit` carries. A reason never quotes the link (its nonce is the host's secret)
// nor a reply of the host.
export const END_REASONS = Object.freeze({
  noLink: `${TEXTS.missingStartup}: Korvat is started by the host program with a korvat:// link`,
  badLink: `${TEXTS.invalidStartup}: the link's nonce or port cannot be used`,
  lost: 'the host stopped answering',
  badAck: 'the host\'s reply carried no usable ack',
  overflow: 'more events waited for the host than the queue holds',
  failed: 'the bridge failed',
});

const LIMITS = Object.freeze({ error: 2048, state: 80, detail: 4096, logLine: 2048, logLines: 100 });

// The first `units` UTF-16 code units of a text. A cut that would split a surrogate pair ends
// before it: a lone surrogate is no Unicode text, and the host's JSON reader may refuse the whole
// request for it.
export function cutUnits(text, units) {
  if (text.length <= units) return text;
  let end = units;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// What a failed command reports: the failure when it is a text (the shell's commands answer
// their errors so), else its "message" when that is a text (the directory's error objects and the
// bridge's own failures).
export function errorText(failure) {
  let text = TEXTS.commandFailed;
  if (typeof failure === 'string') text = failure;
  else if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') text = failure.message;
  return cutUnits(text, LIMITS.error);
}

function asText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined || value === null) return '';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const NONCE = /^[0-9a-f]{64}$/;
// Only plain decimal digits: Number() alone would also take "0x400", "1e4", "+1024" and blanks.
const DECIMAL = /^[0-9]+$/;
const SESSION_ID = /^[0-9a-f-]{36}$/;
const FINGERPRINT = /^[0-9a-f]{64}$/;

// The start-up link read into {nonce, port}, or null when it is not a valid one.
export function parseStartupLink(link) {
  if (typeof link !== 'string') return null;
  let url;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  // An empty fragment ("...#") leaves `hash` empty, so the written form is looked at as well.
  if (url.protocol !== 'korvat:' || url.host !== 'dravine-bridge') return null;
  if (url.username !== '' || url.password !== '' || url.hash !== '' || url.href.includes('#')) return null;
  if (!url.pathname.startsWith('/')) return null;
  const nonce = url.pathname.slice(1);
  if (!NONCE.test(nonce)) return null;
  const text = url.searchParams.get('port') ?? '';
  const port = text === '' ? 0 : DECIMAL.test(text) ? Number(text) : NaN;
  if (!Number.isInteger(port) || port < 1024 || port > 65535) return null;
  return { nonce, port };
}

class BridgeFailure extends Error {}

function idKey(id) {
  // By value and type: the number 7 and the text "7" are two ids.
  return id === undefined ? 'undefined' : JSON.stringify(id);
}

// Members whose value is undefined are left out of an argument object.
function defined(members) {
  return Object.fromEntries(Object.entries(members).filter(([, value]) => value !== undefined));
}

export function createBridge(natives, timings = TIMINGS) {
  const time = { ...TIMINGS, ...timings };
  const label = typeof natives.label === 'string' && natives.label !== '' ? natives.label : 'main';
  const state = {
    nonce: '',
    port: 0,
    endpoint: '',
    events: [],
    sequence: 0,
    lostSince: null,
    executed: [],
    closing: false,
    generation: 0,
    listeners: [],
    activeSession: null,
    starting: false,
    startTask: null, // the start under way once it has named its session: {settled}
    guardEnabled: true,
    guarding: null,
    lastFailure: '', // why the last poll failed, in the bridge's own words
  };
  let shutdownTask = null;

  const sleep = (ms) => new Promise((resolve) => natives.setTimeout(resolve, ms));

  // Every native call answers a promise; one that throws at once counts as one that failed.
  const native = {
    invoke: async (command, args) => natives.invoke(command, args),
    listen: async (event, handler) => natives.listen(event, handler),
    unlisten: async (event, id) => natives.unlisten(event, id),
    isVisible: async (windowLabel) => natives.isVisible(windowLabel),
    hide: async (windowLabel) => natives.hide(windowLabel),
    startupLinks: async () => natives.startupLinks(),
    fetch: async (url, init) => natives.fetch(url, init),
  };

  function background(task) {
    task.catch(() => {});
  }

  function emit(kind, fields) {
    if (state.events.length >= QUEUE_LIMIT) {
      background(shutdown(END_REASONS.overflow));
      return;
    }
    state.sequence += 1;
    state.events.push({ sequence: state.sequence, kind, ...defined(fields) });
  }

  // `reason`: why the bridge ends, when it is not the host's own quit.
  function shutdown(reason) {
    if (shutdownTask) return Promise.resolve();
    state.closing = true;
    state.generation += 1;
    shutdownTask = (async () => {
      try {
        await native.invoke('session_stop', {});
      } catch {
        // No session may be running.
      }
      for (const { event, id } of state.listeners) {
        try {
          await native.unlisten(event, id);
        } catch {
          // The subscription may be gone with the page.
        }
      }
      try {
        await native.invoke('quit', reason ? { reason } : {});
      } catch {
        // The process may already be ending.
      }
    })();
    return shutdownTask;
  }

  // The window guard: asks first, and hides only a window that is visible, because the first
  // show of a Windows process takes the show state its starter chose (hidden), and an
  // unconditional hide could use that first call up. A refused call turns the guard off for good,
  // so that the session is never disturbed.
  function keepHidden() {
    if (!state.guardEnabled || state.closing) return Promise.resolve();
    if (state.guarding) return state.guarding;
    const check = (async () => {
      try {
        const visible = await native.isVisible(label);
        if (visible === true) await native.hide(label);
      } catch {
        state.guardEnabled = false;
      }
    })();
    state.guarding = check;
    // Cleared only after the assignment above, also when the check ends at once.
    check.finally(() => {
      if (state.guarding === check) state.guarding = null;
    });
    return check;
  }

  async function subscribeHints() {
    for (const event of GUARD_HINTS) {
      if (state.closing) return;
      let id;
      try {
        id = await native.listen(event, () => background(keepHidden()));
      } catch {
        continue; // the check at every poll still applies
      }
      if (state.closing) {
        try {
          await native.unlisten(event, id);
        } catch {
          // The shutdown goes on without it.
        }
        return;
      }
      state.listeners.push({ event, id });
    }
  }

  function onSessionStatus(message) {
    const payload = message?.payload;
    if (!isObject(payload) || state.activeSession === null || payload.sessionId !== state.activeSession) return;
    emit('status', {
      sessionId: state.activeSession,
      state: cutUnits(asText(payload.state), LIMITS.state),
      detail: cutUnits(asText(payload.detail), LIMITS.detail),
    });
  }

  function onSessionExit(message) {
    const payload = message?.payload;
    if (!isObject(payload) || state.activeSession === null || payload.sessionId !== state.activeSession) return;
    const log = Array.isArray(payload.log) ? payload.log.slice(-LIMITS.logLines) : [];
    emit('exit', {
      sessionId: state.activeSession,
      code: payload.code,
      log: log.map((line) => cutUnits(asText(line), LIMITS.logLine)),
    });
    state.activeSession = null;
  }

  function checkCancelled(generation) {
    if (state.closing || state.generation !== generation) throw new BridgeFailure(TEXTS.cancelled);
  }

  async function start(value) {
    if (state.starting || state.activeSession !== null || !isObject(value) ||
        typeof value.sessionId !== 'string' || !SESSION_ID.test(value.sessionId) ||
        typeof value.fingerprint !== 'string' || !FINGERPRINT.test(value.fingerprint)) {
      throw new BridgeFailure(TEXTS.invalidTransition);
    }
    state.starting = true;
    const generation = state.generation;
    try {
      await native.invoke('set_cache_dir', defined({ path: value.cacheDir }));
      checkCancelled(generation);
      let ticket = null;
      const hostId = value.hostId;
      if (hostId !== undefined && hostId !== null && hostId !== '') {
        const answer = await native.invoke('play_ticket', defined({ hostId, hostAddr: value.server, guest: true }));
        if (!isObject(answer) || typeof answer.ticket !== 'string' || answer.ticket === '' || answer.as !== 'guest') {
          throw new BridgeFailure(TEXTS.noGuestTicket);
        }
        ticket = answer;
      }
      checkCancelled(generation);
      // Named before session_start is invoked, so that the first status events of the session
      // are forwarded while it runs.
      state.activeSession = value.sessionId;
      let settle;
      const task = { settled: new Promise((resolve) => (settle = resolve)) };
      state.startTask = task;
      try {
        const answer = await native.invoke('session_start', defined({
          server: value.server,
          sessionId: value.sessionId,
          fingerprint: value.fingerprint,
          name: ticket && typeof ticket.name === 'string' && ticket.name !== '' ? ticket.name : undefined,
          ticket: ticket ? ticket.ticket : undefined,
          accountTicket: false,
          gameDir: value.gameDir,
          renderer: value.renderer,
          serverName: value.serverName,
        }));
        if (state.closing || state.generation !== generation) {
          try {
            await native.invoke('session_stop', {});
          } catch {
            // Cancelled whatever the stop answers.
          }
          throw new BridgeFailure(TEXTS.cancelled);
        }
        return answer;
      } catch (failure) {
        state.activeSession = null;
        throw failure;
      } finally {
        if (state.startTask === task) state.startTask = null;
        settle();
      }
    } finally {
      state.starting = false;
    }
  }

  // A stop clears the session only after session_stop has answered: the shell answers once the
  // session has reported its end, and events reach the page before a later answer, so the
  // session's exit is forwarded before the stop's reply. A start that had already named its
  // session stops it itself once session_start answers; the stop waits for that, so that this
  // session's exit too goes before the stop's reply.
  async function stop() {
    state.generation += 1;
    const stopped = state.activeSession;
    const pendingStart = state.startTask;
    await native.invoke('session_stop', {});
    if (pendingStart) await pendingStart.settled;
    if (state.activeSession === stopped) state.activeSession = null;
    return null;
  }

  function run(command) {
    switch (command.action) {
      case 'start':
        return start(command.value);
      case 'stop':
        return stop();
      case 'running':
        return native.invoke('session_running', {});
      default:
        return Promise.reject(new BridgeFailure(TEXTS.unsupported));
    }
  }

  async function execute(command) {
    try {
      const result = await run(command);
      emit('reply', { id: command.id, ok: true, result: result === undefined ? null : result });
    } catch (failure) {
      emit('reply', { id: command.id, ok: false, error: errorText(failure) });
    }
  }

  // One request: the reply's JSON value, or undefined when the poll failed.
  async function poll() {
    const body = JSON.stringify({ schema: 1, events: state.events.slice() });
    const controller = new AbortController();
    // The limit covers the reply's body too, whatever the fetch does with the signal.
    const aborted = new Promise((_, reject) => {
      controller.signal.addEventListener('abort', () => reject(new Error('poll timed out')));
    });
    background(aborted);
    const timer = natives.setTimeout(() => controller.abort(), time.pollTimeoutMs);
    try {
      const response = await Promise.race([
        native.fetch(state.endpoint, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Dravine-Bridge': state.nonce },
          body,
          cache: 'no-store',
          redirect: 'error',
          signal: controller.signal,
        }),
        aborted,
      ]);
      if (!(response.status >= 200 && response.status <= 299)) {
        state.lastFailure = `it answered with HTTP status ${response.status}`;
        return undefined;
      }
      const text = await Promise.race([response.text(), aborted]);
      let reply;
      try {
        reply = JSON.parse(text);
      } catch {
        state.lastFailure = 'its reply was not JSON';
        return undefined;
      }
      if (reply === null) state.lastFailure = 'its reply was null';
      return reply === null ? undefined : reply;
    } catch {
      state.lastFailure = controller.signal.aborted
        ? `no reply within ${time.pollTimeoutMs} ms`
        : `nothing answered at 127.0.0.1:${state.port}`;
      return undefined;
    } finally {
      natives.clearTimeout(timer);
    }
  }

  function remember(id) {
    const key = idKey(id);
    if (state.executed.includes(key)) return false;
    state.executed.push(key);
    if (state.executed.length > MEMORY_LIMIT) state.executed.shift();
    return true;
  }

  async function pollLoop() {
    while (!state.closing) {
      background(keepHidden());
      const reply = await poll();
      if (reply === undefined) {
        const now = natives.now();
        if (state.lostSince === null) state.lostSince = now;
        if (now - state.lostSince > time.lossLimitMs) {
          await shutdown(`${END_REASONS.lost} for ${time.lossLimitMs} ms (${state.lastFailure || 'no reply'})`);
          return;
        }
        await sleep(time.retryPauseMs);
        continue;
      }
      const ack = isObject(reply) ? reply.ack : undefined;
      if (!Number.isInteger(ack) || ack < 0 || ack > state.sequence) {
        await shutdown(END_REASONS.badAck);
        return;
      }
      state.events = state.events.filter((event) => event.sequence > ack);
      state.lostSince = null;
      const command = reply.command;
      if (isObject(command) && remember(command.id)) {
        if (command.action === 'quit') {
          await shutdown(); // no reply to a quit: the host sees the polling end
          return;
        }
        background(execute(command));
      }
      if (!state.closing) await sleep(time.pollPauseMs);
    }
  }

  async function startUp() {
    const links = await native.startupLinks();
    if (!Array.isArray(links) || links.length !== 1) throw new BridgeFailure(END_REASONS.noLink);
    const link = parseStartupLink(links[0]);
    if (!link) throw new BridgeFailure(END_REASONS.badLink);
    state.nonce = link.nonce;
    state.port = link.port;
    state.endpoint = `http://127.0.0.1:${link.port}/v1/korvat-bridge`;
    state.listeners.push({ event: SESSION_EVENTS[0], id: await native.listen(SESSION_EVENTS[0], onSessionStatus) });
    state.listeners.push({ event: SESSION_EVENTS[1], id: await native.listen(SESSION_EVENTS[1], onSessionExit) });
  }

  // The whole life of the bridge; resolves once it has shut down.
  async function main() {
    try {
      await startUp();
    } catch (failure) {
      // The host is told nothing and the page shows nothing; the launcher's log says why.
      await shutdown(failure instanceof BridgeFailure ? failure.message : END_REASONS.failed);
      return;
    }
    background(subscribeHints());
    background(keepHidden());
    emit('ready', { schema: 1 });
    try {
      await pollLoop();
    } catch {
      await shutdown(END_REASONS.failed);
    }
  }

  return { main, state, shutdown };
}

// The page's natives, from the interface the desktop layer injects at document start.
export function pageNatives(page, scope = globalThis) {
  return {
    label: page.label,
    invoke: (command, args) => page.invoke(command, args),
    listen: (event, handler) => page.invoke('plugin:event|listen', { event, handler: page.transformCallback(handler, false) }),
    unlisten: (event, eventId) => page.invoke('plugin:event|unlisten', { event, eventId }),
    isVisible: (label) => page.invoke('plugin:window|is_visible', { label }),
    hide: (label) => page.invoke('plugin:window|hide', { label }),
    startupLinks: () => page.invoke('plugin:deep-link|get_current', {}),
    fetch: (url, init) => scope.fetch(url, init),
    now: () => Date.now(),
    setTimeout: (fn, ms) => scope.setTimeout(fn, ms),
    clearTimeout: (handle) => scope.clearTimeout(handle),
  };
}

if (typeof window !== 'undefined' && window.__KORVAT__) {
  // A mark that the script ran under the page's policy, for whoever looks at the page in a test.
  if (typeof document !== 'undefined') document.documentElement.dataset.bridge = 'loaded';
  createBridge(pageNatives(window.__KORVAT__, window)).main().catch(() => {});
}
