"""Running quenlit-cli in the system tests: one-shot runs that exit by
themselves, and downloads that run until interrupted."""

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import termios
import threading
import tty
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

from harness import make_torrent, program, program_environment, sha1_tree, wait_until

BANNER = "Quenlit 1.40+ (7132) - https://quenlit.org/\n"

# Sizes and rates as the status line shows them: "0 B", "1.50 KiB", "23.4 MiB", "512 MiB/s".
SIZE = r"\d+(?:\.\d+)? (?:B|KiB|MiB|GiB|TiB)"
# After a count of connected peers: how many of them the DHT found, when any did.
DHT_PEERS = r"(?: \((?P<dht>\d+) from DHT\))?"
# The status line while downloading and while seeding, with named groups.
PROGRESS = (
    rf"^Progress: (?P<percent>\d+\.\d)%, (?:{SIZE}|\S+) of {SIZE}(?:, tracker: .*)?, ETA (?P<eta>\S+(?: \S+)?),"
    rf" dl {SIZE}/s from (?P<sending>\d+) of (?P<connected>\d+) peers{DHT_PEERS}, ul {SIZE}/s to \d+, ratio (?P<ratio>\S+)$"
)
SEEDING = (
    rf"^Seeding {SIZE}(?:, tracker: .*)?, uploading to (?P<getting>\d+) of (?P<connected>\d+) peers{DHT_PEERS}"
    rf" at (?P<rate>{SIZE}/s), ratio (?P<ratio>\S+)$"
)

@dataclass
class Run:
    status: int
    stdout: str
    stderr: str


def cli_environment(home: Path) -> dict[str, str]:
    """An environment whose home and configuration folder are inside `home`,
    so that no run reads or writes the user's own folders."""
    env = program_environment(home)
    env["QUENLIT_HOME"] = str(Path(home) / "config")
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


def listening_ports(pid: int) -> list[int]:
    """The TCP ports that process `pid` listens on (IPv4), from /proc."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    ports = []
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and inode in inodes:  # 0A: LISTEN
            ports.append(int(local.split(":")[1], 16))
    return sorted(ports)


def _terminal(columns: int) -> tuple[int, int]:
    """A pseudo-terminal `columns` wide that passes bytes through unchanged (no "\\r\\n" for
    "\\n"): (the program's end, the reader's end)."""
    reader, program_end = pty.openpty()
    tty.setraw(program_end)
    fcntl.ioctl(program_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return program_end, reader


class CliProcess:
    """A running quenlit-cli whose output is collected as it comes. Its standard
    output is a terminal as wide as `columns` (or a pipe when `columns` is 0), where
    the status line is redrawn with a carriage return, so status_lines() splits on it.
    `command_prefix` runs it through another program (such as `ip netns exec`)."""

    def __init__(self, home: Path, *args: str, columns: int = 200, command_prefix: Sequence[str] = ()):
        Path(home).mkdir(parents=True, exist_ok=True)
        program_end, stdout = _terminal(columns) if columns else (subprocess.PIPE, None)
        self.process = subprocess.Popen(
            [*map(str, command_prefix), str(program("quenlit-cli")), *map(str, args)],
            cwd=home,
            env=cli_environment(home),
            stdout=program_end,
            stderr=subprocess.PIPE,
        )
        if columns:
            os.close(program_end)
        self._lock = threading.Lock()
        self._out = {"stdout": bytearray(), "stderr": bytearray()}
        streams = {"stdout": stdout if columns else self.process.stdout.fileno(), "stderr": self.process.stderr.fileno()}
        self._readers = [
            threading.Thread(target=self._collect, args=(streams[name], name), daemon=True) for name in self._out
        ]
        for reader in self._readers:
            reader.start()

    @property
    def stdout(self) -> str:
        with self._lock:
            return self._out["stdout"].decode("utf-8", "replace")

    @property
    def stderr(self) -> str:
        with self._lock:
            return self._out["stderr"].decode("utf-8", "replace")

    def status_lines(self) -> list[str]:
        """Every line shown so far, trailing padding removed, empty ones left out."""
        lines = (line.rstrip() for line in re.split(r"[\r\n]", self.stdout))
        return [line for line in lines if line]

    def last_status(self) -> str:
        lines = self.status_lines()
        return lines[-1] if lines else ""

    def wait_for_status(self, pattern: str, timeout: float) -> re.Match:
        """Waits until a status line matches the regular expression; returns the match."""

        def found():
            if self.process.poll() is not None:
                self._join_readers()
                raise AssertionError(f"quenlit-cli exited with {self.process.returncode}: {self.stderr}")
            return next((m for line in self.status_lines() if (m := re.search(pattern, line))), None)

        return wait_until(found, timeout, lambda: f"a status line matching {pattern!r}; last: {self.last_status()!r}")

    def wait_accepting_peers(self, port: int, timeout: float = 10) -> None:
        """Waits until the program listens on `port` and its torrent takes peers: it listens
        before the torrent's start-up check is done, and closes connections for the torrent
        until then."""
        wait_until(lambda: port in listening_ports(self.process.pid), timeout, "quenlit-cli to listen")
        self.wait_for_status(r"^(?:Progress:|Seeding) ", timeout)

    def wait(self, timeout: float) -> int:
        """Waits for the program to exit by itself; returns its status."""
        status = self.process.wait(timeout=timeout)
        self._join_readers()
        return status

    def interrupt(self, timeout: float = 40) -> int:
        """Sends SIGINT and waits for the program to exit; returns its status."""
        self.process.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=5)

    def _join_readers(self) -> None:
        """Waits until the output of an ended program is all read."""
        for reader in self._readers:
            reader.join(timeout=5)

    def _collect(self, fd: int, name: str) -> None:
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a terminal whose program end closed reads as EIO
                chunk = b""
            if not chunk:
                break
            with self._lock:
                self._out[name] += chunk
        if name == "stdout" and self.process.stdout is None:
            os.close(fd)


def swarm(tmp_path, opentracker, lt_peer, payload, name, seeders=3, encryption="enabled", piece_size=256 * 1024):
    """A torrent of payload/name on the tracker, seeded by `seeders` libtorrent
    peers (each on its own address) that have announced themselves. `payload`
    is (data folder, digests). Returns the torrent file and the seeders."""
    data, _ = payload
    torrent = tmp_path / f"{name}.torrent"
    hash_hex = make_torrent(data / name, torrent, trackers=[opentracker.announce_url], piece_size=piece_size)
    opentracker.whitelist(hash_hex)
    peers = []
    for _ in range(seeders):
        seeded = lt_peer(encryption).seed(torrent, data)
        seeded.wait_announced()
        peers.append(seeded)
    wait_until(lambda: opentracker.scrape(hash_hex)[0] == seeders, 10, f"{seeders} seeders on the tracker")
    return torrent, peers


def downloaded(folder: Path, name: str) -> dict[str, str]:
    """Relative path -> SHA-1 of the files of the torrent `name` in `folder`, as make_payload names them."""
    return {f"{name}/{k}": v for k, v in sha1_tree(Path(folder) / name).items()}
