"""quenlit-daemon keeps its torrents' state in resume files: a restart over complete data
seeds it again without reading it."""

import json
import os
import selectors
import signal
import subprocess
import time
from pathlib import Path

import libtorrent as lt
import pytest

from harness import build_dir, free_port, make_payload, make_torrent, program_environment, wait_until

DAEMON = build_dir() / "quenlit-daemon"
WAIT = 20  # seconds; the bound of every wait below

PAYLOADS = {
    "album": {"album/one.bin": 300000, "album/two.bin": 70000, "album/sub/three.bin": 5000},
    "single": {"single.iso": 200000},
}


class Daemon:
    """One run of the daemon over a configuration folder; what it logs is collected."""

    def __init__(self, home: Path, config: Path, downloads: Path):
        self.proc = subprocess.Popen([str(DAEMON), "-f", "-g", str(config), "-w", str(downloads)],
                                     env=program_environment(home),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stderr, selectors.EVENT_READ)

    def read_log(self) -> str:
        while self.selector.select(0):
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                break
            self.log += chunk
        return self.log.decode(errors="replace")

    def stop(self) -> str:
        self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)
        self.selector.close()
        self.log += err
        assert self.proc.returncode == 0, self.log
        return self.log.decode(errors="replace")


def resume_state(config: Path) -> dict[str, dict]:
    """Torrent name -> its resume file's dictionary (keys as text)."""
    states = {}
    for path in (config / "Resume").glob("*.resume"):
        data = lt.bdecode(path.read_bytes())
        if data is not None:
            states[path.name.split(".")[0]] = {k.decode(): v for k, v in data.items()}
    return states


def holds_everything(state: dict, blocks: int) -> bool:
    """Whether the stored block bit set has all `blocks` bits set."""
    bits = state.get("progress", {}).get(b"bitfield", b"")
    rest = blocks % 8
    last = 0xFF if rest == 0 else (0xFF << (8 - rest)) & 0xFF
    return len(bits) == (blocks + 7) // 8 and all(b == 0xFF for b in bits[:-1]) and bits[-1] == last


@pytest.fixture
def setup(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    config = tmp_path / "config"
    (config / "Torrents").mkdir(parents=True)
    (config / "settings.json").write_text(json.dumps({"peer-port": free_port(), "rpc-port": free_port()}))
    downloads = tmp_path / "downloads"
    blocks = {}
    for name, files in PAYLOADS.items():
        make_payload(downloads, files, seed=3)
        source = downloads / next(iter(files)).split("/")[0]
        torrent = config / "Torrents" / f"{name}.torrent"
        make_torrent(source, torrent, trackers=[f"http://127.0.0.1:{free_port()}/announce"])
        info = lt.torrent_info(str(torrent))
        blocks[source.name.split(".")[0]] = (info.total_size() + 16383) // 16384  # one block per piece
    return home, config, downloads, blocks


def test_restart_over_complete_data_seeds_without_reading_it(setup):
    home, config, downloads, blocks = setup

    first = Daemon(home, config, downloads)
    try:
        wait_until(lambda: all(holds_everything(resume_state(config).get(name, {}), count)
                               for name, count in blocks.items()),
                   WAIT, lambda: f"complete resume files, have {sorted(resume_state(config))}")
    finally:
        log = first.stop()
    assert log.count("Verifying torrent") == len(PAYLOADS), log
    before = resume_state(config)

    # Same sizes and times, other bytes: a check of the data would now fail every piece.
    for files in PAYLOADS.values():
        for relative, size in files.items():
            path = downloads / relative
            stat = path.stat()
            path.write_bytes(b"\xa5" * size)
            os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))

    second = Daemon(home, config, downloads)
    try:
        wait_until(lambda: "Loaded 2 torrents" in second.read_log(), WAIT, "the torrents to load")
        time.sleep(0.5)  # room for a check to start, were one queued
    finally:
        log = second.stop()
    assert "Queued for verification" not in log and "Verifying torrent" not in log, log
    after = resume_state(config)
    for name, count in blocks.items():
        assert holds_everything(after[name], count), name
        assert after[name]["paused"] == 0, "seeding, not stopped"
        assert after[name]["progress"][b"mtimes"] == before[name]["progress"][b"mtimes"]
        assert -1 not in after[name]["progress"][b"mtimes"]
