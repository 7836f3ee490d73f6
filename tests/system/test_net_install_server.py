"""build/install-server over veth pairs and bridges between namespaces made
here: with the installer's client (build/net_client_probe), with scripted
clients that retransmit, interleave and forge addresses, fifty routers at
once, plans per router, the checks before serving, and its command line."""

import filecmp
import json
import os
import pty
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402
from netlab import ZERO, mac_text, router_lines  # noqa: E402

CLIENT_STEPS = ["drivers", "save", None, "find", "start", "saveall", None, "wait"]


def script_bytes(generator, size):
    """size bytes of random comment lines: a script the router (and so the
    server's check) takes, each byte still left to chance."""
    letters = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-"
    text = bytearray()
    while len(text) < size:
        text += b"#" + bytes(generator.choice(letters) for _ in range(generator.randrange(0, 70))) + b"\n"
    return bytes(text[:size])


def make_files(directory, sizes, seed):
    """Files with the given {name: size}, their paths: random bytes, and for
    a configuration file (".scr") random comment lines; their paths."""
    generator = random.Random(seed)
    paths = []
    for name, size in sizes.items():
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(script_bytes(generator, size) if name.endswith(".scr") else generator.randbytes(size))
        paths.append(path)
    return paths


def make_package(directory, name, size, seed):
    """A valid package name.opk holding one file of size random bytes."""
    tree = tempfile.mkdtemp(prefix="pkg-", dir=directory)
    with open(os.path.join(tree, "PKGINFO"), "w") as f:
        f.write("name: %s\nversion: 1.%d\n" % (name, seed))
    os.makedirs(os.path.join(tree, "usr", "share", name))
    make_files(os.path.join(tree, "usr", "share", name), {"data": size}, seed)
    path = os.path.join(directory, name + ".opk")
    subprocess.run([os.path.join(netlab.build_dir(), "opk"), "build", tree, path], check=True,
                   capture_output=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1000000000"))
    shutil.rmtree(tree)
    return path


def client_steps(directory):
    os.makedirs(os.path.join(directory, "files"), exist_ok=True)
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


def served_files(directory, drivers_size, sizes, seed, packages=()):
    """In directory/served: a driver package holding drivers_size random
    bytes, a package per name of packages and the configuration files of
    sizes ({name: size}, exact sizes of comment lines: the server checks
    them as scripts). The driver's path and the files' paths, packages
    first."""
    served = os.path.join(directory, "served")
    os.makedirs(served)
    drivers = make_package(served, "drivers", drivers_size, seed)
    files = [make_package(served, name, 20000 + 4076 * k, seed + k) for k, name in enumerate(packages)]
    return drivers, files + make_files(served, sizes, seed + 1)


# Configuration files are sent as they are: the chunk boundaries by exact
# sizes, the largest near a script's limit of 256 KiB.
SIZES = {"a-empty.scr": 0, "b-one.scr": 1, "c-chunk.scr": 4076, "d-chunk-and-one.scr": 4077,
         "e-large.scr": 260000}


def bridged(lab, count, macs=None):
    """A server namespace with bridge br0 and count client namespaces, each
    with eth0 on a port of it; (server namespace, client namespaces)."""
    server_ns = lab.namespace("s")
    lab.bridge(server_ns)
    clients = []
    for i in range(count):
        ns = lab.namespace("c%d" % i)
        lab.attach(server_ns, "br0", ns, "eth0", "p%d" % i, mac=macs[i] if macs else None)
        clients.append(ns)
    netlab.wait_running(server_ns, "br0")
    return server_ns, clients


@with_workspace
def installer_client(lab, directory):
    """The client's whole conversation: drivers, offer with keep, the file
    list in order byte for byte, termination; every line timed and naming
    the router, the same events in the events file; the server exits
    after one."""
    drivers, files = served_files(directory, 10000, SIZES, 1, packages=["base"])
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    events = os.path.join(directory, "events.jsonl")
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, "-k", "-n", "1", "--events", events,
                                            "--identity", "test server"] + files)
    server.expect(r"serving 6 files for every router on srv0 \(([0-9A-F:]{17})\), port 5000, "
                  r"replies to each router's hardware address")
    server_mac = mac_text(netlab.hardware_address(server_ns, "srv0"))
    client = netlab.hardware_address(client_ns, "eth0")
    probe = netlab.Probe(lab, client_ns, client_steps(directory))
    probe.expect(r"^drivers ok$")
    probe.expect(r"^save ok$")
    probe.expect(r"^server ok %s keep 1$" % server_mac)
    probe.expect(r"^start ok$")
    for path in files:
        probe.expect(r"^file %s %d$" % (re.escape(os.path.basename(path)), os.path.getsize(path)))
    probe.expect(r"^end$")
    probe.expect(r"^terminated$")
    assert probe.wait(10) == 0
    assert server.process.wait(10) == 0
    server.output.rest()
    for line in server.output.seen:
        assert netlab.LINE.match(line), "a line without time or address: %r" % line
    lines = router_lines(server.output.seen, client)
    total = sum(os.path.getsize(f) for f in files)
    driver_size = os.path.getsize(drivers)
    expected = [r"discovered, asks for drivers for kernel %s; plan command line$" % re.escape(os.uname().release),
                r"offered driver package drivers\.opk \(%d bytes\)$" % driver_size,
                r"file started drivers\.opk \(%d bytes\)$" % driver_size,
                r"file done drivers\.opk %d bytes in [0-9.]+ s \([0-9.]+ MB/s\)$" % driver_size,
                r"discovered, disk label probelabel; client probe line one\|probe line two\|i386; plan command line$",
                r"offered 6 files, %d bytes, keep yes$" % total,
                r"offer acknowledged$", r"transfer started$"]
    for path in files:
        name, size = re.escape(os.path.basename(path)), os.path.getsize(path)
        expected += [r"file started %s \(%d bytes\)$" % (name, size), r"file done %s %d bytes in " % (name, size)]
    expected += [r"file list over$", r"terminated$"]
    assert len(lines) == len(expected), lines
    for line, pattern in zip(lines, expected):
        assert re.match(pattern, line), (pattern, line)
    check_received(directory, drivers, files)
    with open(events) as f:
        records = [json.loads(line) for line in f]
    mine = [r for r in records if r["router"] == mac_text(client)]
    assert [r["text"] for r in mine] == lines, (mine, lines)
    done = [r for r in mine if r["event"] == "file_done"]
    assert [(r["file"], r["bytes"]) for r in done] == \
        [("drivers.opk", driver_size)] + [(os.path.basename(f), os.path.getsize(f)) for f in files], done


@with_workspace
def scripted_clients(lab, directory):
    """Routers a and b interleaved: each has its own conversation; a
    repeated request gets the same reply again; a request out of sequence,
    to another server or from a router without a conversation gets none
    (that one with a line); offers are broadcasts, every other reply goes
    to its router alone."""
    drivers = make_package(directory, "drivers", 5000, 3)
    first, = make_files(directory, {"first.scr": 4080}, 4)
    a, b = bytes.fromhex("02000000000a"), bytes.fromhex("02000000000b")
    server_ns, (a_ns, b_ns) = bridged(lab, 2, macs=[mac_text(a), mac_text(b)])
    server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", drivers, first])
    server.expect(r" serving ")
    peers = {a: lab.peer(a_ns, "eth0"), b: lab.peer(b_ns, "eth0")}
    server_address = netlab.hardware_address(server_ns, "br0")
    seen_by = {a: [], b: []}

    def ask(source, destination, sequence, acknowledgement, payload, answered=True, sender=None):
        me = peers[sender or source]
        me.send(destination, sequence, acknowledgement, payload, source=source)
        deadline = time.monotonic() + (2.0 if answered else 0.4)
        while time.monotonic() < deadline:
            reply = me.receive(max(0.0, deadline - time.monotonic()))
            if reply is None:
                break
            seen_by[sender or source].append(reply)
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
    server.expect(r"%s +retransmission: request 1 repeated, reply 2 sent again$" % mac_text(a))
    ask(b, server_address, 3, 1, b"STRT", answered=False)            # out of sequence
    ask(a, bytes.fromhex("02ffffffffff"), 2, 2, b"STRT", answered=False)  # another server
    stranger = bytes.fromhex("02000000000c")
    ask(stranger, server_address, 1, 1, b"YACK\n", answered=False, sender=a)
    server.expect(r"%s +unknown client: request \"YACK\" 1 without a conversation" % mac_text(stranger))
    assert ask(b, server_address, 1, 1, b"YACK\n").sequence == 2
    start = ask(a, server_address, 2, 2, b"STRT")
    assert start.sequence == 3
    header = ask(a, server_address, 3, 3, b"RETR")
    assert header.payload == b"FILE\nfirst.scr\n4080\n" and header.sequence == 4, header
    assert ask(a, server_address, 3, 3, b"RETR").raw == header.raw
    chunk = ask(a, server_address, 4, 4, b"RETR")
    assert ask(a, server_address, 4, 4, b"RETR").raw == chunk.raw
    rest = ask(a, server_address, 5, 5, b"RETR")
    with open(first, "rb") as f:
        assert chunk.payload + rest.payload == f.read()
    assert chunk.length == 4076 and rest.length == 4
    assert ask(a, server_address, 6, 6, b"RETR").length == 0
    assert ask(a, server_address, 7, 7, b"RETR").payload == b"DONE"
    assert ask(a, server_address, 8, 8, b"WTRM").payload == b"TERM"
    # b's conversation goes on.
    assert ask(b, server_address, 2, 2, b"STRT").sequence == 3
    header = ask(b, server_address, 3, 3, b"RETR")
    assert header.payload == b"FILE\nfirst.scr\n4080\n" and header.sequence == 4, header
    for sequence, length in ((4, 4076), (5, 4), (6, 0)):
        assert ask(b, server_address, sequence, sequence, b"RETR").length == length
    offer_c = ask(stranger, ZERO, 1, 0, b"DRVR\n6.1\0", sender=a)
    assert offer_c.payload.startswith(b"OFDR"), offer_c
    for peer in peers.values():
        assert peer.broadcast_only, "a reply went to an address other than 255.255.255.255"
    # Each router saw the offers (broadcasts) and its own replies, never the other's.
    for me, other in ((a, b), (b, a)):
        foreign = [p for p in seen_by[me] if p.destination == other and not p.type.startswith(b"OFF")]
        assert not foreign, "%s received %r" % (mac_text(me), foreign[:3])
    assert any(p.destination == b for p in seen_by[a]), "a never saw b's offer"


def many_clients(count, loss, sizes, packages=(), bridge=False, drivers_size=10000, options=()):
    @with_workspace
    def case(lab, directory):
        drivers, files = served_files(directory, drivers_size, sizes, 5, packages)
        if bridge:
            server_ns, clients = bridged(lab, count)
            interface, hub = "br0", None
        else:
            server_ns, hub_ns = lab.namespace("s"), lab.namespace("h")
            lab.link(hub_ns, "h0", server_ns, "srv0")
            clients = []
            for i in range(count):
                ns = lab.namespace("c%d" % i)
                lab.link(ns, "eth0", hub_ns, "h%d" % (i + 1))
                clients.append(ns)
            hub = netlab.Hub(hub_ns, ["h%d" % i for i in range(count + 1)], loss=loss, seed=7)
            interface = "srv0"
        try:
            server = netlab.Server(lab, server_ns, ["-i", interface, "-d", drivers, "-n", str(count)] + list(options)
                                   + files)
            server.expect(r" serving ")
            probes = []
            for i, ns in enumerate(clients):
                place = os.path.join(directory, "client%d" % i)
                probes.append((place, netlab.Probe(lab, ns, client_steps(place))))
            for place, probe in probes:
                probe.expect(r"^terminated$", 150)
                assert probe.wait(10) == 0
                check_received(place, drivers, files)
            assert server.process.wait(15) == 0
            tail = server.output.rest()
            assert any(" %d clients terminated" % count in line for line in tail), tail
        finally:
            if hub:
                hub.close()
        if loss:
            assert hub.dropped > 0, "the hub dropped nothing: no retransmission was needed"
            assert any("retransmission: " in line for line in server.output.seen), "no retransmission line"
    return case


def write_plan(directory, name, lines):
    with open(os.path.join(directory, name), "w") as f:
        f.write("\n".join(lines) + "\n")


@with_workspace
def plans_per_router(lab, directory):
    """Routers a and b get their own packages and configuration files, c
    the default plan; the driver package follows the kernel release the
    router names; the disk label is in the discovery line."""
    plans = os.path.join(directory, "plans")
    os.makedirs(os.path.join(plans, "pool"))
    pool = os.path.join(plans, "pool")
    release = os.uname().release
    pkg = {n: make_package(pool, n, 15000 + 1000 * k, 20 + k)
           for k, n in enumerate(["drv-own", "drv-any", "drv-default", "alpha", "beta", "common"])}
    scr = dict(zip(["a.scr", "b.scr", "default.scr"], make_files(pool, {"a.scr": 100, "b.scr": 200,
                                                                          "default.scr": 300}, 30)))
    a, b, c = "02:00:00:00:01:0a", "02:00:00:00:01:0b", "02:00:00:00:01:0c"
    write_plan(plans, "02-00-00-00-01-0a.plan", [
        "# router a: its own driver package for this kernel", "keep yes",
        "drivers %s pool/drv-own.opk" % release, "drivers * pool/drv-any.opk",
        "file pool/alpha.opk", "file pool/common.opk   # shared", "file pool/a.scr"])
    write_plan(plans, "02-00-00-00-01-0b.plan", [
        "drivers 0.0.0-other pool/drv-own.opk", "drivers * pool/drv-any.opk", "",
        "file pool/beta.opk", "file pool/b.scr"])
    write_plan(plans, "default.plan", ["keep no", "drivers * pool/drv-default.opk", "file pool/common.opk",
                                       "file pool/default.scr"])
    expected = {a: ("drv-own", ["alpha.opk", "common.opk", "a.scr"], 1),
                b: ("drv-any", ["beta.opk", "b.scr"], 0),
                c: ("drv-default", ["common.opk", "default.scr"], 0)}
    server_ns, clients = bridged(lab, 3, macs=[a, b, c])
    server = netlab.Server(lab, server_ns, ["-i", "br0", "--plans", plans, "-n", "3"])
    server.expect(r" serving 2 router plans, a default plan on br0")
    probes = []
    for mac, ns in zip((a, b, c), clients):
        place = os.path.join(directory, mac.replace(":", ""))
        probes.append((mac, place, netlab.Probe(lab, ns, client_steps(place))))
    for mac, place, probe in probes:
        driver, names, keep = expected[mac]
        probe.expect(r"^server ok [0-9A-F:]{17} keep %d$" % keep, 30)
        probe.expect(r"^terminated$", 60)
        assert probe.wait(10) == 0
        assert filecmp.cmp(pkg[driver], os.path.join(place, "drivers.opk"), shallow=False), (mac, driver)
        got = sorted(os.listdir(os.path.join(place, "files")))
        assert got == sorted(names), (mac, got)
        for name in names:
            source = pkg.get(name[:-4]) if name.endswith(".opk") else scr[name]
            assert filecmp.cmp(source, os.path.join(place, "files", name), shallow=False), (mac, name)
    assert server.process.wait(15) == 0
    server.output.rest()
    for mac, plan in ((a, "02-00-00-00-01-0a.plan"), (c, "default.plan")):
        lines = router_lines(server.output.seen, bytes.fromhex(mac.replace(":", "")))
        assert any(re.match(r"discovered, disk label probelabel; client .*; plan .*/%s$" % re.escape(plan), line)
                   for line in lines), lines


@with_workspace
def plans_read_again(lab, directory):
    """SIGHUP reads the plans again: a conversation under way keeps the plan
    it started with, the next router gets the new one, and a bad plan read
    later is refused with its line while the server goes on."""
    plans = os.path.join(directory, "plans")
    os.makedirs(plans)
    drivers = make_package(plans, "d", 3000, 70)
    one, two = make_package(plans, "one", 5000, 71), make_package(plans, "two", 6000, 72)
    write_plan(plans, "default.plan", ["drivers * d.opk", "file one.opk"])
    server_ns, (first_ns, second_ns, third_ns) = bridged(lab, 3)
    server = netlab.Server(lab, server_ns, ["-i", "br0", "--plans", plans])
    server.expect(r" serving 1 files for every router on br0")
    first_place, second_place = os.path.join(directory, "first"), os.path.join(directory, "second")
    steps = client_steps(first_place)
    first = netlab.Probe(lab, first_ns, steps[:5] + ["pause"] + steps[5:])
    first.expect(r"^paused$", 20)
    write_plan(plans, "default.plan", ["drivers * d.opk", "file two.opk"])
    server.process.send_signal(signal.SIGHUP)
    server.expect(r" server +plans read again: 1 files for every router; conversations under way keep")
    first.type("\n")
    first.expect(r"^terminated$", 30)
    check_received(first_place, drivers, [one])
    second = netlab.Probe(lab, second_ns, client_steps(second_place))
    second.expect(r"^terminated$", 30)
    check_received(second_place, drivers, [two])
    write_plan(plans, "default.plan", ["drivers * d.opk", "file two.opk", "fle one.opk"])
    server.process.send_signal(signal.SIGHUP)
    server.expect(r" server +plan refused: .*/default\.plan:3: unknown directive fle$")
    netlab.Probe(lab, third_ns, ["drivers"])
    server.expect(r"%s +not answered: no plan of its own, and default\.plan was refused$"
                  % mac_text(netlab.hardware_address(third_ns, "eth0")), 10)


@with_workspace
def routers_answered_while_plans_are_checked(lab, directory):
    """SIGHUP reads and checks 60 plans of a 100 MB package (seconds of
    work) beside the serving: a router asking meanwhile is answered at
    once, and the new plans take over when their checks are done."""
    plans = os.path.join(directory, "plans")
    os.makedirs(plans)
    make_package(plans, "d", 3000, 90)
    make_package(plans, "big", 100000000, 91)
    for k in range(60):
        write_plan(plans, "02-00-00-00-03-%02x.plan" % k, ["drivers * d.opk", "file big.opk"])
    write_plan(plans, "default.plan", ["drivers * d.opk", "file d.opk"])
    server_ns, (client_ns,) = bridged(lab, 1)
    # No sealed copies: with them the package is copied and checked once
    # for all 60 plans, too fast to tell.
    server = netlab.Server(lab, server_ns, ["-i", "br0", "--plans", plans, "--seal-limit", "0"])
    server.expect(r" serving 60 router plans, a default plan on br0", 180)
    asked = time.monotonic()
    server.process.send_signal(signal.SIGHUP)
    time.sleep(0.3)
    probe = netlab.Probe(lab, client_ns, ["drivers"])
    probe.expect(r"^drivers ok$", 10)
    answered = next(t for t, line in probe.output.stamped if line == "drivers ok")
    server.expect(r" server +plans read again: 60 router plans, a default plan", 180)
    reloaded = next(t for t, line in server.output.stamped if " plans read again: " in line)
    assert reloaded - asked > 1.5, "the plans were checked in %.1f s: too fast to tell" % (reloaded - asked)
    assert answered < reloaded, "the router was answered %.1f s after the plans were read again" % (
        answered - reloaded)
    assert answered - asked < 3, "the router waited %.1f s" % (answered - asked)


@with_workspace
def control_characters_reach_no_terminal(lab, directory):
    """A disk label and a file name holding escape sequences (C0, and a C1
    CSI encoded in UTF-8): the log lines show them escaped, and so do the
    JSON events as jq -r prints them; UTF-8 text stays as it is."""
    drivers, files = served_files(directory, 3000, {"caf\u00e9\u009b2J.scr": 10}, 95)
    server_ns, (client_ns,) = bridged(lab, 1)
    events = os.path.join(directory, "events.jsonl")
    server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", drivers, "--events", events] + files)
    server.expect(r" serving ")
    server_address = netlab.hardware_address(server_ns, "br0")
    peer = lab.peer(client_ns, "eth0")
    label = b"\x1b]0;owned\x07\xc2\x9b31mred\xff"
    peer.send(ZERO, 1, 0, b"DSCV\nx\ny\n" + label + b"\ni386\n\0")
    assert peer.receive_type(b"OFFR") is not None
    for sequence, request in enumerate([b"YACK\n", b"STRT", b"RETR", b"RETR", b"RETR", b"RETR"], 1):
        peer.send(server_address, sequence, sequence, request)
        assert peer.receive(5) is not None, request
    shown = "disk label \\x1b]0;owned\\x07\\u009b31mred\\xff"
    server.expect(re.escape(shown))
    server.expect(r"file started caf\xc3\xa9\\u009b2J\.scr \(10 bytes\)")  # the lines are read as latin-1
    server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(5) == 0
    lines = "\n".join(server.output.seen + server.output.rest()).encode("latin-1")
    assert b"\x1b" not in lines and b"\xc2\x9b" not in lines and b"\x07" not in lines, lines
    printed = subprocess.run(["jq", "-r", ".text", events], capture_output=True, check=True).stdout
    assert b"\x1b" not in printed and b"\xc2\x9b" not in printed and b"\x07" not in printed, printed
    text = printed.decode("utf-8")  # valid UTF-8 throughout
    assert shown in text, text
    assert "file started caf\u00e9\\u009b2J.scr (10 bytes)" in text, text


@with_workspace
def live_view(lab, directory):
    """On a terminal: a table with a row per router (phase, file, progress
    bar, megabytes of the plan), redrawn in place, the event lines under it."""
    drivers, files = served_files(directory, 10000, {"z.scr": 100}, 80, packages=["big"])
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    master, slave = pty.openpty()
    process = lab.start(server_ns, [os.path.join(netlab.build_dir(), "install-server"), "-i", "srv0", "-d",
                                    drivers, "-n", "1"] + files, stdin=subprocess.DEVNULL, stdout=slave,
                        stderr=slave)
    os.close(slave)
    screen = bytearray()

    def read():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            screen.extend(data)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    steps = client_steps(os.path.join(directory, "client"))
    probe = netlab.Probe(lab, client_ns, steps[:5] + ["pause"] + steps[5:])
    probe.expect(r"^paused$", 20)
    time.sleep(0.8)  # a few redraws while the router is in the middle of its plan
    probe.type("\n")
    probe.expect(r"^terminated$", 30)
    assert process.wait(10) == 0
    reader.join(5)
    os.close(master)
    text = screen.decode("latin-1")
    frames = text.split("\x1b[H\x1b[2J")
    assert len(frames) >= 3, "the table was not redrawn: %r" % text[:500]
    last = frames[-1]
    assert re.search(r"router +phase +file +progress +MB done +MB/s +left", last), last
    total = sum(os.path.getsize(f) for f in files) / 1e6
    mac = mac_text(netlab.hardware_address(client_ns, "eth0"))
    assert re.search(r"%s +terminated +\[#{20}\] +%.1f/%.1f " % (mac, total, total), last), last
    assert re.search(r"\d\d:\d\d:\d\d\.\d{3} %s +terminated" % mac, last), "no event lines under the table"
    assert any(re.search(r"%s +transferring +\[\.{20}\] +0\.0/%.1f " % (mac, total), f) for f in frames[:-1]), \
        "no row while the router was served"


@with_workspace
def file_removed_during_service(lab, directory):
    """A file removed after the checks: its router gets the header, then no
    data; the server says why, and the router does not report success
    (never the end of the list)."""
    drivers, files = served_files(directory, 10000, {"z.scr": 50}, 40, packages=["first", "second"])
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    # Served from disk (no sealed copies): a sealed copy outlives the file.
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers, "--seal-limit", "0"] + files)
    server.expect(r" serving ")
    place = os.path.join(directory, "client")
    steps = client_steps(place)
    probe = netlab.Probe(lab, client_ns, steps[:5] + ["pause"] + steps[5:])
    probe.expect(r"^paused$", 20)
    os.unlink(files[1])
    probe.type("\n")
    probe.expect(r"^file first\.opk \d+$")
    probe.expect(r"^file second\.opk \d+$")
    server.expect(r"%s +file failed second\.opk after 0 bytes: No such file or directory; no more answers$"
                  % mac_text(netlab.hardware_address(client_ns, "eth0")))
    probe.expect(r"^save fail$", 45)
    assert probe.wait(10) == 1
    assert not os.path.exists(os.path.join(place, "files", "z.scr")), "files after the failed one were served"


@with_workspace
def terminated_by_signal(lab, directory):
    """SIGTERM in the middle of a conversation: the server ends with its
    summary."""
    drivers, files = served_files(directory, 10000, {"z.scr": 50}, 50, packages=["only"])
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", drivers] + files)
    server.expect(r" serving ")
    probe = netlab.Probe(lab, client_ns, client_steps(os.path.join(directory, "client"))[:5] + ["pause"])
    probe.expect(r"^paused$", 20)
    server.expect(r"transfer started$")
    server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(5) == 0
    tail = server.output.rest()
    assert any(re.search(r" server +stopped by SIGTERM$", line) for line in tail), tail
    assert any(re.search(r" server +0 clients terminated, 1 conversations open$", line) for line in tail), tail
    probe.type("\n")


@with_workspace
def forged_clients(lab, directory):
    """1,100 forged hardware addresses, each through discovery, offer,
    start and a file header, do not starve a genuine router: the table of
    conversations stays bounded, so do the open files, a router turned
    away gets a line, and once the forged conversations have been silent
    longer than a client waits the genuine router is served whole."""
    drivers, files = served_files(directory, 10000, {"z.scr": 700}, 60, packages=["real"])
    server_ns, (forger_ns, genuine_ns) = bridged(lab, 2)
    # The descriptor limit of a default system: before conversations were
    # bounded, 1,100 forged ones each held a file open, every later open
    # failed, and the genuine router was told its list was over.
    server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", drivers, "-n", "1"] + files,
                           wrapper=["prlimit", "--nofile=1024"])
    threads = int(server.expect(r", (\d+) serving threads").group(1))
    server_address = netlab.hardware_address(server_ns, "br0")
    forger = lab.peer(forger_ns, "eth0")
    for k in range(1100):
        fake = bytes([0x06, 0x00, 0x00, 0x00, k >> 8, k & 0xFF])
        forger.send(ZERO, 1, 0, b"DSCV\nx\ny\nforged\ni386\n\0", source=fake)
        forger.send(server_address, 1, 1, b"YACK\n", source=fake)
        forger.send(server_address, 2, 2, b"STRT", source=fake)
        forger.send(server_address, 3, 3, b"RETR", source=fake)
        if k % 50 == 49:
            time.sleep(0.05)  # the server's receive queue holds a few hundred datagrams
    server.expect(r"06:00:00:00:\S+ +turned away: 256 conversations, each under way or silent less than 5 s$", 10)
    # "ip netns exec" and prlimit exec the server: its process is the one started.
    # Each serving thread holds three of its own (its receiving and its
    # sending socket, its wake-up counter), however many routers there are.
    descriptors = len(os.listdir("/proc/%d/fd" % server.process.pid))
    assert descriptors < 256 + 16 + 3 * threads, "%d descriptors open with %d threads" % (descriptors, threads)
    # The forged conversations that fetch files make room only once their
    # routers would have given up (35 s); the genuine router asks meanwhile.
    place = os.path.join(directory, "genuine")
    probe = netlab.Probe(lab, genuine_ns, client_steps(place))
    probe.expect(r"^terminated$", 120)
    assert probe.wait(10) == 0
    check_received(place, drivers, files)
    assert server.process.wait(15) == 0
    server.output.rest()
    assert any(re.search(r"06:00:00:00:\S+ +conversation ended after \d+ s of silence \(transferring, to make room",
                         line) for line in server.output.seen), "no forged conversation was ended"


def damaged_copy(source, target):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0x01
    with open(target, "wb") as f:
        f.write(data)
    return target


CASES = {
    "the installer's client, whole conversation": installer_client,
    "scripted clients interleaved and retransmitting": scripted_clients,
    "eight clients at once": many_clients(8, 0.0, {"q.scr": 50}, packages=["p"]),
    "four clients over a lossy hub": many_clients(4, 0.04, {"q.scr": 50, "r.scr": 4076}, packages=["p"]),
    "fifty routers at once over one bridge": many_clients(50, 0.0, {"q.scr": 3000}, packages=["p"], bridge=True),
    # Two routers share a thread until the third one's is done: then one
    # of them is handed over in the middle of its driver package.
    "three routers on two serving threads": many_clients(3, 0.0, {"q.scr": 50}, packages=["p"], bridge=True,
                                                         drivers_size=30 * 1000 * 1000, options=["--threads", "2"]),
    "a plan per router": plans_per_router,
    "plans read again on SIGHUP": plans_read_again,
    "routers answered while plans are checked": routers_answered_while_plans_are_checked,
    "control characters reach no terminal": control_characters_reach_no_terminal,
    "the live view on a terminal": live_view,
    "a file removed during service": file_removed_during_service,
    "SIGTERM during a conversation": terminated_by_signal,
    "forged clients do not starve a genuine router": forged_clients,
}


def make_key(directory, name):
    """A key pair made by opk keygen in directory, and a directory trusting
    only it; the key's id and that directory."""
    base = os.path.join(directory, name)
    subprocess.run([os.path.join(netlab.build_dir(), "opk"), "keygen", base], check=True, capture_output=True)
    trust = os.path.join(directory, "trust-" + name)
    os.makedirs(trust)
    shutil.copy(base + ".pub", trust)
    with open(base + ".pub") as f:
        return f.read().split()[1], trust


def signed_copy(source, target, key_base):
    shutil.copy(source, target)
    subprocess.run([os.path.join(netlab.build_dir(), "opk"), "sign", "--key", key_base + ".sec", target],
                   check=True, capture_output=True)
    return target


def run_server(lab, namespace, arguments):
    return subprocess.run(["ip", "netns", "exec", namespace, os.path.join(netlab.build_dir(), "install-server")]
                          + arguments, capture_output=True, text=True, timeout=10)


class InstallServerTest(unittest.TestCase):
    def test_conversations(self):
        for name, failure in netlab.run_cases(CASES).items():
            with self.subTest(name):
                if failure:
                    self.fail(failure)

    def test_command_line_and_refusals_at_start(self):
        """Bad options; and every file the server would serve checked before
        it starts: one line naming the file, exit status 1, nothing served."""
        directory = tempfile.mkdtemp(prefix="net-server-options-")
        self.addCleanup(shutil.rmtree, directory)
        drivers = make_package(directory, "drivers", 100, 8)
        package = make_package(directory, "p", 100, 9)
        long_name = shutil.copy(package, os.path.join(directory, "n" * 28 + ".opk"))
        long_drivers = shutil.copy(drivers, os.path.join(directory, "d" * 60 + ".opk"))
        damaged = damaged_copy(package, os.path.join(directory, "damaged.opk"))
        not_package, = make_files(directory, {"plain.opk": 3000}, 10)
        huge_tree = os.path.join(directory, "huge")
        os.makedirs(huge_tree)
        with open(os.path.join(huge_tree, "PKGINFO"), "w") as f:
            f.write("name: huge\nversion: 1\n")
        with open(os.path.join(huge_tree, "data"), "wb") as f:
            f.truncate(280000000)  # more than 65,535 packets of 4,076 bytes
        huge = os.path.join(directory, "huge.opk")
        subprocess.run([os.path.join(netlab.build_dir(), "opk"), "build", huge_tree, huge], check=True,
                       capture_output=True)
        shutil.rmtree(huge_tree)
        large_script = os.path.join(directory, "large.scr")
        with open(large_script, "wb") as f:
            f.write(b"#" * 262144 + b"\n")
        bad_script = os.path.join(directory, "site7.scr")
        with open(bad_script, "w") as f:
            f.write("# site 7\nset hostname site7\nset iface.eth0 10.7.0.1\n")
        good_script = os.path.join(directory, "good.scr")
        with open(good_script, "w") as f:
            f.write("set hostname site7\n")
        script_plans = os.path.join(directory, "script-plans")
        os.makedirs(script_plans)
        write_plan(script_plans, "default.plan", ["drivers * ../drivers.opk", "file ../p.opk", "file ../site7.scr"])
        plans = os.path.join(directory, "plans")
        os.makedirs(plans)
        write_plan(plans, "default.plan", ["drivers * ../drivers.opk", "file ../p.opk", "frobnicate now"])
        _, trusted = make_key(directory, "a")
        other_id, _ = make_key(directory, "b")
        signed_drivers = signed_copy(drivers, os.path.join(directory, "drivers-a.opk"), directory + "/a")
        signed = signed_copy(package, os.path.join(directory, "p-a.opk"), directory + "/a")
        signed_by_other = signed_copy(package, os.path.join(directory, "p-b.opk"), directory + "/b")
        no_key = os.path.join(directory, "no-key")
        os.makedirs(no_key)
        make_files(no_key, {"README": 10}, 11)
        bad_key = os.path.join(directory, "bad-key")
        shutil.copytree(trusted, bad_key)
        make_files(bad_key, {"z.pub": 40}, 12)
        signed_plans = os.path.join(directory, "signed-plans")
        os.makedirs(signed_plans)
        write_plan(signed_plans, "default.plan", ["drivers * ../drivers-a.opk", "file ../p-a.opk"])
        write_plan(signed_plans, "52-54-00-12-34-56.plan", ["drivers * ../drivers-a.opk", "file ../p-b.opk"])
        odd_plans = os.path.join(directory, "odd-plans")
        os.makedirs(odd_plans)
        write_plan(odd_plans, "52-54-00-12-34-56.plan", ["drivers * ../drivers.opk", "keep maybe"])
        with netlab.Lab() as lab:
            ns = lab.namespace("o")
            lab.link(ns, "d0", ns, "d1")
            base = ["-i", "d0", "-d", drivers]
            cases = [
                (["--help"], 0, r"usage: install-server -i INTERFACE -d DRIVERS\.opk"),
                (["-h"], 0, r"--plans DIR"),
                (["--help"], 0, r"--require-signed DIR"),
                (["-d", drivers, package], 2, r"no interface given"),
                (["-i", "d0", package], 2, r"no driver package given"),
                (base + ["--frobnicate"], 2, r"unknown option --frobnicate"),
                (base + ["-n", "0"], 2, r"bad count: 0"),
                (base + ["-n", "two"], 2, r"bad count: two"),
                (base + ["-n"], 2, r"-n needs a number"),
                (base + ["--plans", plans], 2, r"--plans replaces -d"),
                (base + ["--identity", "x" * 513], 2, r"at most 512"),
                (["--help"], 0, r"--seal-limit MB"),
                (base + ["--seal-limit"], 2, r"--seal-limit needs a number of MiB"),
                (base + ["--seal-limit", "-1"], 2, r"bad seal limit: -1"),
                (base + ["--seal-limit", "1G"], 2, r"bad seal limit: 1G"),
                (base + ["--threads", "0"], 2, r"bad thread count: 0"),
                (base + [directory + "/missing.opk"], 1, r"install-server: command line: "
                 + re.escape(directory) + r"/missing\.opk: No such file or directory\n"),
                (base + [directory], 1, re.escape(directory) + r": not a regular file"),
                (base + [long_name], 1, r"n{28}\.opk: its name must have 1 to 31 characters"),
                (base + [damaged], 1, r"damaged\.opk: damaged package: "),
                (base + [not_package], 1, r"plain\.opk: damaged package: "),
                (base + [package, huge], 1, r"command line: too large for one conversation \(\d+ server packets, "
                 r"at most 65535"),
                (base + [package, large_script], 1, r"command line: .*/large\.scr: larger than 262144 bytes\n"),
                (base + [package, bad_script], 1, r"command line: .*/site7\.scr:3: iface\.eth0: takes ADDRESS/PREFIX"),
                (["-i", "d0", "--plans", script_plans], 1,
                 r"plan refused: .*/script-plans/default\.plan: .*/site7\.scr:3: iface\.eth0: "),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", trusted, signed, good_script], 1,
                 r"command line: .*/good\.scr: not served \(scripts must be signed by a key of .*/trust-a\): "),
                (["-i", "d0", "-d", damaged, package], 1, r"drivers .*damaged\.opk: damaged package"),
                (["-i", "d0", "--plans", plans], 1, r"plan refused: .*/plans/default\.plan:3: unknown directive "
                 r"frobnicate"),
                (["-i", "d0", "--plans", odd_plans], 1, r"52-54-00-12-34-56\.plan:2: keep takes yes or no"),
                (["-i", "d0", "--plans", directory + "/none"], 1, r"cannot read plan directory"),
                (base + ["--require-signed"], 2, r"--require-signed needs a directory"),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", trusted, package], 1,
                 r"command line: .*/p\.opk: not served \(packages must be signed by a key of .*/trust-a\): "
                 r"not signed \(a signature by a trusted key is required\)\n"),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", trusted, signed, signed_by_other], 1,
                 r"p-b\.opk: not served .*: not signed by a trusted key \(signed by %s\)\n" % other_id),
                (["-i", "d0", "-d", drivers, "--require-signed", trusted, signed], 1,
                 r"command line: drivers .*/drivers\.opk: not served \(packages must be signed by a key of "),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", trusted, damaged], 1,
                 r"damaged\.opk: not served \(packages must be signed by a key of .*\): \S"),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", no_key, signed], 1,
                 r"--require-signed .*/no-key: no public key file \(NAME\.pub\) there\n"),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", directory + "/none", signed], 1,
                 r"--require-signed .*/none: no public key file"),
                (["-i", "d0", "-d", signed_drivers, "--require-signed", bad_key, signed], 1,
                 r"--require-signed .*/bad-key: bad trusted key file z\.pub: "),
                (["-i", "d0", "--plans", signed_plans, "--require-signed", trusted], 1,
                 r"plan refused: .*/52-54-00-12-34-56\.plan: .*p-b\.opk: not served .*signed by %s\)" % other_id),
                (["-i", "nosuch0", "-d", drivers, package], 1, r"no interface nosuch0"),
                (["-i", "lo", "-d", drivers, package], 1, r"has no hardware address"),
                (base, 1, r"command line: no file to serve: a router would erase its disk and install nothing\n"),
            ]
            for arguments, status, pattern in cases:
                with self.subTest(" ".join(arguments)[:70]):
                    result = run_server(lab, ns, arguments)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    self.assertRegex(result.stdout + result.stderr, pattern)
                    self.assertNotRegex(result.stdout, r"server +serving")
                    if status == 1 and "plan" not in pattern and "interface" not in pattern:
                        refusals = [line for line in result.stderr.splitlines() if "not started" not in line]
                        self.assertEqual(len(refusals), 1, result.stderr)
            def start(arguments, files=1):
                server = lab.start(ns, [os.path.join(netlab.build_dir(), "install-server"), "-i", "d0"]
                                   + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                output = netlab.Output(server.stdout)
                output.expect(r" server +serving %d files for every router on d0" % files)
                return server, output

            def stop(server, output):
                server.send_signal(signal.SIGINT)
                self.assertEqual(server.wait(5), 0)
                self.assertTrue(any("stopped by SIGINT" in line for line in output.rest()), output.seen)

            # A long driver file name is no refusal: the client never sees it;
            # nor are packages signed by a trusted key (among other keys).
            for arguments in (["-d", long_drivers, package],
                              ["-d", signed_drivers, "--require-signed", trusted, signed],
                              ["-d", signed_copy(signed_drivers, os.path.join(directory, "drivers-ab.opk"),
                                                 directory + "/b"),
                               "--require-signed", os.path.join(directory, "trust-b"),
                               signed_copy(signed, os.path.join(directory, "p-ab.opk"), directory + "/b")]):
                with self.subTest("serves: " + " ".join(arguments)[:70]):
                    stop(*start(arguments))
            signed_script = shutil.copy(good_script, os.path.join(directory, "good-a.scr"))
            subprocess.run([os.path.join(netlab.build_dir(), "opk"), "sign", "--key", directory + "/a.sec",
                            signed_script], check=True, capture_output=True)
            with self.subTest("serves a signed script"):
                stop(*start(["-d", signed_drivers, "--require-signed", trusted, signed, signed_script], files=2))
            # Plans read again are held to the keys the server started with.
            os.remove(os.path.join(signed_plans, "52-54-00-12-34-56.plan"))
            server, output = start(["--plans", signed_plans, "--require-signed", trusted])
            write_plan(signed_plans, "default.plan", ["drivers * ../drivers-a.opk", "file ../p-a.opk",
                                                      "file ../p.opk"])
            server.send_signal(signal.SIGHUP)
            output.expect(r" server +plan refused: .*/default\.plan: .*/p\.opk: not served \(packages must be "
                          r"signed by a key of .*/trust-a\): not signed \(a signature by a trusted key is required\)$")
            output.expect(r" server +plans read again: 0 router plans, no default plan")
            # So are their scripts, by the router's checks and the keys.
            write_plan(signed_plans, "default.plan", ["drivers * ../drivers-a.opk", "file ../p-a.opk",
                                                      "file ../good.scr"])
            server.send_signal(signal.SIGHUP)
            output.expect(r" server +plan refused: .*/default\.plan: .*/good\.scr: not served \(scripts must be "
                          r"signed by a key of .*/trust-a\): ")
            write_plan(signed_plans, "default.plan", ["drivers * ../drivers-a.opk", "file ../p-a.opk",
                                                      "file ../good-a.scr"])
            with open(signed_script, "a") as f:
                f.write("set iface.eth0 10.7.0.1\n")  # after its signature: the router would refuse it
            server.send_signal(signal.SIGHUP)
            output.expect(r" server +plan refused: .*/default\.plan: .*/good-a\.scr: not served ")
            shutil.copy(good_script, signed_script)
            subprocess.run([os.path.join(netlab.build_dir(), "opk"), "sign", "--key", directory + "/a.sec",
                            signed_script], check=True, capture_output=True)
            server.send_signal(signal.SIGHUP)
            output.expect(r" server +plans read again: 2 files for every router")
            stop(server, output)


if __name__ == "__main__":
    unittest.main()
