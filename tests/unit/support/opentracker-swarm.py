"""A swarm for the tracker's unit tests: opentracker on 127.0.0.1 and a libtorrent
seeder on 127.0.0.2 announced to it, both from the system tests' harness.

Usage: opentracker-swarm.py FOLDER. Prints its readiness line, "ready INFOHASH
TORRENT SEEDER_ADDRESS SEEDER_PORT ANNOUNCE_URL UDP_ANNOUNCE_URL", once the
seeder's announce has been answered, then keeps both running until its standard
input closes.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "system"))

from harness import LtPeer, Opentracker, make_payload, make_torrent, report_ready  # noqa: E402


def main() -> None:
    folder = Path(sys.argv[1])
    tracker = Opentracker(folder / "opentracker")
    tracker.start()
    seeder = None
    try:
        data = folder / "seed"
        data.mkdir(parents=True, exist_ok=True)
        make_payload(data, {"payload.bin": 256 * 1024})
        torrent = folder / "swarm.torrent"
        info_hash = make_torrent(data / "payload.bin", torrent, trackers=[tracker.announce_url])
        tracker.whitelist(info_hash)
        seeder = LtPeer("127.0.0.2")
        seeder.seed(torrent, data).wait_announced(timeout=20)
        report_ready(info_hash, torrent, seeder.address, seeder.port, tracker.announce_url, tracker.udp_announce_url)
        sys.stdin.read()
    finally:
        if seeder is not None:
            seeder.close()
        tracker.stop()


if __name__ == "__main__":
    main()
