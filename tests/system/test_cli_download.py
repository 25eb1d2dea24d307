"""quenlit-cli downloading from libtorrent seeders found through opentracker.

Each seeder has its own loopback address (127.0.0.2, ...): the peer manager
keys peers by address, and opentracker hands out the address an announce came
from, which for a libtorrent peer is the address of its listening socket. The
program under test runs on 127.0.0.1.
"""

import re
import time

import pytest

from harness import free_port, make_payload, wait_until
from quenlit_cli import PROGRESS, SEEDING, downloaded, listening_ports, swarm

MiB = 1 << 20

# 64 MiB in four files, the small ones sharing pieces with their neighbours.
BIG = {
    "big/a.bin": 40 * MiB,
    "big/sub/b.bin": 20 * MiB,
    "big/c.bin": 4 * MiB - 12_345,
    "big/d.bin": 12_345,
}
SMALL = {"small/a.bin": 5 * MiB + 7, "small/b.bin": 3 * MiB - 7}


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """The 64 MiB payload and its torrent (256 KiB pieces), made once for the module."""
    folder = tmp_path_factory.mktemp("big")
    digests = make_payload(folder / "data", BIG)
    return folder / "data", digests


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    digests = make_payload(folder / "data", SMALL)
    return folder / "data", digests


def test_download_from_three_seeders_then_seed_until_interrupted(tmp_path, opentracker, lt_peer, big, cli):
    torrent, seeders = swarm(tmp_path, opentracker, lt_peer, big, "big")
    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    finished = tmp_path / "finished"

    run = cli("-w", out, "-p", port, "-f", f"echo finished >> '{finished}'", torrent)
    run.wait_for_status(SEEDING, timeout=60)

    assert downloaded(out, "big") == big[1]
    # The finish script ran once: completeness went from incomplete to complete.
    wait_until(finished.exists, 5, "the finish script to run")
    assert finished.read_text() == "finished\n"
    progress = [m for line in run.status_lines() if (m := re.match(PROGRESS, line))]
    assert progress, run.status_lines()
    # A line drawn in the last 0.05% of the download rounds to 100.0% already.
    assert min(float(m.group("percent")) for m in progress) < 100.0
    assert max(int(m.group("connected")) for m in progress) <= 3
    assert any(int(m.group("sending")) > 0 for m in progress)
    seeding = re.match(SEEDING, run.last_status())
    assert seeding.group("ratio") != "None"
    assert port in listening_ports(run.process.pid)
    # The three of them are distinct peers to us, and each one sent us data.
    assert all(s.status().total_payload_upload > 0 for s in seeders)

    assert run.interrupt() == 0
    assert run.stdout.count("\nStopping torrent...\n") == 1
    assert run.stdout.endswith("\n")
    assert "failed its checksum test" not in run.stderr


def test_a_download_limit_bounds_the_average_rate(tmp_path, opentracker, lt_peer, small, cli):
    torrent, _ = swarm(tmp_path, opentracker, lt_peer, small, "small", seeders=2)
    out = tmp_path / "downloads"
    out.mkdir()
    limit = 1024  # KiB/s: the 8 MiB take at least 8 s

    run = cli("-d", limit, "-w", out, "-p", free_port(), torrent)
    run.wait_for_status(PROGRESS, timeout=10)
    started = time.monotonic()
    run.wait_for_status(SEEDING, timeout=60)
    elapsed = time.monotonic() - started

    assert downloaded(out, "small") == small[1]
    size_kib = sum(SMALL.values()) / 1024
    # The first moments may go faster than the limit (buffers fill before the
    # meters catch up): allow half a second's worth.
    assert elapsed >= size_kib / limit - 0.5
    assert run.interrupt() == 0
