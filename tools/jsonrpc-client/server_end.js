// Starts ambrel-server (or a stand-in) and speaks to it with the pinned JSON-RPC client, knowing when it has
// ended: once its output is closed and everything it said before has been dispatched (the client dispatches
// one message per turn of the event loop), nothing more can come, so a request it never answered, or a wait
// for a state it never published, fails at once, saying how it ended, instead of waiting out its time.

'use strict';
const { spawn } = require('child_process');
const rpc = require('vscode-jsonrpc/node');

class ServerEnded extends Error {}

function startServer(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const connection = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout), new rpc.StreamMessageWriter(child.stdin));
  let dispatched = 0;
  let ended = null;
  const listeners = [];
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const gone = new Promise((resolve) => child.stdout.on('close', resolve))
    .then(() => exited)
    .then(async (how) => {
      for (let before = -1; before !== dispatched;) {
        before = dispatched;
        await turn();
        await turn();
      }
      ended = how.signal ? `the server ended (signal ${how.signal})` : `the server ended (exit status ${how.code})`;
      for (const listener of listeners) listener();
    });
  connection.onUnhandledNotification(() => { ++dispatched; });
  return {
    child,
    connection,
    exited,
    // How the server ended, once nothing more can come from it; null before.
    ended: () => ended,
    // Calls `listener` once the server has ended (a waiter wakes to look).
    onEnded: (listener) => { listeners.push(listener); },
    onNotification(method, handler) {
      connection.onNotification(method, (params) => { ++dispatched; handler(params); });
    },
    // The answer of the request; a ServerEnded error when the server ends without answering.
    request(method, params) {
      const answer = connection.sendRequest(method, params).finally(() => { ++dispatched; });
      return Promise.race([answer, gone.then(() => { throw new ServerEnded(`${ended} before answering ${method}`); })]);
    },
  };
}

module.exports = { startServer, ServerEnded };
