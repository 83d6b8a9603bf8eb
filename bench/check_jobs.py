#!/usr/bin/env python3
"""The figures of vorska-check's parallel pages: reads the hyperfine exports
check_jobs.ROUND.json in DIR (one command per number of jobs, named "J=N",
the runs of all rounds pooled) and
writes DIR/check_jobs.dat (for check_jobs.gp) and DIR/check_jobs.md (the
table against the target: with J <= 8 and J no more than the processors,
wall time <= 1.3 x (the J = 1 time) / J).  The verdict takes the fastest
run of each J, the one least disturbed by other work on the machine; the
medians stand beside it.

    python3 bench/check_jobs.py DIR PROCESSORS
"""
import glob
import json
import statistics
import sys

TARGET_FACTOR = 1.3
TARGET_MAX_JOBS = 8


def main():
    results, processors = sys.argv[1], int(sys.argv[2])
    times = {}
    processor = {}
    for path in sorted(glob.glob(f"{results}/check_jobs.*.json")):
        with open(path) as f:
            for run in json.load(f)["results"]:
                jobs = int(run["command"].split("=", 1)[1])
                times.setdefault(jobs, []).extend(run["times"])
                processor.setdefault(jobs, []).append(run["user"] + run["system"])
    rows = []
    for jobs, runs in sorted(times.items()):
        rows.append((jobs, min(runs), statistics.median(runs), max(runs), len(runs),
                     statistics.mean(processor[jobs])))
    serial = next(fastest for jobs, fastest, *_ in rows if jobs == 1)
    with open(f"{results}/check_jobs.dat", "w") as f:
        f.write("# jobs fastest_s median_s slowest_s target_s ideal_s\n")
        for jobs, fastest, median, slowest, _, _ in rows:
            target = TARGET_FACTOR * serial / jobs
            f.write(f"{jobs} {fastest:.4f} {median:.4f} {slowest:.4f} {target:.4f} "
                    f"{serial / jobs:.4f}\n")
    lines = [
        f"vorska-check --all-pages on monitor.a, {processors} processors; "
        f"hyperfine, {rows[0][4]} runs of each J in rounds",
        "",
        "| J | fastest run | median (slowest) | processor time (mean) | speed-up | "
        "target (1.3 × T1 / J) | verdict |",
        "|---|---|---|---|---|---|---|",
    ]
    for jobs, fastest, median, slowest, _, cpu in rows:
        target = TARGET_FACTOR * serial / jobs
        if jobs == 1:
            verdict = "reference (T1)"
        elif jobs <= min(TARGET_MAX_JOBS, processors):
            verdict = "met" if fastest <= target else "**missed**"
        else:
            verdict = "no target"
        lines.append(f"| {jobs} | {fastest:.2f} s | {median:.2f} s ({slowest:.2f} s) | "
                     f"{cpu:.2f} s | {serial / fastest:.2f} | {target:.2f} s | {verdict} |")
    with open(f"{results}/check_jobs.md", "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
