"""quenlit-daemon controlled over HTTP: RPC requests that act on real torrents,
the browser interface's files and uploads, compression, and what keeps other
addresses, wrong logins and the pages of other web sites out."""

import base64
import gzip
import json
import signal
import socket
import subprocess
import threading
import time
import zlib

import pytest

from harness import LOCALHOST, free_port, make_payload, make_torrent, unanswered_announce_url, wait_until
from quenlit_cli import downloaded, swarm

MiB = 1 << 20
STATUS_CHECK = 2
STATUS_SEED = 8
STATUS_STOPPED = 16


def metainfo_of(torrent) -> str:
    return base64.b64encode(torrent.read_bytes()).decode()


def quiet_torrent(tmp_path, name="quiet", size=100_000):
    """A torrent (file, data folder) whose tracker never answers: it runs without peers."""
    data = tmp_path / f"{name}-data"
    make_payload(data, {f"{name}/a.bin": size})
    torrent = tmp_path / f"{name}.torrent"
    make_torrent(data / name, torrent, trackers=[unanswered_announce_url()])
    return torrent, data


def add(d, torrent, **arguments) -> int:
    answer = d.rpc("torrent-add", {"metainfo": metainfo_of(torrent), **arguments})
    assert answer["result"] == "success", answer
    return answer["arguments"]["torrent-added"]["id"]


@pytest.fixture
def web(tmp_path):
    folder = tmp_path / "web"
    (folder / "style").mkdir(parents=True)
    (folder / "index.html").write_text("<html><body>Quenlit</body></html>\n" * 40)
    (folder / "style" / "main.css").write_text("body { color: black; }\n")
    return folder


def test_a_torrent_added_over_rpc_downloads_seeds_and_obeys_the_torrent_methods(tmp_path, opentracker, lt_peer,
                                                                                daemon):
    data = tmp_path / "data"
    files = {"pay/a.bin": 3 * MiB + 5, "pay/b.bin": MiB}
    digests = make_payload(data, files)
    torrent, seeders = swarm(tmp_path, opentracker, lt_peer, (data, digests), "pay", seeders=1)
    d = daemon().start()

    tid = add(d, torrent)
    wait_until(lambda: d.torrent(tid, ["status"])["status"] == STATUS_SEED, 60, "the torrent to seed")
    total = sum(files.values())
    t = d.torrent(tid, ["downloadedEver", "leftUntilDone", "haveValid", "sizeWhenDone", "totalSize", "files",
                        "corruptEver", "name", "uploadRatio", "wanted", "trackers"])
    assert t["totalSize"] == t["sizeWhenDone"] == t["haveValid"] == total
    assert t["downloadedEver"] >= total
    assert t["leftUntilDone"] == 0 and t["corruptEver"] == 0
    assert sorted((f["name"], f["length"], f["bytesCompleted"]) for f in t["files"]) == \
        [("pay/a.bin", files["pay/a.bin"], files["pay/a.bin"]), ("pay/b.bin", MiB, MiB)]
    assert t["uploadRatio"] == "0.000000"
    assert t["wanted"] == [1, 1]
    assert t["trackers"] == [{"announce": opentracker.announce_url, "scrape": t["trackers"][0]["scrape"], "tier": 0}]
    assert downloaded(d.downloads, "pay") == digests
    assert seeders[0].status().total_payload_upload > 0

    # With the seeder gone, a libtorrent downloader that finds us through the tracker gets
    # everything from us, and shows up among our peers. It is held to 1 MiB/s: once it has
    # everything the two seeds part, and at full speed on loopback that can come before a
    # busy machine's next look at the peer list.
    seeders[0].peer.close()
    leecher = lt_peer(settings={"download_rate_limit": MiB, "ignore_limits_on_local_network": False}).download(
        torrent, tmp_path / "leech")

    def leecher_seen():
        peers = d.torrent(tid, ["peers"])["peers"]
        return next((p for p in peers if p["address"] == leecher.peer.address), None)

    peer = wait_until(leecher_seen, 30, "the downloader among the peers")
    assert set(peer) == {"address", "clientName", "clientIsChoked", "clientIsInterested", "isDownloadingFrom",
                         "isEncrypted", "isIncoming", "isUploadingTo", "peerIsChoked", "peerIsInterested", "flagStr",
                         "progress", "rateToClient", "rateToPeer"}
    assert all(peer[k] in (0, 1) for k in ("clientIsChoked", "clientIsInterested", "isDownloadingFrom",
                                           "isEncrypted", "isIncoming", "isUploadingTo", "peerIsChoked",
                                           "peerIsInterested"))
    assert isinstance(peer["clientName"], str) and isinstance(peer["flagStr"], str)
    assert 0.0 <= float(peer["progress"]) <= 1.0
    assert isinstance(peer["rateToClient"], int) and isinstance(peer["rateToPeer"], int)
    leecher.wait_seeding()
    wait_until(lambda: d.torrent(tid, ["uploadedEver"])["uploadedEver"] > 0, 10, "bytes uploaded to the downloader")

    assert d.rpc("torrent-stop", {"ids": [tid]})["result"] == "success"
    assert d.torrent(tid, ["status"])["status"] == STATUS_STOPPED
    assert d.rpc("session-stats")["arguments"]["session-stats"]["pausedTorrentCount"] == 1
    assert d.rpc("torrent-start", {"ids": tid})["result"] == "success"
    wait_until(lambda: d.torrent(tid, ["status"])["status"] == STATUS_SEED, 20, "the torrent to seed again")
    assert d.rpc("torrent-verify", {"id": tid})["result"] == "success"
    wait_until(lambda: d.torrent(tid, ["status", "haveValid"]) == {"status": STATUS_SEED, "haveValid": total}, 20,
               "the verified torrent to seed")
    assert d.rpc("torrent-set", {"ids": [tid], "peer-limit": 9, "files-unwanted": [1]})["result"] == "success"
    assert d.torrent(tid, ["maxConnectedPeers", "wanted"]) == {"maxConnectedPeers": 9, "wanted": [1, 0]}

    saved = list((d.config / "Torrents").iterdir())
    assert len(saved) == 1
    assert d.rpc("torrent-remove", {"ids": [tid]})["result"] == "success"
    answer = d.rpc("torrent-get", {"fields": ["id"]})
    assert answer["arguments"]["torrents"] == []
    # The saved metainfo goes, the downloaded data stays.
    wait_until(lambda: not saved[0].exists(), 10, "the saved metainfo to be deleted")
    assert downloaded(d.downloads, "pay") == digests
    assert d.stop() == 0


@pytest.mark.parametrize("whitelist, status", [
    ("127.0.0.1", 401),
    ("127.0.0.*", 200),
    ("127.0.0.1,127.0.0.?", 200),
    ("127.0.0.1, 127.0.0.*", 401),  # entries are not trimmed
    ("127.0.0.[13-9]", 401),
    ("*", 200),
])
def test_whitelist_matrix_for_a_client_on_127_0_0_2(daemon, whitelist, status):
    d = daemon({"rpc-whitelist": whitelist}).start()
    reply = d.request("POST", "/quenlit/rpc", '{"method":"session-get"}', source="127.0.0.2")
    assert reply.status == status
    if status == 401:
        assert reply.body == b"<h1>401: Unauthorized</h1>Unauthorized IP Address"
        assert "WWW-Authenticate" not in reply.headers
    else:
        assert reply.json()["result"] == "success"
    # Every one of these lists lets 127.0.0.1 in.
    assert d.request("GET", "/quenlit/rpc").status == 200


def basic(credentials: str, scheme: str = "Basic") -> dict:
    return {"Authorization": f"{scheme} {base64.b64encode(credentials.encode()).decode()}"}


def test_authentication_matrix_and_failed_logins(daemon):
    d = daemon(args=["-t", "-u", "alice", "-v", "s3cret pass"]).start()
    body = '{"method":"session-get"}'

    refused = d.request("POST", "/quenlit/rpc", body)
    assert refused.status == 401
    assert refused.headers["WWW-Authenticate"] == 'Basic realm="Quenlit"'
    assert refused.body == b"<h1>401: Unauthorized</h1>Unauthorized User"
    for headers in (basic("alice:wrong"), basic("bob:s3cret pass"), basic("alice"), {"Authorization": "Bearer x"},
                    basic("alice:s3cret pass", "Digest")):
        assert d.request("POST", "/quenlit/rpc", body, headers).status == 401, headers
    for scheme in ("Basic", "BASIC", "basic"):
        reply = d.request("POST", "/quenlit/rpc", body, basic("alice:s3cret pass", scheme))
        assert reply.status == 200, scheme
        assert reply.json()["result"] == "success"
    # Credentials that passed once are remembered; others are still refused.
    for headers in (basic("alice:s3cret pas"), basic("alice:s3cret pass "), basic("alice:s3cret pass:")):
        assert d.request("POST", "/quenlit/rpc", body, headers).status == 401, headers
    # Even the browser interface's files need the login.
    assert d.request("GET", "/quenlit/web/").status == 401

    log = d.log()
    assert "Refused an RPC login from 127.0.0.1" in log
    assert "wrong" not in log and "s3cret" not in log and "Authorization" not in log

    assert d.stop() == 0
    saved = d.saved_settings()
    assert saved["rpc-authentication-required"] == 1
    assert saved["rpc-username"] == "alice"
    assert saved["rpc-password"].startswith("$pbkdf2-sha256$")
    assert "s3cret" not in d.settings_file.read_text()


def test_repeated_failed_logins_are_answered_late_without_holding_up_others(daemon):
    d = daemon({"rpc-whitelist": "127.0.0.*"}, args=["-t", "-u", "alice", "-v", "pw"]).start()
    body = '{"method":"session-get"}'
    for _ in range(6):
        assert d.request("POST", "/quenlit/rpc", body, basic("alice:guess"), source="127.0.0.3").status == 401

    finished = []

    def guess():
        reply = d.request("POST", "/quenlit/rpc", body, basic("alice:guess"), source="127.0.0.3")
        finished.append(("guess", reply.status))

    guesser = threading.Thread(target=guess)
    started = time.monotonic()
    guesser.start()
    # Another client is served while the guess waits for its answer.
    wait_until(lambda: "Refused an RPC login" in d.log() and d.log().count("Refused") == 7, 10, "the seventh refusal")
    reply = d.request("POST", "/quenlit/rpc", body, basic("alice:pw"), source="127.0.0.4")
    finished.append(("other", reply.status))
    guesser.join(timeout=20)
    assert finished == [("other", 200), ("guess", 401)]
    # The seventh failure in a row waits 6 x 250 ms (the event loop's clock may run a little early).
    assert time.monotonic() - started >= 1.4


def test_deflate_and_gzip_replies_decode_to_the_json_answer(daemon, web):
    d = daemon(web=web).start()
    body = '{"method":"session-stats","tag":3}'
    plain = d.request("POST", "/quenlit/rpc", body)
    assert "Content-Encoding" not in plain.headers
    expected = plain.json()
    assert expected["tag"] == 3

    deflated = d.request("POST", "/quenlit/rpc", body, {"Accept-Encoding": "deflate"})
    assert deflated.headers["Content-Encoding"] == "deflate"
    assert json.loads(zlib.decompress(deflated.body)) == expected
    zipped = d.request("POST", "/quenlit/rpc", body, {"Accept-Encoding": "gzip, deflate"})
    assert zipped.headers["Content-Encoding"] == "gzip"
    assert json.loads(gzip.decompress(zipped.body)) == expected
    refused_gzip = d.request("POST", "/quenlit/rpc", body, {"Accept-Encoding": "gzip;q=0, deflate"})
    assert refused_gzip.headers["Content-Encoding"] == "deflate"
    page = d.request("GET", "/quenlit/web/", headers={"Accept-Encoding": "deflate"})
    assert zlib.decompress(page.body) == (web / "index.html").read_bytes()

    curl = subprocess.run(["curl", "-s", "--compressed", "-d", body, f"http://{LOCALHOST}:{d.port}/quenlit/rpc"],
                          capture_output=True, timeout=10, check=True)
    assert json.loads(curl.stdout) == expected


def multipart(boundary: str, parts) -> bytes:
    out = b""
    for name, filename, content in parts:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n".encode()
        if filename:
            out += b"Content-Type: application/x-bittorrent\r\n"
        out += b"\r\n" + content + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


def test_uploads_add_torrents_and_report_the_ones_refused(tmp_path, daemon):
    d = daemon().start()
    first, _ = quiet_torrent(tmp_path, "first")
    second, _ = quiet_torrent(tmp_path, "second")
    boundary = "----formboundary7MA4YWxk"
    body = multipart(boundary, [("note", None, b"not a file"), ("torrent_files[]", "first.torrent", first.read_bytes())])
    reply = d.request("POST", "/quenlit/upload?paused=true", body,
                      {"Content-Type": f'multipart/form-data; boundary="{boundary}"; charset=UTF-8'})
    assert reply.status == 200
    assert reply.body == b"<h1>200: OK</h1>"
    assert reply.headers["Content-Type"] == "text/xml; charset=UTF-8"
    torrents = d.rpc("torrent-get", {"fields": ["name", "status"]})["arguments"]["torrents"]
    assert torrents == [{"name": "first", "status": STATUS_STOPPED}]

    body = multipart("xyz", [("a", "second.torrent", second.read_bytes()), ("b", "first.torrent", first.read_bytes()),
                             ("c", "<bad>.torrent", b"d4:spam4:eggse")])
    reply = d.request("POST", "/quenlit/upload", body, {"Content-Type": "multipart/form-data; boundary=xyz"})
    assert reply.status == 400
    assert reply.body == (b"<h1>400: Bad Request</h1><p>first.torrent: duplicate torrent</p>"
                          b"<p>&lt;bad&gt;.torrent: invalid or corrupt torrent file</p>")
    names = {t["name"]: t["status"] for t in d.rpc("torrent-get", {"fields": ["name", "status"]})["arguments"]["torrents"]}
    assert set(names) == {"first", "second"}
    assert names["second"] != STATUS_STOPPED
    assert d.request("GET", "/quenlit/upload").status == 405


def test_a_torrent_file_at_a_url_is_fetched_and_added(tmp_path, daemon, nginx):
    served = tmp_path / "served"
    served.mkdir()
    torrent, _ = quiet_torrent(tmp_path, "fetched")
    (served / "fetched.torrent").write_bytes(torrent.read_bytes())
    second, _ = quiet_torrent(tmp_path, "second")
    (served / "second.torrent").write_bytes(second.read_bytes())
    server = nginx(served)
    d = daemon().start()

    answer = d.rpc("torrent-add", {"filename": server.url("fetched.torrent"), "paused": 1})
    assert answer["result"] == "success", answer
    assert answer["arguments"]["torrent-added"]["name"] == "fetched"
    missing = d.rpc("torrent-add", {"filename": server.url("missing.torrent")})
    assert missing["result"] == f'couldn\'t fetch "{server.url("missing.torrent")}": 404 Not Found'
    assert missing["arguments"] == {}
    again = d.rpc("torrent-add", {"filename": server.url("fetched.torrent")})
    assert again["result"] == "duplicate torrent"
    # The query form waits for the fetch too, and keeps the tag.
    query = d.request("GET", f"/quenlit/rpc?method=torrent-add&tag=8&filename={server.url('second.torrent')}").json()
    assert (query["result"], query["tag"]) == ("success", 8)
    names = {t["name"]: t["status"] for t in d.rpc("torrent-get", {"fields": ["name", "status"]})["arguments"]["torrents"]}
    assert set(names) == {"fetched", "second"}
    assert names["fetched"] == STATUS_STOPPED


def test_paths_redirects_and_web_files(daemon, web):
    d = daemon(web=web).start()
    for path in ("/", "/quenlit/web", "/quenlit/pellam"):
        reply = d.request("GET", path)
        assert reply.status == 301, path
        assert reply.headers["Location"] == "/quenlit/web/"
        assert reply.headers["Server"] == "Quenlit"
    index = d.request("GET", "/quenlit/web/")
    assert index.status == 200
    assert index.headers["Content-Type"] == "text/html"
    assert index.body == (web / "index.html").read_bytes()
    css = d.request("GET", "/quenlit/web/style/main.css?v=2")
    assert (css.status, css.headers["Content-Type"]) == (200, "text/css")
    for path in ("/quenlit/web/../settings.json", "/quenlit/web/style/../../config/settings.json",
                 "/quenlit/web//etc/passwd", "/quenlit/web/missing.js", "/quenlit/web?x", "/elsewhere"):
        reply = d.request("GET", path)
        assert reply.status == 404, path
        assert reply.body == b"<h1>404: Not Found</h1>", path
    post = d.request("POST", "/quenlit/web/index.html", "x")
    assert (post.status, post.headers["Allow"]) == (405, "GET")

    empty = d.request("GET", "/quenlit/rpc")
    assert (empty.status, empty.body) == (200, b"")
    assert empty.headers["Content-Type"] == "application/json; charset=UTF-8"
    query = d.request("GET", "/quenlit/rpc?method=session-get&tag=4").json()
    assert (query["result"], query["tag"]) == ("success", 4)


def test_requests_from_other_web_sites_and_rebound_names_are_refused(daemon, web):
    d = daemon({"rpc-host-whitelist": "Quenlit.Lan, box"}, web=web).start()
    own = f"{LOCALHOST}:{d.port}"
    change = '{"method":"session-set","arguments":{"speed-limit-up":7}}'
    cases = [
        ({"Origin": "http://evil.example"}, 403),
        ({"Origin": "null"}, 403),
        ({"Origin": f"http://{own}.evil.example"}, 403),
        ({"Origin": f"https://{own}"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Sec-Fetch-Site": "same-site"}, 403),
        ({"Host": f"evil.example:{d.port}"}, 403),
        ({"Host": f"quenlit.lan.evil.example:{d.port}"}, 403),
        ({"Origin": f"http://{own}", "Sec-Fetch-Site": "same-origin"}, 200),
        ({"Sec-Fetch-Site": "none"}, 200),
        ({"Host": f"localhost:{d.port}", "Origin": f"http://localhost:{d.port}"}, 200),
        ({"Host": f"quenlit.lan:{d.port}"}, 200),
        ({"Host": "box"}, 200),
        ({"Host": f"[::1]:{d.port}"}, 200),
        ({}, 200),
    ]
    for headers, status in cases:
        reply = d.request("POST", "/quenlit/rpc", change, headers)
        assert reply.status == status, (headers, reply)
        if status == 403:
            assert reply.body.startswith(b"<h1>403: Forbidden</h1>")
    # A state-changing GET from an <img> tag of another site changes nothing.
    d.rpc("session-set", {"speed-limit-up": 5})
    img = d.request("GET", "/quenlit/rpc?method=session-set&speed-limit-up=9",
                    headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Dest": "image"})
    assert img.status == 403
    upload = d.request("POST", "/quenlit/upload", multipart("b", []), {"Origin": "http://evil.example",
                                                                     "Content-Type": "multipart/form-data; boundary=b"})
    assert upload.status == 403
    assert d.rpc("session-get")["arguments"]["speed-limit-up"] == 5
    # A rebound name cannot read the interface's files either.
    assert d.request("GET", "/quenlit/web/", headers={"Host": "evil.example"}).status == 403
    assert d.request("GET", "/quenlit/web/", headers={"Sec-Fetch-Site": "cross-site"}).status == 200


def raw_request(port: int, data: bytes) -> bytes:
    """Sends `data` and returns what the server answers before it closes or 10 s pass."""
    with socket.create_connection((LOCALHOST, port), timeout=10) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        while b"\r\n\r\n" not in answer:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer


def test_oversized_bodies_and_headers_are_refused(daemon):
    d = daemon().start()
    # The body is never sent: the refusal comes on the headers alone.
    answer = raw_request(d.port, b"POST /quenlit/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33554433\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 413 "), answer
    # A chunked body gives no length up front: it is refused once it grows past the bound.
    chunk = b"100000\r\n" + b"x" * 0x100000 + b"\r\n"
    answer = raw_request(d.port, b"POST /quenlit/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunk * 40)
    assert answer.startswith(b"HTTP/1.1 413 "), answer
    answer = raw_request(d.port, b"GET /quenlit/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + b"x" * 100_000 +
                         b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    # A body within the bound that nests a million lists deep is read and freed without recursion.
    deep = d.request("POST", "/quenlit/rpc", b"[" * 1_000_000)
    assert (deep.status, deep.json()["result"]) == (200, "no method name")
    assert d.rpc("session-get")["result"] == "success"


def test_session_set_survives_kill_9_and_sigterm_writes_the_rpc_keys(daemon):
    d = daemon(args=["-a", "127.0.0.1,10.0.0.*", "-u", "carol", "-v", "pw"])
    d.start()
    answer = d.rpc("session-set", {"speed-limit-up": 77, "speed-limit-up-enabled": 1, "encryption": "required",
                                    "port": 40123})
    assert answer["result"] == "success"
    d.process.send_signal(signal.SIGKILL)
    d.kill()
    saved = d.saved_settings()
    assert (saved["upload-limit"], saved["upload-limit-enabled"], saved["encryption"], saved["peer-port"]) == \
        (77, 1, 2, 40123)

    d.args = []
    d.start()
    got = d.rpc("session-get")["arguments"]
    assert (got["speed-limit-up"], got["speed-limit-up-enabled"], got["encryption"], got["port"]) == \
        (77, 1, "required", 40123)
    assert d.stop() == 0
    saved = d.saved_settings()
    assert saved["rpc-port"] == d.port
    assert saved["rpc-whitelist"] == "127.0.0.1,10.0.0.*"
    assert saved["rpc-username"] == "carol"
    assert saved["rpc-password"].startswith("$pbkdf2-sha256$")
    assert saved["rpc-authentication-required"] == 0
    assert saved["rpc-host-whitelist"] == ""


def test_a_torrent_stopped_over_rpc_stays_stopped_after_a_restart(tmp_path, daemon):
    torrent, data = quiet_torrent(tmp_path)
    d = daemon({"download-dir": str(data)}).start()
    tid = add(d, torrent)
    assert d.torrent(tid, ["status"])["status"] != STATUS_STOPPED
    assert d.rpc("torrent-stop", {"ids": [tid]})["result"] == "success"
    assert d.stop() == 0

    d.start()
    torrents = d.rpc("torrent-get", {"fields": ["name", "status"]})["arguments"]["torrents"]
    assert torrents == [{"name": "quiet", "status": STATUS_STOPPED}]


def test_a_torrent_added_paused_into_its_own_folder_keeps_both_through_a_crash(tmp_path, daemon):
    torrent, data = quiet_torrent(tmp_path)
    d = daemon({"download-dir": str(tmp_path / "default")}).start()
    add(d, torrent, paused=1, **{"download-dir": str(data)})
    # Killed before the torrent was ever started or stopped: only what the add saved remains.
    d.process.send_signal(signal.SIGKILL)
    d.kill()

    d.start()
    torrents = d.rpc("torrent-get", {"fields": ["id", "name", "status"]})["arguments"]["torrents"]
    assert [(t["name"], t["status"]) for t in torrents] == [("quiet", STATUS_STOPPED)]
    # Started, it finds its data in its own folder, not in the default one.
    tid = torrents[0]["id"]
    assert d.rpc("torrent-start", {"ids": [tid]})["result"] == "success"
    wait_until(lambda: d.torrent(tid, ["leftUntilDone"])["leftUntilDone"] == 0, 30, "the data to be found")
    assert d.stop() == 0


def test_a_port_that_cannot_be_bound_is_reported_and_the_daemon_keeps_running(daemon):
    with socket.socket() as taken:
        d = daemon()
        taken.bind((LOCALHOST, d.port))
        taken.listen()
        d.start(wait_for=f"Couldn't open the RPC port {d.port}: Address already in use")
        assert "RPC at" not in d.log()
        # It runs on until it is told to stop, and saves its settings then.
        assert d.stop() == 0
        assert f'saved "{d.settings_file}"' in d.log()
