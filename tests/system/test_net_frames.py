"""How the installer's client (build/net_client_probe) sends its requests
on the link, against build/install-server and against a minimal server of
the test's own (a UDP socket bound to port 5000 that answers by IP
broadcast): discovery as a link-level broadcast, every later request as
a frame to the server's hardware address, broadcasts again where such
frames go unanswered, and the old way (every request a broadcast) still
served. Every case has its own namespaces; the cases run in parallel."""

import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import ZERO  # noqa: E402
from test_net_install_server import check_received, client_steps, served_files  # noqa: E402

BROADCAST = b"\xff" * 6
CHUNK = 4076


class MinimalServer:
    """One router's conversations as the protocol has a server hold them,
    over a plain UDP socket (netlab.Peer) on interface: "OFDR" and the
    driver file, "OFFR", any answer to "YACK" and "STRT", the files, "TERM".
    address is the hardware address it writes into its packets (its own
    interface's by default). Runs on a thread for at most limit seconds."""

    def __init__(self, lab, namespace, interface, drivers, files, address=None, limit=120.0):
        self.peer = lab.peer(namespace, interface)
        self.address = address or self.peer.address
        self.drivers, self.files = drivers, files
        self.requests = []  # every netlab.Packet received from the router
        self.deadline = time.monotonic() + limit
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _items(self, paths):
        """The answers to successive "RETR": per file its header, its
        chunks and an empty chunk; then the end of the list."""
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            yield b"FILE\n%s\n%d\n" % (os.path.basename(path).encode(), len(data))
            for at in range(0, len(data), CHUNK):
                yield data[at:at + CHUNK]
            yield b""
        while True:
            yield b"DONE"

    def _run(self):
        client, sent, last, reply, items = None, 0, 0, None, None
        while not self.stop and time.monotonic() < self.deadline:
            packet = self.peer.receive(0.2)
            if packet is None or packet.source == self.address or packet.length != len(packet.payload):
                continue
            self.requests.append(packet)
            if packet.destination == ZERO and packet.type in (b"DRVR", b"DSCV"):
                client, sent, last = packet.source, 1, 0
                drivers = packet.type == b"DRVR"
                items = self._items([self.drivers] if drivers else self.files)
                reply = (1, 0, b"OFDR" if drivers else b"OFFR\nminimal server\n")
            elif packet.source != client or packet.destination != self.address:
                continue
            elif packet.sequence == last + 1:
                last = packet.sequence
                sent += 1
                answer = {b"YACK": b"OK", b"STRT": b"OK", b"WTRM": b"TERM"}.get(packet.type)
                reply = (sent, last, next(items) if answer is None else answer)
            elif packet.sequence != last:
                continue
            # A retransmission is answered with the same reply again.
            self.peer.send(client, *reply, source=self.address)

    def close(self):
        self.stop = True
        self.thread.join()


def addressed(records):
    """The first sending of each request the client addressed to a server
    (not discovery), and every later sending of one, from the client's
    Capture records: (first, again) lists of Packets."""
    first, again, seen = [], [], set()
    for _, outgoing, packet in records:
        if not outgoing or packet.destination == ZERO:
            continue
        (again if packet.raw in seen else first).append(packet)
        seen.add(packet.raw)
    return first, again


def discovery_broadcast(records):
    broadcasts = [p for _, out, p in records if out and p.destination == ZERO]
    assert broadcasts, "no discovery seen"
    for packet in broadcasts:
        assert packet.link_destination == BROADCAST, "discovery not a link broadcast: %r" % packet


def conversation(lab, directory, client_ns, frames):
    """Runs the probe's whole conversation (driver file, offer, files,
    termination) with capture on the client's eth0; the capture records."""
    view = lab.capture(client_ns, "eth0")
    probe = netlab.Probe(lab, client_ns, ([] if frames else ["no-frames"]) + client_steps(directory))
    probe.expect(r"^terminated$", 90)
    assert probe.wait(10) == 0
    view.close()
    return view.records


def with_install_server(frames, packet_sockets=True):
    """The installation server as it is, with the client of either kind;
    without packet_sockets, the server runs without the privilege to open
    one: a single thread takes every request from its UDP socket and every
    reply is a broadcast."""
    def case(lab):
        with tempfile.TemporaryDirectory(prefix="net-frames-") as directory:
            drivers, files = served_files(directory, 9000, {"a.scr": 5000, "b.scr": 0}, 3, packages=["base"])
            client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
            lab.link(client_ns, "eth0", server_ns, "srv0")
            wrapper = [] if packet_sockets else ["setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"]
            server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, "-n", "1"] + files, wrapper=wrapper)
            if packet_sockets:
                server.expect(r" serving .* replies to each router's hardware address, \d+ serving threads$")
            else:
                server.expect(r" no packet socket \(Operation not permitted\): every reply goes out as an IP broadcast$")
                server.expect(r" serving .* replies broadcast, 1 serving threads$")
            records = conversation(lab, directory, client_ns, frames)
            assert server.process.wait(10) == 0
            check_received(directory, drivers, files)
            discovery_broadcast(records)
            first, _ = addressed(records)
            assert len(first) > 10, first
            expected = netlab.hardware_address(server_ns, "srv0") if frames else BROADCAST
            wrong = [p for p in first if p.link_destination != expected]
            assert not wrong, "requests not sent to %s: %r" % (netlab.mac_text(expected), wrong[:3])
    return case


def with_minimal_server(address):
    """A server that knows nothing of frames: with its own hardware address
    in its packets, every request after discovery reaches it as a frame to
    that address (IPv4 destination still 255.255.255.255); with another
    address there, the frames reach nobody and the client falls back to
    broadcasts, giving frames up after a few unanswered tries."""
    def case(lab):
        with tempfile.TemporaryDirectory(prefix="net-frames-") as directory:
            generator = random.Random(5)
            drivers = os.path.join(directory, "drivers.bin")
            files = [os.path.join(directory, name) for name in ("x.scr", "y.scr")]
            for path, size in zip([drivers] + files, (6000, 9000, CHUNK)):
                with open(path, "wb") as f:
                    f.write(generator.randbytes(size))
            client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
            lab.link(client_ns, "eth0", server_ns, "srv0")
            server = MinimalServer(lab, server_ns, "srv0", drivers, files, address=address)
            started = time.monotonic()
            records = conversation(lab, os.path.join(directory, "got"), client_ns, True)
            seconds = time.monotonic() - started
            server.close()
            check_received(os.path.join(directory, "got"), drivers, files)
            assert server.peer.broadcast_only, "a request reached the server not as an IPv4 broadcast"
            discovery_broadcast(records)
            first, again = addressed(records)
            framed = [p for p in first + again if p.link_destination == server.address]
            if address is None:
                unframed = [p for p in first if p.link_destination != server.address]
                assert not unframed, "requests not framed to the server: %r" % unframed[:3]
                assert seconds < 30, seconds
                return
            # Two conversations (drivers, installation): each gives frames
            # up after three unanswered tries, then every request is a
            # broadcast that the server answers.
            assert len(framed) == 6, framed
            assert all(p.link_destination == BROADCAST for p in first[-5:]), first[-5:]
            assert seconds < 60, seconds
    return case


def with_another_router_first():
    """Two routers on a bridge: the second waits while the first goes
    through its conversations, and its socket meanwhile holds the first
    one's broadcasts and the offers made to it. Those came before its own
    broadcast and answer nothing of it: each of its conversations takes
    the offer to its first broadcast (one broadcast each, never a second a
    second later)."""
    def case(lab):
        with tempfile.TemporaryDirectory(prefix="net-frames-") as directory:
            drivers, files = served_files(directory, 9000, {"a.scr": 5000}, 4, packages=["base"])
            server_ns = lab.namespace("s")
            subprocess.run(["ip", "-n", server_ns, "link", "add", "br0", "type", "bridge"], check=True)
            subprocess.run(["ip", "-n", server_ns, "link", "set", "br0", "up"], check=True)
            routers = []
            for i in range(2):
                ns = lab.namespace("c%d" % i)
                lab.link(ns, "eth0", server_ns, "p%d" % i)
                subprocess.run(["ip", "-n", server_ns, "link", "set", "p%d" % i, "master", "br0"], check=True)
                routers.append(ns)
            netlab.wait_running(server_ns, "br0")
            server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", drivers, "-n", "2"] + files)
            server.expect(r" serving ")
            first_dir, second_dir = os.path.join(directory, "first"), os.path.join(directory, "second")
            view = lab.capture(routers[1], "eth0")
            second = netlab.Probe(lab, routers[1], ["pause"] + client_steps(second_dir))
            second.expect(r"^paused$", 30)
            first = conversation(lab, first_dir, routers[0], True)
            assert netlab.repeats(first)["broadcasts"] == 2, netlab.repeats(first)
            second.type("\n")
            second.expect(r"^terminated$", 90)
            assert second.wait(10) == 0
            view.close()
            assert server.process.wait(10) == 0
            for received in (first_dir, second_dir):
                check_received(received, drivers, files)
            heard = [p for _, out, p in view.records if not out and p.destination == ZERO]
            assert heard, "the second router's socket heard nothing of the first one's conversations"
            counts = netlab.repeats(view.records)
            assert counts["broadcasts"] == 2, counts
    return case


CASES = {
    "new client, install-server: requests framed to the server": with_install_server(True),
    "old client, install-server: every request a broadcast": with_install_server(False),
    "new client, install-server without a packet socket": with_install_server(True, packet_sockets=False),
    "new client, minimal server: requests framed to it": with_minimal_server(None),
    "new client, minimal server under another address: back to broadcasts":
        with_minimal_server(bytes.fromhex("02dead000001")),
    "a router that heard another's conversations first takes its first offers": with_another_router_first(),
}


class FramesTest(unittest.TestCase):
    def test_cases(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                self.assertIsNone(failure, failure)


if __name__ == "__main__":
    unittest.main()
