"""A libtorrent peer for the handshake interop tests, driven over its standard streams.

    handshake_peer.py FOLDER ENCRYPTION [LEVEL]

seeds a small v1 torrent made in FOLDER from 127.0.0.2 with the harness's
encryption policy ENCRYPTION ("forced", "disabled" or "enabled"), optionally with
another allowed_enc_level ("rc4", "plaintext", "both"), and prints its readiness
line "ready PORT INFOHASH". Then it reads commands, one a line:

    connect ADDRESS PORT   asks libtorrent to connect to a peer; answers "ok"
    peers                  one line "peer ENCRYPTED RC4" (0 or 1 each) per
                           connection libtorrent has, then "end"
    quit                   ends it (so does the end of its input)

It ends by itself after a minute, whatever happens to its parent.
"""

import os
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "system"))

import libtorrent as lt  # noqa: E402

from harness import LtPeer, make_payload, make_torrent, report_ready  # noqa: E402

LEVELS = {"rc4": lt.enc_level.pe_rc4, "plaintext": lt.enc_level.pe_plaintext, "both": lt.enc_level.pe_both}


def wait_until_finished(peer: LtPeer) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        peer.session.wait_for_alert(100)
        if any(isinstance(alert, lt.torrent_finished_alert) for alert in peer.session.pop_alerts()):
            return
    raise AssertionError("libtorrent's torrent did not start")


def main() -> int:
    folder = Path(sys.argv[1])
    encryption = sys.argv[2]
    # Status alerts tell when the torrent is ready.
    settings = {"alert_mask": lt.alert_category.status}
    if len(sys.argv) > 3:
        settings["allowed_enc_level"] = LEVELS[sys.argv[3]]

    timer = threading.Timer(60, os._exit, args=(1,))
    timer.daemon = True
    timer.start()

    data = folder / "data"
    make_payload(data, {"payload.bin": 65536})
    torrent_file = folder / "payload.torrent"
    info_hash = make_torrent(data / "payload.bin", torrent_file)
    peer = LtPeer("127.0.0.2", encryption, settings)
    torrent = peer.seed(torrent_file, data, trackers=False)
    # A torrent still starting turns peers away, even once its status says it seeds.
    wait_until_finished(peer)
    report_ready(peer.port, info_hash)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "connect":
            torrent.connect(words[1], int(words[2]))
            print("ok", flush=True)
        elif words[0] == "peers":
            for view in torrent.peers():
                print(f"peer {int(view.encrypted)} {int(view.rc4)}")
            print("end", flush=True)
        elif words[0] == "quit":
            break
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
