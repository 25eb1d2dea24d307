"""Self-test of the system-test harness, with third-party programs only: if
these fail, the tests built on the harness cannot be trusted."""

import http.client
import os
import socket
import urllib.error
import urllib.request

import libtorrent as lt
import pytest

from harness import (
    Answer,
    build_dir,
    free_port,
    info_hash,
    make_payload,
    make_torrent,
    make_torrent_mktorrent,
    program,
    sha1_file,
    sha1_tree,
    wait_until,
)

FILES = {"album/a.bin": 70000, "album/sub/b.bin": 16384, "album/empty": 0, "album/c.bin": 1}


def test_payload_is_deterministic_by_seed(tmp_path):
    first = make_payload(tmp_path / "one", FILES, seed=7)
    again = make_payload(tmp_path / "two", FILES, seed=7)
    other = make_payload(tmp_path / "three", FILES, seed=8)

    assert first == again == sha1_tree(tmp_path / "one") == sha1_tree(tmp_path / "two")
    assert first["album/a.bin"] != other["album/a.bin"]
    assert first["album/a.bin"] != first["album/c.bin"]
    assert {rel: (tmp_path / "one" / rel).stat().st_size for rel in FILES} == FILES
    assert first["album/empty"] == "da39a3ee5e6b4b0d3255bfef95601890afd80709"


def test_wait_until_returns_the_value_or_fails_naming_what():
    assert wait_until(lambda: 42, 1, "the answer") == 42
    with pytest.raises(AssertionError, match=r"timed out after 0.1 s waiting for nothing \(state 3\)"):
        wait_until(lambda: False, 0.1, lambda: "nothing (state 3)")


def test_locating_programs_and_ports(monkeypatch, tmp_path):
    monkeypatch.setenv("QUENLIT_BUILD_DIR", str(tmp_path))
    assert build_dir() == tmp_path
    with pytest.raises(FileNotFoundError, match="quenlit-none is not built"):
        program("quenlit-none")
    (tmp_path / "tool").write_text("#!/bin/sh\n")
    (tmp_path / "tool").chmod(0o755)
    assert program("tool") == tmp_path / "tool"

    port = free_port("127.0.0.5")
    with socket.socket() as s:
        s.bind(("127.0.0.5", port))


@pytest.mark.parametrize("maker", [make_torrent, make_torrent_mktorrent])
def test_torrent_makers_write_v1_metainfo(tmp_path, maker):
    make_payload(tmp_path / "data", FILES)
    tiers = ["http://127.0.0.1:1/announce", ["http://127.0.0.1:2/a", "http://127.0.0.1:3/a"]]
    torrent = tmp_path / "album.torrent"

    web_seeds = ["http://127.0.0.1:4/"]
    source = tmp_path / "data/album"
    hash_hex = maker(source, torrent, trackers=tiers, web_seeds=web_seeds, private=True, piece_size=32768)

    info = lt.torrent_info(str(torrent))
    assert hash_hex == info_hash(torrent) == str(info.info_hashes().v1)
    assert not info.info_hashes().has_v2()
    # The file itself: libtorrent shuffles the trackers of a tier when it reads them.
    metainfo = lt.bdecode(torrent.read_bytes())
    assert metainfo[b"announce"] == b"http://127.0.0.1:1/announce"
    assert metainfo[b"announce-list"] == [
        [b"http://127.0.0.1:1/announce"],
        [b"http://127.0.0.1:2/a", b"http://127.0.0.1:3/a"],
    ]
    assert [w["url"] for w in info.web_seeds()] == web_seeds
    assert info.priv()
    assert info.piece_length() == 32768
    assert info.name() == "album"
    paths = sorted(info.files().file_path(i) for i in range(info.num_files()))
    assert paths == sorted(os.path.join(*rel.split("/")) for rel in FILES)

    single = tmp_path / "single.torrent"
    maker(tmp_path / "data/album/a.bin", single)
    single_info = lt.torrent_info(str(single))
    assert single_info.num_files() == 1 and single_info.name() == "a.bin"
    assert not single_info.priv() and list(single_info.trackers()) == []


def test_download_through_opentracker(tmp_path, opentracker, lt_peer):
    payload = make_payload(tmp_path / "seed", FILES, seed=1)
    torrent = tmp_path / "album.torrent"
    hash_hex = make_torrent(tmp_path / "seed/album", torrent, trackers=[opentracker.announce_url])
    opentracker.whitelist(hash_hex)

    seeder = lt_peer()
    seeding = seeder.seed(torrent, tmp_path / "seed")
    # The downloader learns of the seeder only from the tracker's first answer.
    seeding.wait_announced()
    downloader = lt_peer()
    downloading = downloader.download(torrent, tmp_path / "down")
    downloading.wait_seeding()
    downloading.wait_announced(completed=True)

    assert (seeder.address, downloader.address) == ("127.0.0.2", "127.0.0.3")
    assert sha1_tree(tmp_path / "down") == payload
    assert downloading.progress == 1.0
    assert opentracker.scrape(hash_hex) == (2, 0, 1)
    assert opentracker.peers(hash_hex) == sorted([seeder.endpoint, downloader.endpoint])


def test_local_dht_finds_a_seeder_without_tracker(tmp_path, lt_dht):
    """The harness's DHT forms among its own loopback nodes, and a libtorrent downloader
    finds a libtorrent seeder through it alone: no tracker, no direct connection."""
    payload = make_payload(tmp_path / "seed", FILES, seed=2)
    torrent = tmp_path / "album.torrent"
    hash_hex = make_torrent(tmp_path / "seed/album", torrent)
    dht = lt_dht(4)
    assert [node.address for node in dht.nodes] == ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
    assert dht.bootstrap == "127.0.0.2:%d" % dht.nodes[0].port

    dht.nodes[-1].seed(torrent, tmp_path / "seed", trackers=False)
    wait_until(lambda: dht.seen_announce(hash_hex), 60, "the seeder's announce to reach the DHT")
    downloading = dht.nodes[1].download(torrent, tmp_path / "down", trackers=False)
    downloading.wait_seeding(timeout=90)
    assert sha1_tree(tmp_path / "down") == payload
    assert dht.seen_get_peers(hash_hex)


def test_tracker_takes_hashes_once_whitelisted(opentracker):
    unknown = "00" * 20
    assert opentracker.scrape(unknown) == (0, 0, 0)
    assert not opentracker.accepts(unknown)
    opentracker.whitelist(unknown)
    assert opentracker.accepts(unknown)
    assert opentracker.scrape(unknown) == (0, 0, 0)  # the probes leave no peer behind


@pytest.mark.parametrize(
    "seeder_policy, downloader_policy, encrypted, rc4",
    [
        ("forced", "forced", True, True),
        ("disabled", "disabled", False, False),
        ("enabled", "forced", True, True),
        ("forced", "enabled", True, True),
    ],
)
def test_direct_connection_in_each_encryption_mode(tmp_path, lt_peer, seeder_policy, downloader_policy, encrypted, rc4):
    payload = make_payload(tmp_path / "seed", {"one.bin": 50000}, seed=2)
    torrent = tmp_path / "one.torrent"
    # A tracker that trackers=False must keep the peers from using.
    make_torrent(tmp_path / "seed/one.bin", torrent, trackers=["http://127.0.0.1:1/announce"])
    # Two seeds keep their connection, so that it can be looked at afterwards. A first
    # attempt that fails on a loaded machine (the encrypted handshake is the slow one) is
    # tried again after a second rather than libtorrent's minute.
    keep = {"close_redundant_connections": False, "min_reconnect_time": 1}

    seeder = lt_peer(seeder_policy, keep)
    seeding = seeder.seed(torrent, tmp_path / "seed", seed_mode=False, trackers=False)
    seeding.wait_seeding()  # the recheck found the data
    downloader = lt_peer(downloader_policy, keep)
    downloading = downloader.download(torrent, tmp_path / "down", trackers=False)
    assert downloading.handle.trackers() == []
    downloading.connect(*seeder.endpoint)
    downloading.wait_seeding()

    assert sha1_file(tmp_path / "down/one.bin") == payload["one.bin"]
    outgoing = [(v.address, v.port, v.outgoing, v.encrypted, v.rc4) for v in downloading.peers()]
    assert outgoing == [(seeder.address, seeder.port, True, encrypted, rc4)]
    incoming = wait_until(seeding.peers, 5, "the seeder to list the downloader")
    assert [(v.address, v.outgoing, v.encrypted, v.rc4) for v in incoming] == [
        (downloader.address, False, encrypted, rc4)
    ]


def test_nginx_answers_range_requests(tmp_path, nginx):
    make_payload(tmp_path / "www", {"dir/x.bin": 1000}, seed=3)
    data = (tmp_path / "www/dir/x.bin").read_bytes()
    server = nginx(tmp_path / "www")

    request = urllib.request.Request(server.url("dir/x.bin"), headers={"Range": "bytes=100-199"})
    with urllib.request.urlopen(request, timeout=5) as response:
        assert response.status == 206
        assert response.headers["Content-Range"] == "bytes 100-199/1000"
        assert response.read() == data[100:200]
    with pytest.raises(urllib.error.HTTPError) as missing:
        urllib.request.urlopen(server.url("dir/none.bin"), timeout=5)
    assert missing.value.code == 404
    ranged, missed = server.wait_for_requests(2)
    assert ranged == 'GET /dir/x.bin "bytes=100-199" 206 100'
    assert missed.startswith('GET /dir/none.bin "-" 404 ')


def test_scripted_server_answers_as_programmed_and_records(scripted_server):
    scripted_server.respond("/announce", b"d8:intervali60e5:peers0:e", headers={"Content-Type": "text/plain"})
    scripted_server.handle("/echo", lambda request: Answer(503, {}, request.query.encode()))

    with urllib.request.urlopen(scripted_server.url("/announce?info_hash=%00%FFab&port=6881"), timeout=5) as response:
        assert response.status == 200
        assert response.headers["Content-Type"] == "text/plain"
        assert response.read() == b"d8:intervali60e5:peers0:e"
    connection = http.client.HTTPConnection("127.0.0.1", scripted_server.port, timeout=5)
    connection.request("GET", "/echo?x=1")
    echoed = connection.getresponse()
    assert (echoed.status, echoed.read()) == (503, b"x=1")
    with pytest.raises(urllib.error.HTTPError) as missing:
        urllib.request.urlopen(scripted_server.url("/other"), timeout=5)
    assert missing.value.code == 404

    (announce,) = scripted_server.wait_for_requests("/announce")
    assert (announce.method, announce.path, announce.query) == ("GET", "/announce", "info_hash=%00%FFab&port=6881")
    assert announce.param("info_hash") == b"\x00\xffab"
    assert announce.param("port") == b"6881" and announce.param("left") is None
    assert [r.path for r in scripted_server.requests()] == ["/announce", "/echo", "/other"]
