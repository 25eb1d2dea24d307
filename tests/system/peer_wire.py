"""The peer protocol spoken by hand, plaintext only, for system tests whose peer
must do what libtorrent will not: serve corrupt blocks, send peer exchange for a
private torrent, send a "port" message at a chosen moment.

Builders return the bytes of one handshake or message; readers take a socket
and raise EOFError (from harness.recv_exactly) when it closes first.
"""

import socket
import struct

from harness import LOCALHOST, recv_exactly

PROTOCOL = b"\x13BitTorrent protocol"
HANDSHAKE_LENGTH = 68
# The reserved bytes of a handshake: none set, or the extension protocol's bit.
NO_EXTENSIONS = bytes(8)
EXTENSION_PROTOCOL = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])

# Message ids.
UNCHOKE = 1
INTERESTED = 2
BITFIELD = 5
REQUEST = 6
PIECE = 7
PORT = 9
EXTENDED = 20


def handshake(info_hash: bytes, peer_id: bytes, reserved: bytes = NO_EXTENSIONS) -> bytes:
    assert len(info_hash) == 20 and len(peer_id) == 20 and len(reserved) == 8
    return PROTOCOL + reserved + info_hash + peer_id


def read_handshake(connection: socket.socket) -> tuple[bytes, bytes, bytes] | None:
    """The reserved bytes, info hash and peer id of the other side's handshake;
    None when it does not speak the BitTorrent protocol."""
    received = recv_exactly(connection, HANDSHAKE_LENGTH)
    if received[:20] != PROTOCOL:
        return None
    return received[20:28], received[28:48], received[48:68]


def message(message_id: int, payload: bytes = b"") -> bytes:
    return struct.pack(">IB", 1 + len(payload), message_id) + payload


def extended(extended_id: int, body: bytes) -> bytes:
    """An extension-protocol message: extended id 0 is the extension handshake."""
    return message(EXTENDED, bytes([extended_id]) + body)


def bitfield(piece_count: int) -> bytes:
    """A bitfield message that claims every piece."""
    bits = bytearray((piece_count + 7) // 8)
    for i in range(piece_count):
        bits[i // 8] |= 0x80 >> (i % 8)
    return message(BITFIELD, bytes(bits))


def read_message(connection: socket.socket) -> bytes:
    """The next message's id and payload; b"" for a keep-alive."""
    (length,) = struct.unpack(">I", recv_exactly(connection, 4))
    return recv_exactly(connection, length) if length else b""


class ScriptedPeer:
    """A connection from `address` to the program under test at 127.0.0.1:port,
    both handshakes done (AssertionError if the other side's is not one)."""

    def __init__(self, port: int, info_hash_hex: str, address: str, peer_id: bytes, reserved: bytes = NO_EXTENSIONS):
        self.connection = socket.create_connection((LOCALHOST, port), timeout=10, source_address=(address, 0))
        self.connection.sendall(handshake(bytes.fromhex(info_hash_hex), peer_id, reserved))
        answer = read_handshake(self.connection)
        assert answer is not None, "the other side does not speak the BitTorrent protocol"
        self.reserved = answer[0]

    def send(self, data: bytes) -> None:
        self.connection.sendall(data)

    def read_extended(self, extended_id: int) -> bytes:
        """The body of the next extension-protocol message with `extended_id`,
        skipping every other message before it."""
        while True:
            body = read_message(self.connection)
            if len(body) >= 2 and body[0] == EXTENDED and body[1] == extended_id:
                return body[2:]

    def close(self) -> None:
        self.connection.close()
