"""The installer's client (build/net_client_probe) and build/install-server
over a faulty link between namespaces made here: datagrams lost (one in ten
at random, three in ten spread out) and sent twice (at once, or a second
later through a second path) by nftables rules in a middle namespace, and
every frame delayed past one second by a vde hub and wirefilter. Each case moves the driver file and several files, compares
them byte for byte, and prints what both ends sent again, as seen by packet
sockets on their interfaces. The cases run in parallel."""

import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import ZERO, mac_text  # noqa: E402
from test_net_install_server import check_received, client_steps, served_files, with_workspace  # noqa: E402

# Sizes around the 4076-byte chunk and an empty file (configuration files,
# which the server sends as they are, so their sizes are exact); small
# enough that the retransmission waits dominate.
SIZES = {"a-empty.scr": 0, "b-one.scr": 1, "c-chunk.scr": 4076, "d-chunk-and-one.scr": 4077,
         "e-five-chunks.scr": 20000, "autorun.scr": 120}
# Past one second each exchange waits for several retransmissions.
SLOW_SIZES = {"a-one.scr": 1, "b-chunk-and-one.scr": 4077, "autorun.scr": 120}


def lossy(loss=None, duplicate=None, late=None):
    def make(lab, client_ns, server_ns, directory):
        return netlab.lossy_wire(lab, client_ns, "eth0", server_ns, "srv0", loss=loss, duplicate=duplicate,
                                 late=late, directory=directory)
    return make


def delayed(delay):
    def make(lab, client_ns, server_ns, directory):
        return netlab.delayed_wire(lab, client_ns, "eth0", server_ns, "srv0", delay, directory)
    return make


def dropped_both_ways(wire, client, server, exchanges):
    counts = wire.counters()
    assert counts["lost_fa"] > 0 and counts["lost_fb"] > 0, "nothing lost: %r" % counts
    assert client["repeated"] > 0, "lost datagrams, yet the client sent nothing again: %r" % client


def one_retry_per_loss(wire, client, server, exchanges):
    """On a fast link each lost datagram costs exactly one retry: a request
    or its reply lost, the request again a second later; a broadcast or its
    offer lost, one more broadcast. A retry without a loss would be a wait
    cut short or a request the server left unanswered."""
    counts = wire.counters()
    lost = counts["lost_fa"] + counts["lost_fb"]
    retries = client["repeated"] + client["broadcasts"] - 2  # two conversations
    assert retries == lost, "%d datagrams lost, %d retries: %r" % (lost, retries, client)


def doubled_both_ways(wire, client, server, exchanges):
    counts = wire.counters()
    assert counts["doubled_fa"] > 0 and counts["doubled_fb"] > 0, "nothing doubled: %r" % counts
    assert client["duplicates"] > 0 and server["duplicates"] > 0, (client, server)


def no_retry(wire, client, server, exchanges):
    """Duplicates alone never make the client wait out a second."""
    assert client["repeated"] == 0 and client["broadcasts"] == 2, client


def each_request_resent(least_round_trip):
    """Every request went out at least twice: no reply can come back
    within the client's one-second wait."""
    def check(wire, client, server, exchanges):
        counts = [count for count, _ in exchanges]
        assert counts and min(counts) >= 2, "a request was answered within a second: %r" % counts
        trips = [trip for _, trip in exchanges if trip is not None]
        assert trips and min(trips) >= least_round_trip, "round trips %r" % trips
    return check


def fault_case(make_wire, sizes, checks, seed):
    @with_workspace
    def case(lab, directory):
        drivers, files = served_files(directory, 6000, sizes, seed)
        client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
        wire = make_wire(lab, client_ns, server_ns, directory)
        client_view = lab.capture(client_ns, "eth0")
        server_view = lab.capture(server_ns, "srv0")
        client_mac = mac_text(netlab.hardware_address(client_ns, "eth0"))
        server_mac = mac_text(netlab.hardware_address(server_ns, "srv0"))
        server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers] + files)
        server.expect(r" serving ")
        began = time.monotonic()
        probe = netlab.Probe(lab, client_ns, client_steps(directory))
        lines = [r"^drivers ok$", r"^save ok$", r"^server ok %s keep 0$" % server_mac, r"^start ok$"]
        lines += [r"^file %s %d$" % (re.escape(name), size) for name, size in sizes.items()]
        lines += [r"^end$", r"^terminated$"]
        for line in lines:
            probe.expect(line, 150)
        assert probe.wait(10) == 0
        took = time.monotonic() - began
        server.expect(r"%s +terminated$" % client_mac, 5)
        client_view.close()
        server_view.close()
        check_received(directory, drivers, files)
        client = netlab.repeats(client_view.records)
        server_counts = netlab.repeats(server_view.records)
        exchanges = netlab.transmissions(client_view.records)
        print("%s: %d files in %.2f s; client: %d broadcasts, %d requests, %d sent again, %d duplicates "
              "received; server: %d replies, %d sent again, %d duplicates received; wire: %s"
              % (case.name, len(files) + 1, took, client["broadcasts"], client["sent"], client["repeated"],
                 client["duplicates"], server_counts["sent"], server_counts["repeated"],
                 server_counts["duplicates"], wire_text(wire)), flush=True)
        for check in checks:
            check(wire, client, server_counts, exchanges)
    return case


def wire_text(wire):
    counts = wire.counters()
    if not counts:
        return "delay only"
    return ", ".join("%s %d" % item for item in sorted(counts.items()))


def named(cases):
    for name, case in cases.items():
        case.name = name
    return cases


CASES = named({
    "one in ten lost each way at random": fault_case(
        lossy(loss="numgen random mod 10 < 1"), SIZES, [dropped_both_ways, one_retry_per_loss], 11),
    "three in ten lost each way, never two in a row": fault_case(
        lossy(loss="numgen inc mod 10 { 0, 3, 6 }"), SIZES, [dropped_both_ways, one_retry_per_loss], 12),
    "every datagram twice each way": fault_case(
        lossy(duplicate=""), SIZES, [doubled_both_ways, no_retry], 13),
    "half twice and one in ten lost each way": fault_case(
        lossy(loss="numgen random mod 10 < 1", duplicate="numgen random mod 2 < 1"), SIZES,
        [dropped_both_ways, doubled_both_ways], 14),
    "one in ten lost each way, every datagram again 1.0 to 1.2 s later by a second path": fault_case(
        lossy(loss="numgen random mod 10 < 1", duplicate="", late="1100+100"), SIZES,
        [dropped_both_ways, doubled_both_ways], 17),
    "1.0 to 1.2 s delay each way": fault_case(delayed("1100+100"), SLOW_SIZES, [each_request_resent(1.95)], 15),
    "0.6 to 0.8 s delay each way": fault_case(delayed("700+100"), SLOW_SIZES, [each_request_resent(1.15)], 16),
})


DISCOVERY = b"DSCV\nscripted\nclient\nlabel\ni386\n\0"


def scripted_client(lab, directory):
    """A scripted client (a Peer) linked to install-server serving one file:
    (ask, the server's address), where ask(destination, sequence,
    acknowledgement, payload) sends a request and returns the reply
    addressed to the client within a second, or None."""
    drivers, files = served_files(directory, 100, {"only.scr": 50}, 21)
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers] + files)
    server.expect(r" serving ")
    me = lab.peer(client_ns, "eth0")

    def ask(destination, sequence, acknowledgement, payload):
        me.send(destination, sequence, acknowledgement, payload)
        deadline = time.monotonic() + 1.0
        while True:
            reply = me.receive(max(0.0, deadline - time.monotonic()))
            if reply is None or reply.destination == me.address:
                return reply

    return ask, netlab.hardware_address(server_ns, "srv0")


class NetworkFaultTest(unittest.TestCase):
    def test_transfers(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                if failure:
                    self.fail(failure)

    # A late copy of a discovery broadcast, one that took a slower second
    # path or was overtaken (wirefilter -N with a delay of 0.1 to 1.5 s
    # ended about one transfer in six with "start fail"), once replaced the
    # conversation the client had gone on with: its next request was never
    # answered.
    def test_late_copy_of_a_broadcast(self):
        """A late copy of the broadcast after the offer was acknowledged
        leaves the conversation going; a new broadcast followed by a
        request numbered 1 still starts a new one."""
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="net-faults-") as directory:
            ask, server = scripted_client(lab, directory)
            offer = ask(ZERO, 1, 0, DISCOVERY)
            self.assertTrue(offer is not None and offer.type == b"OFFR", offer)
            self.assertEqual(ask(server, 1, 1, b"YACK\n").sequence, 2)
            ask(ZERO, 1, 0, DISCOVERY)  # the late copy; its offer means nothing to the client
            start = ask(server, 2, 2, b"STRT")
            self.assertTrue(start is not None and start.sequence == 3, "the conversation ended: %r" % start)
            self.assertEqual(ask(server, 3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")
            # The client gives up and starts again: broadcast, then 1, 2, 3.
            self.assertEqual(ask(ZERO, 1, 0, DISCOVERY).sequence, 1)
            self.assertEqual(ask(server, 1, 1, b"YACK\n").sequence, 2)
            self.assertEqual(ask(server, 2, 2, b"STRT").sequence, 3)
            self.assertEqual(ask(server, 3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")

    def test_restart_after_the_offer(self):
        """The same steps without the late copy: the conversation goes on,
        and a new broadcast starts it afresh (what the expected failure
        above must keep when it is mended)."""
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="net-faults-") as directory:
            ask, server = scripted_client(lab, directory)
            self.assertEqual(ask(ZERO, 1, 0, DISCOVERY).type, b"OFFR")
            self.assertEqual(ask(server, 1, 1, b"YACK\n").sequence, 2)
            self.assertEqual(ask(server, 2, 2, b"STRT").sequence, 3)
            self.assertEqual(ask(server, 3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")
            self.assertEqual(ask(ZERO, 1, 0, DISCOVERY).sequence, 1)
            self.assertEqual(ask(server, 1, 1, b"YACK\n").sequence, 2)
            self.assertEqual(ask(server, 2, 2, b"STRT").sequence, 3)
            self.assertEqual(ask(server, 3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")


if __name__ == "__main__":
    unittest.main()
