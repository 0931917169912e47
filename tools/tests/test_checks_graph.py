"""The graph of make test (checks.mk) and its step runner (tools/step.sh):
what a run declares and runs, the README's example of an added step, and
the report of failed and missing steps."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parents[2]
VERSIONS = ["3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
ARM64 = ["3.11", "3.13", "3.14", "3.15"]


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """A copy of the graph and the step runner, with the interpreters that a
    first run would have recorded (3.14 and 3.15 in a Debian root)."""
    shutil.copy(PROJECT / "checks.mk", tmp_path)
    shutil.copy(PROJECT / "pyproject.toml", tmp_path)
    (tmp_path / "tools").mkdir()
    shutil.copy(PROJECT / "tools" / "step.sh", tmp_path / "tools")
    graph = tmp_path / "build" / "graph"
    for name in ["system-deps", "interpreters", "arm64-interpreters", "interpreters.mk"]:
        (graph / name).parent.mkdir(parents=True, exist_ok=True)
        (graph / name).touch()
    for name, python, root in [(v, f"/opt/python{v}", "/roots/sid" if v >= "3.14" else "") for v in VERSIONS] + [
        (f"aarch64-{v}", f"python{v}", "/roots/arm64") for v in ARM64
    ]:
        (graph / "pythons" / name).mkdir(parents=True)
        (graph / "pythons" / name / "python").write_text(python + "\n")
        (graph / "pythons" / name / "root").write_text(root + "\n")
    return tmp_path


def dry_run(project: Path, *arguments: str) -> str:
    return subprocess.run(
        ["make", "-s", "-n", "-f", "checks.mk", "MAKE=true", *arguments],
        cwd=project, capture_output=True, text=True, check=True, timeout=60,
    ).stdout


def steps_run(output: str) -> set[str]:
    return set(re.findall(r"^tools/step\.sh (\S+)", output, re.MULTILINE))


def test_every_check_is_a_step_of_a_run(project: Path) -> None:
    oldest = re.search(r'"PyJWT>=([0-9.]+)"', (PROJECT / "pyproject.toml").read_text()).group(1)
    expected = (
        {f"cp{v}" for v in VERSIONS}
        | {f"aarch64-3.14-part{k}" for k in range(1, 5)}
        | {f"aarch64-{v}" for v in ARM64 if v != "3.14"}
        | {"free-threaded", "free-threaded-tsan", "musl-3.13", "musl-3.13t", "musl-aarch64-3.13"}
        | {"wheels", "sdist", "webapp", "newest", "fuzz", "sanitizers", f"cp3.10-PyJWT-{oldest}"}
        | {"hmac-libsodium", "leak-check", "leak-check-3.15", "docs"}
    )
    ran = steps_run(dry_run(project, "test"))
    assert expected <= ran, sorted(expected - ran)
    # Every wheel is a prerequisite of its own: twenty, and the free-threaded ones.
    wheels = {name for name in ran if name.startswith("wheel-")}
    assert len(wheels) == 2 * (len(VERSIONS) + len(ARM64)), sorted(wheels)
    assert {"wheels-free-threaded", "standin-wheel", "tools-venv", "emulator"} <= ran


def test_steps_follow_settings(project: Path) -> None:
    ran = steps_run(dry_run(project, "test", "AUTHENTICATOR_MUSL_VERSIONS=", "AUTHENTICATOR_ARM64_PARTS=2"))
    assert not {name for name in ran if name.startswith("musl")}
    assert {name for name in ran if "part" in name} == {"aarch64-3.14-part1", "aarch64-3.14-part2"}


def test_a_step_runs_in_its_root_with_its_wheel(project: Path) -> None:
    dist = project / "dist"
    dist.mkdir()
    for tag in ["cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64", "cp314-cp314-musllinux_1_2_x86_64",
                "cp314-cp314-manylinux2014_aarch64.manylinux_2_17_aarch64", "cp313-cp313t-manylinux_2_17_x86_64"]:
        (dist / f"signin_authenticator-0.1.0-{tag}.whl").touch()
    output = dry_run(project, "cp3.14")
    command = re.search(r"^tools/step\.sh cp3\.14 interpreter (.*)$", output, re.MULTILINE).group(1).split()
    assert command[:2] == ["/opt/python3.14", '"/roots/sid"'] and command[3] == ".venv/test-py3.14"
    # The shell expands the wheel's pattern when the step starts: to the one wheel.
    assert [path.name for path in project.glob(str(Path(command[2]).relative_to(project)))] == [
        "signin_authenticator-0.1.0-cp314-cp314-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"
    ]


def test_the_graph_prints_what_each_step_needs(project: Path) -> None:
    lines = subprocess.run(
        ["make", "-s", "-f", "checks.mk", "graph"], cwd=project, capture_output=True, text=True, check=True, timeout=60,
    ).stdout.splitlines()
    assert "cp3.14: wheel-x86_64-3.14-gnu sdist standin-wheel" in lines
    assert "musl-aarch64-3.13: musl-aarch64-python wheel-aarch64-3.13-musl wheel-aarch64-3.13-gnu standin-wheel" in lines
    assert "musl-aarch64-python: musl-pythons toolchain-aarch64-musl emulator" in lines


def readme_step() -> str:
    readme = (PROJECT / "README.md").read_text()
    blocks = re.findall(r"```make\n(.*?)```", readme, re.DOTALL)
    assert len(blocks) == 1, "README.md shows one step declaration"
    return blocks[0]


def test_the_readme_step_is_one_declaration(project: Path) -> None:
    (project / "added.mk").write_text(readme_step())
    name = re.search(r"^steps \+= (\S+)", readme_step(), re.MULTILINE).group(1)
    output = dry_run(project, "-f", "added.mk", "test")
    assert name in steps_run(output)
    assert re.search(rf"^tools/step\.sh {re.escape(name)} tools/test-wheel\.sh /opt/python3\.13 ", output, re.MULTILINE)


def run_step(project: Path, *arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["bash", "tools/step.sh", *arguments], cwd=project, capture_output=True, text=True, timeout=60,
    )


def test_the_report_names_failed_and_missing_steps(project: Path) -> None:
    (project / "build" / "test-logs").mkdir(parents=True)
    (project / "build" / "test-logs" / ".started").touch()
    assert run_step(project, "good", "true").returncode == 0
    failed = run_step(project, "bad", "bash", "-c", "echo the cause; exit 3")
    assert failed.returncode == 3 and "FAILED   bad" in failed.stdout
    report = run_step(project, "--report", "good", "bad", "never")
    assert report.returncode == 1
    assert "=== bad FAILED (exit status 3)" in report.stdout and "the cause" in report.stdout
    assert re.search(r"did not run\s+never", report.stdout)
    assert "suite FAILED on: bad never" in report.stdout
    passed = run_step(project, "--report", "good")
    assert passed.returncode == 1  # bad's result is still there
    (project / "build" / "test-logs" / "bad.result").unlink()
    assert run_step(project, "--report", "good").returncode == 0
