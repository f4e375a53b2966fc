#!/usr/bin/env python3
"""Prints the benchmark table of scripts/bench.sh from the files of one run.

    python3 scripts/bench_table.py OUT_DIR

OUT_DIR holds <name>_bench.json (Google Benchmark's JSON), <name>_bench.skip (one line: why
the benchmark was not run), <name>_bench.failed (it crashed or could not start) and
footprint.json (bench/footprint.sh). One row per figure: benchmark | our figure | baseline |
ratio | goal. A ratio is "speed" (the baseline's time over ours: above 1 is faster), "time" (our
time over the baseline's: below 1 is faster) or "mem" (our memory over the baseline's).
Goals are the ones the benchmarks state; they are shown, never checked.

Exits 1 when a benchmark reported an error (it could not run), 0 otherwise; a skip for a
missing peer (Caddy, /dev/shm, the exporter) is not an error.
"""
import glob
import json
import os
import re
import sys

# Benchmark errors that mean a peer is missing on this machine, with the table's wording.
SKIPS = [
    (re.compile(r"^no Caddy here"), "skipped (no caddy)"),
    (re.compile(r"^no /dev/shm here"), "skipped (no /dev/shm)"),
]


def num(x):
    """A figure with three significant digits, without exponent for everyday sizes."""
    if x is None:
        return "-"
    a = abs(x)
    if a >= 100:
        return f"{x:,.0f}"
    if a >= 10:
        return f"{x:.1f}"
    if a >= 1:
        return f"{x:.2f}"
    return f"{x:.3g}"


def ratio(kind, x):
    return "-" if x is None else f"{kind} {x:.2f}x"


def mib(kib):
    return None if kib is None else kib / 1024


def triple(a, b, c):
    return " / ".join(num(v) for v in (a, b, c))


UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def ms(b, key="real_time"):
    return b[key] * UNIT_MS[b["time_unit"]]


class Table:
    def __init__(self):
        self.rows = []
        self.errors = []

    def add(self, name, ours, base="-", rat="-", goal="-"):
        self.rows.append((name, ours, base, rat, goal))

    def note(self, name, text):
        self.rows.append((name, text, "", "", ""))

    def print(self):
        head = ("benchmark", "our figure", "baseline", "ratio", "goal")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def load(out, name):
    """The benchmark runs of one executable by name, or a reason it has none."""
    path = os.path.join(out, name + ".json")
    for ext, word in ((".skip", None), (".failed", "failed")):
        p = os.path.join(out, name + ext)
        if os.path.exists(p):
            text = open(p).read().strip()
            return None, (text if word is None else f"failed ({text})"), word is not None
    if not os.path.exists(path):
        return None, "failed (no output)", True
    try:
        data = json.load(open(path))
    except ValueError as e:
        return None, f"failed (unreadable JSON: {e})", True
    return {b["name"]: b for b in data.get("benchmarks", [])}, None, False


def find(runs, prefix):
    """The run whose name is prefix, or starts with prefix + "/"."""
    for name, b in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return b
    return None


def redact(t, runs):
    for fn, what in (("BM_LineWhole", "whole text"), ("BM_LinePerLine", "per line")):
        for n in (0, 100, 10000):
            b = find(runs, f"{fn}/{n}")
            if b is None:
                continue
            ours, grep = b.get("MB/s"), b.get("grep_MB/s")
            goal = ">= 1x" if n else "-"
            t.add(f"redact {what}, {n:,} values, MB/s", num(ours), f"grep -F {num(grep)}",
                  f"{ours / grep:.2f}x" if ours and grep else "-", goal)
    return {"BM_LineWhole", "BM_LinePerLine"}


def source(t, runs):
    b = find(runs, "BM_UnpackVsGnuTar")
    if b:
        t.add("source unpack tar.gz, ms", num(b["ours_s"] * 1e3), f"tar -xzf {num(b['tar_s'] * 1e3)}",
              ratio("speed", b.get("speed_vs_tar")), "speed >= 0.9x")
    b = find(runs, "BM_PackVsGnuTar")
    if b:
        t.add("source pack directory, ms", num(b["ours_s"] * 1e3),
              f"tar -cf - into cat {num(b['tar_s'] * 1e3)}", ratio("speed", b.get("speed_vs_tar")))
    b = find(runs, "BM_UnpackPeakRss")
    if b:
        for s in ("1x", "4x"):
            label = f"source unpack {num(b.get('tgz_mib_' + s))} MiB tgz, VmHWM / Pss / USS MiB"
            ours = triple(mib(b.get(f"rss_kib_{s}")), mib(b.get(f"pss_kib_{s}")),
                          mib(b.get(f"uss_kib_{s}")))
            if s == "1x":
                t.add(label, ours)
            else:
                one, four = b.get("rss_kib_1x"), b.get("rss_kib_4x")
                t.add(label, ours, f"1x tgz VmHWM {num(mib(one))}",
                      ratio("mem", four / one if one and four else None))
    return {"BM_UnpackVsGnuTar", "BM_PackVsGnuTar", "BM_UnpackPeakRss"}


def spool(t, runs):
    for size in (200, 4096):
        b = find(runs, f"BM_AppendFsyncVsFloor/{size}")
        if b:
            t.add(f"spool append + fsync, {size} B payload, appends/s", num(b["appends_per_s"]),
                  f"write+fsync {num(b['floor_writes_per_s'])}", ratio("speed", b.get("ratio")))
    b = find(runs, "BM_PeekAckDrain")
    if b:
        t.add("spool drain 10,000 messages (Peek 100 + Ack), msgs/s", num(b["messages_per_s"]))
    for mode in ("in_process", "fresh_process"):
        for size in (1024, 200):
            b = find(runs, f"Open64MiB/{mode}/{size}")
            if b:
                t.add(f"spool open 64 MiB lane ({mode.replace('_', ' ')}, {size} B), ms",
                      num(ms(b)), f"cat {num(b['cat_ms'])}", ratio("time", b.get("open_over_cat")))
    lanes = [(f"BM_ResidentFullLane/{size}", f"spool 64 MiB backlog ({size} B) read back")
             for size in (200, 1024, 4096)]
    lanes.append(("BM_ResidentAfterAppends", "spool backlog built by Append"))
    for run, what in lanes:
        b = find(runs, run)
        if b:
            mem = lambda side: tuple(b.get(f"{side}_{k}_mib") for k in ("rss", "pss", "uss"))
            full, idle = mem("full"), mem("idle")
            ratios = " / ".join(f"{x / y:.2f}" if x and y else "-" for x, y in zip(full, idle))
            t.add(f"{what}, RSS / Pss / USS MiB", triple(*full), "idle lane " + triple(*idle),
                  f"mem {ratios}x")
    return {"BM_AppendFsyncVsFloor", "BM_PeekAckDrain", "Open64MiB", "BM_ResidentFullLane",
            "BM_ResidentAfterAppends"}


def agent(t, runs):
    b = find(runs, "BM_CommandRoundTrip")
    if b:
        n = b["iterations"]
        t.add(f"command round trip p50 ({n} commands), ms", num(b.get("p50_ms")))
        t.add(f"command round trip p99 ({n} commands), ms", num(b.get("p99_ms")))
        t.add("command round trip fsyncs per command", num(b.get("fsyncs_per_command")))
    return {"BM_CommandRoundTrip"}


def deploy(t, runs):
    for arg, where in ((0, "disk"), (1, "tmpfs")):
        b = find(runs, f"BM_BlueGreenDeploy/tmpfs:{arg}")
        if b:
            wall = b.get("wall_ms")
            t.add(f"blue/green deploy on {where}: agent's own ms", num(b.get("agent_ms")),
                  f"whole deploy {num(wall)} (engine {num(b.get('engine_ms'))})",
                  f"{b['agent_ms'] / wall:.2f} of it" if wall else "-", "< 100 ms")
    return {"BM_BlueGreenDeploy"}


def docker(t, runs):
    for client, raw, what in (("BM_ClientPing", "BM_RawSocketPing", "ping"),
                              ("BM_ClientInspect", "BM_RawSocketInspect", "inspect"),
                              ("BM_ClientInspectConcurrent", "BM_RawSocketInspect",
                               "inspect, 8 callers")):
        c, r = find(runs, client), find(runs, raw)
        if c:
            ours = ms(c) * 1e3
            base = ms(r) * 1e3 if r else None
            t.add(f"engine client {what}, us per call", num(ours), f"raw socket {num(base)}",
                  ratio("time", ours / base if base else None))
    b = find(runs, "BM_SnapshotOf200Containers")
    if b:
        t.add(f"container snapshot of {int(b.get('containers', 200))} (1 s stats each), s",
              num(b["seconds"]), f"one after another {num(b['sequential_seconds'])}",
              ratio("speed", b.get("speedup_vs_sequential")),
              f"< {num(b.get('budget_seconds', 30))} s")
    return {"BM_RawSocketPing", "BM_RawSocketInspect", "BM_ClientPing", "BM_ClientInspect",
            "BM_ClientInspectConcurrent", "BM_SnapshotOf200Containers"}


def journal(t, runs):
    j, e = find(runs, "BM_JournalLifecycle"), find(runs, "BM_ExecutorLifecycle")
    if j:
        t.add("journal command life cycle, ms", num(ms(j)))
        t.add("journal fsyncs per life cycle (file + dir)",
              f"{num(j.get('fsync_file'))} + {num(j.get('fsync_dir'))}")
    if e:
        t.add("executor command life cycle, ms", num(ms(e)),
              f"journal alone {num(ms(j))}" if j else "-",
              ratio("time", ms(e) / ms(j) if j else None))
    return {"BM_JournalLifecycle", "BM_ExecutorLifecycle"}


def stream_reader(t, runs):
    b = find(runs, "BM_StreamReaderParse")
    if b:
        t.add("stream reader parse, MB/s", num(b["bytes_per_second"] / 1e6))
        t.add("stream reader frames/s", num(b.get("frames/s")))
        t.add("stream reader line buffer after 64 MiB, bytes", num(b.get("line_buffer_bytes")))
    return {"BM_StreamReaderParse"}


def telemetry(t, runs):
    for fn, what in (("BM_SnapshotCollect", "collect"),
                     ("BM_SnapshotCollectAndEncode", "collect + JSON")):
        b = find(runs, fn)
        if b:
            t.add(f"telemetry snapshot {what}, CPU us", num(ms(b, "cpu_time") * 1e3))
    return {"BM_SnapshotCollect", "BM_SnapshotCollectAndEncode"}


SPECS = {
    "redact_bench": redact,
    "source_bench": source,
    "spool_bench": spool,
    "agent_bench": agent,
    "deploy_bench": deploy,
    "docker_bench": docker,
    "journal_bench": journal,
    "stream_reader_bench": stream_reader,
    "telemetry_bench": telemetry,
}


def bench_rows(t, out, name):
    runs, why, failed = load(out, name)
    if runs is None:
        t.note(name, why)
        if failed:
            t.errors.append(f"{name}: {why}")
        return
    # Errors first: a missing peer is a skip, anything else means the benchmark could not run.
    for run_name, b in list(runs.items()):
        if not b.get("error_occurred"):
            continue
        msg = b.get("error_message", "")
        skip = next((w for rx, w in SKIPS if rx.search(msg)), None)
        if skip:
            t.note(f"{name} {run_name}", skip)
        else:
            t.note(f"{name} {run_name}", f"error: {msg}")
            t.errors.append(f"{name} {run_name}: {msg}")
        del runs[run_name]
    covered = SPECS.get(name, lambda t, r: set())(t, runs)
    # Anything the table does not know yet still gets a row with its time.
    for run_name, b in runs.items():
        family = run_name.split("/")[0]
        if family not in covered and b.get("run_type", "iteration") == "iteration":
            t.add(f"{name} {run_name}, ms", num(ms(b)))


def footprint(t, out):
    path = os.path.join(out, "footprint.json")
    for ext in (".skip", ".failed"):
        p = os.path.join(out, "footprint" + ext)
        if os.path.exists(p):
            text = open(p).read().strip()
            t.note("footprint.sh", text if ext == ".skip" else f"failed ({text})")
            if ext == ".failed":
                t.errors.append(f"footprint.sh: {text}")
            return
    if not os.path.exists(path):
        t.note("footprint.sh", "failed (no output)")
        t.errors.append("footprint.sh: no output")
        return
    f = json.load(open(path))
    a, e = f["agent"], f.get("exporter")
    secs = f["seconds"]
    mem = lambda p: (mib(p["vmhwm_kib"]), mib(p["pss_kib"]), mib(p["uss_kib"]))
    build = "as shipped" if f.get("as_shipped") else "test build"
    label = f"idle agent, {build} ({secs} s), VmHWM / Pss / USS MiB"
    if e is None:
        t.add(label, triple(*mem(a)), "skipped (no prometheus-node-exporter)", "-",
              "VmHWM < 8 MiB")
        t.add("idle agent threads", str(a["threads"]), "-")
        t.add("idle agent CPU, % of a core", num(100 * a["cpu_seconds"] / secs), "-")
        return
    ratios = " / ".join(f"{x / y:.2f}" if y else "-" for x, y in zip(mem(a), mem(e)))
    t.add(label, triple(*mem(a)), "node-exporter " + triple(*mem(e)), f"mem {ratios}x",
          "VmHWM < 0.333x and < 8 MiB")
    t.add("idle agent threads", str(a["threads"]), f"node-exporter {e['threads']}",
          f"{a['threads'] / e['threads']:.2f}x" if e["threads"] else "-")
    t.add("idle agent CPU, % of a core", num(100 * a["cpu_seconds"] / secs),
          f"node-exporter {num(100 * e['cpu_seconds'] / secs)}",
          f"{a['cpu_seconds'] / e['cpu_seconds']:.2f}x" if e["cpu_seconds"] else "-")


def main():
    out = sys.argv[1]
    names = sorted({os.path.basename(p).rsplit(".", 1)[0]
                    for p in glob.glob(os.path.join(out, "*_bench.*"))})
    t = Table()
    for name in names:
        bench_rows(t, out, name)
    footprint(t, out)
    t.print()
    for e in t.errors:
        print(f"could not run: {e}", file=sys.stderr)
    return 1 if t.errors else 0


if __name__ == "__main__":
    sys.exit(main())
