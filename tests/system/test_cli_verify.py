"""quenlit-cli -v: the local data is checked again even where the resume file
says it is complete."""

import os

import pytest

from harness import free_port, make_payload, make_torrent
from quenlit_cli import PROGRESS, SEEDING

MiB = 1 << 20
SMALL = {"small/a.bin": 5 * MiB + 7, "small/b.bin": 3 * MiB - 7}


@pytest.fixture
def small(tmp_path):
    return tmp_path / "data", make_payload(tmp_path / "data", SMALL)


@pytest.mark.parametrize("verify", [False, True])
def test_verify_rechecks_complete_data(tmp_path, small, cli, verify):
    data, _ = small
    torrent = tmp_path / "small.torrent"
    make_torrent(data / "small", torrent, trackers=["http://127.0.0.1:1/announce"], piece_size=32768)
    out = tmp_path / "downloads"
    make_payload(out, SMALL)

    # The first start checks the data it finds and records what it holds.
    first = cli("-w", out, "-p", free_port(), torrent)
    first.wait_for_status(SEEDING, timeout=30)
    assert first.interrupt() == 0

    # One flipped byte, with the file's time kept: only a check of the data sees it.
    victim = out / "small/b.bin"
    times = victim.stat()
    with open(victim, "r+b") as f:
        f.seek(100_000)
        byte = f.read(1)[0]
        f.seek(100_000)
        f.write(bytes([byte ^ 0xFF]))
    os.utime(victim, ns=(times.st_atime_ns, times.st_mtime_ns))

    again = cli(*(["-v"] if verify else []), "-w", out, "-p", free_port(), torrent)
    if verify:
        pieces = -(-sum(SMALL.values()) // 32768)
        match = again.wait_for_status(PROGRESS, timeout=30)
        assert match.group("percent") == f"{100 * (pieces - 1) / pieces:.1f}"
    else:
        again.wait_for_status(SEEDING, timeout=30)
    assert again.interrupt() == 0
