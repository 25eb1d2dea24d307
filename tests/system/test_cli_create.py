"""quenlit-cli -n: torrent files it creates are read by libtorrent as we meant
them, and libtorrent's own check of the source data accepts every piece."""

import libtorrent as lt
import pytest

from harness import info_hash, make_payload
from quenlit_cli import BANNER, run_cli

ANNOUNCE = "http://127.0.0.1:6969/announce"

# Nested folders, hidden entries and an empty file. Sizes are not multiples of
# the 32 KiB piece size, so pieces straddle files.
PAYLOAD = {
    "album/b.bin": 100_003,
    "album/a/one.bin": 40_000,
    "album/a/deep/er/two.bin": 70_001,
    "album/Z.bin": 5,
    "album/empty.bin": 0,
    "album/.hidden": 1234,
    "album/.hidden-folder/inside.bin": 4321,
    "album/a/.also-hidden": 77,
}
# What the torrent lists: no hidden or empty file, sorted byte-wise ("Z" < "a" < "b").
LISTED = ["album/Z.bin", "album/a/deep/er/two.bin", "album/a/one.bin", "album/b.bin"]


def listed_files(torrent_info: lt.torrent_info) -> list[tuple[str, int]]:
    files = torrent_info.files()
    return [(files.file_path(i), files.file_size(i)) for i in range(files.num_files())]


@pytest.mark.parametrize("private", [False, True])
def test_a_created_folder_torrent_is_what_libtorrent_reads_and_checks(tmp_path, lt_peer, private):
    data = tmp_path / "data"
    make_payload(data, PAYLOAD)
    out = tmp_path / "album.torrent"
    extra = ["-r"] if private else []

    run = run_cli(tmp_path, "-n", data / "album", "-a", ANNOUNCE, "-c", "a comment", *extra, out)

    assert run.status == 0, run.stderr
    info = lt.torrent_info(str(out))
    pieces = info.num_pieces()
    assert run.stdout == (
        f'{BANNER}Wrote "{out}": 205 KiB in 4 files, {pieces} pieces of 32.0 KiB, info hash {info_hash(out)}\n'
    )
    assert listed_files(info) == [(path, PAYLOAD[path]) for path in LISTED]
    assert info.name() == "album"
    assert info.piece_length() == 32768
    assert info.num_pieces() == -(-sum(PAYLOAD[p] for p in LISTED) // 32768)
    assert [t.url for t in info.trackers()] == [ANNOUNCE]
    assert info.comment() == "a comment"
    assert info.creator() == "Quenlit/1.40+ (7132)"
    assert info.priv() == private
    assert lt.bdecode(out.read_bytes())[b"info"][b"private"] == int(private)

    # Our own reading of the file gives the info hash libtorrent computes.
    shown = run_cli(tmp_path, "-i", out)
    assert shown.status == 0, shown.stderr
    assert f"hash:\t{info_hash(out)}\n" in shown.stdout

    seeder = lt_peer().seed(out, data, seed_mode=False, trackers=False)
    seeder.wait_seeding(timeout=10)
    assert all(seeder.status().pieces)


def test_a_single_file_torrent_names_the_file(tmp_path, lt_peer):
    data = tmp_path / "data"
    make_payload(data, {"movie.bin": 3 * 32768 + 1})
    out = tmp_path / "movie.torrent"

    run = run_cli(tmp_path, "-n", data / "movie.bin", "-a", ANNOUNCE, out)

    assert run.status == 0, run.stderr
    info = lt.torrent_info(str(out))
    assert listed_files(info) == [("movie.bin", 3 * 32768 + 1)]
    assert info.num_pieces() == 4
    assert not info.priv()
    seeder = lt_peer().seed(out, data, seed_mode=False, trackers=False)
    seeder.wait_seeding(timeout=10)


@pytest.mark.parametrize("announce", ["http://127.0.0.1:6969/an nounce", "ftp://127.0.0.1/announce"])
def test_a_bad_announce_url_exits_with_the_url_result_and_writes_nothing(tmp_path, announce):
    data = tmp_path / "data"
    make_payload(data, {"album/a.bin": 1000})
    out = tmp_path / "album.torrent"

    run = run_cli(tmp_path, "-n", data / "album", "-a", announce, out)

    assert run.status == 1  # the builder's "invalid announce URL" result
    assert f'Invalid announce URL "{announce}"' in run.stderr
    assert not out.exists()


def test_a_source_without_files_is_refused(tmp_path):
    (tmp_path / "data/album").mkdir(parents=True)
    (tmp_path / "data/album/empty").write_bytes(b"")
    out = tmp_path / "album.torrent"

    for source in (tmp_path / "data/album", tmp_path / "data/missing"):
        run = run_cli(tmp_path, "-n", source, "-a", ANNOUNCE, out)
        assert run.status == 3, run.stderr  # the builder's "cannot read" result
        assert f'No files to add in "{source}"' in run.stderr
        assert not out.exists()


def test_an_unwritable_output_exits_with_the_write_result(tmp_path):
    data = tmp_path / "data"
    make_payload(data, {"album/a.bin": 1000})
    out = tmp_path / "no-such-folder" / "album.torrent"

    run = run_cli(tmp_path, "-n", data / "album", "-a", ANNOUNCE, out)

    assert run.status == 4, run.stderr
    assert f'Couldn\'t write "{out}"' in run.stderr
    assert not out.exists()


@pytest.mark.parametrize("announce", [[], ["-a", ""]])
def test_a_missing_announce_url_is_explained(tmp_path, announce):
    make_payload(tmp_path / "data", {"album/a.bin": 1000})
    out = tmp_path / "album.torrent"

    run = run_cli(tmp_path, "-n", tmp_path / "data/album", *announce, out)

    assert run.status == 1
    assert run.stderr == "-a is required: a new torrent needs the announce URL of its tracker\n"
    assert not out.exists()


def test_an_existing_file_is_replaced_only_when_asked(tmp_path):
    make_payload(tmp_path / "data", {"album/a.bin": 1000})
    out = tmp_path / "album.torrent"
    out.write_bytes(b"precious")

    run = run_cli(tmp_path, "-n", tmp_path / "data/album", "-a", ANNOUNCE, out)

    assert run.status == 1
    assert run.stderr == f'"{out}" already exists; add -o to replace it\n'
    assert out.read_bytes() == b"precious"

    run = run_cli(tmp_path, "-n", tmp_path / "data/album", "-a", ANNOUNCE, "-o", out)

    assert run.status == 0, run.stderr
    assert lt.torrent_info(str(out)).name() == "album"
    assert f'Wrote "{out}": 0.98 KiB in 1 file, 1 piece of 32.0 KiB, info hash {info_hash(out)}\n' in run.stdout
