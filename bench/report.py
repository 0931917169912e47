"""Turns the figures of timing.py, instructions.py and memory.py into Markdown
tables, with the goals of the module next to them, prints them and writes
them to a file.

    python bench/report.py --markdown build/bench-latest.md DIR [DIR ...]

Each DIR holds one interpreter's timing.json and, when they were made,
instructions.json and memory.json. The goals are printed as met or missed;
missing one is not an error.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
from pathlib import Path

OPERATIONS = (
    "refresh",
    "authenticate",
    "parse_callback",
    "get_password_reset_token",
    "parse_password_reset_token",
)
# Own instructions per call with the `jwt` stand-in, at most, by interpreter:
# about 5% above what the limit probe counts for the operation.
INSTRUCTION_GOALS = {
    "3.10": {"authenticate": 2650, "parse_callback": 3500, "refresh": 2200},
    "3.13": {"authenticate": 5450, "parse_callback": 5250, "refresh": 4000},
}
# own(module) / own(twin) at most for the password reset tokens, whose own cost
# is mostly the fingerprint, by instructions.
RESET_GOALS = {"3.10": 0.25, "3.13": 0.30}
# own(module) / own(twin) at most for the call that only binds, by instructions.
BIND_GOALS = {"3.13": 0.9}


def load(folder: Path, name: str):
    path = folder / name
    return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None


def us(ns: float) -> str:
    """Nanoseconds as microseconds with three significant digits."""
    value = ns / 1000
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def spread(figure: dict) -> str:
    """A median and half its interquartile range."""
    return f"{us(figure['median'])} ±{us((figure['p75'] - figure['p25']) / 2)}"


def ratio(numerator: float | None, denominator: float | None) -> float | None:
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


def show_ratio(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}"


def count(value: float | None) -> str:
    return "–" if value is None else f"{value:,.0f}"


def verdict(value: float | None, goal: float) -> str:
    if value is None:
        return "not measured"
    return "met" if value <= goal else "missed"


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def by_name(cases: list[dict] | None) -> dict[str, dict]:
    return {case["name"]: case for case in cases or []}


# The implementations, in the order of the tables and charts, and their names.
IMPLEMENTATIONS = ("module", "twin", "cython", "mypyc")
NAMES = {"module": "module", "twin": "twin", "cython": "Cython", "mypyc": "mypyc"}
# The compiled twins, which an interpreter may lack.
COMPILED = ("cython", "mypyc")


def shown(interpreters) -> list[str]:
    """The implementations that at least one of `interpreters` measured; an
    interpreter that lacks one shows – there, and its chart no bar."""
    return [impl for impl in IMPLEMENTATIONS
            if any(impl in interpreter.impls() for interpreter in interpreters)]


def versions_of(interpreters) -> str:
    """The versions of the compilers of the twins, as the first interpreter
    that built each gives them, for the line that dates the figures."""
    labels = {"cython": "Cython {}", "mypyc": "mypyc of mypy {}"}
    text = ""
    for impl in COMPILED:
        version = next((i.timing[impl] for i in interpreters if i.timing.get(impl)), None)
        if version:
            text += ", " + labels[impl].format(version)
    return text


def own_median(case: dict | None, impl: str) -> float | None:
    if not case or impl not in case["own"]:
        return None
    own = case["own"][impl]
    return own["median"] if isinstance(own, dict) else own


class Interpreter:
    """The figures of one interpreter."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.timing = load(folder, "timing.json")
        self.instructions = load(folder, "instructions.json") or {}
        self.memory = load(folder, "memory.json")
        free_threaded = "t" if self.timing.get("free_threaded") else ""
        self.version = self.timing["python"] + free_threaded
        self.short = ".".join(self.timing["python"].split(".")[:2]) + free_threaded
        skipped = folder / "instructions.skipped"
        self.not_counted = skipped.read_text(encoding="utf-8").strip() if skipped.exists() else None
        results = self.timing["results"]
        self.operations = by_name(results["operations"])
        self.standin = {name.rstrip("~"): case for name, case in by_name(
            results["operations_standin"]).items()}
        self.bind = by_name(results["bind"])
        self.sizes = by_name(results["sizes_standin"])
        self.size_floors = by_name(results.get("sizes_floor"))
        self.counted = by_name(self.instructions.get("operations"))
        self.counted_standin = {name.rstrip("~"): case for name, case in by_name(
            self.instructions.get("operations_standin")).items()}
        self.counted_bind = by_name(self.instructions.get("bind"))
        self.counted_sizes = by_name(self.instructions.get("sizes_standin"))
        measured = next(iter(self.operations.values()))["time"]
        self.has_cython = "cython" in measured
        self.has_mypyc = "mypyc" in measured
        skipped = folder / "mypyc.skipped"
        self.no_mypyc = skipped.read_text(encoding="utf-8").strip() if skipped.exists() else None

    def impls(self) -> list[str]:
        return [impl for impl in IMPLEMENTATIONS
                if impl not in COMPILED or getattr(self, f"has_{impl}")]

    # Ratios of own costs, by the three measures.
    def ratios(self, operation: str, other: str) -> tuple:
        measures = (self.operations.get(operation), self.standin.get(operation),
                    self.counted_standin.get(operation))
        return tuple(ratio(own_median(case, "module"), own_median(case, other))
                     for case in measures)

    def section(self) -> list[str]:
        impls = self.impls()
        names = NAMES
        ratios = [f"module/{names[other]}" for other in impls[1:]]
        lines = [f"### CPython {self.version}", ""]
        if self.no_mypyc:
            lines += [f"No mypyc twin on this interpreter: {self.no_mypyc}.", ""]

        lines += [
            "Time per call in µs (median ±half the interquartile range over the rounds); "
            "own = operation − floor, taken round by round.",
            "",
        ]
        header = ["operation"] + [names[i] for i in impls] + ["floor"]
        header += [f"own {names[i]}" for i in impls] + ratios
        rows = []
        for operation in OPERATIONS:
            case = self.operations[operation]
            row = [f"`{operation}`"] + [spread(case["time"][i]) for i in impls]
            row.append(spread(case["time"]["floor"]))
            row += [spread(case["own"][i]) for i in impls]
            row += [show_ratio(ratio(own_median(case, "module"), own_median(case, other)))
                    for other in impls[1:]]
            rows.append(row)
        lines += table(header, rows) + [""]

        lines += [
            "Own cost in µs with the `jwt` stand-in (encode and decode answer at once, "
            "so the floor is small and the own cost stands out of the noise):",
            "",
        ]
        header = ["operation", "floor"] + [f"own {names[i]}" for i in impls] + ratios
        rows = []
        for operation in OPERATIONS:
            case = self.standin[operation]
            row = [f"`{operation}`", spread(case["time"]["floor"])]
            row += [spread(case["own"][i]) for i in impls]
            row += [show_ratio(ratio(own_median(case, "module"), own_median(case, other)))
                    for other in impls[1:]]
            rows.append(row)
        lines += table(header, rows) + [""]

        if self.not_counted:
            lines += [f"Instructions are not counted on this interpreter: {self.not_counted}.", ""]
        if self.counted_standin:
            lines += [
                "Instructions per call (callgrind; the empty loop subtracted): the floor and the "
                "module with PyJWT, and the own costs, counted with the `jwt` stand-in. The "
                "limit is the own cost of the limit probe (`bench/limit_probe.c`): the "
                "operation's unavoidable steps alone, in straight-line C; module − limit is "
                "what the module pays beyond them.",
                "",
            ]
            header = ["operation", "floor with PyJWT", "module with PyJWT", "limit"]
            header += [f"own {names[i]}" for i in impls] + ["module − limit", "module/limit",
                                                             *ratios]
            rows = []
            for operation in OPERATIONS:
                real = self.counted.get(operation)
                case = self.counted_standin[operation]
                own = case["own"]
                limit = own.get("limit")
                row = [f"`{operation}`",
                       count(real["per_call"]["floor"]) if real else "–",
                       count(real["per_call"]["module"]) if real else "–",
                       count(limit)]
                row += [count(own.get(i)) for i in impls]
                row += [count(own["module"] - limit) if limit is not None else "–",
                        show_ratio(ratio(own.get("module"), limit))]
                row += [show_ratio(ratio(own.get("module"), own.get(other)))
                        for other in impls[1:]]
                rows.append(row)
            lines += table(header, rows) + [""]

        lines += [
            "A call that only binds its arguments, `Authenticator.authenticate`, answering None "
            "(µs per call, the empty loop subtracted; instructions per call):",
            "",
        ]
        header = ["call"] + [names[i] for i in impls] + ["module/twin"]
        header += ["instructions limit"] + [f"instructions {names[i]}" for i in impls]
        header += ["module/twin, instructions"]
        rows = []
        for name in ("bind", "bind_keywords"):
            case = self.bind[name]
            counted = self.counted_bind.get(name)
            row = [case["label"].replace("Authenticator.authenticate", "")]
            row += [spread(case["own"][i]) for i in impls]
            row.append(show_ratio(ratio(own_median(case, "module"), own_median(case, "twin"))))
            row.append(count(counted["own"].get("limit")) if counted else "–")
            row += [count(counted["own"].get(i)) if counted else "–" for i in impls]
            row.append(show_ratio(ratio(counted["own"].get("module"), counted["own"].get("twin")))
                       if counted else "–")
            rows.append(row)
        lines += table(header, rows) + [""]

        lines += [
            "Own cost by number of entries in `token_info`, with the `jwt` stand-in (µs and "
            "instructions per call), next to what PyJWT itself takes for that token (the floor, µs):",
            "",
        ]
        header = ["operation", "entries", "token bytes", "floor with PyJWT", "own module",
                  "own twin", "own module, instructions", "own twin, instructions"]
        rows = []
        for operation in ("authenticate", "parse_callback"):
            for size in (1, 10, 100, 1000):
                timed = self.sizes.get(f"{operation}@{size}~")
                floor = self.size_floors.get(f"{operation}@{size}")
                counted = self.counted_sizes.get(f"{operation}@{size}~")
                rows.append([
                    f"`{operation}`", str(size),
                    f"{timed['token_bytes']:,}" if timed and timed.get("token_bytes") else "–",
                    spread(floor["time"]["floor"]) if floor else "–",
                    spread(timed["own"]["module"]) if timed else "–",
                    spread(timed["own"]["twin"]) if timed else "–",
                    count(counted["own"]["module"]) if counted else "–",
                    count(counted["own"]["twin"]) if counted else "–",
                ])
        lines += table(header, rows) + [""]

        if self.memory:
            lines += ["Memory of the module over many calls (peak resident size, KiB):", ""]
            header = ["operation", "calls", "peak before", "peak after", "growth",
                      "allocated blocks, change"]
            rows = []
            for group in ("standin", "real"):
                for case in self.memory["results"][group]:
                    rows.append([
                        case["label"], f"{case['calls']:,}",
                        f"{case['before']['peak_kib']:,}", f"{case['after']['peak_kib']:,}",
                        f"{case['peak_growth_kib']:,}", f"{case['blocks_growth']:+,}",
                    ])
            lines += table(header, rows) + [""]
        return lines

    def counted_own(self, operation: str, impl: str) -> float | None:
        case = self.counted_standin.get(operation) or self.counted_bind.get(operation)
        return case["own"].get(impl) if case else None

    def goals(self) -> dict[str, str]:
        """The verdict on each goal, with its figures."""
        answers: dict[str, str] = {}
        counted = bool(self.counted_standin)
        for operation, goal in INSTRUCTION_GOALS.get(self.short, {}).items():
            own = self.counted_own(operation, "module")
            limit = self.counted_own(operation, "limit")
            answers[f"count:{operation}"] = (
                f"{verdict(own, goal)} ({count(own)}; limit {count(limit)})" if counted
                else "not measured")
        reset_goal = RESET_GOALS.get(self.short)
        for operation in ("get_password_reset_token", "parse_password_reset_token"):
            timed, standin, by_count = self.ratios(operation, "twin")
            answers[f"reset:{operation}"] = (
                "no goal" if reset_goal is None else
                f"{verdict(by_count, reset_goal)} ({show_ratio(by_count)} · {show_ratio(standin)})")
        bind_goal = BIND_GOALS.get(self.short)
        for name in ("bind", "bind_keywords"):
            case = self.bind[name]
            by_time = ratio(own_median(case, "module"), own_median(case, "twin"))
            by_count = ratio(self.counted_own(name, "module"), self.counted_own(name, "twin"))
            answers[f"bind:{name}"] = (
                "no goal" if bind_goal is None else
                f"{verdict(by_count, bind_goal)} ({show_ratio(by_count)} · {show_ratio(by_time)})")
        # No operation slower than either twin, by instructions and by time.
        slower = []
        for operation in OPERATIONS:
            for other in self.impls()[1:]:
                timed, standin, by_count = self.ratios(operation, other)
                for measure, value in (("instructions", by_count), ("time", standin)):
                    if value is not None and value > 1.0:
                        slower.append(f"`{operation}` vs {other} by {measure} ({value:.2f})")
        for name in ("bind", "bind_keywords"):
            for other in self.impls()[1:]:
                by_time = ratio(own_median(self.bind[name], "module"),
                                own_median(self.bind[name], other))
                by_count = ratio(self.counted_own(name, "module"), self.counted_own(name, other))
                for measure, value in (("instructions", by_count), ("time", by_time)):
                    if value is not None and value > 1.0:
                        slower.append(f"{name} vs {other} by {measure} ({value:.2f})")
        answers["never slower"] = f"missed: {'; '.join(slower)}" if slower else "met"
        if self.memory:
            million = self.memory["results"]["standin"]
            grew = [case["label"] for group in self.memory["results"].values()
                    for case in group if case["grew"]]
            worst = max(case["peak_growth_kib"] for case in million)
            calls = million[0]["calls"]
            answers["memory"] = (
                f"missed: {', '.join(grew)}" if grew
                else f"met (largest growth {worst:,} KiB over {calls:,} calls)"
            )
        else:
            answers["memory"] = "not measured"
        return answers


def machine() -> str:
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}"


def goal_lines(interpreters: list[Interpreter]) -> list[str]:
    verdicts = [interpreter.goals() for interpreter in interpreters]
    header = ["goal"] + [f"CPython {i.short}" for i in interpreters]
    rows = []
    for operation in ("authenticate", "parse_callback", "refresh"):
        goals = " · ".join(f"{version}: ≤ {targets[operation]:,}"
                           for version, targets in INSTRUCTION_GOALS.items())
        rows.append([f"own instructions of `{operation}` ({goals})"] +
                    [v.get(f"count:{operation}", "no goal") for v in verdicts])
    reset = " · ".join(f"{version}: ≤ {goal:.2f}" for version, goal in RESET_GOALS.items())
    for operation in ("get_password_reset_token", "parse_password_reset_token"):
        rows.append([f"own `{operation}` / the twin's ({reset})"] +
                    [v[f"reset:{operation}"] for v in verdicts])
    bind = " · ".join(f"{version}: ≤ {goal:.2f}" for version, goal in BIND_GOALS.items())
    rows.append([f"binding only, positional, / the twin's ({bind})"] +
                [v["bind:bind"] for v in verdicts])
    rows.append([f"binding only, by keyword, / the twin's ({bind})"] +
                [v["bind:bind_keywords"] for v in verdicts])
    rows.append(["no operation slower than the twin or its Cython and mypyc builds, by "
                 "instructions and by time"] + [v["never slower"] for v in verdicts])
    rows.append(["no memory growth over a million calls"] + [v["memory"] for v in verdicts])
    return [
        "Goals. Own instructions are counted with the `jwt` stand-in, next to the limit "
        "probe's count; ratios are own(module)/own(twin), by instructions and then by the "
        "timing with the `jwt` stand-in (for binding: by instructions, then by time).",
        "",
        *table(header, rows),
        "",
    ]


# What a callgrind profile of the module and of the limit probe found behind
# the goals that the limit itself does not leave room for (figures per call).
OBSTACLE_NOTES = {
    "reset": (
        "Both reset operations pay for the password fingerprint, HMAC-SHA512 over HACL*'s "
        "SHA-512 with the key's pads absorbed once per key (`authenticator/crypto/"
        "hmac_sha512.c`): two SHA-512 blocks, about 8,600 instructions, and about 300 around "
        "them (the copies of the two chaining states, the padding, the wipes), in the module "
        "and in the limit alike, which computes it with the same C. "
        "`parse_password_reset_token` also compares the 128-character fingerprint in constant "
        "time (`auth_equal_bytes`), as the limit does."
    ),
    "bind": (
        "The call that only binds its arguments costs the interpreter as much as it costs "
        "to look up a `classmethod` and call any C callable through the bound method it "
        "makes; the limit, a built-in function that does nothing, called the same way, "
        "shows that cost. On top of it the module checks at each call that it runs in the "
        "interpreter that imported it (PyInterpreterState_Get, a thread-local read, about "
        "30 to 40 instructions) and dispatches the call (about 10)."
    ),
}


def obstacle_lines(interpreters: list[Interpreter]) -> list[str]:
    """For each goal missed, the module's count, the limit's and what the goal
    allows, with what the profile found in between."""
    lines: list[str] = []
    notes: set[str] = set()
    for interpreter in interpreters:
        goals = interpreter.goals()
        for operation, goal in INSTRUCTION_GOALS.get(interpreter.short, {}).items():
            if goals[f"count:{operation}"].startswith("missed"):
                own = interpreter.counted_own(operation, "module")
                limit = interpreter.counted_own(operation, "limit")
                lines.append(f"- CPython {interpreter.short}, `{operation}`: {count(own)} "
                             f"against at most {goal:,}; the limit is {count(limit)}.")
        reset_goal = RESET_GOALS.get(interpreter.short)
        for operation in ("get_password_reset_token", "parse_password_reset_token"):
            if reset_goal is None or not goals[f"reset:{operation}"].startswith("missed"):
                continue
            own = interpreter.counted_own(operation, "module")
            limit = interpreter.counted_own(operation, "limit")
            twin = interpreter.counted_own(operation, "twin")
            allowed = reset_goal * twin
            lines.append(
                f"- CPython {interpreter.short}, `{operation}`: {count(own)} instructions, "
                f"where {reset_goal:.2f} of the twin's {count(twin)} allows {count(allowed)}; "
                f"the limit is {count(limit)}, so the module pays {count(own - limit)} beyond "
                f"it" + (f", and the limit alone is already {count(limit - allowed)} above "
                         f"the goal." if limit > allowed else "."))
            notes.add("reset")
        bind_goal = BIND_GOALS.get(interpreter.short)
        for name in ("bind", "bind_keywords"):
            if bind_goal is None or not goals[f"bind:{name}"].startswith("missed"):
                continue
            own = interpreter.counted_own(name, "module")
            limit = interpreter.counted_own(name, "limit")
            twin = interpreter.counted_own(name, "twin")
            allowed = bind_goal * twin
            kind = "by keyword" if name == "bind_keywords" else "positional"
            lines.append(
                f"- CPython {interpreter.short}, binding only ({kind}): {count(own)} "
                f"instructions, where {bind_goal:.2f} of the twin's {count(twin)} allows "
                f"{count(allowed)}; the limit is {count(limit)} "
                f"({show_ratio(ratio(limit, twin))} of the twin's), "
                + (f"so the module pays {count(own - limit)} beyond it." if own > limit
                   else f"and the module is {count(limit - own)} below it."))
            notes.add("bind")
    if not lines:
        return []
    return [
        "What stands between the module and the goals it misses (instructions per call, "
        "with the `jwt` stand-in):",
        "",
        *lines,
        "",
        *[OBSTACLE_NOTES[key] + "\n" for key in ("reset", "bind") if key in notes],
    ]


README_BEGIN = "<!-- bench/report.py: tables begin -->"
README_END = "<!-- bench/report.py: tables end -->"


def update_readme(path: Path, text: str) -> None:
    """Replaces the tables between the markers in `path`, or appends them
    with the markers when the file has none."""
    current = path.read_text(encoding="utf-8")
    block = f"{README_BEGIN}\n\n{text.rstrip()}\n\n{README_END}"
    if README_BEGIN in current and README_END in current:
        head, rest = current.split(README_BEGIN, 1)
        _, tail = rest.split(README_END, 1)
        current = head + block + tail
    else:
        current = current.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(current, encoding="utf-8")


FIGURES = ("timing.json", "instructions.json", "memory.json")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folders", nargs="+", type=Path)
    parser.add_argument("--markdown", type=Path, required=True)
    parser.add_argument("--readme", type=Path,
                        help="also write the tables into this file, between its markers: only "
                             "from a full run that made every figure of every folder")
    parser.add_argument("--summary", type=Path,
                        help="also write the summary into this file (the project's README), "
                             "between its markers; with --readme only")
    parser.add_argument("--docs", type=Path,
                        help="also write the tables of the performance page into this file, "
                             "between its markers; with --readme only")
    parser.add_argument("--scaling", type=Path, help="the figures of bench/scaling.py --json")
    parser.add_argument("--charts", type=Path, help="draw the charts (SVG) into this folder")
    args = parser.parse_args()
    if (args.summary or args.docs) and not args.readme:
        parser.error("--summary and --docs go with --readme")

    interpreters = [Interpreter(folder) for folder in args.folders
                    if (folder / "timing.json").exists()]
    if not interpreters:
        raise SystemExit("no figures found: run bench/run.sh")
    first = interpreters[0].timing
    quick = any(i.timing["quick"] for i in interpreters)
    if args.readme:
        missing = [str(folder / name) for folder in args.folders for name in FIGURES
                   if not (folder / name).exists()
                   and not (name == "instructions.json" and (folder / "instructions.skipped").exists())]
        if quick or missing:
            raise SystemExit(f"{args.readme} takes the figures of a full run only: "
                             + ("this one was quick" if quick else "missing " + ", ".join(missing)))
    lines = [
        f"Measured {datetime.date.today().isoformat()} with "
        f"{'`bench/run.sh --quick`' if quick else '`make bench`'} on {machine()}; "
        f"{', '.join('CPython ' + i.version for i in interpreters)}; PyJWT {first['jwt']}"
        + versions_of(interpreters)
        + ". The user store answers from a dict and compares passwords as texts; "
        "*What is measured* and *Reading the figures* in `bench/README.md` say what the "
        "figures are.",
        "",
        *goal_lines(interpreters),
        *obstacle_lines(interpreters),
    ]
    for interpreter in interpreters:
        lines += interpreter.section()
    text = "\n".join(lines)
    args.markdown.parent.mkdir(parents=True, exist_ok=True)
    args.markdown.write_text("## Benchmark figures\n\n" + text, encoding="utf-8")
    import pages  # noqa: PLC0415 - it imports this module's helpers

    scaling = (json.loads(args.scaling.read_text(encoding="utf-8"))
               if args.scaling and args.scaling.exists() else None)
    if args.readme:
        update_readme(args.readme, text)
    print(text)
    stamp = (f"Measured {datetime.date.today().isoformat()} with `make bench-readme` on "
             f"{machine()}; PyJWT {first['jwt']}"
             + versions_of(interpreters) + ".")
    if args.summary:
        update_readme(args.summary, "\n".join([stamp, "", *pages.summary(interpreters)]))
    if args.docs:
        update_readme(args.docs, "\n".join([stamp, "", *pages.performance(interpreters, scaling)]))
    if args.charts:
        try:
            import charts  # noqa: PLC0415 - matplotlib is wanted only here
        except ImportError as error:
            print(f"\nno charts: {error} (bench/requirements.txt installs matplotlib)")
        else:
            for path in charts.draw(interpreters, scaling, args.charts):
                print(f"chart: {path}")


if __name__ == "__main__":
    main()
