"""The installer's client (build/net_client_probe) and build/install-server
over a faulty link between namespaces made here: datagrams lost (one in ten
at random, three in ten spread out) and sent twice by nftables rules in a
middle namespace, and every frame delayed past one second by a vde hub and
wirefilter. Each case moves the driver file and several files, compares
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
# Where losses are drawn at random, enough datagrams that a run without any
# (0.9 to the power of about 130 at one in ten) does not happen.
RANDOM_SIZES = dict(SIZES, **{"f-thirty-chunks.scr": 120000})
# Past one second each exchange waits for several retransmissions.
SLOW_SIZES = {"a-one.scr": 1, "b-chunk-and-one.scr": 4077, "autorun.scr": 120}


def lossy(loss=None, duplicate=None):
    def make(lab, client_ns, server_ns, directory):
        return netlab.lossy_wire(lab, client_ns, "eth0", server_ns, "srv0", loss=loss, duplicate=duplicate)
    return make


def delayed(delay):
    def make(lab, client_ns, server_ns, directory):
        return netlab.delayed_wire(lab, client_ns, "eth0", server_ns, "srv0", delay, directory)
    return make


def dropped(wire, client, server, exchanges):
    counts = wire.counters()
    assert counts["lost_fa"] + counts["lost_fb"] > 0, "nothing lost: %r" % counts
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


def slow_round_trips(least):
    """No reply came back sooner than least seconds after its request was
    first sent (the kernel's time stamps: a busy machine only adds to
    them), so the client's one-second waits ran out and it sent again."""
    def check(wire, client, server, exchanges):
        trips = [trip for _, trip in exchanges if trip is not None]
        assert trips and min(trips) >= least, "round trips %r" % trips
        assert client["repeated"] > 0, client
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
        trips = [trip for _, trip in exchanges if trip is not None]
        print("%s: %d files in %.2f s; client: %d broadcasts, %d requests, %d sent again, %d duplicates "
              "received, round trips %.3f to %.3f s; server: %d replies, %d sent again, %d duplicates "
              "received; wire: %s"
              % (case.name, len(files) + 1, took, client["broadcasts"], client["sent"], client["repeated"],
                 client["duplicates"], min(trips), max(trips), server_counts["sent"], server_counts["repeated"],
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
        lossy(loss="numgen random mod 10 < 1"), RANDOM_SIZES, [dropped, one_retry_per_loss], 11),
    "three in ten lost each way, never two in a row": fault_case(
        lossy(loss="numgen inc mod 10 { 0, 3, 6 }"), SIZES, [dropped, one_retry_per_loss], 12),
    "every datagram twice each way": fault_case(
        lossy(duplicate=""), SIZES, [doubled_both_ways, no_retry], 13),
    "half twice and one in ten lost each way": fault_case(
        lossy(loss="numgen random mod 10 < 1", duplicate="numgen random mod 2 < 1"), RANDOM_SIZES,
        [dropped, doubled_both_ways], 14),
    "1.0 to 1.2 s delay each way": fault_case(delayed("1100+100"), SLOW_SIZES, [slow_round_trips(1.95)], 15),
    "0.6 to 0.8 s delay each way": fault_case(delayed("700+100"), SLOW_SIZES, [slow_round_trips(1.15)], 16),
})


DISCOVERY = b"DSCV\nscripted\nclient\nlabel\ni386\n\0"
DRIVERS = b"DRVR\n6.1\0"


class ScriptedClient:
    """A scripted client (a Peer) linked to install-server, which serves a
    driver package and one file only.scr of 50 (their bytes in
    drivers and data)."""

    def __init__(self, lab, directory):
        drivers, files = served_files(directory, 100, {"only.scr": 50}, 21)
        with open(drivers, "rb") as f:
            self.drivers = f.read()
        with open(files[0], "rb") as f:
            self.data = f.read()
        client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
        lab.link(client_ns, "eth0", server_ns, "srv0")
        server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers] + files)
        server.expect(r" serving ")
        self.server_lines = server.output
        self.me = lab.peer(client_ns, "eth0")
        self.server = netlab.hardware_address(server_ns, "srv0")

    def ask(self, sequence, acknowledgement, payload, broadcast=False):
        """Sends a request (to the server, or broadcast) and returns the
        first reply addressed to the client within a second, or None."""
        self.me.send(ZERO if broadcast else self.server, sequence, acknowledgement, payload)
        return self._reply(1.0)

    def late(self, sequence, acknowledgement, payload, broadcast=False):
        """The late copy of an earlier request: sent, and whatever the
        server answers to it is read and passed over."""
        self.me.send(ZERO if broadcast else self.server, sequence, acknowledgement, payload)
        while self._reply(0.3) is not None:
            pass

    def _reply(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            reply = self.me.receive(max(0.0, deadline - time.monotonic()))
            if reply is None or reply.destination == self.me.address:
                return reply

    def fetch_drivers(self, test):
        """The whole driver conversation: its header, then chunks to the end."""
        test.assertEqual(self.ask(1, 0, DRIVERS, broadcast=True).type, b"OFDR")
        test.assertEqual(self.ask(1, 1, b"RETR").payload, b"FILE\ndrivers.opk\n%d\n" % len(self.drivers))
        received, sequence = b"", 2
        while True:
            chunk = self.ask(sequence, sequence, b"RETR").payload
            sequence += 1
            if not chunk:
                break
            received += chunk
        test.assertEqual(received, self.drivers)


def scripted(body):
    """A test method run with a ScriptedClient of its own."""
    def run(self):
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="net-faults-") as directory:
            client = ScriptedClient(lab, directory)
            try:
                body(self, client)
            except AssertionError:
                # What the server said of it, for a failure seen only once.
                for _, line in list(client.server_lines.stamped):
                    print("server: " + line, flush=True)
                raise
    run.__doc__ = body.__doc__
    run.__name__ = body.__name__
    return run


class NetworkFaultTest(unittest.TestCase):
    def test_transfers(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                if failure:
                    self.fail(failure)

    @scripted
    def test_conversations_without_late_copies(self, client):
        """Drivers, then the installation conversation up to the file's
        data; then a new broadcast and requests numbered from 1 again start
        the installation conversation afresh (what the late-copy cases
        below keep)."""
        client.fetch_drivers(self)
        for _ in range(2):
            self.assertEqual(client.ask(1, 0, DISCOVERY, broadcast=True).type, b"OFFR")
            self.assertEqual(client.ask(1, 1, b"YACK\n").sequence, 2)
            self.assertEqual(client.ask(2, 2, b"STRT").sequence, 3)
            self.assertEqual(client.ask(3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")
            self.assertEqual(client.ask(4, 4, b"RETR").payload, client.data)

    # Datagrams that arrive late, through a slower second path or overtaken
    # by later ones, were once taken as the client's current requests. Over
    # wirefilter -N with a delay of 0.1 to 1.5 s each way, one transfer in
    # six ended with "start fail"; with every datagram of the client again
    # 1.0 to 1.2 s later by a second path, one in twelve installed none of
    # the files and still ended as a finished installation.

    @scripted
    def test_late_copy_of_the_discovery(self, client):
        """A late copy of the discovery broadcast after the offer was
        acknowledged leaves the conversation going (it once started a new
        one there, and the client's next request was never answered); a new
        broadcast followed by a request numbered 1 still starts a new one."""
        self.assertEqual(client.ask(1, 0, DISCOVERY, broadcast=True).type, b"OFFR")
        self.assertEqual(client.ask(1, 1, b"YACK\n").sequence, 2)
        client.late(1, 0, DISCOVERY, broadcast=True)
        start = client.ask(2, 2, b"STRT")
        self.assertTrue(start is not None and start.sequence == 3, "the conversation ended: %r" % start)
        self.assertEqual(client.ask(3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")
        self.assertEqual(client.ask(1, 0, DISCOVERY, broadcast=True).sequence, 1)
        self.assertEqual(client.ask(1, 1, b"YACK\n").sequence, 2)
        self.assertEqual(client.ask(2, 2, b"STRT").sequence, 3)
        self.assertEqual(client.ask(3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")

    @scripted
    def test_late_request_of_the_driver_conversation(self, client):
        """A late copy of a driver file request, numbered as the next request
        of the installation conversation, is not taken there (it once was:
        the "RETR" numbered 2 moved the list on in place of "STRT", and the
        client got the file's data where it asked for its header, which
        ended its list before the first file)."""
        client.fetch_drivers(self)
        self.assertEqual(client.ask(1, 0, DISCOVERY, broadcast=True).type, b"OFFR")
        self.assertEqual(client.ask(1, 1, b"YACK\n").sequence, 2)
        client.late(2, 2, b"RETR")
        self.assertEqual(client.ask(2, 2, b"STRT").sequence, 3)
        self.assertEqual(client.ask(3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")

    @scripted
    def test_late_copies_of_the_driver_conversation(self, client):
        """Late copies of the driver broadcast and its requests in the middle
        of the installation conversation leave it going (they once turned it
        into a driver conversation again, which answered the client's data
        request with its end of the list: "DONE" was taken as the file)."""
        client.fetch_drivers(self)
        self.assertEqual(client.ask(1, 0, DISCOVERY, broadcast=True).type, b"OFFR")
        self.assertEqual(client.ask(1, 1, b"YACK\n").sequence, 2)
        self.assertEqual(client.ask(2, 2, b"STRT").sequence, 3)
        self.assertEqual(client.ask(3, 3, b"RETR").payload, b"FILE\nonly.scr\n50\n")
        client.late(1, 0, DRIVERS, broadcast=True)
        for sequence in (1, 2, 3):
            client.late(sequence, sequence, b"RETR")
        self.assertEqual(client.ask(4, 4, b"RETR").payload, client.data)


if __name__ == "__main__":
    unittest.main()
