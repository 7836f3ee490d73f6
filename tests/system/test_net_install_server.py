"""build/install-server over veth pairs between namespaces made here: with
the installer's client (build/net_client_probe), with scripted clients
that retransmit and interleave, several clients at once over a lossy hub,
and its command line."""

import filecmp
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import ZERO, mac_text  # noqa: E402

CLIENT_STEPS = ["drivers", "save", None, "find", "start", "saveall", None, "wait"]


def make_files(directory, sizes, seed):
    """Files of random bytes with the given {name: size}; their paths."""
    generator = random.Random(seed)
    paths = []
    for name, size in sizes.items():
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(generator.randbytes(size))
        paths.append(path)
    return paths


def client_steps(directory):
    os.makedirs(os.path.join(directory, "files"))
    steps = list(CLIENT_STEPS)
    steps[2] = os.path.join(directory, "drivers.opk")
    steps[6] = os.path.join(directory, "files")
    return steps


def check_received(directory, drivers, files):
    assert filecmp.cmp(drivers, os.path.join(directory, "drivers.opk"), shallow=False), "driver file"
    names = sorted(os.listdir(os.path.join(directory, "files")))
    assert names == sorted(os.path.basename(f) for f in files), names
    for path in files:
        received = os.path.join(directory, "files", os.path.basename(path))
        assert filecmp.cmp(path, received, shallow=False), "%s differs" % path


def with_workspace(case):
    def run(lab):
        with tempfile.TemporaryDirectory(prefix="net-server-", ignore_cleanup_errors=True) as path:
            case(lab, path)
    return run


def served_files(directory, drivers_size, sizes, seed):
    """The driver file and the files of sizes in directory/served: the
    driver's path and the files' paths."""
    served = os.path.join(directory, "served")
    os.makedirs(served)
    drivers, = make_files(served, {"drivers.opk": drivers_size}, seed)
    return drivers, make_files(served, sizes, seed + 1)


SIZES = {"a-empty.opk": 0, "b-one.opk": 1, "c-chunk.opk": 4076, "d-chunk-and-one.opk": 4077,
         "e-large.opk": 300000, "autorun.scr": 120}


@with_workspace
def installer_client(lab, directory):
    """The client's whole conversation: drivers, offer with keep, the file
    list in order byte for byte, termination; the server exits after one."""
    drivers, files = served_files(directory, 10000, SIZES, 1)
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, "-k", "-n", "1",
                                            "--identity", "test server"] + files)
    server.expect(r"serving 6 files and drivers drivers.opk on srv0 \(([0-9A-F:]{17})\), port 5000")
    server_mac = mac_text(netlab.hardware_address(server_ns, "srv0"))
    client_mac = mac_text(netlab.hardware_address(client_ns, "eth0"))
    probe = netlab.Probe(lab, client_ns, client_steps(directory))
    probe.expect(r"^drivers ok$")
    probe.expect(r"^save ok$")
    probe.expect(r"^server ok %s keep 1$" % server_mac)
    probe.expect(r"^start ok$")
    for name, size in SIZES.items():
        probe.expect(r"^file %s %d$" % (re.escape(name), size))
    probe.expect(r"^end$")
    probe.expect(r"^terminated$")
    assert probe.wait(10) == 0
    assert server.process.wait(10) == 0
    server.output.rest()
    lines = [line[len(client_mac) + 1:] for line in server.output.seen if line.startswith(client_mac)]
    expected = [r"found, asks for drivers: %s$" % re.escape(os.uname().release), r"file started drivers\.opk \(10000 bytes\)",
                r"file done drivers\.opk 10000 bytes in [0-9.]+ s \([0-9.]+ MB/s\)",
                r"found, discovery: probe line one\|probe line two\|probelabel\|i386\|",
                r"offer acknowledged", r"transfer started"]
    for name, size in SIZES.items():
        expected += [r"file started %s \(%d bytes\)" % (re.escape(name), size),
                     r"file done %s %d bytes in " % (re.escape(name), size)]
    expected += [r"file list over", r"terminated"]
    assert len(lines) == len(expected), lines
    for line, pattern in zip(lines, expected):
        assert re.match(pattern, line), (pattern, line)
    check_received(directory, drivers, files)


@with_workspace
def scripted_clients(lab, directory):
    """Two clients interleaved: each has its own conversation; a repeated
    request gets the same reply again; a request out of sequence or to
    another server gets none; every reply is a broadcast."""
    drivers, = make_files(directory, {"drivers.opk": 5000}, 3)
    first_file, = make_files(directory, {"first.opk": 4080}, 4)
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    # Reading /proc/self/mem from its start fails (EIO): a file that cannot be read.
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, first_file, "/proc/self/mem"])
    server.expect(r"^serving ")
    me = lab.peer(client_ns, "eth0")
    server_address = netlab.hardware_address(server_ns, "srv0")
    a, b = bytes.fromhex("02000000000a"), bytes.fromhex("02000000000b")

    def ask(source, destination, sequence, acknowledgement, payload, answered=True):
        me.send(destination, sequence, acknowledgement, payload, source=source)
        deadline = time.monotonic() + (2.0 if answered else 0.4)
        while time.monotonic() < deadline:
            reply = me.receive(max(0.0, deadline - time.monotonic()))
            if reply is None:
                break
            if reply.destination == source:
                assert answered, "answered %r with %r" % (payload, reply)
                assert reply.source == server_address and reply.port == 5000, reply
                assert reply.size == 20 + reply.length, reply
                return reply
        assert not answered, "no answer to %r" % payload
        return None

    discovery = b"DSCV\none\ntwo\nlabel\ni386\n\0"
    offer_a = ask(a, ZERO, 1, 0, discovery)
    assert re.fullmatch(rb"OFFR\ninstall-server [^\n]+\n", offer_a.payload), offer_a
    assert (offer_a.sequence, offer_a.acknowledgement) == (1, 0)
    offer_b = ask(b, ZERO, 1, 0, discovery)
    assert (offer_b.sequence, offer_b.acknowledgement) == (1, 0)
    yack = ask(a, server_address, 1, 1, b"YACK\n")
    assert (yack.sequence, yack.acknowledgement) == (2, 1)
    assert ask(a, server_address, 1, 1, b"YACK\n").raw == yack.raw, "repeated request, other reply"
    ask(b, server_address, 3, 1, b"STRT", answered=False)            # out of sequence
    ask(a, bytes.fromhex("02ffffffffff"), 2, 2, b"STRT", answered=False)  # another server
    ask(bytes.fromhex("02000000000c"), server_address, 1, 1, b"YACK\n", answered=False)  # unknown
    assert ask(b, server_address, 1, 1, b"YACK\n").sequence == 2
    start = ask(a, server_address, 2, 2, b"STRT")
    header = ask(a, server_address, 3, 3, b"RETR")
    assert header.payload == b"FILE\nfirst.opk\n4080\n" and header.sequence == 4, header
    assert ask(a, server_address, 3, 3, b"RETR").raw == header.raw
    chunk = ask(a, server_address, 4, 4, b"RETR")
    assert ask(a, server_address, 4, 4, b"RETR").raw == chunk.raw
    rest = ask(a, server_address, 5, 5, b"RETR")
    with open(first_file, "rb") as f:
        assert chunk.payload + rest.payload == f.read()
    assert chunk.length == 4076 and rest.length == 4
    assert ask(a, server_address, 6, 6, b"RETR").length == 0
    assert start.sequence == 3
    # The second file's data cannot be read: no short file, no more answers.
    assert ask(a, server_address, 7, 7, b"RETR").payload == b"FILE\nmem\n0\n"
    ask(a, server_address, 8, 8, b"RETR", answered=False)
    ask(a, server_address, 8, 8, b"RETR", answered=False)
    ask(a, server_address, 9, 8, b"WTRM", answered=False)
    server.expect(r"^%s file failed mem after 0 bytes: Input/output error; no more answers$"
                  % mac_text(a))
    # b's conversation goes on.
    assert ask(b, server_address, 2, 2, b"STRT").sequence == 3
    header = ask(b, server_address, 3, 3, b"RETR")
    assert header.payload == b"FILE\nfirst.opk\n4080\n" and header.sequence == 4, header
    for sequence, length in ((4, 4076), (5, 4), (6, 0)):
        assert ask(b, server_address, sequence, sequence, b"RETR").length == length
    assert ask(b, server_address, 7, 7, b"RETR").payload == b"FILE\nmem\n0\n"
    offer_c = ask(bytes.fromhex("02000000000c"), ZERO, 1, 0, b"DRVR\n6.1\0")
    assert offer_c.payload.startswith(b"OFDR"), offer_c
    driver_header = ask(bytes.fromhex("02000000000c"), server_address, 1, 1, b"RETR")
    assert driver_header.payload == b"FILE\ndrivers.opk\n5000\n", driver_header
    assert me.broadcast_only, "a reply went to an address other than 255.255.255.255"


def lossy_hub_clients(count, loss, sizes):
    @with_workspace
    def case(lab, directory):
        drivers, files = served_files(directory, 9000, sizes, 5)
        server_ns, hub_ns = lab.namespace("s"), lab.namespace("h")
        lab.link(hub_ns, "h0", server_ns, "srv0")
        clients = []
        for i in range(count):
            ns = lab.namespace("c%d" % i)
            lab.link(ns, "eth0", hub_ns, "h%d" % (i + 1))
            clients.append(ns)
        hub = netlab.Hub(hub_ns, ["h%d" % i for i in range(count + 1)], loss=loss, seed=7)
        try:
            server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, "-n", str(count)] + files)
            server.expect(r"^serving ")
            probes = []
            for i, ns in enumerate(clients):
                place = os.path.join(directory, "client%d" % i)
                probes.append((place, netlab.Probe(lab, ns, client_steps(place))))
            for place, probe in probes:
                probe.expect(r"^terminated$", 120)
                assert probe.wait(10) == 0
                check_received(place, drivers, files)
            assert server.process.wait(15) == 0
            tail = server.output.rest()
            assert "%d clients terminated" % count in tail, tail
        finally:
            hub.close()
        if loss:
            assert hub.dropped > 0, "the hub dropped nothing: no retransmission was needed"
    return case


CASES = {
    "the installer's client, whole conversation": installer_client,
    "scripted clients interleaved and retransmitting": scripted_clients,
    "eight clients at once": lossy_hub_clients(8, 0.0, {"p.opk": 200000, "q.scr": 50}),
    "four clients over a lossy hub": lossy_hub_clients(4, 0.04, {"p.opk": 30000, "q.scr": 50,
                                                                 "r.opk": 4076}),
}


def run_server(lab, namespace, arguments):
    return subprocess.run(["ip", "netns", "exec", namespace, os.path.join(netlab.build_dir(), "install-server")]
                          + arguments, capture_output=True, text=True, timeout=10)


class InstallServerTest(unittest.TestCase):
    def test_conversations(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                if failure:
                    self.fail(failure)

    def test_command_line(self):
        directory = tempfile.mkdtemp(prefix="net-server-options-")
        self.addCleanup(shutil.rmtree, directory)
        drivers, package = make_files(directory, {"drivers.opk": 10, "p.opk": 10}, 8)
        long_name, = make_files(directory, {"n" * 32 + ".opk": 1}, 9)
        with netlab.Lab() as lab:
            ns = lab.namespace("o")
            cases = [
                (["--help"], 0, r"usage: install-server -i INTERFACE -d DRIVERS\.opk"),
                (["-h"], 0, r"--count N"),
                (["-d", drivers, package], 2, r"no interface given"),
                (["-i", "lo", package], 2, r"no driver package given"),
                (["-i", "lo", "-d", drivers, "--frobnicate"], 2, r"unknown option --frobnicate"),
                (["-i", "lo", "-d", drivers, "-n", "0"], 2, r"bad count: 0"),
                (["-i", "lo", "-d", drivers, "-n", "two"], 2, r"bad count: two"),
                (["-i", "lo", "-d", drivers, "-n"], 2, r"-n needs a number"),
                (["-i", "lo", "-d", drivers, directory + "/missing.opk"], 2, r"not a regular file"),
                (["-i", "lo", "-d", drivers, directory], 2, r"not a regular file"),
                (["-i", "lo", "-d", drivers, long_name], 2, r"1 to 31 characters"),
                (["-i", "lo", "-d", drivers, "--identity", "x" * 513], 2, r"at most 512"),
                (["-i", "nosuch0", "-d", drivers], 1, r"no interface nosuch0"),
                (["-i", "lo", "-d", drivers], 1, r"has no hardware address"),
            ]
            for arguments, status, pattern in cases:
                with self.subTest(" ".join(arguments)[:60]):
                    result = run_server(lab, ns, arguments)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertRegex(result.stdout + result.stderr, pattern)


if __name__ == "__main__":
    unittest.main()
