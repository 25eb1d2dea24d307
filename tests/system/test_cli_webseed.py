"""quenlit-cli downloading a torrent that has no peers from its web seed:
nginx serving the torrent's files, asked for one block at a time by range."""

import re
import urllib.parse

from harness import free_port, make_payload, make_torrent, sha1_file, unanswered_announce_url
from quenlit_cli import SEEDING, downloaded

KiB = 1 << 10

# nginx's access log: method, URI as sent, the Range header, status, body bytes.
LOGGED = re.compile(r'^GET (\S+) "bytes=(\d+)-(\d+)" 206 (\d+)$')



def ranges_asked(server) -> dict[str, list[tuple[int, int]]]:
    """Decoded path -> the (first, last) byte ranges nginx answered with 206,
    in order; fails on any other request."""
    asked = {}
    for line in server.requests():
        m = LOGGED.match(line)
        assert m, f"unexpected request: {line}"
        first, last, sent = int(m.group(2)), int(m.group(3)), int(m.group(4))
        assert sent == last - first + 1, line
        asked.setdefault(urllib.parse.unquote(m.group(1)), []).append((first, last))
    return asked


def covers(ranges: list[tuple[int, int]], length: int) -> bool:
    """Whether the ranges together cover bytes 0 .. length - 1."""
    covered = set()
    for first, last in ranges:
        covered.update(range(first, last + 1))
    return covered == set(range(length))


def test_single_file_from_its_url(tmp_path, nginx, cli):
    served = tmp_path / "served"
    digests = make_payload(served, {"payload.bin": 100 * KiB + 123})
    server = nginx(served)
    torrent = tmp_path / "payload.torrent"
    # A single file's URL names the file itself: no "/" at its end.
    url = server.url("payload.bin")
    make_torrent(served / "payload.bin", torrent, trackers=[unanswered_announce_url()], web_seeds=[url])

    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", free_port(), torrent)
    run.wait_for_status(SEEDING, timeout=30)

    assert sha1_file(out / "payload.bin") == digests["payload.bin"]
    asked = ranges_asked(server)
    assert list(asked) == ["/payload.bin"]
    assert covers(asked["/payload.bin"], 100 * KiB + 123)


def test_multi_file_below_its_folder_url(tmp_path, nginx, cli):
    served = tmp_path / "served"
    files = {"pack/with space.bin": 40 * KiB + 1, "pack/caf\u00e9/n\u00e9.bin": 50 * KiB, "pack/z.bin": 7}
    digests = make_payload(served, files)
    server = nginx(served)
    torrent = tmp_path / "pack.torrent"
    # The URL names the folder that holds the torrent's folder, and ends in "/".
    make_torrent(served / "pack", torrent, trackers=[unanswered_announce_url()], web_seeds=[server.url("")])
    assert server.url("").endswith("/")

    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", free_port(), torrent)
    run.wait_for_status(SEEDING, timeout=30)

    assert downloaded(out, "pack") == digests
    asked = ranges_asked(server)
    assert sorted(asked) == sorted("/" + name for name in files)
    for name, length in files.items():
        assert covers(asked["/" + name], length), name
    # The blank and the bytes of "é" went out escaped.
    uris = " ".join(server.requests())
    assert "/pack/with%20space.bin" in uris
    assert "/pack/caf%C3%A9/n%C3%A9.bin" in uris
