"""What a new user meets with quenlit-daemon: its download folder made when missing, a
folder that cannot be made or a peer port in use reported once, whole shutdown lines, the
version."""

import json
import os
import selectors
import signal
import socket
import subprocess
import time
from pathlib import Path

from harness import build_dir, free_port, make_payload, make_torrent, program_environment, wait_until

DAEMON = build_dir() / "quenlit-daemon"
WAIT = 10  # seconds; the bound of every wait below


class Daemon:
    """quenlit-daemon on a configuration folder of its own, its log collected as it comes."""

    def __init__(self, tmp_path: Path, *args: str, settings: dict | None = None):
        self.config = tmp_path / "config"
        self.config.mkdir(parents=True, exist_ok=True)
        every = {"peer-port": free_port(), "rpc-port": free_port()} | (settings or {})
        (self.config / "settings.json").write_text(json.dumps(every))
        home = tmp_path / "home"
        home.mkdir(exist_ok=True)
        self.process = subprocess.Popen([str(DAEMON), "-g", str(self.config), *args],
                                        env=program_environment(home), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.log = b""

    def read_log(self, timeout: float = 0.1) -> str:
        """What the daemon logged so far, waiting up to `timeout` for more."""
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stderr, selectors.EVENT_READ)
            if sel.select(timeout):
                self.log += os.read(self.process.stderr.fileno(), 65536)
        return self.log.decode()

    def wait_for_log(self, text: str) -> str:
        return wait_until(lambda: text in self.read_log() and self.log.decode(), WAIT, f"{text!r} in the log")

    def stop(self) -> tuple[int, str, str]:
        """SIGTERM; returns the exit status, standard output and the whole log."""
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=WAIT)
        self.log += err
        return self.process.returncode, out.decode(), self.log.decode()

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)


def saved_torrent(tmp_path: Path) -> Path:
    """A torrent in the daemon's torrents folder, so that it is added at start."""
    make_payload(tmp_path / "content", {"one.bin": 70_000})
    saved = tmp_path / "config" / "Torrents"
    saved.mkdir(parents=True)
    torrent = saved / "one.torrent"
    make_torrent(tmp_path / "content/one.bin", torrent, trackers=["http://127.0.0.1:9/announce"])
    return torrent


def test_a_missing_download_dir_is_created_when_its_torrent_starts(tmp_path):
    saved_torrent(tmp_path)
    folder = tmp_path / "not/there/yet"
    daemon = Daemon(tmp_path, settings={"download-dir": str(folder)})
    try:
        wait_until(folder.is_dir, WAIT, f"{folder} to be made")
        status, _, log = daemon.stop()
    finally:
        daemon.kill()
    assert status == 0
    assert "Couldn't" not in log


def test_a_download_dir_that_cannot_be_made_is_said_once(tmp_path):
    saved_torrent(tmp_path)
    (tmp_path / "afile").write_text("in the way\n")
    daemon = Daemon(tmp_path, "-w", str(tmp_path / "afile/sub"))
    message = f'one.bin: Couldn\'t create "{tmp_path}/afile/sub": File "{tmp_path}/afile" is in the way\n'
    try:
        daemon.wait_for_log(message)
        # The torrent stays stopped with that error: a few seconds bring no second report.
        time.sleep(2)
        status, _, log = daemon.stop()
    finally:
        daemon.kill()
    assert status == 0
    assert log.count("is in the way") == 1, log


def test_version_prints_the_version_line_and_exits_0(tmp_path):
    done = subprocess.run([str(DAEMON), "--version"], env=program_environment(tmp_path), capture_output=True,
                          text=True, timeout=WAIT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "quenlit-daemon 1.40+ (7132)\n", "")


def test_shutdown_lines_stay_whole_between_the_session_messages(tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(json.dumps({"peer-port": free_port(), "rpc-port": free_port()}))
    # Both streams into one, as on a terminal.
    process = subprocess.Popen([str(DAEMON), "-g", str(config)], env=program_environment(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        head = b""
        with selectors.DefaultSelector() as sel:
            sel.register(process.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + WAIT
            while b"to listen for incoming peer connections" not in head and time.monotonic() < deadline:
                if sel.select(deadline - time.monotonic()):
                    head += os.read(process.stdout.fileno(), 65536)
        process.send_signal(signal.SIGTERM)
        rest, _ = process.communicate(timeout=WAIT)
    finally:
        if process.poll() is None:
            process.kill()
    lines = (head + rest).decode().splitlines()
    assert process.returncode == 0
    closing = lines.index("Closing quenlit session...")
    assert lines[-1] == "Quenlit session closed."
    assert "Port Forwarding: Stopped" in lines[closing + 1 : -1]


def test_a_peer_port_in_use_is_said_once(tmp_path):
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        daemon = Daemon(tmp_path, settings={"peer-port": port})
        try:
            daemon.wait_for_log(f"Couldn't open port {port} to listen for incoming peer connections")
            # The pulse comes once a second: a few go by without a second report.
            time.sleep(3)
            status, _, log = daemon.stop()
        finally:
            daemon.kill()
    assert status == 0
    assert log.count(f"Couldn't open port {port}") == 1, log
    assert log.count(f"Couldn't bind port {port}") == 1, log
