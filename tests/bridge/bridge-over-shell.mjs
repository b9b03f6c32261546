// The bridge script under node in front of the real shell: every command goes to a
// korvat-testkit-shell child as one JSON line, and its answer and event lines come back in the
// order printed, one line a turn, so that an event printed before an answer reaches the bridge
// first, as the desktop layer delivers them. The window is never shown here; "quit" ends the
// shell's input, waits for its end and exits 0.
//
//   node bridge-over-shell.mjs SHELL [SHELL-ARGUMENT...] -- LINK
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createBridge } from '../../app/front/bridge.js';
import { nodeNatives } from './node-natives.mjs';

const args = process.argv.slice(2);
const cut = args.indexOf('--');
const [program, ...shellArgs] = args.slice(0, cut);
const links = args.slice(cut + 1);

const shell = spawn(program, shellArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
const pending = new Map();
let nextCall = 1;

function deliver(line) {
  let item;
  try {
    item = JSON.parse(line);
  } catch {
    return;
  }
  if (item.event !== undefined) {
    natives.emit(item.event, item.payload);
    return;
  }
  const call = pending.get(item.id);
  if (!call) return;
  pending.delete(item.id);
  if (item.ok) call.resolve(item.result);
  else call.reject(item.error);
}

(async () => {
  for await (const line of createInterface({ input: shell.stdout })) {
    deliver(line);
    await new Promise((resolve) => setImmediate(resolve)); // the answer's continuations run first
  }
})().catch(() => {});

function quit() {
  shell.stdin.end();
  shell.on('exit', () => process.exit(0));
  return null;
}

const natives = nodeNatives((cmd, commandArgs) => {
  if (cmd === 'quit') return Promise.resolve(quit());
  const id = nextCall++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    shell.stdin.write(`${JSON.stringify({ id, cmd, args: commandArgs ?? {} })}\n`);
  });
}, links);

createBridge(natives).main().catch((failure) => {
  console.error(failure);
  process.exit(1);
});
