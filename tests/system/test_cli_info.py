"""quenlit-cli's command-line checks and its info mode (-i) on torrents made by
libtorrent."""

import os
import pty
import re
import select
import subprocess
import time

import libtorrent as lt
import pytest

from harness import build_dir, make_payload, make_torrent, program
from quenlit_cli import BANNER, cli_environment, run_cli

USAGE_START = "A fast and easy BitTorrent client\n\nUsage: quenlit-cli [options] <torrent-filename>\n\nOptions:\n"

TIERS = ["http://127.0.0.1:1/announce", ["http://127.0.0.1:2/a", "http://127.0.0.1:3/a"], "http://127.0.0.1:4/b"]


@pytest.fixture
def album(tmp_path):
    """A multi-file torrent made by libtorrent, with three tiers."""
    make_payload(tmp_path / "data", {"album/a.bin": 70_000, "album/sub/b.bin": 16_384, "album/c.bin": 1})
    torrent = tmp_path / "album.torrent"
    make_torrent(tmp_path / "data/album", torrent, trackers=TIERS, piece_size=32768)
    return torrent


def expected_info(torrent) -> str:
    """What -i prints for a torrent, built from the file itself and libtorrent's reading of it."""
    metainfo = lt.bdecode(torrent.read_bytes())
    info = lt.torrent_info(str(torrent))
    text = f"hash:\t{info.info_hashes().v1}\nname:\t{info.name()}\n"
    tiers = metainfo.get(b"announce-list") or [[metainfo[b"announce"]]]
    for number, tier in enumerate(tiers, 1):
        text += f"\ntracker tier #{number}:\n" + "".join(f"\tannounce:\t{url.decode()}\n" for url in tier)
    size, piece = info.total_size(), info.piece_length()
    text += f"size:\t{size} ({size // piece} * {piece} + {size % piece})\n"
    if info.comment():
        text += f"comment:\t{info.comment()}\n"
    if info.creator():
        text += f"creator:\t{info.creator()}\n"
    if info.priv():
        text += "private flag set\n"
    files = info.files()
    text += "file(s):\n" + "".join(
        f"\t{files.file_path(i)} ({files.file_size(i)})\n" for i in range(files.num_files())
    )
    return text + "\n"


def test_info_shows_a_libtorrent_torrent(tmp_path, album):
    run = run_cli(tmp_path, "-i", album)

    assert run.status == 0, run.stderr
    assert run.stdout == BANNER + expected_info(album)
    assert "\ntracker tier #3:\n\tannounce:\thttp://127.0.0.1:4/b\n" in run.stdout
    assert "\talbum/sub/b.bin (16384)\n" in run.stdout


def test_info_shows_comment_and_private_flag_of_a_single_file_torrent(tmp_path):
    make_payload(tmp_path / "data", {"song.bin": 50_000})
    torrent = tmp_path / "song.torrent"
    make_torrent(tmp_path / "data/song.bin", torrent, trackers=["http://127.0.0.1:1/announce"], private=True)
    metainfo = lt.bdecode(torrent.read_bytes())
    metainfo[b"comment"] = b"liner notes"
    torrent.write_bytes(lt.bencode(metainfo))

    run = run_cli(tmp_path, "-i", torrent)

    assert run.status == 0, run.stderr
    assert run.stdout == BANNER + expected_info(torrent)
    assert "comment:\tliner notes\n" in run.stdout
    assert "private flag set\nfile(s):\n\tsong.bin (50000)\n" in run.stdout


@pytest.mark.parametrize(
    "content, reason",
    [
        (None, "No such file or directory"),
        (b"", "not a valid torrent: the file is empty"),
        (b"not bencode", "not a valid torrent: not bencoded data"),
        (b"d4:infod4:name1:xee", 'not a valid torrent: bad or missing "piece length"'),
        (b"d8:announce3:urle", 'not a valid torrent: bad or missing "info"'),
    ],
)
@pytest.mark.parametrize("mode", [["-i"], ["-s"], []])
def test_a_missing_file_and_a_file_that_is_no_torrent_are_told_apart(tmp_path, content, reason, mode):
    torrent = tmp_path / "bad.torrent"
    if content is not None:
        torrent.write_bytes(content)

    run = run_cli(tmp_path, *mode, torrent)

    assert run.status == 1
    assert run.stderr == f"Failed opening torrent file `{torrent}': {reason}\n"
    assert "hash:" not in run.stdout
    # Nothing was downloaded anywhere: the default download folder was not even made.
    assert not (tmp_path / "Downloads").exists()


@pytest.mark.parametrize(
    "args, message",
    [
        (["-p", "0", "x.torrent"], "Error: Port must between 1 and 65535; got 0\n"),
        (["-p", "70000", "x.torrent"], "Error: Port must between 1 and 65535; got 70000\n"),
        (["--port=-5", "x.torrent"], "Error: Port must between 1 and 65535; got -5\n"),
        (["-t", "300", "x.torrent"], "Error: value must between 0 and 255; got 300\n"),
        (["-t", "-1", "x.torrent"], "Error: value must between 0 and 255; got -1\n"),
        # The port is checked before the type of service.
        (["-t", "300", "-p", "0", "x.torrent"], "Error: Port must between 1 and 65535; got 0\n"),
        (["-i"], "No torrent specified!\n"),
        (["-p", "0"], "No torrent specified!\n"),
        (["-p", "12ab", "x.torrent"], 'Not a number: "12ab"\n'),
        (["-d", "", "x.torrent"], 'Not a number: ""\n'),
        (["-u", "99999999999", "x.torrent"], 'Not a number: "99999999999"\n'),
    ],
)
def test_bad_command_lines_exit_1_with_their_message(tmp_path, args, message):
    run = run_cli(tmp_path, *args)

    assert run.status == 1
    assert run.stderr == message
    assert run.stdout.startswith(BANNER)


@pytest.mark.parametrize("args", [[], ["-p"], ["--info=yes", "x.torrent"]])
def test_no_arguments_or_a_misused_option_print_the_usage_and_exit_1(tmp_path, args):
    run = run_cli(tmp_path, *args)

    assert run.status == 1
    assert run.stdout.startswith(BANNER + USAGE_START)
    assert "  -er --encryption-required             Encrypt all peer connections\n" in run.stdout


def test_help_prints_the_usage_and_exits_0(tmp_path):
    run = run_cli(tmp_path, "x.torrent", "--help")

    assert run.status == 0
    assert run.stdout.startswith(BANNER + USAGE_START)


@pytest.mark.parametrize("args", [["-p", "1", "-t", "0"], ["-p", "65535", "-t", "255"]])
def test_the_edges_of_the_port_and_tos_ranges_are_accepted(tmp_path, album, args):
    run = run_cli(tmp_path, *args, "-i", album)

    assert run.status == 0, run.stderr
    assert run.stdout == BANNER + expected_info(album)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus", "x.torrent"], 'Unknown option "--bogus"\n'),
        (["-q", "x.torrent"], 'Unknown option "-q"\n'),
        (["-ibogus", "x.torrent"], 'Unknown option "-ibogus"\n'),
        (["a.torrent", "b.torrent"], 'One torrent file at a time: got "a.torrent" and "b.torrent"\n'),
        (["-p", "notaport", "x.torrent"], 'Not a number: "notaport"\n'),
        (["-p"], "An option is missing its value or has one it does not take\n"),
        (["-sr", "-1", "x.torrent"], 'Not a number of 0 or more: "-1"\n'),
        (["--seed-time=soon", "x.torrent"], 'Not a number of 0 or more: "soon"\n'),
    ],
)
def test_unknown_options_and_stray_arguments_are_errors_with_the_usage(tmp_path, args, message):
    run = run_cli(tmp_path, *args)

    assert run.status == 1
    assert run.stderr == message
    assert run.stdout.startswith(BANNER + USAGE_START)


def test_version_prints_the_version_line_and_exits_0(tmp_path):
    run = run_cli(tmp_path, "--version")

    assert (run.status, run.stdout, run.stderr) == (0, BANNER, "")
    assert "  -V  --version                         Show the version and exit\n" in run_cli(tmp_path, "-h").stdout
    # The version the build system carries is the one the program prints.
    cache = (build_dir() / "CMakeCache.txt").read_text()
    project_version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)
    assert BANNER.startswith(f"Quenlit {project_version}+ ")


def bencode_unsorted(value) -> bytes:
    """Bencode that writes every dictionary's keys in reverse order, as some tools write them
    out of order."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:" % len(value) + value
    if isinstance(value, list):
        return b"l" + b"".join(map(bencode_unsorted, value)) + b"e"
    return b"d" + b"".join(bencode_unsorted(k) + bencode_unsorted(value[k]) for k in sorted(value, reverse=True)) + b"e"


def test_info_hash_of_an_info_dictionary_written_out_of_order_is_the_swarms(tmp_path, album):
    metainfo = lt.bdecode(album.read_bytes())
    info = bencode_unsorted(metainfo[b"info"])
    assert info != lt.bencode(metainfo[b"info"])
    torrent = tmp_path / "unsorted.torrent"
    torrent.write_bytes(b"d8:announce" + bencode_unsorted(metainfo[b"announce"]) + b"4:info" + info + b"e")

    run = run_cli(tmp_path, "-i", torrent)

    assert run.status == 0, run.stderr
    assert f"hash:\t{lt.torrent_info(str(torrent)).info_hashes().v1}\n" in run.stdout


def test_info_refuses_junk_bytes_inside_the_info_dictionary(tmp_path, album):
    data = album.read_bytes()
    torrent = tmp_path / "junk.torrent"
    torrent.write_bytes(data.replace(b"4:name", b"  XX 4:name", 1))

    run = run_cli(tmp_path, "-i", torrent)

    assert run.status == 1
    assert "hash:" not in run.stdout


def run_cli_on_a_terminal(home, *args, timeout: float = 30) -> bytes:
    """Runs quenlit-cli with its standard output and error on a pseudo-terminal, to its end;
    returns what the terminal got."""
    home.mkdir(parents=True, exist_ok=True)
    controller, terminal = pty.openpty()
    process = subprocess.Popen([str(program("quenlit-cli")), *map(str, args)], cwd=home,
                               env=cli_environment(home), stdout=terminal, stderr=terminal)
    os.close(terminal)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if not select.select([controller], [], [], 0.2)[0]:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
    finally:
        process.kill()
        process.wait(timeout=5)
        os.close(controller)
    return shown


def test_info_on_a_terminal_replaces_the_control_characters_of_the_torrent(tmp_path, album):
    metainfo = lt.bdecode(album.read_bytes())
    metainfo[b"comment"] = b"\x1b[2J\x1b]0;owned\x07 notes"
    metainfo[b"created by"] = b"maker\rX"
    metainfo[b"info"][b"files"][0][b"path"] = [b"a\x1b[31m.bin"]
    torrent = tmp_path / "escapes.torrent"
    torrent.write_bytes(lt.bencode(metainfo))

    shown = run_cli_on_a_terminal(tmp_path / "home", "-i", torrent)

    assert b"comment:\t?[2J?]0;owned? notes" in shown, shown
    assert b"creator:\tmaker?X" in shown, shown
    assert b"album/a?[31m.bin" in shown, shown
    assert b"\x1b" not in shown and b"\x07" not in shown
