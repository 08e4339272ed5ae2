#!/usr/bin/env python3
"""Checks make_codex_home: the same seed gives the same home whatever the
number of jobs, another seed gives another home, and a home holds the shapes
the index reads (the first line of every file a session_meta of the file's
thread, forks whose parent exists, archived files, malformed lines, a long
pasted log both valid and not, the planted rare word, titles and threads rows
that point at real files).

    bench/check_home.py GENERATOR WORK_DIR
"""

import collections
import json
import os
import re
import sqlite3
import subprocess
import sys


def generate(generator, out, seed, jobs):
    subprocess.run([generator, "--out", out, "--size", "tiny", "--seed", str(seed), "--jobs",
                    str(jobs), "--replace"], check=True, stdout=subprocess.DEVNULL)


def tree(root):
    """Every file but the threads database, by relative path, as bytes."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if name != "state_5.sqlite":
                with open(path, "rb") as f:
                    files[os.path.relpath(path, root)] = f.read()
    return files


def thread_rows(root):
    with sqlite3.connect(os.path.join(root, "state_5.sqlite")) as db:
        rows = db.execute("SELECT id,rollout_path,title,archived FROM threads ORDER BY id")
        return [(i, os.path.relpath(p, root), t, a) for i, p, t, a in rows]


def fail(message):
    print("check_home: " + message)
    sys.exit(1)


def check_shapes(root, files):
    with open(os.path.join(root, "bench-manifest.json")) as f:
        manifest = json.load(f)
    rollouts = {k: v for k, v in files.items() if k.endswith(".jsonl") and "/" in k}
    if len(rollouts) != manifest["files"]:
        fail("%d rollout files, the manifest says %d" % (len(rollouts), manifest["files"]))
    if sum(len(v) for v in rollouts.values()) != manifest["rollout_bytes"]:
        fail("rollout bytes differ from the manifest")
    threads = {}
    parents = {}
    shapes = collections.Counter()
    malformed = 0
    longest_valid = longest_invalid = 0
    rare_hits = 0
    for name, data in rollouts.items():
        lines = data.split(b"\n")
        if lines[-1] != b"":
            fail("%s does not end with a line feed" % name)
        first = json.loads(lines[0])
        match = re.search(r"rollout-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-(.+)\.jsonl$", name)
        if first["type"] != "session_meta" or not match or first["payload"]["id"] != match[1]:
            fail("%s does not begin with the session_meta of its thread" % name)
        threads[match[1]] = name
        base = first["payload"].get("history_base")
        if base:
            parents[match[1]] = base["thread_id"]
        for line in lines[:-1]:
            try:
                record = json.loads(line)
            except ValueError:
                malformed += 1
                longest_invalid = max(longest_invalid, len(line))
                continue
            longest_valid = max(longest_valid, len(line))
            payload = record["payload"]
            shapes[(record["type"], payload.get("type"), payload.get("role"),
                    payload.get("phase"))] += 1
            if record["type"] == "response_item" and payload.get("type") == "message":
                text = payload["content"][0]["text"]
                rare_hits += manifest["words"]["rare"] in text.split()
                if "<environment_context>" in text:
                    shapes["environment_context"] += 1
                if text.startswith("# AGENTS.md instructions"):
                    shapes["agents_md"] += 1
    wanted = [
        ("session_meta", None, None, None), ("turn_context", None, None, None),
        ("event_msg", "task_started", None, None), ("event_msg", "item_completed", None, None),
        ("event_msg", "token_count", None, None), ("response_item", "message", "user", None),
        ("response_item", "message", "assistant", "commentary"),
        ("response_item", "message", "assistant", "final_answer"),
        ("response_item", "function_call", None, None),
        ("response_item", "function_call_output", None, None),
        ("response_item", "custom_tool_call", None, None),
        ("response_item", "reasoning", None, None), "environment_context", "agents_md",
    ]
    missing = [w for w in wanted if shapes[w] == 0]
    if missing:
        fail("no records of the shapes %r" % missing)
    if not parents or any(p not in threads or p == t for t, p in parents.items()):
        fail("forks missing or inheriting from no other thread: %r" % parents)
    if manifest["forked_parent"] != parents.get(manifest["forked_thread"]):
        fail("the manifest's fork is not a fork of its parent")
    if manifest["long_thread"] not in threads:
        fail("the manifest's long thread has no file")
    if not any(n.startswith("archived_sessions/") for n in rollouts):
        fail("no archived rollout")
    if malformed < 1 or longest_valid < 400_000 or longest_invalid < 200_000:
        fail("malformed %d, longest valid line %d, longest invalid line %d"
             % (malformed, longest_valid, longest_invalid))
    if rare_hits == 0:
        fail("the rare word is in no message")
    for line in open(os.path.join(root, "session_index.jsonl")):
        if json.loads(line)["id"] not in threads:
            fail("session_index.jsonl names an unknown thread")
    rows = thread_rows(root)
    if not rows:
        fail("the threads table is empty")
    for thread, path, _, archived in rows:
        if threads.get(thread) != path or archived != path.startswith("archived_sessions/"):
            fail("threads row %s does not match its file" % thread)


def main():
    generator, work = sys.argv[1], os.path.abspath(sys.argv[2])
    a, b, c = (os.path.join(work, n) for n in ("a", "b", "c"))
    generate(generator, a, 7, 1)
    generate(generator, b, 7, 3)
    generate(generator, c, 8, 2)
    files = tree(a)
    if files != tree(b) or thread_rows(a) != thread_rows(b):
        fail("one seed gave two different homes")
    if files == tree(c):
        fail("two seeds gave the same home")
    check_shapes(a, files)
    print("check_home: ok")


if __name__ == "__main__":
    main()
