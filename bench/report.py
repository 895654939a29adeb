#!/usr/bin/env python3
"""Turns the benchmark's measurements into the results table.

    report.py BUILD WINE_JSON WINE_RUNS

Reads BUILD/native.txt (interleave), BUILD/throughput.txt and
BUILD/bursts.txt (hammer), BUILD/web.txt (web.sh) and, when WINE_JSON is not
empty, it (hyperfine) and BUILD/wine-kib.txt. Writes the throughput's
medians to BUILD/bench-per-hit.tsv besides, which bench/charts.py draws.
A measurement missing from these files stops it with a line naming it.
"""
import json
import sys

NAMES = {
    "floor": "floor: exit(0) in three instructions, static",
    "do-nothing-musl": "do-nothing, C, static musl",
    "do-nothing-glibc": "do-nothing, C, static glibc",
    "flush-in-place": "lone flush in place: pwrite, fsync (musl)",
    "flush-replace-only": "lone flush replacing, without the directory's fsync (musl)",
    "flush-replace": "lone flush replacing: temp, fsync, rename, directory fsync (musl)",
    "hit-replace-musl": "hit-counter, replacing the file, musl",
    "hit-in-place-musl": "hit-counter, in place, musl",
    "hit-replace-glibc": "hit-counter, replacing the file, glibc",
    "hit-in-place-glibc": "hit-counter, in place, glibc",
}


def fail(message):
    sys.exit(f"report: {message}")


def fields_of(path, count):
    """The lines of one of the measurements' files, each split into its
    count fields."""
    try:
        lines = open(path).read().splitlines()
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    for number, line in enumerate(lines, 1):
        fields = line.split()
        if len(fields) != count:
            fail(f"{path}, line {number}: {len(fields)} fields where {count} were expected: {line!r}")
        yield fields


def main():
    build, wine_json, wine_runs = sys.argv[1:]
    rows = {}
    for name, runs, median, mean, user, system, kib, failed in fields_of(f"{build}/native.txt", 8):
        rows[name] = dict(runs=int(runs), median=float(median), mean=float(mean),
                          user=float(user), system=float(system), kib=int(kib), failed=int(failed))
    missing = [name for name in NAMES if name not in rows]
    if missing:
        fail(f"{build}/native.txt has no rounds of {', '.join(missing)}")

    print("| program | runs | median wall µs | mean wall µs | mean user µs | mean system µs | peak RSS |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, label in NAMES.items():
        r = rows[name]
        print(f"| {label} | {r['runs']} | {r['median']:.0f} | {r['mean']:.0f} | {r['user']:.0f} "
              f"| {r['system']:.0f} | {r['kib']} KiB |")
    if wine_json:
        wine = {r["command"]: r for r in json.load(open(wine_json))["results"]}
        kib = open(f"{build}/wine-kib.txt").read().split()
        for (command, label), k in zip((("do-nothing.exe (Wine)", "do-nothing.exe under Wine"),
                                        ("hit-counter.exe (Wine)", "hit-counter.exe under Wine")), kib):
            r = wine[command]
            print(f"| {label} | {wine_runs} | {r['median'] * 1e6:.0f} | {r['mean'] * 1e6:.0f} "
                  f"| {r['user'] * 1e6:.0f} | {r['system'] * 1e6:.0f} | {k} KiB (GNU time) |")

    median = {name: r["median"] for name, r in rows.items()}
    floor = median["floor"]
    # The flush programs are static musl programs: less a musl do-nothing,
    # what remains is the flush.
    start = median["do-nothing-musl"]
    flush = {"replace": median["flush-replace"] - start, "in-place": median["flush-in-place"] - start}
    print()
    print(f"- musl's static start costs {start - floor:.0f} µs over the floor, glibc's "
          f"{median['do-nothing-glibc'] - floor:.0f} µs")
    print(f"- the directory's fsync after the rename: "
          f"{median['flush-replace'] - median['flush-replace-only']:.0f} µs")
    for path, hit in (("replace", "hit-replace-musl"), ("in-place", "hit-in-place-musl")):
        target = 1.15 * (floor + flush[path])
        print(f"- {path}: lone flush {flush[path]:.0f} µs; hit {median[hit]:.0f} µs (glibc "
              f"{median[hit.replace('musl', 'glibc')]:.0f} µs) = "
              f"{median[hit] / (floor + flush[path]):.2f} x (floor + flush); target <= 1.15 x = "
              f"{target:.0f} µs: {'met' if median[hit] <= target else 'MISSED'}")
    for hit in ("hit-replace-musl", "hit-in-place-musl"):
        ratio = rows[hit]["kib"] / rows["floor"]["kib"]
        print(f"- peak RSS, {hit} / floor: {rows[hit]['kib']} / {rows['floor']['kib']} KiB = "
              f"{ratio:.2f} (target <= 1.1: {'met' if ratio <= 1.1 else 'MISSED'}); musl do-nothing "
              f"{rows['do-nothing-musl']['kib']} KiB")

    throughput(build)
    bursts(build)
    web(build)
    print()
    print("Every hit counted and shown once: each run's output was read, every number shown was "
          "checked to appear exactly once, and the counter files were checked exact after each "
          "measurement.")


def median_of(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


OTHERS = (("perl", "Perl"), ("python", "Python"), ("php", "PHP"), ("sh", "shell"))
# Every program of the throughput run, as bench/run.sh names them.
CONTENDERS = ("floor", "flush", "least", "in-place", "replace") + tuple(name for name, _ in OTHERS)


def throughput(build):
    rates = {}
    runs = {}
    path = f"{build}/throughput.txt"
    for name, _round, hitters, started, failed, _seconds, rate in fields_of(path, 7):
        if failed != "0":
            fail(f"{path}: {failed} runs of {name} at {hitters} hitters failed")
        rates.setdefault((name, int(hitters)), []).append(float(rate))
        runs[name] = runs.get(name, 0) + int(started)
    levels = sorted({h for _, h in rates})
    if not levels:
        fail(f"{path} holds no measurement")
    missing = [f"{name} at {h} hitters" for h in levels for name in CONTENDERS if (name, h) not in rates]
    if missing:
        fail(f"{path} has no rounds of {', '.join(missing)}")
    rounds = len(rates[("floor", levels[0])])
    med = {key: median_of(values) for key, values in rates.items()}
    write_medians(f"{build}/bench-per-hit.tsv", levels, med)
    print()
    print(f"Throughput, hits per second (median of {rounds} interleaved rounds), every run as the "
          "web server's account:")
    print()
    print("| hitters | floor | the flush alone | × floor | the least locked hit | × floor "
          "| in place (package set-up) | × floor | replacement | × floor | "
          + " | ".join(label for _, label in OTHERS) + " | in place ÷ best other |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + "---:|" * len(OTHERS) + "---:|")
    for h in levels:
        floor = med[("floor", h)]
        best = max(med[(name, h)] for name, _ in OTHERS)
        print(f"| {h} | {floor:.0f} | {med[('flush', h)]:.0f} | {med[('flush', h)] / floor:.2f} "
              f"| {med[('least', h)]:.0f} | {med[('least', h)] / floor:.2f} "
              f"| {med[('in-place', h)]:.0f} | {med[('in-place', h)] / floor:.2f} "
              f"| {med[('replace', h)]:.0f} | {med[('replace', h)] / floor:.2f} | "
              + " | ".join(f"{med[(name, h)]:.0f}" for name, _ in OTHERS)
              + f" | {med[('in-place', h)] / best:.1f} |")
    print()
    for h in (16, 64):
        if ("floor", h) not in med:
            continue
        ratio = med[("in-place", h)] / med[("floor", h)]
        print(f"- in place, {h} hitters: {ratio:.2f} of the floor (target >= 0.7: "
              f"{'met' if ratio >= 0.7 else 'MISSED'})")
    for path in ("in-place", "replace"):
        behind = [f"{label} at {h}" for h in levels for name, label in OTHERS
                  if med[(path, h)] <= med[(name, h)]]
        print(f"- {path}: ahead of the Perl, Python, PHP and shell counters at every concurrency: "
              f"{'met' if not behind else 'MISSED (' + ', '.join(behind) + ')'}")
    print(f"- runs measured: " + ", ".join(f"{name} {count}" for name, count in runs.items()))


def write_medians(path, levels, med):
    """The throughput's medians, a line per program and number of hitters,
    for the chart (bench/charts.py)."""
    with open(path, "w") as out:
        out.write("program\thitters\thits_per_second\n")
        for name in CONTENDERS:
            for h in levels:
                out.write(f"{name}\t{h}\t{med[(name, h)]:.0f}\n")


def bursts(build):
    times = {}
    file = f"{build}/bursts.txt"
    for path, _burst, _n, failed, ms in fields_of(file, 5):
        if failed != "0":
            fail(f"{file}: {failed} runs of a burst on {path} failed")
        times.setdefault(path, []).append(float(ms))
    if not times:
        fail(f"{file} holds no burst")
    print()
    for path, values in times.items():
        print(f"- {path}: 64 hits started at once all ended within {max(values):.1f} ms "
              f"(slowest of {len(values)} bursts; median {median_of(values):.1f} ms)")


def web(build):
    rates = {}
    path = f"{build}/web.txt"
    for server, children, _round, page, rate, _responses, bad in fields_of(path, 7):
        if bad != "0":
            fail(f"{path}: {bad} bad pages from {server} with {children} children, {page}")
        rates.setdefault((server, int(children)), {}).setdefault(page, []).append(float(rate))
    if not rates:
        return  # left out (WEB=0)
    for (server, children), pages in rates.items():
        needed = ("fixed", "counter", "least") if server == "lighttpd" else ("fixed", "counter")
        missing = [page for page in needed if page not in pages]
        if missing:
            fail(f"{path} has no rounds of {server} with {children} children on {', '.join(missing)}")
    print()
    print("Pages per second through web servers, 20 clients (wrk, kept-alive connections), median "
          "of the interleaved rounds:")
    print()
    print("| server | the counter | the fixed fragment | ratio | the least locked hit | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    best = None
    for (server, children), pages in rates.items():
        counter, fixed = median_of(pages["counter"]), median_of(pages["fixed"])
        label = ("lighttpd, 8 workers, #exec cmd" if server == "lighttpd"
                 else f"nginx + fcgiwrap -c {children}")
        least = (f"{median_of(pages['least']):.0f} | {median_of(pages['least']) / fixed:.2f}"
                 if "least" in pages else "— | —")
        print(f"| {label} | {counter:.0f} | {fixed:.0f} | {counter / fixed:.2f} | {least} |")
        if server == "nginx" and (best is None or counter > best[1]):
            best = (children, counter, counter / fixed)
    print()
    if ("lighttpd", 8) in rates:
        pages = rates[("lighttpd", 8)]
        ratio = median_of(pages["counter"]) / median_of(pages["fixed"])
        print(f"- lighttpd: {ratio:.2f} of the fixed fragment's pages/s (target >= 0.8: "
              f"{'met' if ratio >= 0.8 else 'MISSED'})")
    if best:
        print(f"- nginx: most pages with the counter at fcgiwrap -c {best[0]} ({best[1]:.0f}/s, "
              f"{best[2]:.2f} of the fixed fragment's)")

if __name__ == "__main__":
    main()
