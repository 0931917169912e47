"""Operations per second on 1, 2, 4 and 8 threads of one process: the module
against its pure-Python twin, with PyJWT and with `jwt` made instant (the
stand-in of bench/scenario.py). On a free-threaded CPython every thread runs
at once, and the rate on N threads should come near N times the rate on one;
with the GIL it stays near the one-thread rate.

Each thread runs the case's loop (scenario.make_runner) over its own
arguments, all threads sharing the deployment classes, the `jwt` and the user
store, as a web server's threads would. A measurement starts when every
thread has been released together and ends when the last has finished; the
best of --rounds is kept. The garbage collector is off while measuring, as in
bench/timing.py.

    python bench/scaling.py [--seconds S] [--rounds N] [--json FILE]

prints a table per `jwt`, with the scaling (the rate on the most threads over
the rate on one), the interpreter, whether the GIL is on, the processors and
the load average before and after.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import sysconfig
import threading
import time

import scenario

THREADS = (1, 2, 4, 8)


def rate(run, case, threads: int, calls: int) -> float:
    """Calls per second of `threads` threads each making `calls` calls."""
    items = [case.items(calls) for _ in range(threads)]
    release = threading.Barrier(threads + 1)

    def work(mine):
        release.wait(60)
        run(mine, time.perf_counter_ns)

    workers = [threading.Thread(target=work, args=(mine,)) for mine in items]
    for worker in workers:
        worker.start()
    gc.disable()
    try:
        release.wait(60)
        start = time.perf_counter()
        for worker in workers:
            worker.join(600)
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    if any(worker.is_alive() for worker in workers):
        raise SystemExit("a measuring thread did not finish")
    return threads * calls / elapsed


def measure(case, implementations, seconds: float, rounds: int) -> dict:
    scenario.install_jwt(implementations, case.jwt)
    figures = {}
    for impl in implementations:
        run = scenario.make_runner(case.bodies[impl], case.env)
        # Warm up, and size the calls so that one thread takes `seconds`.
        run(case.items(200), time.perf_counter_ns)
        per_call = run(case.items(2000), time.perf_counter_ns) / 2000 / 1e9
        calls = max(200, int(seconds / per_call))
        figures[impl] = {
            threads: max(rate(run, case, threads, calls) for _ in range(rounds)) for threads in THREADS
        }
    return figures


def table(results: dict, jwt_label: str) -> str:
    head = "| operation | implementation | " + " | ".join(f"{t} thread{'s' * (t > 1)}" for t in THREADS)
    head += f" | {THREADS[-1]} / 1 |"
    lines = [f"`jwt`: {jwt_label}, calls per second", "", head, "|" + "---|" * (len(THREADS) + 3)]
    for name, figures in results.items():
        for impl, rates in figures.items():
            cells = " | ".join(f"{rates[t]:,.0f}" for t in THREADS)
            lines.append(f"| {name} | {impl} | {cells} | {rates[THREADS[-1]] / rates[1]:.2f} |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=0.3, help="one thread's time per measurement")
    parser.add_argument("--rounds", type=int, default=3, help="measurements per figure (the best is kept)")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()

    implementations = scenario.load_implementations(None)
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    load_before = os.getloadavg()
    print(
        f"CPython {sys.version.split()[0]}"
        f"{' free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}, GIL {'on' if gil else 'off'},"
        f" {os.cpu_count()} processors ({len(os.sched_getaffinity(0))} usable),"
        f" load average {load_before[0]:.1f}",
        flush=True,
    )
    problems = scenario.check_equivalence(implementations)
    if problems:
        raise SystemExit("the implementations disagree:\n" + "\n".join(problems))

    everything = {}
    for standin, label in ((False, "PyJWT"), (True, "made instant")):
        results = {}
        for case in scenario.build_cases(implementations, standin=standin):
            results[case.label] = measure(case, implementations, options.seconds, options.rounds)
            print(f"  measured {case.label} ({label})", file=sys.stderr, flush=True)
        print()
        print(table(results, label), flush=True)
        everything[label] = results
    load_after = os.getloadavg()
    print(f"\nload average after: {load_after[0]:.1f}")
    if options.json:
        with open(options.json, "w") as out:
            json.dump(
                {"python": sys.version, "gil": gil, "usable_cpus": len(os.sched_getaffinity(0)),
                 "load": [load_before, load_after], "figures": everything},
                out,
                indent=1,
            )


if __name__ == "__main__":
    main()
