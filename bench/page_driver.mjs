#!/usr/bin/env node
// The page at scale, driven by bench/page.sh (which puts it in a private network namespace).
//
//   node bench/page_driver.mjs HEADLESS_BIN OUT_DIR [rounds]
//
// Starts a corvanta-headless process and serves the built page (ui/dist) to Chromium with a
// bridge that forwards every command to that process over its JSON lines and hands its events
// back to the page, in batches of at most one per 16 ms as the window does. Measures the idle
// page first, then fills the back end (1000 peers announcing themselves over UDP, 500 files
// sent by a second headless peer, 200 send requests left pending, a full protocol log) and
// measures again. Prints key/value lines; page.sh lays them out.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import dgram from "node:dgram";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiRoot = path.resolve(here, "..", "ui");
// CORVANTA_BENCH_DIST: another build of the page, to compare two builds on one back end.
const dist = path.resolve(process.env.CORVANTA_BENCH_DIST || path.join(uiRoot, "dist"));
const { chromium } = createRequire(path.join(uiRoot, "package.json"))("playwright-core");
const { ORIGIN, servePage } = await import(pathToFileURL(path.join(uiRoot, "scripts", "page-server.mjs")).href);

const [binary, outDir, roundsArg] = process.argv.slice(2);
if (!binary || !outDir) {
  console.error("usage: page_driver.mjs HEADLESS_BIN OUT_DIR [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsArg || 5);
const PEERS = 1000;
const RECEIVED = 500;
const PENDING = 200;
// Every announced peer speaks again within this, well inside the 30 s after which it expires.
const REANNOUNCE_MS = 20_000;
const VIEWPORT = { width: 1080, height: 700 };
const APP_DIR = "org.corvanta.desktop";
const TABS = ["设备发现", "文件传输", "即时通信", "接收管理", "链路测速", "协议监控"];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Headless {
  constructor(root, onEvent = null) {
    for (const sub of ["home", "data", "config"]) mkdirSync(path.join(root, sub), { recursive: true });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== "HOME" && !k.startsWith("XDG_")));
    Object.assign(env, { HOME: path.join(root, "home"), XDG_DATA_HOME: path.join(root, "data"), XDG_CONFIG_HOME: path.join(root, "config") });
    this.root = root;
    this.onEvent = onEvent;
    this.pending = new Map();
    this.nextId = 0;
    this.proc = spawn(binary, [], { env, stdio: ["pipe", "pipe", openSync(path.join(root, "stderr.log"), "w")] });
    this.exited = new Promise((r) => this.proc.on("exit", r));
    const lines = createInterface({ input: this.proc.stdout, crlfDelay: Infinity });
    lines.on("line", (line) => {
      if (line.startsWith('{"event"')) {
        if (this.onEvent) this.onEvent(line);
        return;
      }
      const answer = JSON.parse(line);
      const waiter = this.pending.get(answer.id);
      if (!waiter) return;
      this.pending.delete(answer.id);
      if (answer.ok) waiter.resolve(answer.result);
      else waiter.reject(answer.error);
    });
  }

  call(cmd, args = {}) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  async stop() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill("SIGTERM"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// ---- the page side -------------------------------------------------------------------------

// Runs in the page before its scripts: the shell's bridge, forwarding to the bench.
function installRelayBridge() {
  const listeners = new Map();
  const bridge = {
    invoke: (cmd, args = {}) =>
      window.__benchInvoke(cmd, args).then((a) => (a.ok ? a.value : Promise.reject(a.error))),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      window.__benchListening = true;
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    localFileUrl: (p) => `corvanta-file://localhost/${encodeURIComponent(p)}`,
    openDialog: () => Promise.resolve(null),
    notification: {
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve("granted"),
      show: () => {},
    },
    window: { isFocused: () => Promise.resolve(true), isVisible: () => Promise.resolve(true) },
    clipboard: { writeText: () => Promise.resolve() },
    onDragDrop: () => Promise.resolve(() => {}),
  };
  Object.defineProperty(window, "corvanta", { value: Object.freeze(bridge), enumerable: false });
  window.__benchDeliver = (batch) => {
    for (const [event, payload] of batch) for (const h of [...(listeners.get(event) || [])]) h(payload);
  };
  // Input-to-frame latency: from the input event's time stamp to the task after the next
  // animation frame, that is after the frame that shows the input's effect was produced.
  window.__lat = [];
  const mark = (e) => {
    const t0 = e.timeStamp;
    requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
  };
  document.addEventListener("click", mark, true);
  document.addEventListener("keydown", mark, true);
}

// One page on the back end `core`; its events reach the page from the moment it listens.
async function openPage(browser, core, problems) {
  const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1, locale: "zh-CN" });
  await context.addInitScript(installRelayBridge);
  await context.route("**/*", servePage(dist));
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && problems.push(`console error: ${m.text()}`));
  await page.exposeFunction("__benchInvoke", (cmd, args) =>
    core.call(cmd, args).then((value) => ({ ok: true, value: value ?? null }), (error) => ({ ok: false, error: String(error) })),
  );
  let queue = [];
  let closed = false;
  core.onEvent = (line) => {
    const { event, payload } = JSON.parse(line);
    queue.push([event, payload]);
  };
  const pump = (async () => {
    while (!closed) {
      await sleep(16);
      if (queue.length === 0) continue;
      const listening = await page.evaluate(() => window.__benchListening === true).catch(() => false);
      if (!listening) continue; // held until the page listens, as the shell holds them
      const batch = queue;
      queue = [];
      await page.evaluate((b) => window.__benchDeliver(b), batch).catch(() => {});
    }
  })();
  await page.goto(`${ORIGIN}/`);
  await page.getByRole("button", { name: "协议监控" }).first().waitFor({ timeout: 30_000 });
  return {
    page,
    async close() {
      closed = true;
      await pump;
      core.onEvent = null;
      await context.close();
    },
  };
}

const domNodes = (page) => page.evaluate(() => document.getElementsByTagName("*").length);

async function lastLatency(page, before) {
  await page.waitForFunction((n) => window.__lat.length > n, before, { timeout: 30_000 });
  return page.evaluate(() => window.__lat[window.__lat.length - 1]);
}

async function clickTab(page, label) {
  const before = await page.evaluate(() => window.__lat.length);
  const box = await page.getByRole("button", { name: label }).first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  return lastLatency(page, before);
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const pick = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { p50: pick(0.5), worst: s[s.length - 1], n: s.length };
}

// Every tab clicked `ROUNDS` times (each from the tab before it), then typing in the inspector.
async function measure(browser, core, label, shotsDir) {
  const problems = [];
  const { page, close } = await openPage(browser, core, problems);
  const result = { tabs: {}, typing: null, problems };
  try {
    await sleep(1500);
    for (const tab of TABS) result.tabs[tab] = { ms: [], nodes: 0 };
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const tab of TABS) {
        await sleep(250);
        result.tabs[tab].ms.push(await clickTab(page, tab));
        if (round === 0) {
          await sleep(300);
          result.tabs[tab].nodes = await domNodes(page);
          if (shotsDir) await page.screenshot({ path: path.join(shotsDir, `${label}-${tab}.png`) });
        }
      }
    }
    // The inspector is open now: type a word and take it back, key by key.
    const field = page.getByRole("searchbox", { name: "搜索动作、地址或摘要" });
    await field.click();
    const keys = [..."heartbeat", ...Array(9).fill("Backspace"), ..."probe", ...Array(5).fill("Backspace")];
    const typing = [];
    for (const key of keys) {
      await sleep(60);
      const before = await page.evaluate(() => window.__lat.length);
      await page.keyboard.press(key);
      typing.push(await lastLatency(page, before));
    }
    result.typing = typing;
  } finally {
    await close();
  }
  return result;
}

// Screenshots of the loaded lists in both themes, at the top and scrolled down.
async function screenshots(browser, core, shotsDir) {
  for (const theme of ["light", "dark"]) {
    const config = await core.call("get_config");
    await core.call("set_config", { config: { ...config, theme } });
    const problems = [];
    const { page, close } = await openPage(browser, core, problems);
    try {
      await sleep(1000);
      for (const tab of ["设备发现", "文件传输", "即时通信", "接收管理", "协议监控"]) {
        await page.getByRole("button", { name: tab }).first().click();
        await sleep(tab === "即时通信" ? 1500 : 400);
        await page.screenshot({ path: path.join(shotsDir, `loaded-${theme}-${tab}-top.png`) });
        if (tab === "即时通信") {
          // A conversation opens on its newest message, once the smooth scroll has ended.
          const gap = await page.evaluate(() => {
            const area = document.querySelector("main ol")?.parentElement;
            return area ? area.scrollHeight - area.clientHeight - area.scrollTop : null;
          });
          if (gap === null || gap > 2) problems.push(`chat: the newest message is not in view (${gap} px below)`);
        }
        // Deep into the list: the window for the long lists, the table's own box for the log,
        // the conversation's box for the chat.
        await page.evaluate((chat) => {
          const boxes = [...document.querySelectorAll("main *")].filter((el) => el.scrollHeight > el.clientHeight + 50 && getComputedStyle(el).overflowY === "auto");
          const box = chat ? boxes.at(-1) : boxes[0];
          if (box) box.scrollTop = box.scrollHeight * (chat ? 0.4 : 0.6);
          window.scrollTo(0, document.documentElement.scrollHeight * 0.6);
        }, tab === "即时通信");
        await sleep(400);
        await page.screenshot({ path: path.join(shotsDir, `loaded-${theme}-${tab}-scrolled.png`) });
        await page.evaluate(() => window.scrollTo(0, 0));
      }
    } finally {
      await close();
    }
    for (const p of problems) console.log(`problem (screenshots ${theme}): ${p}`);
  }
  const config = await core.call("get_config");
  await core.call("set_config", { config: { ...config, theme: "light" } });
}

// ---- the load ------------------------------------------------------------------------------

function peerPacket(i, port) {
  const id = `bench-peer-${String(i).padStart(4, "0")}-${"x".repeat(8)}`;
  const fp = createHash("sha256").update(id).digest("hex");
  const types = ["pc_windows", "pc_mac", "pc_linux", "android"];
  return Buffer.from(
    JSON.stringify({ v: 1, id, name: `工位-${String(i).padStart(4, "0")} 的电脑`, type: types[i % 4], fp, port, discoverable: true }),
  );
}

// Announces PEERS devices to 127.0.0.1:53317, one datagram a millisecond, and again every
// REANNOUNCE_MS (spread over that time) until stopped.
function announcePeers() {
  const socket = dgram.createSocket("udp4");
  const packets = Array.from({ length: PEERS }, (_, i) => peerPacket(i, 40000 + i));
  let stopped = false;
  const send = (p) => new Promise((r) => socket.send(p, 53317, "127.0.0.1", r));
  const first = (async () => {
    for (const p of packets) {
      await send(p);
      await sleep(1);
    }
  })();
  const loop = (async () => {
    await first;
    let i = 0;
    while (!stopped) {
      await sleep(REANNOUNCE_MS / PEERS);
      await send(packets[i]);
      i = (i + 1) % PEERS;
    }
  })();
  return {
    first,
    async stop() {
      stopped = true;
      await loop;
      socket.close();
    },
  };
}

// The port a headless peer serves on: the first free one from 53317, which its own record
// may not show yet right after the start.
async function servicePort(peer) {
  for (;;) {
    const start = (await peer.call("get_protocol_logs")).find((e) => e.action === "SERVER_START");
    if (start) return Number(start.toEndpoint.split(":").at(-1));
    await sleep(50);
  }
}

async function receiveFiles(work, core, corePort) {
  const src = path.join(work, "src");
  mkdirSync(src, { recursive: true });
  const kinds = ["pdf", "jpg", "zip", "txt", "mp4", "docx", "png", "json"];
  const paths = [];
  for (let i = 0; i < RECEIVED; i += 1) {
    const p = path.join(src, `季度资料-${String(i).padStart(3, "0")}.${kinds[i % kinds.length]}`);
    writeFileSync(p, randomBytes(4096 + (i % 16) * 1024));
    paths.push(p);
  }
  const done = new Set();
  let failed = 0;
  let settle;
  const finished = new Promise((r) => (settle = r));
  const sender = new Headless(path.join(work, "sender"), (line) => {
    if (!line.startsWith('{"event":"transfer-')) return;
    const { event, payload } = JSON.parse(line);
    if (event === "transfer-completed" && payload.status === "completed") done.add(payload.fileId);
    else if (payload.status === "failed" || payload.status === "cancelled") failed += 1;
    if (done.size + failed >= RECEIVED) settle();
  });
  try {
    const senderSelf = await sender.call("get_self_device");
    // Trusted by the receiver, so that every file is taken without asking.
    const db = path.join(core.root, "data", APP_DIR, "corvanta.db");
    const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
    execFileSync("sqlite3", [
      db,
      `.timeout 10000`,
      `INSERT OR REPLACE INTO trusted_devices VALUES(${q(senderSelf.id)},${q(senderSelf.name)},${q(senderSelf.publicKeyFingerprint)},${Date.now()})`,
    ]);
    // A paired device's offers count as its own only from where this device found it.
    await core.call("add_manual_peer", { ip: "127.0.0.1", port: await servicePort(sender), name: senderSelf.name });
    const peer = await sender.call("add_manual_peer", { ip: "127.0.0.1", port: corePort, name: "资料服务器" });
    await sender.call("send_files", { paths, targetId: peer.id, chunkSize: 1048576 });
    const timeout = sleep(180_000).then(() => "timeout");
    if ((await Promise.race([finished, timeout])) === "timeout") throw new Error(`received only ${done.size} of ${RECEIVED} files`);
  } finally {
    await sender.stop();
  }
  return { received: done.size, failed };
}

// Send requests from one untrusted peer that nobody answers: they wait for the user.
async function pendingOffers(corePort, coreId) {
  const from = {
    id: "bench-offer-peer-0001",
    name: "访客笔记本",
    type: "pc_windows",
    ip: "127.0.0.1",
    port: 53399,
    publicKeyFingerprint: createHash("sha256").update("offer").digest("hex"),
    lastSeen: 0,
    isDiscoverable: true,
    isPaired: false,
    isTrusted: false,
    isManual: false,
  };
  let pending = 0;
  for (let i = 0; i < PENDING; i += 1) {
    const body = {
      fileId: `bench-offer-${String(i).padStart(3, "0")}`,
      fileName: `待确认素材-${String(i).padStart(3, "0")}.mov`,
      fileSize: 65536 + i,
      fileType: "video/quicktime",
      sha256: createHash("sha256").update(String(i)).digest("hex"),
      chunkSize: 1048576,
      fromDevice: from,
      toDeviceId: coreId,
    };
    const r = await fetch(`http://127.0.0.1:${corePort}/api/send-request`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    if (r.ok) pending += 1;
    else console.log(`offer ${i}: ${r.status} ${await r.text()}`);
  }
  return pending;
}

// ---- main ----------------------------------------------------------------------------------

function report(label, r) {
  for (const [tab, t] of Object.entries(r.tabs)) {
    const s = stats(t.ms);
    console.log(`${label}_tab ${tab} ${s.p50.toFixed(1)} ${s.worst.toFixed(1)} ${t.nodes}`);
  }
  const s = stats(r.typing);
  console.log(`${label}_typing ${s.p50.toFixed(1)} ${s.worst.toFixed(1)} ${s.n}`);
  for (const p of r.problems) console.log(`problem (${label}): ${p}`);
}

async function main() {
  if (!existsSync(path.join(dist, "index.html"))) throw new Error("ui/dist/index.html is missing: cd ui && npm run build");
  mkdirSync(outDir, { recursive: true });
  const work = mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "corvanta-page-bench-"));
  const core = new Headless(path.join(work, "core"));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-quic", "--disable-sync"],
  });
  let peers = null;
  try {
    const self = await core.call("get_self_device");
    const config = await core.call("get_config");
    await core.call("set_config", { config: { ...config, savePath: path.join(work, "core", "save"), autoAcceptTrusted: true } });
    await core.call("clear_protocol_logs");

    report("idle", await measure(browser, core, "idle", outDir));

    const t0 = Date.now();
    peers = announcePeers();
    await peers.first;
    const files = await receiveFiles(work, core, self.port);
    const offers = await pendingOffers(self.port, self.id);
    await sleep(2000);
    const devices = await core.call("list_devices");
    const tasks = await core.call("list_tasks");
    const received = await core.call("list_received_files");
    const logs = await core.call("get_protocol_logs");
    console.log(`fill_seconds ${((Date.now() - t0) / 1000).toFixed(1)}`);
    console.log(`load peers ${devices.length} tasks ${tasks.length} pending ${tasks.filter((t) => t.status === "pending").length} received ${received.length} logs ${logs.length} failed_sends ${files.failed} offers ${offers}`);

    report("loaded", await measure(browser, core, "loaded", outDir));
    await screenshots(browser, core, outDir);
  } finally {
    if (peers) await peers.stop();
    await browser.close();
    await core.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e instanceof Error ? e.stack : e);
  process.exit(1);
});
