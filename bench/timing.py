"""Times the module, its pure-Python twin, its Cython and mypyc twins and the
floor of every operation, interleaved in one process, and writes the figures as JSON.

The implementations take turns batch by batch (the order rotates from one
round to the next), so that a slow moment of the machine hits them all alike.
Each batch runs the operation on fresh arguments built before the clock
starts, with the garbage collector paused, as timeit does. The own cost of an
implementation is taken round by round (its batch minus the floor's batch of
the same round), and the medians of those differences are reported.

    python bench/timing.py --cython-dir DIR [--mypyc-dir DIR] --out FILE [--quick]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import sys
import sysconfig
import time

import scenario


def quantiles(values: list[float]) -> dict[str, float]:
    ordered = sorted(values)
    if len(ordered) < 4:
        middle = statistics.median(ordered)
        return {"median": middle, "p25": ordered[0], "p75": ordered[-1]}
    q1, q2, q3 = statistics.quantiles(ordered, n=4)
    return {"median": q2, "p25": q1, "p75": q3}


def time_case(case: scenario.Case, implementations, impls, budget: float, batch_seconds: float,
              min_rounds: int, keep_batches: bool = False) -> dict:
    """Runs the case's implementations round-robin for about `budget`
    seconds; answers per-call times (ns) and, where "floor" is among `impls`,
    own costs for each; with `keep_batches`, every batch's time per call
    too, in the order of the rounds."""
    scenario.install_jwt(implementations, case.jwt)
    runners = {impl: scenario.make_runner(case.bodies[impl], case.env) for impl in impls}
    clock = time.perf_counter_ns

    # Warm up (the interpreter specialises its code after a few runs), then
    # size the batches from the slowest implementation.
    slowest = 0.0
    for impl, run in runners.items():
        for _ in range(3):
            run(case.items(10), clock)
        slowest = max(slowest, run(case.items(50), clock) / 50)
    per_batch = max(1, min(20000, int(batch_seconds * 1e9 / max(slowest, 1.0))))
    rounds = int(budget * 1e9 / (slowest * per_batch * len(runners)))
    rounds = max(min_rounds, min(rounds, 5000))

    times: dict[str, list[float]] = {impl: [] for impl in impls}
    order = list(impls)
    for r in range(rounds):
        shift = r % len(order)
        for impl in order[shift:] + order[:shift]:
            items = case.items(per_batch)
            gc.disable()
            elapsed = runners[impl](items, clock)
            gc.enable()
            times[impl].append(elapsed / per_batch)
            del items

    result = {
        "name": case.name,
        "label": case.label,
        "token_bytes": case.token_bytes,
        "calls_per_batch": per_batch,
        "rounds": rounds,
        "time": {impl: quantiles(values) for impl, values in times.items()},
        "own": {},
    }
    if keep_batches:
        result["batches"] = times
    for impl in impls:
        if impl == "floor" or "floor" not in times:
            continue
        own = [value - floor for value, floor in zip(times[impl], times["floor"])]
        result["own"][impl] = quantiles(own)
    return result


def pin_to_one_cpu() -> None:
    """Keeps the process on one CPU, so that the scheduler does not move it
    between batches."""
    try:
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    except (AttributeError, OSError):
        pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cython-dir", help="folder holding the compiled cython_twin")
    parser.add_argument("--mypyc-dir", help="folder holding the compiled mypyc_twin")
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true", help="a short run, for a first look")
    args = parser.parse_args()

    implementations = scenario.load_implementations(args.cython_dir, args.mypyc_dir)
    problems = scenario.check_equivalence(implementations)
    if problems:
        print("the implementations do not agree:", *problems, sep="\n  ", file=sys.stderr)
        raise SystemExit(1)

    pin_to_one_cpu()
    scale = 0.125 if args.quick else 1.0
    batch = 0.001 if args.quick else 0.002
    min_rounds = 15 if args.quick else 41
    impls = [impl for impl in scenario.IMPLEMENTATIONS if impl in implementations] + ["floor"]

    plan = [
        ("operations", scenario.build_cases(implementations), 4.0),
        ("operations_standin", scenario.build_cases(implementations, standin=True), 1.5),
        ("bind", scenario.bind_cases(implementations), 1.5),
        (
            "sizes_standin",
            scenario.build_cases(implementations, standin=True, sizes=scenario.TOKEN_INFO_SIZES),
            1.0,
        ),
    ]
    results: dict[str, list] = {}
    started = time.monotonic()
    for group, cases, budget in plan:
        results[group] = []
        for case in cases:
            figures = time_case(case, implementations, impls, budget * scale, batch, min_rounds)
            results[group].append(figures)
            module = figures["time"]["module"]["median"] / 1000
            print(
                f"  {case.label:<58} {module:9.2f} µs  "
                f"({figures['rounds']} rounds of {figures['calls_per_batch']} calls)",
                flush=True,
            )
    # What PyJWT itself costs for each size: the floor alone, briefly.
    results["sizes_floor"] = []
    for case in scenario.build_cases(implementations, sizes=scenario.TOKEN_INFO_SIZES):
        figures = time_case(case, implementations, ["floor"], 0.3 * scale, batch, 5)
        results["sizes_floor"].append(figures)
    scenario.install_jwt(implementations, scenario.real_jwt)

    cython_version = None
    if args.cython_dir:
        import Cython  # noqa: PLC0415 - only its version is wanted

        cython_version = Cython.__version__
    mypyc_version = None
    if args.mypyc_dir:
        from mypy.version import __version__ as mypyc_version  # noqa: PLC0415
    output = {
        "python": sys.version.split()[0],
        "implementation": sys.implementation.name,
        "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
        "jwt": scenario.real_jwt.__version__,
        "cython": cython_version,
        "mypyc": mypyc_version,
        "seconds": round(time.monotonic() - started, 1),
        "quick": args.quick,
        "results": results,
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(output, f, indent=1)


if __name__ == "__main__":
    main()
