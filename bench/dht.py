"""A trackerless magnet link downloaded from a libtorrent seeder found only through a local
DHT of libtorrent sessions, all on 127.0.0.0/8: quenlit-cli against a libtorrent downloader.

    /usr/bin/python3 bench/dht.py [--build-dir build-release] [--size-mib 64] [--runs 3]

Each run of each contender gets a DHT of its own (four libtorrent nodes, the last of them
seeding), so that neither finds the other's leftovers in it; the contenders take turns. The
table gives, per contender, the median and [min-max] of the seconds from its start to its first
connected peer and to its complete data (checked with SHA-1). quenlit-cli's times are read
from its status line, which it redraws every 200 ms; libtorrent's are polled every 10 ms.
"""

import argparse
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tests" / "system"))

import libtorrent as lt  # noqa: E402
from harness import LocalDht, LtPeer, dht_settings, free_port, make_torrent, sha1_file  # noqa: E402

MIB = 1 << 20
TIMEOUT = 300  # seconds, for either contender
# quenlit-cli's status line names its connected peers while it fetches the metainfo and after.
PEERS = re.compile(r"from (\d+) peers|from \d+ of (\d+) peers")


class Addresses:
    """Loopback addresses for the libtorrent sessions, a new one each time."""

    def __init__(self) -> None:
        self.next = 2

    def peer(self, settings=None) -> LtPeer:
        address = f"127.0.0.{self.next}"
        self.next += 1
        return LtPeer(address, settings=settings)


def swarm(addresses: Addresses, torrent: Path, data: Path) -> LocalDht:
    """A fresh DHT whose last node seeds the torrent, once its announce is in."""
    dht = LocalDht(addresses.peer)
    seeder = dht.nodes[-1]
    seeder.seed(torrent, data, trackers=False)
    hash_hex = str(lt.torrent_info(str(torrent)).info_hashes().v1)
    deadline = time.monotonic() + 60
    while not dht.seen_announce(hash_hex):
        if time.monotonic() > deadline:
            raise RuntimeError("the seeder's announce did not reach the DHT")
        time.sleep(0.1)
    return dht


def ours(cli: Path, dht: LocalDht, link: str, folder: Path) -> tuple[float, float]:
    """quenlit-cli -x on the link: seconds to its first connected peer and to its exit."""
    home = folder / "home"
    home.mkdir(parents=True)
    env = dict(os.environ, HOME=str(home), QUENLIT_HOME=str(home / "config"))
    master, slave = pty.openpty()
    began = time.monotonic()
    process = subprocess.Popen(
        [str(cli), "-w", str(folder / "out"), "-p", str(free_port()), "-U", "-x", "-zb", dht.bootstrap, link],
        stdout=slave, stderr=subprocess.DEVNULL, env=env)
    os.close(slave)
    first_peer = done = None
    text = ""
    try:
        while process.poll() is None and time.monotonic() - began < TIMEOUT:
            ready, _, _ = select.select([master], [], [], 0.01)
            if not ready:
                continue
            try:
                text += os.read(master, 65536).decode(errors="replace")
            except OSError:
                break
            at = time.monotonic() - began
            if first_peer is None and any(int(m.group(1) or m.group(2)) > 0 for m in PEERS.finditer(text)):
                first_peer = at
            # Complete once it seeds, as libtorrent's is_seeding says; its exit comes after.
            if done is None and "Seeding " in text:
                done = at
        status = process.wait(timeout=max(1, TIMEOUT - (time.monotonic() - began)))
    finally:
        if process.poll() is None:
            process.kill()
        os.close(master)
    if status != 0 or first_peer is None or done is None:
        raise RuntimeError(f"quenlit-cli ended with {status}, first peer {first_peer}, complete {done}")
    return first_peer, done


def theirs(addresses: Addresses, dht: LocalDht, link: str, folder: Path) -> tuple[float, float]:
    """A libtorrent session of its own that starts from the DHT's first node, timed from the
    session's start as quenlit-cli is from its process's."""
    began = time.monotonic()
    peer = addresses.peer(dht_settings(dht.bootstrap))
    try:
        params = lt.parse_magnet_uri(link)
        params.save_path = str(folder / "out")
        params.flags = lt.torrent_flags.default_flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
        handle = peer.session.add_torrent(params)
        first_peer = None
        while time.monotonic() - began < TIMEOUT:
            status = handle.status()
            if first_peer is None and status.num_peers > 0:
                first_peer = time.monotonic() - began
            if status.is_seeding:
                return first_peer, time.monotonic() - began
            time.sleep(0.01)
        raise RuntimeError("libtorrent did not finish")
    finally:
        peer.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=str(SOURCE / "build"))
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    cli = Path(args.build_dir, "quenlit-cli").resolve()

    scratch = Path(tempfile.mkdtemp(prefix="quenlit-dht-bench-"))
    try:
        data = scratch / "data"
        data.mkdir()
        payload = data / f"dht-{args.size_mib}MiB.bin"
        with open(payload, "wb") as out:
            for _ in range(args.size_mib):
                out.write(os.urandom(MIB))
        digest = sha1_file(payload)
        torrent = scratch / "dht.torrent"
        hash_hex = make_torrent(payload, torrent, piece_size=256 << 10)
        link = f"magnet:?xt=urn:btih:{hash_hex}&dn={payload.name}"

        addresses = Addresses()
        results: dict[str, list[tuple[float, float]]] = {"quenlit-cli": [], "libtorrent": []}
        for run in range(args.runs):
            for name in results:
                folder = scratch / f"{name}-{run}"
                dht = swarm(addresses, torrent, data)
                try:
                    if name == "quenlit-cli":
                        result = ours(cli, dht, link, folder)
                    else:
                        result = theirs(addresses, dht, link, folder)
                finally:
                    for node in dht.nodes:
                        node.close()
                got = sha1_file(folder / "out" / payload.name)
                if got != digest:
                    raise RuntimeError(f"{name} downloaded data with SHA-1 {got}, not {digest}")
                results[name].append(result)
                print(f"run {run + 1} {name}: first peer {result[0]:.2f} s, complete {result[1]:.2f} s", flush=True)

        print(f"\n{args.size_mib} MiB, trackerless magnet link, one libtorrent seeder in a local DHT of 4 nodes; "
              f"{os.cpu_count()} cores, libtorrent {lt.__version__}")
        print(f"{'contender':<12} {'first peer (s)':<24} {'complete (s)':<24}")
        for name, rows in results.items():
            cells = []
            for column in (0, 1):
                values = [row[column] for row in rows]
                cells.append(f"{statistics.median(values):.2f} [{min(values):.2f}-{max(values):.2f}]")
            print(f"{name:<12} {cells[0]:<24} {cells[1]:<24}")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
