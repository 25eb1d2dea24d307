"""quenlit-cli in swarms that test what it does with the data: a peer that
sends corrupted blocks, and files it was told not to download."""

import http.client
import socket
import struct
import threading
import urllib.parse

import libtorrent as lt

from harness import free_port, make_payload, make_torrent, sha1_file, wait_until
from peer_wire import INTERESTED, PIECE, REQUEST, UNCHOKE, bitfield, handshake, message, read_handshake, read_message
from quenlit_cli import SEEDING, downloaded


def announce(tracker, info_hash_hex: str, address: str, port: int) -> None:
    """Announces a seeder at address:port to opentracker, from that address (the
    tracker hands out the source address of the announce)."""
    query = urllib.parse.urlencode(
        {
            "info_hash": bytes.fromhex(info_hash_hex),
            "peer_id": b"-XX0001-corruptpeer0",
            "port": port,
            "uploaded": 0,
            "downloaded": 0,
            "left": 0,
            "compact": 1,
            "event": "started",
        }
    )
    connection = http.client.HTTPConnection("127.0.0.1", tracker.port, timeout=5, source_address=(address, 0))
    try:
        connection.request("GET", f"/announce?{query}")
        answer = lt.bdecode(connection.getresponse().read())
    finally:
        connection.close()
    assert b"failure reason" not in answer, answer


class CorruptPeer:
    """A seeder that speaks the plaintext peer protocol and answers every
    request with random bytes. It claims every piece and unchokes whoever is
    interested. libtorrent cannot play this part: it checks what it serves."""

    def __init__(self, address: str, info_hash_hex: str, piece_count: int):
        self.address = address
        self.info_hash = bytes.fromhex(info_hash_hex)
        self.piece_count = piece_count
        self.listener = socket.create_server((address, 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        # Per connection: {"address": of the other side, "pieces": indices served, "closed": bool}.
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self.listener.close()

    def _accept(self) -> None:
        while True:
            try:
                connection, (address, _) = self.listener.accept()
            except OSError:
                return
            record = {"address": address, "pieces": set(), "closed": False}
            with self.lock:
                self.connections.append(record)
            threading.Thread(target=self._serve, args=(connection, record), daemon=True).start()

    def _serve(self, connection: socket.socket, record: dict) -> None:
        connection.settimeout(60)
        try:
            with connection:
                answer = read_handshake(connection)
                if answer is None or answer[1] != self.info_hash:
                    return
                connection.sendall(handshake(self.info_hash, b"-XX0001-corruptpeer0"))
                connection.sendall(bitfield(self.piece_count))
                while True:
                    body = read_message(connection)
                    if not body:
                        continue  # keep-alive
                    if body[0] == INTERESTED:
                        connection.sendall(message(UNCHOKE))
                    elif body[0] == REQUEST:
                        index, begin, size = struct.unpack(">III", body[1:13])
                        junk = bytes((i * 7 + index) & 0xFF for i in range(size))
                        connection.sendall(message(PIECE, struct.pack(">II", index, begin) + junk))
                        with self.lock:
                            record["pieces"].add(index)
        except (OSError, EOFError):
            pass
        finally:
            with self.lock:
                record["closed"] = True


def is_turned_away(port: int, address: str, info_hash_hex: str) -> bool:
    """Connects from `address` to quenlit-cli and sends a plaintext handshake:
    whether the program closes the connection within three seconds, after at
    most its own handshake."""
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(address, 0)) as connection:
        connection.sendall(handshake(bytes.fromhex(info_hash_hex), b"-XX0001-anotherpeer0"))
        connection.settimeout(3)
        received = b""
        try:
            while chunk := connection.recv(65536):
                received += chunk
        except TimeoutError:
            return False
        except ConnectionResetError:
            pass
        return len(received) <= 68


def test_a_peer_sending_corrupt_blocks_is_banned_and_the_download_completes(
    tmp_path, opentracker, lt_peer, cli
):
    data = tmp_path / "data"
    digests = make_payload(data, {"album/a.bin": 1_500_000, "album/b.bin": 600_000})
    torrent = tmp_path / "album.torrent"
    # One block a piece: a corrupt piece has exactly one sender to blame.
    hash_hex = make_torrent(data / "album", torrent, trackers=[opentracker.announce_url], piece_size=16384)
    pieces = lt.torrent_info(str(torrent)).num_pieces()
    opentracker.whitelist(hash_hex)

    bad = CorruptPeer("127.0.0.9", hash_hex, pieces)
    try:
        announce(opentracker, hash_hex, bad.address, bad.port)
        # The honest seeders are slowed down so that the fast liar gets asked for
        # plenty of pieces.
        slow = {"upload_rate_limit": 400_000, "ignore_limits_on_local_network": False}
        for _ in range(2):
            lt_peer(settings=slow).seed(torrent, data).wait_announced()
        out = tmp_path / "downloads"
        out.mkdir()

        # Tolerated encryption: the plaintext handshake first, which the liar speaks.
        port = free_port()
        run = cli("-et", "-w", out, "-p", port, torrent)
        run.wait_for_status(SEEDING, timeout=60)

        assert downloaded(out, "album") == digests
        # The libtorrent seeders learn of the liar from the tracker too (and drop
        # it: seeds have nothing to say to each other).
        def ours() -> list[dict]:
            with bad.lock:
                return [dict(c) for c in bad.connections if c["address"] == "127.0.0.1"]

        # A banned peer is dropped at the next reconnect pulse, which may come
        # after the status line already says the download is done.
        wait_until(
            lambda: all(c["closed"] for c in ours()), timeout=10, what=lambda: f"the liar's connection to close: {ours()}"
        )
        connections = ours()
        assert len(connections) == 1, connections
        assert len(connections[0]["pieces"]) >= 3
        reported = run.stderr.count("which was just downloaded, failed its checksum test")
        assert reported >= 3, run.stderr
        # Banned: not tried again, and its address is turned away after the
        # handshake, while another address is answered.
        assert is_turned_away(port, bad.address, hash_hex)
        assert not is_turned_away(port, "127.0.0.10", hash_hex)
        with bad.lock:
            assert sum(c["address"] == "127.0.0.1" for c in bad.connections) == 1
        assert run.interrupt() == 0
    finally:
        bad.close()


def test_files_marked_not_wanted_in_the_resume_file_are_not_fetched(tmp_path, opentracker, lt_peer, cli):
    piece = 32768
    files = {"album/a.bin": 100_000, "album/b.bin": 500_000, "album/c.bin": 70_000}
    data = tmp_path / "data"
    digests = make_payload(data, files)
    torrent = tmp_path / "album.torrent"
    hash_hex = make_torrent(data / "album", torrent, trackers=[opentracker.announce_url], piece_size=piece)
    opentracker.whitelist(hash_hex)
    home = tmp_path / "home"
    resume = home / "config/Resume" / f"album.{hash_hex[:16]}.resume"
    resume.parent.mkdir(parents=True)
    resume.write_bytes(lt.bencode({b"dnd": [0, 1, 0]}))

    seeder = lt_peer().seed(torrent, data)
    seeder.wait_announced()
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", free_port(), torrent)
    run.wait_for_status(SEEDING, timeout=30)

    assert sha1_file(out / "album/a.bin") == digests["album/a.bin"]
    assert sha1_file(out / "album/c.bin") == digests["album/c.bin"]
    # b.bin runs from byte 100000 to 600000 of the torrent. Pieces 3 and 18 are
    # shared with a.bin and c.bin and were fetched; pieces 4 to 17 lie wholly
    # in b.bin and were not.
    source = (data / "album/b.bin").read_bytes()
    got = (out / "album/b.bin").read_bytes() if (out / "album/b.bin").exists() else b""
    first_own, after_own = 4 * piece - 100_000, 18 * piece - 100_000
    assert got[:first_own] == source[:first_own]
    assert got[after_own:] == source[after_own:]
    assert got[first_own:after_own].count(0) == len(got[first_own:after_own])
    uploaded = seeder.status().total_payload_upload
    assert uploaded <= sum(files.values()) - (after_own - first_own)
    assert run.interrupt() == 0
