#!/usr/bin/env python3
"""Prints the medians of a bench/compare.sh run and the ratio cribwell/nginx.

  summarize.py RUN.tsv                  # the summary compare.sh prints
  summarize.py --markdown RUN.tsv       # the figures as bench/RESULTS.md shows them
  summarize.py --into PAGE.md RUN.tsv   # the same, put in place in PAGE.md
  summarize.py --chart-data RUN.tsv     # the rows bench/chart.sh draws

Input: the TSV that compare.sh writes (round, server, metric, value; lines
starting with "#" are comments). Metrics named meta.* hold text about the
run (date, commit, command, machine); all others are numbers. Where the run
has figures of the floors (server "floor": the download floor's under the
GET metrics, the directory steps' under the upload metrics), each server is
also shown as a fraction of its floor. The large transfers' floors are the
machine's own limits, measured in every round: one loopback TCP stream
(iperf3) for downloads, one writer into the page cache (dd) for uploads.
"""
import argparse
import collections
import math
import os
import statistics
import sys

# metric -> (unit, target text, check(ratio, cribwell median, limits) or None)
TARGETS = {
    "large_upload_1g_cl.mibps": ("MiB/s", ">= 2.0x nginx", lambda r, c, l: r >= 2.0),
    "large_upload_1g_chunked.mibps": ("MiB/s", ">= 2.0x nginx", lambda r, c, l: r >= 2.0),
    "large_upload_4x256m.mibps": ("MiB/s", ">= 2.0x nginx", lambda r, c, l: r >= 2.0),
    "large_download_1g.mibps": ("MiB/s", ">= 1.0x nginx and >= 80% loopback TCP",
                                lambda r, c, l: r >= 1.0 and c >= 0.8 * l),
    "large_download_4x1g.mibps": ("MiB/s", ">= 1.0x nginx and >= 80% loopback TCP",
                                  lambda r, c, l: r >= 1.0 and c >= 0.8 * l),
    "small_download.rps": ("req/s", ">= 1.0x nginx", lambda r, c, l: r >= 1.0),
    "small_download.p99_ms": ("ms", "", None),
    "small_upload.rps": ("req/s", ">= 1.0x nginx", lambda r, c, l: r >= 1.0),
    "small_upload.p99_ms": ("ms", "", None),
    "small_download_close.rps": ("req/s", ">= 1.0x nginx", lambda r, c, l: r >= 1.0),
    "small_download_close.p99_ms": ("ms", "", None),
    "small_upload_close.rps": ("req/s", ">= 1.0x nginx", lambda r, c, l: r >= 1.0),
    "small_upload_close.p99_ms": ("ms", "", None),
    "mixed_get.rps": ("req/s", ">= 1.2x nginx", lambda r, c, l: r >= 1.2),
    "mixed_get.p99_ms": ("ms", "<= nginx", lambda r, c, l: r <= 1.0),
    "mixed_upload.rps": ("req/s", "", None),
    "mixed_upload.p99_ms": ("ms", "", None),
    "idle_small_download.rps": ("req/s", ">= 1.0x nginx, ~ small_download", lambda r, c, l: r >= 1.0),
    "idle_small_download.p99_ms": ("ms", "", None),
    "idle_small_download.rss_per_idle_conn": ("B/conn", "<= 4096 B", lambda r, c, l: c <= 4096),
    "idle_small_download.idle_still_open": ("conns", "", None),
    "store.bytes_per_artifact": ("B", "<= 256 B + id + content type", lambda r, c, l: c <= 256),
}

# What each measured thing is, for the page and the chart: the prefix of its
# metrics -> (the compare.sh workload that makes it, BENCH_WORKLOADS, and a
# short description).
WORKLOADS = {
    "large_upload_1g_cl": ("upload_cl", "1 GiB upload, Content-Length"),
    "large_upload_1g_chunked": ("upload_chunked", "1 GiB upload, chunked"),
    "large_upload_4x256m": ("upload_4x", "4 × 256 MiB uploads at once"),
    "large_download_1g": ("download", "1 GiB download"),
    "large_download_4x1g": ("download_4x", "4 × 1 GiB downloads at once"),
    "small_download": ("small_download", "GET 4 KiB, kept connections"),
    "small_upload": ("small_upload", "POST 4 KiB, new ids, kept connections"),
    "small_download_close": ("small_download_close", "GET 4 KiB, a connection each"),
    "small_upload_close": ("small_upload_close", "POST 4 KiB, a connection each"),
    "mixed_get": ("mixed", "GET 4 KiB while uploads run"),
    "mixed_upload": ("mixed", "the uploads beside those GETs"),
    "idle_small_download": ("idle", "GET 4 KiB, 2,000 idle connections held"),
    "store": ("", "store entry, from store_bench"),
}
# The page leaves these rows out: what they show is said elsewhere (all
# 2,000 idle connections stay open, or the summary's errors line says not).
PAGE_SKIPS = {"idle_small_download.idle_still_open"}

BEGIN = "<!-- compare.sh figures: python3 bench/summarize.py --into bench/RESULTS.md RUN.tsv -->"
END = "<!-- end of compare.sh figures -->"


class Run:
    """The medians of one compare.sh run, and what it says about itself."""

    def __init__(self, path):
        self.rows = collections.defaultdict(list)
        self.meta = {}
        self.rounds = set()
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                parts = line.rstrip("\n").split("\t")
                if len(parts) != 4 or parts[3] == "":
                    continue
                round_, server, metric, value = parts
                if round_ != "0":
                    self.rounds.add(round_)
                if metric.startswith("meta."):
                    self.meta[metric[len("meta."):]] = value
                else:
                    self.rows[(server, metric)].append(float(value))
        self.med = {k: statistics.median(v) for k, v in self.rows.items()}
        self.tcp = self.med.get(("machine", "limit.loopback_tcp.mibps"), 0.0)
        self.cache = self.med.get(("machine", "limit.pagecache_write.mibps"), 0.0)
        self.setup = {m.split(".", 1)[1]: v for (s, m), v in self.med.items()
                      if s == "machine" and m.startswith("setup.")}

    def get(self, server, metric):
        return self.med.get((server, metric))

    def limit_of(self, metric):
        """The machine limit a large transfer is read against."""
        return self.tcp if "download" in metric else self.cache

    def floor_of(self, metric):
        """The floor of a metric: the floor programs' figure, or for the
        large transfers the machine's limit."""
        if metric.endswith(".mibps"):
            return self.limit_of(metric) or None
        return self.get("floor", metric)

    def verdict(self, metric):
        """'meets', 'MISSES' or '' for a metric with a target."""
        _, _, check = TARGETS[metric]
        c, n = self.get("cribwell", metric), self.get("nginx", metric)
        if check is None or c is None:
            return ""
        ratio = c / n if n else float("nan")
        return "meets" if check(ratio, c, self.limit_of(metric)) else "MISSES"


def print_text(run):
    med = run.med
    print()
    print("machine limits (median): loopback TCP %.0f MiB/s, page-cache write %.0f MiB/s" % (run.tcp, run.cache))
    setup = run.setup
    if setup:
        print("cores: %s; wrk %d threads, %d connections; mixed: %d GET + %d upload connections" % (
            "server %d, clients %d (apart)" % (setup["server_cores"], setup["client_cores"])
            if setup.get("split") else "%d shared by servers and clients" % setup["server_cores"],
            setup["wrk_threads"], setup["wrk_conns"], setup["mixed_get_conns"], setup["mixed_upload_conns"]))
    print()
    frac = lambda a, b: "%.2f" % (a / b) if a is not None and b else "-"
    head = "%-46s %12s %12s %12s %7s %7s %7s  %-8s %s" % (
        "workload", "cribwell", "nginx", "floor", "c/n", "c/floor", "n/floor", "verdict", "target")
    print(head)
    print("-" * len(head))
    for metric, (unit, target, check) in TARGETS.items():
        c = run.get("cribwell", metric)
        n = run.get("nginx", metric)
        fl = run.get("floor", metric)
        if c is None and n is None and fl is None:
            continue
        extra = ""
        if metric.endswith("mibps") and c is not None:
            limit = run.limit_of(metric)
            if limit:
                extra = " (cribwell %.0f%% / nginx %.0f%% of %s)" % (
                    100 * c / limit, 100 * (n or 0) / limit,
                    "loopback TCP" if "download" in metric else "page-cache write")
        fmt = lambda v: "-" if v is None else "%.2f" % v if v < 100 else "%.0f" % v
        print("%-46s %12s %12s %12s %7s %7s %7s  %-8s %s%s" % (
            "%s [%s]" % (metric, unit), fmt(c), fmt(n), fmt(fl), frac(c, n), frac(c, fl), frac(n, fl),
            run.verdict(metric), target, extra))
    print()
    print(f"CPU use during each workload, median, in cores of {os.cpu_count()} (server / client / whole machine;"
          " the floor of an upload workload is the directory steps):")
    workloads = sorted({m.rsplit(".", 1)[0] for (_, m) in med if m.endswith(".server_cpu")})
    for w in workloads:
        cells = []
        for s in ("cribwell", "nginx", "floor"):
            sc = med.get((s, w + ".server_cpu"))
            cc = med.get((s, w + ".client_cpu"))
            mc = med.get((s, w + ".machine_cpu"))
            if sc is not None:
                cells.append("%s %.2f / %.2f / %.2f" % (s, sc, cc or 0, mc or 0))
        print("  %-26s %s" % (w, "   ".join(cells)))
    errors = errors_of(run)
    if errors:
        print()
        print("ERRORS:", errors)
    print()
    print("spread (min..max over rounds):")
    for (s, m), v in sorted(run.rows.items()):
        if m.endswith(("mibps", "rps", "p99_ms", "rss_per_idle_conn")):
            print("  %-9s %-40s %10.2f .. %-10.2f (n=%d)" % (s, m, min(v), max(v), len(v)))


def errors_of(run):
    bad = {k: v for k, v in run.rows.items() if k[1].endswith(".errors") and sum(v)}
    return ", ".join("%s %s: %d" % (s, m, sum(v)) for (s, m), v in bad.items())


def number(v):
    """A figure as the page writes it: thousands apart, two decimals below 100."""
    if v is None:
        return "-"
    if v == 0:
        return "0"
    return "%.2f" % v if abs(v) < 100 else "{:,.0f}".format(v)


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


def aim_of(run, metric, target):
    """A target as the page writes it, with whether the run met it."""
    aim = target.replace(">=", "≥").replace("<=", "≤").replace("x nginx", "× nginx")
    verdict = run.verdict(metric)
    if verdict:
        aim = "%s: %s" % (aim, "met" if verdict == "meets" else "**missed**")
    return aim


def label_of(metric):
    """`workload` and what the row shows, for the page's first column."""
    prefix, kind = metric.rsplit(".", 1)
    workload, what = WORKLOADS[prefix]
    if kind == "rss_per_idle_conn":
        what = "memory per idle connection"
    head = "`%s` " % workload if workload else ""
    return "%s%s [%s]" % (head, what, TARGETS[metric][0])


def markdown(run):
    """The page's section of figures: how the run was made, and its table."""
    meta, setup = run.meta, run.setup
    lines = []
    said = [meta.get("date"), "commit " + meta["commit"] if meta.get("commit") else None]
    lines.append("Run of %s: `%s`." % (", ".join(s for s in said if s) or "unknown date",
                                        meta.get("command", "bench/compare.sh")))
    if meta.get("machine"):
        lines.append("Machine: %s." % meta["machine"])
    if setup:
        where = ("servers and floors on cores %s, clients on %s" % (meta.get("server_cpus", "?"),
                                                                    meta.get("client_cpus", "?"))
                 if setup.get("split") else "servers and clients sharing %d cores" % setup["server_cores"])
        nginx = meta.get("nginx")
        lines.append("%s%s; wrk %d threads and %d connections (the mixed workload %d GET and %d upload"
                     " connections)%s." % (where[0].upper(), where[1:], setup["wrk_threads"], setup["wrk_conns"],
                                           setup["mixed_get_conns"], setup["mixed_upload_conns"],
                                           "; %s with %d workers" % (nginx, setup["server_cores"]) if nginx else ""))
    rounds = meta.get("rounds") or str(len(run.rounds))
    lines.append("Medians of %s rounds. The floors of the large transfers: loopback TCP %s MiB/s (one iperf3"
                 " stream), page-cache writes %s MiB/s (one dd)." % (rounds, number(run.tcp), number(run.cache)))
    errors = errors_of(run)
    if errors:
        lines.append("Errors: %s." % errors)
    lines.append("")
    lines.append("| workload | cribwell | nginx | floor | c/n | c/floor | n/floor | p99 ms: cribwell / nginx / floor"
                 " | target |")
    lines.append("|---|--:|--:|--:|--:|--:|--:|---|---|")
    for metric, (unit, target, check) in TARGETS.items():
        c, n = run.get("cribwell", metric), run.get("nginx", metric)
        fl = run.floor_of(metric)
        if (metric in PAGE_SKIPS or metric.endswith(".p99_ms")
                or (c is None and n is None and run.get("floor", metric) is None)):
            continue
        # A wrk workload's p99 shares its rate's row, and its target, if any.
        aims = [(metric, target)]
        tail = ""
        if metric.endswith(".rps"):
            p99 = metric[:-len("rps")] + "p99_ms"
            tail = " / ".join(number(run.get(s, p99)) for s in ("cribwell", "nginx", "floor"))
            if TARGETS[p99][1]:
                aims.append((p99, "p99 " + TARGETS[p99][1]))
        aim = "; ".join(aim_of(run, m, t) for m, t in aims)
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label_of(metric), number(c), number(n), number(fl), ratio(c, n), ratio(c, fl), ratio(n, fl),
            tail, aim))
    return "\n".join(lines) + "\n"


def chart_data(run):
    """One line per rate workload: label, cribwell/nginx, cribwell/floor
    (NaN where there is none), tab-separated, for bench/chart.sh."""
    out = []
    for metric in TARGETS:
        if not metric.endswith((".rps", ".mibps")):
            continue
        c, n = run.get("cribwell", metric), run.get("nginx", metric)
        if c is None:
            continue
        fl = run.floor_of(metric)
        cells = [c / n if n else math.nan, c / fl if fl else math.nan]
        out.append("%s\t%s" % (WORKLOADS[metric.rsplit(".", 1)[0]][1],
                               "\t".join("NaN" if math.isnan(v) else "%.4f" % v for v in cells)))
    return "\n".join(out) + "\n"


def splice(page, block):
    """Puts the block between the page's markers, in place of what was there."""
    with open(page) as f:
        text = f.read()
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        sys.exit("summarize.py: %s has no section between %r and %r" % (page, BEGIN, END))
    with open(page, "w") as f:
        f.write(text[:start + len(BEGIN)] + "\n\n" + block + "\n" + text[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("tsv")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--markdown", action="store_true", help="print the figures as the results page has them")
    what.add_argument("--into", metavar="PAGE", help="put the figures in place between PAGE's markers")
    what.add_argument("--chart-data", action="store_true", help="print the rows bench/chart.sh draws")
    args = parser.parse_args()
    run = Run(args.tsv)
    if args.markdown:
        sys.stdout.write(markdown(run))
    elif args.into:
        splice(args.into, markdown(run))
    elif args.chart_data:
        sys.stdout.write(chart_data(run))
    else:
        print_text(run)


if __name__ == "__main__":
    main()
