"""Fixtures of the system tests: each starts its program for one test, in the
test's own temporary folder, and stops it at teardown. The helpers they wrap
are in harness.py."""

import pytest

from harness import (LocalDht, LtPeer, Nginx, Opentracker, ScriptedServer, make_payload, make_torrent,
                     unanswered_announce_url)
from netns import HomeNetwork
from quenlit_cli import CliProcess
from quenlit_daemon import DaemonProcess


@pytest.fixture(scope="module")
def small_payload(tmp_path_factory):
    """Three MiB in two files under small/, made once for the module: (data folder, digests)."""
    folder = tmp_path_factory.mktemp("small")
    return folder / "data", make_payload(folder / "data", {"small/a.bin": 2 * 2**20 + 7, "small/b.bin": 2**20 - 7})


@pytest.fixture
def opentracker(tmp_path):
    """A running Opentracker with an empty whitelist: call whitelist(hash)
    before peers announce."""
    tracker = Opentracker(tmp_path / "opentracker")
    tracker.start()
    yield tracker
    tracker.stop()


@pytest.fixture
def lt_peer():
    """Factory of libtorrent peers: lt_peer(encryption="enabled", settings=None)
    gives an LtPeer on the next free loopback address of this test, 127.0.0.2,
    127.0.0.3, ... (127.0.0.1 is left to the programs under test). All are
    closed at teardown."""
    peers = []

    def make(encryption: str = "enabled", settings=None) -> LtPeer:
        address = f"127.0.0.{len(peers) + 2}"
        peer = LtPeer(address, encryption, settings)
        peers.append(peer)
        return peer

    yield make
    for peer in peers:
        peer.close()


@pytest.fixture
def lt_dht(lt_peer):
    """Factory: lt_dht(count=4, settings=None) gives a LocalDht of libtorrent peers from
    lt_peer (so on this test's next loopback addresses), formed: every node knows the
    others. Closed with the peers at teardown."""

    def make(count: int = 4, settings=None) -> LocalDht:
        return LocalDht(lt_peer, count, settings)

    return make


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(folder) starts an Nginx serving `folder`. Stopped at teardown."""
    servers = []

    def start(root) -> Nginx:
        server = Nginx(root, tmp_path / f"nginx{len(servers)}")
        servers.append(server)
        server.start()
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def scripted_server():
    """A running ScriptedServer; program it with respond()/handle()."""
    server = ScriptedServer()
    yield server
    server.close()


@pytest.fixture
def cli(tmp_path):
    """Factory: cli(*args, columns=...) starts a CliProcess (quenlit-cli with its home, and
    so its configuration folder, in tmp_path/home). Killed at teardown if still running."""
    processes = []

    def start(*args, **options) -> CliProcess:
        process = CliProcess(tmp_path / "home", *args, **options)
        processes.append(process)
        return process

    yield start
    for process in processes:
        process.kill()


@pytest.fixture
def daemon(tmp_path):
    """Factory: daemon(settings=None, args=(), web=None, name="daemon") gives a
    DaemonProcess in tmp_path/name, not yet started. Killed at teardown if
    still running."""
    processes = []

    def make(settings=None, args=(), web=None, name="daemon") -> DaemonProcess:
        process = DaemonProcess(tmp_path / name, settings, args, web)
        processes.append(process)
        return process

    yield make
    for process in processes:
        process.kill()


@pytest.fixture
def seeded_and_lonely(tmp_path, opentracker, lt_peer):
    """Two torrent files: "folder" (a.bin 3 MiB, b.bin 1 MiB, c.txt) on the tracker, seeded by a
    libtorrent peer held to 1 MiB/s so that it stays connected for a few seconds, and
    "lonely.bin", whose tracker never answers and which nobody seeds."""
    data = tmp_path / "data"
    make_payload(data / "folder", {"a.bin": 3 * 1024 * 1024, "b.bin": 1024 * 1024, "c.txt": 1000})
    make_payload(data, {"lonely.bin": 65536}, seed=1)
    seeded = tmp_path / "folder.torrent"
    opentracker.whitelist(make_torrent(data / "folder", seeded, trackers=[opentracker.announce_url],
                                       piece_size=65536))
    lonely = tmp_path / "lonely.torrent"
    make_torrent(data / "lonely.bin", lonely, trackers=[unanswered_announce_url()])
    peer = lt_peer(settings={"upload_rate_limit": 1024 * 1024, "ignore_limits_on_local_network": False})
    peer.seed(seeded, data).wait_announced()
    return seeded, lonely


@pytest.fixture
def network():
    """A HomeNetwork: LAN and router network namespaces (netns.py), removed at teardown.
    Modules that use it skip where namespaces cannot be made (port_mapping.needs_namespaces)."""
    home = HomeNetwork()
    yield home
    home.close()
