"""quenlit-cli -s: scrapes every tracker of a torrent that has a scrape URL,
against opentracker and a scripted tracker."""

import subprocess
import time
import urllib.parse

import libtorrent as lt

from harness import Answer, free_port, make_payload, make_torrent, program, unanswered_announce_url, wait_until
from quenlit_cli import cli_environment, listening_ports, run_cli


def escaped(info_hash_hex: str) -> str:
    """The info hash as a tracker request carries it: letters and digits as
    they are, every other byte as %XX in upper case."""
    return "".join(
        chr(b) if chr(b).isascii() and chr(b).isalnum() else f"%{b:02X}" for b in bytes.fromhex(info_hash_hex)
    )


def scrape_answer(info_hash_hex: str, **counts: int) -> bytes:
    return lt.bencode({b"files": {bytes.fromhex(info_hash_hex): {k.encode(): v for k, v in counts.items()}}})


def album_torrent(tmp_path, trackers) -> tuple:
    data = tmp_path / "data"
    make_payload(data, {"album/a.bin": 40_000, "album/b.bin": 1000})
    torrent = tmp_path / "album.torrent"
    return torrent, make_torrent(data / "album", torrent, trackers=trackers, piece_size=32768), data


def test_scrape_reports_each_tracker_with_a_scrape_url(tmp_path, opentracker, scripted_server, lt_peer):
    # Three trackers, two with a scrape URL (the last path part must start with
    # "announce"); the scripted one's scrape URL carries a query already.
    trackers = [
        opentracker.announce_url,
        scripted_server.url("/tracker"),
        [scripted_server.url("/x/announce?key=1")],
    ]
    torrent, hash_hex, data = album_torrent(tmp_path, trackers)
    opentracker.whitelist(hash_hex)
    for _ in range(2):
        seeder = lt_peer().seed(torrent, data)
        seeder.wait_announced()
    wait_until(lambda: opentracker.scrape(hash_hex)[0] == 2, 10, "opentracker to count two seeders")
    scripted_server.respond("/x/scrape", scrape_answer(hash_hex, complete=7, incomplete=3, downloaded=12345))

    run = run_cli(tmp_path, "-s", torrent)

    assert run.status == 0, run.stderr
    assert run.stderr == "scraping 2 trackers:\n"
    lines = run.stdout.splitlines()
    assert sorted(lines[1:-1]) == [
        "   2 seeders,    0 leechers,     0 downloads at 127.0.0.1",
        "   7 seeders,    3 leechers, 12345 downloads at 127.0.0.1",
    ]
    (request,) = scripted_server.requests("/x/scrape")
    assert request.query == f"key=1&info_hash={escaped(hash_hex)}"
    assert scripted_server.requests("/tracker") == []
    assert scripted_server.requests("/scrape") == []


def test_missing_counts_show_as_minus_one(tmp_path, scripted_server):
    torrent, hash_hex, _ = album_torrent(tmp_path, [scripted_server.url("/announce")])
    scripted_server.respond("/scrape", scrape_answer(hash_hex, complete=1))

    run = run_cli(tmp_path, "-s", torrent)

    assert run.status == 0, run.stderr
    assert "   1 seeders,   -1 leechers,    -1 downloads at 127.0.0.1\n" in run.stdout
    (request,) = scripted_server.requests("/scrape")
    assert urllib.parse.unquote_to_bytes(request.query.removeprefix("info_hash=")) == bytes.fromhex(hash_hex)


def test_answers_that_do_not_parse_are_reported_with_their_http_code(tmp_path, scripted_server):
    trackers = [scripted_server.url("/a/announce"), scripted_server.url("/b/announce")]
    torrent, _, _ = album_torrent(tmp_path, trackers)
    scripted_server.respond("/a/scrape", "nope", status=404)
    scripted_server.respond("/b/scrape", lt.bencode({b"files": {}}))

    run = run_cli(tmp_path, "-s", torrent)

    # No tracker gave counts: a script can tell from the status.
    assert run.status == 1
    assert run.stderr.startswith("scraping 2 trackers:\n")
    assert sorted(run.stderr.removeprefix("scraping 2 trackers:\n").splitlines()) == [
        "Unable to parse response (http code 200) at 127.0.0.1",
        "Unable to parse response (http code 404) at 127.0.0.1",
    ]
    assert "seeders" not in run.stdout


def test_a_dead_tracker_is_said_and_the_exit_status_is_1(tmp_path, scripted_server):
    dead = unanswered_announce_url()
    torrent, hash_hex, _ = album_torrent(tmp_path, [scripted_server.url("/announce"), dead])
    scripted_server.respond("/scrape", scrape_answer(hash_hex, complete=1, incomplete=2, downloaded=3))

    run = run_cli(tmp_path, "-s", torrent)

    assert run.status == 1
    assert sorted(run.stderr.splitlines()) == ["No response from the tracker at 127.0.0.1", "scraping 2 trackers:"]
    assert "   1 seeders,    2 leechers,     3 downloads at 127.0.0.1\n" in run.stdout


def test_a_silent_tracker_ends_the_wait_without_its_line_and_no_port_is_opened(tmp_path, scripted_server):
    torrent, hash_hex, _ = album_torrent(tmp_path, [scripted_server.url("/quick/announce"), scripted_server.url("/slow/announce")])
    scripted_server.respond("/quick/scrape", scrape_answer(hash_hex, complete=1, incomplete=2, downloaded=3))
    scripted_server.handle("/slow/scrape", lambda request: time.sleep(40) or Answer(200))

    started = time.monotonic()
    process = subprocess.Popen(
        [str(program("quenlit-cli")), "-s", str(torrent)],
        cwd=tmp_path,
        env=cli_environment(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        scripted_server.wait_for_requests("/slow/scrape", timeout=10)
        assert listening_ports(process.pid) == []
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    waited = time.monotonic() - started

    assert process.returncode == 1
    assert waited >= 20
    assert stderr == "scraping 2 trackers:\n1 of 2 trackers did not answer within 20 seconds\n"
    assert stdout.splitlines()[1:-1] == ["   1 seeders,    2 leechers,     3 downloads at 127.0.0.1"]


def test_scrape_of_a_file_that_is_no_torrent_fails(tmp_path):
    torrent = tmp_path / "bad.torrent"
    torrent.write_bytes(b"d4:spam4:eggse")

    run = run_cli(tmp_path, "-s", torrent)

    assert run.status == 1
    assert run.stderr == f"Failed opening torrent file `{torrent}': not a valid torrent: bad or missing \"info\"\n"



def test_udp_tracker_is_scraped_over_udp(tmp_path, opentracker, lt_peer):
    torrent, hash_hex, data = album_torrent(tmp_path, [opentracker.udp_announce_url])
    opentracker.whitelist(hash_hex)
    lt_peer().seed(torrent, data).wait_announced()
    wait_until(lambda: opentracker.scrape(hash_hex)[0] == 1, 10, "opentracker to count the seeder")

    run = run_cli(tmp_path, "-s", torrent)

    assert run.status == 0, run.stderr
    assert run.stderr == "scraping 1 trackers:\n"
    assert "   1 seeders,    0 leechers,     0 downloads at 127.0.0.1\n" in run.stdout


def test_a_udp_announce_carrying_its_urls_query_is_counted_by_opentracker(tmp_path, opentracker, cli):
    # The path and query go along with the announce as options, which a tracker that does
    # not use them must be able to pass over.
    torrent, hash_hex, _ = album_torrent(tmp_path, [opentracker.udp_announce_url + "?passkey=0123456789abcdef"])
    opentracker.whitelist(hash_hex)
    out = tmp_path / "downloads"
    out.mkdir()
    run = cli("-w", out, "-p", free_port(), torrent)
    wait_until(lambda: opentracker.scrape(hash_hex)[1] == 1, 30, "opentracker to count us as a leecher")
    assert run.interrupt() == 0
