#!/usr/bin/python3
"""Makes the fixture torrents of the metainfo tests with libtorrent and mktorrent.

Run with Debian's /usr/bin/python3 (it has python3-libtorrent):

    make-torrents.py OUT        the .torrent files and torrents.txt into OUT
    make-torrents.py --corpus   the .torrent files into fuzz/corpus/metainfo/ as seeds

torrents.txt records for each torrent what libtorrent reads from it; the unit test,
whose CTest fixture runs this script into the build folder, checks that our parser reads
the same. The content is made from fixed random seeds, so only the creation dates change
from one run to the next.
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile

import libtorrent as lt

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "..", "fuzz", "corpus", "metainfo")
PIECE_SIZE = 16384
MKTORRENT_PIECE_BITS = 15  # the smallest piece size mktorrent accepts: 32 KiB


def write_content(root, files, seed):
    """Creates each (relative path, length) under root with pseudo-random bytes."""
    rng = random.Random(seed)
    for relative, length in files:
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(rng.randbytes(length))


def libtorrent_torrent(content, target, trackers, webseeds=(), private=False, comment=None, creator=None):
    """trackers: (url, tier) pairs, in the order they are written."""
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(content, target))
    maker = lt.create_torrent(fs, PIECE_SIZE, flags=lt.create_torrent.v1_only)
    for url, tier in trackers:
        maker.add_tracker(url, tier)
    for url in webseeds:
        maker.add_url_seed(url)
    maker.set_priv(private)
    if comment is not None:
        maker.set_comment(comment)
    if creator is not None:
        maker.set_creator(creator)
    lt.set_piece_hashes(maker, content)
    return lt.bencode(maker.generate())


def mktorrent_torrent(content, target, tiers, webseeds=(), private=False, comment=None):
    """tiers: lists of announce URLs; mktorrent writes one -a per tier."""
    with tempfile.TemporaryDirectory() as scratch:
        output = os.path.join(scratch, "out.torrent")
        command = ["mktorrent", "-l", str(MKTORRENT_PIECE_BITS), "-o", output]
        for tier in tiers:
            command += ["-a", ",".join(tier)]
        for url in webseeds:
            command += ["-w", url]
        if private:
            command.append("-p")
        if comment is not None:
            command += ["-c", comment]
        command.append(os.path.join(content, target))
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        with open(output, "rb") as f:
            return f.read()


def webseeds_as_written(data):
    """The web seed URLs as the file holds them. libtorrent's own list appends "/" to the
    URLs of multi-file torrents, which is the web-seed client's business, not the
    parser's."""
    urls = lt.bdecode(data).get(b"url-list", [])
    if isinstance(urls, bytes):
        urls = [urls]
    return [u.decode() for u in urls if isinstance(u, bytes)]


def trackers_as_written(data):
    """(tier, url) of each tracker in the file's order. libtorrent reports the same set but
    may shuffle the trackers of a tier."""
    meta = lt.bdecode(data)
    tiers = meta.get(b"announce-list") or [[meta[b"announce"]]]
    return [(tier, url.decode()) for tier, urls in enumerate(tiers) for url in urls]


def describe(filename, data):
    info = lt.torrent_info(data)
    files = info.files()
    webseeds = webseeds_as_written(data)
    reported = [w["url"] for w in info.web_seeds()]
    trackers = trackers_as_written(data)
    assert sorted((t.tier, t.url) for t in info.trackers()) == sorted(trackers), (info.trackers(), trackers)
    assert [u.rstrip("/") for u in reported] == [u.rstrip("/") for u in webseeds], (reported, webseeds)
    lines = [
        f"torrent {filename}",
        f"hash {info.info_hashes().v1}",
        f"name {info.name()}",
        f"private {int(info.priv())}",
        f"pieceSize {info.piece_length()}",
        f"pieceCount {info.num_pieces()}",
        f"totalSize {info.total_size()}",
        f"comment {info.comment()}",
        f"creator {info.creator()}",
        f"date {info.creation_date()}",
    ]
    lines += [f"file {files.file_size(i)} {files.file_path(i)}" for i in range(files.num_files())]
    lines += [f"piece {info.hash_for_piece(i).hex()}" for i in range(info.num_pieces())]
    lines += [f"tracker {tier} {url}" for tier, url in trackers]
    lines += [f"webseed {url}" for url in webseeds]
    lines.append("end")
    # Our parser hashes the canonical re-encoding; these fixtures are canonical already.
    assert hashlib.sha1(lt.bencode(lt.bdecode(data)[b"info"])).hexdigest() == str(info.info_hashes().v1)
    return lines


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    out = CORPUS if argv[1] == "--corpus" else argv[1]
    os.makedirs(out, exist_ok=True)
    torrents = {}
    with tempfile.TemporaryDirectory() as content:
        write_content(content, [("single.bin", 70000)], 1)
        write_content(content, [("multi/a.txt", 5000), ("multi/sub/b.bin", 30000),
                                ("multi/with space/\u00e9t\u00e9.dat", 0), ("multi/z.bin", 16384)], 2)
        write_content(content, [("tiered.iso", 40000)], 3)
        write_content(content, [("mk-single.bin", 100000)], 4)
        write_content(content, [("mk-multi/one", 40000), ("mk-multi/deep/er/two", 32768)], 5)

        torrents["lt-single.torrent"] = libtorrent_torrent(
            content, "single.bin", [("http://127.0.0.1:6969/announce", 0)],
            comment="a single file", creator="make-torrents")
        torrents["lt-multi.torrent"] = libtorrent_torrent(
            content, "multi", [("http://127.0.0.1:6969/announce", 0)])
        torrents["lt-tiers.torrent"] = libtorrent_torrent(
            content, "tiered.iso",
            [("http://127.0.0.1:6969/announce", 0), ("http://127.0.0.2:6969/announce", 0),
             ("https://127.0.0.3/tracker", 1), ("http://127.0.0.4/announce.php?k=1", 2)],
            webseeds=["http://127.0.0.1:8080/files/tiered.iso", "http://127.0.0.2:8080/mirror/tiered.iso"],
            private=True)
        torrents["mk-single.torrent"] = mktorrent_torrent(
            content, "mk-single.bin", [["http://127.0.0.1:6969/announce"]],
            webseeds=["http://127.0.0.1:8080/mk-single.bin"])
        torrents["mk-multi-private.torrent"] = mktorrent_torrent(
            content, "mk-multi",
            [["http://127.0.0.1:6969/announce", "http://127.0.0.2:6969/announce"],
             ["http://127.0.0.3:6969/announce"]],
            webseeds=["http://127.0.0.1:8080/", "http://127.0.0.2:8080/mirror"],
            private=True, comment="several tiers")

    lines = ["# Written by make-torrents.py: what libtorrent reads from each fixture torrent."]
    for filename, data in torrents.items():
        with open(os.path.join(out, filename), "wb") as f:
            f.write(data)
        lines += describe(filename, data)
    if out != CORPUS:
        with open(os.path.join(out, "torrents.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
