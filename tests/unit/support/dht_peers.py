"""A local DHT of libtorrent sessions for the DHT node's interop tests, driven over its
standard streams.

    dht_peers.py FOLDER FIRST_ADDRESS COUNT

starts COUNT libtorrent sessions with their DHT nodes on 127.0.0.FIRST_ADDRESS and the
addresses after it (the harness's LocalDht: they know each other, nothing leaves
loopback; torrents without data in FOLDER), and prints its readiness line "ready ADDRESS PORT" naming the first node. Then
it reads commands, one a line:

    counts              "counts N N ..." the size of each node's routing table
    joined ADDRESS PORT waits until the node at ADDRESS:PORT is in some table; "ok" or "no"
    announce INFOHASH   the second session adds the torrent of INFOHASH (hex) without
                        trackers, so its DHT node announces it; "ok"
    find INFOHASH       the third session's DHT looks the info hash up; "peers A:P ..."
                        with what it found (none after 30 seconds)
    quit                ends it (so does the end of its input)

It ends by itself after two minutes, whatever happens to its parent.
"""

import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "system"))

import libtorrent as lt  # noqa: E402

from harness import LocalDht, LtPeer, report_ready  # noqa: E402


def find(peer: LtPeer, info_hash: str) -> list[str]:
    # Only this command reads the session's alerts while it runs: the lookup's answers come
    # as alerts, and any other reader would take them away.
    peer.session.dht_get_peers(lt.sha1_hash(bytes.fromhex(info_hash)))
    found: set[str] = set()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not found:
        peer.session.wait_for_alert(200)
        for alert in peer.session.pop_alerts():
            if isinstance(alert, lt.dht_get_peers_reply_alert) and str(alert.info_hash) == info_hash:
                found.update("%s:%d" % endpoint for endpoint in alert.peers())
        if not found:
            time.sleep(0.5)
            peer.session.dht_get_peers(lt.sha1_hash(bytes.fromhex(info_hash)))
    return sorted(found)


def main() -> int:
    folder = sys.argv[1]
    first = int(sys.argv[2])
    count = int(sys.argv[3])
    timer = threading.Timer(120, os._exit, args=(1,))
    timer.daemon = True
    timer.start()

    addresses = iter(range(first, first + count))
    # The harness's alerts, and those of a lookup's answers.
    categories = lt.alert.category_t
    settings = {
        "alert_mask": categories.dht_notification | categories.stats_notification | categories.dht_operation_notification
    }
    dht = LocalDht(lambda settings=None: LtPeer(f"127.0.0.{next(addresses)}", settings=settings), count, settings)
    report_ready(*dht.nodes[0].endpoint)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "counts":
            print("counts", *dht.node_counts(), flush=True)
        elif words[0] == "joined":
            try:
                dht.wait_for_node(words[1], int(words[2]))
                print("ok", flush=True)
            except AssertionError:
                print("no", flush=True)
        elif words[0] == "announce":
            params = lt.add_torrent_params()
            params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(words[1])))
            params.save_path = folder
            params.flags = lt.torrent_flags.default_flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
            dht.nodes[1].session.add_torrent(params)
            print("ok", flush=True)
        elif words[0] == "find":
            print("peers", *find(dht.nodes[2], words[1]), flush=True)
        elif words[0] == "quit":
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
