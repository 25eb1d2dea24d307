"""quenlit-daemon run as a user runs it: command line, settings.json, stop signals."""

import hashlib
import json
import os
import selectors
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import build_dir, make_payload, make_torrent, program_environment

DAEMON = build_dir() / "quenlit-daemon"
WAIT = 10  # seconds; the bound of every wait below

USAGE = """\
Quenlit 1.40+ (7132)  https://quenlit.org/
A fast and easy BitTorrent client

quenlit-daemon is a headless Quenlit session
that can be controlled via quenlit-remote or Pellam.

Usage: quenlit-daemon [options]

Options:
  -h --help                     Display this help page and exit
  -a --allowed      <list>      Allowed IP addresses.  (Default: 127.0.0.1)
  -b --blocklist                Enable peer blocklists
  -B --no-blocklist             Disable peer blocklists
  -f --foreground               Run in the foreground instead of daemonizing
  -g --config-dir   <path>      Where to look for configuration files
  -p --port         <port>      RPC port (Default: 9091)
  -t --auth                     Require authentication
  -T --no-auth                  Don't require authentication
  -u --username     <username>  Set username for authentication
  -v --password     <password>  Set password for authentication
  -w --download-dir <path>      Where to save downloaded data
  -z --dht                      Enable the distributed hash table (DHT)
  -Z --no-dht                   Disable the distributed hash table (DHT)
  -V --version                  Show the version and exit
"""

WRITTEN_BACK = {
    "blocklist-enabled": 0,
    "dht-bootstrap": "",
    "dht-enabled": 1,
    "download-dir": None,  # the home folder + Downloads, filled in per test
    "encryption": 1,
    "max-peers-global": 200,
    "peer-port": 51413,
    "pex-enabled": 1,
    "port-forwarding-enabled": 0,
    "download-limit": 100,
    "download-limit-enabled": 0,
    "upload-limit": 100,
    "upload-limit-enabled": 0,
    "rpc-port": 9091,
    "rpc-whitelist": "127.0.0.1",
    "rpc-authentication-required": 0,
    "rpc-username": "",
    "rpc-password": "",
    "rpc-host-whitelist": "",
}


@pytest.fixture
def home(tmp_path):
    """A home folder of its own, so that nothing reads or writes the real one."""
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


def environment(home, **extra):
    env = program_environment(home)
    env.update(extra)
    return env


def run_until_signal(home, args, sig=signal.SIGTERM, **env):
    """Starts the daemon, waits until it has read its settings, stops it with `sig`, and
    returns its exit status, its standard output and what it logged."""
    proc = subprocess.Popen([str(DAEMON), *args], env=environment(home, **env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        log = wait_for_text(proc.stderr, b"using settings", WAIT)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=WAIT)
    return proc.returncode, out.decode(), (log + err).decode()


def wait_for_text(stream, needle, timeout):
    """Reads `stream` until `needle` has come; returns the bytes read."""
    data = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        while needle not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                pytest.fail(f"no {needle!r} within {timeout} s; logged: {data!r}")
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                pytest.fail(f"daemon ended before {needle!r}; logged: {data!r}")
            data += chunk
    return data


def run_to_exit(home, args, **env):
    return subprocess.run([str(DAEMON), *args], env=environment(home, **env),
                          capture_output=True, text=True, timeout=WAIT)


def defaults(home):
    expected = dict(WRITTEN_BACK)
    expected["download-dir"] = str(home / "Downloads")
    return expected


def settings_of(folder):
    return json.loads((folder / "settings.json").read_text())


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_no_settings_file_writes_the_written_back_defaults(home, tmp_path, sig):
    config = tmp_path / "config"
    rc, _, log = run_until_signal(home, ["-g", str(config)], sig)
    assert rc == 0
    assert settings_of(config) == defaults(home)
    assert f'quenlit-daemon: saved "{config}/settings.json"' in log


@pytest.mark.parametrize("args, key, value", [
    (["-t", "-T"], "rpc-authentication-required", 0),
    (["-T", "-t"], "rpc-authentication-required", 1),
    (["--auth", "--no-auth"], "rpc-authentication-required", 0),
    (["-b", "-B"], "blocklist-enabled", 0),
    (["-B", "--blocklist"], "blocklist-enabled", 1),
    (["-Z"], "dht-enabled", 0),
    (["--no-dht", "-z"], "dht-enabled", 1),
    (["--port=1234"], "rpc-port", 1234),
    (["--port", "1234"], "rpc-port", 1234),
    (["-p1234"], "rpc-port", 1234),
    (["-p", "1234"], "rpc-port", 1234),
    (["-p", "1", "-p", "2"], "rpc-port", 2),
    (["-a", "127.0.0.1,192.168.1.*"], "rpc-whitelist", "127.0.0.1,192.168.1.*"),
    (["-u", "alice"], "rpc-username", "alice"),
    (["-w", "/srv/torrents"], "download-dir", "/srv/torrents"),
    (["-f"], "rpc-port", 9091),
])
def test_command_line_sets_what_is_written_back(home, tmp_path, args, key, value):
    config = tmp_path / "config"
    rc, _, _ = run_until_signal(home, ["-g", str(config), *args])
    assert rc == 0
    expected = defaults(home)
    expected[key] = value
    assert settings_of(config) == expected


def test_requiring_authentication_is_logged(home, tmp_path):
    rc, _, log = run_until_signal(home, ["-g", str(tmp_path / "c"), "-t"])
    assert rc == 0
    assert "quenlit-daemon: requiring authentication" in log


@pytest.mark.parametrize("args, status", [
    (["-x"], 1),
    (["foo"], 1),
    (["--port"], 1),            # an option without its argument
    (["--blocklist=yes"], 1),   # an argument for an option that takes none
    (["-bx"], 1),
    (["--down", "/tmp"], 1),    # only a prefix of a long name
    (["-p", "abc"], 1),
    (["-p", "0"], 1),
    (["-p", "65536"], 1),
    (["--port=12x"], 1),
    (["-h"], 0),
    (["--help"], 0),
    (["-x", "-h"], 0),
])
def test_bad_arguments_and_help_print_the_usage(home, tmp_path, args, status):
    config = tmp_path / "config"
    result = run_to_exit(home, ["-g", str(config), *args])
    assert result.returncode == status
    assert result.stdout == USAGE
    assert not config.exists()


def test_quenlit_home_is_the_folder_itself(home, tmp_path):
    folder = tmp_path / "qhome"
    rc, _, _ = run_until_signal(home, [], QUENLIT_HOME=str(folder))
    assert rc == 0
    assert settings_of(folder) == defaults(home)
    assert not Path(str(folder) + "-daemon").exists()


def test_default_folder_is_below_the_config_home(home):
    rc, _, _ = run_until_signal(home, [])
    assert rc == 0
    assert settings_of(home / ".config" / "quenlit-daemon") == defaults(home)


def test_config_dir_option_beats_quenlit_home(home, tmp_path):
    rc, _, _ = run_until_signal(home, ["--config-dir", str(tmp_path / "g")], QUENLIT_HOME=str(tmp_path / "q"))
    assert rc == 0
    assert (tmp_path / "g" / "settings.json").exists()
    assert not (tmp_path / "q").exists()


def check_digest(stored, password):
    """The stored value is PBKDF2-HMAC-SHA256 of `password` in the daemon's text form."""
    empty, scheme, iterations, salt, digest = stored.split("$")
    assert (empty, scheme) == ("", "pbkdf2-sha256")
    assert len(bytes.fromhex(salt)) == 16
    expected = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), int(iterations))
    assert digest == expected.hex()


def test_password_from_command_line_is_never_written_in_clear(home, tmp_path):
    config = tmp_path / "config"
    password = "hunter2-Pa55"
    rc, out, log = run_until_signal(home, ["-g", str(config), "-u", "alice", "-v", password, "-t"])
    assert rc == 0
    saved = settings_of(config)
    check_digest(saved["rpc-password"], password)
    assert saved["rpc-username"] == "alice"
    for path in config.rglob("*"):
        if path.is_file():
            assert password.encode() not in path.read_bytes(), path
    assert password not in out + log


def test_password_in_clear_in_the_file_is_digested_and_a_digest_is_kept(home, tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(json.dumps({"rpc-password": "typed in clear"}))
    assert run_until_signal(home, ["-g", str(config)])[0] == 0
    stored = settings_of(config)["rpc-password"]
    check_digest(stored, "typed in clear")

    assert run_until_signal(home, ["-g", str(config)])[0] == 0
    assert settings_of(config)["rpc-password"] == stored


def test_file_values_are_used_and_unknown_keys_survive(home, tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(json.dumps({
        "peer-port": 6881,
        "rpc-port": 7000,
        "encryption": 2,
        "download-dir": "/data",
        "pex-enabled": 0,
        "dht-enabled": 0,
        "dht-bootstrap": "127.0.0.9:6881,127.0.0.10:6881",
        "upload-limit": "fast",           # wrong type: the default
        "lazy-bitfield-enabled": 0,       # read, not written back
        "rpc-whitelist-enabled": 0,
        "some-future-key": [1, "two"],
    }))
    rc, _, _ = run_until_signal(home, ["-g", str(config), "-p", "7001"])
    assert rc == 0
    expected = defaults(home)
    expected.update({"peer-port": 6881, "rpc-port": 7001, "encryption": 2, "download-dir": "/data",
                     "pex-enabled": 0, "dht-enabled": 0, "dht-bootstrap": "127.0.0.9:6881,127.0.0.10:6881",
                     "lazy-bitfield-enabled": 0, "rpc-whitelist-enabled": 0,
                     "some-future-key": [1, "two"]})
    assert settings_of(config) == expected


def test_a_string_peer_port_counts_as_missing(home, tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text('{"peer-port": "6881"}')
    assert run_until_signal(home, ["-g", str(config)])[0] == 0
    assert settings_of(config)["peer-port"] == 51413


@pytest.mark.parametrize("key, value", [
    ("peer-port", 70000),
    ("peer-port", 0),
    ("rpc-port", -1),
    ("encryption", 99),
    ("max-peers-global", -5),
    ("max-peers-global", 65536),
    ("upload-limit", -1),
])
def test_a_value_out_of_range_falls_back_to_the_default_with_a_warning(home, tmp_path, key, value):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(json.dumps({key: value}))
    rc, _, log = run_until_signal(home, ["-g", str(config)])
    assert rc == 0
    assert settings_of(config)[key] == defaults(home)[key]
    assert f'"{key}" must be between' in log and f"not {value}" in log


@pytest.mark.parametrize("content", [
    '{"peer-port": 6881, oops}',
    '["a list, not an object"]',
    "peer-port = 6881\n",
    # Nested deeper than any settings need: written back, it once took gigabytes.
    pytest.param('{"deep": ' + "[" * 100000 + "]" * 100000 + "}", id="nested-100000-deep"),
])
def test_an_unparsable_settings_file_is_kept(home, tmp_path, content):
    config = tmp_path / "config"
    config.mkdir()
    (config / "settings.json").write_text(content)
    rc, _, log = run_until_signal(home, ["-g", str(config)])
    assert rc == 0
    assert (config / "settings.json.bad").read_text() == content
    assert settings_of(config) == defaults(home)
    assert "settings.json.bad" in log


def test_a_failed_save_is_not_reported_as_saved(home, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    config = blocker / "config"  # cannot be created: a file is in the way
    rc, _, log = run_until_signal(home, ["-g", str(config)])
    assert rc == 0
    assert "saved" not in log
    assert str(config / "settings.json") in log  # the failure is reported


def test_stop_signal_closes_the_session_and_saves_its_statistics(home, tmp_path):
    config = tmp_path / "config"
    rc, out, log = run_until_signal(home, ["-g", str(config)])
    assert rc == 0
    assert "Quenlit 1.40+ (7132) started" in log
    assert out == "Closing quenlit session...\nQuenlit session closed.\n"
    for folder in ("Resume", "Torrents", "blocklists"):
        assert (config / folder).is_dir(), folder
    stats = json.loads((config / "stats.json").read_text())
    assert stats["session-count"] == 1
    assert stats["uploaded-bytes"] == 0 and stats["downloaded-bytes"] == 0


def test_statistics_add_up_over_runs(home, tmp_path):
    config = tmp_path / "config"
    for _ in range(2):
        rc, _, _ = run_until_signal(home, ["-g", str(config)])
        assert rc == 0
    assert json.loads((config / "stats.json").read_text())["session-count"] == 2


def test_torrents_saved_in_the_torrents_folder_are_added(home, tmp_path):
    config = tmp_path / "config"
    saved = config / "Torrents"
    saved.mkdir(parents=True)
    content = tmp_path / "content"
    make_payload(content, {"single.bin": 70000, "multi/a.txt": 5000, "multi/sub/b.bin": 30000, "hidden.bin": 100})
    tracker = ["http://127.0.0.1:9/announce"]  # nothing listens there
    make_torrent(content / "single.bin", saved / "single.torrent", trackers=tracker)
    make_torrent(content / "multi", saved / "multi.torrent", trackers=tracker)
    make_torrent(content / "hidden.bin", saved / ".hidden.torrent", trackers=tracker)
    rc, out, log = run_until_signal(home, ["-g", str(config), "-w", str(tmp_path / "downloads")])
    assert rc == 0
    assert "Loaded 2 torrents" in log
    assert out == "Closing quenlit session...\nQuenlit session closed.\n"
