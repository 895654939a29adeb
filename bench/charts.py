#!/usr/bin/python3
"""The benchmark's charts, drawn from the medians that the report scripts
write beside results.md:

    /usr/bin/python3 bench/charts.py DIR [CHART...]

CHART is one of
    fcgi      DIR/bench-fcgi.tsv (bench/fcgi_report.py): pages/s through
              nginx against connections, a line per page;
    per-hit   DIR/bench-per-hit.tsv (bench/report.py): hits/s against
              concurrent hitters, a line per program and set-up;
both unless named, each drawn to DIR/bench-CHART.svg. The same medians give
the same bytes: one font (matplotlib's DejaVu Sans, its glyphs drawn as
paths, so no viewer's fonts change it), fixed element ids and no date.

Debian's python3-matplotlib draws them, hence Debian's interpreter.
"""
import csv
import sys

import matplotlib

matplotlib.use("svg")
from matplotlib import font_manager, pyplot  # noqa: E402 (after the backend is chosen)
from matplotlib.ticker import FuncFormatter, NullFormatter  # noqa: E402

FONT = "DejaVu Sans"

# A line: (name in the medians file, legend label, style). The counter's own
# lines are the heavy ones; what it is measured against is dashed.
OURS = dict(linewidth=2.6, linestyle="-")
REFERENCE = dict(linewidth=1.4, linestyle="--")
PEER = dict(linewidth=1.4, linestyle="-")

CHARTS = {
    "fcgi": dict(
        name="page", x="connections", y="pages_per_second", x_label="connections (wrk)",
        y_label="pages per second (median of the rounds)",
        title="The FastCGI page through nginx",
        lines=[
            ("static", "static file, same bytes", REFERENCE),
            ("fixed", "hit-counter-fcgi's loop, fixed fragment", REFERENCE),
            ("fixed-flush", "the same loop, a flush a batch, no count", REFERENCE),
            ("libfcgi", "libfcgi responder, fixed fragment", REFERENCE),
            ("fcgi", "hit-counter-fcgi, counting in place", OURS),
            ("svg", "hit-counter-fcgi, the SVG image", dict(OURS, linewidth=2.0)),
            ("cgi", "hit-counter-cgi under fcgiwrap", PEER),
            ("php-file", "PHP-FPM, flock + rewrite of a file", PEER),
            ("php-fsync", "PHP-FPM, the same with fsync", PEER),
            ("php-redis", "PHP-FPM + Redis INCR, default persistence", PEER),
            ("php-aof", "PHP-FPM + Redis INCR, appendfsync always", PEER),
        ]),
    "per-hit": dict(
        name="program", x="hitters", y="hits_per_second", x_label="concurrent hitters",
        y_label="hits per second (median of the rounds)",
        title="Throughput: a run for every hit, as the web server's account",
        lines=[
            ("floor", "floor: exit(0), static", REFERENCE),
            ("flush", "the in-place flush alone", REFERENCE),
            ("least", "the least locked hit", REFERENCE),
            ("in-place", "hit-counter, in place", OURS),
            ("replace", "hit-counter, replacing the file", dict(OURS, linewidth=2.0)),
            ("perl", "Perl counter", PEER),
            ("python", "Python counter", PEER),
            ("php", "PHP counter", PEER),
            ("sh", "shell counter", PEER),
        ]),
}
MARKERS = "osD^vP*Xhd"


def fail(message):
    sys.exit(f"charts: {message}")


def read_medians(path, chart):
    """{(line name, x): y} from a medians file, every line of the chart at
    every x that the file holds."""
    points = {}
    for number, row in enumerate(open_rows(path), 2):
        try:
            points[(row[chart["name"]], int(row[chart["x"]]))] = float(row[chart["y"]])
        except (KeyError, TypeError, ValueError):
            fail(f"{path}, line {number}: not a {chart['name']}'s {chart['y']} at some {chart['x']}")
    known = {name for name, _, _ in chart["lines"]}
    unknown = sorted({name for name, _ in points} - known)
    if unknown:
        fail(f"{path}: no line is drawn for {', '.join(unknown)}")
    xs = sorted({x for _, x in points})
    if not xs:
        fail(f"{path} holds no median")
    missing = [f"{name} at {x} {chart['x']}" for name, _, _ in chart["lines"] for x in xs
               if (name, x) not in points]
    if missing:
        fail(f"{path} has no median of {', '.join(missing)}")
    return points, xs


def open_rows(path):
    try:
        with open(path, newline="") as f:
            return list(csv.DictReader(f, delimiter="\t"))
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")


def draw(chart, points, xs, path):
    figure, axes = pyplot.subplots(figsize=(9, 5))
    for (name, label, style), marker in zip(chart["lines"], MARKERS):
        axes.plot(xs, [points[(name, x)] for x in xs], marker=marker, label=label, **style)
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(xs)
    axes.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    axes.xaxis.set_minor_formatter(NullFormatter())
    axes.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    axes.grid(True, which="major", alpha=0.4)
    axes.grid(True, which="minor", axis="y", alpha=0.15)
    axes.set_xlabel(chart["x_label"])
    axes.set_ylabel(chart["y_label"])
    axes.set_title(chart["title"])
    axes.legend(loc="upper left", bbox_to_anchor=(1.02, 1), frameon=False)
    figure.savefig(path, bbox_inches="tight", metadata={"Date": None})
    pyplot.close(figure)


def main():
    if len(sys.argv) < 2:
        fail("usage: charts.py DIR [fcgi|per-hit]...")
    directory, names = sys.argv[1], sys.argv[2:] or list(CHARTS)
    for name in names:
        if name not in CHARTS:
            fail(f"no chart {name!r} (one of {', '.join(CHARTS)})")
    # The same font wherever it is drawn, and ids that do not change from
    # one drawing to the next.
    try:
        font_manager.findfont(font_manager.FontProperties(family=FONT), fallback_to_default=False)
    except ValueError:
        fail(f"matplotlib finds no {FONT}")
    matplotlib.rcParams.update({"font.family": FONT, "svg.fonttype": "path",
                                "svg.hashsalt": "hit-counter-bench"})
    for name in names:
        chart = CHARTS[name]
        points, xs = read_medians(f"{directory}/bench-{name}.tsv", chart)
        draw(chart, points, xs, f"{directory}/bench-{name}.svg")


if __name__ == "__main__":
    main()
