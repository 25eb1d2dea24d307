"""What a new user meets with quenlit-cli: a home without ~/Downloads, download
folders that cannot be made or written, a full disk."""

import re
import socket
import subprocess
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from harness import free_port, make_payload, make_torrent, unanswered_announce_url, wait_until
from quenlit_cli import PROGRESS, SEEDING, downloaded, listening_ports, run_cli, swarm

KiB = 1 << 10


@contextmanager
def tmpfs(where: Path, size: str, read_only: bool = False):
    """A tmpfs of `size` mounted on `where` for the duration; skips the test where
    mounting is not allowed (it needs root)."""
    where.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(where)],
                          capture_output=True, text=True, timeout=10)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (root only): {done.stderr.strip()}")
    try:
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", str(where)], check=True, timeout=10)
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], timeout=10)


@pytest.mark.parametrize("folder", [None, "new/nested/folder"])
def test_a_missing_download_folder_is_created_and_filled(tmp_path, opentracker, lt_peer, small_payload, cli, folder):
    torrent, _ = swarm(tmp_path, opentracker, lt_peer, small_payload, "small", seeders=1)
    home = tmp_path / "home"
    # A fresh account: the home folder holds nothing yet.
    assert not (home / "Downloads").exists()

    run = cli(*(["-w", tmp_path / folder] if folder else []), "-p", free_port(), torrent)
    run.wait_for_status(SEEDING, timeout=30)

    out = tmp_path / folder if folder else home / "Downloads"
    assert downloaded(out, "small") == small_payload[1]
    assert run.interrupt() == 0
    assert run.stderr == ""


def test_a_download_folder_that_cannot_be_made_is_said_once_before_any_announce(tmp_path, scripted_server):
    make_payload(tmp_path / "data", {"one.bin": 100 * KiB})
    torrent = tmp_path / "one.torrent"
    make_torrent(tmp_path / "data/one.bin", torrent, trackers=[scripted_server.url("/announce")])
    (tmp_path / "afile").write_text("in the way\n")

    run = run_cli(tmp_path, "-w", tmp_path / "afile/sub", "-p", free_port(), torrent)

    assert run.status == 1
    assert run.stderr == f'Couldn\'t create "{tmp_path}/afile/sub": File "{tmp_path}/afile" is in the way\n'
    assert scripted_server.requests() == []


def test_a_read_only_download_folder_is_said_once_before_any_announce(tmp_path, scripted_server):
    make_payload(tmp_path / "data", {"one.bin": 100 * KiB})
    torrent = tmp_path / "one.torrent"
    make_torrent(tmp_path / "data/one.bin", torrent, trackers=[scripted_server.url("/announce")])

    with tmpfs(tmp_path / "ro", "1m", read_only=True) as folder:
        run = run_cli(tmp_path, "-w", folder, "-p", free_port(), torrent)

    assert run.status == 1
    assert run.stderr == f'Couldn\'t write in "{folder}": Read-only file system\n'
    assert scripted_server.requests() == []


@pytest.fixture
def dead_tracker_torrent(tmp_path):
    """A torrent whose only tracker cannot be reached."""
    make_payload(tmp_path / "data", {"one.bin": 100 * KiB})
    torrent = tmp_path / "one.torrent"
    make_torrent(tmp_path / "data/one.bin", torrent, trackers=[unanswered_announce_url()])
    return torrent


def test_a_tracker_that_cannot_be_reached_shows_in_the_status_line(tmp_path, cli, dead_tracker_torrent):
    run = cli("-w", tmp_path / "out", "-p", free_port(), dead_tracker_torrent)

    match = run.wait_for_status(r"^Progress: 0\.0%, 0 B of 100 KiB, tracker: No Response, ETA unknown, ", timeout=10)
    assert re.match(PROGRESS, match.string)
    # On a terminal the line is redrawn in place, five times a second.
    wait_until(lambda: run.stdout.count("\r") >= 10, 10, "ten redraws")
    assert run.interrupt() == 0


def test_a_log_gets_a_line_at_each_change_and_every_few_seconds(tmp_path, cli, dead_tracker_torrent):
    run = cli("-w", tmp_path / "out", "-p", free_port(), dead_tracker_torrent, columns=0)
    run.wait_for_status("tracker: No Response", timeout=10)
    # Long enough for a terminal to get some fifty redraws.
    time.sleep(8)
    assert run.interrupt() == 0

    assert "\r" not in run.stdout
    lines = run.stdout.splitlines()
    progress = [line for line in lines if line.startswith("Progress: ")]
    # The first line, the tracker's failure, and one every five seconds after it.
    assert 2 <= len(progress) <= 5, lines
    assert lines[-2:] == ["Stopping torrent...", ""]


def test_a_peer_port_in_use_is_said_once_with_what_to_do(tmp_path, dead_tracker_torrent):
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]

        run = run_cli(tmp_path, "-w", tmp_path / "out", "-p", port, dead_tracker_torrent)

    assert run.status == 1
    assert run.stderr == (
        f"Couldn't listen for peers on port {port}: Address already in use; choose another port with -p <port>\n"
    )


def test_a_full_disk_names_the_file_keeps_the_data_and_a_rerun_completes(tmp_path, opentracker, lt_peer, small_payload, cli):
    torrent, _ = swarm(tmp_path, opentracker, lt_peer, small_payload, "small", seeders=1)
    # Room for two of the three MiB.
    with tmpfs(tmp_path / "disk", "2m") as disk:
        run = cli("-w", disk, "-p", free_port(), torrent)

        assert run.wait(timeout=30) == 1
        full = re.findall(rf'^small: Couldn\'t write "{disk}/small/[ab]\.bin": No space left on device$', run.stderr, re.M)
        assert len(full) == 1 and run.stderr.count("No space left") == 1, run.stderr
        # The message is a line of its own, not glued to the status line.
        assert "Couldn't" not in run.stdout

        subprocess.run(["mount", "-o", "remount,size=8m", str(disk)], check=True, timeout=10)
        again = cli("-w", disk, "-p", free_port(), "-g", tmp_path / "home/config", torrent)
        first = again.wait_for_status(PROGRESS, timeout=30)
        # What was written and checked before the disk filled up is kept.
        assert float(first.group("percent")) > 0
        again.wait_for_status(SEEDING, timeout=30)
        assert downloaded(disk, "small") == small_payload[1]
        assert again.interrupt() == 0


def test_a_file_that_vanishes_while_seeding_stops_the_torrent_naming_it(tmp_path, lt_peer, cli):
    data = tmp_path / "seed-data"
    make_payload(data, {"seeded/a.bin": 300 * KiB, "seeded/b.bin": 200 * KiB})
    torrent = tmp_path / "seeded.torrent"
    make_torrent(data / "seeded", torrent, trackers=[unanswered_announce_url()])
    port = free_port()
    run = cli("-U", "-w", data, "-p", port, torrent)
    run.wait_for_status(SEEDING, timeout=20)
    wait_until(lambda: port in listening_ports(run.process.pid), 10, "our listening socket")
    (data / "seeded/a.bin").unlink()
    (data / "seeded/b.bin").unlink()

    leecher = lt_peer().download(torrent, tmp_path / "leecher", trackers=False)
    leecher.connect("127.0.0.1", port)

    assert run.wait(timeout=40) == 1
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and re.fullmatch(
        rf'seeded: Couldn\'t read "{data}/seeded/[ab]\.bin": No such file or directory', lines[0]
    ), run.stderr
