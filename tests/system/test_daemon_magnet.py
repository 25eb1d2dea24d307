"""quenlit-daemon and magnet links added over RPC: the metainfo fetched from a
libtorrent seeder found through opentracker, and a torrent that has no metainfo
yet kept across restarts until a seeder comes."""

import signal

from harness import unanswered_announce_url, wait_until
from quenlit_cli import downloaded
from test_cli_magnet import album, magnet_link

WAIT = 60  # seconds; the bound of the waits for peers and data
STATUS_DOWNLOAD = 4
STATUS_STOPPED = 16
FIELDS = ["id", "name", "hashString", "status", "metadataPercentComplete", "totalSize", "sizeWhenDone",
          "leftUntilDone", "files", "error", "errorString"]


def add_link(d, link, **arguments) -> int:
    answer = d.rpc("torrent-add", {"filename": link, **arguments})
    assert answer["result"] == "success", answer
    return answer["arguments"]["torrent-added"]["id"]


def torrents(d) -> dict[str, dict]:
    """Every torrent by its hash string."""
    answer = d.rpc("torrent-get", {"fields": FIELDS})
    assert answer["result"] == "success", answer
    return {t["hashString"]: t for t in answer["arguments"]["torrents"]}


def wait_complete(d, hash_hex) -> dict:
    def complete():
        t = torrents(d).get(hash_hex)
        assert t is not None and t["error"] == 0, t
        return t if t["metadataPercentComplete"] == "1.000000" and t["sizeWhenDone"] > 0 and \
            t["leftUntilDone"] == 0 else None

    return wait_until(complete, WAIT, lambda: f"the torrent to complete: {torrents(d).get(hash_hex)}", interval=0.2)


def saved(d) -> list[str]:
    return sorted(p.name for p in (d.config / "Torrents").iterdir())


def test_a_magnet_link_added_over_rpc_gets_its_metainfo_and_data_from_a_libtorrent_seeder(
    tmp_path, opentracker, lt_peer, daemon
):
    data, torrent, hash_hex, digests = album(tmp_path, [opentracker.udp_announce_url])
    opentracker.whitelist(hash_hex)
    lt_peer().seed(torrent, data).wait_announced()
    d = daemon().start()

    tid = add_link(d, magnet_link(hash_hex, "the album", opentracker.udp_announce_url))
    done = wait_complete(d, hash_hex)
    assert done["id"] == tid
    assert done["name"] == "album"
    assert done["totalSize"] == sum(p.stat().st_size for p in (data / "album").rglob("*") if p.is_file())
    assert len(done["files"]) == len(digests)
    assert downloaded(d.downloads, "album") == digests
    # The saved metainfo took the link's record's place.
    (copy,) = saved(d)
    assert copy.startswith("album.") and copy.endswith(".torrent")
    assert d.stop() == 0


def test_a_magnet_torrent_without_metainfo_survives_a_crash_and_completes_when_a_seeder_comes(
    tmp_path, opentracker, lt_peer, daemon
):
    data, torrent, hash_hex, digests = album(tmp_path, [opentracker.announce_url])
    opentracker.whitelist(hash_hex)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    d = daemon().start()
    add_link(d, magnet_link(hash_hex, "the album", opentracker.announce_url), **{"download-dir": str(elsewhere)})
    lonely_hash = "ab" * 20
    add_link(d, magnet_link(lonely_hash, "nobody has it", unanswered_announce_url()), paused=1)
    assert saved(d) == sorted([f"{hash_hex}.magnet", f"{lonely_hash}.magnet"])

    # Killed: nothing is saved at the end, everything was saved when the links came.
    for restart in (lambda: d.stop(signal.SIGKILL), d.stop):
        restart()
        d.start()
        found = torrents(d)
        assert sorted(found) == sorted([hash_hex, lonely_hash])
        assert (found[hash_hex]["name"], found[hash_hex]["status"]) == ("the album", STATUS_DOWNLOAD)
        assert (found[lonely_hash]["name"], found[lonely_hash]["status"]) == ("nobody has it", STATUS_STOPPED)
        for t in found.values():
            assert (t["metadataPercentComplete"], t["totalSize"], t["files"]) == ("0.000000", 0, []), t

    # A seeder learns of us from the tracker and brings the metainfo and the data.
    lt_peer().seed(torrent, data).wait_announced()
    done = wait_complete(d, hash_hex)
    assert done["name"] == "album"
    assert downloaded(elsewhere, "album") == digests
    assert len([name for name in saved(d) if name.startswith("album.")]) == 1
    assert f"{hash_hex}.magnet" not in saved(d)

    # Once more from the saved metainfo: the same torrents, no duplicate, nothing to fetch.
    assert d.stop() == 0
    d.start()
    found = torrents(d)
    assert sorted(found) == sorted([hash_hex, lonely_hash])
    assert found[hash_hex]["totalSize"] == done["totalSize"]
    assert found[hash_hex]["metadataPercentComplete"] == "1.000000"
    assert found[lonely_hash]["status"] == STATUS_STOPPED
    wait_complete(d, hash_hex)
    assert d.stop() == 0


def test_a_bad_record_is_skipped_with_its_name_and_the_daemon_runs_on(tmp_path, daemon):
    d = daemon()
    record = d.config / "Torrents" / ("cd" * 20 + ".magnet")
    record.parent.mkdir(parents=True)
    record.write_bytes(b"d11:magnet-link60:magnet:?xt=urn:btih:cdcd")
    d.start()
    d.wait_for_log(f'Skipped the magnet link saved in "{record}": not a magnet record')
    assert torrents(d) == {}
    assert d.stop() == 0
