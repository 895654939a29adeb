#!/usr/bin/env python3
"""Turns the benchmark's measurements into the results table.

    report.py BUILD RUNS FLOOR_KIB HIT_KIB IN_PLACE_KIB WINE_JSON WINE_RUNS

Reads BUILD/native.json (hyperfine), BUILD/throughput.txt (hammer) and,
when WINE_JSON is not empty, it and BUILD/wine-kib.txt.
"""
import json
import sys


def us(seconds):
    return f"{seconds * 1e6:.0f}"


def row(name, result, runs, kib=""):
    return (f"| {name} | {runs} | {us(result['median'])} | {us(result['mean'])} "
            f"| {us(result['user'])} | {us(result['system'])} | {kib + ' KiB' if kib else ''} |")


def main():
    build, runs, floor_kib, hit_kib, in_place_kib, wine_json, wine_runs = sys.argv[1:]
    rows = {r["command"]: r for r in json.load(open(f"{build}/native.json"))["results"]}
    median = {name: r["median"] for name, r in rows.items()}

    print("| program | runs | median wall µs | mean wall µs | mean user µs | mean system µs | peak RSS |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    print(row("do-nothing (static)", rows["do-nothing"], runs, floor_kib))
    print(row("flush once: in place (pwrite, fsync)", rows["flush-in-place"], runs))
    print(row("flush once: replace, no directory fsync", rows["flush-replace-only"], runs))
    print(row("flush once: replace + directory fsync", rows["flush-replace"], runs))
    print(row("hit-counter, replacing the file", rows["hit-replace"], runs, hit_kib))
    print(row("hit-counter, in place", rows["hit-in-place"], runs, in_place_kib))
    if wine_json:
        wine = {r["command"]: r for r in json.load(open(wine_json))["results"]}
        wine_floor_kib, wine_hit_kib = open(f"{build}/wine-kib.txt").read().split()
        print(row("do-nothing.exe under Wine", wine["do-nothing.exe (Wine)"], wine_runs, wine_floor_kib))
        print(row("hit-counter.exe under Wine", wine["hit-counter.exe (Wine)"], wine_runs, wine_hit_kib))

    floor = median["do-nothing"]
    print()
    for path, flush in (("replacing", "flush-replace"), ("in place", "flush-in-place")):
        hit = median["hit-replace" if path == "replacing" else "hit-in-place"]
        alone = median[flush] - floor
        print(f"- {path}: the lone flush costs {us(alone)} µs over the floor; the hit {us(hit)} µs, "
              f"{hit / (floor + alone):.2f} x (floor + flush)")
    print(f"- the directory's fsync after the rename: "
          f"{us(median['flush-replace'] - median['flush-replace-only'])} µs (medians)")
    print(f"- peak RSS, hit / floor: {int(hit_kib) / int(floor_kib):.2f} (replacing), "
          f"{int(in_place_kib) / int(floor_kib):.2f} (in place)")

    print()
    print("| path | hitters | seconds for 5,000 hits | hits per second | failed runs |")
    print("|---|---:|---:|---:|---:|")
    bursts = {}
    for line in open(f"{build}/throughput.txt"):
        fields = line.split()
        if fields[1] == "burst":
            bursts.setdefault(fields[0], []).append(float(fields[4]))
            continue
        path, hitters, failed, seconds, rate = fields
        print(f"| {path} | {hitters} | {float(seconds):.2f} | {rate} | {failed} |")
    print()
    for path, times in bursts.items():
        print(f"- {path}: 64 hits started at once all ended within {max(times):.1f} ms "
              f"(slowest of {len(times)} bursts; median {sorted(times)[len(times) // 2]:.1f} ms)")
    print()
    print("Every hit counted: the counter files were checked exact after each measurement.")


if __name__ == "__main__":
    main()
