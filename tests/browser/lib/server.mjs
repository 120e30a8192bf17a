// Starts the repository's serve command on a free port for a test run and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// Resolves with the program's address once lighttpd is up; extra are serve's flags (--windows) and
// its folder; env is added to serve's environment.
export async function startServer(extra = [], { timeout = 600_000, env = {} } = {}) {
  const port = await freePort();
  const prefix = mkdtempSync(join(tmpdir(), 'folderview-browser-'));
  const args = ['--port', String(port), '--prefix', prefix, ...extra];
  if (process.env.FOLDERVIEW_NO_BUILD) args.push('--no-build');
  const child = spawn(join(repo, 'scripts/serve'), args, {
    detached: true, // its own process group, so that stop() ends lighttpd with it
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((ok) => child.once('exit', ok));
  const url = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`serve did not start:\n${log}`)), timeout);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^Open (http:\S+)/m.exec(out);
      if (m) { clearTimeout(timer); ok(m[1]); }
    });
    exited.then((code) => { clearTimeout(timer); fail(new Error(`serve ended (${code}):\n${log}`)); });
  });
  // lighttpd prints its address before it listens; wait until it answers.
  for (let i = 0; ; i++) {
    try {
      const r = await fetch(url, { method: 'HEAD' });
      if (r.status) break;
    } catch (e) {
      if (i > 100) throw e;
      await new Promise((ok) => setTimeout(ok, 100));
    }
  }
  return {
    url,
    origin: new URL(url).origin,
    async stop() {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
      await exited;
      // A process that serve's Wine left behind (winedevice.exe, started by the first Wine
      // process of the prefix) may still hold the other end of these pipes; the test's own
      // process would then never end, waiting for them to close.
      child.stdout.destroy();
      child.stderr.destroy();
      rmSync(prefix, { recursive: true, force: true });
    },
  };
}
