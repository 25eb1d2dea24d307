"""quenlit-cli learning peers by peer exchange: a libtorrent peer that has
nothing to give tells it about a libtorrent seeder, which it finds nowhere else.

The torrent's tracker does not answer. The go-between (127.0.0.2) connects to
quenlit-cli and to the seeder (127.0.0.3) by hand, so the seeder is one of its
outgoing connections and goes into its peer exchange. The seeder takes no part
in peer exchange itself: it never learns quenlit-cli's address, so a connection
between the two can only come from quenlit-cli.

A scripted peer stands in where libtorrent sends nothing (a private torrent), and
a libtorrent newcomer reads quenlit-cli's own peer exchange. Scripted peers also
check that a peer's DHT port is not passed on as the port it takes peers on.
"""

import re
import socket
import struct
import threading
import time

import libtorrent as lt
import pytest

from harness import compact_peers, free_port, make_payload, make_torrent, unanswered_announce_url, wait_until
from peer_wire import EXTENSION_PROTOCOL, PORT, ScriptedPeer, extended, message
from quenlit_cli import PROGRESS, SEEDING, downloaded

KiB = 1 << 10


def seeder_without_pex(lt_peer, torrent, data):
    """A libtorrent seeder that takes no part in peer exchange, uploading at
    most 200 KiB/s so that a download from it takes a few seconds."""
    peer = lt_peer(
        settings={
            # A go-between that has nothing and wants nothing stays connected to it.
            "close_redundant_connections": False,
            "ignore_limits_on_local_network": False,
            "upload_rate_limit": 200 * KiB,
        }
    )
    seeded = peer.seed(torrent, data, trackers=False)
    seeded.handle.set_flags(lt.torrent_flags.disable_pex)
    return peer, seeded


def test_a_seeder_learned_only_by_peer_exchange_completes_the_download(tmp_path, lt_peer, cli):
    data = tmp_path / "data"
    digests = make_payload(data, {"pex/a.bin": 300 * KiB, "pex/b.bin": 100 * KiB + 7})
    torrent = tmp_path / "pex.torrent"
    make_torrent(data / "pex", torrent, trackers=[unanswered_announce_url()], piece_size=32 * KiB)

    go_between = lt_peer(settings={"close_redundant_connections": False})  # 127.0.0.2
    seeder_peer, seeder = seeder_without_pex(lt_peer, torrent, data)  # 127.0.0.3
    # The go-between has no data and stays without: all quenlit-cli gets comes from the seeder.
    relay = go_between.download(torrent, tmp_path / "nothing", trackers=False)
    relay.handle.set_flags(lt.torrent_flags.upload_mode)

    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", port, torrent)
    relay.connect(*seeder_peer.endpoint)
    wait_until(lambda: relay.connections(seeder_peer.address), 10, "the go-between to reach the seeder")
    run.wait_accepting_peers(port)
    relay.connect("127.0.0.1", port)

    # quenlit-cli connects to the seeder, which it has heard of only from the go-between.
    wait_until(lambda: seeder.connections("127.0.0.1"), 20, "quenlit-cli to connect to the seeder")
    assert not seeder.connections("127.0.0.1")[0].outgoing
    run.wait_for_status(SEEDING, timeout=30)
    assert downloaded(out, "pex") == digests
    # Both peers were counted while it downloaded: the go-between and the seeder it led to.
    progress = [m for line in run.status_lines() if (m := re.match(PROGRESS, line))]
    assert any(int(m.group("connected")) == 2 for m in progress), run.status_lines()
    assert relay.status().total_payload_download == 0


class PexSender:
    """A scripted peer that hands quenlit-cli one peer-exchange message naming
    `peers`, whatever the torrent: libtorrent sends none for a private torrent.
    It keeps the connection open and reads what quenlit-cli sends."""

    ADDRESS = "127.0.0.20"

    def __init__(self, port: int, info_hash_hex: str, peers: list[tuple[str, int]]):
        self.peer = ScriptedPeer(port, info_hash_hex, self.ADDRESS, b"-XX0001-pexsender000", EXTENSION_PROTOCOL)
        assert self.peer.reserved[5] & 0x10, "quenlit-cli does not announce the extension protocol"
        # quenlit-cli's extension handshake is its first message.
        self.extension_handshake = self.peer.read_extended(0)
        added = b"".join(socket.inet_aton(a) + struct.pack(">H", p) for a, p in peers)
        self.peer.send(extended(0, b"d1:md6:ut_pexi1eee"))
        self.peer.send(extended(1, b"d5:added%d:" % len(added) + added + b"e"))
        threading.Thread(target=self._drain, daemon=True).start()

    def close(self) -> None:
        self.peer.close()

    def _drain(self) -> None:
        try:
            while self.peer.connection.recv(65536):
                pass
        except OSError:
            pass


@pytest.mark.parametrize("private", [False, True], ids=["public", "private"])
def test_peer_exchange_both_ways_unless_the_torrent_is_private(tmp_path, lt_peer, cli, private):
    data = tmp_path / "data"
    make_payload(data, {"p.bin": 64 * KiB})
    torrent = tmp_path / "p.torrent"
    hash_hex = make_torrent(data / "p.bin", torrent, trackers=[unanswered_announce_url()], private=private)
    seeder_peer, seeder = seeder_without_pex(lt_peer, torrent, data)

    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    # It uploads nothing: what a newcomer gets below comes from the seeder.
    run = cli("-w", out, "-p", port, "-u", 0, torrent)
    run.wait_accepting_peers(port)
    sender = PexSender(port, hash_hex, [seeder_peer.endpoint])
    try:
        # A private torrent offers no peer exchange in its extension handshake.
        assert (b"6:ut_pex" in sender.extension_handshake) != private
        if not private:
            wait_until(lambda: seeder.connections("127.0.0.1"), 20, "quenlit-cli to connect to the seeder")
            run.wait_for_status(SEEDING, timeout=30)
            # quenlit-cli's own peer exchange, read by libtorrent: a newcomer that knows only
            # quenlit-cli gets the data from the seeder, which only quenlit-cli can have named.
            newcomer = lt_peer().download(torrent, tmp_path / "newcomer", trackers=False)
            newcomer.connect("127.0.0.1", port)
            newcomer.wait_seeding(timeout=20)
            assert seeder.status().total_payload_upload >= 2 * 64 * KiB
            return
        # Three reconnect pulses later it has still not connected to the seeder.
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            assert not seeder.connections("127.0.0.1")
            time.sleep(0.1)
        progress = [m for line in run.status_lines() if (m := re.match(PROGRESS, line))]
        assert progress and all(m.group("percent") == "0.0" and int(m.group("connected")) <= 1 for m in progress), run.status_lines()
    finally:
        sender.close()


def test_a_peers_dht_port_is_not_passed_on_as_its_peer_port(tmp_path, cli):
    """A "port" message names where the peer's DHT node listens: the peer's own
    port, which peer exchange tells others, stays the one its extension
    handshake gave."""
    data = tmp_path / "data"
    make_payload(data, {"d.bin": 64 * KiB})
    torrent = tmp_path / "d.torrent"
    hash_hex = make_torrent(data / "d.bin", torrent, trackers=[unanswered_announce_url()])
    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", port, torrent)
    run.wait_accepting_peers(port)

    listening_port, dht_port = 40001, 40002
    first = ScriptedPeer(port, hash_hex, "127.0.0.21", b"-XX0001-dhtpeer00000", EXTENSION_PROTOCOL)
    second = None
    try:
        first.send(extended(0, b"d1:md6:ut_pexi1ee1:pi%dee" % listening_port))
        first.read_extended(1)  # peer exchange answers the handshake
        first.send(message(PORT, struct.pack(">H", dht_port)))
        # A second handshake is answered with peer exchange once the "port" message before it is read.
        first.send(extended(0, b"d1:md6:ut_pexi1eee"))
        first.read_extended(1)

        second = ScriptedPeer(port, hash_hex, "127.0.0.22", b"-XX0001-newcomer0000", EXTENSION_PROTOCOL)
        second.send(extended(0, b"d1:md6:ut_pexi1eee"))
        told = lt.bdecode(second.read_extended(1))
        peers = compact_peers(told[b"added"])
        assert ("127.0.0.21", listening_port) in peers, peers
        assert all(p != dht_port for _, p in peers), peers
    finally:
        first.close()
        if second is not None:
            second.close()
