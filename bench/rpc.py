#!/usr/bin/python3
"""RPC latency of quenlit-daemon holding many torrents.

Starts the daemon on free loopback ports with N paused torrents (added over
RPC), then sends, over one keep-alive connection, M "torrent-get" requests for
every field of every torrent and M "session-get" requests, and prints the time
of each batch and their ratio. Nothing is downloaded; the torrents' tracker is
a port on 127.0.0.1 where nothing listens.

    /usr/bin/python3 bench/rpc.py --build-dir build-release [--torrents 1000] [--requests 1000]
"""

import argparse
import base64
import contextlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator

import libtorrent as lt

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))
from harness import free_port, program_environment, unanswered_announce_url, wait_until  # noqa: E402

FIELDS = [
    "activityDate", "addedDate", "announceResponse", "announceURL", "comment", "corruptEver", "creator",
    "dateCreated", "desiredAvailable", "doneDate", "downloadedEver", "downloadLimitMode", "downloadLimit", "error",
    "errorString", "eta", "files", "hashString", "haveUnchecked", "haveValid", "id", "isPrivate",
    "lastAnnounceTime", "lastScrapeTime", "leechers", "leftUntilDone", "manualAnnounceTime", "maxConnectedPeers",
    "name", "nextAnnounceTime", "nextScrapeTime", "peers", "peersConnected", "peersFrom", "peersGettingFromUs",
    "peersKnown", "peersSendingToUs", "pieceCount", "pieceSize", "priorities", "rateDownload", "rateUpload",
    "recheckProgress", "scrapeResponse", "scrapeURL", "seeders", "sizeWhenDone", "startDate", "status",
    "swarmSpeed", "timesCompleted", "trackers", "totalSize", "uploadedEver", "uploadLimitMode", "uploadLimit",
    "uploadRatio", "wanted", "webseeds", "webseedsSendingToUs",
]


def metainfo(index: int, announce: str) -> str:
    """A two-file torrent of 48 KiB whose data nobody has."""
    files = lt.file_storage()
    files.add_file(f"t{index:05d}/a.bin", 32 << 10)
    files.add_file(f"t{index:05d}/b.bin", 16 << 10)
    creator = lt.create_torrent(files, 16 << 10, flags=lt.create_torrent.v1_only)
    creator.add_tracker(announce)
    for piece in range(creator.num_pieces()):
        creator.set_hash(piece, (index * 8 + piece + 1).to_bytes(4, "big") * 5)
    return base64.b64encode(lt.bencode(creator.generate())).decode()


def post(connection: http.client.HTTPConnection, payload: bytes) -> bytes:
    connection.request("POST", "/quenlit/rpc", payload, {"Content-Type": "application/json"})
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        raise RuntimeError(f"answer {response.status}: {body[:200]!r}")
    return body


def timed(connection: http.client.HTTPConnection, payload: bytes, count: int) -> tuple[float, int]:
    began = time.perf_counter()
    size = 0
    for _ in range(count):
        size = len(post(connection, payload))
    return time.perf_counter() - began, size


@contextlib.contextmanager
def daemon_with_torrents(build_dir: Path, count: int) -> Iterator[tuple[int, http.client.HTTPConnection]]:
    """quenlit-daemon on free loopback ports holding `count` paused torrents added over RPC;
    gives its RPC port and a keep-alive connection to it."""
    scratch = Path(tempfile.mkdtemp(prefix="quenlit-bench-rpc-"))
    port = free_port()
    (scratch / "config").mkdir()
    (scratch / "config" / "settings.json").write_text(json.dumps({
        "rpc-port": port, "peer-port": free_port(), "download-dir": str(scratch / "downloads")}))
    daemon = subprocess.Popen([str(Path(build_dir) / "quenlit-daemon"), "-g", str(scratch / "config")],
                              env=program_environment(scratch), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

        def serving() -> bool:
            try:
                post(connection, b'{"method":"session-get"}')
                return True
            except OSError:
                connection.close()
                return False

        wait_until(serving, 10, "the daemon to serve RPC")
        announce = unanswered_announce_url()
        for index in range(count):
            answer = json.loads(post(connection, json.dumps(
                {"method": "torrent-add", "arguments": {"metainfo": metainfo(index, announce), "paused": 1}}).encode()))
            if answer["result"] != "success":
                raise RuntimeError(answer)
        yield port, connection
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=60)
        except subprocess.TimeoutExpired:
            daemon.kill()
        shutil.rmtree(scratch, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--torrents", type=int, default=1000)
    parser.add_argument("--requests", type=int, default=1000)
    args = parser.parse_args()

    with daemon_with_torrents(Path(args.build_dir), args.torrents) as (_, connection):
        get = json.dumps({"method": "torrent-get", "arguments": {"fields": FIELDS}}).encode()
        session = b'{"method":"session-get"}'
        torrents_time, torrents_size = timed(connection, get, args.requests)
        session_time, session_size = timed(connection, session, args.requests)
        print(f"cores: {os.cpu_count()}, torrents: {args.torrents}, requests per batch: {args.requests}")
        print(f"torrent-get, all {len(FIELDS)} fields: {torrents_time:.2f} s "
              f"({torrents_time / args.requests * 1000:.2f} ms each, {torrents_size} bytes per answer)")
        print(f"session-get: {session_time:.2f} s ({session_time / args.requests * 1000:.3f} ms each)")
        print(f"ratio torrent-get / session-get: {torrents_time / session_time:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
