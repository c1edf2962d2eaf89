#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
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
# Receive, library / raw reader, for kiv_fetch_string (the host runtime's values) and for
# kiv_fetch_bytes (the library alone).
RECEIVE_TARGET = {16: 0.015, 1024: 0.35, 65536: 0.5}
RECEIVE_BYTES_TARGET = {16: 0.1, 1024: 0.4, 65536: 0.5}
# Ratios library / limit of the last full run before the waits stopped polling, the registry got
# its index and the counters came (bench/results.json of 2026-12-22). The publish and receive
# figures must not fall below them; 10 % is allowed for the scatter between runs, whose min and
# max span a factor of two and more on this machine.
BEFORE = {"publish": {16: 1.062, 1024: 0.929, 65536: 1.092},
          "receive": {16: 0.041, 1024: 0.555, 65536: 1.191}}
BEFORE_SLACK = 0.9
# Request/reply: how far above the plain client the library may be, p50 and p99, by size.
RTT_ALLOWANCE = {"p50": {16: 20, 1024: 20, 65536: 110}, "p99": {16: 50, 1024: 50, 65536: 250}}
# The wake-up rows against the floor of one wake-up of the same runs: how many times it.
WAKE_FETCH_FLOOR = 1.3
WAKE_EVENT_FLOOR = 2.0
EXTRA_KEYS = ("lost", "sent", "samples", "missed", "rings", "link_up", "frames", "complete",
              "flood_s", "evicted", "marks", "worst_ms", "peak_bytes", "clients",
              "malloc_used_added", "malloc_free_added", "trimmed_bytes")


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
            for k in EXTRA_KEYS:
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
    if unit == "ns":
        return "%.0f ns" % v
    if unit == "ms":
        return "%.0f ms" % v if v >= 100 else "%.1f ms" % v
    if unit == "s":
        return "%.3f s" % v
    if unit == "%":
        return "%.3f %%" % v if v < 1 else "%.2f %%" % v
    if unit == "MiB":
        return "%.2f MiB" % (v / (1 << 20))
    if unit == "KiB":
        return "%.0f KiB" % (v / 1024)
    return "%g" % v


def build_rows(samples, extras, smoke=False):
    rows = []

    def row(name, unit, lib_key, lim_key, limit_name, target=None, judge=None, note="",
            required=False):
        """One line of the table. lim_key None: a figure judged against a fixed bound only.
        judge(lib_median, limit_median or None). A required row whose library half has no
        samples still appears, as missed (outside smoke runs)."""
        lib = summary(samples.get(lib_key, []))
        lim = summary(samples.get(lim_key, [])) if lim_key else None
        if lib is None or (lim_key and lim is None):
            if not required:
                return None
            r = {"figure": name, "unit": unit, "library": None, "limit": lim,
                 "limit_is": limit_name, "ratio": None, "target": target,
                 "note": "no samples" + ("; " + note if note else "")}
            if judge is not None and not smoke:
                r["met"] = False
            rows.append(r)
            return r
        ratio = None
        if lim is not None and lim["median"]:
            ratio = lib["median"] / lim["median"]
        r = {"figure": name, "unit": unit, "library": lib, "limit": lim,
             "limit_is": limit_name, "ratio": ratio, "target": target, "note": note}
        if judge is not None:
            r["met"] = bool(judge(lib["median"], lim["median"] if lim else None))
        rows.append(r)
        return r

    def before(fig, s):
        return BEFORE[fig][s]

    for s in SIZES:
        b = before("publish", s)
        row("publish %s" % SIZE_NAME[s], "/s", ("publish", "lib", s, "msgs_per_s"),
            ("publish", "raw", s, "msgs_per_s"), "raw send() per frame",
            ">= 0.8 x limit and >= %.2f x before (%.3f)" % (BEFORE_SLACK, b),
            lambda a, l, b=b: a >= 0.8 * l and a / l >= BEFORE_SLACK * b, required=True)
    for s in SIZES:
        row("publish %s, counting against not counting" % SIZE_NAME[s], "/s",
            ("publish", "lib", s, "msgs_per_s"), ("publish", "lib_nostats", s, "msgs_per_s"),
            "library built without counters", None, None)
    for s in SIZES:
        t = RECEIVE_TARGET[s]
        b = before("receive", s)
        lost = extras.get(("receive", "lib", s, "frames_per_s", "lost"), [])
        r = row("receive %s (kiv_fetch_string)" % SIZE_NAME[s], "/s",
                ("receive", "lib", s, "frames_per_s"), ("receive", "raw", s, "frames_per_s"),
                "raw reader", ">= %g x limit and >= %.2f x before (%.3f), none lost"
                % (t, BEFORE_SLACK, b),
                lambda a, l, t=t, b=b, lost=lost: a >= t * l and a / l >= BEFORE_SLACK * b
                and sum(lost) == 0, "lost %d" % sum(lost), required=True)
        if r is not None:
            r["lost"] = lost
    for s in SIZES:
        t = RECEIVE_BYTES_TARGET[s]
        lost = extras.get(("receive", "lib_bytes", s, "frames_per_s", "lost"), [])
        r = row("receive %s (kiv_fetch_bytes)" % SIZE_NAME[s], "/s",
                ("receive", "lib_bytes", s, "frames_per_s"), ("receive", "raw", s, "frames_per_s"),
                "raw reader", ">= %g x limit, none lost" % t,
                lambda a, l, t=t, lost=lost: a >= t * l and sum(lost) == 0,
                "lost %d" % sum(lost), required=True)
        if r is not None:
            r["lost"] = lost
    for s in SIZES:
        row("receive %s (kiv_fetch_bytes), counting against not counting" % SIZE_NAME[s], "/s",
            ("receive", "lib_bytes", s, "frames_per_s"),
            ("receive", "lib_bytes_nostats", s, "frames_per_s"),
            "library built without counters", None, None)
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
    for side, call in (("lib", "kiv_fetch_string"), ("lib_bytes", "kiv_fetch_bytes")):
        for q in ("p50", "p99"):
            for s in SIZES:
                allowance = RTT_ALLOWANCE[q][s]
                row("request/reply %s %s (%s)" % (q, SIZE_NAME[s], call), "us",
                    ("reqrep", side, s, q + "_us"), ("reqrep", "raw", s, q + "_us"),
                    "plain client via kivbroker", "<= limit + %d us" % allowance,
                    lambda a, l, allowance=allowance: a <= l + allowance, required=True)
    rings = extras.get(("rings_register", "lib", 0, "s", "rings"), [])
    rings_complete = extras.get(("rings_register", "lib", 0, "s", "complete"), [])
    nrings = "{:,}".format(int(max(rings))) if rings else "100,000"
    rings_note = ""
    if rings_complete and not all(rings_complete):
        rings_note = "cut short after 20 s in %d of %d runs (fewest rings made: {:,})".format(
            int(min(rings))) % (sum(1 for c in rings_complete if not c), len(rings_complete))
    row("request/reply p50 16 B, %s method rings" % nrings, "us",
        ("rings_rtt", "lib_many", 16, "p50_us"), ("rings_rtt", "lib_one", 16, "p50_us"),
        "the same with one ring", "<= 1.1 x limit", lambda a, l: a <= 1.1 * l, required=True)
    row("request/reply p99 16 B, %s method rings" % nrings, "us",
        ("rings_rtt", "lib_many", 16, "p99_us"), ("rings_rtt", "lib_one", 16, "p99_us"),
        "the same with one ring", None, None)
    row("registering %s method rings" % nrings, "s", ("rings_register", "lib", 0, "s"), None, "-",
        "< 1 s", lambda a, l: a < 1.0 and all(rings_complete), rings_note, required=True)
    row("unregistering them all", "s", ("rings_unregister", "lib", 0, "s"), None, "-",
        "< 1 s", lambda a, l: a < 1.0, required=True)
    row("idle fetch (5 s on an empty ring)", "%", ("idle_fetch", "lib", 0, "cpu_pct"),
        ("idle_fetch", "raw", 0, "cpu_pct"), "bare timed condition wait", "<= 0.05 %",
        lambda a, l: a <= 0.05, required=True)
    row("64 idle fetches on 64 rings, in total", "%", ("idle_fetch64", "lib", 0, "cpu_pct"),
        ("idle_fetch64", "raw", 0, "cpu_pct"), "64 bare timed condition waits", "<= 0.2 %",
        lambda a, l: a <= 0.2, required=True)
    row("idle consumer thread (quiet link)", "%", ("idle_consumer", "lib", 0, "cpu_pct"),
        ("idle_consumer", "raw", 0, "cpu_pct"), "bare 100 ms poll loop", "<= 0.2 %",
        lambda a, l: a <= 0.2, required=True)
    # The wake-up rows are judged against the floor of one wake-up measured in the same runs (a
    # bare condition-variable hand-off), not a fixed number of microseconds, which held on one
    # machine and not on another.
    row("waiting fetch: filed to returned, p50", "us", ("wake_fetch", "lib", 0, "p50_us"),
        ("wake_floor", "bare", 0, "p50_us"), "bare condition-variable hand-off",
        "<= %g x limit" % WAKE_FETCH_FLOOR, lambda a, l: a <= WAKE_FETCH_FLOOR * l, required=True)
    row("waiting fetch: filed to returned, p99", "us", ("wake_fetch", "lib", 0, "p99_us"), None,
        "-", None, None)
    row("waiting fetch: peer's send to returned, p50", "us",
        ("wake_fetch_send", "lib", 0, "p50_us"), ("wake_fetch_send", "raw", 0, "p50_us"),
        "bare reader blocked in read()", None, None)
    missed = extras.get(("wake_event_send", "lib", 0, "missed", "missed"), [])
    note = "poll timed out %d times" % sum(missed) if missed else ""
    row("event descriptor, poll + fetch: filed to returned, p50", "us",
        ("wake_event", "lib", 0, "p50_us"), ("wake_floor", "bare", 0, "p50_us"),
        "bare condition-variable hand-off", "<= %g x limit" % WAKE_EVENT_FLOOR,
        lambda a, l: a <= WAKE_EVENT_FLOOR * l, note, required=True)
    row("event descriptor, poll + fetch: filed to returned, p99", "us",
        ("wake_event", "lib", 0, "p99_us"), None, "-", None, None)
    row("event descriptor, poll + fetch: peer's send to returned, p50", "us",
        ("wake_event_send", "lib", 0, "p50_us"), ("wake_event_send", "raw", 0, "p50_us"),
        "bare reader blocked in read()", None, None)
    up = extras.get(("errflood_pub", "lib", 0, "ms", "link_up"), [])
    complete = extras.get(("errflood_pub", "lib", 0, "ms", "complete"), [])
    frames = extras.get(("errflood_pub", "lib", 0, "ms", "frames"), [])
    nframes = "{:,}".format(int(max(frames))) if frames else "1,000,000"
    note = "link up in %d of %d runs, flood complete in %d" % (
        sum(1 for u in up if u), len(up), sum(1 for c in complete if c)) if up else ""
    row("ERR flood (%s topics): PUB sent after it, send to fetch" % nframes, "ms",
        ("errflood_pub", "lib", 0, "ms"), None, "-", "<= 100 ms, link up",
        lambda a, l: 0 <= a <= 100 and up and all(up) and all(complete), note, required=True)
    row("ERR flood: resident memory added", "MiB", ("errflood_rss", "lib", 0, "bytes"), None, "-",
        "< 16 MiB", lambda a, l: a < 16 * (1 << 20), required=True)
    row("ERR flood: frames filed or marked per second", "/s",
        ("errflood_rate", "lib", 0, "frames_per_s"), None, "-", None, None)
    row("memory, 16 rings x 1024 x 1 KiB", "MiB", ("memory", "lib", 1024, "bytes"),
        ("memory", "raw", 1024, "bytes"), "payload bytes", "<= 1.15 x payload",
        lambda a, b: a <= 1.15 * b, required=True)
    # Several fetching threads per ring, three interleaved queues: judged against the 1-thread
    # row of the same runs.
    fan_lost = {n: extras.get(("fanout", "lib_%s" % n, 16, "msgs_per_s", "lost"), [])
                for n in (1, 2, 4, "2_marked", "2_unmarked")}
    row("receive 16 B, 3 interleaved queues, 1 fetcher per ring (kiv_fetch_bytes)", "/s",
        ("fanout", "lib_1", 16, "msgs_per_s"), None, "-", "none lost",
        lambda a, l: sum(fan_lost[1]) == 0, "lost %d" % sum(fan_lost[1]), required=True)
    for n in (2, 4):
        row("receive 16 B, 3 interleaved queues, %d fetchers per ring (kiv_fetch_bytes)" % n, "/s",
            ("fanout", "lib_%d" % n, 16, "msgs_per_s"), ("fanout", "lib_1", 16, "msgs_per_s"),
            "1 fetcher per ring", ">= 0.8 x limit, none lost",
            lambda a, l, n=n: a >= 0.8 * l and sum(fan_lost[n]) == 0,
            "lost %d" % sum(fan_lost[n]), required=True)
    # A not-routable mark for a queue nobody fetches leaves the others' fetches on their path.
    row("receive 16 B, 3 interleaved queues, 2 fetchers per ring, a mark stored for another queue",
        "/s", ("fanout", "lib_2_marked", 16, "msgs_per_s"),
        ("fanout", "lib_2_unmarked", 16, "msgs_per_s"), "the same without it, in turns",
        ">= 0.95 x limit, none lost",
        lambda a, l: a >= 0.95 * l and sum(fan_lost["2_marked"]) + sum(fan_lost["2_unmarked"]) == 0,
        "lost %d" % (sum(fan_lost["2_marked"]) + sum(fan_lost["2_unmarked"])), required=True)
    storm = {side: {k: extras.get(("markstorm", side, 16, "s", k), [])
                    for k in ("evicted", "marks", "frames", "complete")}
             for side in ("lib", "lib_nomarks")}
    sframes = storm["lib"]["frames"]
    storm_name = "{:,}".format(int(max(sframes))) if sframes else "900,144"
    evicted = sum(storm["lib"]["evicted"]) + sum(storm["lib_nomarks"]["evicted"])
    row("12 fetchers, a mark every 7 frames: time for %s PUB" % storm_name, "s",
        ("markstorm", "lib", 16, "s"), ("markstorm", "lib_nomarks", 16, "s"),
        "the same stream without marks", "<= 1.5 x limit, none evicted, complete",
        lambda a, l: a <= 1.5 * l and evicted == 0 and all(storm["lib"]["complete"])
        and all(storm["lib_nomarks"]["complete"]),
        "evicted %d (with marks) and %d (without); marks reported: median %d" % (
            sum(storm["lib"]["evicted"]), sum(storm["lib_nomarks"]["evicted"]),
            statistics.median(storm["lib"]["marks"]) if storm["lib"]["marks"] else 0),
        required=True)
    row("12 fetchers, a mark every 7 frames: worst send-to-fetch latency", "ms",
        ("markstorm_latency", "lib", 16, "max_ms"),
        ("markstorm_latency", "lib_nomarks", 16, "max_ms"),
        "the same stream without marks", None, None)
    hrings = extras.get(("ringhash_fetch", "lib_many", 0, "ns", "rings"), [])
    hname = "{:,}".format(int(max(hrings))) if hrings else "10,000"
    row("fetch, timeout 0, among %s method rings of one queue" % hname, "ns",
        ("ringhash_fetch", "lib_many", 0, "ns"), ("ringhash_fetch", "lib_spread", 0, "ns"),
        "as many rings, a queue each", "<= 1.5 x limit", lambda a, l: a <= 1.5 * l,
        required=True)
    row("fetch, timeout 0, among %s method rings of one queue, against one ring" % hname, "ns",
        ("ringhash_fetch", "lib_many", 0, "ns"), ("ringhash_fetch", "lib_one", 0, "ns"),
        "one ring alone (always in cache)", None, None)
    row("registering %s method rings of one queue, per ring" % hname, "ns",
        ("ringhash_register", "lib_many", 0, "ns"), ("ringhash_register", "lib_spread", 0, "ns"),
        "as many rings, a queue each", "<= 1.5 x limit", lambda a, l: a <= 1.5 * l,
        required=True)
    mrings = extras.get(("ringmem", "lib", 0, "bytes", "rings"), [])
    mname = "{:,}".format(int(max(mrings))) if mrings else "20,000"
    peak = extras.get(("ringmem", "lib", 0, "bytes", "peak_bytes"), [])
    row("resident memory after %s method rings got a reply each and were unregistered" % mname,
        "MiB", ("ringmem", "lib", 0, "bytes"), None, "-", "<= 16 MiB",
        lambda a, l: a <= 16 * (1 << 20),
        "peak added: median %.0f MiB" % (statistics.median(peak) / (1 << 20)) if peak else "",
        required=True)
    # Many clients in one process, each with its own link to kivbroker.
    row("64 clients linked and idle: resident memory per client", "KiB",
        ("clients_idle_rss", "lib", 0, "bytes"), None, "-", "<= 256 KiB",
        lambda a, l: a <= 256 * 1024, required=True)
    row("64 clients linked and idle: CPU of their consumer threads, in total", "%",
        ("clients_idle_cpu", "lib", 0, "cpu_pct"), ("clients_idle_cpu", "raw", 0, "cpu_pct"),
        "64 bare 100 ms poll loops", "<= 0.5 %", lambda a, l: a <= 0.5, required=True)
    row("request/reply p50 16 B of one of 64 clients, 63 linked and idle (kiv_fetch_bytes)", "us",
        ("clients_rtt", "lib_crowded", 16, "p50_us"), ("clients_rtt", "lib_one", 16, "p50_us"),
        "the same client alone", "<= 1.1 x limit", lambda a, l: a <= 1.1 * l, required=True)
    row("request/reply p99 16 B of one of 64 clients, 63 linked and idle (kiv_fetch_bytes)", "us",
        ("clients_rtt", "lib_crowded", 16, "p99_us"), ("clients_rtt", "lib_one", 16, "p99_us"),
        "the same client alone", None, None)
    row("16 clients round-tripping from 16 threads, 16 B, in total", "/s",
        ("clients_parallel", "lib_many", 16, "rt_per_s"),
        ("clients_parallel", "lib_one", 16, "rt_per_s"), "one of them alone, one thread",
        ">= 6 x limit", lambda a, l: a >= 6 * l, required=True)
    churn = extras.get(("clients_churn_time", "lib", 0, "s", "clients"), [])
    cname = "{:,}".format(int(max(churn))) if churn else "10,000"
    churn_fds = samples.get(("clients_churn_fds", "lib", 0, "added"), [])
    churn_threads = samples.get(("clients_churn_threads", "lib", 0, "added"), [])
    churn_peak = extras.get(("clients_churn_rss", "lib", 0, "bytes", "peak_bytes"), [])
    churn_used = extras.get(("clients_churn_rss", "lib", 0, "bytes", "malloc_used_added"), [])
    churn_trim = extras.get(("clients_churn_rss", "lib", 0, "bytes", "trimmed_bytes"), [])
    row("%s clients made and freed: open descriptors added" % cname, "",
        ("clients_churn_fds", "lib", 0, "added"), None, "-", "0 in every run",
        lambda a, l: all(v == 0 for v in churn_fds), required=True)
    row("%s clients made and freed: threads added" % cname, "",
        ("clients_churn_threads", "lib", 0, "added"), None, "-", "0 in every run",
        lambda a, l: all(v == 0 for v in churn_threads), required=True)
    row("%s clients made and freed: resident memory added" % cname, "MiB",
        ("clients_churn_rss", "lib", 0, "bytes"), None, "-", "<= 8 MiB",
        lambda a, l: a <= 8 * (1 << 20),
        "; ".join(t for t in (
            "peak added: median %.0f MiB" % (statistics.median(churn_peak) / (1 << 20))
            if churn_peak else "",
            "in use by malloc: %+.2f MiB" % (statistics.median(churn_used) / (1 << 20))
            if churn_used else "",
            "after malloc_trim: %+.1f MiB" % (statistics.median(churn_trim) / (1 << 20))
            if churn_trim else "") if t), required=True)
    row("%s clients made and freed: time for the loop" % cname, "s",
        ("clients_churn_time", "lib", 0, "s"), None, "-", None, None)
    for s in SIZES:
        row("kivbroker forwarding %s" % SIZE_NAME[s], "/s", ("forward", "broker", s, "frames_per_s"),
            ("forward", "raw", s, "frames_per_s"), "direct stream", None, None)
    for q in ("p50", "p99"):
        for s in SIZES:
            row("kivbroker echo %s %s (plain client)" % (q, SIZE_NAME[s]), "us",
                ("reqrep", "raw", s, q + "_us"), ("reqrep", "raw_direct", s, q + "_us"),
                "direct ping-pong, echo thread", None, None)
    for s in SIZES:
        row("plain client p50 %s, it and kivbroker on one CPU" % SIZE_NAME[s], "us",
            ("reqrep", "raw_pinned", s, "p50_us"), ("reqrep", "raw", s, "p50_us"),
            "plain client, placed by the scheduler", None, None)
    publish_extra_rows(row, samples)
    write_behind_rows(row, samples, extras)
    ready_list_rows(row)
    tls_rows(row)
    return rows


# ==== Batches, publishing threads and the fetch spin ==========================================
BATCHES = [1, 16, 256]
# kiv_send_messages against one writev per batch of the same frames, by (size, batch).
BATCH_TARGET = {(16, 256): 0.5, (1024, 16): 0.8, (1024, 256): 0.8, (65536, 16): 0.8,
                (65536, 256): 0.8}
PUBTHREADS = [1, 2, 4, 8]
PUBTHREADS_SCALE = 4.0   # 8 threads against one, at least
PUBTHREADS_ALONE = 0.9   # one thread against the publish figure's library rate, at least
# The one figure a smoke run judges: 8 publishing threads against one, at least. Its windows
# are long enough for that (fig_pubthreads); a writer that stops combining the callers' frames
# falls from about 5 to below 1.
SMOKE_PUBTHREADS_GATE = 2.0
SPIN_P50 = 1.1           # spin 200 us: p50 against the plain client's, at most
SPIN0_P50 = 1.1          # no spin: p50 ratio against the request/reply figure's, at most


def publish_extra_rows(row, samples):
    for s in SIZES:
        for k in BATCHES:
            t = BATCH_TARGET.get((s, k))
            row("batch of %d, %s (kiv_send_messages)" % (k, SIZE_NAME[s]), "/s",
                ("batch", "lib_%d" % k, s, "msgs_per_s"), ("batch", "raw_%d" % k, s, "msgs_per_s"),
                "one writev per batch", ">= %g x limit" % t if t else None,
                (lambda a, l, t=t: a >= t * l) if t else None, required=t is not None)
    row("publishing threads: 1 thread, 16 B (kiv_send_message)", "/s",
        ("pubthreads", "lib_1", 16, "msgs_per_s"), ("publish", "lib", 16, "msgs_per_s"),
        "publish figure, library", ">= %g x limit" % PUBTHREADS_ALONE,
        lambda a, l: a >= PUBTHREADS_ALONE * l, required=True)
    for n in PUBTHREADS[1:]:
        t = PUBTHREADS_SCALE if n == 8 else None
        row("publishing threads: %d threads, 16 B, in total (kiv_send_message)" % n, "/s",
            ("pubthreads", "lib_%d" % n, 16, "msgs_per_s"), ("pubthreads", "lib_1", 16, "msgs_per_s"),
            "1 thread", ">= %g x limit" % t if t else None,
            (lambda a, l, t=t: a >= t * l) if t else None, required=t is not None)
    for s in (16, 1024):
        row("request/reply p50 %s, fetch spin 200 us (kiv_fetch_string)" % SIZE_NAME[s], "us",
            ("spin", "lib_spin200", s, "p50_us"), ("spin", "raw", s, "p50_us"),
            "plain client via kivbroker", "<= %g x limit" % SPIN_P50,
            lambda a, l: a <= SPIN_P50 * l, required=True)
        # Without a spin the round trip is the request/reply figure's. Its distance to the plain
        # client moves with the machine's wake-up cost from one process to the next, so what is
        # judged is the ratio to the plain client of the same process: at most 1.1 times the
        # request/reply figure's ratio (library over plain client) of the same runs.
        rr_lib = summary(samples.get(("reqrep", "lib", s, "p50_us"), []))
        rr_raw = summary(samples.get(("reqrep", "raw", s, "p50_us"), []))
        rr = rr_lib["median"] / rr_raw["median"] if rr_lib and rr_raw else None
        row("request/reply p50 %s, no fetch spin (kiv_fetch_string)" % SIZE_NAME[s], "us",
            ("spin", "lib_spin0", s, "p50_us"), ("spin", "raw", s, "p50_us"),
            "plain client via kivbroker",
            "ratio <= %g x the request/reply figure's (%s)"
            % (SPIN0_P50, "%.2f" % rr if rr else "none"),
            lambda a, l, rr=rr: rr is not None and a / l <= SPIN0_P50 * rr, required=True)
        row("request/reply p99 %s, fetch spin 200 us (kiv_fetch_string)" % SIZE_NAME[s], "us",
            ("spin", "lib_spin200", s, "p99_us"), ("spin", "raw", s, "p99_us"),
            "plain client via kivbroker", None, None)
    row("bare condition-variable hand-off (the floor of one wake-up), p50", "us",
        ("wake_floor", "bare", 0, "p50_us"), None, "-", None, None)


# ==== end of batches, publishing threads and the fetch spin ===================================


# ==== The one-call path: write-behind publishing and batch fetch ===============================
# One kiv_send_message a message with a send buffer, against one writev per 256 frames.
BUFFERED_TARGET = {16: 0.5, 1024: 0.8}
BUFFERED_LINGERS = [0, 1000]
# A buffered publish to the peer's read, idle link, p99: at most the same time for a frame the
# call writes itself (the peer's own wake-up is in both) plus the linger plus this.
BUFFERED_LATENCY_ALLOWANCE_US = 100
BATCH_FETCH_TARGET = {16: 0.25, 1024: 0.8}  # against the raw reader
BATCH_FETCH_OVER_BYTES = 4.0                # 16 B: against kiv_fetch_bytes of the same runs


TLS_THROUGHPUT_TARGET = 0.5  # messages through kivbroker over TLS, against plain TCP
TLS_RTT_TARGET = 1.2         # request/reply p50 over TLS, against plain TCP


def tls_rows(row):
    for s in (1024, 65536):
        row("publish and receive %s over TLS, one call a message, through kivbroker"
            % SIZE_NAME[s], "/s", ("tls", "lib_tls", s, "msgs_per_s"),
            ("tls", "lib_tcp", s, "msgs_per_s"), "the same over plain TCP",
            ">= %g x limit" % TLS_THROUGHPUT_TARGET,
            lambda a, l: a >= TLS_THROUGHPUT_TARGET * l, required=True)
    row("request/reply over TLS, p50", "us", ("tls_reqrep", "lib_tls", 14, "p50_us"),
        ("tls_reqrep", "lib_tcp", 14, "p50_us"), "the same over plain TCP",
        "<= %g x limit" % TLS_RTT_TARGET, lambda a, l: a <= TLS_RTT_TARGET * l, required=True)
    row("connect attempt over TLS, start to accepted HELLO", "ms",
        ("tls_connect", "lib_tls", 0, "ms"), ("tls_connect", "lib_tcp", 0, "ms"),
        "the same over plain TCP", None, None)


def write_behind_rows(row, samples, extras):
    for s in (16, 1024):
        t = BUFFERED_TARGET[s]
        for linger in BUFFERED_LINGERS:
            row("publish %s, one call a message, send buffer of %s, linger %d us "
                "(kiv_send_message)" % (SIZE_NAME[s], "64 KiB" if s == 16 else "256 KiB", linger),
                "/s", ("buffered", "lib_linger%d" % linger, s, "msgs_per_s"),
                ("buffered", "raw_256_%d" % linger, s, "msgs_per_s"), "one writev per 256 frames",
                ">= %g x limit" % t, lambda a, l, t=t: a >= t * l, required=True)
    for linger in BUFFERED_LINGERS:
        row("publishing threads with a 64 KiB send buffer, linger %d us: 1 thread, 16 B" % linger,
            "/s", ("pubthreads", "lib_buffered%d_1" % linger, 16, "msgs_per_s"), None, "-", None,
            None)
        row("publishing threads with a 64 KiB send buffer, linger %d us: 8 threads, 16 B, in total"
            % linger, "/s", ("pubthreads", "lib_buffered%d_8" % linger, 16, "msgs_per_s"),
            ("pubthreads", "lib_buffered%d_1" % linger, 16, "msgs_per_s"), "1 thread",
            ">= 1 x limit", lambda a, l: a >= l, required=True)
    for linger in (0, 500):
        allowance = linger + BUFFERED_LATENCY_ALLOWANCE_US
        row("buffered publish to the peer's read, idle link, linger %d us, p99" % linger, "us",
            ("buffered_latency", "lib_linger%d" % linger, 16, "p99_us"),
            ("buffered_latency", "lib_direct", 16, "p99_us"), "the call writing its frame itself",
            "<= limit + %d us" % allowance,
            lambda a, l, allowance=allowance: a <= l + allowance, required=True)
        row("buffered publish to the peer's read, idle link, linger %d us, p50" % linger, "us",
            ("buffered_latency", "lib_linger%d" % linger, 16, "p50_us"),
            ("buffered_latency", "lib_direct", 16, "p50_us"), "the call writing its frame itself",
            None, None)
    for s in SIZES:
        t = BATCH_FETCH_TARGET.get(s)
        lost = extras.get(("receive", "lib_batch", s, "frames_per_s", "lost"), [])
        by = summary(samples.get(("receive", "lib_bytes", s, "frames_per_s"), []))
        over = BATCH_FETCH_OVER_BYTES if s == 16 else None
        target = ">= %g x limit" % t if t else ""
        if over:
            target += " and >= %g x kiv_fetch_bytes" % over
        row("receive %s (kiv_fetch_batch, up to 256 a call)" % SIZE_NAME[s], "/s",
            ("receive", "lib_batch", s, "frames_per_s"), ("receive", "raw", s, "frames_per_s"),
            "raw reader", (target + ", none lost").lstrip(", "),
            lambda a, l, t=t, lost=lost, by=by, over=over:
            (t is None or a >= t * l) and (over is None or (by and a >= over * by["median"]))
            and sum(lost) == 0,
            "lost %d" % sum(lost), required=True)


WATCHED_TARGET = 0.9  # receive into a watched ring, against the same ring unwatched


def ready_list_rows(row):
    row("receive 16 B into a watched ring (kiv_fetch_bytes, a host taking the ready list)", "/s",
        ("receive", "lib_bytes_watched", 16, "frames_per_s"),
        ("receive", "lib_bytes_fd", 16, "frames_per_s"), "the same ring unwatched",
        ">= %g x limit" % WATCHED_TARGET, lambda a, l: a >= WATCHED_TARGET * l, required=True)


# ==== end of the one-call path ===================================================================


def ratio_text(r):
    if r["ratio"] is None:
        return "-"
    if r["unit"] == "us" and r["limit"] is not None:
        return "x%.2f (%+.0f us)" % (r["ratio"], r["library"]["median"] - r["limit"]["median"])
    return "%.3f" % r["ratio"]


def table(rows, smoke):
    head = ["figure", "library median [min - max]", "limit median", "limit is", "ratio",
            "target", "met"]
    lines = []
    for r in rows:
        lib, lim, u = r["library"], r["limit"], r["unit"]
        if lib is None:
            libtxt = "-"
        else:
            libtxt = "%s [%s - %s]" % (fmt(lib["median"], u), fmt(lib["min"], u),
                                       fmt(lib["max"], u))
        if "met" in r and not smoke:
            met = "yes" if r["met"] else "NO"
        else:
            met = "-"
        target = r["target"] or "-"
        if r["note"]:
            target = target + "; " + r["note"] if r["target"] else r["note"]
        limtxt = fmt(lim["median"], u) if lim is not None else "-"
        lines.append([r["figure"], libtxt, limtxt, r["limit_is"], ratio_text(r), target, met])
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
    rows = build_rows(samples, extras, a.smoke)
    if not rows:
        sys.exit("report.py: no results in %s" % a.lines)
    head, lines = table(rows, a.smoke)
    m = machine()
    runs = max(r["library"]["runs"] for r in rows if r["library"] is not None)
    print("kiv_client bench, %s: %d run(s), nproc %s, %s" % (
        "smoke (nothing judged)" if a.smoke else "full", runs, m["nproc"], m["date"]))
    print(text_table(head, lines))
    status = 0
    if not a.smoke:
        missed = [r["figure"] for r in rows if r.get("met") is False]
        print("targets missed: %s" % (", ".join(missed) if missed else "none"))
    else:
        one = summary(samples.get(("pubthreads", "lib_1", 16, "msgs_per_s"), []))
        eight = summary(samples.get(("pubthreads", "lib_8", 16, "msgs_per_s"), []))
        ratio = eight["median"] / one["median"] if one and eight and one["median"] else 0
        ok = ratio >= SMOKE_PUBTHREADS_GATE
        print("smoke gate: 8 publishing threads at %.2f x one thread (at least %g): %s" % (
            ratio, SMOKE_PUBTHREADS_GATE, "met" if ok else "MISSED"))
        if not ok:
            print("report.py: the smoke gate was missed: publishing threads no longer combine "
                  "their frames", file=sys.stderr)
            status = 1
    with open(a.json, "w") as f:
        json.dump({"machine": m, "mode": "smoke" if a.smoke else "full", "runs": runs,
                   "rows": rows,
                   "throughput": {fig: {side: {str(s): summary(samples.get((fig, side, s, met), []))
                                               for s in SIZES}
                                        for side in sides}
                                  for fig, sides, met in (
                                      ("publish", ("lib", "raw"), "msgs_per_s"),
                                      ("receive", ("lib", "lib_bytes", "raw"), "frames_per_s"),
                                      ("forward", ("broker", "raw"), "frames_per_s"),
                                      ("batch", tuple("%s_%d" % (w, k) for w in ("lib", "raw")
                                                      for k in BATCHES), "msgs_per_s"),
                                      ("pubthreads", tuple("lib_%d" % n for n in PUBTHREADS),
                                       "msgs_per_s"))},
                   "latency": {side: {q: {str(s): summary(samples.get(("reqrep", side, s, q + "_us"), []))
                                          for s in SIZES}
                                      for q in ("p50", "p99")}
                               for side in ("lib", "lib_bytes", "raw", "raw_pinned")},
                   "spin": {side: {q: {str(s): summary(samples.get(("spin", side, s, q + "_us"), []))
                                       for s in SIZES}
                                   for q in ("p50", "p99")}
                            for side in ("lib_spin200", "lib_spin0", "raw")}},
                  f, indent=1)
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write(markdown_table(head, lines) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
