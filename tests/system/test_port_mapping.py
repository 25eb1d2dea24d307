"""quenlit-daemon mapping its peer port on a home router, in network namespaces made by
each test (see netns.py): against a gateway played by the test, which records every
request, and against Debian's miniupnpd."""

import json
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import (make_payload, make_torrent, program, program_environment, recv_exactly,
                     unanswered_announce_url, wait_until)
from netns import LAN_ADDRESS, FakeGateway, HomeNetwork, Miniupnpd, namespaces_unavailable

_unavailable = namespaces_unavailable()
pytestmark = pytest.mark.skipif(_unavailable is not None, reason=f"no network namespaces: {_unavailable}")

WAIT = 30  # seconds; the bound of the waits for the router's side (NAT-PMP alone takes 8)
PEER_PORT = 51413

STARTING = 'Port Forwarding: State changed from "Not forwarded" to "Starting"'
FORWARDED = 'Port Forwarding: State changed from "Starting" to "Forwarded"'
# A mapping made, then removed at exit (shown as "Stopping" unless the removal's answer comes
# within the pulse that sent it).
MAPPED_AND_REMOVED = (
    [STARTING, FORWARDED, 'Port Forwarding: State changed from "Forwarded" to "Stopping"',
     'Port Forwarding: State changed from "Stopping" to "Not forwarded"'],
    [STARTING, FORWARDED, 'Port Forwarding: State changed from "Forwarded" to "Not forwarded"'],
)


@pytest.fixture
def network():
    home = HomeNetwork()
    yield home
    home.close()


@pytest.fixture
def gateway(network):
    """Factory: gateway(**behaviour) starts a FakeGateway in the router namespace."""
    made = []

    def start(**behaviour) -> FakeGateway:
        made.append(FakeGateway(network, **behaviour))
        return made[-1]

    yield start
    for fake in made:
        fake.close()


class LanDaemon:
    """quenlit-daemon in the LAN namespace with port forwarding on, its log collected as it comes."""

    def __init__(self, network: HomeNetwork, folder: Path, torrent: Path | None = None) -> None:
        self.config = folder / "config"
        (self.config / "Torrents").mkdir(parents=True)
        if torrent is not None:
            (self.config / "Torrents" / torrent.name).write_bytes(torrent.read_bytes())
        (self.config / "settings.json").write_text(json.dumps({
            "port-forwarding-enabled": 1, "peer-port": PEER_PORT, "download-dir": str(folder / "downloads")}))
        (folder / "home").mkdir()
        self.process = network.popen(network.lan, [program("quenlit-daemon"), "-f", "-g", self.config],
                                     env=program_environment(folder / "home"), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.process.stderr:
            with self._lock:
                self._lines.append(line.rstrip("\n"))

    def log(self) -> list[str]:
        with self._lock:
            return list(self._lines)

    def wait_for(self, text: str, timeout: float = WAIT) -> None:
        wait_until(lambda: any(text in line for line in self.log()), timeout,
                   lambda: f"{text!r} in the daemon's log:\n" + "\n".join(self.log()))

    def stop(self) -> int:
        """Stops the daemon as a user does (SIGTERM); returns its exit status."""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=WAIT)
        self._reader.join(timeout=WAIT)
        return status


def state_changes(daemon: LanDaemon) -> list[str]:
    return [line for line in daemon.log() if line.startswith("Port Forwarding: State changed")]


def test_both_protocols_map_the_port_renew_and_remove_it_at_exit(network, gateway, tmp_path):
    # A short lifetime, so that the renewal at half of it comes within the test.
    router = gateway(natpmp_lifetime=16)
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for("Port Forwarding (UPnP): Port forwarding successful!")
    daemon.wait_for(f"Port Forwarding (NAT-PMP): Port {PEER_PORT} forwarded successfully")
    wait_until(lambda: len(router.mappings(3600)) >= 2, WAIT, lambda: f"a renewal: {router.natpmp_requests}")

    assert daemon.stop() == 0
    assert router.searches, "no SSDP search reached the router"
    adds = router.actions("AddPortMapping")
    assert len(adds) == 1
    assert adds[0] == {"NewRemoteHost": "", "NewExternalPort": str(PEER_PORT), "NewProtocol": "TCP",
                       "NewInternalPort": str(PEER_PORT), "NewInternalClient": LAN_ADDRESS, "NewEnabled": "1",
                       "NewPortMappingDescription": "Quenlit", "NewLeaseDuration": "0"}
    assert router.actions("DeletePortMapping") == [
        {"NewRemoteHost": "", "NewExternalPort": str(PEER_PORT), "NewProtocol": "TCP"}]

    natpmp = router.natpmp_requests
    assert natpmp[0].opcode == 0, natpmp
    assert [(r.private_port, r.public_port, r.lifetime) for r in router.mappings()] == [
        (PEER_PORT, PEER_PORT, 3600), (PEER_PORT, PEER_PORT, 3600), (PEER_PORT, PEER_PORT, 0)]
    assert state_changes(daemon) in MAPPED_AND_REMOVED
    assert "Port Forwarding: Stopped" in daemon.log()


def test_upnp_mapped_and_natpmp_refused_is_forwarded(network, gateway, tmp_path):
    router = gateway(natpmp="refuse-mapping")
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for(FORWARDED)
    # NAT-PMP asks for the mapping after its eight-second wait, and is refused; whenever the
    # daemon reads the refusal, the combined state stays what UPnP reached.
    wait_until(lambda: router.mappings(3600), WAIT, lambda: f"the NAT-PMP mapping request: {router.natpmp_requests}")
    assert daemon.stop() == 0
    assert state_changes(daemon) in MAPPED_AND_REMOVED
    # Nothing to remove on the NAT-PMP side: it never mapped.
    assert [r.lifetime for r in router.mappings()] == [3600]
    assert len(router.actions("DeletePortMapping")) == 1


def test_refusals_give_the_error_state(network, gateway, tmp_path):
    router = gateway(soap_fault=718, natpmp="refuse")
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for('Port Forwarding: State changed from "Starting" to "???"')
    assert daemon.stop() == 0
    assert len(router.actions("AddPortMapping")) == 1
    assert router.actions("DeletePortMapping") == []
    assert router.mappings() == []
    assert state_changes(daemon) == [STARTING, 'Port Forwarding: State changed from "Starting" to "???"',
                                     'Port Forwarding: State changed from "???" to "Not forwarded"']


def handshake_seconds(network: HomeNetwork, info_hash: bytes, peer: int) -> float:
    """How long the daemon takes to answer a BitTorrent handshake on its peer port from peer
    number `peer` (1 to 250), which has an address of its own."""
    started = time.monotonic()
    with network.connect_in_lan(PEER_PORT, timeout=WAIT, source=f"127.0.0.{peer + 1}") as connection:
        connection.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-XX0001-mapping%05d" % peer)
        answer = recv_exactly(connection, 68)
    assert answer[28:48] == info_hash
    return time.monotonic() - started


def test_slow_router_never_holds_up_the_daemon(network, gateway, tmp_path):
    payload = tmp_path / "payload"
    payload.mkdir()
    make_payload(payload, {"a.bin": 100_000})
    info_hash = bytes.fromhex(make_torrent(payload / "a.bin", tmp_path / "a.torrent",
                                           trackers=[unanswered_announce_url()]))
    # Every SOAP answer takes 8 seconds and NAT-PMP never answers at all.
    router = gateway(soap_delay=8, natpmp="silent")
    daemon = LanDaemon(network, tmp_path, tmp_path / "a.torrent")
    wait_until(lambda: router.soap, WAIT, "the first SOAP request")
    # Six seconds of handshakes while the router sits on that request: each is answered well
    # before the router answers (the pulse takes new connections once a second).
    answers = []
    deadline = time.monotonic() + 6
    while time.monotonic() < deadline and len(answers) < 250:
        answers.append(handshake_seconds(network, info_hash, len(answers) + 1))
    assert max(answers) < 5, answers
    assert state_changes(daemon) == [STARTING]

    stopped = time.monotonic()
    assert daemon.stop() == 0
    # The removal at exit waits two seconds at most for the routers.
    assert time.monotonic() - stopped < WAIT
    assert [r.opcode for r in router.natpmp_requests][:1] == [0]


def test_miniupnpd_maps_the_port_and_removes_it_at_exit(network, tmp_path):
    router = Miniupnpd(network, tmp_path / "miniupnpd", [f"allow 1024-65535 {LAN_ADDRESS}/32 1024-65535",
                                                         "deny 0-65535 0.0.0.0/0 0-65535"])
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for(FORWARDED)
    daemon.wait_for(f"Port Forwarding (NAT-PMP): Port {PEER_PORT} forwarded successfully")
    mapped = router.mapped_ports()
    assert [(port, address, internal) for port, address, internal, _ in mapped] == [
        (PEER_PORT, LAN_ADDRESS, PEER_PORT)], mapped
    assert f"dport {PEER_PORT} dnat ip to {LAN_ADDRESS}:{PEER_PORT}" in router.redirects()

    assert daemon.stop() == 0
    assert router.mapped_ports() == []
    assert f"dport {PEER_PORT}" not in router.redirects()
    router.stop()


def test_miniupnpd_refusal_gives_the_error_state(network, tmp_path):
    # Without NAT-PMP: refused a mapping, miniupnpd's NAT-PMP tries every other port first.
    router = Miniupnpd(network, tmp_path / "miniupnpd", ["deny 0-65535 0.0.0.0/0 0-65535"], natpmp=False)
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for('Port Forwarding: State changed from "Starting" to "???"')
    assert daemon.stop() == 0
    assert router.mapped_ports() == []
    router.stop()
