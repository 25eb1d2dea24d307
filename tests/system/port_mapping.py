"""What the port-mapping tests share: quenlit-daemon in the LAN namespace of a HomeNetwork
(netns.py), with its log lines and its RPC reached from there, and the log lines they look for."""

import http.client
from pathlib import Path

import pytest

from netns import HomeNetwork, namespaces_unavailable
from quenlit_daemon import DaemonProcess

_unavailable = namespaces_unavailable()
# Marks a test module that makes network namespaces.
needs_namespaces = pytest.mark.skipif(_unavailable is not None, reason=f"no network namespaces: {_unavailable}")

WAIT = 30  # seconds; the bound of the waits for the router's side (NAT-PMP alone takes 8)
PEER_PORT = 51413
NEW_PORT = 51500  # what a test changes the peer port to

STARTING = 'Port Forwarding: State changed from "Not forwarded" to "Starting"'
ERROR = 'Port Forwarding: State changed from "Starting" to "???"'
FORWARDED = 'Port Forwarding: State changed from "Starting" to "Forwarded"'
# A mapping made, then removed at exit (shown as "Stopping" unless the removal's answer comes
# within the pulse that sent it).
MAPPED_AND_REMOVED = (
    [STARTING, FORWARDED, 'Port Forwarding: State changed from "Forwarded" to "Stopping"',
     'Port Forwarding: State changed from "Stopping" to "Not forwarded"'],
    [STARTING, FORWARDED, 'Port Forwarding: State changed from "Forwarded" to "Not forwarded"'],
)


class LanDaemon(DaemonProcess):
    """quenlit-daemon in the LAN namespace with port forwarding on and the peer port
    PEER_PORT, and its RPC reached from there too; `torrent` is put in its torrents folder."""

    def __init__(self, network: HomeNetwork, folder: Path, torrent: Path | None = None) -> None:
        super().__init__(folder, {"port-forwarding-enabled": 1, "peer-port": PEER_PORT},
                         command_prefix=["ip", "netns", "exec", network.lan])
        self.network = network
        if torrent is not None:
            (self.config / "Torrents").mkdir(exist_ok=True)
            (self.config / "Torrents" / torrent.name).write_bytes(torrent.read_bytes())
        self.start()

    def connection(self, host: str, source: str) -> http.client.HTTPConnection:
        connection = http.client.HTTPConnection(host, self.port, timeout=WAIT)
        connection.sock = self.network.connect_in_lan(self.port, WAIT, source)
        return connection

    def wait_for(self, text: str, timeout: float = WAIT) -> None:
        self.wait_for_log(text, timeout)

    def status(self) -> str:
        """What RPC "session-get" says of the mapping."""
        answer = self.rpc("session-get")
        assert answer["result"] == "success", answer
        return answer["arguments"]["port-forwarding-status"]

    def set(self, **arguments) -> None:
        answer = self.rpc("session-set", {name.replace("_", "-"): value for name, value in arguments.items()})
        assert answer["result"] == "success", answer


def state_changes(daemon: LanDaemon) -> list[str]:
    return [line for line in daemon.log().splitlines() if line.startswith("Port Forwarding: State changed")]

