// Builds small Codex homes for the page tests and runs rollbook on them.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const rollbookBin = process.env.ROLLBOOK_BIN || resolve(here, "../../build/bin/rollbook");
export const screenshotDir =
  process.env.SCREENSHOT_DIR || resolve(here, "../../build/reader-page-screenshots");

function stampAt(minute, second) {
  const mm = String(minute).padStart(2, "0");
  const ss = String(second).padStart(2, "0");
  return `2025-03-04T10:${mm}:${ss}.000Z`;
}

function record(type, payload, stamp) {
  return JSON.stringify({ timestamp: stamp, type, payload });
}
const meta = (id, stamp, extra = {}) => record("session_meta", { id, cwd: "/home/user/app", ...extra }, stamp);
const message = (role, text, stamp, phase) =>
  record("response_item", {
    type: "message",
    role,
    content: [{ type: role === "user" ? "input_text" : "output_text", text }],
    ...(phase ? { phase } : {}),
  }, stamp);
const call = (name, args, stamp) =>
  record("response_item", { type: "function_call", name, arguments: args, call_id: "c1" }, stamp);
const output = (text, stamp) =>
  record("response_item", { type: "function_call_output", call_id: "c1", output: text }, stamp);

export const THREADS = {
  login: "0195a1b2-0001-7000-8000-000000000001",
  release: "0195a1b2-0002-7000-8000-000000000002",
  tail: "0195a1b2-0003-7000-8000-000000000003",
  fork: "0195a1b2-0004-7000-8000-000000000004",
  lostParent: "0195a1b2-0099-7000-8000-000000000099",
};

export const HOSTILE =
  'Run <script>document.title="pwned"</script> and <img src=x onerror="document.title=\'pwned\'"> & see';
export const LONG_LINE = "x".repeat(600);
export const LONG_TEXT = Array.from({ length: 90 }, (_, i) => `log line ${i + 1}: deploy step finished`).join("\n");

// A Codex home with four threads: "Fix the login redirect" (36 user and
// assistant turns, enough for two search pages), "Release <checklist>" (a
// hostile passage, a commentary, a tool call with its output and a long
// passage), a thread that ends in tool output, and a continued thread
// whose parent history is not on this computer. Gives the folder and, per
// thread, the file and the lines written (1-based line = index + 1).
export function buildHome(root) {
  const files = {};
  const write = (id, minute, lines) => {
    const path = join(root, "sessions/2025/03/04", `rollout-2025-03-04T10-${String(minute).padStart(2, "0")}-00-${id}.jsonl`);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, lines.map((l) => l + "\n").join(""));
    files[id] = path;
  };
  const login = [meta(THREADS.login, stampAt(1, 0))];
  for (let i = 1; i <= 36; i++) {
    const text = i % 2
      ? `Step ${i}: the login redirect loops after sign-in, case ${i}`
      : `Answer ${i}: the redirect guard in session.ts was checked, case ${i}`;
    login.push(message(i % 2 ? "user" : "assistant", text, stampAt(1, i)));
  }
  write(THREADS.login, 1, login);
  write(THREADS.release, 2, [
    meta(THREADS.release, stampAt(2, 0)),
    message("user", HOSTILE, stampAt(2, 1)),
    message("assistant", "Checking the release notes before tagging.", stampAt(2, 2), "commentary"),
    call("shell", '{"command":["git","tag","--list"]}', stampAt(2, 3)),
    output("v1.0.0\nv1.1.0", stampAt(2, 4)),
    message("assistant", `Tag list read; the build log follows.\n${LONG_TEXT}\n${LONG_LINE}`, stampAt(2, 5)),
  ]);
  write(THREADS.tail, 3, [
    meta(THREADS.tail, stampAt(3, 0)),
    message("user", "List the cache folder please", stampAt(3, 1)),
    call("shell", '{"command":["ls","cache"]}', stampAt(3, 2)),
    output("cache-index.bin\ncache-data.bin", stampAt(3, 3)),
  ]);
  write(THREADS.fork, 4, [
    meta(THREADS.fork, stampAt(4, 0), { history_base: { thread_id: THREADS.lostParent, end_ordinal_exclusive: 3 } }),
    message("user", "Continue the migration from where it stopped", stampAt(4, 1)),
  ]);
  writeFileSync(join(root, "session_index.jsonl"), [
    [THREADS.login, "Fix the login redirect"],
    [THREADS.release, "Release <b>checklist</b>"],
    [THREADS.tail, "Cache listing"],
  ].map(([id, name]) => JSON.stringify({ id, thread_name: name, updated_at: "2025-03-04T11:00:00Z" }) + "\n").join(""));
  return files;
}

// One rollbook process on its own data home and the given Codex home.
// `url` is the reader link that the `open` tool gives.
export async function startRollbook(codexHome) {
  const dataHome = mkdtempSync(join(tmpdir(), "rollbook-page-data-"));
  const child = spawn(rollbookBin, [], {
    env: { ...process.env, CODEX_HOME: codexHome, ROLLBOOK_DATA_HOME: dataHome },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const replies = lines[Symbol.asyncIterator]();
  let id = 0;
  const callTool = async (name, args = {}) => {
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: ++id, method: "tools/call", params: { name, arguments: args } }) + "\n");
    const { value, done } = await replies.next();
    if (done) throw new Error("rollbook ended before answering " + name);
    return JSON.parse(value).result;
  };
  const opened = await callTool("open");
  const url = opened.structuredContent.url;
  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((done) => child.once("exit", done));
      rmSync(dataHome, { recursive: true, force: true });
    })();
    return stopped;
  };
  return { url, callTool, stop };
}

export function tempHome() {
  return mkdtempSync(join(tmpdir(), "rollbook-page-codex-"));
}
