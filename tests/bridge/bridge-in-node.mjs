// The bridge script under node, polling a real host over loopback with node's own fetch and
// timers, in front of a small stand-in for the shell's commands (a session is a few status
// events, a stop its exit). The start-up links are this program's arguments; "quit" ends it
// with 0, as the shell's quit ends the application.
//
//   node bridge-in-node.mjs [--loss-ms N] LINK...
//
// --loss-ms shortens the time the bridge waits for a host that has gone away.
import { createBridge, TIMINGS } from '../../app/front/bridge.js';
import { nodeNatives } from './node-natives.mjs';

const args = process.argv.slice(2);
const loss = args[0] === '--loss-ms' ? Number(args.splice(0, 2)[1]) : NaN;
let session = null; // {sessionId, timers}
const emit = (event, payload) => natives.emit(event, payload);

function endSession(code) {
  if (!session) return;
  const { sessionId, timers } = session;
  timers.forEach(clearTimeout);
  session = null;
  emit('session-exit', { sessionId, code, log: ['session stopped by user'] });
}

const commands = {
  set_cache_dir: () => null,
  play_ticket: () => ({ ticket: 'guest-ticket', name: 'Guest_7', as: 'guest' }),
  session_start: (args) => {
    if (!String(args.server).includes(':')) throw `"${args.server}" is not a host:port address`;
    endSession(130);
    const states = ['preparing', 'joining', 'held', 'game-running'];
    session = { sessionId: args.sessionId, timers: [] };
    states.forEach((state, i) => {
      session.timers.push(setTimeout(() => emit('session-status', { sessionId: args.sessionId, state, detail: `step ${i + 1}` }), 20 * (i + 1)));
    });
    return 'in-process';
  },
  // The shell answers only once the session's exit has been emitted.
  session_stop: () => {
    endSession(130);
    return null;
  },
  session_running: () => session !== null,
  quit: () => {
    setTimeout(() => process.exit(0), 0);
    return null;
  },
};

const natives = nodeNatives(async (cmd, commandArgs) => {
  const command = commands[cmd];
  if (!command) throw `Command ${cmd} not found`;
  return command(commandArgs);
}, args);

const timings = Number.isInteger(loss) && loss > 0 ? { ...TIMINGS, lossLimitMs: loss } : TIMINGS;
createBridge(natives, timings).main().catch((failure) => {
  console.error(failure);
  process.exit(1);
});
