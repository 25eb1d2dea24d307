"""Running quenlit-cli in the system tests: one-shot runs that exit by themselves."""

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

from harness import program

BANNER = "Quenlit 1.40+ (7132) - https://quenlit.org/\n"


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str


def cli_environment(home: Path) -> dict[str, str]:
    """An environment whose home and configuration folder are inside `home`,
    so that no run reads or writes the user's own folders."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["QUENLIT_HOME"] = str(Path(home) / "config")
    env.pop("XDG_CONFIG_HOME", None)
    env.pop("QL_DEBUG", None)
    return env


def run_cli(home: Path, *args: str, timeout: float = 30) -> Run:
    """Runs quenlit-cli with `args` to its end (bounded by `timeout`) and returns
    its exit status and output."""
    Path(home).mkdir(parents=True, exist_ok=True)
    done = subprocess.run(
        [str(program("quenlit-cli")), *map(str, args)],
        cwd=home,
        env=cli_environment(home),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return Run(done.returncode, done.stdout, done.stderr)
