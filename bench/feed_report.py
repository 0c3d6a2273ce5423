#!/usr/bin/env python3
"""Reads feed_bench's JSON output and prints each figure beside its reference, with the ratio.

    feed_report.py RESULTS.json [--min-ratio 0.5] [--check]

With repetitions, each figure is the best repetition (the machine is shared: the best is the
one least disturbed); the ratio of the medians is printed beside it. Exits 1 when a feed-path
ratio is below --min-ratio, or when build_cue's time per order at the largest size is more
than 1.5 times that at the smallest (growth worse than linear). --check prints the figures
without judging them (runs too short to mean anything).
"""
import argparse
import json
import sys


def figures(results):
    """Per benchmark: the repetition with the best time (the least disturbed by other load on
    the machine) and the median repetition."""
    runs = {}
    for b in results["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit(f"feed_report: {b['name']} failed: {b.get('error_message')}")
        if b.get("run_type", "iteration") == "iteration":
            runs.setdefault(b["run_name"], []).append(b)
    best = {}
    median = {}
    for name, reps in runs.items():
        reps.sort(key=lambda b: b["real_time"])
        best[name] = reps[0]
        median[name] = reps[len(reps) // 2]
    return best, median


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--min-ratio", type=float, default=0.5)
    parser.add_argument("--max-growth", type=float, default=1.5)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    with open(args.results) as f:
        data, median = figures(json.load(f))

    ok = True
    print("feed path per event (bytes of the JSON document per second; reference: Boost.JSON parse alone)")
    for size in sorted({int(n.split("/")[1]) for n in data if n.startswith("BM_FeedPath/")}):
        feed = data[f"BM_FeedPath/{size}"]
        ref = data[f"BM_JsonParseReference/{size}"]
        ratio = feed["bytes_per_second"] / ref["bytes_per_second"]
        median_ratio = (median[f"BM_FeedPath/{size}"]["bytes_per_second"]
                        / median[f"BM_JsonParseReference/{size}"]["bytes_per_second"])
        verdict = "ok" if ratio >= args.min_ratio else f"MISSED (target {args.min_ratio}x)"
        if args.check:
            verdict = "(not judged)"
        print(f"  {size:>5} orders: velmora {feed['bytes_per_second'] / 1e6:8.1f} MB/s "
              f"({feed['real_time']:.1f} {feed['time_unit']}/event)  reference {ref['bytes_per_second'] / 1e6:8.1f} MB/s "
              f"({ref['real_time']:.1f} {ref['time_unit']})  ratio {ratio:.2f}x (medians {median_ratio:.2f}x)  {verdict}")
        ok &= ratio >= args.min_ratio

    cue = sorted((int(n.split("/")[1]), b) for n, b in data.items()
                 if n.startswith("BM_BuildCue/") and n.split("/")[1].isdigit())
    if cue:
        print("build_cue time per order (linear growth keeps it flat)")
        for size, b in cue:
            print(f"  {size:>6} orders: {b['per_order'] * 1e9:7.1f} ns/order  ({b['real_time']:.1f} {b['time_unit']} in all)")
        growth = cue[-1][1]["per_order"] / cue[0][1]["per_order"]
        verdict = "ok" if growth <= args.max_growth else f"MISSED (more than {args.max_growth}x)"
        if args.check:
            verdict = "(not judged)"
        print(f"  per-order time at {cue[-1][0]} vs {cue[0][0]} orders: {growth:.2f}x  {verdict}")
        ok &= growth <= args.max_growth
    return 0 if ok or args.check else 1


if __name__ == "__main__":
    sys.exit(main())
