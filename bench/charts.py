"""The charts of docs/performance.md, drawn by bench/report.py --charts DIR
from the figures of one run, as SVG:

- own-cost.svg: the own cost per call with `jwt` made instant, by operation
  and interpreter, for the module, the twin and its Cython and mypyc builds
  (an interpreter that lacks a build has no bar for it);
- end-to-end.svg: the whole call with PyJWT, the same way, with the floor;
- threads.svg: calls per second on 1 to 8 threads over the rate on one, on
  the free-threaded interpreter (with bench/report.py --scaling).

The same figures give the same bytes: the SVG's ids come from a fixed salt,
its metadata carry no date or version, and text stays text, in the fonts the
page names.
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 - after the backend is chosen

from report import NAMES, OPERATIONS, shown  # noqa: E402

STYLE = {
    "svg.hashsalt": "authenticator-bench",
    "svg.fonttype": "none",
    "font.family": "sans-serif",
    "font.sans-serif": ["DejaVu Sans"],
    "font.size": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.grid": True,
    "axes.grid.axis": "y",
    "grid.alpha": 0.3,
}
METADATA = {"Date": None, "Creator": None, "Format": None, "Type": None}
COLOURS = {"module": "#1f6fb4", "twin": "#e08a1e", "cython": "#4a9a46", "mypyc": "#8c4fb0",
           "floor": "#9a9a9a"}
NAMES = {**NAMES, "floor": "floor"}


def bars(interpreters, value, impls, title: str, path: Path) -> Path:
    """One panel per operation: for each interpreter a group of bars, one
    per implementation, of value(interpreter, operation, impl) in ns."""
    labels = [i.short for i in interpreters]
    width = 0.8 / len(impls)
    figure, axes = plt.subplots(1, len(OPERATIONS), figsize=(13, 3.4), layout="constrained")
    for axis, operation in zip(axes, OPERATIONS):
        for k, impl in enumerate(impls):
            heights = [(value(i, operation, impl) or 0) / 1000 for i in interpreters]
            axis.bar([x + (k - (len(impls) - 1) / 2) * width for x in range(len(labels))],
                     heights, width, label=NAMES[impl], color=COLOURS[impl])
        axis.set_title(operation, fontsize=9, family="monospace")
        axis.set_xticks(range(len(labels)), labels, rotation=45)
        axis.set_ylim(bottom=0)
    axes[0].set_ylabel("µs per call")
    axes[-1].legend(frameon=False, fontsize=8)
    figure.suptitle(title, fontsize=10)
    figure.savefig(path, format="svg", metadata=METADATA)
    plt.close(figure)
    return path


def threads(scaling: dict, path: Path) -> Path:
    """Rate on N threads over the rate on one, per operation; the module
    solid, the twin dashed, with PyJWT and with `jwt` made instant."""
    groups = scaling["figures"]
    figure, axes = plt.subplots(1, len(groups), figsize=(11, 3.8), layout="constrained",
                                sharey=True)
    palette = plt.get_cmap("tab10")
    for axis, (label, results) in zip(axes, groups.items()):
        counts = sorted({int(t) for figures in results.values() for rates in figures.values()
                         for t in rates})
        axis.plot(counts, counts, color="#cccccc", linewidth=1, label="N times one thread")
        for n, (operation, figures) in enumerate(results.items()):
            for impl, rates in figures.items():
                one = rates[str(counts[0])]
                axis.plot(counts, [rates[str(t)] / one for t in counts], marker="o",
                          markersize=3, color=palette(n), linestyle="-" if impl == "module" else "--",
                          label=f"{operation}, {impl}")
        axis.set_xscale("log", base=2)
        axis.set_xticks(counts, [str(t) for t in counts])
        axis.set_xlabel("threads")
        axis.set_title("with PyJWT" if label == "PyJWT" else "with jwt made instant", fontsize=9)
    axes[0].set_ylabel("calls per second / one thread's")
    axes[-1].legend(frameon=False, fontsize=7, loc="upper left", bbox_to_anchor=(1, 1))
    version = scaling["python"].split()[0]
    figure.suptitle(f"CPython {version} free-threaded, {scaling.get('usable_cpus', '?')} "
                    "processors usable", fontsize=10)
    figure.savefig(path, format="svg", metadata=METADATA)
    plt.close(figure)
    return path


def draw(interpreters, scaling: dict | None, folder: Path) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    impls = shown(interpreters)

    def own(interpreter, operation, impl):
        figure = interpreter.standin[operation]["own"].get(impl)
        return figure["median"] if figure else None

    def whole(interpreter, operation, impl):
        figure = interpreter.operations[operation]["time"].get(impl)
        return figure["median"] if figure else None

    with plt.rc_context(STYLE):
        drawn = [
            bars(interpreters, own, impls, "Own cost per call, jwt made instant (median)",
                 folder / "own-cost.svg"),
            bars(interpreters, whole, [*impls, "floor"], "The whole call with PyJWT (median)",
                 folder / "end-to-end.svg"),
        ]
        if scaling:
            drawn.append(threads(scaling, folder / "threads.svg"))
    return drawn
