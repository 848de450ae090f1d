#!/usr/bin/env python3
"""Prints the medians of a bench/compare.sh run and the ratio cribwell/nginx.

Input: the TSV that compare.sh writes (round, server, metric, value). Where
the run has figures of the floors (server "floor": the download floor's
under the GET metrics, the directory steps' under the upload metrics), each
server is also shown as a fraction of its floor.
"""
import collections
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


def main():
    rows = collections.defaultdict(list)
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4 or parts[3] == "":
                continue
            _, server, metric, value = parts
            rows[(server, metric)].append(float(value))
    med = {k: statistics.median(v) for k, v in rows.items()}
    spread = {k: (min(v), max(v)) for k, v in rows.items()}
    tcp = med.get(("machine", "limit.loopback_tcp.mibps"), 0.0)
    cache = med.get(("machine", "limit.pagecache_write.mibps"), 0.0)
    print()
    print("machine limits (median): loopback TCP %.0f MiB/s, page-cache write %.0f MiB/s" % (tcp, cache))
    setup = {m.split(".", 1)[1]: v for (s, m), v in med.items() if s == "machine" and m.startswith("setup.")}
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
        c = med.get(("cribwell", metric))
        n = med.get(("nginx", metric))
        fl = med.get(("floor", metric))
        if c is None and n is None and fl is None:
            continue
        ratio = c / n if c is not None and n else float("nan")
        verdict = ""
        if check is not None and c is not None:
            limit = tcp if "download" in metric else cache
            verdict = "meets" if check(ratio, c, limit) else "MISSES"
        extra = ""
        if metric.endswith("mibps") and c is not None:
            limit = tcp if "download" in metric else cache
            if limit:
                extra = " (cribwell %.0f%% / nginx %.0f%% of %s)" % (
                    100 * c / limit, 100 * (n or 0) / limit,
                    "loopback TCP" if "download" in metric else "page-cache write")
        fmt = lambda v: "-" if v is None else "%.2f" % v if v < 100 else "%.0f" % v
        print("%-46s %12s %12s %12s %7s %7s %7s  %-8s %s%s" % (
            "%s [%s]" % (metric, unit), fmt(c), fmt(n), fmt(fl), frac(c, n), frac(c, fl), frac(n, fl),
            verdict, target, extra))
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
    errors = {k: v for k, v in rows.items() if k[1].endswith(".errors") and sum(v)}
    if errors:
        print()
        print("ERRORS:", ", ".join("%s %s: %d" % (s, m, sum(v)) for (s, m), v in errors.items()))
    print()
    print("spread (min..max over rounds):")
    for (s, m), (lo, hi) in sorted(spread.items()):
        if m.endswith(("mibps", "rps", "p99_ms", "rss_per_idle_conn")):
            print("  %-9s %-40s %10.2f .. %-10.2f (n=%d)" % (s, m, lo, hi, len(rows[(s, m)])))


if __name__ == "__main__":
    main()
