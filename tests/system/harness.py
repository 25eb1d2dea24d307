"""Shared helpers of the system tests.

Locating the built programs, loopback ports, bounded waits, payloads and torrent
files, and the third-party programs the tests run against: opentracker,
libtorrent sessions as peers, nginx as a web seed and a scripted HTTP server.
Everything listens on 127.0.0.0/8 only. The fixtures in conftest.py start and
stop these; tests use the classes through the fixtures.
"""

import hashlib
import http.client
import http.server
import math
import os
import random
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, Mapping, Sequence

import libtorrent as lt

LOCALHOST = "127.0.0.1"

# Debian's test peers (make test installs them). nginx is in /usr/sbin, which
# a normal user's PATH lacks.
OPENTRACKER = "/usr/bin/opentracker"
MKTORRENT = "/usr/bin/mktorrent"
NGINX = "/usr/sbin/nginx"


# ---------------------------------------------------------------------------
# Programs, addresses, waiting


def source_dir() -> Path:
    """The repository: QUENLIT_SOURCE_DIR, else two folders above this file."""
    env = os.environ.get("QUENLIT_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def build_dir() -> Path:
    """The build folder: QUENLIT_BUILD_DIR, else <repo>/build."""
    env = os.environ.get("QUENLIT_BUILD_DIR")
    return Path(env) if env else source_dir() / "build"


def program(name: str) -> Path:
    """The path of a built program such as "quenlit-cli"; fails if it is not built."""
    path = build_dir() / name
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"{name} is not built: no executable {path} (set QUENLIT_BUILD_DIR)")
    return path


def program_environment(home: Path) -> dict[str, str]:
    """This environment with HOME at `home` and none of the variables that point the
    programs at other configuration folders or turn on their debug log, so that no run
    reads or writes the user's own folders."""
    hidden = ("QUENLIT_HOME", "XDG_CONFIG_HOME", "QL_DEBUG", "QL_DEBUG_FD")
    env = {name: value for name, value in os.environ.items() if name not in hidden}
    env["HOME"] = str(home)
    return env


# Ports handed out by free_port lie below the kernel's range for outgoing connections: a port
# from that range can be taken by another test's connection before the program that was given it
# binds it, and then that program never gets to listen.
_FIRST_FREE_PORT = 10000
_EPHEMERAL_PORTS_START = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])


def free_port(host: str = LOCALHOST) -> int:
    """A port that is free for TCP and for UDP on `host` right now."""
    for _ in range(100):
        port = random.randrange(_FIRST_FREE_PORT, max(_EPHEMERAL_PORTS_START, _FIRST_FREE_PORT + 1000))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                s.bind((host, port))
                u.bind((host, port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free TCP port on {host}")


def unanswered_announce_url() -> str:
    """An announce URL of 127.0.0.1 on a port where nothing listens: a tracker
    that never answers."""
    return f"http://{LOCALHOST}:{free_port()}/announce"


def wait_until(predicate: Callable[[], object], timeout: float, what: str | Callable[[], str], interval: float = 0.05):
    """Calls `predicate` until it returns a true value, and returns that value.

    Raises AssertionError naming `what` after `timeout` seconds; `what` may be a
    function, called then, to describe the state reached (e.g. the progress).
    """
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            description = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout:g} s waiting for {description}")
        time.sleep(interval)


def report_ready(*fields: object) -> None:
    """Prints the first line of a helper process that a unit test runs: "ready"
    and the fields, separated by blanks, which none of them may hold. The unit
    tests' ChildProcess (tests/unit/support/child-process.h) reads it."""
    words = [str(f) for f in fields]
    if not all(words) or any(c.isspace() for w in words for c in w):
        raise ValueError(f"a readiness field is empty or holds a blank: {words}")
    print("ready", *words, flush=True)


def _wait_for_items(fetch: Callable[[], list], count: int, timeout: float, what: str) -> list:
    """Waits until fetch() returns at least `count` (>= 1) items; returns them."""

    def enough() -> list | None:
        found = fetch()
        return found if len(found) >= count else None

    return wait_until(enough, timeout, lambda: f"{count} {what} (got {len(fetch())})")


def _wait_for_http(url: str, process: subprocess.Popen, timeout: float = 5.0) -> None:
    """Waits until `url` gives any HTTP answer; fails early if `process` exits."""
    parts = urllib.parse.urlsplit(url)

    def answers() -> bool:
        if process.poll() is not None:
            raise AssertionError(f"{process.args[0]} exited with status {process.returncode}")
        try:
            connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=1)
            connection.request("GET", parts.path or "/")
            connection.getresponse().read()
            connection.close()
            return True
        except OSError:
            return False

    wait_until(answers, timeout, f"{url} to answer")


def _stop_process(process: subprocess.Popen | None) -> None:
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=5)


def recv_exactly(connection: socket.socket, count: int) -> bytes:
    """The next `count` bytes from `connection`; EOFError if it closes first."""
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise EOFError(f"the connection closed after {len(data)} of {count} bytes")
        data += chunk
    return data


# ---------------------------------------------------------------------------
# Payloads


def make_payload(folder: Path, files: Mapping[str, int], seed: int = 0) -> dict[str, str]:
    """Writes random files under `folder`: relative path -> size in bytes.

    A file's content depends only on `seed` and its path, so the same call gives
    the same bytes every time. Returns relative path -> SHA-1 hex, as sha1_tree does.
    """
    digests = {}
    for relative, size in files.items():
        path = Path(folder) / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        rng = random.Random(f"{seed}/{relative}")
        sha1 = hashlib.sha1()
        with open(path, "wb") as out:
            left = size
            while left > 0:
                chunk = rng.randbytes(min(left, 1 << 20))
                out.write(chunk)
                sha1.update(chunk)
                left -= len(chunk)
        digests[Path(relative).as_posix()] = sha1.hexdigest()
    return digests


def sha1_file(path: Path) -> str:
    """The SHA-1 of a file's content, in hex."""
    sha1 = hashlib.sha1()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            sha1.update(chunk)
    return sha1.hexdigest()


def sha1_tree(folder: Path) -> dict[str, str]:
    """Relative path (with "/") -> SHA-1 hex of every file under `folder`."""
    folder = Path(folder)
    return {p.relative_to(folder).as_posix(): sha1_file(p) for p in sorted(folder.rglob("*")) if p.is_file()}


# ---------------------------------------------------------------------------
# Torrent files (v1 only: this client does not read v2 or hybrid torrents)

Tiers = Sequence[str | Sequence[str]]


def _tiers(trackers: Tiers) -> list[list[str]]:
    """["a", ["b", "c"]] -> [["a"], ["b", "c"]]: a plain string is a tier of its own."""
    return [[tier] if isinstance(tier, str) else list(tier) for tier in trackers]


def info_hash(torrent: Path) -> str:
    """The v1 info hash of a torrent file, in lower-case hex."""
    return str(lt.torrent_info(str(torrent)).info_hashes().v1)


def make_torrent(
    source: Path,
    out: Path,
    *,
    trackers: Tiers = (),
    web_seeds: Iterable[str] = (),
    private: bool = False,
    piece_size: int = 16384,
) -> str:
    """Writes a v1 torrent of `source` (a file: single-file torrent, a folder:
    multi-file torrent named after it) with libtorrent. `trackers` lists tiers
    (see _tiers), `web_seeds` go to url-list. Returns the info hash in hex."""
    source = Path(source).resolve()
    files = lt.file_storage()
    lt.add_files(files, str(source))
    creator = lt.create_torrent(files, piece_size, flags=lt.create_torrent.v1_only)
    for tier, urls in enumerate(_tiers(trackers)):
        for url in urls:
            creator.add_tracker(url, tier)
    for url in web_seeds:
        creator.add_url_seed(url)
    creator.set_priv(private)
    lt.set_piece_hashes(creator, str(source.parent))
    Path(out).write_bytes(lt.bencode(creator.generate()))
    return info_hash(out)


def make_torrent_mktorrent(
    source: Path,
    out: Path,
    *,
    trackers: Tiers = (),
    web_seeds: Iterable[str] = (),
    private: bool = False,
    piece_size: int = 32768,
) -> str:
    """The same as make_torrent, written by mktorrent (its piece size is 32 KiB
    to 256 MiB). Returns the info hash in hex."""
    log2 = int(math.log2(piece_size))
    if 1 << log2 != piece_size:
        raise ValueError(f"piece size {piece_size} is not a power of two")
    command = [MKTORRENT, "-l", str(log2), "-o", str(out)]
    for tier in _tiers(trackers):
        command += ["-a", ",".join(tier)]
    for url in web_seeds:
        command += ["-w", url]
    if private:
        command.append("-p")
    Path(out).unlink(missing_ok=True)  # mktorrent refuses to overwrite
    done = subprocess.run(command + [str(source)], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"mktorrent failed with status {done.returncode}: {done.stdout}{done.stderr}")
    return info_hash(out)


# ---------------------------------------------------------------------------
# Tracker answers


def _bdecode(data: bytes) -> dict:
    value = lt.bdecode(data)
    if not isinstance(value, dict):
        raise AssertionError(f"not a bencoded dictionary: {data[:200]!r}")
    return value


def compact_peers(blob: bytes) -> list[tuple[str, int]]:
    """6 bytes a peer: IPv4 address and port, both big-endian."""
    records = (blob[i : i + 6] for i in range(0, len(blob) - 5, 6))
    return [(socket.inet_ntoa(r[:4]), int.from_bytes(r[4:], "big")) for r in records]


def _quote_hash(info_hash_hex: str) -> str:
    return urllib.parse.quote_from_bytes(bytes.fromhex(info_hash_hex), safe="")


class Opentracker:
    """opentracker on 127.0.0.1, its data in its own folder.

    Debian's build accepts announces only for the info hashes of its whitelist.
    Run as root it chroots to its data folder and drops to nobody, so the
    folder must be world-searchable and the whitelist world-readable, and the
    configuration names the whitelist relative to the folder: that path holds
    both under the chroot and when run by a normal user (it then only does
    chdir to the folder).

    The whitelist is read at start and again on SIGHUP; a reload takes a few
    milliseconds on a thread of its own, so whitelist() waits until the tracker
    accepts the hash. opentracker takes the peer address from the source of the
    announce connection and ignores an "ip" parameter: each peer has to connect
    from its own 127.0.0.N to be handed out as a distinct peer.

    It answers over HTTP and over UDP on the same port number. The "downloaded"
    count rises on each "completed" announce.
    """

    # Address the tracker probes come from; no test peer uses it.
    PROBE_ADDRESS = "127.0.0.254"
    PROBE_PEER_ID = "-QLPROBE-" + "0" * 11

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.port = 0
        self._process: subprocess.Popen | None = None
        self._whitelist: list[str] = []

    @property
    def announce_url(self) -> str:
        return f"http://{LOCALHOST}:{self.port}/announce"

    @property
    def scrape_url(self) -> str:
        return f"http://{LOCALHOST}:{self.port}/scrape"

    @property
    def udp_announce_url(self) -> str:
        return f"udp://{LOCALHOST}:{self.port}/announce"

    def start(self) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        self.folder.chmod(0o755)
        self._write_whitelist()
        config = self.folder / "opentracker.conf"
        config.write_text(f"tracker.rootdir {self.folder}\naccess.whitelist whitelist.txt\n")
        self.port = free_port()
        with open(self.folder / "opentracker.log", "wb") as log:
            self._process = subprocess.Popen(
                [OPENTRACKER, "-f", str(config), "-i", LOCALHOST, "-p", str(self.port), "-P", str(self.port)],
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        # An HTTP answer (not just an accepted connection) means the tracker has
        # set up its signal handling, so a SIGHUP no longer kills it.
        _wait_for_http(self.scrape_url, self._process)

    def stop(self) -> None:
        _stop_process(self._process)
        self._process = None

    def whitelist(self, *info_hashes: str) -> None:
        """Lets the tracker accept these info hashes (hex), reloading its whitelist."""
        self._whitelist += [h.lower() for h in info_hashes]
        self._write_whitelist()
        self._process.send_signal(signal.SIGHUP)
        for h in info_hashes:
            wait_until(lambda: self.accepts(h), 5, f"opentracker to whitelist {h}")

    def scrape(self, info_hash_hex: str) -> tuple[int, int, int]:
        """(complete, incomplete, downloaded) of a torrent; zeros if the tracker does not know it."""
        return self.scrape_many([info_hash_hex])[info_hash_hex]

    def scrape_many(self, info_hashes_hex: Sequence[str], per_request: int = 50) -> dict[str, tuple[int, int, int]]:
        """scrape() of many torrents, asking for `per_request` of them in each request."""
        counts = {}
        for first in range(0, len(info_hashes_hex), per_request):
            chunk = info_hashes_hex[first : first + per_request]
            query = "&".join(f"info_hash={_quote_hash(h)}" for h in chunk)
            files = _bdecode(self._get(f"/scrape?{query}")).get(b"files", {})
            for h in chunk:
                found = files.get(bytes.fromhex(h), {})
                counts[h] = found.get(b"complete", 0), found.get(b"incomplete", 0), found.get(b"downloaded", 0)
        return counts

    def peers(self, info_hash_hex: str) -> list[tuple[str, int]]:
        """The (address, port) pairs the tracker hands out for a torrent, as a
        sorted list. The probe announce is withdrawn at once."""
        answer = self._probe(info_hash_hex)
        return sorted(p for p in compact_peers(answer.get(b"peers", b"")) if p[0] != self.PROBE_ADDRESS)

    def accepts(self, info_hash_hex: str) -> bool:
        """Whether the tracker takes announces for this info hash (hex)."""
        return b"failure reason" not in self._probe(info_hash_hex)

    def _probe(self, info_hash_hex: str) -> dict:
        """Announces a leecher at PROBE_ADDRESS:1 and withdraws it: a "stopped"
        announce is answered without checking the whitelist, so the probe must
        be a real announce."""
        query = (
            f"info_hash={_quote_hash(info_hash_hex)}&peer_id={self.PROBE_PEER_ID}"
            "&port=1&left=1&compact=1&numwant=200"
        )
        answer = _bdecode(self._get(f"/announce?{query}", self.PROBE_ADDRESS))
        if b"failure reason" not in answer:
            self._get(f"/announce?{query}&event=stopped", self.PROBE_ADDRESS)
        return answer

    def _get(self, path_and_query: str, source: str = LOCALHOST) -> bytes:
        connection = http.client.HTTPConnection(LOCALHOST, self.port, timeout=5, source_address=(source, 0))
        try:
            connection.request("GET", path_and_query)
            response = connection.getresponse()
            return response.read()
        finally:
            connection.close()

    def _write_whitelist(self) -> None:
        # Written whole and renamed so that a reload never reads half a file.
        temporary = self.folder / "whitelist.txt.new"
        temporary.write_text("".join(h + "\n" for h in self._whitelist))
        temporary.chmod(0o644)
        temporary.replace(self.folder / "whitelist.txt")


# ---------------------------------------------------------------------------
# libtorrent peers

# Encryption policy name -> (in and out policy, allowed payload level).
# "forced": only the encrypted handshake, RC4 payload; "disabled": only the
# plaintext handshake; "enabled": either. Two "enabled" libtorrent peers settle
# on the encrypted handshake with a plaintext payload.
ENCRYPTION = {
    "forced": (lt.enc_policy.pe_forced, lt.enc_level.pe_rc4),
    "disabled": (lt.enc_policy.pe_disabled, lt.enc_level.pe_plaintext),
    "enabled": (lt.enc_policy.pe_enabled, lt.enc_level.pe_both),
}


@dataclass(frozen=True)
class PeerView:
    """One connection of a libtorrent torrent, as libtorrent sees it."""

    address: str
    port: int
    encrypted: bool  # the encrypted handshake was used (payload RC4 or plaintext)
    rc4: bool  # the payload is RC4-encrypted
    seed: bool
    outgoing: bool
    client: str
    established: bool  # past both handshakes: a peer connection, not an attempt at one


class LtTorrent:
    """A torrent in a libtorrent peer's session."""

    def __init__(self, peer: "LtPeer", handle: lt.torrent_handle):
        self.peer = peer
        self.handle = handle
        self._dialed: set[tuple[str, int]] = set()
        self._last_redial = 0.0

    @property
    def info_hash(self) -> str:
        return str(self.handle.info_hashes().v1)

    def status(self) -> lt.torrent_status:
        return self.handle.status()

    @property
    def progress(self) -> float:
        """Fraction of the wanted data present and checked, 0.0 to 1.0."""
        return self.handle.status().progress

    def connect(self, address: str, port: int) -> None:
        """Opens a connection to a peer. Add the torrent with trackers=False then:
        the same peer also learned from a tracker gets two racing connections.
        The waits below dial it again while no connection to it exists."""
        self._dialed.add((address, port))
        self.handle.connect_peer((address, port))

    def _redial(self) -> None:
        # libtorrent forgets a peer that it was told about directly once an attempt fails (a
        # handshake that timed out on a loaded machine, say) and has no source to learn it
        # again from; asking again is what a user of the client would do.
        if not self._dialed or time.monotonic() - self._last_redial < 2:
            return
        self._last_redial = time.monotonic()
        present = {tuple(info.ip) for info in self.handle.get_peer_info()}
        for endpoint in self._dialed - present:
            self.handle.connect_peer(endpoint)

    def peers(self) -> list[PeerView]:
        """Its connections and attempts at them."""
        views = []
        for info in self.handle.get_peer_info():
            address, port = info.ip
            flags = info.flags
            rc4 = bool(flags & lt.peer_info.rc4_encrypted)
            views.append(
                PeerView(
                    address=address,
                    port=port,
                    encrypted=rc4 or bool(flags & lt.peer_info.plaintext_encrypted),
                    rc4=rc4,
                    seed=bool(flags & lt.peer_info.seed),
                    outgoing=bool(flags & lt.peer_info.outgoing_connection),
                    client=info.client.decode("utf-8", "replace"),
                    established=not flags & (lt.peer_info.connecting | lt.peer_info.handshake),
                )
            )
        return views

    def connections(self, address: str) -> list[PeerView]:
        """Its established connections with a peer at `address`."""
        return [view for view in self.peers() if view.address == address and view.established]

    def wait_seeding(self, timeout: float = 30) -> None:
        """Waits until the torrent has all its data, checked and written to its files, and seeds."""
        wait_until(lambda: self._redial() or self.handle.status().is_seeding, timeout, self._describe("seeding"))
        self._wait_written(timeout)

    def wait_finished(self, timeout: float = 30) -> None:
        """Waits until every wanted piece is present and written to its files (all of them
        unless files were deselected)."""
        wait_until(lambda: self._redial() or self.handle.status().is_finished, timeout, self._describe("finished"))
        self._wait_written(timeout)

    def _wait_written(self, timeout: float) -> None:
        # libtorrent hashes a piece from its write buffer and counts it as had before its disk
        # threads have written it: a file can still be missing when the torrent seeds. A flush
        # waits for every write queued for the torrent before it is answered.
        self.handle.flush_cache()
        wait_until(lambda: self.peer.flushed(self.handle), timeout, self._describe("written to disk"))

    def wait_announced(self, completed: bool = False, timeout: float = 30) -> None:
        """Waits until a tracker has answered the "started" announce (or, with
        `completed`, the "completed" one). Wait for this before closing a peer
        whose announces a test counts: a "stopped" sent right after "completed"
        can overtake it."""

        def answered() -> bool:
            for tracker in self.handle.trackers():
                for endpoint in tracker.get("endpoints", []):
                    v1 = endpoint["info_hashes"][0]
                    sent = v1["complete_sent"] if completed else v1["start_sent"]
                    if sent and not v1["updating"] and v1["fails"] == 0 and not v1["last_error"]["value"]:
                        return True
            return False

        wait_until(answered, timeout, self._describe("announced" + (" completed" if completed else "")))

    def _describe(self, goal: str) -> Callable[[], str]:
        def describe() -> str:
            s = self.handle.status()
            return (
                f"{self.peer.address} to have {s.name} {goal}: state {s.state}, progress {s.progress:.3f}, "
                f"{s.num_peers} peers, error {s.errc.message() if s.errc.value() else 'none'}"
            )

        return describe


class LtPeer:
    """A libtorrent session on its own loopback address 127.0.0.N.

    It listens on that address (a port of the kernel's choice) and, through
    outgoing_interfaces, also connects from it: without that its outgoing peer
    connections would come from 127.0.0.1. Its tracker announces leave from
    the address of its listening socket in any case, so opentracker, which
    takes the source address, hands out 127.0.0.N and the port it announces.
    Checked on this machine with libtorrent 2.0.8.
    """

    def __init__(self, address: str, encryption: str = "enabled", settings: Mapping[str, object] | None = None):
        if encryption not in ENCRYPTION:
            raise ValueError(f"encryption must be one of {sorted(ENCRYPTION)}, not {encryption!r}")
        policy, level = ENCRYPTION[encryption]
        self.address = address
        self.encryption = encryption
        pack = {
            "listen_interfaces": f"{address}:0",
            "outgoing_interfaces": address,
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "enable_incoming_utp": False,
            "enable_outgoing_utp": False,
            "enable_ip_notifier": False,
            "allow_multiple_connections_per_ip": True,
            # Loopback trackers and web seeds are all there is here; the
            # mitigation would refuse some of their URLs.
            "ssrf_mitigation": False,
            "stop_tracker_timeout": 1,
            "out_enc_policy": policy,
            "in_enc_policy": policy,
            "allowed_enc_level": level,
            # cache_flushed_alert says that a torrent's writes are on disk (see LtTorrent); the
            # DHT's alerts say what its node saw (see LocalDht).
            "alert_mask": lt.alert.category_t.error_notification
            | lt.alert.category_t.storage_notification
            | lt.alert.category_t.dht_notification
            | lt.alert.category_t.stats_notification,
        }
        pack.update(settings or {})
        self.session = lt.session(pack)
        self._flushed: set[str] = set()
        # What its DHT node saw, from its alerts: the info hashes of the get_peers and
        # announce_peer queries it was sent (hex), and its routing table's size when last asked.
        self.dht_get_peers: set[str] = set()
        self.dht_announces: set[str] = set()
        self.dht_node_count = 0
        self.port = self.session.listen_port()
        if not self.port:
            raise AssertionError(f"libtorrent could not listen on {address}")

    @property
    def endpoint(self) -> tuple[str, int]:
        return self.address, self.port

    def seed(self, torrent: Path, folder: Path, seed_mode: bool = True, trackers: bool = True) -> LtTorrent:
        """Adds a torrent whose data is in `folder` (the folder that holds the
        torrent's file or top folder). In seed mode the data is trusted and each
        piece is hashed when first asked for; otherwise it is checked first
        (wait_seeding waits for that)."""
        return self._add(torrent, folder, lt.torrent_flags.seed_mode if seed_mode else 0, trackers)

    def download(self, torrent: Path, folder: Path, trackers: bool = True) -> LtTorrent:
        """Adds a torrent to download into `folder`."""
        return self._add(torrent, folder, 0, trackers)

    def read_alerts(self) -> None:
        """Takes in the session's alerts: every reader of them goes through this, so that
        none takes away another's."""
        for alert in self.session.pop_alerts():
            if isinstance(alert, lt.cache_flushed_alert):
                self._flushed.add(str(alert.handle.info_hashes().v1))
            elif isinstance(alert, lt.dht_get_peers_alert):
                self.dht_get_peers.add(str(alert.info_hash))
            elif isinstance(alert, lt.dht_announce_alert):
                self.dht_announces.add(str(alert.info_hash))
            elif isinstance(alert, lt.dht_stats_alert):
                self.dht_node_count = sum(bucket["num_nodes"] for bucket in alert.routing_table)

    def flushed(self, handle: lt.torrent_handle) -> bool:
        """Whether the torrent's flush_cache() has been answered since it was last asked."""
        self.read_alerts()
        key = str(handle.info_hashes().v1)
        if key not in self._flushed:
            return False
        self._flushed.discard(key)
        return True

    def close(self) -> None:
        """Ends the session (it sends its "stopped" announces, bounded by stop_tracker_timeout)."""
        if self.session is not None:
            self.session.pause()
            self.session = None  # the binding's destructor aborts and waits

    def _add(self, torrent: Path, folder: Path, flags: int, trackers: bool) -> LtTorrent:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(str(torrent))
        params.save_path = str(folder)
        # Start at once: an auto-managed torrent waits for the queue, and
        # clearing only auto_managed leaves it paused.
        start_now = lt.torrent_flags.default_flags & ~lt.torrent_flags.auto_managed & ~lt.torrent_flags.paused
        params.flags = start_now | flags
        if not trackers:
            params.flags |= lt.torrent_flags.override_trackers
            params.trackers = []
        return LtTorrent(self, self.session.add_torrent(params))


def dht_settings(bootstrap: str) -> dict[str, object]:
    """Settings that give a libtorrent session a DHT node kept on loopback: it starts from
    `bootstrap` ("host:port", or "" for none) instead of its default list of public hosts,
    and takes loopback nodes, which its default restrictions refuse."""
    return {
        "enable_dht": True,
        "dht_bootstrap_nodes": bootstrap,
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_prefer_verified_node_ids": False,
    }


class LocalDht:
    """A DHT of `count` libtorrent sessions (LtPeers from `make_peer`, each on its own
    loopback address) that know each other: the first starts from nobody, the others from
    the first, and every node is told of every other, so that the table of each holds the
    rest at once rather than after the first refresh, which comes after minutes. A bootstrap
    node does not enter libtorrent's own routing table: the others' tables hold count - 2."""

    def __init__(self, make_peer: Callable[..., LtPeer], count: int = 4, settings: Mapping[str, object] | None = None):
        if count < 3:
            raise ValueError("a DHT of fewer than 3 nodes has no table to speak of")
        first = make_peer(settings={**dht_settings(""), **(settings or {})})
        self.nodes = [first] + [
            make_peer(settings={**dht_settings(f"{first.address}:{first.port}"), **(settings or {})})
            for _ in range(count - 1)
        ]
        for node in self.nodes:
            for other in self.nodes:
                if other is not node:
                    node.session.add_dht_node(other.endpoint)
        self.wait_until_formed()

    @property
    def bootstrap(self) -> str:
        """The first node as "host:port", for a bootstrap setting."""
        return "%s:%d" % self.nodes[0].endpoint

    def node_counts(self) -> list[int]:
        """The size of each node's routing table now."""
        for node in self.nodes:
            node.session.post_dht_stats()
        # The stats come back as alerts, posted from libtorrent's own thread.
        time.sleep(0.2)
        for node in self.nodes:
            node.read_alerts()
        return [node.dht_node_count for node in self.nodes]

    def wait_until_formed(self, timeout: float = 30) -> None:
        wanted = len(self.nodes) - 2
        counts: list[int] = []

        def formed() -> bool:
            counts[:] = self.node_counts()
            return all(count >= wanted for count in counts)

        wait_until(formed, timeout, lambda: f"every DHT node to know {wanted} others: {counts}")

    def wait_for_node(self, address: str, port: int, timeout: float = 60) -> None:
        """Waits until some node's table holds one more node than the DHT itself has: the
        node at address:port has joined (libtorrent gives no list of its table's nodes)."""
        wanted = len(self.nodes) - 1

        def joined() -> bool:
            return any(count >= wanted for count in self.node_counts()[1:])

        wait_until(joined, timeout, f"the DHT's nodes to take {address}:{port} into their tables")

    def seen_get_peers(self, info_hash: str) -> bool:
        """Whether any node has been sent a get_peers query for the info hash (hex)."""
        for node in self.nodes:
            node.read_alerts()
        return any(info_hash in node.dht_get_peers for node in self.nodes)

    def seen_announce(self, info_hash: str) -> bool:
        """Whether any node has been sent an announce_peer query for the info hash (hex)."""
        for node in self.nodes:
            node.read_alerts()
        return any(info_hash in node.dht_announces for node in self.nodes)


# ---------------------------------------------------------------------------
# nginx


class Nginx:
    """nginx serving a folder on 127.0.0.1, with range requests (its default
    for static files). It runs in the foreground as one process (no master,
    no workers: nothing drops privileges, so it reads any test folder), with
    its pid file, logs and temporary folders in its own folder."""

    # Asked for until nginx answers; left out of requests().
    READY_PROBE = ".harness-ready"

    def __init__(self, root: Path, folder: Path):
        self.root = Path(root).resolve()
        self.folder = Path(folder)
        self.port = 0
        self._process: subprocess.Popen | None = None

    def url(self, relative: str = "") -> str:
        """The URL of a path relative to the served folder."""
        return f"http://{LOCALHOST}:{self.port}/{urllib.parse.quote(relative)}"

    def start(self) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        f = self.folder
        kinds = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
        temp = "\n".join(f"    {kind}_temp_path {f}/{kind}_temp;" for kind in kinds)
        config = f / "nginx.conf"
        config.write_text(
            f"""daemon off;
master_process off;
pid {f}/nginx.pid;
error_log {f}/error.log info;
events {{ worker_connections 256; }}
http {{
{temp}
    default_type application/octet-stream;
    log_format ranges '$request_method $request_uri "$http_range" $status $body_bytes_sent';
    access_log {f}/access.log ranges;
    server {{
        listen {LOCALHOST}:{self.port};
        root {self.root};
    }}
}}
"""
        )
        with open(f / "nginx.out", "wb") as log:
            self._process = subprocess.Popen(
                [NGINX, "-p", str(f), "-e", str(f / "error.log"), "-c", str(config)],
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        _wait_for_http(self.url(self.READY_PROBE), self._process)

    def requests(self) -> list[str]:
        """The requests logged so far: 'METHOD URI "RANGE" STATUS BYTES' each."""
        log = self.folder / "access.log"
        lines = log.read_text().splitlines() if log.exists() else []
        return [line for line in lines if f" /{self.READY_PROBE} " not in line]

    def wait_for_requests(self, count: int, timeout: float = 5) -> list[str]:
        """Waits until the access log holds at least `count` requests; returns
        them. nginx logs a request just after answering it, so a client may see
        the answer before requests() sees the request."""
        return _wait_for_items(self.requests, count, timeout, "requests in nginx's access log")

    def stop(self) -> None:
        _stop_process(self._process)
        self._process = None


# ---------------------------------------------------------------------------
# Scripted HTTP server


@dataclass
class Request:
    """One request a ScriptedServer received."""

    method: str
    path: str  # without the query
    query: str  # raw, still percent-encoded
    headers: dict[str, str]
    body: bytes

    def param(self, name: str) -> bytes | None:
        """The percent-decoded bytes of a query parameter (the last one of that
        name), or None. Bytes, because an info hash is binary."""
        value = None
        for item in self.query.split("&"):
            key, _, raw = item.partition("=")
            if urllib.parse.unquote(key) == name:
                value = urllib.parse.unquote_to_bytes(raw.replace("+", " "))
        return value


@dataclass
class Answer:
    """What a ScriptedServer sends. Content-Length is added unless given."""

    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    body: bytes = b""


class ScriptedServer:
    """An HTTP server on 127.0.0.1 (threads of its own) that answers each path
    as the test programmed it and records every request. Paths not programmed
    get 404."""

    def __init__(self):
        self._lock = threading.Lock()
        self._handlers: dict[str, Callable[[Request], Answer]] = {}
        self._requests: list[Request] = []
        self._server = http.server.ThreadingHTTPServer((LOCALHOST, 0), self._handler_class())
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="scripted-http", daemon=True)
        self._thread.start()

    def url(self, path: str = "/") -> str:
        return f"http://{LOCALHOST}:{self.port}{path}"

    def respond(
        self, path: str, body: bytes | str = b"", status: int = 200, headers: Mapping[str, str] | None = None
    ) -> None:
        """Answers every later request for `path` with this."""
        answer = Answer(status, dict(headers or {}), body.encode() if isinstance(body, str) else body)
        self.handle(path, lambda request: answer)

    def handle(self, path: str, handler: Callable[[Request], Answer]) -> None:
        """Answers every later request for `path` with handler(request), called on
        a server thread (it may sleep to test time-outs)."""
        with self._lock:
            self._handlers[path] = handler

    def requests(self, path: str | None = None) -> list[Request]:
        """The requests received so far (for `path` only, if given), oldest first."""
        with self._lock:
            return [r for r in self._requests if path is None or r.path == path]

    def wait_for_requests(self, path: str, count: int = 1, timeout: float = 10) -> list[Request]:
        """Waits until `path` got at least `count` requests; returns them."""
        return _wait_for_items(lambda: self.requests(path), count, timeout, f"requests for {path}")

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def _dispatch(self, request: Request) -> Answer:
        with self._lock:
            self._requests.append(request)
            handler = self._handlers.get(request.path)
        if handler is None:
            return Answer(404, {"Content-Type": "text/plain"}, b"not programmed\n")
        return handler(request)

    def _handler_class(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _serve(self) -> None:
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                answer = server._dispatch(Request(self.command, path, query, dict(self.headers.items()), body))
                self.send_response(answer.status)
                names = {name.lower() for name in answer.headers}
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                if "content-length" not in names:
                    self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer.body)

            do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _serve

            def log_message(self, format, *args) -> None:
                pass

        return Handler

