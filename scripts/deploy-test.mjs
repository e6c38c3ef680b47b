// The deployment recipe on loopback: two instances of the service behind nginx, a bounded
// booking and listing load through nginx, and one instance stopped gracefully (SIGTERM with
// SHUTDOWN_GRACE) and started again in the middle of it. Run by scripts/deploy-test.sh, which
// passes the settings in the environment. Exits 1 when a check fails.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";

const env = process.env;
const tmp = env.DEPLOY_TMP;
const binary = env.TALVORA_BINARY;
const [portA, portB, opsA, opsB, front] = env.DEPLOY_PORTS.split(" ").map(Number);
const db = {
  DB_HOST: env.TALVORA_TEST_DB_HOST,
  DB_PORT: env.TALVORA_TEST_DB_PORT,
  DB_USER: env.TALVORA_TEST_DB_USER,
  DB_NAME: env.TALVORA_TEST_DB_NAME,
  DB_PASSWORD: "",
  DB_SSLMODE: "disable",
};
// Bounds of the load: requests in all, clients at once, and time.
const BOOKINGS = 1500;
const LISTINGS = 1500;
const CLIENTS = 8;
const LOAD_LIMIT_MS = 40_000;

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startInstance(name, port, opsPort) {
  const dir = join(tmp, name);
  mkdirSync(dir, { recursive: true });
  const out = openSync(join(dir, "stdout.txt"), "a");
  const err = openSync(join(dir, "stderr.txt"), "a");
  const child = spawn(binary, [], {
    cwd: dir,
    stdio: ["ignore", out, err],
    env: {
      PATH: env.PATH,
      ...db,
      JWT_SECRET: "deploy-test-secret",
      SERVER_PORT: String(port),
      ADMIN_PORT: String(opsPort),
      SHUTDOWN_GRACE: "10s",
    },
  });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

function request(port, method, path, { body, token, agent } = {}) {
  return new Promise((resolve) => {
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (token) headers.Authorization = `Bearer ${token}`;
    const req = http.request(
      { host: "127.0.0.1", port, method, path, headers, agent: agent ?? false, timeout: 15_000 },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", (e) => resolve({ status: 0, body: String(e.message) }));
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

async function waitReady(opsPort, limitMs = 15_000) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    if ((await request(opsPort, "GET", "/readyz")).status === 200) return true;
    await sleep(50);
  }
  return false;
}

function nginxConfig() {
  const root = process.getuid?.() === 0 ? "user root;\n" : "";
  return `${root}worker_processes 1;
pid ${tmp}/nginx.pid;
error_log ${tmp}/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${tmp}/nginx-body;
  proxy_temp_path ${tmp}/nginx-proxy;
  fastcgi_temp_path ${tmp}/nginx-fastcgi;
  uwsgi_temp_path ${tmp}/nginx-uwsgi;
  scgi_temp_path ${tmp}/nginx-scgi;
${readFileSync(env.DEPLOY_NGINX_SITE, "utf8")
  .replaceAll("127.0.0.1:8001", `127.0.0.1:${portA}`)
  .replaceAll("127.0.0.1:8002", `127.0.0.1:${portB}`)
  .replaceAll("listen 80;", `listen 127.0.0.1:${front};`)}
}
`;
}

const instances = { a: startInstance("a", portA, opsA), b: startInstance("b", portB, opsB) };
writeFileSync(join(tmp, "nginx.conf"), nginxConfig());
const nginx = spawn("nginx", ["-p", tmp, "-c", join(tmp, "nginx.conf"), "-g", "daemon off;"], {
  stdio: ["ignore", "inherit", "inherit"],
});
nginx.exited = new Promise((resolve) => nginx.on("exit", resolve));
// nginx's master ends its workers on SIGTERM; killed outright, it would leave them behind.
const stopAll = () => {
  for (const child of [instances.a, instances.b]) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
  if (nginx.exitCode === null && nginx.signalCode === null) nginx.kill("SIGTERM");
};
process.on("exit", stopAll);

try {
  check(await waitReady(opsA), "instance a ready");
  check(await waitReady(opsB), "instance b ready");
  let through = false;
  for (let i = 0; i < 100 && !through; i++) {
    through = (await request(front, "GET", "/appointments")).status === 401;
    if (!through) await sleep(50);
  }
  check(through, "nginx answers through the instances");

  const email = `deploy-${process.pid}-${Date.now()}@example.com`;
  const reg = await request(front, "POST", "/register", {
    body: { name: "Deploy", email, password: "s3cret!" },
  });
  check(reg.status === 201, `registered (${reg.status})`);
  const login = await request(front, "POST", "/login", { body: { email, password: "s3cret!" } });
  const token = JSON.parse(login.body || "{}").token;
  check(Boolean(token), `signed in (${login.status})`);

  // Every booking is at its own instant, so each one's fate can be told apart.
  const base = Date.UTC(2031, 0, 1);
  const instant = (i) => new Date(base + i * 60_000).toISOString().replace(".000Z", "Z");
  const first = await request(front, "POST", "/appointments", { token, body: { date_time: instant(0) } });
  check(first.status === 201, `first booking (${first.status})`);

  const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
  const outcome = { booked: new Map(), bookingStatus: {}, listingStatus: {} };
  outcome.booked.set(instant(0), first.status);
  let next = 1;
  let listed = 0;
  const deadline = Date.now() + LOAD_LIMIT_MS;
  const count = (table, status) => (table[status] = (table[status] ?? 0) + 1);
  const client = async (k) => {
    while (Date.now() < deadline && (next <= BOOKINGS || listed < LISTINGS)) {
      if (k % 2 === 0 && next <= BOOKINGS) {
        const when = instant(next++);
        const r = await request(front, "POST", "/appointments", { token, agent, body: { date_time: when } });
        outcome.booked.set(when, r.status);
        count(outcome.bookingStatus, r.status);
      } else if (listed < LISTINGS) {
        listed++;
        const r = await request(front, "GET", "/appointments", { token, agent });
        count(outcome.listingStatus, r.status);
      } else {
        k++; // listings done: this client books too
      }
    }
  };
  const load = Promise.all(Array.from({ length: CLIENTS }, (_, k) => client(k)));

  // The restart: once the load runs, instance a is told to stop; its readiness is watched
  // until it goes, then it is started again on the same ports.
  await sleep(800);
  const a = instances.a;
  const readiness = [];
  const watch = (async () => {
    for (;;) {
      const r = await request(opsA, "GET", "/readyz");
      readiness.push({ status: r.status, alive: a.exitCode === null && a.signalCode === null });
      if (r.status === 0) return;
      await sleep(5);
    }
  })();
  a.kill("SIGTERM");
  const ended = await a.exited;
  await watch;
  check(ended.code === 0 && ended.signal === null, `instance a exited 0 after SIGTERM (${JSON.stringify(ended)})`);
  const lines = readFileSync(join(tmp, "a", "stderr.txt"), "utf8").trim().split("\n");
  check(/ Server stopped gracefully$/.test(lines.at(-1)), `instance a said so: "${lines.at(-1)}"`);
  const unready = readiness.findIndex((r) => r.status !== 200);
  check(
    unready >= 0 && (readiness[unready].status === 503 ? readiness[unready].alive : true),
    `readiness of a went ${readiness[unready]?.status === 503 ? "503 while it still ran" : "away"} before it stopped`,
  );
  instances.a = startInstance("a", portA, opsA);
  check(await waitReady(opsA), "instance a ready again");
  await load;
  agent.destroy();

  const booked = [...outcome.booked];
  const acknowledged = booked.filter(([, s]) => s === 201).map(([w]) => w);
  const unanswered = booked.filter(([, s]) => s === 0).length + (outcome.listingStatus[0] ?? 0);
  console.log(`bookings by status: ${JSON.stringify(outcome.bookingStatus)} (+1 before the load)`);
  console.log(`listings by status: ${JSON.stringify(outcome.listingStatus)}`);
  check(unanswered === 0, `every request got an answer (${unanswered} without)`);
  check(
    Object.keys(outcome.listingStatus).every((s) => s === "200"),
    "every listing answered 200",
  );

  const psql = spawnSync(
    "psql",
    ["-X", "-At", "-h", db.DB_HOST, "-p", db.DB_PORT, "-U", db.DB_USER, "-d", db.DB_NAME, "-v", "ON_ERROR_STOP=1",
     "-c", `SELECT to_char(a.date_time AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') FROM appointment a JOIN patient p ON p.id = a.patient_id WHERE p.email = '${email}'`],
    { encoding: "utf8" },
  );
  check(psql.status === 0, `read back the bookings ${psql.stderr ?? ""}`.trim());
  const stored = psql.stdout.split("\n").filter(Boolean);
  const storedSet = new Set(stored);
  const missing = acknowledged.filter((w) => !storedSet.has(w));
  const twice = stored.length - storedSet.size;
  const unacknowledgedStored = booked.filter(([w, s]) => s !== 201 && storedSet.has(w)).length;
  console.log(
    `acknowledged ${acknowledged.length}, stored ${stored.length}, stored without acknowledgement ${unacknowledgedStored}`,
  );
  check(missing.length === 0, `no acknowledged booking is missing (${missing.length} missing)`);
  check(twice === 0, `no booking is stored twice (${twice} twice)`);
} finally {
  stopAll();
  for (const child of [instances.a, instances.b, nginx]) await child.exited;
}
if (failures.length) {
  console.log(`deploy test FAILED: ${failures.join("; ")}`);
  process.exit(1);
}
console.log("deploy test passed");
