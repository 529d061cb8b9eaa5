// Drives Debian's chromium (headless) for the black-box suite: tests/e2e/browser.py starts this
// script, writes one JSON command a line on standard input and reads one JSON answer a line
// on standard output, so that the tests stay in the suite's own harness while the browser
// does what a browser does (CORS, preflights, EventSource, clicks).
//
//   {"op": "open", "url": ..., "width": 1200, "height": 900}   -> {"page": N}
//   {"op": "eval", "page": N, "expr": "..."}                   -> {"value": ...}   (a promise is awaited)
//   {"op": "wait", "page": N, "expr": "...", "timeout": ms}    -> {"value": ...}   (until truthy)
//   {"op": "click", "page": N, "selector": "..."}              -> {}
//   {"op": "press", "page": N, "key": "Tab"}                   -> {}
//   {"op": "screenshot", "page": N, "path": "..."}             -> {}
//   {"op": "log", "page": N}                                   -> {"messages": [...]}  console, page errors, failed requests
//   {"op": "frames", "page": N, "expr": "..."}                 -> {"frames": [{"url", "value"}]}  each frame but the page's own, the expression's value in it
//   {"op": "grant", "permissions": [...], "origin": "..."}     -> {}   (context.grantPermissions)
//   {"op": "close", "page": N}                                 -> {}
//   {"op": "quit"}                                             -> {} and the process ends
// A failure answers {"error": TEXT}. RAWSPOOL_CHROMIUM_ARGS (a JSON list) adds arguments to
// chromium's own, such as --ip-address-space-overrides to make a test page's origin public.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const { chromium } = require("playwright-core");

// What keeps a browser from talking to anything but the test's own addresses, and from
// depending on a GPU or a profile of this machine.
const ARGS = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
  "--disable-quic",
];

function chromiumPath() {
  if (process.env.RAWSPOOL_CHROMIUM) return process.env.RAWSPOOL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, "chromium");
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

let context = null;
let profile = null;
const pages = new Map();
let nextPage = 1;

async function start() {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "rawspool-chromium-"));
  // Playwright adds --no-sandbox itself (chromiumSandbox is off by default), which Chromium
  // needs when it runs as root.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: ARGS.concat(process.env.RAWSPOOL_CHROMIUM_ARGS ? JSON.parse(process.env.RAWSPOOL_CHROMIUM_ARGS) : []),
    viewport: { width: 1200, height: 900 },
  });
  for (const page of context.pages()) await page.close();
}

const ops = {
  async open({ url, width, height }) {
    const page = await context.newPage();
    if (width && height) await page.setViewportSize({ width, height });
    const messages = [];
    page.on("console", (m) => messages.push(m.type() + ": " + m.text()));
    page.on("pageerror", (e) => messages.push("pageerror: " + e.message));
    page.on("requestfailed", (r) => messages.push("requestfailed: " + r.method() + " " + r.url() + " " + (r.failure() || {}).errorText));
    const id = nextPage++;
    pages.set(id, { page, messages });
    await page.goto(url);
    return { page: id };
  },
  async eval({ page, expr }) {
    return { value: await get(page).page.evaluate(expr) };
  },
  // Polled with evaluate, which the page's Content-Security-Policy does not govern (waitForFunction
  // would build a function from text inside the page, which a policy without 'unsafe-eval' refuses,
  // and the page must be tested under its real policy).
  async wait({ page, expr, timeout }) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        const value = await get(page).page.evaluate(expr);
        if (value) return { value };
        last = value;
      } catch (e) {
        last = "threw " + e.message;
      }
      if (Date.now() > end) throw new Error("still " + JSON.stringify(last) + " after " + timeout + " ms");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  },
  async click({ page, selector }) {
    await get(page).page.click(selector);
    return {};
  },
  async press({ page, key }) {
    await get(page).page.keyboard.press(key);
    return {};
  },
  async screenshot({ page, path: file }) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    await get(page).page.screenshot({ path: file, fullPage: true });
    return {};
  },
  async log({ page }) {
    return { messages: get(page).messages.slice() };
  },
  async frames({ page, expr }) {
    const main = get(page).page.mainFrame();
    const frames = [];
    for (const frame of get(page).page.frames()) {
      if (frame === main) continue;
      let value;
      try {
        value = await frame.evaluate(expr);
      } catch (e) {
        value = "threw " + e.message;
      }
      frames.push({ url: frame.url(), value });
    }
    return { frames };
  },
  async grant({ permissions, origin }) {
    await context.grantPermissions(permissions, origin ? { origin } : {});
    return {};
  },
  async close({ page }) {
    await get(page).page.close();
    pages.delete(page);
    return {};
  },
  async quit() {
    await finish();
    return {};
  },
};

function get(id) {
  const entry = pages.get(id);
  if (!entry) throw new Error("no page " + id);
  return entry;
}

async function finish() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  profile = null;
}

function answer(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

async function main() {
  try {
    await start();
  } catch (e) {
    answer({ error: "chromium did not start: " + e.message });
    process.exit(1);
  }
  answer({ ready: true });
  const lines = readline.createInterface({ input: process.stdin });
  // One command at a time, in order.
  let chain = Promise.resolve();
  lines.on("line", (line) => {
    chain = chain.then(async () => {
      let command;
      try {
        command = JSON.parse(line);
        const op = ops[command.op];
        if (!op) throw new Error("unknown op " + command.op);
        answer(await op(command));
      } catch (e) {
        answer({ error: String((e && e.message) || e) });
      }
      if (command && command.op === "quit") process.exit(0);
    });
  });
  // The test went away without a quit: leave nothing behind.
  lines.on("close", () => {
    chain.then(finish).then(() => process.exit(0));
  });
}

main();
