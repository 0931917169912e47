"""Calls each of the module's operations a million times and reports its
memory before and after: the peak resident size (resource.getrusage), the
current resident size and the interpreter's count of allocated blocks.

A reference that the module forgot to release shows as growth in all three.
The million calls run with the `jwt` stand-in of scenario.py (with PyJWT a
million calls of every operation would take many minutes); a shorter run
with the real PyJWT follows, so that its objects pass through the module
too. The garbage collector stays on, as in an application.

    python bench/memory.py --out FILE [--quick]
"""

from __future__ import annotations

import argparse
import gc
import json
import resource
import sys
import time

import scenario

CHUNK = 10_000
# What counts as growth. A reference kept by mistake leaks an object per call:
# tens of megabytes and a million blocks over a million calls. The peak may
# still rise once by a few hundred KiB while the allocator settles, and a few
# blocks come and go with the interpreter's caches.
TOLERANCE_KIB = 2048


def blocks_tolerance(calls: int) -> int:
    return max(100, calls // 4)


def resident_kib() -> int:
    with open("/proc/self/statm", encoding="ascii") as f:
        pages = int(f.read().split()[1])
    return pages * resource.getpagesize() // 1024


def snapshot() -> dict[str, int]:
    gc.collect()
    return {
        "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "resident_kib": resident_kib(),
        "blocks": sys.getallocatedblocks(),
    }


def run_case(case: scenario.Case, implementations, calls: int) -> dict:
    scenario.install_jwt(implementations, case.jwt)
    run = scenario.make_runner(case.bodies["module"], case.env)
    clock = time.perf_counter_ns
    chunk = min(CHUNK, calls)
    # Warm up: caches, free lists and the allocator's arenas settle during the
    # first chunks, which the figures leave out.
    for _ in range(3):
        run(case.items(chunk), clock)
    before = snapshot()
    done = 0
    started = time.monotonic()
    while done < calls:
        count = min(chunk, calls - done)
        run(case.items(count), clock)
        done += count
    after = snapshot()
    grown = after["peak_kib"] - before["peak_kib"]
    return {
        "name": case.name,
        "label": case.label,
        "calls": calls,
        "seconds": round(time.monotonic() - started, 1),
        "before": before,
        "after": after,
        "peak_growth_kib": grown,
        "blocks_growth": after["blocks"] - before["blocks"],
        "grew": grown > TOLERANCE_KIB
        or after["blocks"] - before["blocks"] > blocks_tolerance(calls),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    implementations = scenario.load_implementations(None)
    calls = 100_000 if args.quick else 1_000_000
    real_calls = 2_000 if args.quick else 20_000
    plan = [
        ("standin", scenario.build_cases(implementations, standin=True) +
         scenario.bind_cases(implementations), calls),
        ("real", scenario.build_cases(implementations), real_calls),
    ]
    results: dict[str, list] = {}
    for group, cases, count in plan:
        results[group] = []
        for case in cases:
            figures = run_case(case, implementations, count)
            results[group].append(figures)
            print(
                f"  {case.label:<58} peak {figures['before']['peak_kib']:>7} -> "
                f"{figures['after']['peak_kib']:>7} KiB after {count:,} calls",
                file=sys.stderr,
                flush=True,
            )
    scenario.install_jwt(implementations, scenario.real_jwt)
    output = {"python": sys.version.split()[0], "tolerance_kib": TOLERANCE_KIB, "results": results}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(output, f, indent=1)


if __name__ == "__main__":
    main()
