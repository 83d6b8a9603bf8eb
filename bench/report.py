#!/usr/bin/env python3
"""Turns the raw measurements of bench/run.sh into summary.md and the data
files of the scaling plot.

    report.py RESULTS_DIR
"""
import json
import re
import sys
from pathlib import Path

EXAMPLES = ["hello", "life", "monitor"]
# Whole build against the two assembler commands alone, by example: the
# small ones keep the floor of the two command interpreters the build starts.
BUILD_TARGETS = {"hello": 1.15, "life": 1.10, "monitor": 1.05}
OWN_WORK_TARGET = 1.3
THROUGHPUT_TARGET = 0.5
FLOOR_TARGET = 0.9          # variant writer against its own I/O floor
FLOOR_FROM = 64 * 1024      # ... at every size from this one up
STARTUP_TARGET = 1.2        # a command's start-up against the empty main
COMMANDS = ["vorska", "vorska-examine", "vorska-check"]
MIB = 1024 * 1024


def verdict(ok):
    return "met" if ok else "**missed**"


def size_text(size):
    for unit, factor in (("MiB", MIB), ("KiB", 1024)):
        if size >= factor and size % factor == 0:
            return f"{size // factor} {unit}"
    return f"{size} B"


def whole_builds(results, out):
    out.append("## 1. Whole build against the two assembler commands alone\n")
    out.append("Medians over all runs of one benchmark run (`hyperfine -N`, whole-process "
               "wall-clock times). The four commands take turns in rounds of a few runs each, "
               "and every command is one `sh -c` that changes to its directory first.\n")
    out.append("| example | image | vorska SOURCE.A | zmac 2.a; zmac 1.a | ratio | "
               "target | tool − assembler | process floor | ratio at the floor |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    ratios = {}
    pooled = {name: pooled_medians(results, name) for name in EXAMPLES}
    for name in EXAMPLES:
        runs = pooled[name]
        if not runs:
            continue
        tool = runs["vorska"]
        assembler = runs["assembler"]
        shell = runs["shell"]
        startup = runs["empty main"] - shell
        floor = startup + 2 * shell  # the tool's process and its two command interpreters
        ratio = tool / assembler
        ratios[name] = ratio
        pages = {"hello": "1 page", "life": "8 pages", "monitor": "56 pages"}[name]
        out.append(f"| {name}.a | {pages} | {tool * 1e3:.2f} ms | {assembler * 1e3:.2f} ms | "
                   f"{ratio:.3f} | ≤ {BUILD_TARGETS[name]:.2f}: {verdict(ratio <= BUILD_TARGETS[name])} | "
                   f"{(tool - assembler) * 1e3:.2f} ms | {floor * 1e3:.2f} ms | "
                   f"{(assembler + floor) / assembler:.3f} |")
    out.append("")
    out.append("Process floor: what the tool's path runs beyond the assembler's, one more "
               "process start (empty main − shell alone) and one command interpreter for each "
               "of the two `system` calls (2 × shell alone).\n")
    quiet = results / f"quiet_{EXAMPLES[-1]}.json"
    if quiet.exists():
        runs = {r["command"]: median(r["times"]) for r in json.loads(quiet.read_text())["results"]}
        out.append(f"With the assembler that does nothing but copy in prepared images (a `cp` "
                   f"for each of its two runs, on both sides), {EXAMPLES[-1]}.a: `vorska` {runs['vorska'] * 1e3:.2f} ms, "
                   f"the two assembler commands {runs['assembler'] * 1e3:.2f} ms: the tool adds "
                   f"{(runs['vorska'] - runs['assembler']) * 1e3:.2f} ms, its process floor included.\n")
    out.append("Other medians of the same runs (ms):\n")
    out.append("| example | runs per command | empty main | shell alone |")
    out.append("|---|---|---|---|")
    for name in EXAMPLES:
        runs = pooled[name]
        if runs:
            out.append(f"| {name}.a | {runs['count']} | {runs['empty main'] * 1e3:.2f} | "
                       f"{runs['shell'] * 1e3:.2f} |")
    out.append("")
    return ratios


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def pooled_medians(results, name):
    """Median time of each command over the runs of all rounds of one example."""
    times = {}
    for path in sorted(results.glob(f"build_{name}.*.json")):
        for run in json.loads(path.read_text())["results"]:
            times.setdefault(run["command"], []).extend(run["times"])
    if not times:
        return {}
    medians = {command: median(values) for command, values in times.items()}
    medians["count"] = len(times["vorska"])
    return medians


def linear_fit(points):
    """time = fixed + per_byte * size by least squares of the relative error
    (weights 1 / time^2, so that small sizes count as much as large ones);
    also the largest relative deviation of a point from the line."""
    weights = [1 / (y * y) for _, y in points]
    s = sum(weights)
    sx = sum(w * x for w, (x, _) in zip(weights, points))
    sy = sum(w * y for w, (_, y) in zip(weights, points))
    sxx = sum(w * x * x for w, (x, _) in zip(weights, points))
    sxy = sum(w * x * y for w, (x, y) in zip(weights, points))
    per_byte = (s * sxy - sx * sy) / (s * sxx - sx * sx)
    fixed = (sy - per_byte * sx) / s
    worst = max(abs(y - (fixed + per_byte * x)) / y for x, y in points)
    return fixed, per_byte, worst


def inclusive_counts(path):
    """Inclusive instruction counts by function name from callgrind_annotate."""
    counts = {}
    for line in path.read_text().splitlines():
        match = re.match(r"\s*([\d,]+) \([\d. %]+\)\s+(.*)$", line)
        if match:
            count = int(match.group(1).replace(",", ""))
            counts[match.group(2)] = max(counts.get(match.group(2), 0), count)
    return counts


def function_count(counts, pattern):
    found = [count for name, count in counts.items() if re.search(pattern, name)]
    return max(found) if found else 0


def own_work(results, out):
    tool = int((results / "instructions.vorska").read_text().replace(",", ""))
    base = int((results / "instructions.baseline").read_text().replace(",", ""))
    empty = int((results / "instructions.empty_main").read_text().replace(",", ""))
    image = int((results / "own_image_size").read_text())
    ratio = tool / base
    out.append("## 2. Own work at the largest module (callgrind)\n")
    out.append(f"`vorska monitor.a` with an assembler that does nothing and prepared "
               f"`1.bin`/`2.bin` of {image} bytes, against `bench/vorska_baseline monitor.a` "
               f"in the same state; instructions of the whole process (start-up included, "
               f"the assembler's processes not traced).\n")
    out.append("| program | instructions |")
    out.append("|---|---|")
    out.append(f"| vorska | {tool:,} |")
    out.append(f"| baseline | {base:,} |")
    out.append(f"| empty main | {empty:,} |")
    out.append(f"| **ratio vorska / baseline** | **{ratio:.3f}** (target ≤ 1.3: "
               f"{verdict(ratio <= OWN_WORK_TARGET)}) |")
    out.append("")
    counts = inclusive_counts(results / "callgrind.vorska.txt")
    base_counts = inclusive_counts(results / "callgrind.baseline.txt")
    stages = [
        ("origin variants (`write_origin_variants`)", r"write_origin_variants\(char const\*, std::span"),
        ("relocation image (`build_relocation_image`)", r"vorska::build_relocation_image\(char const\*, char const\*, char const\*\)"),
        ("zero-run packer (`pack_zero_runs`)", r"vorska::pack_zero_runs\(char const\*, long\)"),
        ("assembler runs (`run_assembler`, in the tool's process)", r"vorska::run_assembler\("),
        ("source check (`is_work_or_module_file`)", r"vorska::is_work_or_module_file\("),
        ("removing work files", r"vorska::remove_files\("),
    ]
    main_count = function_count(counts, r":main ")
    base_main = function_count(base_counts, r":main ")
    out.append("Where the instructions go (inclusive counts from `callgrind_annotate --inclusive=yes`):\n")
    out.append("| part | vorska | baseline |")
    out.append("|---|---|---|")
    out.append(f"| start-up and exit (outside `main`) | {tool - main_count:,} | {base - base_main:,} |")
    out.append(f"| `main` | {main_count:,} | {base_main:,} |")
    for label, pattern in stages:
        out.append(f"| &nbsp;&nbsp;{label} | {function_count(counts, pattern):,} | |")
    out.append("")
    return ratio


def load_scaling(results):
    data = json.loads((results / "scaling.json").read_text())
    medians = {}
    complexity = {}
    paired = {}
    for entry in data["benchmarks"]:
        name = entry["name"]
        parts = name.split("/")
        if entry.get("aggregate_name") == "median":
            family = parts[0]
            size = int(parts[1]) if len(parts) > 2 and parts[1].isdigit() else 0
            seconds = entry["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
            medians[(family, size)] = seconds
            if "floor_share" in entry:
                paired[size] = entry["floor_share"]
        elif name.endswith("_RMS"):
            complexity.setdefault(parts[0], {})["rms"] = entry["rms"]
        elif name.endswith("_BigO"):
            complexity.setdefault(parts[0], {})["coefficient"] = entry["real_coefficient"]
    return medians, complexity, paired


def load_memory(results):
    memory = {}
    for line in (results / "memory.tsv").read_text().splitlines():
        kind, size, kib = line.split("\t")
        memory[(kind, int(size))] = int(kib)
    return memory


def scaling(results, out):
    medians, complexity, paired = load_scaling(results)
    memory = load_memory(results)
    cp_start = medians[("cp_empty", 0)]
    out.append("## 3. Scaling against cp\n")
    out.append("Google Benchmark, median of 5 repetitions taken in random order among the other "
               "benchmarks' (`--benchmark_enable_random_interleaving`), wall-clock time per call, every "
               "output file removed before each call (outside the timing). The stages run in "
               "the benchmark's process; `cp` of the same input file is a process of its own, "
               f"so its time includes its start-up ({cp_start * 1e3:.3f} ms for an empty file). "
               "The target is judged against cp as a process, as a user runs it; \"cp net\" "
               "is cp's throughput with its start-up taken off, shown where the copy itself "
               "takes longer than the start-up. \"I/O floor\" is the stage's own file traffic done in the same "
               "process with 64 KiB reads and writes and no work on the bytes (the source read "
               "once and written to 1.a and 2.a; 1.bin copied to the module file while 2.bin is "
               "read). Peak memory: maximum resident size of `bench/vorska_stage` (one stage as "
               "a process) and of `cp`, by `/usr/bin/time -f %M`.\n")
    ok_all = True
    missed = []
    floor_missed = []
    plot_rows = []
    for family, floor_family, cp_family, label, mem_kind, cp_mem in (
            ("origin_variants", "two_copies", "cp_source",
             "Variant writer (`write_origin_variants`), source of SIZE bytes", "variants", "cp_source"),
            ("relocation_image", "image_copy", "cp_image",
             "Relocation writer (`build_relocation_image`), images of SIZE bytes", "relocation", "cp_image")):
        sizes = sorted(size for (name, size) in medians if name == family)
        out.append(f"### {label}\n")
        out.append("| size | stage | ns/byte | I/O floor | stage / floor | cp (process) | cp net | "
                   "stage / cp | peak memory | cp peak memory |")
        out.append("|---|---|---|---|---|---|---|---|---|---|")
        for size in sizes:
            stage = medians[(family, size)]
            floor = medians[(floor_family, size)]
            floor_mbs = size / floor / 1e6
            cp = medians[(cp_family, size)]
            net = cp - cp_start
            stage_mbs = size / stage / 1e6
            cp_mbs = size / cp / 1e6
            judged = net > cp_start
            net_mbs = size / net / 1e6 if net > 0 else float("inf")
            share = stage_mbs / cp_mbs
            if share < THROUGHPUT_TARGET:
                ok_all = False
                missed.append(f"{label.split(' (')[0].lower()} at {size_text(size)}")
            share_text = f"{share:.2f}" if share >= THROUGHPUT_TARGET else f"**{share:.2f}**"
            net_share = f" ({stage_mbs / net_mbs:.2f} of cp net)" if judged else ""
            net_text = f"{net_mbs:,.0f} MB/s" if judged else "–"
            out.append(f"| {size_text(size)} | {stage_mbs:,.0f} MB/s | {stage / size * 1e9:.2f} | "
                       f"{floor_mbs:,.0f} MB/s | {stage_mbs / floor_mbs:.2f} | "
                       f"{cp_mbs:,.0f} MB/s | {net_text} | {share_text}{net_share} | "
                       f"{memory.get((mem_kind, size), 0):,} KiB | {memory.get((cp_mem, size), 0):,} KiB |")
            plot_rows.append((family, size, stage_mbs, cp_mbs, net_mbs if judged else None,
                              memory.get((mem_kind, size), 0), floor_mbs))
        fit = complexity.get(family, {})
        mems = [memory[(mem_kind, s)] for s in sizes if (mem_kind, s) in memory]
        out.append("")
        largest = sizes[-1]
        floor_share = (largest / medians[(floor_family, largest)]) / (largest / medians[(cp_family, largest)])
        out.append(f"At {size_text(largest)} the I/O floor itself reaches {floor_share:.2f} of cp's "
                   f"throughput.\n")
        fixed, per_byte, worst = linear_fit([(size, medians[(family, size)]) for size in sizes])
        out.append(f"Linear growth: the line time = {fixed * 1e6:.1f} µs + "
                   f"{per_byte * 1e9:.2f} ns × size (least squares of the relative error) fits every "
                   f"size within {worst * 100:.0f} % "
                   f"(Google Benchmark's `Complexity(oN)`, a line through zero: "
                   f"{fit.get('coefficient', 0):.3g} ns per byte, RMS {fit.get('rms', 0) * 100:.0f} %). "
                   f"Peak memory from {size_text(sizes[0])} to {size_text(sizes[-1])}: "
                   f"{min(mems):,} to {max(mems):,} KiB.\n")
    out.append(f"Target (at least half of the throughput of cp, run as a process, at every size): "
               f"{verdict(ok_all)}" + (f"; below half at: {', '.join(missed)}" if missed else "") + ".\n")
    out.append("### Variant writer against its I/O floor, in turn\n")
    out.append("`variants_against_floor`: the writer and the floor called one after the other on "
               "the same source, each call timed apart, so that both meet the same load; the "
               "floor's summed time over the writer's, median over the repetitions. The "
               "target is judged on these figures; the columns \"stage / floor\" above come from "
               "separate runs and carry the machine's changes of load between them.\n")
    out.append(f"| size | writer | floor / writer | target ≥ {FLOOR_TARGET} |")
    out.append("|---|---|---|---|")
    for size in sorted(paired):
        share = paired[size]
        if size >= FLOOR_FROM and share < FLOOR_TARGET:
            floor_missed.append(f"{size_text(size)} ({share:.2f})")
        writer = medians.get(("variants_against_floor", size), 0)
        out.append(f"| {size_text(size)} | {size / writer / 1e6:,.0f} MB/s | {share:.2f} | "
                   f"{verdict(share >= FLOOR_TARGET)} |")
    out.append("")
    out.append(f"Target (the variant writer at least {FLOOR_TARGET} of its I/O floor at every size "
               f"from {size_text(FLOOR_FROM)} up): {verdict(paired and not floor_missed)}"
               + (f"; below at: {', '.join(floor_missed)}" if floor_missed else "") + ".\n")
    with open(results / "scaling.dat", "w") as dat:
        for family in ("origin_variants", "relocation_image"):
            dat.write(f"# {family}: size MB/s cp_MB/s cp_net_MB/s peak_KiB floor_MB/s\n")
            for row in plot_rows:
                if row[0] == family:
                    net = f"{row[4]:.3f}" if row[4] is not None else "NaN"
                    dat.write(f"{row[1]} {row[2]:.3f} {row[3]:.3f} {net} {row[5]} {row[6]:.3f}\n")
            dat.write("\n\n")
    return ok_all


def build_memory(results, out):
    out.append("## 4. Peak memory of a whole build\n")
    out.append("`/usr/bin/time -f %M` (maximum resident size of the process and of the children "
               "it waited for): the whole build with the real assembler, and the tool alone with "
               "the assembler that does nothing.\n")
    out.append("| run | example | peak memory |")
    out.append("|---|---|---|")
    for line in (results / "build_memory.tsv").read_text().splitlines():
        kind, name, kib = line.split("\t")
        out.append(f"| {kind} | {name} | {int(kib):,} KiB |")
    out.append("")


def startup(results, out):
    out.append("## 5. Start-up of the commands\n")
    out.append("Each command run without arguments (it prints its usage and ends) against "
               "`vorska_empty_main`, `int main() { return 0; }` of the same build linked as the "
               "commands are, and the same empty main linked dynamically with the shared C++ "
               "runtime; `hyperfine -N`, the five programs taking turns in rounds, medians over "
               "all runs.\n")
    times = {}
    for path in sorted(results.glob("startup.*.json")):
        for run in json.loads(path.read_text())["results"]:
            times.setdefault(run["command"], []).extend(run["times"])
    if not times:
        return
    empty = median(times["empty main"])
    out.append(f"| program | runs | median | against the empty main | target ≤ {STARTUP_TARGET} |")
    out.append("|---|---|---|---|---|")
    for name in ["empty main"] + COMMANDS + ["dynamic empty main"]:
        value = median(times[name])
        judged = verdict(value / empty <= STARTUP_TARGET) if name in COMMANDS else ""
        out.append(f"| {name} | {len(times[name])} | {value * 1e3:.3f} ms | {value / empty:.2f} | "
                   f"{judged} |")
    out.append("")


def main():
    results = Path(sys.argv[1])
    out = ["# Benchmark results\n"]
    out.append("Machine:\n")
    out.append("```")
    out.append((results / "machine.txt").read_text().rstrip())
    out.append("```\n")
    whole_builds(results, out)
    own_work(results, out)
    scaling(results, out)
    build_memory(results, out)
    startup(results, out)
    (results / "summary.md").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
