"""A libtorrent contender in a process of its own, so that the benchmark can
measure its CPU time and memory apart from everything else.

    ltpeer.py download TORRENT FOLDER ADDRESS [--connect HOST:PORT] [--encryption forced]
    ltpeer.py seed TORRENT FOLDER ADDRESS
    ltpeer.py check TORRENT FOLDER ADDRESS
    ltpeer.py many TORRENTS_FOLDER FOLDER ADDRESS

It prints one line per event, flushed at once: "started" once libtorrent is
imported (the benchmark times from there, leaving out the interpreter's own
start), then "finished SECONDS" when a download has all its data (seconds since
the torrent was added), "seeding PORT" when a seeder has checked its data,
"checked" when a check is done, "seeding" when all torrents of "many" seed. It
runs until SIGINT or SIGTERM. With --connect the download ignores the
torrent's trackers and connects to that one peer; --encryption is libtorrent's
policy as the test harness names it (enabled, forced or disabled).
"""

import argparse
import signal
import sys
import time
from pathlib import Path

import libtorrent as lt

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))
from harness import LtPeer  # noqa: E402

# Status alerts say when a torrent finishes, is checked or seeds; the queue
# holds the alerts of a thousand torrents starting at once.
SETTINGS = {
    "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    "alert_queue_size": 100000,
}


def say(line: str) -> None:
    print(line, flush=True)


def alerts(peer: LtPeer):
    """Yields the session's alerts as they come (this process does nothing else)."""
    while True:
        peer.session.wait_for_alert(100)
        yield from peer.session.pop_alerts()


def download(peer: LtPeer, torrent: Path, folder: Path, connect: str | None) -> None:
    began = time.monotonic()
    added = peer.download(torrent, folder, trackers=connect is None)
    if connect:
        host, port = connect.rsplit(":", 1)
        added.connect(host, int(port))
    for alert in alerts(peer):
        if isinstance(alert, lt.torrent_finished_alert):
            say(f"finished {time.monotonic() - began:.6f}")
            return


def seed(peer: LtPeer, torrent: Path, folder: Path) -> None:
    # Not in seed mode: the data is checked first, as the other seeder does.
    peer.seed(torrent, folder, seed_mode=False).wait_seeding(timeout=120)
    say(f"seeding {peer.port}")


def check(peer: LtPeer, torrent: Path, folder: Path) -> None:
    # No resume data and no seed mode: every piece is hashed before it seeds.
    peer.seed(torrent, folder, seed_mode=False, trackers=False)
    for alert in alerts(peer):
        if isinstance(alert, lt.torrent_checked_alert):
            say("checked")
            return


def many(peer: LtPeer, torrents: Path, folder: Path) -> None:
    # Seed mode trusts the data, as a resume file with matching times does.
    files = sorted(torrents.glob("*.torrent"))
    handles = [peer.seed(path, folder, seed_mode=True).handle for path in files]
    waiting = {str(h.info_hashes().v1) for h in handles if not h.status().is_seeding}
    events = alerts(peer)
    while waiting:
        alert = next(events)
        if isinstance(alert, lt.state_changed_alert) and alert.state == lt.torrent_status.seeding:
            waiting.discard(str(alert.handle.info_hashes().v1))
    say("seeding")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["download", "seed", "check", "many"])
    parser.add_argument("source", type=Path)
    parser.add_argument("folder", type=Path)
    parser.add_argument("address")
    parser.add_argument("--connect")
    parser.add_argument("--encryption", default="enabled")
    args = parser.parse_args()
    say("started")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    peer = LtPeer(args.address, encryption=args.encryption, settings=SETTINGS)
    try:
        if args.mode == "download":
            download(peer, args.source, args.folder, args.connect)
        elif args.mode == "seed":
            seed(peer, args.source, args.folder)
        elif args.mode == "check":
            check(peer, args.source, args.folder)
        else:
            many(peer, args.source, args.folder)
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        peer.close()


if __name__ == "__main__":
    main()
