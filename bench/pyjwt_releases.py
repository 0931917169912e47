"""Times each operation of the module and of its pure-Python twin end to end
(the whole call, PyJWT included) under the PyJWT release of the environment
it runs in, and puts the figures of several environments side by side.

    python bench/pyjwt_releases.py time --out FILE [--seconds S]
    python bench/pyjwt_releases.py table FILE... [--markdown OUT] [--command TEXT]

`time` runs in one environment: the module and the twin take turns batch by
batch, as in timing.py, and every batch's time per call is written out.
bench/pyjwt-releases.sh runs it several times in each environment, the
environments taking turns, so that a slow moment of the machine falls on
every release alike. `table` pools the batches of each interpreter, PyJWT
release, operation and implementation over those runs and gives their
medians, with the ratio of each release to the first.
"""

from __future__ import annotations

import argparse
import datetime
import json
import sys
import time
from pathlib import Path

import report

# The token operations, then `refresh`, which makes no PyJWT call, as a
# reference for what the machine did between the runs.
OPERATIONS = (
    "authenticate",
    "parse_callback",
    "get_password_reset_token",
    "parse_password_reset_token",
    "refresh",
)
IMPLEMENTATIONS = ("module", "twin")


def measure(args: argparse.Namespace) -> None:
    import scenario  # noqa: PLC0415 - needs the module and PyJWT, which `table` does not
    import timing  # noqa: PLC0415

    implementations = scenario.load_implementations(None)
    problems = scenario.check_equivalence(implementations)
    if problems:
        print("the implementations do not agree:", *problems, sep="\n  ", file=sys.stderr)
        raise SystemExit(1)
    timing.pin_to_one_cpu()
    cases = {case.name: case for case in scenario.build_cases(implementations)}
    started = time.monotonic()
    batches = {}
    for name in OPERATIONS:
        figures = timing.time_case(cases[name], implementations, list(IMPLEMENTATIONS),
                                   args.seconds, 0.002, 15, keep_batches=True)
        batches[name] = figures["batches"]
    scenario.install_jwt(implementations, scenario.real_jwt)
    output = {
        "python": sys.version.split()[0],
        "jwt": scenario.real_jwt.__version__,
        "prepared_key": scenario.SIGNING_KEY is not scenario.KEY,
        "seconds": round(time.monotonic() - started, 1),
        "batches": batches,
    }
    Path(args.out).write_text(json.dumps(output), encoding="utf-8")


def release_order(release: str) -> tuple:
    return tuple(int(part) if part.isdigit() else part for part in release.split("."))


def tabulate(args: argparse.Namespace) -> None:
    import timing  # noqa: PLC0415 - for its quantiles only

    runs = [json.loads(Path(path).read_text(encoding="utf-8")) for path in args.files]
    if not runs:
        raise SystemExit("no figures given: run bench/pyjwt-releases.sh")
    # (interpreter X.Y, release) -> operation -> implementation -> batches.
    pooled: dict[tuple[str, str], dict[str, dict[str, list[float]]]] = {}
    versions: dict[str, str] = {}
    prepared: dict[str, bool] = {}
    slices: dict[tuple[str, str], int] = {}
    for run in runs:
        minor = ".".join(run["python"].split(".")[:2])
        versions[minor] = run["python"]
        prepared[run["jwt"]] = run["prepared_key"]
        key = (minor, run["jwt"])
        slices[key] = slices.get(key, 0) + 1
        for operation, by_impl in run["batches"].items():
            for impl, values in by_impl.items():
                pooled.setdefault(key, {}).setdefault(operation, {}).setdefault(impl, []).extend(values)
    minors = sorted(versions, key=release_order)
    releases = sorted({release for _, release in pooled}, key=release_order)
    missing = [f"CPython {minor} with PyJWT {release}" for minor in minors for release in releases
               if (minor, release) not in pooled]
    if missing:
        raise SystemExit("no figures for " + ", ".join(missing))

    def median(minor: str, release: str, operation: str, impl: str) -> float:
        return timing.quantiles(pooled[(minor, release)][operation][impl])["median"]

    first, others = releases[0], releases[1:]
    header = ["operation"]
    for minor in minors:
        for impl in IMPLEMENTATIONS:
            header += [f"{minor} {impl} {release}" for release in releases]
            header += [f"{minor} {impl} {release}/{first}" for release in others]
    rows = []
    for operation in OPERATIONS:
        row = [f"`{operation}`" + (" (no PyJWT call)" if operation == "refresh" else "")]
        for minor in minors:
            for impl in IMPLEMENTATIONS:
                times = [median(minor, release, operation, impl) for release in releases]
                row += [report.us(value) for value in times]
                row += [report.show_ratio(report.ratio(value, times[0])) for value in times[1:]]
        rows.append(row)

    def key_text(release: str) -> str:
        return f"PyJWT {release} ({'a prepared `jwt.Key`' if prepared[release] else 'the raw key'})"

    counts = sorted({len(values) for by_op in pooled.values() for by_impl in by_op.values()
                     for values in by_impl.values()})
    batches = f"{counts[0]:,}" if counts[0] == counts[-1] else f"{counts[0]:,} to {counts[-1]:,}"
    fewest = min(slices.values())
    lines = [
        f"Measured {datetime.date.today().isoformat()}"
        + (f" with `{args.command}`" if args.command else "")
        + f" on {report.machine()}; "
        + ", ".join(f"CPython {versions[minor]}" for minor in minors) + "; "
        + ", ".join(key_text(release) for release in releases) + ".",
        "",
        "Each operation of the module and of the twin, the whole call, in µs per call: the "
        f"median of {batches} batches per figure, pooled over {fewest} "
        f"run{'s' if fewest > 1 else ''} in each environment (one environment per interpreter "
        "and release), the environments taking turns from run to run and the module and the "
        "twin batch by batch within a run, on one CPU. Compare the figures within this table "
        "only: another run on a shared machine moves them all.",
        "",
        *report.table(header, rows),
    ]
    text = "\n".join(lines)
    if args.markdown:
        Path(args.markdown).parent.mkdir(parents=True, exist_ok=True)
        Path(args.markdown).write_text(text + "\n", encoding="utf-8")
    print(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="action", required=True)
    run = commands.add_parser("time", help="time every operation in this environment")
    run.add_argument("--out", required=True)
    run.add_argument("--seconds", type=float, default=0.6,
                     help="time budget of each operation, module and twin together")
    show = commands.add_parser("table", help="the Markdown table of the runs given")
    show.add_argument("files", nargs="+")
    show.add_argument("--markdown", help="also write the table to this file")
    show.add_argument("--command", help="the command to name in the table's header")
    args = parser.parse_args()
    measure(args) if args.action == "time" else tabulate(args)


if __name__ == "__main__":
    main()
