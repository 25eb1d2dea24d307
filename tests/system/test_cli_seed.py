"""quenlit-cli seeding to libtorrent downloaders: through our listening port,
through a connection we open ourselves, and onward along a chain of two
quenlit-cli peers; and an upload limit that holds while we seed."""

import time

import pytest

from harness import Answer, free_port, info_hash, make_payload, make_torrent, wait_until
from quenlit_cli import SEEDING, downloaded, listening_ports, run_cli

KiB = 1 << 10

FILES = {"seeded/a.bin": 700 * KiB + 3, "seeded/sub/b.bin": 300 * KiB - 3}


@pytest.fixture
def seeded(tmp_path, opentracker):
    """The payload in a folder quenlit-cli seeds from, and its torrent, made by
    quenlit-cli -n."""
    data = tmp_path / "seed-data"
    digests = make_payload(data, FILES)
    torrent = tmp_path / "seeded.torrent"
    assert run_cli(tmp_path / "home", "-n", data / "seeded", "-a", opentracker.announce_url, torrent).status == 0
    opentracker.whitelist(info_hash(torrent))
    return data, digests, torrent


def compact(address: str, port: int) -> bytes:
    return bytes(int(part) for part in address.split(".")) + port.to_bytes(2, "big")


@pytest.mark.parametrize("encryption", ["disabled", "forced"])
def test_a_downloader_connecting_to_our_port_gets_every_byte(tmp_path, lt_peer, seeded, cli, encryption):
    data, digests, torrent = seeded
    port = free_port()
    seeder = cli("-w", data, "-p", port, "-U", torrent)
    seeder.wait_for_status(SEEDING, timeout=20)
    wait_until(lambda: port in listening_ports(seeder.process.pid), 10, "our listening socket")

    out = tmp_path / "got"
    leecher = lt_peer(encryption).download(torrent, out, trackers=False)
    leecher.connect("127.0.0.1", port)
    leecher.wait_finished(timeout=40)

    assert downloaded(out, "seeded") == digests
    (view,) = [p for p in leecher.peers() if p.port == port] or [None]
    if view is not None:  # a finished download may already have dropped the seed
        assert view.outgoing and view.rc4 == (encryption == "forced")
    assert seeder.interrupt() == 0


def test_an_upload_limit_bounds_the_average_rate(tmp_path, lt_peer, seeded, cli):
    data, digests, torrent = seeded
    port = free_port()
    limit = 200  # KiB/s: the 1000 KiB take at least 5 s
    seeder = cli("-w", data, "-p", port, "-u", limit, torrent)
    seeder.wait_for_status(SEEDING, timeout=20)
    wait_until(lambda: port in listening_ports(seeder.process.pid), 10, "our listening socket")

    out = tmp_path / "got"
    leecher = lt_peer("disabled").download(torrent, out, trackers=False)
    started = time.monotonic()
    leecher.connect("127.0.0.1", port)
    leecher.wait_finished(timeout=40)
    elapsed = time.monotonic() - started

    assert downloaded(out, "seeded") == digests
    size_kib = sum(FILES.values()) / KiB
    # The first moments may go faster than the limit (the socket takes a burst before the
    # meters catch up): allow half a second's worth.
    assert elapsed >= size_kib / limit - 0.5
    assert seeder.interrupt() == 0


def test_we_connect_to_a_downloader_our_tracker_names(tmp_path, lt_peer, scripted_server, cli):
    data = tmp_path / "seed-data"
    digests = make_payload(data, FILES)
    torrent = tmp_path / "seeded.torrent"
    make_torrent(data / "seeded", torrent, trackers=[scripted_server.url("/announce")])

    out = tmp_path / "got"
    peer = lt_peer("enabled")
    leecher = peer.download(torrent, out, trackers=False)
    address, lt_port = peer.endpoint
    scripted_server.respond(
        "/announce", b"d8:intervali1800e5:peers6:" + compact(address, lt_port) + b"e"
    )

    seeder = cli("-w", data, "-p", free_port(), "-U", torrent)
    leecher.wait_finished(timeout=40)

    assert downloaded(out, "seeded") == digests
    assert scripted_server.requests("/announce"), "we announced"
    views = [p for p in leecher.peers() if p.address == "127.0.0.1"]
    assert all(not v.outgoing for v in views)  # libtorrent never dialled us
    assert seeder.interrupt() == 0


def test_a_chain_of_two_quenlit_peers_after_the_first_seeder_leaves(tmp_path, lt_peer, scripted_server, cli):
    # Both quenlit-cli peers run on 127.0.0.1, and a peer is known by its address: a
    # tracker that handed the second one both addresses would give it itself. So the
    # tracker is scripted: the second peer (known by its announced port) is told about
    # the first, everyone else about the libtorrent seeder.
    data = tmp_path / "source"
    digests = make_payload(data, FILES)
    torrent = tmp_path / "seeded.torrent"
    make_torrent(data / "seeded", torrent, trackers=[scripted_server.url("/announce")])
    origin = lt_peer("enabled")
    origin.seed(torrent, data, trackers=False)
    first_port, second_port = free_port(), free_port()

    def announce(request):
        to = ("127.0.0.1", first_port) if request.param("port") == str(second_port).encode() else origin.endpoint
        return Answer(body=b"d8:intervali1800e5:peers6:" + compact(*to) + b"e")

    scripted_server.handle("/announce", announce)
    first_out, second_out = tmp_path / "a", tmp_path / "b"
    first_out.mkdir()
    second_out.mkdir()
    first = cli("-w", first_out, "-p", first_port, "-U", torrent)
    first.wait_for_status(SEEDING, timeout=40)
    assert downloaded(first_out, "seeded") == digests
    origin.close()

    second = cli("-w", second_out, "-p", second_port, "-U", "-g", tmp_path / "second-config", torrent)
    second.wait_for_status(SEEDING, timeout=60)
    assert downloaded(second_out, "seeded") == digests
    assert second.interrupt() == 0
    assert first.interrupt() == 0
