#!/usr/bin/env python3
"""Interrupts vorska and vorska-check -j 8 at random moments and counts what is left.

    bench/interruptions.py [--runs N] [--build DIR] [--tools DIR]

For each command (vorska on examples/monitor, vorska-check -j 8 on
examples/life) and each signal (SIGTERM, SIGINT, SIGKILL) it runs the
command in a directory of its own and sends the signal at a moment drawn
evenly from the length of a whole run, measured first, until N signals
(200) have come while the command ran (at most 4 N runs; a signal that comes
after the end is counted apart); then it counts:

- files left: names in the directory besides the source and the module;
- assemblers left: processes whose current directory is the run's, right
  after the interrupted process has ended;
- modules lost or wrong: the module is neither the earlier one (hello's,
  put there before each run) nor the source's own, packed, byte for byte;
  the source's own unpacked module (a SIGKILL between the module's write and
  its packing) is counted apart, as a whole module that is not yet packed;
- next runs wrong: a run right after (once the directory is free) that does
  not end as a run alone does (status and output, the module for vorska).

Leftovers of SIGKILL are removed after they are counted, so that each run
starts alike.  The six series run side by side.  Not part of the test suite.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGINT": signal.SIGINT, "SIGKILL": signal.SIGKILL}
FREE_DEADLINE = 30.0  # seconds a killed run's assemblers may take to end


def processes_in(directory):
    """The process ids whose current directory is `directory`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/cwd") == directory:
                found.append(int(entry))
        except OSError:
            pass
    return found


def run(words, directory, env):
    done = subprocess.run(words, cwd=directory, env=env, capture_output=True)
    return done.returncode, done.stdout


def series(command, signame, runs, build, tools, seed):
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix=f"vorska-interrupt-{command}-{signame}-")
    env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"])
    if command == "vorska":
        name = "monitor"
        words = [os.path.join(build, "vorska"), "monitor.a"]
    else:
        name = "life"
        words = [os.path.join(build, "vorska-check"), "-j", "8", "life.a"]
    source = f"{name}.a"
    module = f"{name}.dll"
    shutil.copy(os.path.join(TOP, "examples", name, source), work)
    # The earlier module: another program's, so that a module of this build
    # and the earlier one can be told apart.
    hello_dir = tempfile.mkdtemp(prefix="vorska-interrupt-hello-")
    shutil.copy(os.path.join(TOP, "examples", "hello", "hello.a"), hello_dir)
    run([os.path.join(build, "vorska"), "hello.a"], hello_dir, env)
    earlier = open(os.path.join(hello_dir, "hello.dll"), "rb").read()
    shutil.rmtree(hello_dir)

    reference_status, reference_output = run(words, work, env)
    reference_module = None
    unpacked_module = None
    if command == "vorska":
        reference_module = open(os.path.join(work, module), "rb").read()
        run(words + ["0"], work, env)
        unpacked_module = open(os.path.join(work, module), "rb").read()
    started = time.monotonic()
    run(words, work, env)
    whole = time.monotonic() - started
    keep = {source, module}
    counts = dict(runs=0, by_signal=0, exited=0, files_left=0, runs_with_files=0,
                  assemblers_left=0, runs_with_assemblers=0, modules_lost_or_wrong=0, unpacked=0,
                  next_wrong=0, leftover_names=set())
    for _ in range(4 * runs):
        if counts["by_signal"] >= runs:
            break
        if command == "vorska":
            with open(os.path.join(work, module), "wb") as out:
                out.write(earlier)
        process = subprocess.Popen(words, cwd=work, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, whole))
        process.send_signal(SIGNALS[signame])
        status = process.wait()
        counts["runs"] += 1
        if status == -SIGNALS[signame]:
            counts["by_signal"] += 1
        elif status in (0, 1) and process.returncode is not None:
            counts["exited"] += 1  # ended before the signal came, or after it
        left_running = processes_in(work)
        counts["assemblers_left"] += len(left_running)
        counts["runs_with_assemblers"] += 1 if left_running else 0
        deadline = time.monotonic() + FREE_DEADLINE
        while processes_in(work) and time.monotonic() < deadline:
            time.sleep(0.01)
        left = sorted(set(os.listdir(work)) - keep)
        counts["files_left"] += len(left)
        counts["runs_with_files"] += 1 if left else 0
        for leftover in left:
            counts["leftover_names"].add(leftover if not leftover.startswith("vorska-check-")
                                         else "vorska-check-TAG" + leftover[21:])
            path = os.path.join(work, leftover)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        if command == "vorska":
            try:
                now = open(os.path.join(work, module), "rb").read()
            except OSError:
                now = None
            if now == unpacked_module:
                counts["unpacked"] += 1
            elif now not in (earlier, reference_module):
                counts["modules_lost_or_wrong"] += 1
        status, output = run(words, work, env)
        wrong = status != reference_status or output != reference_output
        if command == "vorska":
            wrong = wrong or open(os.path.join(work, module), "rb").read() != reference_module
        counts["next_wrong"] += 1 if wrong else 0
    shutil.rmtree(work)
    counts["whole_run_ms"] = round(whole * 1000)
    return command, signame, counts


def main():
    # Started in the background by a shell without job control, this
    # process (and so each command it starts) would ignore SIGINT and SIGQUIT.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--tools", default=os.path.join(TOP, "build", "tools"),
                        help="the directory of the zmac front end")
    parser.add_argument("--signals", default=",".join(SIGNALS),
                        help="the signals, by name, separated by commas")
    arguments = parser.parse_args()
    jobs = [(command, signame) for command in ("vorska", "vorska-check")
            for signame in arguments.signals.split(",")]
    with ThreadPoolExecutor(len(jobs)) as pool:
        results = list(pool.map(lambda job: series(job[0], job[1], arguments.runs,
                                                   arguments.build, arguments.tools,
                                                   hash(job) & 0xFFFF), jobs))
    print("| Command | Signal | Runs | Ended by it | Files left (runs) | Processes left (runs) "
          "| Modules lost or wrong | Left unpacked | Next runs wrong | Whole run |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for command, signame, c in results:
        name = "vorska monitor.a" if command == "vorska" else "vorska-check -j 8 life.a"
        module = str(c["modules_lost_or_wrong"]) if command == "vorska" else "n/a"
        unpacked = str(c["unpacked"]) if command == "vorska" else "n/a"
        print(f"| `{name}` | {signame} | {c['runs']} | {c['by_signal']} | {c['files_left']} "
              f"({c['runs_with_files']}) | {c['assemblers_left']} ({c['runs_with_assemblers']}) "
              f"| {module} | {unpacked} | {c['next_wrong']} | {c['whole_run_ms']} ms |")
    for command, signame, c in results:
        if c["leftover_names"]:
            print(f"{command} {signame} left: {', '.join(sorted(c['leftover_names']))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
