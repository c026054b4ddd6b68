// Drives ambrel-server over its standard input and output with the pinned JSON-RPC client through
// the first step of the front end: initialize, then workflow/loadOrgs, and prints the screen the
// listing ends on as one line "state {json}", then shuts the server down. Exits with status 0 when
// the server answered every request and exited with status 0, else 1.
//
// Usage: node load_orgs.js <server executable> <workspace root>

'use strict';
const { startServer } = require('./server_end');

const kProtocolVersion = 41;
const kTimeoutMs = 5 * 60 * 1000;

async function main() {
  const [program, workspaceRoot] = process.argv.slice(2);
  const server = startServer(program);
  const { child, connection, exited } = server;
  let settle;
  const settled = new Promise((resolve) => { settle = resolve; });
  server.onNotification('workflow/stateChanged', ({ state }) => {
    if ((state.kind === 'selecting' || state.kind === 'error') && !state.activeOperation) settle(state);
  });
  server.onEnded(() => settle(null));
  connection.listen();
  await server.request('initialize', {
    protocolVersion: kProtocolVersion, workspaceRoot, capabilities: { progress: true, log: 'standard' } });
  await server.request('workflow/loadOrgs');
  let timer;
  const state = await Promise.race([settled, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no selecting or error screen in time')), kTimeoutMs);
  })]);
  clearTimeout(timer);
  if (state === null) throw new Error(`${server.ended()} before a selecting or error screen`);
  console.log(`state ${JSON.stringify(state)}`);
  await server.request('shutdown');
  child.stdin.end();
  const { code } = await exited;
  connection.dispose();
  if (code !== 0) throw new Error(`the server exited with status ${code}`);
}

main().catch((error) => {
  console.log(`FAILED: ${(error && error.stack) || error}`);
  process.exitCode = 1;
});
