"""A home network in two network namespaces, for the port-mapping tests.

The "LAN" namespace's default route goes over a veth pair to the "router"
namespace, which also holds a "WAN" veth pair of its own. Neither namespace has
a link to the host's network, so nothing a test sends there (SSDP multicast,
NAT-PMP to the default gateway, the WAN address below) can leave them.

In the router namespace a test runs either Debian's miniupnpd or FakeGateway: a
small Internet Gateway Device (SSDP answers, the device description, the SOAP
actions) and a NAT-PMP responder, which record every request and can refuse,
answer slowly or stay silent.
"""

import ctypes
import itertools
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable

ROUTER_ADDRESS = "10.200.0.1"
LAN_ADDRESS = "10.200.0.2"
# The router's address towards the "Internet". miniupnpd maps nothing for a private or
# reserved one; this one never leaves the router namespace.
WAN_ADDRESS = "11.22.33.44"

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
NATPMP_PORT = 5351

IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


def namespaces_unavailable() -> str | None:
    """Why this machine cannot give a test its own network namespaces, or None when it can."""
    if os.geteuid() != 0:
        return "creating network namespaces needs root (CI runs the tests as root)"
    if shutil.which("ip") is None:
        return "no `ip` command (iproute2) to create network namespaces"
    name = f"qlprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if made.returncode != 0:
        return f"`ip netns add` failed: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


def _in_namespace(name: str, make: Callable[[], object]) -> object:
    """Calls make() on a thread that has entered network namespace `name` and returns its
    result: sockets made there belong to that namespace for good."""
    outcome: dict[str, object] = {}

    def body() -> None:
        try:
            fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns into {name}: {os.strerror(err)}")
            finally:
                os.close(fd)
            outcome["value"] = make()
        except BaseException as error:  # handed to the caller's thread
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class HomeNetwork:
    """The two namespaces, made at construction and removed by close()."""

    def __init__(self) -> None:
        tag = f"ql{os.getpid() % 100000}n{next(_names)}"
        self.router = f"{tag}r"
        self.lan = f"{tag}l"
        self._processes: list[subprocess.Popen] = []
        _ip("netns", "add", self.router)
        try:
            _ip("netns", "add", self.lan)
            _ip("link", "add", "lan0", "netns", self.router, "type", "veth", "peer", "name", "eth0", "netns", self.lan)
            _ip("link", "add", "wan0", "netns", self.router, "type", "veth", "peer", "name", "wan1", "netns",
                self.router)
            for ns, device, address in ((self.router, "lan0", ROUTER_ADDRESS), (self.lan, "eth0", LAN_ADDRESS),
                                        (self.router, "wan0", WAN_ADDRESS)):
                _ip("-n", ns, "addr", "add", f"{address}/24", "dev", device)
                _ip("-n", ns, "link", "set", device, "up")
            _ip("-n", self.router, "link", "set", "wan1", "up")
            for ns in (self.router, self.lan):
                _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", self.lan, "route", "add", "default", "via", ROUTER_ADDRESS)
        except BaseException:
            self.close()
            raise

    def socket_in(self, namespace: str, family: int, kind: int) -> socket.socket:
        """A new socket that belongs to `namespace`."""
        return _in_namespace(namespace, lambda: socket.socket(family, kind))

    def connect_in_lan(self, port: int, timeout: float, source: str = "127.0.0.1") -> socket.socket:
        """A TCP connection from `source` in the LAN namespace to its own `port` on 127.0.0.1."""
        connection = self.socket_in(self.lan, socket.AF_INET, socket.SOCK_STREAM)
        connection.settimeout(timeout)
        connection.bind((source, 0))
        connection.connect(("127.0.0.1", port))
        return connection

    def popen(self, namespace: str, args: list[str], **kwargs) -> subprocess.Popen:
        """Starts a program in `namespace`; it is stopped at close() if still running."""
        process = subprocess.Popen(["ip", "netns", "exec", namespace, *map(str, args)], **kwargs)
        self._processes.append(process)
        return process

    def run(self, namespace: str, args: list[str]) -> str:
        return subprocess.run(["ip", "netns", "exec", namespace, *args], check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def close(self) -> None:
        for process in self._processes:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        for ns in (self.lan, self.router):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


# ---------------------------------------------------------------------------
# The fake gateway


@dataclass
class Soap:
    action: str
    arguments: dict[str, str]


@dataclass
class NatpmpRequest:
    opcode: int  # 0 public address, 1 UDP, 2 TCP
    private_port: int = 0
    public_port: int = 0
    lifetime: int = 0


@dataclass
class FakeGateway:
    """An IGD and a NAT-PMP responder in the router namespace of `network`.

    soap_fault: a UPnP error code that AddPortMapping answers with (0: success).
    soap_delay: seconds each SOAP action waits before its answer.
    natpmp: "answer"; "silent"; "refuse" every request, or "refuse-mapping" only the mapping
        requests (with result code 2, not authorized).
    natpmp_lifetime: the lifetime granted to mappings (0: what was asked for).
    """

    network: HomeNetwork
    soap_fault: int = 0
    soap_delay: float = 0
    natpmp: str = "answer"
    natpmp_lifetime: int = 0
    searches: list[str] = field(default_factory=list)
    soap: list[Soap] = field(default_factory=list)
    natpmp_requests: list[NatpmpRequest] = field(default_factory=list)

    def __post_init__(self) -> None:
        self._lock = threading.Lock()
        self._started = time.monotonic()
        self._closing = False
        router = self.network.router

        self._ssdp = self.network.socket_in(router, socket.AF_INET, socket.SOCK_DGRAM)
        self._ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._ssdp.bind(("", SSDP_PORT))
        membership = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(ROUTER_ADDRESS)
        self._ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)

        self._natpmp = self.network.socket_in(router, socket.AF_INET, socket.SOCK_DGRAM)
        self._natpmp.bind((ROUTER_ADDRESS, NATPMP_PORT))
        # The serving loops look at _closing this often.
        for udp in (self._ssdp, self._natpmp):
            udp.settimeout(0.2)

        listener = self.network.socket_in(router, socket.AF_INET, socket.SOCK_STREAM)
        self._http = _IgdServer(listener, self)
        self.http_port = listener.getsockname()[1]

        self._threads = [threading.Thread(target=loop, daemon=True)
                         for loop in (self._serve_ssdp, self._serve_natpmp, self._http.serve_forever)]
        for thread in self._threads:
            thread.start()

    def close(self) -> None:
        self._closing = True
        self._http.shutdown()
        self._http.server_close()
        for thread in self._threads:
            thread.join(timeout=10)
        self._ssdp.close()
        self._natpmp.close()

    def actions(self, name: str) -> list[dict[str, str]]:
        """The arguments of every SOAP request for action `name`, in order."""
        with self._lock:
            return [s.arguments for s in self.soap if s.action == name]

    def mappings(self, lifetime: int | None = None) -> list[NatpmpRequest]:
        """The NAT-PMP TCP mapping requests, those with `lifetime` only when given."""
        with self._lock:
            return [r for r in self.natpmp_requests
                    if r.opcode == 2 and (lifetime is None or r.lifetime == lifetime)]

    # SSDP: answer every search with the device description's address.
    def _serve_ssdp(self) -> None:
        while not self._closing:
            try:
                data, sender = self._ssdp.recvfrom(2048)
            except socket.timeout:
                continue
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH"):
                continue
            target = re.search(r"(?im)^ST:\s*(\S+)", text)
            st = target.group(1) if target else IGD_TYPE
            with self._lock:
                self.searches.append(st)
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                      f"ST: {st}\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::{st}\r\nEXT:\r\n"
                      f"LOCATION: http://{ROUTER_ADDRESS}:{self.http_port}/rootDesc.xml\r\n\r\n")
            self._ssdp.sendto(answer.encode(), sender)

    # NAT-PMP (RFC 6886): the public address and TCP mappings.
    def _serve_natpmp(self) -> None:
        while not self._closing:
            try:
                data, sender = self._natpmp.recvfrom(64)
            except socket.timeout:
                continue
            if len(data) < 2 or data[0] != 0:
                continue
            opcode = data[1]
            epoch = int(time.monotonic() - self._started)
            if opcode == 0 and len(data) == 2:
                request = NatpmpRequest(0)
            elif opcode in (1, 2) and len(data) == 12:
                private, public, lifetime = struct.unpack("!HHI", data[4:12])
                request = NatpmpRequest(opcode, private, public, lifetime)
            else:
                continue
            with self._lock:
                self.natpmp_requests.append(request)
            if self.natpmp == "silent":
                continue
            refused = self.natpmp == "refuse" or (self.natpmp == "refuse-mapping" and opcode != 0)
            result = 2 if refused else 0
            if opcode == 0:
                answer = struct.pack("!BBHI4s", 0, 128, result, epoch, socket.inet_aton(WAN_ADDRESS))
            else:
                granted = 0 if request.lifetime == 0 else (self.natpmp_lifetime or request.lifetime)
                public = 0 if request.lifetime == 0 else request.public_port
                answer = struct.pack("!BBHIHHI", 0, 128 + opcode, result, epoch, request.private_port, public,
                                     granted)
            self._natpmp.sendto(answer, sender)


_DESCRIPTION = f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{IGD_TYPE}</deviceType>
<friendlyName>Test gateway</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>{WANIP_TYPE}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""

_ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
             's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{}</s:Body></s:Envelope>\r\n')

_ANSWERS = {
    "GetStatusInfo": "<NewConnectionStatus>Connected</NewConnectionStatus>"
                     "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>",
    "GetExternalIPAddress": f"<NewExternalIPAddress>{WAN_ADDRESS}</NewExternalIPAddress>",
}


class _IgdServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address) -> None:
        # A client that gave up on a slow answer (or exited meanwhile) is no fault of the test.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    def __init__(self, listener: socket.socket, gateway: FakeGateway) -> None:
        self.gateway = gateway
        super().__init__((ROUTER_ADDRESS, 0), _IgdHandler, bind_and_activate=False)
        self.socket.close()
        self.socket = listener
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server_bind()
        self.server_activate()


class _IgdHandler(BaseHTTPRequestHandler):
    server: _IgdServer

    def log_message(self, *args) -> None:
        pass

    def _reply(self, status: int, body: str, content_type: str = 'text/xml; charset="utf-8"') -> None:
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self) -> None:
        if self.path == "/rootDesc.xml":
            self._reply(200, _DESCRIPTION)
        else:
            self._reply(404, "")

    def do_POST(self) -> None:
        gateway = self.server.gateway
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        action = (self.headers.get("SOAPAction", "").strip('"').split("#") + [""])[1]
        arguments = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
        with gateway._lock:
            gateway.soap.append(Soap(action, arguments))
        time.sleep(gateway.soap_delay)
        if action == "AddPortMapping" and gateway.soap_fault:
            fault = ("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
                     f"<errorCode>{gateway.soap_fault}</errorCode><errorDescription>Refused</errorDescription>"
                     "</UPnPError></detail></s:Fault>")
            self._reply(500, _ENVELOPE.format(fault))
            return
        inner = _ANSWERS.get(action, "")
        self._reply(200, _ENVELOPE.format(f'<u:{action}Response xmlns:u="{WANIP_TYPE}">{inner}</u:{action}Response>'))


# ---------------------------------------------------------------------------
# miniupnpd

MINIUPNPD = "/usr/sbin/miniupnpd"
NFT = "/usr/sbin/nft"

# The table and chains miniupnpd's nftables back end fills in (the package's own set-up
# script needs iptables).
_NFT_TABLE = """
table inet filter {
    chain miniupnpd { }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
}
"""


class Miniupnpd:
    """Debian's miniupnpd in the router namespace, serving UPnP (and NAT-PMP unless
    `natpmp` is false) to the LAN. `rules` are its permission rules; its mappings are read
    from its lease file."""

    def __init__(self, network: HomeNetwork, folder: Path, rules: list[str], natpmp: bool = True) -> None:
        self.network = network
        folder.mkdir(parents=True, exist_ok=True)
        self.leases = folder / "leases"
        self.log = folder / "miniupnpd.log"
        table = folder / "table.nft"
        table.write_text(_NFT_TABLE)
        network.run(network.router, [NFT, "-f", str(table)])
        conf = folder / "miniupnpd.conf"
        conf.write_text("\n".join([
            "ext_ifname=wan0", "listening_ip=lan0", "http_port=0", f"enable_natpmp={'yes' if natpmp else 'no'}", "enable_upnp=yes",
            "secure_mode=yes", "uuid=00000000-0000-0000-0000-0000000000aa", f"lease_file={self.leases}",
            *rules, ""]))
        with open(self.log, "wb") as log:
            self.process = network.popen(network.router, [MINIUPNPD, "-f", conf, "-d", "-P", folder / "pid"],
                                         stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "HTTP listening on port" not in self.log.read_text(errors="replace"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"miniupnpd did not start: {self.log.read_text(errors='replace')}")
            time.sleep(0.05)

    def mapped_ports(self) -> list[tuple[int, str, int, str]]:
        """(external port, internal address, internal port, description) of every TCP mapping."""
        if not self.leases.exists():
            return []
        found = []
        for line in self.leases.read_text().splitlines():
            parts = line.split(":", 5)
            if len(parts) == 6 and parts[0] == "TCP":
                found.append((int(parts[1]), parts[2], int(parts[3]), parts[5]))
        return found

    def redirects(self) -> str:
        """The port redirections in its nftables chain."""
        return self.network.run(self.network.router, [NFT, "list", "chain", "inet", "filter", "prerouting_miniupnpd"])

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
