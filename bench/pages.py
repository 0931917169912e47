"""The figures that the project's pages show, written by bench/report.py
between their markers: the summary of README.md's Benchmarks section and the
tables of docs/performance.md. Both come from the run whose tables
bench/README.md gives."""

from __future__ import annotations

from report import NAMES, OPERATIONS, count, own_median, ratio, show_ratio, shown, table, us

TOKEN_OPERATIONS = OPERATIONS[1:]
RESET_OPERATIONS = ("get_password_reset_token", "parse_password_reset_token")
CALLBACK_OPERATIONS = ("refresh", "authenticate", "parse_callback")
SCALING_LABELS = {"PyJWT": "PyJWT", "made instant": "the `jwt` stand-in"}


def span(values: list[float]) -> str:
    """The smallest and largest of nanosecond figures, in µs."""
    low, high = min(values), max(values)
    return us(low) if us(low) == us(high) else f"{us(low)}–{us(high)}"


def versions(interpreters) -> str:
    return ", ".join(i.short for i in interpreters)


def own(interpreter, operation: str, impl: str) -> float | None:
    return own_median(interpreter.standin.get(operation), impl)


def end_to_end(interpreter, operation: str, impl: str) -> float | None:
    figure = interpreter.operations[operation]["time"].get(impl)
    return figure["median"] if figure else None


def us_or_dash(ns: float | None) -> str:
    return "–" if ns is None else us(ns)


def summary(interpreters) -> list[str]:
    """A few sentences and one table for README.md."""
    whole = [end_to_end(i, op, "module") for i in interpreters for op in TOKEN_OPERATIONS]
    callback = [own(i, op, "module") for i in interpreters for op in CALLBACK_OPERATIONS]
    reset = [own(i, op, "module") for i in interpreters for op in RESET_OPERATIONS]
    counted = [i for i in interpreters if i.counted_standin]
    lines = [
        f"On CPython {versions(interpreters)}, a whole token operation takes {span(whole)} µs "
        "with PyJWT, nearly all of it in PyJWT. The module's own cost, everything but PyJWT, "
        "the clock and the user store, timed with `jwt` made instant, is "
        f"{span(callback)} µs a call for `refresh`, `authenticate` and `parse_callback`, and "
        f"{span(reset)} µs for the password reset tokens, whose password fingerprint is an "
        "HMAC-SHA512. Against the same steps written in plain Python (the twin) it is, "
        "by time with `jwt` made instant, own(module)/own(twin):",
        "",
    ]
    header = [""] + [f"`{op}`" for op in OPERATIONS]
    rows = [[f"CPython {i.short}"] + [show_ratio(ratio(own(i, op, "module"), own(i, op, "twin")))
                                       for op in OPERATIONS] for i in interpreters]
    lines += table(header, rows) + [""]
    if counted:
        beyond = [i.counted_standin[op]["own"]["module"] / i.counted_standin[op]["own"]["limit"] - 1
                  for i in counted for op in CALLBACK_OPERATIONS
                  if i.counted_standin[op]["own"].get("limit")]
        lines.append(
            f"Counted in instructions (CPython {versions(counted)}), the callback tokens' own cost "
            f"is within {min(beyond):.0%}–{max(beyond):.0%} of a straight-line C probe that "
            "makes only each operation's unavoidable steps (the bench's *limit*).")
    slower = [i.short for i in interpreters if i.goals()["never slower"] != "met"]
    grew = [i.short for i in interpreters if i.memory and i.goals()["memory"].startswith("missed")]
    lines.append(
        ("No operation is slower than the twin or its Cython and mypyc builds on any of these "
         "interpreters, by instructions or by time with `jwt` made instant"
         if not slower else
         "Some operation is slower than the twin or its Cython or mypyc build on CPython "
         f"{', '.join(slower)}")
        + ("; no memory grows over a million calls." if not grew else
           f"; memory grows over a million calls on CPython {', '.join(grew)}."))
    return lines


def cells(values: list[str]) -> str:
    return " · ".join(values)


def performance(interpreters, scaling: dict | None) -> list[str]:
    """The tables of docs/performance.md."""
    impls = shown(interpreters)
    names = " · ".join(NAMES[i] for i in impls)
    header = ["operation"] + [f"CPython {i.short}" for i in interpreters]
    lines = [
        "### Own cost",
        "",
        f"Own cost in µs per call, timed with `jwt` made instant ({names}; the median over the "
        "rounds, each round's floor subtracted):",
        "",
    ]
    rows = [[f"`{op}`"] + [cells([us_or_dash(own(i, op, impl)) for impl in impls])
                           for i in interpreters] for op in OPERATIONS]
    lines += table(header, rows) + [""]
    lines += [
        "The same as ratios, "
        + " · ".join(f"own(module)/own({NAMES[other]})" for other in impls[1:]) + ":",
        "",
    ]
    rows = [[f"`{op}`"] + [cells([show_ratio(ratio(own(i, op, "module"), own(i, op, other)))
                                 for other in impls[1:]]) for i in interpreters]
            for op in OPERATIONS]
    lines += table(header, rows) + [""]

    counted = [i for i in interpreters if i.counted_standin]
    if counted:
        lines += [
            f"Own instructions per call with `jwt` made instant (callgrind; {names} · limit):",
            "",
        ]
        rows = [[f"`{op}`"] + [cells([count(i.counted_standin[op]["own"].get(impl))
                                      for impl in [*impls, "limit"]]) for i in counted]
                for op in OPERATIONS]
        lines += table(["operation"] + [f"CPython {i.short}" for i in counted], rows) + [""]
    uncounted = [i for i in interpreters if i.not_counted]
    if uncounted:
        lines += ["Not counted: " + "; ".join(f"CPython {i.short} ({i.not_counted})"
                                              for i in uncounted) + ".", ""]
    unbuilt = [i for i in interpreters if not i.has_mypyc]
    if unbuilt:
        lines += ["No mypyc twin (–): " + "; ".join(
            f"CPython {i.short}" + (f" ({i.no_mypyc})" if i.no_mypyc else "")
            for i in unbuilt) + ".", ""]

    lines += [
        "### End to end",
        "",
        f"The whole call with PyJWT, in µs ({names} · floor, the external calls alone):",
        "",
    ]
    rows = [[f"`{op}`"] + [cells([us_or_dash(end_to_end(i, op, impl))
                                  for impl in [*impls, "floor"]])
                           for i in interpreters] for op in OPERATIONS]
    lines += table(header, rows) + [""]

    if scaling:
        gil = "off" if not scaling["gil"] else "on"
        lines += [
            "### Threads",
            "",
            f"Calls per second of one process on 1 to 8 threads, CPython "
            f"{scaling['python'].split()[0]} free-threaded (GIL {gil}), "
            f"{scaling.get('usable_cpus', '?')} processors usable; the best of the rounds:",
            "",
        ]
        for label, results in scaling["figures"].items():
            threads = sorted(next(iter(next(iter(results.values())).values())), key=int)
            lines += [f"With {SCALING_LABELS.get(label, label)}:", ""]
            head = ["operation", "implementation"] + [f"{t} thread{'s' * (int(t) > 1)}"
                                                      for t in threads]
            head.append(f"{threads[-1]} / 1")
            rows = []
            for operation, figures in results.items():
                for impl, rates in figures.items():
                    rows.append([operation, impl] + [f"{rates[t]:,.0f}" for t in threads]
                                + [f"{rates[threads[-1]] / rates[threads[0]]:.2f}"])
            lines += table(head, rows) + [""]
    return lines
