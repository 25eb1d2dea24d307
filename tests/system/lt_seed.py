"""Seeds generated data for a test running in another process.

Usage: lt_seed.py FOLDER SIZE [ADDRESS...] [--web-seed] [--leech [--connect PORT]]

Writes SIZE random bytes to FOLDER/data/payload.bin, makes FOLDER/payload.torrent (v1,
announcing to a port of 127.0.0.1 where no tracker listens) and seeds it from one libtorrent
session on each loopback ADDRESS and, with --web-seed, from nginx as the torrent's web seed.
Prints its readiness line, "ready TORRENT DIGEST PORT...": the torrent's path, the SHA-1
of the payload and the peers' ports. Seeds until its standard input is closed.

With --leech the sessions download the torrent into FOLDER/download instead, from whoever
connects to them, and a second line says "finished" once all of them have every piece (or
"unfinished" and their state after a minute). With --connect they connect to 127.0.0.1:PORT
once a line arrives on standard input.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=Path)
    parser.add_argument("size", type=int)
    parser.add_argument("addresses", nargs="*")
    parser.add_argument("--web-seed", action="store_true")
    parser.add_argument("--leech", action="store_true")
    parser.add_argument("--connect", type=int)
    parser.add_argument("--piece-size", type=int, default=256 * 1024)
    args = parser.parse_args()

    data = args.folder / "data"
    digest = harness.make_payload(data, {"payload.bin": args.size})["payload.bin"]
    nginx = None
    if args.web_seed:
        nginx = harness.Nginx(data, args.folder / "nginx")
        nginx.start()
    torrent = args.folder / "payload.torrent"
    # A torrent must name a tracker; the seeders leave it out and the test adds them by hand.
    harness.make_torrent(
        data / "payload.bin",
        torrent,
        trackers=["http://127.0.0.1:9/announce"],
        web_seeds=[nginx.url("payload.bin")] if nginx else [],
        piece_size=args.piece_size,
    )
    peers = [harness.LtPeer(address) for address in args.addresses]
    if args.leech:
        torrents = [peer.download(torrent, args.folder / "download", trackers=False) for peer in peers]
    else:
        for peer in peers:
            peer.seed(torrent, data, trackers=False)
    harness.report_ready(torrent, digest, *(peer.port for peer in peers))
    if args.connect:
        sys.stdin.readline()
        for t in torrents:
            t.connect(harness.LOCALHOST, args.connect)
    if args.leech:
        try:
            for t in torrents:
                t.wait_finished(timeout=60)
            print("finished", flush=True)
        except AssertionError as e:
            print("unfinished", e, flush=True)
    sys.stdin.read()
    for peer in peers:
        peer.close()
    if nginx:
        nginx.stop()


if __name__ == "__main__":
    main()
