#!/usr/bin/env node
// Drives the built page (dist/) in Debian's Chromium with a scripted fake bridge: every screen
// of scripts/screens/*.mjs in both themes at the window sizes below. A screen fails on a console
// error, an uncaught exception, a request that leaves the page, horizontal overflow at any shot,
// or a failed step. Screenshots go to test-results/browser/.
//
// A screen module exports default { name, answers?({ theme }), scenario?({ theme }), run(ctx) }:
//   answers:  command answers laid over the base answers of screens/fixtures.mjs
//   run(ctx): ctx = { page, theme, viewport, shot(label), fake: { emit, calls } }
// Usage: node scripts/browser-check.mjs [screen-name-filter]
import { readdir, mkdir, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";
import { installFakeBridge } from "./fake-bridge.mjs";
import { ORIGIN, servePage } from "./page-server.mjs";
import { baseAnswers } from "./screens/fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const dist = path.join(root, "dist");
const outDir = path.join(root, "test-results", "browser");
const VIEWPORTS = [
  { width: 1080, height: 700 },
  { width: 1360, height: 880 },
];
const THEMES = ["light", "dark"];

const executablePath = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const filter = process.argv[2] || "";

async function loadScreens() {
  const dir = path.join(here, "screens");
  const files = (await readdir(dir)).filter((f) => f.endsWith(".mjs") && f !== "fixtures.mjs").sort();
  const screens = [];
  for (const f of files) {
    const mod = await import(pathToFileURL(path.join(dir, f)).href);
    for (const s of [mod.default].flat()) if (s && s.name.includes(filter)) screens.push(s);
  }
  return screens;
}

async function runCase(browser, screen, theme, viewport) {
  const tag = `${screen.name} ${theme} ${viewport.width}x${viewport.height}`;
  const problems = [];
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, locale: "zh-CN" });
  try {
    const answers = { ...baseAnswers({ theme }), ...(screen.answers ? screen.answers({ theme }) : {}) };
    const scenario = { answers, ...(screen.scenario ? screen.scenario({ theme }) : {}) };
    await context.addInitScript(installFakeBridge, scenario);
    await context.route("**/*", servePage(dist));
    const page = await context.newPage();
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));

    await page.goto(`${ORIGIN}/`);
    const shots = [];
    const shot = async (label) => {
      // Let transitions settle so the picture shows the resting state.
      await page.waitForTimeout(250);
      const overflow = await page.evaluate(() => {
        const el = document.scrollingElement || document.documentElement;
        return el.scrollWidth - el.clientWidth;
      });
      if (overflow > 0) problems.push(`horizontal overflow of ${overflow}px at "${label}"`);
      const file = path.join(outDir, `${screen.name}-${label}-${theme}-${viewport.width}x${viewport.height}.png`);
      await page.screenshot({ path: file });
      shots.push(file);
    };
    const fake = {
      emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
      calls: () => page.evaluate(() => window.__fake.calls),
    };
    await screen.run({ page, theme, viewport, shot, fake });
    return { tag, problems, shots };
  } catch (e) {
    problems.push(`step failed: ${e instanceof Error ? e.message : String(e)}`);
    return { tag, problems, shots: [] };
  } finally {
    await context.close();
  }
}

async function main() {
  if (!existsSync(path.join(dist, "index.html"))) {
    console.error("dist/index.html is missing: run `npm run build` first");
    process.exit(2);
  }
  await rm(outDir, { recursive: true, force: true });
  await mkdir(outDir, { recursive: true });
  const screens = await loadScreens();
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-quic",
      "--disable-sync",
    ],
  });
  let passed = 0;
  let failed = 0;
  try {
    for (const screen of screens) {
      for (const theme of THEMES) {
        for (const viewport of VIEWPORTS) {
          const r = await runCase(browser, screen, theme, viewport);
          if (r.problems.length === 0) {
            passed += 1;
            console.log(`ok    ${r.tag} (${r.shots.length} shots)`);
          } else {
            failed += 1;
            console.log(`FAIL  ${r.tag}`);
            for (const p of r.problems) console.log(`        ${p}`);
          }
        }
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`screenshots: ${path.relative(process.cwd(), outDir) || "."}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
