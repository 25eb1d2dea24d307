"""quenlit-daemon mapping its peer port on a home router played by the test (netns.FakeGateway),
which records every request, in network namespaces that each test makes."""

import time

import pytest

from harness import make_payload, make_torrent, unanswered_announce_url, wait_until
from netns import LAN_ADDRESS, FakeGateway, HomeNetwork
from peer_wire import handshake, read_handshake
from quenlit_cli import CliProcess
from port_mapping import (ERROR, FORWARDED, MAPPED_AND_REMOVED, NEW_PORT, PEER_PORT, STARTING, WAIT, LanDaemon,
                          needs_namespaces, state_changes)

pytestmark = needs_namespaces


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
    assert "Port Forwarding: Stopped" in daemon.log().splitlines()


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


def test_port_change_and_disabling_through_rpc(network, gateway, tmp_path):
    router = gateway()
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for(f"Port Forwarding (NAT-PMP): Port {PEER_PORT} forwarded successfully")
    daemon.wait_for(FORWARDED)
    assert daemon.status() == "Forwarded"

    daemon.set(port=NEW_PORT)
    wait_until(lambda: len(router.actions("AddPortMapping")) == 2 and len(router.mappings(3600)) == 2, WAIT,
               lambda: f"mappings of the new port: {router.soap} {router.natpmp_requests}")
    assert [a["NewExternalPort"] for a in router.actions("AddPortMapping")] == [str(PEER_PORT), str(NEW_PORT)]
    assert [a["NewExternalPort"] for a in router.actions("DeletePortMapping")] == [str(PEER_PORT)]
    # NAT-PMP removes the old mapping before it asks for the new one.
    assert [(r.private_port, r.lifetime) for r in router.mappings()] == [
        (PEER_PORT, 3600), (PEER_PORT, 0), (NEW_PORT, 3600)]
    wait_until(lambda: daemon.status() == "Forwarded", WAIT, "the new port forwarded")

    daemon.set(port_forwarding_enabled=0)
    wait_until(lambda: daemon.status() == "Not forwarded", WAIT, "the mapping removed")
    assert [a["NewExternalPort"] for a in router.actions("DeletePortMapping")] == [str(PEER_PORT), str(NEW_PORT)]
    assert [(r.private_port, r.lifetime) for r in router.mappings()][-1] == (NEW_PORT, 0)
    requests = len(router.soap) + len(router.natpmp_requests)
    assert daemon.stop() == 0
    assert len(router.soap) + len(router.natpmp_requests) == requests, "requests after mapping was turned off"


def test_refusals_give_the_error_state_and_a_new_port_is_tried_at_once(network, gateway, tmp_path):
    router = gateway(soap_fault=718, natpmp="refuse")
    daemon = LanDaemon(network, tmp_path)
    daemon.wait_for(ERROR)
    assert daemon.status() == "???"
    assert len(router.actions("AddPortMapping")) == 1
    public_address_requests = [r for r in router.natpmp_requests if r.opcode == 0]
    assert len(public_address_requests) == 1

    # No waiting out the retry delay: a new port is tried at once, on both sides.
    daemon.set(port=NEW_PORT)
    wait_until(lambda: len(router.actions("AddPortMapping")) == 2, WAIT, lambda: f"a new try: {router.soap}")
    assert router.actions("AddPortMapping")[1]["NewExternalPort"] == str(NEW_PORT)
    wait_until(lambda: len([r for r in router.natpmp_requests if r.opcode == 0]) == 2, WAIT,
               lambda: f"NAT-PMP looking for the gateway again: {router.natpmp_requests}")

    assert daemon.stop() == 0
    assert router.actions("DeletePortMapping") == []
    assert router.mappings() == []
    assert state_changes(daemon)[:3] == [STARTING, ERROR, 'Port Forwarding: State changed from "???" to "Starting"']


def handshake_seconds(network: HomeNetwork, info_hash: bytes, peer: int) -> float:
    """How long the daemon takes to answer a BitTorrent handshake on its peer port from peer
    number `peer` (1 to 250), which has an address of its own."""
    started = time.monotonic()
    with network.connect_in_lan(PEER_PORT, timeout=WAIT, source=f"127.0.0.{peer + 1}") as connection:
        connection.sendall(handshake(info_hash, b"-XX0001-mapping%05d" % peer))
        answer = read_handshake(connection)
    assert answer is not None and answer[1] == info_hash, answer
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
    # Six seconds of handshakes and RPC requests while the router sits on that request: each
    # is answered well before the router answers (the pulse takes new connections once a
    # second).
    answers = []
    deadline = time.monotonic() + 6
    while time.monotonic() < deadline and len(answers) < 250:
        answers.append(handshake_seconds(network, info_hash, len(answers) + 1))
        started = time.monotonic()
        assert daemon.status() == "Starting"
        answers.append(time.monotonic() - started)
    assert max(answers) < 5, answers
    assert state_changes(daemon) == [STARTING]

    stopped = time.monotonic()
    assert daemon.stop() == 0
    # The removal at exit waits two seconds at most for the routers.
    assert time.monotonic() - stopped < WAIT
    assert [r.opcode for r in router.natpmp_requests][:1] == [0]


def test_cli_prints_each_change_of_the_mapping_with_m(network, gateway, tmp_path):
    payload = tmp_path / "payload"
    payload.mkdir()
    make_payload(payload, {"a.bin": 100_000})
    make_torrent(payload / "a.bin", tmp_path / "a.torrent", trackers=[unanswered_announce_url()])
    router = gateway(natpmp="refuse")
    cli = CliProcess(tmp_path / "home", "-m", "-p", PEER_PORT, "-w", tmp_path / "downloads", tmp_path / "a.torrent",
                     command_prefix=["ip", "netns", "exec", network.lan])
    try:
        cli.wait_for_status(r"^Port forwarding: Forwarded$", WAIT)
        assert cli.interrupt() == 0
    finally:
        cli.kill()
    shown = [line for line in cli.status_lines() if line.startswith("Port forwarding: ")]
    assert shown[:2] == ["Port forwarding: Starting", "Port forwarding: Forwarded"], cli.stdout
    assert [a["NewExternalPort"] for a in router.actions("DeletePortMapping")] == [str(PEER_PORT)]
