"""quenlit-cli's encryption modes against libtorrent seeders that force
encryption on or off."""

import re
import time

import pytest

from harness import free_port, make_payload, wait_until
from quenlit_cli import PROGRESS, SEEDING, downloaded, swarm

MiB = 1 << 20
SMALL = {"small/a.bin": 5 * MiB + 7, "small/b.bin": 3 * MiB - 7}


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    return folder / "data", make_payload(folder / "data", SMALL)


@pytest.mark.parametrize(
    "seeder_encryption, option, rc4",
    [
        ("forced", "-er", True),
        ("forced", "-ep", True),
        ("disabled", "-ep", False),
        # A seeder that takes either shows which one each option asks for first.
        ("enabled", "-ep", True),
        ("enabled", "-et", False),
    ],
)
def test_download_with_encryption_settings(tmp_path, opentracker, lt_peer, small, cli, seeder_encryption, option, rc4):
    torrent, seeders = swarm(tmp_path, opentracker, lt_peer, small, "small", seeders=2, encryption=seeder_encryption)
    out = tmp_path / "downloads"
    out.mkdir()

    # The seeders' views of the connections, taken while they last: once the download is
    # complete, seeds part with each other. The download limit keeps them open for a few
    # seconds, where unlimited on loopback they can come and go between two looks.
    run = cli(option, "-d", 4096, "-w", out, "-p", free_port(), torrent)
    views = []

    def complete():
        views.extend(view for seeder in seeders for view in seeder.connections("127.0.0.1"))
        return any(re.search(SEEDING, line) for line in run.status_lines())

    wait_until(complete, 30, lambda: f"the download to complete; last: {run.last_status()!r}")

    assert downloaded(out, "small") == small[1]
    assert views and all(p.rc4 == rc4 and p.encrypted == rc4 for p in views)
    assert run.interrupt() == 0


def test_required_encryption_against_plaintext_only_seeders_keeps_trying(tmp_path, opentracker, lt_peer, small, cli):
    torrent, seeders = swarm(tmp_path, opentracker, lt_peer, small, "small", seeders=2, encryption="disabled")
    out = tmp_path / "downloads"
    out.mkdir()

    run = cli("-er", "-w", out, "-p", free_port(), torrent)
    run.wait_for_status(PROGRESS, timeout=10)
    # Several reconnect pulses (every 2 s) go by without a connection.
    time.sleep(6)

    assert run.process.poll() is None
    assert re.match(PROGRESS, run.last_status()).group("percent", "connected") == ("0.0", "0")
    assert not any(p.address == "127.0.0.1" for s in seeders for p in s.peers())
    assert run.interrupt() == 0
