"""The installer's network client (build/net_client_probe) against a
scripted server over veth pairs between namespaces made here. Every case
has its own namespaces; the cases run in parallel."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import ZERO, mac_text  # noqa: E402

DSCV = (b"DSCV\nprobe line one\nprobe line two\nprobelabel\ni386\n\0")


class Script:
    """The server's side of one conversation, numbered as a server does."""

    def __init__(self, peer):
        self.peer = peer
        self.client = None
        self.sent = 0

    def offer(self, kind, payload, timeout=10.0):
        request = self.peer.receive_type(kind, timeout)
        assert request is not None, "no %r broadcast" % kind
        self.client = request.source
        self.sent = 1
        self.peer.send(self.client, 1, 0, payload)
        return request

    def next(self, timeout=5.0):
        """The client's next datagram (broadcast copies included)."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self.peer.receive(max(0.0, deadline - time.monotonic()))
            assert packet is not None, "the client sent nothing within %.1f s" % timeout
            if packet.source == self.client:
                return packet

    def expect(self, payload, timeout=5.0):
        """The client's next request, which must be this one, addressed to
        the server and acknowledging its last packet. Broadcast copies sent
        before the offer arrived (a slow test machine) are passed over."""
        deadline = time.monotonic() + timeout
        packet = self.next(timeout)
        while packet.destination == ZERO and packet.type in (b"DSCV", b"DRVR"):
            assert time.monotonic() < deadline, "only broadcasts, no %r" % payload
            packet = self.next(max(0.0, deadline - time.monotonic()))
        assert packet.payload == payload, "expected %r, got %r" % (payload, packet)
        assert packet.length == len(payload), packet
        assert packet.destination == self.peer.address, packet
        assert packet.acknowledgement == self.sent, packet
        return packet

    def answer(self, request, payload):
        self.sent += 1
        self.peer.send(self.client, self.sent, request.sequence, payload)


def pair(lab):
    """Client namespace with eth0 linked to srv0 of a server namespace."""
    client = lab.namespace("c")
    server = lab.namespace("s")
    lab.link(client, "eth0", server, "srv0")
    return client, server, lab.peer(server, "srv0")


def found(probe, peer, keep):
    probe.expect(r"^server ok %s keep %d$" % (mac_text(peer.address), keep))


# Offers: the 512-character rule and the keep line.

def offer_case(line2, third, keep):
    def case(lab):
        client, _, peer = pair(lab)
        probe = netlab.Probe(lab, client, ["find"])
        script = Script(peer)
        discovery = script.offer(b"DSCV", b"OFFR\n" + line2 + b"\n" + third)
        assert discovery.raw[20:] == DSCV and discovery.length == len(DSCV), discovery
        assert (discovery.destination, discovery.sequence, discovery.acknowledgement) == (ZERO, 1, 0)
        yack = script.expect(b"YACK\n")
        assert yack.sequence == 1, yack
        script.answer(yack, b"OK")
        found(probe, peer, keep)
    return case


def offer_passed_over(payload):
    def case(lab):
        client, _, peer = pair(lab)
        probe = netlab.Probe(lab, client, ["find"])
        script = Script(peer)
        script.offer(b"DSCV", payload)
        again = script.next()
        assert again.type == b"DSCV" and again.destination == ZERO, "offer taken: %r" % again
        script.client, script.sent = again.source, 1
        peer.send(again.source, 1, 0, b"OFFR\nfine\n")
        script.answer(script.expect(b"YACK\n"), b"OK")
        found(probe, peer, 0)
    return case


def first_in_window(first):
    """Another datagram numbered 1 reaches the client before the offer: the
    offer would need sequence 2, so the client broadcasts again."""
    def case(lab):
        client, _, peer = pair(lab)
        probe = netlab.Probe(lab, client, ["find"])
        request = peer.receive_type(b"DSCV", 10)
        first(peer, request.source)
        peer.send(request.source, 1, 0, b"OFFR\nlate\nkeep\n")
        script = Script(peer)
        script.client = request.source
        again = script.next()
        assert again.type == b"DSCV", "second datagram taken: %r" % again
        peer.send(again.source, 1, 0, b"OFFR\nnow\n")
        script.sent = 1
        script.answer(script.expect(b"YACK\n"), b"OK")
        found(probe, peer, 0)
    return case


def other_broadcast_first(lab):
    """Another client's broadcast (numbered 1, addressed to nobody) reaches
    the client before its offer: it is not counted, and the offer behind it
    is taken."""
    client, _, peer = pair(lab)
    probe = netlab.Probe(lab, client, ["find"])
    request = peer.receive_type(b"DSCV", 10)
    peer.send(ZERO, 1, 0, DSCV, source=bytes.fromhex("021122334455"))
    peer.send(request.source, 1, 0, b"OFFR\nfirst\nkeep\n")
    script = Script(peer)
    script.client, script.sent = request.source, 1
    yack = script.expect(b"YACK\n")
    assert yack.sequence == 1, yack
    script.answer(yack, b"OK")
    found(probe, peer, 1)


def offer_behind_dropped_datagrams(lab):
    """Malformed, foreign and misaddressed datagrams during the window are
    dropped; an offer 0.9 s after the broadcast is still taken."""
    client, server, peer = pair(lab)
    foreign = lab.peer(server, "srv0", port=5001)
    probe = netlab.Probe(lab, client, ["find"])
    request = peer.receive_type(b"DSCV", 10)
    me, other = request.source, bytes.fromhex("02aabbccddee")
    # Each would be a fine offer but for its flaw; none asks to keep.
    junk = [
        lambda: peer.send_raw(netlab.packet_bytes(peer.address, me, 1, 0, b"OFFR\nx\n")[:19]),
        lambda: peer.send(me, 1, 0, b"OFFR\nx\n", length=3),
        lambda: peer.send(other, 1, 0, b"OFFR\nx\n"),
        lambda: peer.send(me, 1, 1, b"OFFR\nx\n"),
        lambda: peer.send(me, 2, 0, b"OFFR\nx\n"),
        lambda: foreign.send(me, 1, 0, b"OFFR\nx\n"),
    ]
    for send in junk:
        send()
        time.sleep(0.1)
    time.sleep(max(0.0, request.time + 0.9 - time.monotonic()))
    peer.send(me, 1, 0, b"OFFR\nin time\nkeep\n")
    script = Script(peer)
    script.client, script.sent = me, 1
    yack = script.expect(b"YACK\n")
    assert yack.time - request.time > 0.85, "an offer was taken before the right one was sent"
    script.answer(yack, b"OK")
    found(probe, peer, 1)


def window_not_extended(lab):
    """With no offer, the next broadcast follows one second after the last,
    however many refused datagrams arrive meanwhile."""
    client, _, peer = pair(lab)
    netlab.Probe(lab, client, ["find"])
    first = peer.receive_type(b"DSCV", 10)
    while True:
        peer.send(first.source, 5, 0, b"OFFR\nout of sequence\n")
        packet = peer.receive(0.15)
        if packet is not None:
            break
        assert time.monotonic() - first.time < 4, "no second broadcast"
    gap = packet.time - first.time
    assert packet.type == b"DSCV" and 0.9 <= gap <= 2.0, (packet, gap)
    assert packet.raw == first.raw, "every broadcast copy is the same request"


def rediscovery_on_sixtieth_broadcast(lab):
    client, server, peer = pair(lab)
    probe = netlab.Probe(lab, client, ["list", "pause", "broadcast", "59", "broadcast", "1", "list"])
    probe.expect(r"^endpoints 1$")
    probe.expect(r"^paused$")
    lab.link(client, "eth1", server, "srv1")
    late = lab.peer(server, "srv1")
    probe.type("\n")
    probe.expect(r"^broadcast 59 endpoints 1$")
    probe.expect(r"^broadcast 1 endpoints 2$")
    # Only the 60th broadcast reaches the new interface.
    copy = late.receive(3)
    assert copy is not None and copy.payload == b"DRVR\nbroadcast 1\0", copy
    assert late.receive(0.3) is None, "earlier broadcasts went through the new interface"
    assert copy.source == netlab.hardware_address(client, "eth1")
    probe.expect(r"^endpoint 1 %s$" % mac_text(copy.source))


def file_headers_and_chunks(lab):
    """Header sizes 0 and -1, an empty first chunk, a 4076-byte chunk read
    with a 4096-byte buffer, a lost reply answered on the retransmission,
    a cut name, and the end of the list."""
    client, _, peer = pair(lab)
    probe = netlab.Probe(lab, client, ["drivers", "read", "4096", "next", "read", "4096", "read", "4096",
                                       "read", "4096", "next", "next", "next"])
    script = Script(peer)
    drivers = script.offer(b"DRVR", b"OFDR")
    assert drivers.payload == b"DRVR\n" + os.uname().release.encode() + b"\0", drivers
    retr = script.expect(b"RETR")
    assert retr.sequence == 1
    script.answer(retr, b"FILE\nsystem.opk\n0\n")
    probe.expect(r"^drivers ok$")
    script.answer(script.expect(b"RETR"), b"")
    probe.expect(r"^read 0$")
    script.answer(script.expect(b"RETR"), b"FILE\nbig.opk\n5000\n")
    probe.expect(r"^file big.opk 5000 cut 0$")
    script.answer(script.expect(b"RETR"), bytes(range(256)) * 15 + bytes(236))
    probe.expect(r"^read 4076$")
    lost = script.expect(b"RETR")
    again = script.next(3.0)
    assert again.raw == lost.raw and 0.5 < again.time - lost.time < 2.5, (lost, again)
    script.answer(again, b"x" * 924)
    probe.expect(r"^read 924$")
    script.answer(script.expect(b"RETR"), b"")
    probe.expect(r"^read 0$")
    script.answer(script.expect(b"RETR"), b"FILE\nbad.opk\n-1\n")
    probe.expect(r"^end$")
    script.answer(script.expect(b"RETR"), b"FILE\n" + b"n" * 27 + b".scr-and-more\n7\n")
    probe.expect(r"^file n{27}\.scr 7 cut 1$")
    script.answer(script.expect(b"RETR"), b"DONE")
    probe.expect(r"^end$")
    assert probe.wait(5) == 0


def acknowledgement_unanswered(lab):
    """"YACK" unanswered five times: a new "DSCV" follows, and the keep wish
    is that of the next offer."""
    client, _, peer = pair(lab)
    probe = netlab.Probe(lab, client, ["find"])
    script = Script(peer)
    script.offer(b"DSCV", b"OFFR\nfirst\nkeep\n")
    tries = [script.expect(b"YACK\n", 3.0) for _ in range(5)]
    assert all(t.raw == tries[0].raw for t in tries), "retransmissions differ"
    # One try a second (arrival times jitter on a busy machine).
    span = tries[-1].time - tries[0].time
    assert 3.5 < span < 6.5, span
    again = script.next(3.0)
    assert again.type == b"DSCV", again
    script.client, script.sent = again.source, 1
    peer.send(again.source, 1, 0, b"OFFR\nsecond\n")
    script.answer(script.expect(b"YACK\n"), b"OK")
    found(probe, peer, 0)


def termination(kind):
    """The final wait: a "TERM" out of sequence or an accepted packet of
    another type leaves it waiting (same "WTRM" a second later); an
    accepted "TERM" or console input ends it."""
    def case(lab):
        client, _, peer = pair(lab)
        probe = netlab.Probe(lab, client, ["find", "wait"])
        script = Script(peer)
        script.offer(b"DSCV", b"OFFR\nsrv\n")
        script.answer(script.expect(b"YACK\n"), b"OK")
        found(probe, peer, 0)
        wtrm = script.expect(b"WTRM")
        peer.send(script.client, script.sent, wtrm.sequence, b"TERM")  # a repeated number
        peer.send(script.client, script.sent + 2, wtrm.sequence, b"TERM")  # one ahead
        script.answer(wtrm, b"WAIT")  # accepted, not "TERM"
        again = script.next(3.0)
        assert again.raw == wtrm.raw, (wtrm, again)
        if kind == "console":
            probe.type("x")
        else:
            script.answer(again, b"TERM")
        probe.expect(r"^terminated$", 3)
        assert probe.wait(5) == 0
    return case


def reply_through_second_interface(lab):
    client = lab.namespace("c")
    silent_ns = lab.namespace("s1")
    server = lab.namespace("s2")
    lab.link(client, "eth0", silent_ns, "srv0")
    lab.link(client, "eth1", server, "srv0")
    silent = lab.peer(silent_ns, "srv0")
    peer = lab.peer(server, "srv0")
    probe = netlab.Probe(lab, client, ["list", "find", "state", "start", "state"])
    probe.expect(r"^endpoints 2$")
    script = Script(peer)
    copy = script.offer(b"DSCV", b"OFFR\nsecond\n")
    first = silent.receive_type(b"DSCV", 5)
    assert first.source == netlab.hardware_address(client, "eth0")
    assert copy.source == netlab.hardware_address(client, "eth1")
    assert first.payload == copy.payload and (first.sequence, copy.sequence) == (1, 1)
    script.answer(script.expect(b"YACK\n"), b"OK")
    found(probe, peer, 0)
    probe.expect(r"^state sent 1 received 2 selected 1$")
    script.answer(script.expect(b"STRT"), b"OK")
    probe.expect(r"^start ok$")
    probe.expect(r"^state sent 2 received 3 selected 1$")
    stray = silent.receive(0.3)
    assert stray is None or stray.type == b"DSCV", "the first interface carried %r" % stray


CASES = {
    "offer line 2 of 512 characters": offer_case(b"s" * 512, b"", 0),
    "keep with its newline": offer_case(b"srv", b"keep\n", 1),
    "keep without newline": offer_case(b"srv", b"keep", 0),
    "keep in capitals": offer_case(b"srv", b"KEEP\n", 0),
    "offer line 2 of 513 characters": offer_passed_over(b"OFFR\n" + b"s" * 513 + b"\nkeep\n"),
    "offer with one newline": offer_passed_over(b"OFFR\nkeep"),
    "wrong type first in the window": first_in_window(
        lambda peer, me: peer.send(me, 1, 0, b"OFDR")),
    "another client's broadcast first": other_broadcast_first,
    "offer 0.9 s late behind dropped datagrams": offer_behind_dropped_datagrams,
    "window not extended by refused datagrams": window_not_extended,
    "60th broadcast rediscovers": rediscovery_on_sixtieth_broadcast,
    "file headers and chunks": file_headers_and_chunks,
    "acknowledgement unanswered five times": acknowledgement_unanswered,
    "termination by TERM": termination("term"),
    "termination by console input": termination("console"),
    "reply through the second interface": reply_through_second_interface,
}


class ConversationTest(unittest.TestCase):
    def test_cases(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                if failure:
                    self.fail(failure)


if __name__ == "__main__":
    unittest.main()
