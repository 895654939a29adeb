#!/usr/bin/env python3
"""The FastCGI page's table, from bench/fcgi.sh's lines: the median of the
rounds for each page and number of connections, then the ratios that the
targets are stated in, each against pages measured in the same run.
Writes the medians to MEDIANS_TSV besides, which bench/charts.py draws. A
page missing at some number of connections stops it with a line naming it.

    python3 bench/fcgi_report.py FCGI_TXT COUNTER_DIRECTORY MEDIANS_TSV
"""
import os
import statistics
import sys
import tempfile
import time

PAGES = [
    ("static", "static file, same bytes"),
    ("fixed", "hit-counter-fcgi's loop, fixed fragment"),
    ("fixed-flush", "the same loop, a flush of a file of its own a batch, no count"),
    ("libfcgi", "libfcgi responder (64 threads), fixed fragment"),
    ("fcgi", "**hit-counter-fcgi**, counting in place"),
    ("svg", "**hit-counter-fcgi**, the SVG image (/hit-counter.svg)"),
    ("cgi", "fcgiwrap (a child per core) + hit-counter-cgi"),
    ("php-file", "PHP-FPM, flock + rewrite of a file, no flush"),
    ("php-fsync", "PHP-FPM, the same with fsync before the unlock"),
    ("php-redis", "PHP-FPM + Redis INCR, default persistence"),
    ("php-aof", "PHP-FPM + Redis INCR, appendfsync always"),
]


def flush_ms(directory):
    """The median time of one flush of a small file rewritten in place, on
    the counter's file system."""
    times = []
    with tempfile.NamedTemporaryFile(dir=directory) as f:
        for i in range(200):
            os.pwrite(f.fileno(), str(i % 10).encode(), 0)
            start = time.perf_counter()
            os.fsync(f.fileno())
            times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def fail(message):
    sys.exit(f"fcgi_report: {message}")


def read_measurements(path):
    """fcgi.sh's lines: the rounds of each page and number of connections,
    the memory with connections held open, and the long run's samples."""
    try:
        lines = open(path).read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    rows, rss, soak, svg_bytes, flushes = {}, {}, [], None, []
    for number, line in enumerate(lines, 1):
        f = line.split()
        if not f:
            continue
        if f[0] == "flush" and len(f) == 3:
            flushes.append(float(f[2]))
        elif f[0] == "rss" and len(f) == 3:
            rss[int(f[1])] = int(f[2])
        elif f[0] == "soak" and len(f) == 3:
            soak.append((int(f[1]), int(f[2])))
        elif f[0] == "svg-bytes" and len(f) == 4:
            svg_bytes = (f[1], f[2], int(f[3]))
        elif len(f) == 10:
            page, conns = f[0], int(f[1])
            rows.setdefault((page, conns), []).append(
                dict(rate=float(f[3]), p99=float(f[4]), responses=int(f[5]),
                     nginx=int(f[6]), server=int(f[7]), flushes=int(f[8]), writes=int(f[9])))
        else:
            fail(f"{path}, line {number}: not a measurement: {line!r}")
    conns = sorted({c for _, c in rows})
    if not conns:
        fail(f"{path} holds no page measured (FCGI_ROUNDS=0 measures the memory alone)")
    missing = [f"{page} at {c} connections" for c in conns for page, _ in PAGES if (page, c) not in rows]
    if missing:
        fail(f"{path} has no rounds of {', '.join(missing)}")
    return rows, conns, rss, soak, svg_bytes, flushes


def write_medians(path, rows, conns):
    """The median pages/s and p99 of each page and number of connections,
    for the chart (bench/charts.py)."""
    with open(path, "w") as out:
        out.write("page\tconnections\tpages_per_second\tp99_ms\n")
        for page, _ in PAGES:
            for c in conns:
                rate = statistics.median(r["rate"] for r in rows[(page, c)])
                p99 = statistics.median(r["p99"] for r in rows[(page, c)])
                out.write(f"{page}\t{c}\t{rate:.0f}\t{p99:.2f}\n")


def main():
    if len(sys.argv) != 4:
        fail("usage: fcgi_report.py FCGI_TXT COUNTER_DIRECTORY MEDIANS_TSV")
    rows, conns, rss, soak, svg_bytes, flushes = read_measurements(sys.argv[1])
    write_medians(sys.argv[3], rows, conns)

    def med(page, c, key):
        return statistics.median(r[key] for r in rows[(page, c)])

    def total(page, c, key):
        return sum(r[key] for r in rows[(page, c)])

    out = []

    def page_table(heading, name_of, cell):
        """A table with a row per page measured and a column per number of
        connections, each cell made by cell(page, connections)."""
        out.append(f"| {heading} | " + " | ".join(f"{c} conn." for c in conns) + " |")
        out.append("|---|" + "---:|" * len(conns))
        for page, label in PAGES:
            cells = [cell(page, c) for c in conns]
            out.append(f"| {name_of(page, label)} | " + " | ".join(cells) + " |")
        out.append("")

    page_table("pages/s through nginx (p99 ms)", lambda page, label: label,
               lambda page, c: f"{med(page, c, 'rate'):.0f} ({med(page, c, 'p99'):.2f})")
    out.append("nginx's CPU (of one core) and the FastCGI server's, median, percent:")
    out.append("")
    page_table("page", lambda page, label: page,
               lambda page, c: f"{med(page, c, 'nginx'):.0f} / {med(page, c, 'server'):.0f}")

    # The flush alone as the rounds met it; an older run's lines, without,
    # take one measured now.
    flush = statistics.median(flushes) if flushes else flush_ms(sys.argv[2])
    out.append("Targets, as ratios in this run (median of the rounds):")
    out.append("")
    out.append("| target | " + " | ".join(f"{c} conn." for c in conns) + " |")
    out.append("|---|" + "---:|" * len(conns))

    def ratio_row(label, other, need, page="fcgi"):
        cells = []
        for c in conns:
            r = med(page, c, "rate") / med(other, c, "rate")
            goal = need(c)
            if goal is None:
                cells.append(f"{r:.2f} (no target)")
            else:
                cells.append(f"{r:.2f} {'ok' if r >= goal else 'MISSED'} (≥ {goal:g})")
        out.append(f"| {label} | " + " | ".join(cells) + " |")

    ratio_row("fcgi / php-file", "php-file", lambda c: 1.0 if c == 1 else 1.2)
    # The durable peers: half as many pages again at every concurrency.
    ratio_row("fcgi / php-fsync", "php-fsync", lambda c: 1.5)
    ratio_row("fcgi / php-redis (no flush)", "php-redis", lambda c: None if c == 1 else 1.2)
    ratio_row("fcgi / php-aof", "php-aof", lambda c: 1.5)
    ratio_row("fcgi / cgi under fcgiwrap", "cgi", lambda c: 2.0 if c == 1 else 3.0)
    ratio_row("fcgi / fixed fragment", "fixed", lambda c: None if c == 1 else 0.6)
    if 1 in conns:
        # At one connection a page waits for its answer, then its flush:
        # the fixed fragment's mean latency (1 / its pages/s) and one
        # flush alone bound what a durable count may serve.
        bound = 1 / (1 / med("fixed", 1, "rate") + flush / 1000)
        r = med("fcgi", 1, "rate") / bound
        cells = [f"{r:.2f} {'ok' if r >= 0.9 else 'MISSED'} (≥ 0.9)" if c == 1 else ""
                 for c in conns]
        out.append(f"| fcgi / one flush a page's bound, 1 / ({1000 / med('fixed', 1, 'rate'):.3f} ms"
                   f" + {flush:.3f} ms) = {bound:.0f} | " + " | ".join(cells) + " |")
        # The same bound met by the loop that flushes and counts nothing:
        # how near a flush inside the loop lets any count come to it.
        r = med("fixed-flush", 1, "rate") / bound
        cells = [f"{r:.2f} (no target)" if c == 1 else "" for c in conns]
        out.append("| fixed-flush / the same bound | " + " | ".join(cells) + " |")
    # What the count's own work costs against the loop's flushes alone.
    ratio_row("fcgi / fixed-flush (the count's own work)", "fixed-flush", lambda c: None)
    ratio_row("svg / fcgi (the image against the fragment's page)", "fcgi", lambda c: 0.9, page="svg")
    # With FCGI_CLOSE=1: nginx's kept connections against one per page.
    if all(("fcgi-close", c) in rows for c in conns):
        ratio_row("fcgi / fcgi-close (connections kept, against one per page)", "fcgi-close",
                  lambda c: None)
    out.append("")
    top = max(conns)
    p99, bound = med("fcgi", top, "p99"), 1.5 * med("fixed", top, "p99") + flush
    out.append(f"p99 at {top} connections: {p99:.2f} ms, against 1.5 × the fixed fragment's "
               f"{med('fixed', top, 'p99'):.2f} ms + one flush ({flush:.2f} ms) = {bound:.2f} ms: "
               f"{'ok' if p99 <= bound else 'MISSED'}.")
    out.append("")
    out.append("Requests per flush, and the disk's writes per hit, hit-counter-fcgi: " + "; ".join(
        f"{c} conn.: {total('fcgi', c, 'responses') / max(1, total('fcgi', c, 'flushes')):.1f} "
        f"per flush, {total('fcgi', c, 'writes') / max(1, total('fcgi', c, 'responses')):.2f} writes"
        for c in conns) + ".")
    out.append("Disk writes per hit of the others at " + f"{top} connections: " + ", ".join(
        f"{p} {total(p, top, 'writes') / max(1, total(p, top, 'responses')):.2f}"
        for p in ("cgi", "php-file", "php-fsync", "php-aof")) + ".")
    if svg_bytes:
        count, style, size = svg_bytes
        out.append(f"The image of a {len(count)}-digit count ({count}, {style} pictures): {size:,} bytes.")
    if rss:
        out.append("")
        out.append("hit-counter-fcgi's resident memory (its three processes together): " + ", ".join(
            f"{kib} KiB with {n} connections open" for n, kib in sorted(rss.items())) + ".")
    if soak:
        kib = [k for _, k in soak]
        out.append(f"Over {soak[-1][0]} s at 64 connections: {min(kib)}–{max(kib)} KiB "
                   f"({len(soak)} samples, every 30 s).")
    print("\n".join(out))


if __name__ == "__main__":
    main()
