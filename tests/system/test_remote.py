"""quenlit-remote run from a shell against a real quenlit-daemon on 127.0.0.1, with a torrent
that the daemon downloads from a libtorrent seeder."""

import re
import socket
import subprocess
import time

import pytest

from harness import build_dir, free_port, info_hash, program_environment, unanswered_announce_url, wait_until

REMOTE = build_dir() / "quenlit-remote"
WAIT = 30  # seconds; the bound of every wait below
DATE = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"


def remote(*args, env=None, timeout=WAIT):
    environment = program_environment(build_dir())
    environment.pop("QUENLIT_REMOTE_AUTH", None)
    environment.update(env or {})
    return subprocess.run([str(REMOTE), *args], capture_output=True, text=True, timeout=timeout, env=environment)


def session_get(d):
    answer = d.rpc("session-get")
    assert answer["result"] == "success", answer
    return answer["arguments"]


def list_rows(d):
    """The torrent list as {id: row text}; the header must come first."""
    run = remote(str(d.port), "-l")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].split() == ["ID", "Done", "ETA", "Up", "Down", "Ratio", "Status", "Name"]
    return {int(line.split()[0]): line for line in lines[1:]}


def test_remote_adds_lists_and_inspects_a_download(daemon, seeded_and_lonely, tmp_path):
    seeded, lonely = seeded_and_lonely
    d = daemon().start()
    run = remote(f"127.0.0.1:{d.port}", "-a", str(seeded), str(lonely), "-l")
    assert run.returncode == 0, run.stderr
    assert run.stdout.count(f'127.0.0.1:{d.port} responded: "success"') == 2
    rows = list_rows(d)
    assert sorted(rows) == [1, 2]
    assert rows[1].endswith("  folder") and rows[2].endswith("  lonely.bin")

    def seeder_line():
        lines = remote(str(d.port), "-t", "1", "-z").stdout.splitlines()
        found = [line for line in lines if line.startswith("127.0.0.2 ")]
        return found and (lines[0], found[0])

    header, line = wait_until(seeder_line, WAIT, "the seeder in the peer list")
    assert header.split() == ["Address", "Flags", "Down", "Up", "Client"]
    assert "libtorrent" in line.lower()

    done = wait_until(lambda: re.search(r"^\s+1\s+100%\s+Done\s", list_rows(d)[1]), WAIT, "the download to finish")
    assert done
    assert (d.downloads / "folder" / "a.bin").stat().st_size == 3 * 1024 * 1024

    info = remote(str(d.port), "-t", "1", "-i")
    assert info.returncode == 0, info.stderr
    for section in ("NAME", "TRANSFER", "HISTORY", "TRACKER", "ORIGINS"):
        assert re.search(rf"^{section}$", info.stdout, re.M), section
    assert re.search(rf"^  Date added:      {DATE}$", info.stdout, re.M)
    assert "  Percent Done: 100%" in info.stdout or "  Percent Done: 100.0%" in info.stdout
    assert "  Piece Size: 65536" in info.stdout

    files = remote(str(d.port), "-t", "1", "-f")
    assert files.returncode == 0, files.stderr
    assert files.stdout.splitlines()[0] == "folder (3 files):"
    assert re.search(r"^  1: 100% Normal   Yes\s+3\.0 MB  folder/a\.bin$", files.stdout, re.M)


def test_remote_adds_magnet_links_and_shows_their_metadata(daemon, seeded_and_lonely, opentracker):
    seeded, _ = seeded_and_lonely
    d = daemon().start()
    link = f"magnet:?xt=urn:btih:{info_hash(seeded)}&dn=from+a+link&tr={opentracker.announce_url}"
    nobody = f"magnet:?xt=urn:btih:{'ab' * 20}&dn=nobody+has+it&tr={unanswered_announce_url()}"
    run = remote(str(d.port), "-a", nobody, link)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("responded: \"success\"") == 2

    # Without its metainfo a torrent has done nothing and knows of nothing left.
    row = list_rows(d)[1]
    assert re.search(r"^\s+1\s+0%\s+Unknown\s.*\sMetadata \(0%\)\s+nobody has it$", row), row
    info = remote(str(d.port), "-t", "1", "-i").stdout
    assert "  Name: nobody has it\n" in info
    assert "  Metadata: 0%\n  Percent Done: 0%\n" in info, info

    # The other gets its metainfo from the seeder and then its data.
    done = wait_until(lambda: re.search(r"^\s+2\s+100%\s+Done\s.*\s+folder$", list_rows(d)[2]), WAIT,
                      lambda: f"the link's torrent to finish: {list_rows(d)}")
    assert done
    assert "Metadata" not in remote(str(d.port), "-t", "2", "-i").stdout
    assert (d.downloads / "folder" / "a.bin").stat().st_size == 3 * 1024 * 1024

    refused = remote(str(d.port), "-a", "magnet:?dn=no+hash", nobody)
    assert refused.returncode == 1
    assert "invalid magnet link: no info hash" in refused.stdout + refused.stderr
    assert "duplicate torrent" in refused.stdout + refused.stderr
    assert sorted(list_rows(d)) == [1, 2]


def test_remote_changes_torrents_and_session(daemon, seeded_and_lonely, tmp_path):
    seeded, lonely = seeded_and_lonely
    d = daemon().start()
    assert remote(str(d.port), "-a", str(seeded), str(lonely)).returncode == 0

    changed = remote(str(d.port), "-t", "1", "-G", "2-3", "-pl", "1")
    assert changed.returncode == 0, changed.stderr
    files = remote(str(d.port), "-t", "1", "-f").stdout.splitlines()
    assert [line.split()[2:4] for line in files[2:]] == [["Low", "Yes"], ["Normal", "No"], ["Normal", "No"]]
    assert remote(str(d.port), "-t", "1", "-g", "all").returncode == 0
    assert all(line.split()[3] == "Yes" for line in remote(str(d.port), "-t", "1", "-f").stdout.splitlines()[2:])

    missing = remote(str(d.port), "-t", "1", "-g", "4")
    assert missing.returncode == 1
    assert "has no file 4: its files are 1 to 3" in missing.stderr

    assert remote(str(d.port), "-t", "2", "-S").returncode == 0
    assert "Stopped" in list_rows(d)[2]
    assert remote(str(d.port), "-t", "2", "-s", "-t", "1", "-v").returncode == 0
    wait_until(lambda: "Stopped" not in list_rows(d)[2], WAIT, "torrent 2 to start again")

    (tmp_path / "work").mkdir()
    run = subprocess.run([str(REMOTE), str(d.port), "-d", "50", "-u", "7", "-X", "-O", "-er", "-p", "51999",
                          "-w", "rel"],
                         cwd=tmp_path / "work", capture_output=True, text=True, timeout=WAIT,
                         env=program_environment(build_dir()))
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("responded: \"success\"") == 7
    settings = session_get(d)
    assert settings["speed-limit-down"] == 50 and settings["speed-limit-down-enabled"] == 1
    assert settings["speed-limit-up"] == 7 and settings["speed-limit-up-enabled"] == 1
    assert settings["pex-allowed"] == 0 and settings["encryption"] == "required"
    assert settings["dht-enabled"] == 0
    assert settings["port"] == 51999
    assert settings["download-dir"] == str(tmp_path / "work" / "rel")
    assert remote(str(d.port), "-D", "-U", "-x", "--dht", "-et").returncode == 0
    settings = session_get(d)
    assert settings["speed-limit-down-enabled"] == 0 and settings["speed-limit-up-enabled"] == 0
    assert settings["pex-allowed"] == 1 and settings["encryption"] == "tolerated"
    assert settings["dht-enabled"] == 1

    assert remote(str(d.port), "-t", "2", "-r").returncode == 0
    assert sorted(list_rows(d)) == [1]


def test_remote_authentication(daemon):
    d = daemon(args=["-t", "-u", "alice", "-v", "s3cret"]).start()
    assert remote(str(d.port), "-n", "alice:s3cret", "-l").returncode == 0
    assert remote(str(d.port), "-l", env={"QUENLIT_REMOTE_AUTH": "alice:s3cret"}).returncode == 0
    for run in (remote(str(d.port), "-n", "alice:wrong", "-l"),
                remote(str(d.port), "-l", env={"QUENLIT_REMOTE_AUTH": "mallory:s3cret"}),
                remote(str(d.port), "-l")):
        assert run.returncode == 1
        assert f"(localhost:{d.port}) 401 Unauthorized: check -n or QUENLIT_REMOTE_AUTH" in run.stderr
        assert "ID" not in run.stdout


def test_remote_without_a_daemon_fails_once_per_request():
    port = free_port()
    run = remote(f"127.0.0.1:{port}", "-l", "-t", "1", "-s")
    assert run.returncode == 1
    errors = run.stderr.splitlines()
    assert len(errors) == 2 and all(line.startswith(f"(127.0.0.1:{port}) ") for line in errors), run.stderr
    assert run.stdout == ""


def test_remote_gives_up_on_a_daemon_that_never_answers():
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        started = time.monotonic()
        run = remote(f"127.0.0.1:{port}", "-l", timeout=WAIT + 30)
    assert run.returncode == 1
    assert run.stderr.startswith(f"(127.0.0.1:{port}) ") and "30 seconds" in run.stderr, run.stderr
    assert time.monotonic() - started < WAIT + 30


@pytest.mark.parametrize("args, status, stream, text", [
    ([], 0, "stdout", "Usage: quenlit-remote [host] [options]"),
    (["-d", "fast"], 2, "stderr", 'Not a number: "fast"'),
    (["-l", "stray"], 2, "stderr", "Unknown option: stray"),
])
def test_remote_command_line_refusals(args, status, stream, text):
    run = remote(*args)
    assert run.returncode == status
    assert text in getattr(run, stream)
