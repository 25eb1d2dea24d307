"""A real chromium driven by Playwright (tests/browser/driver.mjs, under Node) for the tests
of the browser interface: each method sends one command and waits for its answer."""

import json
import os
import queue
import shutil
import subprocess
import threading
from pathlib import Path

from harness import source_dir

DRIVER = source_dir() / "tests" / "browser" / "driver.mjs"
COMMAND_TIMEOUT = 60  # seconds; the bound of a command beyond its own "timeout" (in ms)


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
        self.command_timeout = COMMAND_TIMEOUT
        # The answers, read on a thread of their own so that a command that never answers
        # (a script that never settles, a wedged browser) fails the test instead of hanging it.
        self.answers = queue.Queue()
        threading.Thread(target=self._read_answers, daemon=True).start()

    def _read_answers(self):
        for line in self.process.stdout:
            self.answers.put(line)
        self.answers.put("")

    def call(self, command: str, **args):
        self.process.stdin.write(json.dumps({"command": command, **args}) + "\n")
        self.process.stdin.flush()
        bound = self.command_timeout + args.get("timeout", 0) / 1000
        try:
            line = self.answers.get(timeout=bound)
        except queue.Empty:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the browser driver did not answer {command} within {bound:.0f} s") from None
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
