"""What a new user meets with quenlit-daemon: its download folder made when missing, a
folder that cannot be made or a peer port in use reported once, whole shutdown lines, the
version."""

import base64
import json
import os
import selectors
import signal
import socket
import subprocess
import time

from harness import build_dir, free_port, make_payload, make_torrent, program_environment, wait_until

DAEMON = build_dir() / "quenlit-daemon"
WAIT = 10  # seconds; the bound of every wait below
STOPPED = 16  # the torrent status that RPC reports for a stopped torrent


def add_torrent(tmp_path, d, **arguments) -> int:
    """Adds a small torrent over RPC; returns its id."""
    make_payload(tmp_path / "content", {"one.bin": 70_000})
    torrent = tmp_path / "one.torrent"
    make_torrent(tmp_path / "content/one.bin", torrent, trackers=["http://127.0.0.1:9/announce"])
    metainfo = base64.b64encode(torrent.read_bytes()).decode()
    answer = d.rpc("torrent-add", {"metainfo": metainfo, **arguments})
    assert answer["result"] == "success", answer
    return answer["arguments"]["torrent-added"]["id"]


def test_a_missing_download_dir_is_created_when_a_torrent_starts(tmp_path, daemon):
    folder = tmp_path / "not/there/yet"
    d = daemon(settings={"download-dir": str(folder)}).start()

    torrent_id = add_torrent(tmp_path, d)

    wait_until(folder.is_dir, WAIT, f"{folder} to be made")
    assert d.torrent(torrent_id, ["error", "errorString"]) == {"error": 0, "errorString": ""}
    assert d.stop() == 0
    assert "Couldn't" not in d.log()


def test_a_download_dir_that_cannot_be_made_puts_the_torrent_in_its_error_state(tmp_path, daemon):
    (tmp_path / "afile").write_text("in the way\n")
    d = daemon().start()
    message = f'Couldn\'t create "{tmp_path}/afile/sub": File "{tmp_path}/afile" is in the way'

    torrent_id = add_torrent(tmp_path, d, **{"download-dir": str(tmp_path / "afile/sub")})

    d.wait_for_log(f"one.bin: {message}\n")
    state = d.torrent(torrent_id, ["error", "errorString", "status"])
    # The torrent's error text keeps its first 127 characters; the log has all of it.
    assert state["error"] != 0 and state["errorString"] == message[:127] and state["status"] == STOPPED
    # The torrent stays stopped with that error: a few seconds bring no second report.
    time.sleep(2)
    assert d.stop() == 0
    assert d.log().count("is in the way") == 1, d.log()


def test_a_peer_port_in_use_is_said_once(daemon):
    with socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        d = daemon(settings={"peer-port": port}).start()
        d.wait_for_log(f"Couldn't open port {port} to listen for incoming peer connections")
        # The listener is tried once a second: a few tries go by without a second report.
        time.sleep(3)
        assert d.stop() == 0
    assert d.log().count(f"Couldn't open port {port}") == 1, d.log()
    hint = (f'quenlit-daemon: Peer port {port} is in use (Address already in use), most often by another BitTorrent '
            f'client: give "peer-port" another value in "{d.settings_file}" or over RPC\n')
    assert d.log().count(hint) == 1, d.log()
    assert d.log().count(f"Couldn't bind port {port}") == 1, d.log()


def test_shutdown_lines_stay_whole_between_the_session_messages(tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(json.dumps({"peer-port": free_port(), "rpc-port": free_port()}))
    # Both streams into one, as on a terminal.
    process = subprocess.Popen([str(DAEMON), "-g", str(config)], env=program_environment(tmp_path),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        head = b""
        with selectors.DefaultSelector() as sel:
            sel.register(process.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + WAIT
            while b"to listen for incoming peer connections" not in head and time.monotonic() < deadline:
                if sel.select(deadline - time.monotonic()):
                    head += os.read(process.stdout.fileno(), 65536)
        process.send_signal(signal.SIGTERM)
        rest, _ = process.communicate(timeout=WAIT)
    finally:
        if process.poll() is None:
            process.kill()
    lines = (head + rest).decode().splitlines()
    assert process.returncode == 0
    closing = lines.index("Closing quenlit session...")
    assert lines[-1] == "Quenlit session closed."
    assert "Port Forwarding: Stopped" in lines[closing + 1 : -1]


def test_version_prints_the_version_line_and_exits_0(tmp_path):
    done = subprocess.run([str(DAEMON), "--version"], env=program_environment(tmp_path), capture_output=True,
                          text=True, timeout=WAIT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "quenlit-daemon 1.40+ (7132)\n", "")
