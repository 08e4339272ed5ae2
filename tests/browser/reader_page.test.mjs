// Drives the reader page that build/bin/rollbook serves, in headless
// Chromium, on small Codex homes made by fixture.mjs. Screenshots of the
// main states land in the build folder (reader-page-screenshots/).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

import { HOSTILE, LONG_LINE, THREADS, buildHome, screenshotDir, startRollbook, tempHome } from "./fixture.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const EMPTY_LIST = "No matching passages. Try fewer words or another passage type.";
const WAIT = { timeout: 15000 };

let browser, full, empty, files;
const homes = [];

before(async () => {
  const fullHome = tempHome();
  const emptyHome = tempHome();
  homes.push(fullHome, emptyHome);
  files = buildHome(fullHome);
  [full, empty] = await Promise.all([startRollbook(fullHome), startRollbook(emptyHome)]);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu"],
  });
  mkdirSync(screenshotDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await Promise.all([full?.stop(), empty?.stop()]);
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

// One passage as the MCP `search` tool finds it: ref, file, line, url...
async function passage(query, args = {}) {
  const result = await full.callTool("search", { query, includeTools: true, ...args });
  const hits = result.structuredContent.results;
  assert.equal(hits.length, 1, `one passage for ${query}: ${JSON.stringify(hits)}`);
  return hits[0];
}

const tokenOf = (url) => new URL(url).searchParams.get("token");
const query = (token, pairs) => "?" + new URLSearchParams([["token", token], ...pairs]).toString();
const startSearch = (token) =>
  query(token, [["any", "false"], ["includeTools", "false"], ["offset", "0"], ["limit", "30"]]);

// Opens the page at `url` in a fresh browser context and records every API
// request, every console error and every Content-Security-Policy violation.
async function openPage(url, { width = 1400, height = 900, hold = false, route = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(url).origin });
  const page = await context.newPage();
  const problems = [];
  const calls = [];
  const events = [];
  const held = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("request", (r) => {
    const at = new URL(r.url());
    if (!at.pathname.startsWith("/api/")) return;
    calls.push({ path: at.pathname, search: at.search, method: r.method(), request: r });
    events.push("start " + at.pathname);
  });
  page.on("requestfinished", (r) => events.push("done " + new URL(r.url()).pathname));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  if (hold) await page.route("**/api/**", (r) => held.push(r));
  if (route) await page.route("**/api/**", route);
  await page.goto(url);
  const text = (selector) => page.locator(selector).first().textContent();
  const waitText = async (selector, expected) => {
    try {
      await page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, expected], WAIT);
    } catch {
      assert.equal(await text(selector), expected, `text of ${selector}`);
    }
  };
  const close = async ({ failedLoads = false } = {}) => {
    assert.deepEqual(await page.evaluate(() => window.__violations), [], "CSP violations");
    const unexpected = problems.filter((p) => !(failedLoads && p.startsWith("Failed to load resource")));
    assert.deepEqual(unexpected, [], "console errors");
    await context.close();
  };
  const shot = (name) => page.screenshot({ path: join(screenshotDir, `${name}-${width}.png`), fullPage: true });
  // The same state at each of the three widths.
  const shots = async (name) => {
    for (const w of [1400, 800, 380]) {
      await page.setViewportSize({ width: w, height });
      await page.screenshot({ path: join(screenshotDir, `${name}-${w}.png`), fullPage: true });
    }
    await page.setViewportSize({ width, height });
  };
  return { page, calls, events, held, text, waitText, close, shot, shots };
}

// Waits until the three start calls have been answered and shown.
async function started(view) {
  await view.page.waitForFunction(() =>
    !document.querySelector("#status").textContent.startsWith("Checking") &&
    !document.querySelector("#results").textContent.startsWith("Searching") &&
    document.querySelector("#pins").childElementCount > 0, null, WAIT);
}

const contextIdle = (view) => view.page.waitForFunction(() =>
  !document.querySelector("#context").textContent.startsWith("Reading source context"), null, WAIT);

async function choose(view, text) {
  await view.page.locator("#results .hit", { hasText: text }).first().click();
  await contextIdle(view);
}

// Holds back the first call to `path` made from now on; later calls go
// through. `out` resolves once it has been made; `release` lets it reach
// rollbook (or answers it with `fulfil`) and waits until the page has had
// the answer.
async function holdFirst(view, path, fulfil = null) {
  let held = null, made;
  const out = new Promise((resolve) => { made = resolve; });
  const match = (url) => url.pathname === path;
  await view.page.route(match, (route) => {
    if (held) return route.continue();
    held = route;
    made();
  });
  const release = async () => {
    const answered = view.page.waitForEvent("requestfinished", (r) => r === held.request());
    await (fulfil ? held.fulfill(fulfil) : held.continue());
    await answered;
    await view.page.waitForTimeout(300);
    await view.page.unroute(match);
  };
  return { out, release };
}

// What the element with the focus is: its id, else its name.
const focused = (page) => page.evaluate(() =>
  document.activeElement.id || document.activeElement.getAttribute("aria-label") || document.activeElement.tagName);

test("the start shows the empty index, with the three start calls made together", async () => {
  const view = await openPage(empty.url, { hold: true });
  const { page } = view;
  for (let i = 0; i < 500 && view.held.length < 3; i++) await page.waitForTimeout(20);
  // All three calls are out before any has been answered.
  assert.deepEqual(view.calls.map((c) => c.path).sort(), ["/api/pins", "/api/search", "/api/status"]);
  const token = tokenOf(empty.url);
  assert.equal(view.calls.find((c) => c.path === "/api/search").search, startSearch(token));
  for (const path of ["/api/pins", "/api/status"]) {
    assert.equal(view.calls.find((c) => c.path === path).search, query(token, []));
  }
  const initial = [
    ["#status", "Checking local sources…"], ["#count", "Recent passages"], ["#page", "Page 1"],
    ["#title", "Select a passage"],
    ["#details", "Search results keep their source file, line, timestamp, and conversation."],
    ["#context", "Choose a result to read its surrounding turns."], ["#pin", "Pin source"],
    ["#copy", "Copy reference"],
  ];
  for (const [selector, expected] of initial) assert.equal(await view.text(selector), expected, selector);
  assert.equal(await page.title(), "Rollbook");
  assert.equal(await page.isDisabled("#pin"), true);
  assert.equal(await page.isDisabled("#copy"), true);
  for (const route of view.held) await route.continue();
  await page.unroute("**/api/**");

  await started(view);
  await view.waitText("#status", "0 threads · 0 passages · local");
  await view.waitText("#count", "0 passages on this page");
  await view.waitText("#results", EMPTY_LIST);
  await view.waitText("#pins", "No pinned passages yet.");
  assert.equal(await page.isDisabled("#prev"), true);
  assert.equal(await page.isDisabled("#next"), true);
  assert.equal(view.calls.length, 3, "no fetch without a fragment");
  await view.shots("empty");

  // With rollbook gone, a search shows the browser's network error and
  // keeps the count.
  await empty.stop();
  await page.click("button[type=submit]");
  await page.waitForSelector("#results .error", WAIT);
  assert.ok((await view.text("#results .error")).length > 0);
  assert.equal(await view.text("#count"), "0 passages on this page");
  await view.close({ failedLoads: true });
});

test("search lists recent passages by thread, pages by 30 and never leaves the page", async () => {
  const view = await openPage(full.url);
  const { page } = view;
  const token = tokenOf(full.url);
  await started(view);
  await view.waitText("#status", "4 threads · 45 passages · local");
  await view.waitText("#count", "30 passages on this page");
  assert.equal(view.calls.find((c) => c.path === "/api/search").search, startSearch(token));
  // Group headers follow thread changes; an untitled thread shows its id.
  assert.deepEqual(await page.locator("#results .group").allTextContents(),
                   [THREADS.fork, "Cache listing", "Release <b>checklist</b>", "Fix the login redirect"]);
  assert.equal(await page.locator("#results b").count(), 0);
  assert.deepEqual(await page.locator("#results .badge").evaluateAll((b) => [...new Set(b.map((x) => x.innerText))]),
                   ["User", "Assistant", "Commentary"]);
  assert.equal(await page.isDisabled("#prev"), true);

  const searches = () => view.calls.filter((c) => c.path === "/api/search").map((c) => c.search);
  const pages = [
    ["#next", "Page 2", "11 passages on this page", "30", false, true],
    ["#prev", "Page 1", "30 passages on this page", "0", true, false],
  ];
  for (const [button, label, count, offset, prevDisabled, nextDisabled] of pages) {
    await page.click(button);
    await view.waitText("#page", label);
    await view.waitText("#count", count);
    assert.equal(new URLSearchParams(searches().at(-1)).get("offset"), offset);
    assert.equal(await page.isDisabled("#prev"), prevDisabled, `${label} Previous`);
    assert.equal(await page.isDisabled("#next"), nextDisabled, `${label} Next`);
  }

  // From page 2, Enter in the search box starts again at offset 0; spaces
  // in the thread box send no thread.
  await page.click("#next");
  await view.waitText("#page", "Page 2");
  await page.fill("#query", "login redirect");
  await page.fill("#thread", "  \u00a0 ");
  await page.press("#query", "Enter");
  await view.waitText("#count", "18 passages on this page");
  await view.waitText("#page", "Page 1");
  assert.equal(searches().at(-1), query(token, [["query", "login redirect"], ["any", "false"],
    ["includeTools", "false"], ["offset", "0"], ["limit", "30"]]));
  assert.equal(page.url(), full.url, "the form never navigates");

  // A failed search shows its error and keeps the rows and labels.
  await page.fill("#query", "a".repeat(10001));
  await page.click("button[type=submit]");
  await view.waitText("#results", "Search input is too long");
  assert.equal(await view.text("#count"), "18 passages on this page");
  assert.equal(await view.text("#page"), "Page 1");
  await view.close({ failedLoads: true });
});

test("choosing a result reads it in context; pin, unpin, Remove and Copy reference", async () => {
  const hit = await passage("Answer 20");
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await choose(view, "Answer 20:");

  const time = await page.evaluate((s) => new Date(s).toLocaleString(), hit.timestamp);
  await view.waitText("#title", "Fix the login redirect");
  assert.equal(await view.text("#details"), `${THREADS.login} · ${time} · ${files[THREADS.login]}:${hit.line}`);
  assert.equal(await page.locator("#context .card").count(), 13, "4 before, 8 after");
  assert.equal(await page.locator("#context .card.here").count(), 1);
  assert.match(await view.text("#context .card.here"), new RegExp(`${hit.ref} · line ${hit.line}Answer 20:`));
  assert.equal(await page.locator("#results .hit.active").count(), 1);
  assert.match(await view.text("#results .hit.active"), /Answer 20:/);
  assert.equal(await page.evaluate(() => location.hash), "#" + encodeURIComponent(hit.ref));
  assert.match(await page.evaluate(() => location.hash), /%3A/);
  assert.equal(view.calls.at(-1).search, query(tokenOf(full.url),
    [["id", hit.ref], ["before", "4"], ["after", "8"], ["includeTools", "false"]]));

  await page.click("#copy");
  await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t.length > 0), null, WAIT);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${hit.file}:${hit.line} (${hit.ref})`);

  const pinLine = `Fix the login redirect · ${hit.ref}`;
  const lastPost = () => view.calls.filter((c) => c.method === "POST").at(-1).request;
  const steps = [["Unpin source", pinLine, false], ["Pin source", "No pinned passages yet.", true]];
  for (const [label, pinsText, removed] of steps) {
    await page.click("#pin");
    await view.waitText("#pin", label);
    await view.waitText("#pins", pinsText + (removed ? "" : "Remove"));
    assert.equal(lastPost().headers()["content-type"], "application/json");
    assert.deepEqual(JSON.parse(lastPost().postData()), { id: hit.ref, remove: removed });
  }

  // Pinned again, then chosen from the list and taken out with Remove.
  await page.click("#pin");
  await view.waitText("#pin", "Unpin source");
  await choose(view, "Step 25:");
  await view.waitText("#pin", "Pin source");
  await page.locator("#pins .open").click();
  await contextIdle(view);
  assert.match(await view.text("#context .card.here"), /Answer 20:/);
  await view.waitText("#pin", "Unpin source");
  await page.getByRole("button", { name: "Remove pin " + hit.ref, exact: true }).click();
  await view.waitText("#pins", "No pinned passages yet.");
  await view.waitText("#pin", "Pin source");
  await view.close();
});

test("an answer that comes after a newer choice's is dropped", async () => {
  const early = await passage("Answer 20");
  const late = await passage("sign-in case 25");
  const cases = [
    ["an older passage", null],
    ["an older failure", { status: 400, body: '{"error":"stale failure"}', contentType: "application/json" }],
  ];
  for (const [name, fulfil] of cases) {
    const view = await openPage(full.url);
    const { page } = view;
    await started(view);
    const hold = await holdFirst(view, "/api/fetch", fulfil);
    await page.locator("#results .hit", { hasText: "Answer 20:" }).click();
    await hold.out;
    await choose(view, "Step 25:");
    await view.waitText("#pin", "Pin source");
    await hold.release();
    assert.equal(view.calls.filter((c) => c.path === "/api/fetch").length, 2, name);
    assert.match(await view.text("#context .card.here"), / · line \d+Step 25:/, name);
    assert.equal(await page.locator("#context .error").count(), 0, name);
    assert.equal(await view.text("#title"), "Fix the login redirect", name);
    assert.match(await view.text("#details"), new RegExp(`:${late.line}$`), name);
    assert.equal(await page.evaluate(() => location.hash), "#" + encodeURIComponent(late.ref), name);
    assert.deepEqual(await page.locator("#results .hit.active .excerpt").allTextContents(),
                     ["Step 25: the login redirect loops after sign-in, case 25"], name);
    await page.click("#pin");
    await view.waitText("#pin", "Unpin source");
    const post = view.calls.filter((c) => c.method === "POST").at(-1).request;
    assert.deepEqual(JSON.parse(post.postData()), { id: late.ref, remove: false }, name);
    assert.equal(await view.text("#pins .open .ref"), late.ref, name);
    assert.notEqual(early.ref, late.ref);
    await page.click("#pin");
    await view.waitText("#pins", "No pinned passages yet.");
    await view.close({ failedLoads: Boolean(fulfil) });
  }
});

test("an answer that comes after a newer search's is dropped", async () => {
  const chosen = await passage("cache folder");
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await choose(view, "List the cache folder");
  const hold = await holdFirst(view, "/api/search");
  await page.fill("#query", "redirect guard");
  await page.click("button[type=submit]");
  await hold.out;
  await page.fill("#query", "cache folder");
  await page.click("button[type=submit]");
  await view.waitText("#count", "1 passage on this page");
  await hold.release();
  assert.equal(new URLSearchParams(view.calls.filter((c) => c.path === "/api/search").at(-1).search).get("query"),
               "cache folder");
  assert.equal(await view.text("#count"), "1 passage on this page");
  assert.deepEqual(await page.locator("#results .excerpt").allTextContents(), ["List the cache folder please"]);
  assert.equal(await page.locator("#results .hit.active").count(), 1);
  assert.match(await view.text("#context .card.here"), /List the cache folder/);
  assert.equal(await page.evaluate(() => location.hash), "#" + encodeURIComponent(chosen.ref));
  assert.equal(await view.text("#pin"), "Pin source");
  assert.equal(await page.isDisabled("#next"), true);
  await view.close();
});

test("focus stays in place after Remove and after paging to either end", async () => {
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await page.focus("#next");
  await page.keyboard.press("Enter");
  await view.waitText("#page", "Page 2");
  assert.equal(await focused(page), "prev", "Next at the last page");
  await page.keyboard.press("Enter");
  await view.waitText("#page", "Page 1");
  assert.equal(await focused(page), "next", "Previous at the first page");

  for (const text of ["Answer 20:", "Answer 22:", "Step 23:", "Step 25:", "Step 27:"]) {
    await choose(view, text);
    await page.click("#pin");
    await view.waitText("#pin", "Unpin source");
  }
  const labels = () => page.locator("#pins .pin button:last-child").evaluateAll((b) => b.map((x) => x.ariaLabel));
  const removes = await labels();
  assert.equal(removes.length, 5);
  // Five pins, so that a wrong line (one off, or always the first or the
  // last) takes the focus where it should not at each place.
  // where the Remove pressed is, the pin removed, then where the focus goes
  const steps = [
    ["the first of five", removes[0], removes[1]],  // the line that took its place
    ["a middle one of four", removes[2], removes[3]],  // the line that took its place
    ["the last of three", removes[4], removes[3]],  // the line before
    ["the first of two", removes[1], removes[3]],
    ["the last one", removes[3], "pinshead"],  // the heading
  ];
  let left = removes;
  for (const [where, removed, next] of steps) {
    await page.getByRole("button", { name: removed, exact: true }).focus();
    await page.keyboard.press("Enter");
    left = left.filter((r) => r !== removed);
    await page.waitForFunction((n) => document.querySelectorAll("#pins .pin").length === n, left.length, WAIT);
    assert.deepEqual(await labels(), left, `the others keep their order after ${where}`);
    assert.equal(await focused(page), next, `after ${where}`);
  }
  await view.waitText("#pins", "No pinned passages yet.");
  await view.close();
});

test("a fragment chooses its passage once the first search is done", async () => {
  const commentary = await passage("release notes tagging");
  const forked = await passage("migration stopped");
  const cases = [
    // what follows "#", the expected context, the expected title
    { name: "the tool's link", hash: new URL(commentary.url).hash.slice(1), here: /Checking the release notes/,
      title: "Release <b>checklist</b>" },
    { name: "encoded", hash: encodeURIComponent(forked.ref), here: /Continue the migration/,
      first: `Missing parent history: ${THREADS.lostParent}`, title: THREADS.fork },
    { name: "stale", hash: "0123456789abcdef%3A7", error: "Passage no longer indexed; search again",
      title: "Select a passage" },
    { name: "undecodable", hash: "%E0%A4%A", idle: "Choose a result to read its surrounding turns.",
      title: "Select a passage" },
  ];
  for (const c of cases) {
    const view = await openPage(full.url + "#" + c.hash);
    await started(view);
    if (c.idle) {
      await view.page.waitForTimeout(200);
      assert.equal(await view.text("#context"), c.idle, c.name);
      assert.ok(!view.calls.some((call) => call.path === "/api/fetch"), c.name);
    } else {
      await view.page.waitForFunction(() => document.querySelector("#context .card, #context .error"), null, WAIT);
      await contextIdle(view);
      const fetchAt = view.events.indexOf("start /api/fetch");
      assert.ok(fetchAt > view.events.indexOf("done /api/search"), `${c.name}: fetch after the search`);
      assert.equal(view.events.lastIndexOf("start /api/fetch"), fetchAt, `${c.name}: one fetch`);
    }
    if (c.error) assert.equal(await view.text("#context"), c.error, c.name);
    if (c.here) assert.match(await view.text("#context .card.here"), c.here, c.name);
    if (c.first) assert.equal(await view.text("#context > :first-child"), c.first, c.name);
    assert.equal(await view.text("#title"), c.title, c.name);
    assert.equal(await view.page.isDisabled("#pin"), !c.here, c.name);
    // The fragment is read only at the start.
    const fetches = view.calls.filter((call) => call.path === "/api/fetch").length;
    await view.page.evaluate((hash) => { location.hash = hash; }, encodeURIComponent(forked.ref));
    await view.page.waitForTimeout(200);
    assert.equal(view.calls.filter((call) => call.path === "/api/fetch").length, fetches, c.name);
    await view.close({ failedLoads: Boolean(c.error) });
  }
});

test("Tool finds tool passages without Include tool output, which also governs reading", async () => {
  const followed = await passage("v1.1.0");
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await page.selectOption("#kind", "tool");
  await page.click("button[type=submit]");
  await view.waitText("#count", "4 passages on this page");
  assert.equal(new URLSearchParams(view.calls.at(-1).search).get("kind"), "tool");
  assert.equal(new URLSearchParams(view.calls.at(-1).search).get("includeTools"), "false");
  assert.deepEqual(await page.locator("#results .badge").evaluateAll((b) => [...new Set(b.map((x) => x.innerText))]), ["Tool"]);

  // Without tool passages the window centres on the next turn: no row of
  // its own, so the title and the copied reference fall back.
  await choose(view, "v1.1.0");
  await view.waitText("#title", "Source passage");
  assert.equal(await view.text("#details"), " ·  · :");
  assert.equal(await page.locator("#context .card.here").count(), 0);
  await page.click("#copy");
  await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t.length > 0), null, WAIT);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `: (${followed.ref})`);

  // A tool passage at the end of its thread has nothing to centre on.
  await choose(view, "cache-index.bin");
  await view.waitText("#context", "Passage hidden; enable tool results");
  assert.equal(await view.text("#title"), "Source passage", "title stays after a failed read");

  await page.check("#tools");
  await choose(view, "cache-index.bin");
  assert.match(await view.text("#context .card.here"), /cache-index\.bin/);
  await view.waitText("#title", "Cache listing");
  assert.equal(new URLSearchParams(view.calls.at(-1).search).get("includeTools"), "true");
  await view.close({ failedLoads: true });
});

test("passage texts and titles are shown as text, never run", async () => {
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await choose(view, "Run <script>");
  assert.equal(await view.text("#context .card.here pre"), HOSTILE);
  assert.equal(await page.locator("#results .hit.active .excerpt").textContent(), HOSTILE);
  assert.equal(await view.text("#title"), "Release <b>checklist</b>");
  await page.click("#pin");
  await view.waitText("#pin", "Unpin source");
  assert.match(await view.text("#pins .open"), /^Release <b>checklist<\/b> · /);
  await page.waitForTimeout(300);
  assert.equal(await page.title(), "Rollbook");
  assert.equal(await page.locator("img, b").count(), 0);
  assert.equal(await page.locator("script").count(), 1);
  await page.click("#pin");
  await view.waitText("#pin", "Pin source");
  await view.close();
});

test("a wrong token shows the browser's parse error in every area", async () => {
  const hit = await passage("Answer 20");
  // The page itself needs the right token; its calls carry a wrong one.
  const wrong = "0".repeat(64);
  const view = await openPage(full.url + "#" + encodeURIComponent(hit.ref), {
    route: (route) => {
      const url = new URL(route.request().url());
      url.searchParams.set("token", wrong);
      return route.continue({ url: url.toString() });
    },
  });
  assert.ok(view.calls.length > 0 && view.calls.every((c) => c.search.startsWith(`?token=${tokenOf(full.url)}`)));
  await started(view);
  await contextIdle(view);
  const message = await view.text("#status");
  assert.match(message, /JSON/);
  for (const area of ["#results .error", "#pins .error", "#context .error"]) {
    assert.equal(await view.text(area), message, area);
  }
  assert.equal(await view.text("#count"), "Recent passages");
  await view.shots("wrong-token");
  await view.close({ failedLoads: true });
});

test("an answer that is no success or no JSON fails its call", async () => {
  // endpoint, status and body answered in place of the server, the area, its text
  const answers = [
    ["/api/status", 500, '{"error":""}', "#status", "Request failed"],
    ["/api/pins", 400, '{"error":"disk is full"}', "#pins", "disk is full"],
    ["/api/search", 200, "", "#results", /JSON/],
  ];
  const view = await openPage(full.url, {
    route: (route) => {
      const path = new URL(route.request().url()).pathname;
      const [, status, body] = answers.find(([p]) => p === path);
      return route.fulfill({ status, body, contentType: "application/json; charset=utf-8" });
    },
  });
  await started(view);
  for (const [, , , area, expected] of answers) {
    const shown = await view.text(area);
    if (expected instanceof RegExp) assert.match(shown, expected, area);
    else assert.equal(shown, expected, area);
  }
  await view.close({ failedLoads: true });
});

// The contrast ratio of two computed "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map((c) => {
      const v = Number(c) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("layout", () => {
  // width, then what must hold at that width besides no sideways overflow.
  const widths = [
    [1400, (m) => {
      assert.ok(m.search.width >= 320 && m.search.width <= 430, `search pane ${m.search.width}`);
      assert.ok(m.reader.left > m.search.right, "two columns");
      assert.ok(m.statusShown, "status shown");
      assert.ok(m.thread.left > m.kind.right - 1, "filters side by side");
      assert.ok(m.pin.top < m.title.bottom, "buttons beside the title");
      assert.ok(m.results.height <= 900 - 355 && m.results.height >= 320, `results ${m.results.height}`);
    }],
    [800, (m) => {
      assert.ok(m.reader.top > m.search.bottom, "one column");
      assert.ok(!m.statusShown, "status hidden");
      assert.ok(m.thread.left > m.kind.right - 1, "filters side by side");
    }],
    [380, (m) => {
      assert.ok(m.reader.top > m.search.bottom, "one column");
      assert.ok(m.thread.top >= m.kind.bottom, "filters stacked");
      assert.ok(m.pin.top >= m.title.bottom, "buttons under the title");
    }],
  ];
  for (const [width, check] of widths) {
    test(`at ${width} pixels`, async () => {
      const long = await passage("deploy step finished");
      const view = await openPage(full.url + "#" + encodeURIComponent(long.ref), { width });
      const { page } = view;
      await started(view);
      await page.waitForSelector("#context .card.here", WAIT);
      await page.click("#pin");
      await view.waitText("#pin", "Unpin source");
      const m = await page.evaluate(() => {
        const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
        const pre = document.querySelector("#context .card.here pre");
        const list = document.querySelector("#results");
        const excerpt = document.querySelector("#results .hit.active .excerpt");
        return {
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          search: box("[aria-label='Search history']"), reader: box("[aria-label='Source reader']"),
          kind: box("#kind"), thread: box("#thread"), title: box("#title"), pin: box("#pin"),
          results: box("#results"), statusShown: document.querySelector("#status").offsetParent !== null,
          pre: { height: pre.clientHeight, scroll: pre.scrollHeight, width: pre.clientWidth, scrollWidth: pre.scrollWidth },
          listScrolls: list.scrollHeight > list.clientHeight,
          excerpt: { height: excerpt.clientHeight, line: parseFloat(getComputedStyle(excerpt).lineHeight) },
          texts: [...document.querySelectorAll("#context pre")].map((t) => ({
            scrolls: t.scrollHeight > t.clientHeight, tab: t.getAttribute("tabindex"),
            role: t.getAttribute("role"), name: t.getAttribute("aria-label"),
          })),
          edges: [...document.querySelectorAll("input[type=search], input[type=text], select, button:not(.hit):not(.primary)")]
            .map((c) => [c.id || c.className || c.textContent, getComputedStyle(c).borderTopColor]),
          pane: getComputedStyle(document.querySelector(".pane")).backgroundColor,
        };
      });
      assert.ok(m.overflow <= 0, `page wider than the window by ${m.overflow}`);
      assert.ok(m.pre.height <= 540 && m.pre.scroll > m.pre.height, "long passage scrolls in its card");
      assert.ok(m.pre.scrollWidth <= m.pre.width, `${LONG_LINE.length} characters wrap`);
      assert.ok(m.listScrolls, "the result list scrolls inside its pane");
      assert.ok(m.excerpt.height <= 3 * m.excerpt.line + 1, "excerpts show three lines");
      // A text that scrolls is a named tab stop; one that fits is neither.
      const name = `${long.ref} · line ${long.line}`;
      assert.deepEqual(m.texts.filter((t) => t.scrolls), [{ scrolls: true, tab: "0", role: "region", name }]);
      assert.ok(m.texts.length > 1 && m.texts.every((t) => t.scrolls || (!t.tab && !t.role && !t.name)));
      for (const [control, edge] of m.edges) {
        assert.ok(contrast(edge, m.pane) >= 3, `${control}: outline ${edge} on ${m.pane}`);
      }
      check(m);
      await page.locator("#context .card.here pre").focus();
      await page.keyboard.press("PageDown");
      await page.waitForFunction(() => document.querySelector("#context .card.here pre").scrollTop > 0, null, WAIT);
      await view.shot("reader");
      await page.locator("#results").evaluate((list) => list.scrollTo(0, 0));
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: join(screenshotDir, `reader-top-${width}.png`) });
      await page.click("#pin");
      await view.waitText("#pin", "Pin source");
      await view.close();
    });
  }

  test("the reader's title keeps a readable width from 320 pixels up", async () => {
    const long = await passage("deploy step finished");
    const view = await openPage(full.url + "#" + encodeURIComponent(long.ref), { width: 390 });
    const { page } = view;
    await started(view);
    await page.waitForSelector("#context .card.here", WAIT);
    const widths = [390, 420, 850, 900];
    for (let w = 320; w <= 1500; w += 10) widths.push(w);
    for (const width of widths) {
      await page.setViewportSize({ width, height: 900 });
      const m = await page.evaluate(() => {
        const box = (s) => document.querySelector(s).getBoundingClientRect();
        const [column, title, details] = [box(".readhead > div"), box("#title"), box("#details")];
        return { column: column.width, title: title.width, details: details.width,
                 gap: column.height - (details.bottom - title.top), buttons: box("#pin").top - details.bottom,
                 right: box("#copy").right, pane: box("[aria-label='Source reader']").right };
      });
      assert.ok(m.column >= 240 && m.title === m.column && m.details === m.column, `${width}: ${JSON.stringify(m)}`);
      assert.ok(m.gap < 1 && m.buttons < 20, `${width}: no gap under the text: ${JSON.stringify(m)}`);
      assert.ok(m.right <= m.pane, `${width}: buttons inside the pane`);
      if ([420, 900].includes(width)) {
        await page.locator("[aria-label='Source reader']").screenshot({ path: join(screenshotDir, `reader-head-${width}.png`) });
      }
    }
    await view.close();
  });

  // Beside the list the reader scrolls inside its pane (down to 320 pixels
  // high, which a short window cuts); in one column the page scrolls. The
  // last case reads a passage (its card is the first, and taller than 120
  // pixels) again with the window scrolled so that its card opens `low`
  // pixels above the window's bottom: the whole card is scrolled into view,
  // not only its top.
  const openings = [
    [1400, 900, "Answer 20:"], [1400, 500, "Answer 20:"], [380, 900, "Answer 20:"],
    [380, 900, "Run <script>", 100],
  ];
  for (const [width, height, text, low] of openings) {
    const name = `at ${width} by ${height} pixels the chosen passage opens in view` +
      (low ? ` from ${low} pixels above the window's bottom` : "");
    test(name, async () => {
      const view = await openPage(full.url, { width, height });
      const { page } = view;
      await started(view);
      const row = page.locator("#results .hit", { hasText: text });
      await row.scrollIntoViewIfNeeded();
      const list = () => page.evaluate(() => {
        const results = document.querySelector("#results");
        return { scroll: results.scrollTop, top: results.getBoundingClientRect().top + window.scrollY,
                 windowTop: results.getBoundingClientRect().top };
      });
      const before = await list();
      if (low) {
        await choose(view, text);
        const card = await page.evaluate((low) => {
          const box = document.querySelector("#context .card.here").getBoundingClientRect();
          const top = box.top + window.scrollY;
          window.scrollTo(0, top - window.innerHeight + low);
          return { top, height: box.height };
        }, low);
        assert.ok(card.height > low, `a card of ${card.height} pixels is cut at the window's bottom`);
        // Chosen again from the keyboard, which scrolls nothing; while its
        // answer is held back the window stays where it was put.
        const hold = await holdFirst(view, "/api/fetch");
        await row.evaluate((hit) => hit.focus({ preventScroll: true }));
        await page.keyboard.press("Enter");
        await hold.out;
        const opens = await page.evaluate((top) => top - window.scrollY, card.top);
        assert.ok(opens > height - 120 && opens < height, `the card would open at ${opens}`);
        await hold.release();
      } else {
        await row.click();
      }
      await contextIdle(view);
      const m = await page.evaluate(() => {
        const card = document.querySelector("#context .card.here");
        const box = document.querySelector("#context");
        const context = box.getBoundingClientRect();
        const active = document.activeElement;
        return {
          inside: box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight < box.scrollHeight - 1,
          card: card.getBoundingClientRect().toJSON(), current: card.getAttribute("aria-current"),
          edge: context.top, top: Math.max(0, context.top), bottom: Math.min(window.innerHeight, context.bottom),
          room: Math.min(box.clientHeight, window.innerHeight),
          focus: active.classList.contains("hit") && active.getAttribute("aria-current"),
          others: document.querySelectorAll("#context [aria-current]").length,
        };
      });
      // The whole card shows, or as much of it as the reader has room for.
      const seen = Math.min(m.card.height, m.room);
      assert.ok(m.card.top >= m.top - 1 && m.card.top + seen <= m.bottom + 1,
                `card from ${m.card.top} to ${m.card.bottom}, reader shows ${m.top} to ${m.bottom}`);
      // A reader that scrolls brings the chosen card to its top edge.
      if (m.inside) assert.ok(Math.abs(m.card.top - m.edge) <= 4, `card at ${m.card.top}, reader at ${m.edge}`);
      assert.equal(m.current, "true");
      assert.equal(m.others, 1);
      assert.equal(m.focus, "true", "the chosen row keeps the focus");
      const after = await list();
      assert.equal(after.scroll, before.scroll, "the result list keeps its scroll");
      if (!low) assert.ok(before.scroll > 0);
      if (width === 1400) assert.equal(after.windowTop, before.windowTop, "the result list stays where it was");
      if (height === 900 && !low) await view.shot("chosen");
      await view.close();
    });
  }
});

test("axe-core finds no serious fault at three widths in four states", async () => {
  const long = await passage("deploy step finished");
  const view = await openPage(full.url);
  const { page } = view;
  await started(view);
  await page.evaluate(AXE);
  const check = async (state) => {
    for (const width of [1400, 800, 380]) {
      await page.setViewportSize({ width, height: 900 });
      const found = await page.evaluate(async () => {
        const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
        return violations.filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      });
      assert.deepEqual(found, [], `${state} at ${width}`);
    }
  };
  await check("recent passages");
  await choose(view, "Tag list read");
  assert.match(await view.text("#context .card.here .ref"), new RegExp(`line ${long.line}$`));
  await check("reading a long passage");
  await page.click("#pin");
  await view.waitText("#pin", "Unpin source");
  await check("pins");
  await page.fill("#query", "redirect guard");
  await page.click("button[type=submit]");
  await view.waitText("#count", "18 passages on this page");
  await check("search");
  await page.click("#pin");
  await view.waitText("#pins", "No pinned passages yet.");
  await view.close();
});
