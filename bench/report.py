#!/usr/bin/env python3
"""Turns the result lines of kiv_bench runs into the bench table and results file.

usage: report.py LINES.jsonl --json OUT.json [--markdown OUT.md] [--smoke]

Every figure is summarised over the runs by its median, min and max; the limit (the raw half of
the figure, measured in the same runs) by its median; the ratio is library median over limit
median. Targets are judged on those medians, except in smoke mode, which judges nothing.
Standard library only.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import sys

SIZES = [16, 1024, 65536]
SIZE_NAME = {16: "16 B", 1024: "1 KiB", 65536: "64 KiB"}
RECEIVE_TARGET = {16: 0.015, 1024: 0.35, 65536: 0.5}


def load(path):
    samples = {}
    extras = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            key = (r["figure"], r["side"], r["size"], r["metric"])
            samples.setdefault(key, []).append(r["value"])
            for k in ("lost", "sent", "samples"):
                if k in r:
                    extras.setdefault(key + (k,), []).append(r[k])
    return samples, extras


def summary(values):
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values), "values": values}


def rate(v):
    if v >= 1e6:
        return "%.2f M/s" % (v / 1e6)
    if v >= 1e3:
        return "%.1f k/s" % (v / 1e3)
    return "%.0f /s" % v


def fmt(v, unit):
    if unit == "/s":
        return rate(v)
    if unit == "us":
        return "%.0f us" % v if v >= 100 else "%.1f us" % v
    if unit == "%":
        return "%.3f %%" % v if v < 1 else "%.2f %%" % v
    if unit == "MiB":
        return "%.2f MiB" % (v / (1 << 20))
    return "%g" % v


def build_rows(samples, extras):
    rows = []

    def row(name, unit, lib_key, lim_key, limit_name, target=None, judge=None, note=""):
        lib = summary(samples.get(lib_key, []))
        lim = summary(samples.get(lim_key, []))
        if lib is None or lim is None:
            return None
        r = {"figure": name, "unit": unit, "library": lib, "limit": lim,
             "limit_is": limit_name, "ratio": lib["median"] / lim["median"] if lim["median"] else None,
             "target": target, "note": note}
        if judge is not None:
            r["met"] = bool(judge(lib["median"], lim["median"]))
        rows.append(r)
        return r

    for s in SIZES:
        row("publish %s" % SIZE_NAME[s], "/s", ("publish", "lib", s, "msgs_per_s"),
            ("publish", "raw", s, "msgs_per_s"), "raw send() per frame",
            ">= 0.8 x limit", lambda a, b: a >= 0.8 * b)
    for s in SIZES:
        t = RECEIVE_TARGET[s]
        lost = extras.get(("receive", "lib", s, "frames_per_s", "lost"), [])
        r = row("receive %s" % SIZE_NAME[s], "/s", ("receive", "lib", s, "frames_per_s"),
                ("receive", "raw", s, "frames_per_s"), "raw reader",
                ">= %g x limit, none lost" % t,
                lambda a, b, t=t, lost=lost: a >= t * b and sum(lost) == 0,
                "lost %d" % sum(lost))
        if r is not None:
            r["lost"] = lost
    for s in SIZES:
        lost = extras.get(("receive_flood", "lib", s, "frames_per_s", "lost"), [])
        sent = extras.get(("receive_flood", "lib", s, "frames_per_s", "sent"), [])
        share = [l / n for l, n in zip(lost, sent) if n]
        r = row("receive, unpaced flood %s" % SIZE_NAME[s], "/s",
                ("receive_flood", "lib", s, "frames_per_s"), ("receive", "raw", s, "frames_per_s"),
                "raw reader", None, None,
                "lost to the ring bound: median %.0f%% of sent" % (100 * statistics.median(share))
                if share else "")
        if r is not None:
            r["lost"] = lost
            r["sent"] = sent
    for q, allowance in (("p50", 110), ("p99", 250)):
        for s in SIZES:
            row("request/reply %s %s" % (q, SIZE_NAME[s]), "us",
                ("reqrep", "lib", s, q + "_us"), ("reqrep", "raw", s, q + "_us"),
                "raw ping-pong", "<= limit + %d us" % allowance,
                lambda a, b, allowance=allowance: a <= b + allowance)
    row("idle fetch (5 s on an empty ring)", "%", ("idle_fetch", "lib", 0, "cpu_pct"),
        ("idle_fetch", "raw", 0, "cpu_pct"), "bare loop of 100 us pauses", "<= 5 %",
        lambda a, b: a <= 5.0)
    row("idle consumer thread (quiet link)", "%", ("idle_consumer", "lib", 0, "cpu_pct"),
        ("idle_consumer", "raw", 0, "cpu_pct"), "bare 100 ms poll loop", "<= 0.2 %",
        lambda a, b: a <= 0.2)
    row("memory, 16 rings x 1024 x 1 KiB", "MiB", ("memory", "lib", 1024, "bytes"),
        ("memory", "raw", 1024, "bytes"), "payload bytes", "<= 1.15 x payload",
        lambda a, b: a <= 1.15 * b)
    for s in SIZES:
        row("kivbroker forwarding %s" % SIZE_NAME[s], "/s", ("forward", "broker", s, "frames_per_s"),
            ("forward", "raw", s, "frames_per_s"), "direct stream", None, None)
    for q in ("p50", "p99"):
        for s in SIZES:
            row("kivbroker echo %s %s (raw client)" % (q, SIZE_NAME[s]), "us",
                ("reqrep", "raw_broker", s, q + "_us"), ("reqrep", "raw", s, q + "_us"),
                "raw ping-pong", None, None)
    return rows


def ratio_text(r):
    if r["ratio"] is None:
        return "-"
    if r["unit"] == "us":
        return "x%.2f (%+.0f us)" % (r["ratio"], r["library"]["median"] - r["limit"]["median"])
    return "%.3f" % r["ratio"]


def table(rows, smoke):
    head = ["figure", "library median [min - max]", "limit median", "limit is", "ratio",
            "target", "met"]
    lines = []
    for r in rows:
        lib, lim, u = r["library"], r["limit"], r["unit"]
        libtxt = "%s [%s - %s]" % (fmt(lib["median"], u), fmt(lib["min"], u), fmt(lib["max"], u))
        if "met" in r and not smoke:
            met = "yes" if r["met"] else "NO"
        else:
            met = "-"
        target = r["target"] or "-"
        if r["note"]:
            target = target + "; " + r["note"] if r["target"] else r["note"]
        lines.append([r["figure"], libtxt, fmt(lim["median"], u), r["limit_is"], ratio_text(r),
                      target, met])
    return head, lines


def text_table(head, lines):
    widths = [max(len(x[i]) for x in [head] + lines) for i in range(len(head))]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)),
           "  ".join("-" * w for w in widths)]
    for l in lines:
        out.append("  ".join(c.ljust(w) for c, w in zip(l, widths)))
    return "\n".join(out)


def markdown_table(head, lines):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for l in lines:
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in l) + " |")
    return "\n".join(out)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lines")
    ap.add_argument("--json", required=True)
    ap.add_argument("--markdown")
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    samples, extras = load(a.lines)
    rows = build_rows(samples, extras)
    if not rows:
        sys.exit("report.py: no results in %s" % a.lines)
    head, lines = table(rows, a.smoke)
    m = machine()
    runs = max(r["library"]["runs"] for r in rows)
    print("kiv_client bench, %s: %d run(s), nproc %s, %s" % (
        "smoke (nothing judged)" if a.smoke else "full", runs, m["nproc"], m["date"]))
    print(text_table(head, lines))
    if not a.smoke:
        missed = [r["figure"] for r in rows if r.get("met") is False]
        print("targets missed: %s" % (", ".join(missed) if missed else "none"))
    with open(a.json, "w") as f:
        json.dump({"machine": m, "mode": "smoke" if a.smoke else "full", "runs": runs,
                   "rows": rows,
                   "throughput": {fig: {side: {str(s): summary(samples.get((fig, side, s, met), []))
                                               for s in SIZES}
                                        for side in sides}
                                  for fig, sides, met in (
                                      ("publish", ("lib", "raw"), "msgs_per_s"),
                                      ("receive", ("lib", "raw"), "frames_per_s"),
                                      ("forward", ("broker", "raw"), "frames_per_s"))}},
                  f, indent=1)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(markdown_table(head, lines) + "\n")


if __name__ == "__main__":
    main()
