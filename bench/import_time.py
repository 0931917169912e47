"""Import self-time (`python -X importtime`) of the module against its twin
and against extension modules that do nothing, on the interpreter that runs
this script (bench/import-time.sh builds what it measures and runs it).

    python bench/import_time.py --runs N [--json FILE] LABEL=NAME@FOLDER...

Each candidate is a module NAME in a FOLDER of its own: the module's shared
object, an empty extension module's, or the twin's source with its byte code
beside it. A run is a fresh interpreter that first imports what the module
and the twin import themselves (datetime, jwt, the user store, hashlib,
hmac), then puts FOLDER first on sys.path and imports NAME; the self time
that -X importtime gives NAME is the figure: the finder's look at FOLDER,
loading the file (the shared object, or the byte code) and running the
module's entry or body, without the imports it makes, which hit modules
already loaded. The candidates take turns, in an order that rotates from run
to run, so that a slow moment of a busy machine hits them alike; medians,
with half the interquartile range, and the ratio of each median to the
twin's (the first candidate) are printed as a Markdown table.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile

PRELUDE = "import sys, datetime, jwt, kov_meta_auth.user, hashlib, hmac\n"


def self_time(name: str, folder: str, env: dict[str, str]) -> tuple[int, int]:
    """The self time in µs that -X importtime gives `name` in a fresh run,
    and the page faults of the process during that import."""
    code = (PRELUDE + "import resource\n"
            f"sys.path.insert(0, {folder!r})\n"
            "faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt\n"
            f"import {name}\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults)\n")
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", code],
        env=env, capture_output=True, text=True, timeout=60, check=False,
    )
    if done.returncode != 0:
        raise SystemExit(f"importing {name} from {folder} failed:\n{done.stderr}")
    for line in done.stderr.splitlines():
        # "import time:   self [us] |  cumulative | imported package"; a
        # nested import is indented under its importer, NAME is not.
        if line.startswith("import time:") and line.count("|") == 2:
            own, _, imported = (part.strip(" ") for part in line[len("import time:"):].split("|"))
            if imported == name:
                return int(own), int(done.stdout)
    raise SystemExit(f"no import time for {name} in:\n{done.stderr}")


def instructions(name: str, folder: str, env: dict[str, str], marks: str) -> int:
    """The instructions of importing `name` (valgrind's callgrind, its
    counters zeroed before the import and dumped after it by the client
    requests of bench/callgrind_marks.c)."""
    code = (PRELUDE + "import ctypes, glob, os\n"
            f"marks = ctypes.CDLL({marks!r})\n"
            "marks.bench_dump.argtypes = [ctypes.c_char_p]\n"
            f"sys.path.insert(0, {folder!r})\n"
            "marks.bench_zero()\n"
            f"import {name}\n"
            "marks.bench_dump(b'import')\n")
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(
            ["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={out}",
             sys.executable, "-c", code],
            env=env, capture_output=True, text=True, timeout=600, check=True,
        )
        # The dump of the import is the first part; its totals line counts it.
        for dump in sorted(glob.glob(out + ".*")):
            with open(dump) as counted:
                for line in counted:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        return int(line.split()[1])
    raise SystemExit(f"no callgrind dump of importing {name}")


def relocations(path: str) -> tuple[int, int] | None:
    """A shared object's relative and symbol relocations (readelf), or None."""
    try:
        listed = subprocess.run(["readelf", "-r", "-W", path], capture_output=True, text=True,
                                timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    kinds = [line.split()[2] for line in listed.splitlines()
             if len(line.split()) > 2 and line.split()[2].startswith("R_")]
    relative = sum(kind.endswith("_RELATIVE") for kind in kinds)
    return relative, len(kinds) - relative


def describe(name: str, folder: str) -> dict:
    """The file a candidate loads, its size and, for a shared object, its
    relocations."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    shared = os.path.join(folder, name + suffix)
    if os.path.exists(shared):
        return {"file": shared, "bytes": os.path.getsize(shared), "relocations": relocations(shared)}
    tag = sys.implementation.cache_tag
    cached = os.path.join(folder, "__pycache__", f"{name}.{tag}.pyc")
    if not os.path.exists(cached):
        raise SystemExit(f"neither {shared} nor {cached} is there")
    return {"file": cached, "bytes": os.path.getsize(cached), "relocations": None}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=60, help="imports of each candidate")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--marks", help="bench/callgrind_marks.c compiled: also count the"
                        " instructions of one import of each, with valgrind")
    parser.add_argument("candidates", nargs="+", metavar="LABEL=NAME@FOLDER")
    options = parser.parse_args()
    if options.runs < 2:
        parser.error("--runs takes 2 or more, for the quartiles")

    candidates = []
    for spec in options.candidates:
        label, _, rest = spec.partition("=")
        name, _, folder = rest.partition("@")
        if not (label and name and folder):
            parser.error(f"not LABEL=NAME@FOLDER: {spec}")
        candidates.append((label, name, os.path.abspath(folder)))

    # The byte code is read as it was written beforehand, never written now
    # nor looked for elsewhere.
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPYCACHEPREFIX", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    load_before = os.getloadavg()[0]
    times: dict[str, list[int]] = {label: [] for label, _, _ in candidates}
    faults: dict[str, list[int]] = {label: [] for label, _, _ in candidates}
    for run in range(options.runs):
        shift = run % len(candidates)
        for label, name, folder in candidates[shift:] + candidates[:shift]:
            took, faulted = self_time(name, folder, env)
            times[label].append(took)
            faults[label].append(faulted)
    load_after = os.getloadavg()[0]
    counted = {label: instructions(name, folder, env, options.marks)
               for label, name, folder in candidates} if options.marks else {}

    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    title = (f"CPython {platform.python_version()}{' free-threaded' if free_threaded else ''}:"
             f" import self-time, {options.runs} runs each (load average {load_before:.1f}"
             f" before, {load_after:.1f} after, {os.cpu_count()} processors)")
    reference = statistics.median(times[candidates[0][0]])
    rows = []
    print(title)
    print()
    first = candidates[0][0]
    print(f"| candidate | self-time µs, median | ±½ IQR | / {first} | page faults |"
          f"{' instructions | / ' + first + ' |' if counted else ''}"
          " file bytes | relocations (relative + symbol) |")
    print("|---|---|---|---|---|" + "---|---|" * bool(counted) + "---|---|")
    for label, name, folder in candidates:
        values = times[label]
        quartiles = statistics.quantiles(values, n=4)
        median = statistics.median(values)
        info = describe(name, folder)
        found = info["relocations"]
        shown = f"{found[0]:,} + {found[1]:,}" if found else "–"
        row = (f"| {label} | {median:,.0f} | {(quartiles[2] - quartiles[0]) / 2:,.0f} |"
               f" {median / reference:.2f} | {statistics.median(faults[label]):,.0f} |")
        if counted:
            row += f" {counted[label]:,} | {counted[label] / counted[first]:.2f} |"
        print(row + f" {info['bytes']:,} | {shown} |")
        rows.append({"label": label, "name": name, "median_us": median, "times_us": values,
                     "page_faults": faults[label], "instructions": counted.get(label), **info})
    print()
    if options.json:
        with open(options.json, "w") as out:
            json.dump({"python": sys.version, "free_threaded": free_threaded,
                       "load": [load_before, load_after], "candidates": rows}, out, indent=1)


if __name__ == "__main__":
    main()
