"""Counts the instructions that one call of each operation executes, with
valgrind's callgrind, for the module, its twins, the floor and the empty loop.

Instruction counts do not depend on how busy the machine is, so they show
small own costs that the clock cannot separate from the noise of PyJWT.

    valgrind --tool=callgrind --callgrind-out-file=DIR/callgrind.out.%p \\
        python bench/instructions.py collect --marks MARKS.so --cython-dir D [--mypyc-dir D] \\
            --dir DIR
    python bench/instructions.py summarise --dir DIR --out FILE

`collect` runs under callgrind: before each measured loop it zeroes the
counters and after it dumps them, through the client requests of the small
library MARKS.so (bench/callgrind_marks.c), labelled CASE/IMPLEMENTATION.
`summarise` reads the dumps back.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import re
import sys
import time
from pathlib import Path

# The limit runs last, so that its classes take their type version tags (and
# with them their slots in the interpreter's attribute cache) after the
# others': its presence leaves their counts as they are without it.
IMPLS = ("loop", "floor", "module", "twin", "cython", "mypyc", "limit")
REPEATS = 3
# Calls of each implementation before a case is counted. CPython 3.10 caches a
# code object's global and attribute lookups only after 1,024 calls, and 3.11
# and later specialise their bytecode after a few; past 2,000 calls every
# implementation and the floor are counted warm.
WARMUP_CALLS = 2000
GROUPS = ("operations", "operations_standin", "bind", "sizes_standin")


def collect(args: argparse.Namespace) -> None:
    import scenario  # noqa: PLC0415 - not needed by `summarise`

    marks = ctypes.CDLL(args.marks)
    marks.bench_dump.argtypes = [ctypes.c_char_p]
    if not marks.bench_on_valgrind():
        raise SystemExit("instructions.py collect must run under valgrind --tool=callgrind")

    implementations = scenario.load_implementations(args.cython_dir, args.mypyc_dir)
    if args.limit_dir:
        implementations["limit"] = scenario.load_limit(args.limit_dir)
    factor = 4 if args.quick else 1
    plan = [
        ("operations", scenario.build_cases(implementations), 10),
        ("operations_standin", scenario.build_cases(implementations, standin=True), 100),
        ("bind", scenario.bind_cases(implementations), 500),
    ]
    # With PyJWT, the floor of a large token_info takes millions of
    # instructions, in which the own cost would be lost; the stand-in leaves
    # the own cost alone.
    plan.append((
        "sizes_standin",
        scenario.build_cases(implementations, standin=True, sizes=scenario.TOKEN_INFO_SIZES),
        100,
    ))
    if args.groups:
        plan = [entry for entry in plan if entry[0] in args.groups.split(",")]
    meta: dict[str, dict] = {}
    for group, cases, calls in plan:
        for case in cases:
            count = max(2, calls // factor)
            scenario.install_jwt(implementations, case.jwt)
            impls = [impl for impl in IMPLS if impl in case.bodies]
            runners = {impl: scenario.make_runner(case.bodies[impl], case.env) for impl in impls}
            # Warm up, so that the interpreter has specialised the code and
            # cached its lookups, in chunks that keep the fresh items few.
            for impl in impls:
                for _ in range(WARMUP_CALLS // 500):
                    runners[impl](case.items(500), time.perf_counter_ns)
            # Each loop is counted REPEATS times, the implementations taking
            # turns; the smallest count wins, which leaves out one-off work
            # such as the allocator taking a new arena.
            for repeat in range(REPEATS):
                for impl in impls:
                    items = case.items(count)
                    label = f"{case.name}/{impl}/{repeat}"
                    gc.disable()
                    marks.bench_zero()
                    runners[impl](items, time.perf_counter_ns)
                    marks.bench_dump(label.encode())
                    gc.enable()
                    del items
            meta[case.name] = {"group": group, "label": case.label, "calls": count}
            print(f"  counted {case.label}", file=sys.stderr, flush=True)
    scenario.install_jwt(implementations, scenario.real_jwt)
    (Path(args.dir) / "cases.json").write_text(json.dumps(meta, indent=1), encoding="utf-8")


def read_dumps(folder: Path) -> dict[str, int]:
    """The instruction count of each labelled dump in `folder`."""
    counts = {}
    trigger = re.compile(r"^desc: Trigger: Client Request: (.+)$", re.M)
    summary = re.compile(r"^summary: (\d+)$", re.M)
    for path in folder.glob("callgrind.out.*"):
        text = path.read_text(encoding="utf-8", errors="replace")
        label, total = trigger.search(text), summary.search(text)
        if label and total:
            counts[label.group(1)] = int(total.group(1))
    return counts


def summarise(args: argparse.Namespace) -> None:
    folder = Path(args.dir)
    meta = json.loads((folder / "cases.json").read_text(encoding="utf-8"))
    counts = read_dumps(folder)
    groups: dict[str, list] = {}
    for name, info in meta.items():
        calls = info["calls"]
        raw = {}
        for impl in IMPLS:
            found = [counts[f"{name}/{impl}/{r}"] for r in range(REPEATS)
                     if f"{name}/{impl}/{r}" in counts]
            raw[impl] = min(found) if found else None
        loop = raw["loop"]
        per_call = {
            impl: (value - loop) / calls
            for impl, value in raw.items()
            if value is not None and impl != "loop"
        }
        own = {
            impl: value - per_call["floor"] for impl, value in per_call.items() if impl != "floor"
        }
        groups.setdefault(info["group"], []).append(
            {"name": name, "label": info["label"], "calls": calls, "per_call": per_call, "own": own}
        )
    Path(args.out).write_text(json.dumps(groups, indent=1), encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("collect")
    run.add_argument("--marks", required=True)
    run.add_argument("--cython-dir")
    run.add_argument("--mypyc-dir")
    run.add_argument("--limit-dir", help="folder holding the compiled limit_probe")
    run.add_argument("--dir", required=True)
    run.add_argument("--quick", action="store_true")
    run.add_argument("--groups", help=f"comma-separated groups to count, of {', '.join(GROUPS)}")
    read = commands.add_parser("summarise")
    read.add_argument("--dir", required=True)
    read.add_argument("--out", required=True)
    args = parser.parse_args()
    collect(args) if args.command == "collect" else summarise(args)


if __name__ == "__main__":
    main()
