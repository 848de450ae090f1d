// The documentation page in a real browser: the service is started from the
// build, Debian's Chromium loads /swagger/, and the page must show both
// operations and carry an upload and a download through "Try it out".
// Usage: node --test browser.test.mjs, with CRIBWELL_EXECUTABLE (the
// cribwell binary) and CRIBWELL_TEST_ARTIFACTS (where screenshots go).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const executable = process.env.CRIBWELL_EXECUTABLE;
const artifacts = process.env.CRIBWELL_TEST_ARTIFACTS ?? join(tmpdir(), "cribwell-test-artifacts");
const browserArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync"];

let service, base, context, page, storageRoot, profile;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the service and resolves once it logs that it listens.
function startService(port) {
  storageRoot = mkdtempSync(join(tmpdir(), "cribwell-browser-"));
  const child = spawn(executable, ["serve"], {
    env: { ...process.env, CRIBWELL_ADDR: `127.0.0.1:${port}`, CRIBWELL_DIR: storageRoot },
    stdio: ["ignore", "ignore", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let log = "";
    const timer = setTimeout(() => reject(new Error(`service did not start:\n${log}`)), 10000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      if (log.includes('"msg":"cribwell listening"')) {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code}:\n${log}`));
    });
  });
}

before(async () => {
  assert.ok(executable, "CRIBWELL_EXECUTABLE names the cribwell executable");
  mkdirSync(artifacts, { recursive: true });
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  service = await startService(port);
  profile = mkdtempSync(join(tmpdir(), "cribwell-chromium-"));
  // A persistent context is how the browser gets its own new, empty
  // profile directory (--user-data-dir).
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    args: browserArgs,
    viewport: { width: 1280, height: 1400 },
    timeout: 30000,
  });
  page = context.pages()[0] ?? (await context.newPage());
});

after(async () => {
  if (page) await page.screenshot({ path: join(artifacts, "swagger-ui.png"), fullPage: true }).catch(() => {});
  await context?.close();
  service?.kill("SIGTERM");
  if (storageRoot) rmSync(storageRoot, { recursive: true, force: true });
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test("the page loads the document and shows both operations", async () => {
  const failed = [];
  page.on("requestfailed", (r) => failed.push(r.url()));
  const loaded = [];
  page.on("response", (r) => loaded.push(`${r.status()} ${new URL(r.url()).pathname}`));

  await page.goto(`${base}/swagger/`);
  await page.locator("#operations-default-getArtifact").waitFor({ timeout: 60000 });
  await page.locator("#operations-default-uploadArtifact").waitFor();
  assert.equal(await page.title(), "Swagger UI");
  assert.match(await page.locator(".info .title").innerText(), /CI\/CD Temporary Cribwell API/);
  assert.equal(await page.locator("#operations-default-getArtifact .opblock-summary-path").innerText(), "/artifact");
  assert.equal(await page.locator("#operations-default-uploadArtifact .opblock-summary-path").innerText(), "/artifact");
  for (const path of ["/swagger/swagger-ui.css", "/swagger/index.css", "/swagger/swagger-ui-bundle.js",
                      "/swagger/swagger-ui-standalone-preset.js", "/swagger/swagger-initializer.js",
                      "/openapi.yaml"]) {
    assert.ok(loaded.includes(`200 ${path}`), `${path} loaded: ${loaded.join(", ")}`);
  }
  assert.deepEqual(failed, []);
  await page.screenshot({ path: join(artifacts, "swagger-ui-operations.png"), fullPage: true });
});

// Expands an operation and switches it to "Try it out" with the given id.
async function tryOut(operationId, id) {
  const op = page.locator(`#operations-default-${operationId}`);
  if (!(await op.locator(".try-out__btn").isVisible())) await op.locator(".opblock-summary").first().click();
  await op.locator(".try-out__btn").click();
  await op.locator('tr[data-param-name="id"] input').fill(id);
  return op;
}

test("try it out: upload under an id, then download it again", async () => {
  const id = "browser-check.txt";
  const content = "uploaded from the documentation page\n";

  const upload = await tryOut("uploadArtifact", id);
  const file = upload.locator('input[type="file"]');
  if (await file.count()) {
    await file.setInputFiles({ name: "note.txt", mimeType: "application/octet-stream", buffer: Buffer.from(content) });
  } else {
    await upload.locator("textarea.body-param__text").fill(content);
  }
  await upload.locator("button.execute").click();
  const uploadStatus = upload.locator(".live-responses-table tbody .response-col_status").first();
  await uploadStatus.waitFor({ timeout: 30000 });
  assert.equal((await uploadStatus.innerText()).trim(), "201");
  assert.match(await upload.locator(".request-url").innerText(), new RegExp(`/artifact\\?id=${id.replace(".", "\\.")}`));

  const download = await tryOut("getArtifact", id);
  await download.locator("button.execute").click();
  const downloadStatus = download.locator(".live-responses-table tbody .response-col_status").first();
  await downloadStatus.waitFor({ timeout: 30000 });
  assert.equal((await downloadStatus.innerText()).trim(), "200");
  // A binary answer is offered as a file to download; read it back through
  // the page's own link. A text answer is shown in place.
  const link = download.locator(".live-responses-table a[download]");
  let shown;
  if (await link.count()) {
    const href = await link.getAttribute("href");
    shown = await page.evaluate(async (u) => (await fetch(u)).text(), href);
  } else {
    shown = await download.locator(".live-responses-table .response-col_description pre").first().innerText();
  }
  assert.equal(shown, content);
  await page.screenshot({ path: join(artifacts, "swagger-ui-try-it-out.png"), fullPage: true });
});
