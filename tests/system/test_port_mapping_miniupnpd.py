"""quenlit-daemon mapping its peer port through Debian's miniupnpd, in network namespaces that
each test makes."""

from netns import LAN_ADDRESS, Miniupnpd
from port_mapping import ERROR, FORWARDED, PEER_PORT, LanDaemon, needs_namespaces

pytestmark = needs_namespaces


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
    daemon.wait_for(ERROR)
    assert daemon.status() == "???"
    assert daemon.stop() == 0
    assert router.mapped_ports() == []
    router.stop()
