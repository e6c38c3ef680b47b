// Starts the real service binary on a free loopback port against the test database that
// scripts/test.sh provides (TALVORA_TEST_DB_*), and talks to it over plain HTTP.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes, createHmac } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function testDatabase() {
  const env = process.env;
  const missing = ['HOST', 'PORT', 'USER', 'NAME'].filter((k) => !env[`TALVORA_TEST_DB_${k}`]);
  if (missing.length) {
    throw new Error(
      `TALVORA_TEST_DB_${missing.join(', _')} not set: run through scripts/test.sh, or start a ` +
        'cluster with scripts/pg.sh and export the TALVORA_TEST_DB_* variables');
  }
  return {
    host: env.TALVORA_TEST_DB_HOST,
    port: env.TALVORA_TEST_DB_PORT,
    user: env.TALVORA_TEST_DB_USER,
    name: env.TALVORA_TEST_DB_NAME,
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitForPort(port, child, deadlineMs) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const attempt = () => {
      if (child.exitCode !== null || child.signalCode !== null) {
        reject(new Error(`the service exited during start-up (${child.exitCode ?? child.signalCode})`));
        return;
      }
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve();
      });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() - started > deadlineMs) {
          reject(new Error(`the service did not listen on ${port} within ${deadlineMs} ms`));
        } else {
          setTimeout(attempt, 50);
        }
      });
    };
    attempt();
  });
}

// One running service process. `stdoutLines` collects its standard output (the request log and
// diagnostic lines), `stderrText` its start-up lines.
export async function startService({ dbUser, secret, env: extraEnv = {} } = {}) {
  const db = testDatabase();
  const binary = process.env.TALVORA_BINARY || path.join(repoRoot, 'build/release/talvora');
  const port = await freePort();
  const jwtSecret = secret ?? randomBytes(24).toString('hex');
  // An empty working directory, so that no .env file of the checkout is read.
  const cwd = mkdtempSync(path.join(tmpdir(), 'talvora-js-'));
  const child = spawn(binary, [], {
    cwd,
    env: {
      PATH: process.env.PATH,
      DB_HOST: db.host,
      DB_PORT: db.port,
      DB_USER: dbUser ?? db.user,
      DB_NAME: db.name,
      JWT_SECRET: jwtSecret,
      SERVER_PORT: String(port),
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const service = {
    base: `http://127.0.0.1:${port}`,
    port,
    secret: jwtSecret,
    stdoutLines: [],
    stderrText: '',
    // Freezes and thaws the process, as a stalled host or a debugger would.
    pause() {
      child.kill('SIGSTOP');
    },
    resume() {
      child.kill('SIGCONT');
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGCONT'); // a paused process takes SIGTERM only once running
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(cwd, { recursive: true, force: true });
    },
    // Request log lines (JSON objects) written so far.
    requestLog() {
      return service.stdoutLines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
    },
  };
  let pending = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    service.stdoutLines.push(...lines);
  });
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    service.stderrText += chunk;
  });
  try {
    await waitForPort(port, child, 15000);
  } catch (err) {
    await service.stop();
    throw new Error(`${err.message}\n${service.stderrText}`);
  }
  return service;
}

// A raw HTTP exchange: the exact status, headers and body text, with nothing added or followed.
export function request(base, method, target, { headers = {}, body } = {}) {
  const url = new URL(target, base);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: url.hostname, port: url.port, method, path: url.pathname + url.search, headers },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An access token as the service issues them (HS256, "user_id", "exp", "nbf", "iat"), for the
// cases a client cannot get from /login: an expired token, one for a patient who does not exist.
export function mintToken(secret, userId, { expiresIn = 3600, issuedAt = Math.floor(Date.now() / 1000) } = {}) {
  const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  const head = b64({ alg: 'HS256', typ: 'JWT' });
  const claims = b64({ user_id: userId, exp: issuedAt + expiresIn, nbf: issuedAt, iat: issuedAt });
  const signature = createHmac('sha256', secret).update(`${head}.${claims}`).digest('base64url');
  return `${head}.${claims}.${signature}`;
}

// A fresh address per call, so runs can share one database.
export function uniqueEmail(label) {
  return `${label}.${Date.now().toString(36)}.${randomBytes(4).toString('hex')}@contract.test`;
}

// psql against the test database, for what a client cannot do through the API.
export function psql(sql) {
  const db = testDatabase();
  const bin = process.env.TALVORA_PG_BIN ? path.join(process.env.TALVORA_PG_BIN, 'psql') : 'psql';
  return execFileSync(bin, ['-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1', '-h', db.host, '-p', db.port, '-U', db.user, '-d', db.name, '-c', sql], {
    encoding: 'utf8',
  });
}

// A TCP relay on loopback to the test database: the service reaches PostgreSQL through it, and
// cutting it (stop) looks to the service like a database that went away, without touching the
// cluster other tests share.
export async function startDatabaseRelay() {
  const db = testDatabase();
  const sockets = new Set();
  let server = null;
  let port = 0;
  const listen = () =>
    new Promise((resolve, reject) => {
      server = net.createServer((client) => {
        const upstream = net.connect(Number(db.port), db.host);
        for (const socket of [client, upstream]) {
          sockets.add(socket);
          socket.on('error', () => {});
          socket.on('close', () => {
            sockets.delete(socket);
            client.destroy();
            upstream.destroy();
          });
        }
        client.pipe(upstream);
        upstream.pipe(client);
      });
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => {
        port = server.address().port;
        resolve();
      });
    });
  await listen();
  return {
    get port() {
      return port;
    },
    // Closes the listener and every relayed connection.
    async stop() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets) socket.destroy();
      await closed;
    },
    start: listen,
  };
}
