#!/usr/bin/env python3
"""Side-by-side benchmark of rollbook on a Codex home.

Drives the real rollbook program over MCP on its standard streams, with
CODEX_HOME set to a working copy of the home and ROLLBOOK_DATA_HOME to a fresh
data folder, and times in the same run the baselines each figure is set
against: ripgrep over the raw files, the sqlite3 shell inserting the same rows
into the same schema in one transaction, a find walk that stats the tree, and
cat of the corpus. The excerpt figures time searches in a small home the run
writes itself: a long passage without spaces against the same passage with a
space every 100 bytes. The touch figure, in another home of its own, times a
refresh after every rollout is touched to its size against one after the same
files are rewritten to another size. Prints a table and writes the figures as
JSON.

    bench/run_bench.py --home /work/homes/large [--json out.json]
                       [--taskset 0,1] [--repeat 5] [--rollbook build/bin/rollbook]
                       [--excerpt-mib 16] [--touch-files 1000]

The home is never changed: the run works on a copy whose rollout files are
hard links (real copies for the files it appends to), in a temporary folder
beside the home unless --work says where. Warm cache: the corpus is read once
before anything is timed. No figure is checked against a target here; the
ratios are for people to read.
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_MATCH_WORD = "qqzzqqnomatch"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", required=True, help="Codex home made by make_codex_home")
    parser.add_argument("--rollbook", default=os.path.join(REPO, "build", "bin", "rollbook"))
    parser.add_argument("--json", default="bench-results.json", help="where the figures go")
    parser.add_argument("--taskset", default="", help="CPU list (0,1 or 0-3) for every program")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each timed call")
    parser.add_argument("--work", default="", help="folder for the copy and the data home")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    parser.add_argument("--reuse", default="",
                        help="a working folder kept by --keep: its copy and index are used as "
                             "they are, and the first index, the floor and the appends skipped")
    parser.add_argument("--excerpt-mib", type=int, default=16,
                        help="size of each passage of the excerpt figures, in MiB")
    parser.add_argument("--touch-files", type=int, default=1000,
                        help="rollouts of the home of the touch figure")
    return parser.parse_args()


def cpu_list(text):
    cpus = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


class Runner:
    """Starts programs, pinned to the CPUs asked for."""

    def __init__(self, cpus):
        self.cpus = cpus

    def _pin(self):
        if self.cpus:
            os.sched_setaffinity(0, self.cpus)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(argv, preexec_fn=self._pin, **kwargs)

    def timed(self, argv, stdout=subprocess.DEVNULL, stdin=None, ok_codes=(0,)):
        """Runs argv to its end; returns (seconds, stdout bytes or None)."""
        start = time.perf_counter()
        proc = self.popen(argv, stdout=stdout, stdin=stdin)
        out, _ = proc.communicate()
        seconds = time.perf_counter() - start
        if proc.returncode not in ok_codes:
            raise RuntimeError("%s exited with %d" % (argv[0], proc.returncode))
        return seconds, out


class Rollbook:
    """One rollbook process spoken to over MCP, one JSON-RPC message a line."""

    def __init__(self, runner, binary, codex_home, data_home):
        env = dict(os.environ, CODEX_HOME=codex_home, ROLLBOOK_DATA_HOME=data_home)
        self.proc = runner.popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 0
        reply = self.request("initialize", {
            "protocolVersion": "2025-06-18",
            "capabilities": {},
            "clientInfo": {"name": "run_bench", "version": "1"},
        })
        if "result" not in reply:
            raise RuntimeError("initialize failed: %r" % reply)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("rollbook ended without answering %s" % method)
        return json.loads(line)

    def call(self, tool, arguments):
        """Calls a tool; returns (seconds, structured result)."""
        start = time.perf_counter()
        reply = self.request("tools/call", {"name": tool, "arguments": arguments})
        seconds = time.perf_counter() - start
        result = reply.get("result") or {}
        if result.get("isError") or "structuredContent" not in result:
            raise RuntimeError(("%s %r failed: %r" % (tool, arguments, reply))[:2000])
        return seconds, result["structuredContent"]

    def peak_memory_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=600) != 0:
            raise RuntimeError("rollbook exited with %d" % self.proc.returncode)


def rollout_files(root):
    files = []
    for top in ("sessions", "archived_sessions"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            files.extend(os.path.join(folder, n) for n in names if n.endswith(".jsonl"))
    return sorted(files)


def copy_home(home, copy):
    """A copy of the home that shares the rollout files' storage (hard links)
    and whose threads table names the copy's paths."""
    for folder, _, names in os.walk(home):
        target = os.path.join(copy, os.path.relpath(folder, home))
        os.makedirs(target, exist_ok=True)
        for name in names:
            source = os.path.join(folder, name)
            if name.endswith(".jsonl") and folder != home:
                try:
                    os.link(source, os.path.join(target, name))
                    continue
                except OSError:
                    pass
            shutil.copy2(source, os.path.join(target, name))
    state = os.path.join(copy, "state_5.sqlite")
    if os.path.exists(state):
        db = sqlite3.connect(state)
        db.execute("UPDATE threads SET rollout_path=?1 || substr(rollout_path,?2)",
                   (copy + "/", len(home) + 2))
        db.commit()
        db.close()


def index_schema():
    """The index's schema batch, read from rollbook's own source."""
    with open(os.path.join(REPO, "rollbook", "src", "history", "index_db.cc")) as source:
        text = source.read()
    start = text.index("kIndexSchemaSql")
    body = text[text.index("=", start) + 1:text.index(";\n", start)]
    pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    return "".join(p.encode().decode("unicode_escape") for p in pieces)


def median(values):
    return statistics.median(values) if values else 0.0


def p95(values):
    ordered = sorted(values)
    if not ordered:
        return 0.0
    return ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]


class Report:
    def __init__(self):
        self.rows = []

    def add(self, name, value, unit, baseline_name="", baseline=None, note=""):
        ratio = value / baseline if baseline else None
        self.rows.append({"what": name, "value": value, "unit": unit, "baseline": baseline_name,
                          "baselineValue": baseline, "ratio": ratio, "note": note})
        # Progress, for long runs: each figure as soon as it is known.
        print("run_bench: %s: %.4g %s%s" % (name, value, unit,
                                             "" if ratio is None else " (%.2fx)" % ratio),
              file=sys.stderr, flush=True)

    def print(self, out):
        def fmt(value, unit):
            if value is None:
                return ""
            if unit == "s":
                return "%.3f s" % value if value < 10 else "%.1f s" % value
            if unit == "ms":
                return "%.1f ms" % value
            if unit == "MB":
                return "%.1f MB" % value
            if unit == "MB/s":
                return "%.1f MB/s" % value
            return "%g %s" % (value, unit)

        header = ("what", "rollbook", "baseline", "baseline value", "ratio", "note")
        lines = [(r["what"], fmt(r["value"], r["unit"]), r["baseline"],
                  fmt(r["baselineValue"], r["unit"]),
                  "%.2fx" % r["ratio"] if r["ratio"] is not None else "", r["note"])
                 for r in self.rows]
        widths = [max(len(str(x[i])) for x in lines + [header]) for i in range(len(header))]
        row = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
        print(row(header), file=out)
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
        for line in lines:
            print(row(line), file=out)


def main():
    args = parse_args()
    home = os.path.abspath(args.home)
    runner = Runner(cpu_list(args.taskset))
    rollbook_bin = os.path.abspath(args.rollbook)
    for tool in ("rg", "sqlite3", "find", "cat"):
        if shutil.which(tool) is None:
            sys.exit("run_bench: %s is not installed (scripts/setup.sh installs it)" % tool)
    manifest_path = os.path.join(home, "bench-manifest.json")
    if not os.path.exists(manifest_path):
        sys.exit("run_bench: %s has no bench-manifest.json; make it with make_codex_home" % home)
    with open(manifest_path) as f:
        manifest = json.load(f)
    words = manifest["words"]
    repeat = max(1, args.repeat)

    if args.work and os.path.abspath(args.work).startswith(home + os.sep):
        sys.exit("run_bench: --work must lie outside the home")
    reuse = os.path.abspath(args.reuse) if args.reuse else ""
    if reuse:
        work = reuse
    else:
        work = tempfile.mkdtemp(prefix="rollbook-bench-", dir=args.work or os.path.dirname(home))
    report = Report()
    results = {"home": home, "taskset": args.taskset, "repeat": repeat, "manifest": manifest}
    try:
        copy = os.path.join(work, "home")
        data = os.path.join(work, "data")
        if not reuse:
            os.makedirs(data)
            copy_home(home, copy)
        files = rollout_files(copy)
        corpus_bytes = sum(os.path.getsize(f) for f in files)
        corpus_mb = corpus_bytes / 1e6
        results["corpus"] = {"files": len(files), "bytes": corpus_bytes}
        trees = [os.path.join(copy, t) for t in ("sessions", "archived_sessions")
                 if os.path.isdir(os.path.join(copy, t))]

        # Warm the cache, then time the plain read of the corpus.
        file_list = os.path.join(work, "files.txt")
        with open(file_list, "wb") as f:
            f.write(b"\0".join(p.encode() for p in files))

        def cat_corpus():
            with open(file_list, "rb") as listing:
                return runner.timed(["xargs", "-0", "cat"], stdin=listing)[0]

        cat_corpus()
        cat_s = median([cat_corpus() for _ in range(min(repeat, 3))])
        find_s = median([runner.timed(["find", copy, "-type", "f", "-printf", "%s %T@\n"])[0]
                         for _ in range(repeat)])

        # ripgrep over the raw files for each word query.
        def rg(patterns):
            argv = ["rg", "-c", "-w", "-F"]
            for p in patterns:
                argv += ["-e", p]
            times, lines = [], 0
            for _ in range(repeat):
                # ripgrep exits with 1 when nothing matches.
                seconds, out = runner.timed(argv + trees, stdout=subprocess.PIPE,
                                            ok_codes=(0, 1))
                times.append(seconds)
                lines = sum(int(l.rsplit(b":", 1)[1]) for l in out.splitlines() if l)
            return median(times), lines

        # First index: a cold status on an empty data home.
        rb = Rollbook(runner, rollbook_bin, copy, data)
        cold_s, status = rb.call("status", {})
        cold_peak_mb = rb.peak_memory_kb() / 1024
        results["status"] = status
        longest_line = max_line_bytes(manifest, copy)
        if not reuse:
            report.add("first index (cold status)", cold_s, "s", "cat of the corpus", cat_s,
                       "%d files, %.0f MB, %d passages" % (len(files), corpus_mb,
                                                           status["stats"]["passages"]))
            report.add("first index throughput", corpus_mb / cold_s, "MB/s", "cat of the corpus",
                       corpus_mb / cat_s)
            report.add("first index peak memory (VmHWM)", cold_peak_mb, "MB",
                       "bound: 100 MB + 2x longest line", 100 + 2 * longest_line / 2**20,
                       "longest line %.1f MB" % (longest_line / 2**20))

        def repeated(tool, arguments):
            times = []
            result = None
            for _ in range(repeat):
                seconds, result = rb.call(tool, arguments)
                times.append(seconds)
            return times, result

        refresh_times, _ = repeated("search", {"query": NO_MATCH_WORD})
        refresh_s = median(refresh_times)
        report.add("no-change refresh (empty-result search)", refresh_s * 1e3, "ms",
                   "find -type f -printf '%s %T@'", find_s * 1e3)
        status_times, _ = repeated("status", {})
        report.add("status, nothing changed", median(status_times) * 1e3, "ms",
                   "no-change refresh", refresh_s * 1e3,
                   "%+.1f ms over the refresh" % ((median(status_times) - refresh_s) * 1e3))
        rb.close()

        if not reuse:
            # The storage engine's floor for the first index: the same rows,
            # dumped from the index rollbook built, inserted by the sqlite3 shell
            # into the same schema in one transaction.
            index = os.path.join(data, "data", "history", "index.sqlite")
            rows_csv = os.path.join(work, "passages.csv")
            sources_csv = os.path.join(work, "sources.csv")
            with open(rows_csv, "wb") as out:
                runner.timed(["sqlite3", "-csv", index, "SELECT * FROM passages ORDER BY id"],
                             stdout=out)
            with open(sources_csv, "wb") as out:
                runner.timed(["sqlite3", "-csv", index, "SELECT * FROM sources"], stdout=out)
            floor_db = os.path.join(work, "floor.sqlite")
            # The insert trigger leaves bodies of 1 MiB or more out of the
            # full-text table, as rollbook puts them in by a statement of its own.
            script = (index_schema() + ";\nBEGIN;\n.import --csv '%s' passages\n"
                      ".import --csv '%s' sources\n"
                      "INSERT INTO search(rowid,body) SELECT id,body FROM passages "
                      "WHERE length(CAST(body AS BLOB))>=1048576;\nCOMMIT;\n"
                      % (rows_csv, sources_csv))
            floor_s = sqlite_script(runner, floor_db, script, work)
            with sqlite3.connect(floor_db) as check:
                floor_rows = check.execute("SELECT count(*) FROM passages").fetchone()[0]
            if floor_rows != status["stats"]["passages"]:
                raise RuntimeError("the sqlite3 floor inserted %d rows, rollbook %d"
                                   % (floor_rows, status["stats"]["passages"]))
            report.add("first index vs the storage floor", cold_s, "s",
                       "sqlite3 shell, same rows, one transaction", floor_s)
            for path in (rows_csv, sources_csv, floor_db):
                os.remove(path)

        # Searches and fetches, in a fresh process so that its peak memory is
        # that of searching and fetching alone.
        rb = Rollbook(runner, rollbook_bin, copy, data)
        word_queries = [
            ("rare word", words["rare"], False, [words["rare"]]),
            ("middling word", words["middling"], False, [words["middling"]]),
            ("common word", words["common"], False, [words["common"]]),
            ("most common word", words["most_common"], False, [words["most_common"]]),
            ("two words", words["second"] + " " + words["third"], False,
             [words["second"], words["third"]]),
            ("two words, any", words["second"] + " " + words["third"], True,
             [words["second"], words["third"]]),
        ]
        rg_cache = {}
        searches = []
        word_medians = []
        all_medians = []
        for label, query, any_words, patterns in word_queries + [("recent (empty query)", "",
                                                                   False, None)]:
            key = tuple(patterns) if patterns else None
            if key and key not in rg_cache:
                rg_cache[key] = rg(patterns)
            for tools in (False, True):
                for offset in (0, 300, 3000):
                    arguments = {"query": query, "offset": offset, "limit": 30}
                    if any_words:
                        arguments["any"] = True
                    if tools:
                        arguments["includeTools"] = True
                    times, page = repeated("search", arguments)
                    m = median(times)
                    entry = {"label": label, "arguments": arguments, "median": m,
                             "p95": p95(times), "results": len(page["results"]),
                             "more": page["nextOffset"] is not None}
                    if key:
                        entry["ripgrep"], entry["ripgrepLines"] = rg_cache[key]
                        word_medians.append(m)
                    searches.append(entry)
                    all_medians.append(m)
                    name = "search %s%s, offset %d" % (label, ", includeTools" if tools else "",
                                                        offset)
                    if key:
                        report.add(name, m * 1e3, "ms", "rg -c -w -F", rg_cache[key][0] * 1e3,
                                   "%d results; rg: %d lines" % (len(page["results"]),
                                                                 rg_cache[key][1]))
                    else:
                        report.add(name, m * 1e3, "ms", "no-change refresh", refresh_s * 1e3,
                                   "%+.1f ms over the refresh; %d results" %
                                   ((m - refresh_s) * 1e3, len(page["results"])))
        results["searches"] = searches
        rg_median = median([v[0] for v in rg_cache.values()])
        report.add("word searches, median", median(word_medians) * 1e3, "ms",
                   "rg median, same words", rg_median * 1e3)
        report.add("word searches, slowest", max(word_medians) * 1e3, "ms",
                   "word searches, median", median(word_medians) * 1e3)
        report.add("all searches, median", median(all_medians) * 1e3, "ms")
        report.add("all searches, p95", p95(all_medians) * 1e3, "ms")

        # Fetches: a passage in the middle of the long thread (with and
        # without tool passages), and the first passages of a forked thread.
        fetches = []
        for label, thread, tools, pick in (
                ("fetch in the long thread", manifest["long_thread"], False, "middle"),
                ("fetch in the long thread, includeTools", manifest["long_thread"], True, "middle"),
                ("fetch in a forked thread", manifest["forked_thread"], False, "oldest")):
            ref = passage_in_thread(rb, thread, tools, pick) if thread else None
            if ref is None:
                continue
            arguments = {"id": ref}
            if tools:
                arguments["includeTools"] = True
            times, window = repeated("fetch", arguments)
            m = median(times)
            fetches.append({"label": label, "arguments": arguments, "median": m,
                            "passages": len(window["passages"]), "lineage": window["lineage"]})
            report.add(label, m * 1e3, "ms", "no-change refresh", refresh_s * 1e3,
                       "%+.1f ms over the refresh; lineage of %d" % ((m - refresh_s) * 1e3,
                                                                     len(window["lineage"])))
        results["fetches"] = fetches
        report.add("search and fetch peak memory (VmHWM)", rb.peak_memory_kb() / 1024, "MB",
                   "bound: 100 MB + 2x longest line", 100 + 2 * longest_line / 2**20)

        if not reuse:
            # Appends to 1% of the files (their copies are unlinked from the home
            # first), then one refresh.
            grown = files[::100]
            for path in grown:
                with open(path, "rb") as source, open(path + ".tmp", "wb") as target:
                    shutil.copyfileobj(source, target)
                os.replace(path + ".tmp", path)
                with open(path, "ab") as f:
                    for n in range(3):
                        f.write(appended_line(n))
            append_s, _ = rb.call("search", {"query": NO_MATCH_WORD})
            report.add("refresh after appends to 1% of the files", append_s * 1e3, "ms",
                       "find -type f -printf '%s %T@'", find_s * 1e3,
                       "%d files, 3 lines each" % len(grown))
        rb.close()

        excerpt_figures(report, runner, rollbook_bin, work, args.excerpt_mib, repeat, results)
        touch_figure(report, runner, rollbook_bin, work, args.touch_files, repeat, results)
    finally:
        if not args.keep and not reuse:
            shutil.rmtree(work, ignore_errors=True)

    results["rows"] = report.rows
    with open(args.json, "w") as out:
        json.dump(results, out, indent=1)
    print("rollbook benchmark: %s, %d files, %.0f MB%s" % (
        home, results["corpus"]["files"], results["corpus"]["bytes"] / 1e6,
        ", CPUs " + args.taskset if args.taskset else ""))
    report.print(sys.stdout)
    print("figures written to %s" % args.json)


# The excerpt figures' passages: each is one user message of a home of its
# own, a marker word and then its text. The query is the marker with a quote
# before it, so that the index finds the passage by the marker but the
# excerpt, which looks for the first word as typed, finds it nowhere and
# lowercases the whole passage.
EXCERPT_PASSAGES = [
    ("ascii", False, "qqexcerptascii"),
    ("ascii", True, "qqexcerptasciispaced"),
    ("cjk", False, "qqexcerptcjk"),
    ("cjk", True, "qqexcerptcjkspaced"),
]


def excerpt_text(kind, spaced, size):
    """`size` bytes of ASCII letters or of CJK ideographs (three bytes each),
    without a space, or with one every 100 bytes (99 bytes and a space)."""
    if kind == "ascii":
        unit = "abcdefghijklmnopqrstuvwxyz"
    else:
        unit = "".join(chr(c) for c in range(0x4E00, 0x4E00 + 33))  # 99 bytes
    if spaced:
        run = (unit * (99 // len(unit.encode()) + 1)).encode()[:99].decode()
        unit = run + " "
    reps = size // len(unit.encode()) + 1
    text = unit * reps
    # Cut to `size` bytes, at a character boundary.
    return text.encode()[:size].decode(errors="ignore")


def write_excerpt_home(home, mib):
    stamp = "2025-01-02T03:04:05.000Z"
    folder = os.path.join(home, "sessions", "2025", "01", "02")
    os.makedirs(folder, exist_ok=True)
    for n, (kind, spaced, marker) in enumerate(EXCERPT_PASSAGES):
        thread = "019b7f37-8646-7b42-a000-%012d" % (n + 1)
        meta = {"payload": {"id": thread, "cwd": "/home/user/project",
                            "originator": "codex_cli", "timestamp": stamp},
                "timestamp": stamp, "type": "session_meta"}
        text = marker + " " + excerpt_text(kind, spaced, mib << 20)
        message = {"payload": {"type": "message", "role": "user",
                               "content": [{"type": "input_text", "text": text}]},
                   "timestamp": stamp, "type": "response_item"}
        path = os.path.join(folder, "rollout-2025-01-02T03-04-05-%s.jsonl" % thread)
        with open(path, "w", encoding="utf-8") as out:
            for record in (meta, message):
                out.write(json.dumps(record, ensure_ascii=False) + "\n")


def excerpt_figures(report, runner, rollbook_bin, work, mib, repeat, results):
    """The excerpt of a long passage whose first word is not found, which
    lowercases the whole passage: unbroken text (ASCII letters without a
    space, and CJK text without ASCII) against the same text broken by a space
    every 100 bytes, each in a home of its own indexed beforehand."""
    home = os.path.join(work, "excerpt-home")
    data = os.path.join(work, "excerpt-data")
    if not os.path.isdir(home):
        write_excerpt_home(home, mib)
    os.makedirs(data, exist_ok=True)
    rb = Rollbook(runner, rollbook_bin, home, data)
    rb.call("status", {})  # the first index, not timed
    medians = {}
    for kind, spaced, marker in EXCERPT_PASSAGES:
        times = []
        for _ in range(repeat):
            seconds, page = rb.call("search", {"query": '"' + marker})
            times.append(seconds)
        if len(page["results"]) != 1:
            raise RuntimeError("the excerpt search for %s found %d passages"
                               % (marker, len(page["results"])))
        medians[(kind, spaced)] = median(times)
    rb.close()
    results["excerpts"] = {"%s%s" % (kind, ", spaced" if spaced else ""): m
                           for (kind, spaced), m in medians.items()}
    for kind, label in (("ascii", "ASCII letters, no space"), ("cjk", "CJK, no ASCII")):
        report.add("excerpt, word not found: %d MiB %s" % (mib, label),
                   medians[(kind, False)] * 1e3, "ms", "the same, a space every 100 bytes",
                   medians[(kind, True)] * 1e3, "search of the one passage")


def touch_rollout(thread, variant):
    """The lines of a small rollout; the two variants differ in size and in
    their first message, so that one rewritten as the other is read afresh."""
    stamp = "2025-01-02T03:04:05.000Z"
    meta = {"payload": {"id": thread, "cwd": "/home/user/project", "originator": "codex_cli",
                        "timestamp": stamp},
            "timestamp": stamp, "type": "session_meta"}
    records = [meta]
    for n in range(4):
        text = "question %d about the touched files%s" % (n, "!" * variant if n == 0 else "")
        records.append({"payload": {"type": "message", "role": "user",
                                    "content": [{"type": "input_text", "text": text}]},
                        "timestamp": stamp, "type": "response_item"})
    return "".join(json.dumps(record) + "\n" for record in records)


def touch_figure(report, runner, rollbook_bin, work, count, repeat, results):
    """A refresh after every rollout of a home of `count` small files is
    touched to a new time with its size kept, as a restore or a sync tool
    leaves them, against a refresh after the same files are rewritten to
    another size. Both read every file afresh; the first also looks again at
    every file, as one that may be caught halfway through an append."""
    home = os.path.join(work, "touch-home")
    data = os.path.join(work, "touch-data")
    folder = os.path.join(home, "sessions", "2025", "01", "02")
    os.makedirs(folder, exist_ok=True)
    os.makedirs(data, exist_ok=True)
    threads = ["019b7f37-8646-7b42-b000-%012d" % (n + 1) for n in range(count)]
    paths = [os.path.join(folder, "rollout-2025-01-02T03-04-05-%s.jsonl" % t) for t in threads]

    def write_all(variant):
        for thread, path in zip(threads, paths):
            with open(path, "w") as out:
                out.write(touch_rollout(thread, variant))

    write_all(0)
    rb = Rollbook(runner, rollbook_bin, home, data)
    rb.call("status", {})  # the first index, not timed
    touched, rewritten = [], []
    variant = 0
    for _ in range(repeat):
        now = time.time_ns()
        for path in paths:
            os.utime(path, ns=(now, now))
        seconds, _ = rb.call("search", {"query": NO_MATCH_WORD})
        touched.append(seconds)
        variant = 1 - variant
        write_all(variant)
        seconds, _ = rb.call("search", {"query": NO_MATCH_WORD})
        rewritten.append(seconds)
    rb.close()
    results["touch"] = {"files": count, "touched": touched, "rewritten": rewritten}
    report.add("refresh after every file is touched to its size", median(touched) * 1e3, "ms",
               "the same files rewritten to another size", median(rewritten) * 1e3,
               "%d files" % count)


def sqlite_script(runner, database, script, work):
    path = os.path.join(work, "floor.sql")
    with open(path, "w") as f:
        f.write(script)
    with open(path, "rb") as stdin:
        return runner.timed(["sqlite3", "-bail", database], stdin=stdin)[0]


def max_line_bytes(manifest, root):
    """The longest line of the files that hold the giant lines (the other
    files' lines are far shorter)."""
    longest = 0
    for relative in manifest.get("giant_line_files", []):
        with open(os.path.join(root, relative), "rb") as f:
            for line in f:
                longest = max(longest, len(line))
    return longest


def passage_in_thread(rb, thread, tools, pick):
    """A passage reference of the thread: one from the middle of its first
    hundred recent passages, or the oldest of them."""
    arguments = {"query": "", "thread": thread, "limit": 100}
    if tools:
        arguments["includeTools"] = True
    _, page = rb.call("search", arguments)
    hits = page["results"]
    if not hits:
        return None
    return hits[len(hits) // 2]["ref"] if pick == "middle" else hits[-1]["ref"]


def appended_line(n):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    record = {"timestamp": stamp, "type": "response_item",
              "payload": {"type": "message", "role": "user" if n % 2 == 0 else "assistant",
                          "content": [{"type": "input_text" if n % 2 == 0 else "output_text",
                                       "text": "one more line about the benchmark, number %d" % n}]}}
    return json.dumps(record).encode() + b"\n"


if __name__ == "__main__":
    main()
