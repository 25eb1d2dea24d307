"""Side-by-side benchmarks of Quenlit's programs and other BitTorrent programs.

Runs each case several times with the contenders taking turns, on data made in
a temporary folder, everything on 127.0.0.0/8, and prints a table of medians,
min-max and ratios against the best contender. A Quenlit program that cannot do
a case yet (not built, exits, never gets there) is reported as n/a with the
reason. Run it with Debian's /usr/bin/python3 (libtorrent's bindings):

    /usr/bin/python3 bench/bench.py --build-dir build-release [--runs 3] [--cases download,seed]
"""

import argparse
import hashlib
import json
import os
import pty
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
sys.path.insert(0, str(SOURCE / "tests" / "system"))

import libtorrent as lt  # noqa: E402
from harness import LOCALHOST, LtPeer, Opentracker, free_port, make_torrent, sha1_file, wait_until  # noqa: E402

PYTHON = "/usr/bin/python3"
LTPEER = HERE / "ltpeer.py"
MIB = 1 << 20
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
POLL = 0.01  # seconds between two looks at a running contender
RUN_TIMEOUT = 120  # seconds any one run may take
STALL_TIMEOUT = 30  # seconds without any progress (no data written, no torrent seen seeding) before a run gives up
STOP_TIMEOUT = 40  # seconds a program may take to stop (a daemon closes a thousand torrents)

# Loopback addresses: the programs under test and the tracker are on 127.0.0.1.
SWARM_SEEDERS = [f"127.0.0.{n}" for n in range(2, 6)]
LT_SEEDER = "127.0.0.6"
LT_LEECHERS = ["127.0.0.7"] + [f"127.0.0.{n}" for n in range(10, 13)]
LT_CHECKER = "127.0.0.8"
LT_MANY = "127.0.0.9"


class NotAvailable(Exception):
    """A contender cannot do the case (yet); the message goes into the table."""


# ---------------------------------------------------------------------------
# Running and measuring one program


def proc_usage(pid: int) -> tuple[float, float, float]:
    """CPU seconds (user + system, all threads), peak resident MiB (VmHWM) and
    current anonymous resident MiB (RssAnon) of a running process."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2 :].split()  # from field 3, "state"
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    memory = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "RssAnon"):
            memory[key] = int(value.split()[0]) / 1024
    return cpu, memory.get("VmHWM", 0.0), memory.get("RssAnon", 0.0)


class Running:
    """A started program. Its output (on a terminal, so that it is not held in a
    pipe's buffer) is kept line by line with the time each line arrived; lines
    end at a line feed or a carriage return, as a redrawn status line does.
    When log_folder is set, each program's output is written there once it ends."""

    log_folder: Path | None = None
    started = 0

    def __init__(self, command: list, env: dict | None = None, cwd: Path | None = None):
        self.command = [str(part) for part in command]
        master, slave = pty.openpty()
        self.began = time.monotonic()
        try:
            self.process = subprocess.Popen(
                self.command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env, cwd=cwd,
                start_new_session=True,
            )
        finally:
            os.close(slave)
        self.lines: list[tuple[float, str]] = []
        self.cpu = 0.0
        self.peak_rss = 0.0
        self.peak_anon = 0.0
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, args=(master,), daemon=True)
        self._reader.start()
        Running.started += 1
        self.number = Running.started

    @property
    def name(self) -> str:
        return Path(self.command[0]).name

    def _read(self, master: int) -> None:
        pending = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the program and its children closed the terminal
                chunk = b""
            if not chunk:
                break
            now = time.monotonic()
            pending += chunk.replace(b"\r", b"\n")
            *complete, pending = pending.split(b"\n")
            with self._lock:
                self.lines += [(now, line.decode("utf-8", "replace").strip()) for line in complete if line.strip()]
        os.close(master)

    def seen(self, text: str) -> float | None:
        """When a line containing `text` first arrived, or None."""
        with self._lock:
            return next((when for when, line in self.lines if text in line), None)

    def last_line(self) -> str:
        with self._lock:
            return self.lines[-1][1] if self.lines else "no output"

    def usage(self) -> tuple[float, float, float]:
        """CPU seconds, peak resident MiB and peak anonymous MiB seen so far.
        A program that has just ended keeps the figures of its last look."""
        try:
            self.cpu, hwm, anon = proc_usage(self.process.pid)
        except (FileNotFoundError, ProcessLookupError, IndexError):
            hwm = anon = 0.0
        self.peak_rss = max(self.peak_rss, hwm)
        self.peak_anon = max(self.peak_anon, anon)
        return self.cpu, self.peak_rss, self.peak_anon

    def wait_for(self, done: Callable[[], float | None], timeout: float, what: str,
                 progress: Callable[[], object] | None = None) -> float:
        """Polls done() until it gives the time the goal was reached, and returns
        that time. Raises NotAvailable when the program exits, when `timeout`
        passes, or when progress() has kept its value for STALL_TIMEOUT."""
        deadline = time.monotonic() + timeout
        last_progress, moved = None, time.monotonic()
        while True:
            if self.process.poll() is not None:
                raise NotAvailable(f"{self.name} exited with status {self.process.returncode} before {what}: "
                                   f"{self.last_line()}")
            self.usage()
            when = done()
            if when is not None:
                return when
            now = time.monotonic()
            if progress is not None and (value := progress()) != last_progress:
                last_progress, moved = value, now
            if now > deadline or now - moved > STALL_TIMEOUT:
                waited = f"after {timeout:g} s" if now > deadline else f"and no progress for {STALL_TIMEOUT} s"
                raise NotAvailable(f"no {what} {waited}; {self.name} said: {self.last_line()}")
            time.sleep(POLL)

    def wait_line(self, text: str, timeout: float = RUN_TIMEOUT) -> float:
        return self.wait_for(lambda: self.seen(text), timeout, f'"{text}"')

    def line_value(self, prefix: str) -> str:
        """The rest of the first line that starts with `prefix`."""
        with self._lock:
            return next(line[len(prefix) :].strip() for _, line in self.lines if line.startswith(prefix))

    def finish(self, timeout: float = RUN_TIMEOUT) -> dict:
        """Waits for a program that ends by itself; returns its wall time, its
        CPU time (from its rusage) and its peak memory (VmHWM, read while it
        runs: the rusage peak of a child forked from this large process starts
        at this process's size). A non-zero exit is NotAvailable."""
        deadline = time.monotonic() + timeout
        while True:
            self.usage()
            pid, status, rusage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                self.stop()
                raise NotAvailable(f"{self.name} did not finish within {timeout:g} s: {self.last_line()}")
            time.sleep(POLL / 2)
        wall = time.monotonic() - self.began
        self.process.returncode = os.waitstatus_to_exitcode(status)
        self._ended()
        if self.process.returncode != 0:
            raise NotAvailable(f"{self.name} exited with status {self.process.returncode}: {self.last_line()}")
        return {"wall": wall, "cpu": rusage.ru_utime + rusage.ru_stime, "rss": self.peak_rss}

    def stop(self) -> None:
        """Asks the program to stop (SIGINT) and, if it has not within
        STOP_TIMEOUT, kills its whole process group."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        self._ended()

    def _ended(self) -> None:
        self._reader.join(timeout=5)
        if Running.log_folder is not None:
            Running.log_folder.mkdir(exist_ok=True)
            with self._lock:
                text = "".join(f"{when - self.began:9.3f} {line}\n" for when, line in self.lines)
            log = Running.log_folder / f"{self.number:03d}-{self.name}.log"
            log.write_text(f"{shlex.join(self.command)}\nexit status {self.process.returncode}\n{text}")


@contextmanager
def running(command: list, env: dict | None = None, cwd: Path | None = None) -> Iterator[Running]:
    program = Running(command, env, cwd)
    try:
        yield program
    finally:
        program.stop()


def measure(program: Running, began: float, done: float) -> dict:
    """Wall time from `began` to `done`, and the program's CPU and memory now."""
    cpu, hwm, anon = program.usage()
    return {"wall": done - began, "cpu": cpu, "rss": hwm, "anon": anon}


def data_written(folder: Path) -> Callable[[], object]:
    """A value that changes whenever a file under `folder` is written: the
    blocks they take and their latest modification time (a file allocated
    whole at the start changes only the latter)."""

    def written() -> object:
        try:
            states = [path.stat() for path in folder.rglob("*") if path.is_file()]
        except FileNotFoundError:  # a file went away while we looked
            return None
        return sum(s.st_blocks for s in states), max((s.st_mtime_ns for s in states), default=0)

    return written


def file_appeared(path: Path) -> Callable[[], float | None]:
    return lambda: time.monotonic() if path.exists() else None


def first_of(*probes: Callable[[], float | None]) -> Callable[[], float | None]:
    def probe() -> float | None:
        times = [when for when in (p() for p in probes) if when is not None]
        return min(times) if times else None

    return probe


def read_through(path: Path) -> None:
    """Reads a file once so that the page cache holds it."""
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def version_line(command: list[str]) -> str:
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"unavailable ({error})"
    lines = (done.stdout + done.stderr).strip().splitlines()
    return lines[0] if lines else "unknown"


# ---------------------------------------------------------------------------
# The data every case shares


def creation_piece_size(total: int) -> int:
    """The piece size quenlit-cli -n picks for `total` bytes."""
    for floor, size in ((2 << 30, 2 * MIB), (1 << 30, MIB), (512 * MIB, 512 << 10), (350 * MIB, 256 << 10),
                        (150 * MIB, 128 << 10), (50 * MIB, 64 << 10)):
        if total >= floor:
            return size
    return 32 << 10


class Bench:
    """The programs, the scratch folder, the large file with its torrent, and
    the tracker, shared by all cases."""

    def __init__(self, args: argparse.Namespace, scratch: Path):
        self.args = args
        self.scratch = scratch
        self.cli = Path(args.cli or Path(args.build_dir) / "quenlit-cli").resolve()
        self.daemon = Path(args.daemon or Path(args.build_dir) / "quenlit-daemon").resolve()
        self.size = args.size_mib * MIB
        self.piece_size = creation_piece_size(self.size)
        self.name = f"bench-{args.size_mib}MiB.bin"
        self.data = scratch / "data" / self.name
        self.copy = scratch / "copy" / self.name  # the copy that seeders and verifiers read
        self.torrent = scratch / "bench.torrent"
        self.tracker = Opentracker(scratch / "opentracker")

    def prepare(self) -> None:
        progress(f"writing {self.size // MIB} MiB of random data in {self.scratch}")
        self.data.parent.mkdir(parents=True)
        sha1 = hashlib.sha1()
        with open(self.data, "wb") as out:
            for _ in range(self.size // MIB):
                chunk = os.urandom(MIB)
                sha1.update(chunk)
                out.write(chunk)
        self.sha1 = sha1.hexdigest()
        self.copy.parent.mkdir()
        shutil.copyfile(self.data, self.copy)
        self.tracker.start()
        self.info_hash = make_torrent(self.data, self.torrent, trackers=[self.tracker.announce_url],
                                      piece_size=self.piece_size)
        self.tracker.whitelist(self.info_hash)

    def close(self) -> None:
        self.tracker.stop()

    def quenlit(self, program: Path, folder: Path) -> tuple[list[str], dict]:
        """The start of a Quenlit command line with its configuration folder in
        `folder`, and an environment whose home is there too."""
        if not os.access(program, os.X_OK):
            raise NotAvailable(f"{program.name} is not built ({program})")
        env = dict(os.environ, HOME=str(folder / "home"), QUENLIT_HOME=str(folder / "config"))
        env.pop("QL_DEBUG", None)
        return [str(program), "-g", str(folder / "config")], env

    def cli_session(self, folder: Path, download_dir: Path, *options: str) -> "CliSession":
        """A quenlit-cli command that downloads or seeds the torrent in `download_dir`,
        which is created first: quenlit-cli, like the library, never creates it."""
        download_dir.mkdir(parents=True, exist_ok=True)
        command, env = self.quenlit(self.cli, folder)
        session = CliSession(command, env, folder / "complete", free_port())
        command += ["-w", str(download_dir), "-p", str(session.port), "-f",
                    f"touch {shlex.quote(str(session.marker))}", *options, str(self.torrent)]
        return session

    def check_download(self, folder: Path) -> None:
        got = folder / self.name
        if not got.is_file() or sha1_file(got) != self.sha1:
            raise NotAvailable("the downloaded data differs from the torrent's")


@dataclass
class CliSession:
    """A quenlit-cli command line with its environment; its finish script
    creates `marker` when the torrent becomes complete."""

    command: list[str]
    env: dict
    marker: Path
    port: int

    @contextmanager
    def start(self) -> Iterator[Running]:
        with running(self.command, self.env, self.marker.parent) as program:
            yield program

    def complete(self, program: Running) -> Callable[[], float | None]:
        """The torrent has all its data: the finish script ran, or the status line says it seeds."""
        return first_of(file_appeared(self.marker), lambda: program.seen("Seeding"))


# ---------------------------------------------------------------------------
# Cases


@dataclass
class Metric:
    key: str
    heading: str
    unit: str
    higher_is_better: bool = False


WALL = Metric("wall", "wall", "s")
CPU = Metric("cpu", "CPU", "s")
RSS = Metric("rss", "peak RSS", "MiB")
ANON = Metric("anon", "RssAnon", "MiB")


@dataclass
class Case:
    key: str
    title: str
    metrics: list[Metric]
    prepare: Callable[[], object]  # context manager: set-up and tear-down around all runs
    contenders: dict[str, Callable[[Path], dict]]  # name -> one run in a fresh folder


@dataclass
class Encryption:
    """How the connections of a case are encrypted, as each side is told."""

    libtorrent: str  # the test harness's name of libtorrent's policy
    cli_options: list[str]
    aria2_options: list[str]
    title: str  # what the case's title adds


# Each side's default (RC4 between libtorrent and us, plaintext between libtorrent peers),
# RC4 insisted on by every side, or plaintext on every side.
ENCRYPTION_MODES = {
    "default": Encryption("enabled", [], [], ""),
    "rc4": Encryption("forced", ["-er"], ["--bt-require-crypto=true", "--bt-min-crypto-level=arc4"],
                      ", RC4 forced on all sides"),
    "plaintext": Encryption("disabled", ["-et"], [], ", plaintext on all sides"),
}


def download_case(bench: Bench, key: str, addresses: list[str], mode: str = "default") -> Case:
    """A download from libtorrent seeders at `addresses`, encrypted as `mode` says."""
    encryption = ENCRYPTION_MODES[mode]

    @contextmanager
    def swarm():
        seeders = [LtPeer(address, encryption=encryption.libtorrent) for address in addresses]
        try:
            torrents = [peer.seed(bench.torrent, bench.data.parent, seed_mode=False) for peer in seeders]
            for torrent in torrents:
                torrent.wait_seeding(timeout=RUN_TIMEOUT)
                torrent.wait_announced()
            wait_until(lambda: bench.tracker.scrape(bench.info_hash)[0] >= len(seeders), 10, "the seeders to register")
            yield
        finally:
            for peer in seeders:
                peer.close()

    def quenlit_cli(folder: Path) -> dict:
        session = bench.cli_session(folder, folder / "dl", *encryption.cli_options)
        with session.start() as cli:
            done = cli.wait_for(session.complete(cli), RUN_TIMEOUT, "complete data", data_written(folder / "dl"))
            sample = measure(cli, cli.began, done)
        bench.check_download(folder / "dl")
        return sample

    def libtorrent(folder: Path) -> dict:
        with running([PYTHON, LTPEER, "download", bench.torrent, folder / "dl", LOCALHOST,
                      f"--encryption={encryption.libtorrent}"]) as peer:
            began = peer.wait_line("started")
            progress = data_written(folder / "dl")
            done = peer.wait_for(lambda: peer.seen("finished"), RUN_TIMEOUT, "complete data", progress)
            sample = measure(peer, began, done)
        bench.check_download(folder / "dl")
        return sample

    def aria2(folder: Path) -> dict:
        marker = folder / "complete"
        hook = folder / "complete.sh"
        hook.write_text(f"#!/bin/sh\ntouch {shlex.quote(str(marker))}\n")
        hook.chmod(0o755)
        command = ["aria2c", f"--dir={folder / 'dl'}", "--seed-time=0", "--file-allocation=none",
                   "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--disable-ipv6=true",
                   f"--listen-port={free_port()}", f"--on-bt-download-complete={hook}",
                   "--console-log-level=warn", "--summary-interval=0", "--show-console-readout=false",
                   *encryption.aria2_options, bench.torrent]
        with running(command, cwd=folder) as aria:
            done = aria.wait_for(file_appeared(marker), RUN_TIMEOUT, "complete data", data_written(folder / "dl"))
            sample = measure(aria, aria.began, done)
        bench.check_download(folder / "dl")
        return sample

    seeders = f"{len(addresses)} libtorrent seeder{'s' if len(addresses) > 1 else ''}"
    return Case(key, f"Download: {bench.size // MIB} MiB from {seeders}{encryption.title}",
                [WALL, CPU, RSS, ANON], swarm,
                {"quenlit-cli": quenlit_cli, "libtorrent": libtorrent, "aria2c": aria2})


def seed_case(bench: Bench, key: str, addresses: list[str], mode: str = "default") -> Case:
    """The same libtorrent downloaders, one per address, fetch from one seeder at
    once, encrypted as `mode` says; the seeder is measured: the slowest download's time
    and the sum of the downloads' rates."""
    encryption = ENCRYPTION_MODES[mode]

    def fetch(seeder: Running, endpoint: str, folder: Path) -> dict:
        before, _, _ = seeder.usage()
        targets = [folder / f"dl{n}" for n in range(len(addresses))]
        with ExitStack() as stack:
            leechers = [stack.enter_context(running([PYTHON, LTPEER, "download", bench.torrent, target, address,
                                                     f"--connect={endpoint}", f"--encryption={encryption.libtorrent}"]))
                        for target, address in zip(targets, addresses)]

            def finished() -> float | None:
                if seeder.process.poll() is not None:
                    raise NotAvailable(f"the seeder exited with status {seeder.process.returncode}: "
                                       f"{seeder.last_line()}")
                seeder.usage()  # keeps the seeder's peak anonymous memory
                times = [leecher.seen("finished") for leecher in leechers]
                return max(times) if all(when is not None for when in times) else None

            probes = [data_written(target) for target in targets]
            try:
                leechers[0].wait_for(finished, RUN_TIMEOUT, "complete data", lambda: [p() for p in probes])
            except NotAvailable as error:
                arrived = sum((p() or (0, 0))[0] for p in probes) * 512 / MIB
                raise NotAvailable(f"{error}; {arrived:.0f} of {len(targets) * bench.size // MIB} MiB arrived;"
                                   f" the seeder said: {seeder.last_line()}") from None
            seconds = [float(leecher.line_value("finished")) for leecher in leechers]
            cpu, hwm, anon = seeder.usage()
        for target in targets:
            bench.check_download(target)
        return {"wall": max(seconds), "rate": sum(bench.size / MIB / t for t in seconds), "cpu": cpu - before,
                "rss": hwm, "anon": anon}

    def quenlit_cli(folder: Path) -> dict:
        session = bench.cli_session(folder, bench.copy.parent, "-U", *encryption.cli_options)
        with session.start() as cli:
            cli.wait_for(session.complete(cli), RUN_TIMEOUT, "seeding")
            return fetch(cli, f"{LOCALHOST}:{session.port}", folder)

    def libtorrent(folder: Path) -> dict:
        with running([PYTHON, LTPEER, "seed", bench.torrent, bench.copy.parent, LT_SEEDER,
                      f"--encryption={encryption.libtorrent}"]) as peer:
            peer.wait_line("seeding")
            return fetch(peer, f"{LT_SEEDER}:{peer.line_value('seeding')}", folder)

    metrics = [Metric("wall", "transfer", "s"), Metric("rate", "rate (sum)", "MiB/s", higher_is_better=True),
               Metric("cpu", "seeder CPU", "s"), Metric("rss", "seeder RSS", "MiB"), Metric("anon", "RssAnon", "MiB")]
    downloaders = "one libtorrent downloader" if len(addresses) == 1 else f"{len(addresses)} libtorrent downloaders at once"
    return Case(key, f"Seeding: {bench.size // MIB} MiB to {downloaders}{encryption.title}", metrics, nothing,
                {"quenlit-cli": quenlit_cli, "libtorrent": libtorrent})


def verify_case(bench: Bench) -> Case:
    def quenlit_cli(folder: Path) -> dict:
        read_through(bench.copy)
        session = bench.cli_session(folder, bench.copy.parent, "-v")
        with session.start() as cli:
            return measure(cli, cli.began, cli.wait_for(session.complete(cli), RUN_TIMEOUT, "verified data"))

    def sha1sum(folder: Path) -> dict:
        read_through(bench.copy)
        program = Running(["sha1sum", bench.copy])
        sample = program.finish()
        if not program.seen(bench.sha1):
            raise NotAvailable(f"sha1sum printed {program.last_line()}")
        return sample

    def libtorrent(folder: Path) -> dict:
        read_through(bench.copy)
        with running([PYTHON, LTPEER, "check", bench.torrent, bench.copy.parent, LT_CHECKER]) as peer:
            return measure(peer, peer.wait_line("started"), peer.wait_line("checked"))

    return Case("verify", f"Verification: {bench.size // MIB} MiB, page cache warm", [WALL, CPU, RSS, ANON],
                nothing, {"quenlit-cli -v": quenlit_cli, "sha1sum": sha1sum, "libtorrent recheck": libtorrent})


def create_case(bench: Bench) -> Case:
    expected = lt.bdecode(bench.torrent.read_bytes())[b"info"]

    def checked(sample: dict, torrent: Path) -> dict:
        info = lt.bdecode(torrent.read_bytes())[b"info"]
        if info[b"piece length"] != bench.piece_size or info[b"pieces"] != expected[b"pieces"]:
            raise NotAvailable(f"{torrent.name} has other pieces than the reference torrent")
        return sample

    def quenlit_cli(folder: Path) -> dict:
        command, env = bench.quenlit(bench.cli, folder)
        out = folder / "quenlit.torrent"
        return checked(Running(command + ["-n", bench.data, "-a", bench.tracker.announce_url, out], env,
                               folder).finish(), out)

    def mktorrent(*threads: str) -> Callable[[Path], dict]:
        def run(folder: Path) -> dict:
            out = folder / "mktorrent.torrent"
            log2 = bench.piece_size.bit_length() - 1
            command = ["mktorrent", "-l", str(log2), *threads, "-a", bench.tracker.announce_url, "-o", out, bench.data]
            return checked(Running(command, cwd=folder).finish(), out)

        return run

    return Case("create", f"Creation: {bench.size // MIB} MiB, {bench.piece_size // 1024} KiB pieces",
                [WALL, CPU, RSS], nothing,
                {"quenlit-cli -n": quenlit_cli, "mktorrent": mktorrent(), "mktorrent -t 1": mktorrent("-t", "1")})


def many_case(bench: Bench) -> Case:
    count = bench.args.torrents
    folder = bench.scratch / "many"
    data, torrents, template = folder / "data", folder / "torrents", folder / "config"
    file_size, piece_size = 32 << 10, 16 << 10  # two pieces of one block each

    hashes = []

    @contextmanager
    def prepare():
        progress(f"making {count} torrents of {file_size >> 10} KiB with resume files")
        for sub in (data, torrents, template / "Torrents", template / "Resume"):
            sub.mkdir(parents=True)
        for index in range(count):
            name = f"t{index:04d}.bin"
            (data / name).write_bytes(os.urandom(file_size))
            torrent = torrents / f"{name}.torrent"
            info_hash = make_torrent(data / name, torrent, trackers=[bench.tracker.announce_url], piece_size=piece_size)
            stem = f"{name}.{info_hash[:16]}"
            shutil.copyfile(torrent, template / "Torrents" / f"{stem}.torrent")
            now = int(time.time())
            resume = {
                "activity-date": now, "added-date": now, "done-date": now, "corrupt": 0, "downloaded": 0,
                "uploaded": 0, "destination": str(data), "max-peers": 50, "paused": 0, "priority": [0], "dnd": [0],
                "progress": {"mtimes": [int((data / name).stat().st_mtime)], "bitfield": b"\xc0"},
            }
            (template / "Resume" / f"{stem}.resume").write_bytes(lt.bencode(resume))
            hashes.append(info_hash)
        bench.tracker.whitelist(*hashes)
        yield

    def quenlit_daemon(run_folder: Path) -> dict:
        # With no RPC server yet, "seeding" is what the tracker sees: one more
        # complete peer for every torrent than before the daemon started.
        command, env = bench.quenlit(bench.daemon, run_folder)
        shutil.copytree(template, run_folder / "config")
        settings = {"download-dir": str(data), "peer-port": free_port()}
        (run_folder / "config" / "settings.json").write_text(json.dumps(settings))
        before = {h: counts[0] for h, counts in bench.tracker.scrape_many(hashes).items()}
        seen = [0]

        def all_seeding() -> float | None:
            now = bench.tracker.scrape_many(hashes)
            seen[0] = sum(now[h][0] > before[h] for h in hashes)
            return time.monotonic() if seen[0] == count else None

        with running(command + ["-f", "-w", data], env, run_folder) as daemon:
            try:
                loaded = daemon.wait_line(f"Loaded {count} torrents")
                done = daemon.wait_for(all_seeding, RUN_TIMEOUT, "torrents seeding", progress=lambda: seen[0])
            except NotAvailable as error:
                raise NotAvailable(f"the tracker saw {seen[0]} of {count} seeding; {error}") from None
            sample = measure(daemon, daemon.began, done)
            sample["loaded"] = loaded - daemon.began
        return sample

    def libtorrent(run_folder: Path) -> dict:
        with running([PYTHON, LTPEER, "many", torrents, data, LT_MANY]) as peer:
            return measure(peer, peer.wait_line("started"), peer.wait_line("seeding"))

    metrics = [Metric("loaded", "all loaded", "s"), Metric("wall", "all seeding", "s"), CPU, RSS, ANON]
    return Case("many", f"Many torrents: {count} small torrents, data complete, resume data present", metrics,
                prepare, {"quenlit-daemon": quenlit_daemon, "libtorrent": libtorrent})


@contextmanager
def nothing():
    yield


CASES = {
    "download": lambda bench: download_case(bench, "download", SWARM_SEEDERS),
    "download1": lambda bench: download_case(bench, "download1", SWARM_SEEDERS[:1]),
    "rc4": lambda bench: download_case(bench, "rc4", SWARM_SEEDERS[:1], "rc4"),
    "plain": lambda bench: download_case(bench, "plain", SWARM_SEEDERS, "plaintext"),
    "rc4-4": lambda bench: download_case(bench, "rc4-4", SWARM_SEEDERS, "rc4"),
    "seed": lambda bench: seed_case(bench, "seed", LT_LEECHERS[:1]),
    "seed4": lambda bench: seed_case(bench, "seed4", LT_LEECHERS),
    "seedrc4": lambda bench: seed_case(bench, "seedrc4", LT_LEECHERS[:1], "rc4"),
    "verify": verify_case,
    "create": create_case,
    "many": many_case,
}


# ---------------------------------------------------------------------------
# Running the cases and printing the table


def progress(text: str) -> None:
    print(f"[bench] {text}", file=sys.stderr, flush=True)


def run_case(case: Case, runs: int, scratch: Path) -> tuple[dict[str, list[dict]], dict[str, str]]:
    """Runs every contender `runs` times, taking turns (each round starts one
    contender later). Returns the samples and, for those that could not do the
    case, the reason (their other samples are dropped)."""
    samples = {name: [] for name in case.contenders}
    failures: dict[str, str] = {}
    names = list(case.contenders)
    with case.prepare():
        for round_ in range(runs):
            for name in names[round_ % len(names) :] + names[: round_ % len(names)]:
                if name in failures:
                    continue
                folder = scratch / "runs" / f"{case.key}-{round_}-{name.replace(' ', '_')}"
                folder.mkdir(parents=True)
                try:
                    sample = case.contenders[name](folder)
                    samples[name].append(sample)
                    progress(f"{case.key} run {round_ + 1}/{runs} {name}: "
                             + ", ".join(f"{key} {value:.3f}" for key, value in sample.items()))
                except NotAvailable as error:
                    failures[name] = str(error) if round_ == 0 else f"run {round_ + 1}: {error}"
                    progress(f"{case.key} {name}: n/a: {failures[name]}")
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
    return samples, failures


def format_number(value: float) -> str:
    return f"{value:.3g}" if value < 10 else f"{value:.0f}" if value >= 100 else f"{value:.1f}"


def case_table(case: Case, samples: dict[str, list[dict]], failures: dict[str, str]) -> str:
    """One block of the table: a row per contender, a column per metric, each
    cell "median [min-max] xratio" with the ratio to the best median."""
    measured = {name: got for name, got in samples.items() if got and name not in failures}
    columns = []
    for metric in case.metrics:
        medians = {name: statistics.median(s[metric.key] for s in got) for name, got in measured.items()
                   if all(metric.key in s for s in got)}
        best = (max if metric.higher_is_better else min)(medians.values(), default=0)
        cells = {}
        for name, median in medians.items():
            values = [s[metric.key] for s in measured[name]]
            ratio = median / best if best else 1.0
            spread = f"{format_number(min(values))}-{format_number(max(values))}"
            cells[name] = f"{format_number(median)} [{spread}] x{ratio:.2f}"
        columns.append((f"{metric.heading} ({metric.unit})", cells))
    widths = [max([len(title)] + [len(c) for c in cells.values()]) + 2 for title, cells in columns]
    first = max(len(name) for name in samples) + 2
    lines = [case.title, "".ljust(first) + "".join(title.ljust(w) for (title, _), w in zip(columns, widths))]
    for name in samples:
        if name in failures:
            lines.append(name.ljust(first) + f"n/a: {failures[name]}")
        else:
            lines.append(name.ljust(first) + "".join(cells.get(name, "-").ljust(w) for (_, cells), w in
                                                      zip(columns, widths)).rstrip())
    return "\n".join(lines)


def load_average() -> str:
    return "/".join(f"{value:.1f}" for value in os.getloadavg())


def header(bench: Bench, runs: int, load_before: str) -> str:
    cache = Path(bench.args.build_dir) / "CMakeCache.txt"
    build_type = next((line.split("=", 1)[1] for line in cache.read_text().splitlines()
                       if line.startswith("CMAKE_BUILD_TYPE:")), "?") if cache.exists() else "?"
    build_type = build_type or "RelWithDebInfo"  # the project's default when none is given
    commit = version_line(["git", "-C", str(SOURCE), "describe", "--always", "--dirty"])
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "?")
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >> 30
    tracker = version_line(["dpkg-query", "-W", "-f=${Version}", "opentracker"])
    lines = [
        f"nproc {len(os.sched_getaffinity(0))} ({cpu}), {memory} GiB;"
        f" load average (1/5/15 min) {load_before} before, {load_average()} after",
        f"{runs} runs a contender, taking turns; each cell: median [min-max] xratio to the best median",
        f"quenlit {commit}, build {build_type} in {bench.args.build_dir}",
        f"quenlit-cli: {version_line([str(bench.cli)])}",
        f"quenlit-daemon: {version_line([str(bench.daemon), '-h'])}",
        f"libtorrent {lt.__version__}; {version_line(['aria2c', '--version'])}; {version_line(['mktorrent', '-h'])};"
        f" {version_line(['sha1sum', '--version'])}; opentracker {tracker}",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description="Side-by-side benchmarks of Quenlit and other BitTorrent programs.")
    parser.add_argument("--build-dir", default=os.environ.get("QUENLIT_BUILD_DIR", str(SOURCE / "build")),
                        help="folder of the built quenlit programs")
    parser.add_argument("--cli", help="quenlit-cli to run (default: the build folder's)")
    parser.add_argument("--daemon", help="quenlit-daemon to run (default: the build folder's)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each contender in each case")
    parser.add_argument("--cases", default=",".join(CASES), help=f"comma-separated, from {','.join(CASES)}")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the large torrent")
    parser.add_argument("--torrents", type=int, default=1000, help="torrents of the many-torrents case")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder, with the output of every program run in logs/")
    args = parser.parse_args()
    chosen = args.cases.split(",")
    if unknown := [name for name in chosen if name not in CASES]:
        parser.error(f"unknown case(s): {', '.join(unknown)}")

    scratch = Path(tempfile.mkdtemp(prefix="quenlit-bench-"))
    if args.keep:
        Running.log_folder = scratch / "logs"
    bench = Bench(args, scratch)
    began = time.monotonic()
    load_before = load_average()
    tables = []
    try:
        bench.prepare()
        for key in chosen:
            case = CASES[key](bench)
            case.title = f"{list(CASES).index(key) + 1}. {case.title}"
            progress(case.title)
            tables.append(case_table(case, *run_case(case, args.runs, scratch)))
    finally:
        bench.close()
        if args.keep:
            progress(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print(header(bench, args.runs, load_before))
    print(f"whole run {time.monotonic() - began:.0f} s\n")
    print("\n\n".join(tables))
    return 0


if __name__ == "__main__":
    sys.exit(main())
