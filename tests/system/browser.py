"""A real chromium driven by Playwright (tests/browser/driver.mjs, under Node) for the tests
of the browser interface: each method sends one command and waits for its answer."""

import json
import os
import shutil
import subprocess
from pathlib import Path

from harness import source_dir

DRIVER = source_dir() / "tests" / "browser" / "driver.mjs"
COMMAND_TIMEOUT = 60  # seconds; Playwright's own waits are shorter


def chromium_path() -> str:
    """The chromium to drive: QUENLIT_CHROMIUM, else the one on PATH."""
    path = os.environ.get("QUENLIT_CHROMIUM") or shutil.which("chromium")
    if not path:
        raise FileNotFoundError("no chromium on PATH (set QUENLIT_CHROMIUM)")
    return path


class Browser:
    def __init__(self, credentials: str | None = None):
        args = ["node", str(DRIVER), chromium_path()]
        if credentials:
            args.append(credentials)
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        cwd=DRIVER.parent)

    def call(self, command: str, **args):
        self.process.stdin.write(json.dumps({"command": command, **args}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError(f"the browser driver ended during {command}")
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError(f"{command} {args}: {answer['error']}")
        return answer["ok"]

    def __getattr__(self, command):
        return lambda **args: self.call(command, **args)

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("close")
            except AssertionError:
                pass
            try:
                self.process.wait(timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
