#!/usr/bin/python3
"""Makes the fixture torrents of the verification and resume tests with libtorrent.

Run with Debian's /usr/bin/python3 (it has python3-libtorrent). The content is not kept:
the unit tests write the same bytes again with the generator below (tests/unit/support/
payload.h holds its twin), so only the .torrent files live in tests/data/.

three.torrent: piece size 16384, files a.bin (20000 bytes), b.empty (0), c.bin (30000) and
d.bin (10000): piece 1 is shared by a.bin and c.bin, piece 3 by c.bin and d.bin.
"""

import os
import sys
import tempfile

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE_SIZE = 16384
FILES = [("a.bin", 20000, 1), ("b.empty", 0, 2), ("c.bin", 30000, 3), ("d.bin", 10000, 4)]


def payload(length, seed):
    """The bytes of a fixture file: the high bytes of a 32-bit linear congruential sequence."""
    out = bytearray(length)
    x = seed
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def main():
    with tempfile.TemporaryDirectory() as content:
        root = os.path.join(content, "three")
        os.makedirs(root)
        for name, length, seed in FILES:
            with open(os.path.join(root, name), "wb") as out:
                out.write(payload(length, seed))
        # Added one by one: the tests rely on the files coming in the order of FILES.
        fs = lt.file_storage()
        for name, length, _ in FILES:
            fs.add_file(os.path.join("three", name), length)
        maker = lt.create_torrent(fs, PIECE_SIZE, flags=lt.create_torrent.v1_only)
        maker.add_tracker("http://127.0.0.1:6969/announce", 0)
        lt.set_piece_hashes(maker, content)
        with open(os.path.join(HERE, "three.torrent"), "wb") as out:
            out.write(lt.bencode(maker.generate()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
