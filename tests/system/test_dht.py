"""Our DHT node in a local DHT of libtorrent sessions, everything on 127.0.0.x: it joins
from a bootstrap node and answers the others; a magnet link without trackers downloads from
a seeder found only through the DHT; libtorrent finds us seeding through our announce; the
routing table outlives a restart; a flood leaves memory bounded and the node answering; and
a private torrent is never looked up."""

import os
import random
import re
import socket
import time
from pathlib import Path

import libtorrent as lt

from harness import free_port, make_payload, make_torrent, sha1_tree, unanswered_announce_url, wait_until
from quenlit_cli import SEEDING, downloaded
from test_cli_magnet import magnet_link

KiB = 1024
PAYLOAD = {"album/a.bin": 700 * KiB + 3, "album/b.bin": 300 * KiB}
# Every wait below, in seconds: lookups take a few round trips, which ASan and a loaded
# machine slow down.
WAIT = 90


def album(tmp_path, private=False):
    """A torrent of PAYLOAD whose tracker never answers, so that peers come only through the
    DHT: (data folder, torrent file, info hash, digests). libtorrent's copies are added
    without trackers."""
    data = tmp_path / "data"
    digests = make_payload(data, PAYLOAD)
    torrent = tmp_path / "album.torrent"
    hash_hex = make_torrent(data / "album", torrent, private=private, trackers=[unanswered_announce_url()],
                            piece_size=32 * KiB)
    return data, torrent, hash_hex, digests


def krpc(sock: socket.socket, node: tuple[str, int], query: str, arguments: dict, timeout: float = 5) -> dict | None:
    """Sends one KRPC query from `sock` and returns the answer's "r" dictionary (keys as
    text), or None when no answer comes with our transaction id within `timeout`."""
    tid = os.urandom(2)
    sock.sendto(lt.bencode({"t": tid, "y": "q", "q": query, "a": arguments}), node)
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            data, sender = sock.recvfrom(65536)
        except socket.timeout:
            return None
        message = lt.bdecode(data)
        if sender == node and isinstance(message, dict) and message.get(b"t") == tid and message.get(b"y") == b"r":
            return {key.decode(): value for key, value in message[b"r"].items()}
    return None


def udp_socket(address: str) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    return sock


def compact_nodes(nodes: bytes) -> set[tuple[str, int]]:
    """The addresses of a "nodes" value: 26 bytes each, id then IPv4 address and port."""
    return {
        (socket.inet_ntoa(nodes[i + 20 : i + 24]), int.from_bytes(nodes[i + 24 : i + 26], "big"))
        for i in range(0, len(nodes) - 25, 26)
    }


def our_table(node: tuple[str, int]) -> set[tuple[str, int]]:
    """The nodes our node names when asked for those closest to a random target."""
    with udp_socket("127.0.0.1") as sock:
        answer = krpc(sock, node, "find_node", {"id": os.urandom(20), "target": os.urandom(20)})
    return compact_nodes(answer["nodes"]) if answer and "nodes" in answer else set()


def rss_kib(pid: int) -> int:
    match = re.search(r"^VmRSS:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    assert match, f"no VmRSS for {pid}"
    return int(match.group(1))


def seeding(cli, data, torrent, port: int, *options):
    """quenlit-cli seeding `torrent` from `data` on peer port `port`, once it says so."""
    run = cli("-w", data, "-p", port, *options, torrent)
    run.wait_for_status(SEEDING, timeout=WAIT)
    return run


def libtorrent_seeds(dht, torrent, data, hash_hex: str) -> None:
    """The last libtorrent node of `dht` seeds `torrent`, known only through its announce."""
    dht.nodes[-1].seed(torrent, data, trackers=False)
    wait_until(lambda: dht.seen_announce(hash_hex), WAIT, "the seeder's announce to reach the DHT")


def test_our_node_joins_from_a_bootstrap_node_and_answers_lookups(tmp_path, lt_dht, cli):
    data, torrent, hash_hex, _ = album(tmp_path)
    dht = lt_dht(4)
    port = free_port()
    run = seeding(cli, data, torrent, port, "-zb", dht.bootstrap)

    # Our table fills with the libtorrent nodes, theirs takes ours.
    others = {node.endpoint for node in dht.nodes}
    wait_until(lambda: len(our_table(("127.0.0.1", port)) & others) >= 3, WAIT, "our node to know the DHT's nodes")
    dht.wait_for_node("127.0.0.1", port, WAIT)

    # Our announce reached them, and their lookups find us.
    wait_until(lambda: dht.seen_announce(hash_hex), WAIT, "our announce to reach the DHT")
    with udp_socket("127.0.0.1") as sock:
        answer = krpc(sock, ("127.0.0.1", port), "get_peers", {"id": os.urandom(20), "info_hash": bytes.fromhex(hash_hex)})
    assert answer is not None and "token" in answer and ("values" in answer or "nodes" in answer), answer
    assert run.interrupt() == 0


def test_a_magnet_link_without_trackers_downloads_from_a_seeder_found_through_the_dht(tmp_path, lt_dht, cli):
    data, torrent, hash_hex, digests = album(tmp_path)
    dht = lt_dht(4)
    libtorrent_seeds(dht, torrent, data, hash_hex)

    out = tmp_path / "downloads"
    out.mkdir()
    # The download limit keeps the download's status lines, which name the peers' sources, on
    # show for a few seconds: unlimited on loopback it can end between two redraws.
    run = cli("-d", 200, "-w", out, "-p", free_port(), "-zb", dht.bootstrap, magnet_link(hash_hex, "album"))
    run.wait_for_status(SEEDING, timeout=WAIT)
    assert downloaded(out, "album") == digests
    assert any(re.search(r" \(\d+ from DHT\)", line) for line in run.status_lines()), run.status_lines()[-5:]
    assert run.interrupt() == 0


def test_libtorrent_finds_us_seeding_through_our_announce(tmp_path, lt_dht, cli):
    data, torrent, hash_hex, digests = album(tmp_path)
    dht = lt_dht(4)
    # -U: uploads are otherwise held to 20 KB/s.
    run = seeding(cli, data, torrent, free_port(), "-U", "-zb", dht.bootstrap)
    wait_until(lambda: dht.seen_announce(hash_hex), WAIT, "our announce to reach the DHT")

    # A downloader with the DHT alone: no tracker, no peer given by hand; only we seed.
    downloading = dht.nodes[1].download(torrent, tmp_path / "down", trackers=False)
    downloading.wait_seeding(timeout=WAIT)
    assert sha1_tree(tmp_path / "down") == digests
    assert run.interrupt() == 0


def test_the_routing_table_outlives_a_restart(tmp_path, lt_dht, cli):
    data, torrent, hash_hex, digests = album(tmp_path)
    dht = lt_dht(4)
    port = free_port()
    first = seeding(cli, data, torrent, port, "-zb", dht.bootstrap)
    wait_until(lambda: len(our_table(("127.0.0.1", port))) >= 3, WAIT, "our node to fill its table")
    assert first.interrupt() == 0
    state = tmp_path / "home" / "config" / "dht.dat"
    assert state.stat().st_size > 20

    # No bootstrap node the second time: the saved table is all it starts from.
    libtorrent_seeds(dht, torrent, data, hash_hex)
    out = tmp_path / "downloads"
    out.mkdir()
    second = cli("-w", out, "-p", free_port(), magnet_link(hash_hex, "album"))
    second.wait_for_status(SEEDING, timeout=WAIT)
    assert downloaded(out, "album") == digests
    assert second.interrupt() == 0


def test_a_flood_leaves_memory_bounded_and_the_node_answering(tmp_path, lt_dht, cli):
    data, torrent, hash_hex, _ = album(tmp_path)
    port = free_port()
    run = seeding(cli, data, torrent, port)
    node = ("127.0.0.1", port)
    with udp_socket("127.0.0.1") as sock:
        assert krpc(sock, node, "ping", {"id": os.urandom(20)}) is not None
    before = rss_kib(run.process.pid)

    # 40,000 datagrams from 8 addresses within a bounded time: queries of every kind, fresh
    # info hashes and announces with made-up tokens, and garbage.
    rng = random.Random(7)
    senders = [udp_socket(f"127.0.0.{20 + i}") for i in range(8)]
    try:
        deadline = time.monotonic() + 60
        for i in range(40_000):
            if time.monotonic() > deadline:
                break
            kind = i % 5
            a = {"id": rng.randbytes(20)}
            if kind == 0:
                body = {"y": "q", "q": "ping", "a": a}
            elif kind == 1:
                body = {"y": "q", "q": "find_node", "a": {**a, "target": rng.randbytes(20)}}
            elif kind == 2:
                body = {"y": "q", "q": "get_peers", "a": {**a, "info_hash": rng.randbytes(20)}}
            elif kind == 3:
                body = {"y": "q", "q": "announce_peer",
                        "a": {**a, "info_hash": rng.randbytes(20), "port": 6881, "token": rng.randbytes(8)}}
            else:
                senders[i % 8].sendto(rng.randbytes(rng.randrange(1, 1500)), node)
                continue
            senders[i % 8].sendto(lt.bencode({"t": rng.randbytes(2), **body}), node)
    finally:
        for s in senders:
            s.close()

    # Still answering a newcomer, whose address the flood did not use up.
    with udp_socket("127.0.0.40") as sock:
        answer = wait_until(lambda: krpc(sock, node, "ping", {"id": os.urandom(20)}, timeout=2), WAIT,
                            "our node to answer a ping after the flood")
    assert len(answer["id"]) == 20
    grown = rss_kib(run.process.pid) - before
    assert grown < 64 * 1024, f"resident memory grew by {grown} KiB"
    assert run.process.poll() is None
    assert run.interrupt() == 0


def test_a_private_torrent_is_never_looked_up(tmp_path, lt_dht, daemon):
    public_data, public, public_hash, _ = album(tmp_path / "public")
    private_data, private, private_hash, _ = album(tmp_path / "private", private=True)
    dht = lt_dht(4)
    d = daemon({"dht-bootstrap": dht.bootstrap})
    d.start()
    assert d.rpc("session-get")["arguments"]["dht-enabled"] == 1
    for torrent, folder in ((private, private_data), (public, public_data)):
        answer = d.rpc("torrent-add", {"filename": str(torrent), "download-dir": str(folder)})
        assert answer["result"] == "success", answer

    # The public torrent's lookup and announce reach the DHT; the private one's never do.
    wait_until(lambda: dht.seen_get_peers(public_hash) and dht.seen_announce(public_hash), WAIT,
               "the public torrent's lookup and announce")
    time.sleep(3)
    assert not dht.seen_get_peers(private_hash)
    assert not dht.seen_announce(private_hash)
    assert d.stop() == 0
