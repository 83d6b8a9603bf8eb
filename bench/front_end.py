#!/usr/bin/env python3
"""The figures of the zmac front end: reads the hyperfine exports
front_end_NAME.ROUND.json in DIR (the commands "pasmo", "zmac", "vorska"
and, for hello, "vorska-check", the runs of all rounds pooled), checks
that every run ended as it should (vorska with 1, a complete build; the
others with 0) and writes DIR/front_end.md: wall-clock medians of zmac
against pasmo alone (target <= 1.15) and of a build against two pasmo runs
(target <= 1.25), and the processor time (user + system, children
included) of vorska-check --all-pages against 256 pasmo runs (target
<= 1.3).

    python3 bench/front_end.py DIR
"""
import glob
import json
import statistics
import sys

EXPECTED_STATUS = {"pasmo": 0, "zmac": 0, "vorska": 1, "vorska-check": 0}
ZMAC_TARGET = 1.15
BUILD_TARGET = 1.25
CHECK_TARGET = 1.3
CHECK_ASSEMBLIES = 256


def verdict(ratio, target):
    return "met" if ratio <= target else "**missed**"


def main():
    results = sys.argv[1]
    examples = {}
    for path in sorted(glob.glob(f"{results}/front_end_*.*.json")):
        name = path.rsplit("/", 1)[1].split("_", 2)[2].split(".")[0]
        with open(path) as f:
            for run in json.load(f)["results"]:
                command = run["command"]
                wrong = [s for s in run["exit_codes"] if s != EXPECTED_STATUS[command]]
                if wrong:
                    sys.exit(f"{path}: {command} ended with {wrong[0]}, "
                             f"not {EXPECTED_STATUS[command]}")
                pooled = examples.setdefault(name, {}).setdefault(command, {"times": [],
                                                                           "cpu": []})
                pooled["times"].extend(run["times"])
                pooled["cpu"].append(run["user"] + run["system"])
    lines = [
        "Whole processes, hyperfine -N from each example's directory, its ORG set to #0000; "
        "wall-clock medians over the pooled rounds, processor time as the mean of user + "
        "system (children included).",
        "",
        "| example | `sh -c \"pasmo --bin X.a X.bin X.lst\"` | `sh -c \"zmac X.a\"` | ratio "
        "(≤ 1.15) | `vorska X.a` | 2 × pasmo | ratio (≤ 1.25) | runs |",
        "|---|--:|--:|--:|--:|--:|--:|--:|",
    ]
    fastest = [
        "",
        "The fastest run of each, the one least disturbed by other work, and the processor "
        "time (mean user + system):",
        "",
        "| example | pasmo fastest | zmac fastest | ratio | vorska fastest | ratio to 2 × pasmo "
        "| pasmo CPU | zmac CPU | ratio | vorska CPU | ratio to 2 × pasmo |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for name in sorted(examples, key=lambda n: (n != "hello", n)):
        pooled = examples[name]
        pasmo = statistics.median(pooled["pasmo"]["times"])
        zmac = statistics.median(pooled["zmac"]["times"])
        vorska = statistics.median(pooled["vorska"]["times"])
        lines.append(
            f"| {name} | {pasmo * 1e3:.2f} ms | {zmac * 1e3:.2f} ms | {zmac / pasmo:.3f} "
            f"{verdict(zmac / pasmo, ZMAC_TARGET)} | {vorska * 1e3:.2f} ms | "
            f"{2 * pasmo * 1e3:.2f} ms | {vorska / (2 * pasmo):.3f} "
            f"{verdict(vorska / (2 * pasmo), BUILD_TARGET)} | {len(pooled['pasmo']['times'])} |")
        low = {command: min(pooled[command]["times"]) for command in ("pasmo", "zmac", "vorska")}
        cpu = {command: statistics.mean(pooled[command]["cpu"])
               for command in ("pasmo", "zmac", "vorska")}
        fastest.append(
            f"| {name} | {low['pasmo'] * 1e3:.2f} ms | {low['zmac'] * 1e3:.2f} ms | "
            f"{low['zmac'] / low['pasmo']:.3f} | {low['vorska'] * 1e3:.2f} ms | "
            f"{low['vorska'] / (2 * low['pasmo']):.3f} | {cpu['pasmo'] * 1e3:.2f} ms | "
            f"{cpu['zmac'] * 1e3:.2f} ms | {cpu['zmac'] / cpu['pasmo']:.3f} | "
            f"{cpu['vorska'] * 1e3:.2f} ms | {cpu['vorska'] / (2 * cpu['pasmo']):.3f} |")
    lines += fastest
    for name, pooled in sorted(examples.items()):
        if "vorska-check" not in pooled:
            continue
        check = statistics.mean(pooled["vorska-check"]["cpu"])
        pasmo = statistics.mean(pooled["pasmo"]["cpu"])
        floor = CHECK_ASSEMBLIES * pasmo
        wall = statistics.median(pooled["vorska-check"]["times"])
        lines += [
            "",
            f"`vorska-check --all-pages {name}.a`: {check:.3f} s of processor time "
            f"(wall median {wall:.3f} s) against {CHECK_ASSEMBLIES} × {pasmo * 1e3:.2f} ms "
            f"= {floor:.3f} s for the pasmo runs: {check / floor:.3f} "
            f"({verdict(check / floor, CHECK_TARGET)}, target ≤ {CHECK_TARGET}).",
        ]
    with open(f"{results}/front_end.md", "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
