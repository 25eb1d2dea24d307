"""quenlit-cli against peers that mean harm, played byte by byte from 127.0.0.x:
what it buffers for them stays bounded, and they cannot keep it from an honest
swarm."""

import socket
import struct
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from harness import free_port, make_payload, make_torrent, sha1_file, unanswered_announce_url, wait_until
from peer_wire import PIECE, REQUEST, UNCHOKE, ScriptedPeer, bitfield, message, read_message
from quenlit_cli import SEEDING, CliProcess

KiB = 1 << 10
MiB = 1 << 20


def rss_bytes(pid: int) -> int:
    """The resident set of process `pid`, from /proc."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * KiB
    raise AssertionError(f"no VmRSS for process {pid}")


def flood(peer: ScriptedPeer, limit: int) -> tuple[int, bool]:
    """Sends garbage until the connection is closed, `limit` bytes are out, or
    a send has waited 10 s. Returns the bytes sent and whether it was closed."""
    chunk = bytes(range(256)) * (MiB // 256)
    sent = 0
    try:
        while sent < limit:
            sent += peer.connection.send(chunk)
    except (ConnectionResetError, BrokenPipeError):
        return sent, True
    except socket.timeout:
        return sent, False
    return sent, False


@dataclass
class LoneLeecher:
    """quenlit-cli downloading lone.bin, which nobody seeds, into `out`."""

    run: CliProcess
    port: int
    hash_hex: str
    torrent: Path
    data: Path  # the folder that holds the source of lone.bin
    digest: str  # SHA-1 of lone.bin
    out: Path


def start_lone_leecher(tmp_path, cli, size=64 * KiB, piece_size=16 * KiB) -> LoneLeecher:
    """quenlit-cli downloading a torrent that nobody seeds, listening on a free port."""
    data = tmp_path / "data"
    digest = make_payload(data, {"lone.bin": size})["lone.bin"]
    torrent = tmp_path / "lone.torrent"
    hash_hex = make_torrent(data / "lone.bin", torrent, trackers=[unanswered_announce_url()], piece_size=piece_size)
    port = free_port()
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", port, torrent)
    run.wait_accepting_peers(port)
    return LoneLeecher(run, port, hash_hex, torrent, data, digest, out)


def test_a_flood_after_a_refused_message_is_not_buffered(tmp_path, cli):
    leecher = start_lone_leecher(tmp_path, cli)
    run, port, hash_hex = leecher.run, leecher.port, leecher.hash_hex
    rss_before = rss_bytes(run.process.pid)
    # Three rounds, from three addresses: a round that happens to start just before the
    # client's periodic clean-up would not show the fault.
    for address in ("127.0.0.20", "127.0.0.21", "127.0.0.22"):
        peer = ScriptedPeer(port, hash_hex, address, b"-XX0001-hostile00000")
        # A choke message with a body: a length the client refuses.
        peer.send(message(0, bytes(4)))
        sent, closed = flood(peer, 512 * MiB)
        peer.close()
        # What the kernel's socket buffers take is all that may get through before the close.
        assert closed, f"the connection from {address} stayed open after {sent / MiB:.0f} MiB"
        assert sent < 32 * MiB, f"{sent / MiB:.0f} MiB were taken in from {address} after the refused message"
    grown = rss_bytes(run.process.pid) - rss_before
    assert grown < 32 * MiB, f"the client grew by {grown / MiB:.0f} MiB"
    assert run.process.poll() is None


def test_a_peer_sending_wrong_data_is_closed_at_its_third_strike_and_banned(tmp_path, lt_peer, cli):
    # One block per piece: each wrong block fails a piece that this peer alone supplied.
    leecher = start_lone_leecher(tmp_path, cli, size=40 * 16 * KiB, piece_size=16 * KiB)
    run, port, hash_hex = leecher.run, leecher.port, leecher.hash_hex

    liar = ScriptedPeer(port, hash_hex, "127.0.0.30", b"-XX0001-liar00000000")
    liar.send(bitfield(40) + message(UNCHOKE))
    pieces_sent = 0
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            body = read_message(liar.connection)
            if body[:1] == bytes([REQUEST]):  # answered with wrong data
                index, begin, length = struct.unpack(">III", body[1:])
                liar.send(message(PIECE, struct.pack(">II", index, begin) + bytes([0xA5]) * length))
                pieces_sent += 1
    except (EOFError, ConnectionResetError, BrokenPipeError):
        pass
    liar.close()
    assert time.monotonic() < deadline, "the lying peer was never closed"
    assert pieces_sent >= 3
    # The client checked three of its pieces, not one more: what the liar sent after the third
    # had failed was never taken in.
    failed = "failed its checksum test"
    wait_until(lambda: run.stderr.count(failed) >= 3, 10, "three failed pieces to be reported")

    # Banned: it is refused when it comes back, while an honest seeder completes the download.
    with pytest.raises((EOFError, ConnectionResetError)):
        again = ScriptedPeer(port, hash_hex, "127.0.0.30", b"-XX0001-liar00000000")
        while True:
            read_message(again.connection)
    seeder = lt_peer().seed(leecher.torrent, leecher.data, trackers=False)
    seeder.connect("127.0.0.1", port)
    run.wait_for_status(SEEDING, timeout=30)
    assert sha1_file(leecher.out / "lone.bin") == leecher.digest
    assert run.stderr.count(failed) == 3, run.stderr
