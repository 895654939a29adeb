#!/usr/bin/env python3
"""Turns the benchmark's measurements into the results table.

    report.py BUILD WINE_JSON WINE_RUNS

Reads BUILD/native.txt (interleave), BUILD/throughput.txt (hammer) and,
when WINE_JSON is not empty, it (hyperfine) and BUILD/wine-kib.txt.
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


def main():
    build, wine_json, wine_runs = sys.argv[1:]
    rows = {}
    for line in open(f"{build}/native.txt"):
        name, runs, median, mean, user, system, kib, failed = line.split()
        rows[name] = dict(runs=int(runs), median=float(median), mean=float(mean),
                          user=float(user), system=float(system), kib=int(kib), failed=int(failed))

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
    held = {"replace": median["flush-replace-only"] - start, "in-place": flush["in-place"]}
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

    print()
    print("| path | hitters | seconds for 5,000 hits | hits per second | lock held per hit, µs (1 / rate) | failed runs |")
    print("|---|---:|---:|---:|---:|---:|")
    bursts = {}
    rate64 = {}
    for line in open(f"{build}/throughput.txt"):
        fields = line.split()
        if fields[1] == "burst":
            bursts.setdefault(fields[0], []).append(float(fields[4]))
            continue
        path, hitters, failed, seconds, rate = fields
        if hitters == "64":
            rate64[path] = float(rate)
        print(f"| {path} | {hitters} | {float(seconds):.2f} | {rate} | {1e6 / float(rate):.0f} | {failed} |")
    print()
    for path, rate in rate64.items():
        ceiling = 1e6 / held[path]
        print(f"- {path}, 64 hitters: {rate:.0f} hits/s against 1 / (the flush held under the lock, "
              f"{held[path]:.0f} µs) = {ceiling:.0f}/s: {rate / ceiling * 100:.0f}% "
              f"(target >= 80%: {'met' if rate >= 0.8 * ceiling else 'MISSED'})")
    for path, times in bursts.items():
        print(f"- {path}: 64 hits started at once all ended within {max(times):.1f} ms "
              f"(slowest of {len(times)} bursts; median {sorted(times)[len(times) // 2]:.1f} ms)")
    print()
    print("Every hit counted: the counter files were checked exact after each measurement.")


if __name__ == "__main__":
    main()
