"""quenlit-cli's finishing options, for scripts: exit once the download is complete
(-x), or after seeding to a ratio (-sr) or for a time (-st), against libtorrent peers."""

import re

from harness import free_port, make_payload, make_torrent, wait_until
from quenlit_cli import SEEDING, downloaded, listening_ports, swarm

KiB = 1 << 10


def test_exit_when_done_exits_0_with_the_data_after_the_finish_script(tmp_path, opentracker, lt_peer, small_payload, cli):
    torrent, _ = swarm(tmp_path, opentracker, lt_peer, small_payload, "small", seeders=2)
    out = tmp_path / "downloads"
    finished = tmp_path / "finished"
    # The script outlasts the download: the program waits for it before it exits.
    script = f"sleep 1; echo finished >> '{finished}'"

    run = cli("-x", "-f", script, "-w", out, "-p", free_port(), torrent)

    assert run.wait(timeout=60) == 0
    assert downloaded(out, "small") == small_payload[1]
    assert finished.read_text() == "finished\n"
    assert "\nDownload complete; stopping torrent...\n" in run.stdout
    assert run.stderr == ""


def seeder_of_local_data(tmp_path, opentracker):
    """A payload that quenlit-cli seeds from its own folder, and the torrent (on the tracker)."""
    data = tmp_path / "seed-data"
    make_payload(data, {"seeded/a.bin": 700 * KiB + 3, "seeded/b.bin": 300 * KiB - 3})
    torrent = tmp_path / "seeded.torrent"
    opentracker.whitelist(make_torrent(data / "seeded", torrent, trackers=[opentracker.announce_url]))
    return data, torrent


def test_seeding_to_a_ratio_exits_once_enough_is_uploaded(tmp_path, opentracker, lt_peer, cli):
    data, torrent = seeder_of_local_data(tmp_path, opentracker)
    port = free_port()

    run = cli("-sr", "0.5", "-U", "-w", data, "-p", port, torrent)
    run.wait_for_status(SEEDING, timeout=20)
    wait_until(lambda: port in listening_ports(run.process.pid), 10, "our listening socket")
    assert run.process.poll() is None, "nothing uploaded yet: it seeds on"
    leecher = lt_peer().download(torrent, tmp_path / "leecher", trackers=False)
    leecher.connect("127.0.0.1", port)

    assert run.wait(timeout=60) == 0
    # It had downloaded nothing, so its ratio is what it uploaded over the data it holds.
    reached = re.search(r"\nReached ratio (\d+\.\d+); stopping torrent\.\.\.\n", run.stdout)
    assert reached and float(reached.group(1)) >= 0.5, run.stdout[-300:]
    assert leecher.status().total_payload_download >= 400 * KiB

def test_seeding_for_a_time_exits_after_it(tmp_path, opentracker, cli):
    data, torrent = seeder_of_local_data(tmp_path, opentracker)

    run = cli("-st", "0.05", "-w", data, "-p", free_port(), torrent)

    assert run.wait(timeout=30) == 0
    assert "\nSeeded for 3s; stopping torrent...\n" in run.stdout
    assert run.status_lines()[-2].startswith("Seeding ")
