// Drives Debian's chromium for the Python system tests: one JSON command a line on standard
// input, one JSON answer a line on standard output ({"ok": value} or {"error": text}).
// Started as: node driver.mjs <chromium path> [user:password]

import { createInterface } from "node:readline";
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import { chromium } from "playwright-core";

const [executablePath, credentials] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
const contextOptions = { viewport: { width: 1280, height: 800 } };
if (credentials) {
  const colon = credentials.indexOf(":");
  contextOptions.httpCredentials = { username: credentials.slice(0, colon), password: credentials.slice(colon + 1) };
}
let context = await browser.newContext(contextOptions);
let page = await context.newPage();
let devtools = null; // the DevTools session of the metrics command
const problems = []; // script errors and refused resources, for the tests to assert none
page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
page.on("console", (message) => {
  if (message.type() === "error") problems.push(`console: ${message.text()}`);
});
const rpcBodies = []; // the RPC requests the page made, for the tests to see what it asked
page.on("request", (request) => {
  if (request.url().endsWith("/quenlit/rpc")) rpcBodies.push(request.postData());
});
page.on("dialog", (dialog) => {
  problems.push(`dialog: ${dialog.message()}`);
  dialog.dismiss();
});

const commands = {
  goto: async ({ url }) => (await page.goto(url))?.status() ?? 0,
  click: async ({ selector, modifiers }) => page.click(selector, { modifiers }),
  fill: async ({ selector, value }) => page.fill(selector, value),
  check: async ({ selector, checked }) => page.setChecked(selector, checked),
  select: async ({ selector, value }) => page.selectOption(selector, value),
  press: async ({ selector, key }) => page.press(selector, key),
  setFiles: async ({ selector, paths }) => page.setInputFiles(selector, paths),
  // Drops files on the page as a person dragging them from a file manager does.
  drop: async ({ paths }) => {
    const files = paths.map((path) => ({ name: basename(path), data: readFileSync(path).toString("base64") }));
    await page.evaluate((files) => {
      const transfer = new DataTransfer();
      for (const file of files) {
        const bytes = Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], file.name, { type: "application/x-bittorrent" }));
      }
      for (const type of ["dragenter", "dragover", "drop"]) {
        document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }, files);
  },
  waitForText: async ({ selector, pattern, timeout }) =>
    page.locator(selector).filter({ hasText: new RegExp(pattern) }).first().waitFor({ timeout }),
  waitForVisible: async ({ selector, timeout }) => page.waitForSelector(selector, { state: "visible", timeout }),
  waitForHidden: async ({ selector, timeout }) => page.waitForSelector(selector, { state: "hidden", timeout }),
  texts: async ({ selector }) => page.locator(selector).allTextContents(),
  evaluate: async ({ expression }) => page.evaluate(expression),
  screenshot: async ({ path }) => page.screenshot({ path }),
  viewport: async ({ width, height }) => page.setViewportSize({ width, height }),
  problems: async () => problems.splice(0),
  rpcBodies: async () => rpcBodies.splice(0),
  // The page's clock: installed before the page loads, then moved on as a computer waking
  // from sleep sees it (timers that fell due fire once).
  installClock: async () => page.clock.install(),
  fastForward: async ({ ms }) => page.clock.fastForward(ms),
  // Chromium's own counters of the page (ScriptDuration in seconds, JSHeapUsedSize in bytes, ...).
  // The counters run from the first call on.
  metrics: async () => {
    if (!devtools) {
      devtools = await page.context().newCDPSession(page);
      await devtools.send("Performance.enable");
    }
    const { metrics } = await devtools.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  },
  close: async () => {
    await browser.close();
    process.exit(0);
  },
};

for await (const line of createInterface({ input: process.stdin })) {
  const { command, ...args } = JSON.parse(line);
  try {
    const value = await commands[command](args);
    process.stdout.write(`${JSON.stringify({ ok: value ?? null })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({ error: String(error.message ?? error) })}\n`);
  }
}
await browser.close();
