"""quenlit-cli against a tracker that means harm: it cannot keep the client
from the other trackers of the torrent."""

import socket
import threading
import time

from harness import LOCALHOST, free_port, make_payload, make_torrent
from quenlit_cli import SEEDING, downloaded

KiB = 1 << 10


class TricklingTracker:
    """An HTTP server that answers every request with "200 OK" and then a body of
    2.5 bytes a second, never finishing before the client gives up."""

    def __init__(self):
        self.listener = socket.create_server((LOCALHOST, free_port()))
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.stopped = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def announce_url(self) -> str:
        return f"http://{LOCALHOST}:{self.port}/announce"

    def close(self) -> None:
        self.stopped.set()
        self.listener.close()

    def _serve(self) -> None:
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.requests += 1
            threading.Thread(target=self._trickle, args=(connection,), daemon=True).start()

    def _trickle(self, connection: socket.socket) -> None:
        with connection:
            try:
                connection.recv(65536)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                while not self.stopped.wait(0.4):
                    connection.sendall(b"d")
            except OSError:
                pass


def test_a_tracker_trickling_its_answer_does_not_keep_the_next_tier_from_being_tried(
    tmp_path, opentracker, lt_peer, cli
):
    data = tmp_path / "data"
    digests = make_payload(data, {"slow/a.bin": 200 * KiB, "slow/b.bin": 30 * KiB})
    slow = TricklingTracker()
    try:
        torrent = tmp_path / "slow.torrent"
        hash_hex = make_torrent(data / "slow", torrent, trackers=[slow.announce_url, opentracker.announce_url])
        opentracker.whitelist(hash_hex)
        # The seeder announces to the honest tracker only (the same info, another tracker list).
        seeder_torrent = tmp_path / "seeder.torrent"
        assert make_torrent(data / "slow", seeder_torrent, trackers=[opentracker.announce_url]) == hash_hex
        lt_peer().seed(seeder_torrent, data).wait_announced()

        out = tmp_path / "downloads"
        out.mkdir()
        run = cli("-w", out, "-p", free_port(), torrent)
        # The trickling tracker holds the first announce until the request's deadline.
        run.wait_for_status(SEEDING, timeout=90)
        assert slow.requests >= 1
        assert downloaded(out, "slow") == digests
    finally:
        slow.close()
