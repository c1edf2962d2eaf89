#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the figures by payload size, library against limit, from a results file of report.py.

usage: plot.py RESULTS.json OUT.svg

Left: messages per second (both axes logarithmic) of publish, receive (kiv_fetch_string and
kiv_fetch_bytes) and kivbroker's forwarding, each beside its limit, with the library's min-max
range over the runs. Middle: the ratio library / limit per size, with the targets. Right: the
request/reply round trip, p50 (solid) and p99 (dashed), of the library and of the plain client
through the same broker, and the allowance above the plain client. Below: kiv_send_messages
against one writev per batch, kiv_send_message from 1 to 8 threads, and request/reply with the
fetch spin. Writes plain SVG; standard library only.
"""
import json
import math
import sys
from xml.sax.saxutils import escape

SIZES = [16, 1024, 65536]
SIZE_LABEL = {16: "16 B", 1024: "1 KiB", 65536: "64 KiB"}
SERIES = [  # figure, library side, colour, name
    ("publish", "lib", "#1f77b4", "publish"),
    ("receive", "lib", "#d62728", "receive (string)"),
    ("receive", "lib_bytes", "#ff7f0e", "receive (bytes)"),
    ("forward", "broker", "#2ca02c", "kivbroker forwarding"),
]
TARGETS = {("publish", "lib"): {16: 0.8, 1024: 0.8, 65536: 0.8},
           ("receive", "lib"): {16: 0.015, 1024: 0.35, 65536: 0.5},
           ("receive", "lib_bytes"): {16: 0.1, 1024: 0.4, 65536: 0.5}}
LATENCY = [  # side, colour, name
    ("lib", "#d62728", "library (string)"),
    ("lib_bytes", "#ff7f0e", "library (bytes)"),
    ("raw", "#444444", "plain client"),
    ("raw_pinned", "#9467bd", "plain client, one CPU"),
]
RTT_ALLOWANCE = {16: 20, 1024: 20, 65536: 110}  # p50 above the plain client
BATCHES = [  # batch size, colour
    (1, "#8c564b"), (16, "#e377c2"), (256, "#17becf")]
BATCH_TARGET = {(16, 256): 0.5, (1024, 16): 0.8, (1024, 256): 0.8, (65536, 16): 0.8,
                (65536, 256): 0.8}
PUBTHREADS = [1, 2, 4, 8]
PUBTHREADS_SCALE = 4.0  # 8 threads against one, at least
SPIN = [  # side, colour, name
    ("lib_spin200", "#d62728", "library, spin 200 us"),
    ("lib_spin0", "#ff7f0e", "library, no spin"),
    ("raw", "#444444", "plain client"),
]
SPIN_P50 = 1.1  # spin 200 us: p50 against the plain client's, at most
W, H = 1400, 960
ROW2 = 540  # top of the second row of panels
FONT = 'font-family="DejaVu Sans, Arial, sans-serif"'


class Panel:
    """A plot area: evenly spaced categories across (payload sizes unless told), log scale up."""

    def __init__(self, x0, y0, w, h, ymin, ymax, xs=SIZES, xlabel=SIZE_LABEL,
                 xtitle="payload size"):
        self.x0, self.y0, self.w, self.h = x0, y0, w, h
        self.lmin, self.lmax = math.log10(ymin), math.log10(ymax)
        self.xs, self.xlabel, self.xtitle = xs, xlabel, xtitle

    def x(self, v):
        i = self.xs.index(v)
        return self.x0 + self.w * (0.1 + 0.8 * i / max(1, len(self.xs) - 1))

    def y(self, v):
        v = max(v, 10 ** self.lmin)
        return self.y0 + self.h * (1 - (math.log10(v) - self.lmin) / (self.lmax - self.lmin))


def si(v):
    for f, s in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= f:
            return "%g%s" % (v / f, s)
    return "%g" % v


def axes(out, p, title, ylabel, tick_fmt):
    out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="#444"/>'
               % (p.x0, p.y0, p.w, p.h))
    for e in range(math.floor(p.lmin), math.ceil(p.lmax) + 1):
        for m in (1, 2, 5):
            v = m * 10 ** e
            if not (10 ** p.lmin <= v <= 10 ** p.lmax):
                continue
            y = p.y(v)
            out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s"/>'
                       % (p.x0, p.x0 + p.w, y, y, "#ccc" if m == 1 else "#eee"))
            if m == 1 or (p.lmax - p.lmin) < 2.5:
                out.append('<text x="%.1f" y="%.1f" font-size="11" text-anchor="end" %s>%s</text>'
                           % (p.x0 - 6, y + 4, FONT, tick_fmt(v)))
    for s in p.xs:
        x = p.x(s)
        out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#eee"/>'
                   % (x, x, p.y0, p.y0 + p.h))
        out.append('<text x="%.1f" y="%.1f" font-size="12" text-anchor="middle" %s>%s</text>'
                   % (x, p.y0 + p.h + 18, FONT, p.xlabel[s]))
    out.append('<text x="%.1f" y="%.1f" font-size="12" text-anchor="middle" %s>%s</text>'
               % (p.x0 + p.w / 2, p.y0 + p.h + 36, FONT, escape(p.xtitle)))
    out.append('<text x="%.1f" y="%.1f" font-size="14" font-weight="bold" text-anchor="middle" %s>%s</text>'
               % (p.x0 + p.w / 2, p.y0 - 10, FONT, escape(title)))
    cy = p.y0 + p.h / 2
    out.append('<text x="%.1f" y="%.1f" font-size="12" text-anchor="middle" transform="rotate(-90 %.1f %.1f)" %s>%s</text>'
               % (p.x0 - 52, cy, p.x0 - 52, cy, FONT, escape(ylabel)))


def polyline(out, pts, colour, dashed):
    if len(pts) < 2:
        return
    out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"%s/>'
               % (" ".join("%.1f,%.1f" % q for q in pts), colour,
                  ' stroke-dasharray="6,4"' if dashed else ""))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py RESULTS.json OUT.svg")
    with open(sys.argv[1]) as f:
        res = json.load(f)
    tp = res["throughput"]

    def med(fig, side, s):
        d = tp.get(fig, {}).get(side, {}).get(str(s))
        return d["median"] if d else None

    values = [d[k] for fig in tp.values() for side in fig.values() for d in side.values() if d
              for k in ("min", "max")]
    if not values:
        sys.exit("plot.py: no throughput figures in %s" % sys.argv[1])
    ymin = 10 ** math.floor(math.log10(min(values)))
    ymax = 10 ** math.ceil(math.log10(max(values)))
    ratios = []
    for fig, side, _, _ in SERIES:
        for s in SIZES:
            a, b = med(fig, side, s), med(fig, "raw", s)
            if a and b:
                ratios.append(a / b)
    rmin = min([0.01] + ratios)
    rmax = max([2.0] + ratios)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
           % (W, H, W, H), '<rect width="100%" height="100%" fill="white"/>']
    m = res.get("machine", {})
    out.append('<text x="%d" y="22" font-size="15" font-weight="bold" text-anchor="middle" %s>'
               'kiv_client against the loopback limit (%s, %d run(s), nproc %s, %s)</text>'
               % (W / 2, FONT, res.get("mode", ""), res.get("runs", 0), m.get("nproc", "?"),
                  escape(m.get("date", "")[:10])))

    left = Panel(90, 70, 470, 300, ymin, ymax)
    axes(out, left, "messages per second", "messages / s (log)", si)
    for fig, side, colour, _ in SERIES:
        for sd, dashed in ((side, False), ("raw", True)):
            pts = []
            for s in SIZES:
                v = med(fig, sd, s)
                if v:
                    pts.append((left.x(s), left.y(v)))
            polyline(out, pts, colour, dashed)
            for (x, y) in pts:
                if dashed:
                    out.append('<rect x="%.1f" y="%.1f" width="7" height="7" fill="white" stroke="%s" stroke-width="1.5"/>'
                               % (x - 3.5, y - 3.5, colour))
                else:
                    out.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"/>' % (x, y, colour))
        for s in SIZES:  # the library's range over the runs
            d = tp.get(fig, {}).get(side, {}).get(str(s))
            if d:
                x = left.x(s)
                out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" stroke-width="1.5"/>'
                           % (x, x, left.y(d["min"]), left.y(d["max"]), colour))

    right = Panel(660, 70, 290, 300, rmin, rmax)
    axes(out, right, "library / limit", "ratio (log)", lambda v: "%g" % v)
    for fig, side, colour, _ in SERIES:
        pts = []
        for s in SIZES:
            a, b = med(fig, side, s), med(fig, "raw", s)
            if a and b:
                pts.append((right.x(s), right.y(a / b)))
        polyline(out, pts, colour, False)
        for (x, y) in pts:
            out.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"/>' % (x, y, colour))
        for s, t in TARGETS.get((fig, side), {}).items():
            x, y = right.x(s), right.y(t)
            out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" stroke-width="3"/>'
                       % (x - 12, x + 12, y, y, colour))

    lat = res.get("latency", {})
    lv = [d[k] for side in lat.values() for q in side.values() for d in q.values() if d
          for k in ("min", "max")]
    if lv:
        third = Panel(1070, 70, 290, 300, 10 ** math.floor(math.log10(min(lv))),
                      10 ** math.ceil(math.log10(max(lv))))
        axes(out, third, "request/reply round trip", "microseconds (log)", lambda v: "%g" % v)
        for side, colour, _ in LATENCY:
            for q, dashed in (("p50", False), ("p99", True)):
                pts = []
                for s in SIZES:
                    d = lat.get(side, {}).get(q, {}).get(str(s))
                    if d:
                        pts.append((third.x(s), third.y(d["median"])))
                polyline(out, pts, colour, dashed)
                for (x, y) in pts:
                    out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x, y, colour))
        for s, allowance in RTT_ALLOWANCE.items():  # where the library's p50 may reach
            d = lat.get("raw", {}).get("p50", {}).get(str(s))
            if d:
                x, y = third.x(s), third.y(d["median"] + allowance)
                out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#444" stroke-width="3"/>'
                           % (x - 12, x + 12, y, y))
        lx3, ly3 = 1070, 428
        for _, colour, name in LATENCY:
            out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                       % (lx3, lx3 + 18, ly3, ly3, colour))
            out.append('<text x="%d" y="%d" font-size="11" %s>%s</text>'
                       % (lx3 + 22, ly3 + 4, FONT, escape(name)))
            if lx3 == 1070:
                lx3 = 1220
            else:
                lx3, ly3 = 1070, ly3 + 16

    ly = H - 28
    lx = 90
    for _, _, colour, name in SERIES:
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                   % (lx, lx + 24, ly, ly, colour))
        out.append('<text x="%d" y="%d" font-size="12" %s>%s</text>' % (lx + 30, ly + 4, FONT, escape(name)))
        lx += 40 + 7 * len(name)
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="#444" stroke-width="2"/>' % (lx, lx + 24, ly, ly))
    out.append('<text x="%d" y="%d" font-size="12" %s>library (bar: min-max)</text>' % (lx + 30, ly + 4, FONT))
    lx += 190
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="#444" stroke-width="2" stroke-dasharray="6,4"/>'
               % (lx, lx + 24, ly, ly))
    out.append('<text x="%d" y="%d" font-size="12" %s>limit (raw loopback)</text>' % (lx + 30, ly + 4, FONT))
    lx += 170
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="#444" stroke-width="3"/>' % (lx, lx + 24, ly, ly))
    out.append('<text x="%d" y="%d" font-size="12" %s>target ratio</text>' % (lx + 30, ly + 4, FONT))
    second_row(out, res)
    out.append("</svg>")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


def legend(out, x, y, entries):
    for colour, name in entries:
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                   % (x, x + 18, y, y, colour))
        out.append('<text x="%d" y="%d" font-size="11" %s>%s</text>' % (x + 22, y + 4, FONT, escape(name)))
        y += 16


def target_tick(out, x, y, colour):
    out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" stroke-width="3"/>'
               % (x - 12, x + 12, y, y, colour))


def dots(out, pts, colour, r=4):
    for (x, y) in pts:
        out.append('<circle cx="%.1f" cy="%.1f" r="%d" fill="%s"/>' % (x, y, r, colour))


def second_row(out, res):
    """Batches (library / one writev per batch), publishing threads (total rate by thread count,
    against 4 x one thread's) and the fetch spin's request/reply p50 against the plain client's."""
    tp = res["throughput"]

    def med(fig, side, s):
        d = tp.get(fig, {}).get(side, {}).get(str(s))
        return d["median"] if d else None

    ratios = [med("batch", "lib_%d" % k, s) / med("batch", "raw_%d" % k, s)
              for k, _ in BATCHES for s in SIZES
              if med("batch", "lib_%d" % k, s) and med("batch", "raw_%d" % k, s)]
    if ratios:
        p = Panel(90, ROW2, 470, 300, min([0.1] + ratios), max([2.0] + ratios))
        axes(out, p, "batches: library / one writev per batch", "ratio (log)", lambda v: "%g" % v)
        for k, colour in BATCHES:
            pts = [(p.x(s), p.y(med("batch", "lib_%d" % k, s) / med("batch", "raw_%d" % k, s)))
                   for s in SIZES if med("batch", "lib_%d" % k, s) and med("batch", "raw_%d" % k, s)]
            polyline(out, pts, colour, False)
            dots(out, pts, colour)
            for s in SIZES:
                t = BATCH_TARGET.get((s, k))
                if t:
                    target_tick(out, p.x(s), p.y(t), colour)
        legend(out, 90, ROW2 + 360, [(c, "batch of %d" % k) for k, c in BATCHES])

    rates = [med("pubthreads", "lib_%d" % n, 16) for n in PUBTHREADS]
    if all(rates):
        lo, hi = min(rates + [rates[0] * PUBTHREADS_SCALE]), max(rates + [rates[0] * PUBTHREADS_SCALE])
        p = Panel(660, ROW2, 290, 300, 10 ** math.floor(math.log10(lo)),
                  10 ** math.ceil(math.log10(hi)), xs=PUBTHREADS,
                  xlabel={n: str(n) for n in PUBTHREADS}, xtitle="publishing threads, 16 B")
        axes(out, p, "publishing threads: messages/s in total", "messages / s (log)", si)
        pts = [(p.x(n), p.y(v)) for n, v in zip(PUBTHREADS, rates)]
        polyline(out, pts, "#1f77b4", False)
        dots(out, pts, "#1f77b4")
        for n in PUBTHREADS:
            d = tp["pubthreads"]["lib_%d" % n]["16"]
            out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#1f77b4" stroke-width="1.5"/>'
                       % (p.x(n), p.x(n), p.y(d["min"]), p.y(d["max"])))
        target_tick(out, p.x(8), p.y(rates[0] * PUBTHREADS_SCALE), "#444")
        legend(out, 660, ROW2 + 360, [("#1f77b4", "library (bar: min-max)"),
                                      ("#444", "target: 4 x one thread")])

    spin = res.get("spin", {})
    lv = [d[k] for side in spin.values() for d in side.get("p50", {}).values() if d
          for k in ("min", "max")]
    if lv:
        sizes = [s for s in SIZES if spin.get("raw", {}).get("p50", {}).get(str(s))]
        p = Panel(1070, ROW2, 290, 300, 10 ** math.floor(math.log10(min(lv))),
                  10 ** math.ceil(math.log10(max(lv))), xs=sizes)
        axes(out, p, "request/reply p50, fetch spin", "microseconds (log)", lambda v: "%g" % v)
        for side, colour, _ in SPIN:
            pts = [(p.x(s), p.y(spin[side]["p50"][str(s)]["median"])) for s in sizes
                   if spin.get(side, {}).get("p50", {}).get(str(s))]
            polyline(out, pts, colour, False)
            dots(out, pts, colour, 3)
        for s in sizes:
            target_tick(out, p.x(s), p.y(spin["raw"]["p50"][str(s)]["median"] * SPIN_P50), "#d62728")
        legend(out, 1070, ROW2 + 360, [(c, n) for _, c, n in SPIN] +
               [("#d62728", "target: spin 200 us <= 1.1 x plain")])


if __name__ == "__main__":
    main()
