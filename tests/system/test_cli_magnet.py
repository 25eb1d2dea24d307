"""quenlit-cli and magnet links: the metainfo fetched from a libtorrent seeder
(the tracker reached over UDP), served to a libtorrent client that has only the
link and us, and refused from a peer whose metadata does not match the link."""

import socket
import struct
import threading
import urllib.parse

import libtorrent as lt

from harness import free_port, make_payload, make_torrent, recv_exactly, sha1_tree, unanswered_announce_url, wait_until
from quenlit_cli import SEEDING, downloaded, run_cli
from test_cli_swarm import announce

MiB = 1 << 20
PAYLOAD = {"album/a.bin": 3 * MiB + 5, "album/sub/b.bin": MiB - 5, "album/c.bin": 1000}
SMALL_PAYLOAD = {"album/a.bin": 200_000, "album/sub/b.bin": 1000}


def magnet_link(hash_hex: str, name: str, *trackers: str) -> str:
    link = f"magnet:?xt=urn:btih:{hash_hex}&dn={urllib.parse.quote(name)}"
    return link + "".join(f"&tr={urllib.parse.quote(url, safe='')}" for url in trackers)


def album(tmp_path, trackers, payload=PAYLOAD):
    """The payload and its torrent (64 KiB pieces): (data folder, torrent, info hash, digests)."""
    data = tmp_path / "data"
    digests = make_payload(data, payload)
    torrent = tmp_path / "album.torrent"
    hash_hex = make_torrent(data / "album", torrent, trackers=trackers, piece_size=65536)
    return data, torrent, hash_hex, digests


def saved_copies(tmp_path):
    return list((tmp_path / "home" / "config" / "Torrents").glob("*.torrent"))


def test_a_magnet_link_downloads_from_a_libtorrent_seeder_found_over_udp(tmp_path, opentracker, lt_peer, cli):
    data, torrent, hash_hex, digests = album(tmp_path, [opentracker.udp_announce_url])
    opentracker.whitelist(hash_hex)
    lt_peer().seed(torrent, data).wait_announced()
    out = tmp_path / "downloads"
    out.mkdir()

    run = cli("-w", out, "-p", free_port(), magnet_link(hash_hex, "the album", opentracker.udp_announce_url))
    run.wait_for_status(SEEDING, timeout=60)

    assert downloaded(out, "album") == digests
    # The copy in the torrents folder holds the seeder's info dictionary and the link's
    # tracker, under the name the metainfo gives.
    (copy,) = saved_copies(tmp_path)
    assert copy.name.startswith("album.")
    saved, original = lt.bdecode(copy.read_bytes()), lt.bdecode(torrent.read_bytes())
    assert saved[b"info"] == original[b"info"]
    assert saved[b"announce"] == opentracker.udp_announce_url.encode()
    assert run.interrupt() == 0
    assert "does not match" not in run.stderr


def test_a_libtorrent_client_with_only_the_link_gets_metainfo_and_data_from_us(tmp_path, lt_peer, cli):
    # Small: what is measured here is the metainfo's way, and uploads to libtorrent are slow.
    data, torrent, hash_hex, digests = album(tmp_path, [unanswered_announce_url()], SMALL_PAYLOAD)
    port = free_port()
    run = cli("-w", data, "-p", port, torrent)
    run.wait_for_status(SEEDING, timeout=30)

    leecher = lt_peer()
    params = lt.parse_magnet_uri(f"magnet:?xt=urn:btih:{hash_hex}")
    params.save_path = str(tmp_path / "leeched")
    params.flags = lt.torrent_flags.default_flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
    handle = leecher.session.add_torrent(params)

    # A connection asked for while libtorrent still sets the torrent up is dropped: ask
    # until it is there.
    def connected() -> bool:
        handle.connect_peer(("127.0.0.1", port))
        return handle.status().num_peers > 0

    wait_until(connected, 10, "libtorrent to connect to us", interval=0.5)
    wait_until(lambda: handle.status().is_seeding, 60, lambda: f"libtorrent to finish: {handle.status().state}")

    assert str(handle.torrent_file().info_hash()) == hash_hex
    assert {f"album/{k}": v for k, v in sha1_tree(tmp_path / "leeched" / "album").items()} == digests
    assert run.interrupt() == 0


class BadMetadataPeer:
    """A peer that offers the torrent's metadata ("metadata_size" in its
    extension handshake) and serves `metadata`, which is not the dictionary of
    the info hash. It has no pieces. libtorrent cannot play this part."""

    OUR_ID = 3  # the extended id it announces for ut_metadata

    def __init__(self, address: str, info_hash_hex: str, metadata: bytes):
        self.info_hash = bytes.fromhex(info_hash_hex)
        self.metadata = metadata
        self.listener = socket.create_server((address, 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.served = 0  # metadata pieces sent
        self.connections = 0
        self.closed = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self.listener.close()

    def counts(self) -> tuple[int, int, int]:
        with self.lock:
            return self.connections, self.served, self.closed

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _send_extended(self, connection, extended_id: int, body: bytes) -> None:
        connection.sendall(struct.pack(">IBB", 2 + len(body), 20, extended_id) + body)

    def _serve(self, connection: socket.socket) -> None:
        connection.settimeout(60)
        their_id = 0
        try:
            with connection:
                handshake = recv_exactly(connection, 68)
                if handshake[:20] != b"\x13BitTorrent protocol" or handshake[28:48] != self.info_hash:
                    return
                reserved = bytearray(8)
                reserved[5] = 0x10  # the extension protocol
                connection.sendall(b"\x13BitTorrent protocol" + reserved + self.info_hash + b"-XX0001-badmetadata0")
                ours = {b"m": {b"ut_metadata": self.OUR_ID}, b"metadata_size": len(self.metadata)}
                self._send_extended(connection, 0, lt.bencode(ours))
                while True:
                    (length,) = struct.unpack(">I", recv_exactly(connection, 4))
                    if length == 0:
                        continue
                    body = recv_exactly(connection, length)
                    if body[0] != 20:
                        continue
                    if body[1] == 0:
                        their_id = lt.bdecode(body[2:]).get(b"m", {}).get(b"ut_metadata", 0)
                    elif body[1] == self.OUR_ID and their_id:
                        request = lt.bdecode(body[2:])
                        piece = request[b"piece"]
                        chunk = self.metadata[piece * 16384 : (piece + 1) * 16384]
                        header = {b"msg_type": 1, b"piece": piece, b"total_size": len(self.metadata)}
                        self._send_extended(connection, their_id, lt.bencode(header) + chunk)
                        with self.lock:
                            self.served += 1
        except (OSError, EOFError):
            pass
        finally:
            with self.lock:
                self.closed += 1


def test_metadata_that_does_not_match_the_link_is_refused_and_an_honest_peer_completes(
    tmp_path, opentracker, lt_peer, cli
):
    data, torrent, hash_hex, digests = album(tmp_path, [opentracker.announce_url])
    opentracker.whitelist(hash_hex)
    info = lt.bdecode(torrent.read_bytes())[b"info"]
    forged = lt.bencode({**info, b"name": b"forged"})
    liar = BadMetadataPeer("127.0.0.3", hash_hex, forged)
    try:
        announce(opentracker, hash_hex, "127.0.0.3", liar.port)
        out = tmp_path / "downloads"
        out.mkdir()
        port = free_port()
        run = cli("-ep", "-w", out, "-p", port, magnet_link(hash_hex, "album", opentracker.announce_url))

        # Its dictionary is taken, fails the hash, and its connection is dropped.
        def refused() -> bool:
            connections, served, closed = liar.counts()
            return served >= 1 and closed == connections

        wait_until(refused, 30, lambda: f"the liar's connections, pieces served, closed: {liar.counts()}")
        assert saved_copies(tmp_path) == []
        connections_before_ban = liar.counts()[0]

        # An honest seeder then brings the right metainfo and the data.
        seeder = lt_peer().seed(torrent, data, trackers=False)
        seeder.connect("127.0.0.1", port)
        run.wait_for_status(SEEDING, timeout=60)
        assert downloaded(out, "album") == digests
        (copy,) = saved_copies(tmp_path)
        assert lt.bdecode(copy.read_bytes())[b"info"] == info
        # The liar is banned: it was not asked again.
        assert liar.counts()[0] == connections_before_ban
        assert run.interrupt() == 0
        assert "does not match the info hash" in run.stderr
    finally:
        liar.close()


def test_bad_magnet_links_are_refused_with_a_reason(tmp_path):
    hash_hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"
    cases = {
        "magnet:?xt=urn:btih:c12fe1c06bba&tr=http://t/announce": "Invalid magnet link: malformed info hash",
        "magnet:?dn=x&tr=http://t/announce": "Invalid magnet link: no info hash",
        "magnet:?foo=bar&baz": "Invalid magnet link: no info hash",
        # Without trackers only the DHT could find peers (test_dht.py downloads such a link).
        f"magnet:?xt=urn:btih:{hash_hex}": "Invalid magnet link: no usable tracker, and the DHT is off",
    }
    for link, message in cases.items():
        run = run_cli(tmp_path, "-Z", link)
        assert run.status == 1, link
        assert message in run.stderr, (link, run.stderr)


def test_info_shows_what_a_magnet_link_says(tmp_path):
    hash_hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a"
    link = magnet_link(hash_hex, "Some album (2026)", "udp://127.0.0.1:6969/announce", "http://127.0.0.1:1/a?k=1")
    run = run_cli(tmp_path, "-i", link)
    assert run.status == 0, run.stderr
    assert run.stdout.split("\n", 1)[1] == (
        f"hash:\t{hash_hex}\n"
        "name:\tSome album (2026)\n"
        "\ntracker tier #1:\n\tannounce:\tudp://127.0.0.1:6969/announce\n"
        "\ntracker tier #2:\n\tannounce:\thttp://127.0.0.1:1/a?k=1\n"
        "metainfo:\tnot in the link: peers send it once the download starts\n\n"
    )
    # Nothing is fetched or saved to show it, and a link without a tracker can be shown too.
    assert list((tmp_path / "config" / "Torrents").glob("*")) == []
    bare = run_cli(tmp_path, "-i", f"magnet:?xt=urn:btih:{hash_hex}")
    assert bare.status == 0, bare.stderr
    assert bare.stdout.split("\n", 1)[1] == (
        f"hash:\t{hash_hex}\nmetainfo:\tnot in the link: peers send it once the download starts\n\n"
    )
    refused = run_cli(tmp_path, "-i", "magnet:?dn=x")
    assert refused.status == 1
    assert "Invalid magnet link: no info hash" in refused.stderr
