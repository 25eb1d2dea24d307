"""quenlit-cli with a blocklist in its configuration folder: of two libtorrent
seeders that the tracker hands out, the one on a listed address is never
connected, neither by quenlit-cli nor when it connects to quenlit-cli."""

import time

from harness import free_port, make_payload, wait_until
from quenlit_cli import SEEDING, downloaded, swarm

KiB = 1 << 10



def test_a_blocked_seeder_is_never_connected(tmp_path, opentracker, lt_peer, cli):
    data = tmp_path / "data"
    digests = make_payload(data, {"listed/a.bin": 200 * KiB, "listed/b.bin": 60 * KiB + 3})
    torrent, (allowed, blocked) = swarm(tmp_path, opentracker, lt_peer, (data, digests), "listed", seeders=2)
    assert sorted(a for a, _ in opentracker.peers(allowed.info_hash)) == ["127.0.0.2", "127.0.0.3"]

    # The list names the blocked seeder's address, in a description with colons of its own.
    blocklists = tmp_path / "home" / "config" / "blocklists"
    blocklists.mkdir(parents=True)
    (blocklists / "level1.txt").write_text(
        f"Test peers: the one to refuse:{blocked.peer.address}-{blocked.peer.address}\n"
        "Nobody here:10.99.0.0-10.99.255.255\n"
    )

    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-b", "-w", out, "-p", port, torrent)
    # Imported at start-up: two sorted ranges of 8 bytes.
    wait_until(lambda: (blocklists / "level1.bin").exists(), 10, "level1.bin to appear")
    assert (blocklists / "level1.bin").stat().st_size == 16

    # The blocked seeder also tries to connect by itself.
    run.wait_accepting_peers(port)
    blocked.connect("127.0.0.1", port)

    deadline = time.monotonic() + 30
    while not run.last_status().startswith("Seeding"):
        assert time.monotonic() < deadline, f"no download: {run.last_status()!r}"
        assert not blocked.connections("127.0.0.1")
        assert run.process.poll() is None, run.stderr
        time.sleep(0.05)
    run.wait_for_status(SEEDING, timeout=1)

    assert downloaded(out, "listed") == digests
    assert allowed.status().total_payload_upload > 0
    assert blocked.status().total_payload_upload == 0
    assert not blocked.connections("127.0.0.1")
