// The natives of a bridge that runs under node as a program: node's own fetch and timers, a
// window that is never shown, subscriptions kept here, and the start-up links and the commands
// that the caller gives. `emit` delivers an event to every subscription of its name.
export function nodeNatives(invoke, links) {
  const subscriptions = new Map();
  let nextId = 1;
  return {
    emit(event, payload) {
      for (const [id, s] of subscriptions) if (s.event === event) s.handler({ event, id, payload });
    },
    label: 'main',
    invoke,
    listen: async (event, handler) => {
      const id = nextId++;
      subscriptions.set(id, { event, handler });
      return id;
    },
    unlisten: async (event, id) => {
      subscriptions.delete(id);
      return null;
    },
    isVisible: async () => false,
    hide: async () => null,
    startupLinks: async () => links,
    fetch: (url, init) => fetch(url, init),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle),
  };
}
