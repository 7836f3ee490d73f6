"""Network namespaces, veth pairs and the programs that talk over them.

Everything here happens inside namespaces a Lab makes ("ip netns add") and
removes on every path (close, context exit, interpreter exit, SIGTERM), so
no datagram leaves them.

    with netlab.Lab() as lab:
        client, server = lab.namespace("c"), lab.namespace("s")
        lab.link(client, "eth0", server, "srv0")
        peer = lab.peer(server, "srv0")             # a scripted server
        probe = netlab.Probe(client, ["find"])      # the installer's client
        request = peer.receive()                    # a Packet or None

TCP at both ends: lab.greeter(ns, ports) answers "hello" and notes its
peers; connect(ns, address, port) and open_ports(ns, address, ports) try
from the other end.

A faulty link instead of lab.link: a middle namespace that loses or
doubles datagrams (nftables) or delays every frame (a vde hub and
wirefilter), with packet sockets recording what each end sent:

        wire = netlab.lossy_wire(lab, client, "eth0", server, "srv0",
                                 loss="numgen random mod 10 < 1")
        view = lab.capture(client, "eth0")
        ...
        view.close()
        netlab.repeats(view.records)    # what the client sent again

Packet fields: source, destination (6 bytes), length, sequence,
acknowledgement, payload, size (bytes received), port (sender's UDP port).
"""

import atexit
import ctypes
import itertools
import json
import os
import queue
import random
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

PORT = 5000
HEADER = struct.Struct("<6s6sHHHH")
ZERO = bytes(6)
CLONE_NEWNET = 0x40000000
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SOL_PACKET = getattr(socket, "SOL_PACKET", 263)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
PACKET_STATISTICS = 6

_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count(1)
_live = set()
_live_lock = threading.Lock()


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("BUILD_DIR") or os.path.join(here, "..", "..", "build")


def _ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, capture_output=True, text=True)


def _remove_all():
    with _live_lock:
        names = list(_live)
        _live.clear()
    for name in names:
        _ip("netns", "del", name, check=False)


atexit.register(_remove_all)


def _on_term(signum, frame):
    _remove_all()
    raise SystemExit(128 + signum)


if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _on_term)


def mac_text(address):
    return ":".join("%02X" % b for b in address)


def in_namespace(name, function):
    """Runs function() on a thread that has joined namespace name; sockets
    it makes stay in that namespace."""
    result = {}

    def body():
        try:
            fd = os.open("/run/netns/" + name, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + name)
            finally:
                os.close(fd)
            result["value"] = function()
        except BaseException as error:  # handed to the caller
            result["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class Lab:
    """Namespaces and links of one test case, removed by close."""

    def __init__(self):
        self.prefix = "qnl%d_%d" % (os.getpid(), next(_counter))
        self.names = []
        self.processes = []
        self.peers = []
        self.captures = []
        self.greeters = []

    def namespace(self, tag):
        name = "%s_%s" % (self.prefix, tag)
        with _live_lock:
            _live.add(name)
        _ip("netns", "add", name)
        self.names.append(name)
        _ip("-n", name, "link", "set", "lo", "up")
        # No router solicitations or other chatter on the links.
        subprocess.run(["ip", "netns", "exec", name, "sysctl", "-qw",
                        "net.ipv6.conf.all.disable_ipv6=1",
                        "net.ipv6.conf.default.disable_ipv6=1"], capture_output=True)
        return name

    def link(self, ns_a, name_a, ns_b, name_b, up_a=True, up_b=True, mac_a=None, mac_b=None):
        """A veth pair name_a (in ns_a) - name_b (in ns_b), both ends up and
        running: until the kernel has marked a fresh link running, what an
        end sends is dropped silently."""
        command = ["link", "add", name_a, "netns", ns_a]
        if mac_a:
            command += ["address", mac_a]
        command += ["type", "veth", "peer", "name", name_b, "netns", ns_b]
        if mac_b:
            command += ["address", mac_b]
        _ip(*command)
        if up_a:
            _ip("-n", ns_a, "link", "set", name_a, "up")
        if up_b:
            _ip("-n", ns_b, "link", "set", name_b, "up")
        if up_a and up_b:
            wait_running(ns_a, name_a)
            wait_running(ns_b, name_b)

    def bridge(self, namespace, name="br0"):
        """A bridge in namespace, up; ports join it with attach."""
        _ip("-n", namespace, "link", "add", name, "type", "bridge")
        _ip("-n", namespace, "link", "set", name, "up")

    def attach(self, bridge_ns, bridge, ns, name, port, mac=None):
        """A veth pair name (in ns, with hardware address mac if given) -
        port, port a member of bridge in bridge_ns."""
        self.link(ns, name, bridge_ns, port, mac_a=mac)
        _ip("-n", bridge_ns, "link", "set", port, "master", bridge)

    def start(self, namespace, command, **options):
        """A process in namespace, ended by close if still running."""
        process = subprocess.Popen(["ip", "netns", "exec", namespace] + command, **options)
        self.processes.append(process)
        return process

    def peer(self, namespace, interface, port=PORT):
        """A Peer on interface of namespace, closed by close."""
        peer = Peer(namespace, interface, port)
        self.peers.append(peer)
        return peer

    def capture(self, namespace, interface):
        """A Capture on interface of namespace, closed by close."""
        capture = Capture(namespace, interface)
        self.captures.append(capture)
        return capture

    def greeter(self, namespace, ports):
        """A Greeter on TCP ports of namespace, closed by close."""
        greeter = Greeter(namespace, ports)
        self.greeters.append(greeter)
        return greeter

    def close(self):
        for capture in self.captures:
            capture.close(check=False)
        self.captures = []
        for peer in self.peers:
            peer.close()
        self.peers = []
        for greeter in self.greeters:
            greeter.close()
        self.greeters = []
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout):
                if stream:
                    stream.close()
        for name in self.names:
            _ip("netns", "del", name, check=False)
            with _live_lock:
                _live.discard(name)
        self.names = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Greeter:
    """TCP servers on ports of a namespace (every IPv4 and IPv6 address)
    that send "hello\n" to each peer and note its address in peers."""

    def __init__(self, namespace, ports):
        self.peers = []
        self.sockets = [in_namespace(namespace, lambda p=p: socket.create_server(
            ("::", p), family=socket.AF_INET6, dualstack_ipv6=True)) for p in ports]
        for listener in self.sockets:
            threading.Thread(target=self._serve, args=(listener,), daemon=True).start()

    def _serve(self, listener):
        while True:
            try:
                peer, address = listener.accept()
            except OSError:
                return
            self.peers.append(address[0].replace("::ffff:", "") if "." in address[0]
                              else address[0])
            peer.sendall(b"hello\n")
            peer.close()

    def close(self):
        for listener in self.sockets:
            listener.close()


def connect(namespace, address, port, timeout=20.0):
    """What a TCP server at address:port says first, seen from namespace;
    None when no connection is made within timeout (an emulated machine may
    lag on a busy host: give one that should not connect less)."""
    def talk():
        try:
            with socket.create_connection((address, port), timeout=timeout) as s:
                return s.recv(100)
        except OSError:
            return None
    return in_namespace(namespace, talk)


def open_ports(namespace, address, ports, wait=6.0):
    """The TCP ports of address among ports that accept a connection from
    namespace: non-blocking connects, as many at a time as this process may
    hold descriptors, each given wait seconds."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 20000):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    batch = max(100, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 500)

    def scan():
        found = []
        for at in range(0, len(ports), batch):
            pending = {}
            poller = select.poll()
            for port in ports[at:at + batch]:
                s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET,
                                  socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex((address, port))
                pending[s.fileno()] = (s, port)
                poller.register(s, select.POLLOUT)
            deadline = time.monotonic() + wait
            while pending and time.monotonic() < deadline:
                for fd, _ in poller.poll(100):
                    s, port = pending.pop(fd)
                    poller.unregister(fd)
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        found.append(port)
                    s.close()
            for s, _ in pending.values():
                s.close()
        return sorted(found)
    return in_namespace(namespace, scan)


def wait_running(namespace, interface, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        info = json.loads(_ip("-n", namespace, "-j", "link", "show", interface).stdout)
        if info[0].get("operstate") == "UP":
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s in %s never came up: %r" % (interface, namespace, info))
        time.sleep(0.02)


def hardware_address(namespace, interface):
    info = json.loads(_ip("-n", namespace, "-j", "link", "show", interface).stdout)
    return bytes.fromhex(info[0]["address"].replace(":", ""))


class Packet:
    def __init__(self, data, port=PORT):
        self.raw = data
        self.size = len(data)
        self.port = port
        if len(data) >= HEADER.size:
            (self.source, self.destination, _, self.length, self.sequence,
             self.acknowledgement) = HEADER.unpack_from(data)
        else:
            self.source = data[:6].ljust(6, b"\0")
            self.destination = ZERO
            self.length = self.sequence = self.acknowledgement = -1
        self.payload = data[HEADER.size:]
        self.type = self.payload[:4]
        self.time = time.monotonic()

    def __repr__(self):
        return "Packet(%s>%s len %d seq %d ack %d %r)" % (
            mac_text(self.source), mac_text(self.destination), self.length, self.sequence,
            self.acknowledgement, self.payload[:24])


def packet_bytes(source, destination, sequence, acknowledgement, payload, length=None):
    if length is None:
        length = len(payload)
    return HEADER.pack(source, destination, 0, length, sequence, acknowledgement) + payload


class Peer:
    """A scripted end of the protocol: a UDP socket on one interface of a
    namespace, port 5000, sending only to 255.255.255.255:5000."""

    def __init__(self, namespace, interface, port=PORT):
        self.address = hardware_address(namespace, interface)
        self.interface = interface

        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode() + b"\0")
            s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
            s.bind(("", port))
            return s

        self.socket = in_namespace(namespace, make)
        self.broadcast_only = True  # every datagram seen went to 255.255.255.255

    def receive(self, timeout=5.0):
        """The next datagram not sent by this peer, or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.socket], [], [], left)
            if not ready:
                return None
            data, ancillary, _, sender = self.socket.recvmsg(65536, 64)
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    if socket.inet_ntoa(value[8:12]) != "255.255.255.255":
                        self.broadcast_only = False
            packet = Packet(data, sender[1])
            if packet.source == self.address:
                continue
            return packet

    def receive_type(self, kind, timeout=5.0):
        """The next datagram whose payload begins with kind (bytes), or None;
        others are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            packet = self.receive(max(0.0, deadline - time.monotonic()))
            if packet is None or packet.type == kind:
                return packet

    def send(self, destination, sequence, acknowledgement, payload, length=None, source=None):
        self.send_raw(packet_bytes(source or self.address, destination, sequence,
                                   acknowledgement, payload, length))

    def send_raw(self, data):
        self.socket.sendto(data, ("255.255.255.255", PORT))

    def close(self):
        self.socket.close()


class Output:
    """Lines of a process's standard output, read on a thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.stamped = []  # (time.monotonic() on arrival, line), in order
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            text = line.decode("latin-1").rstrip("\n")
            self.stamped.append((time.monotonic(), text))
            self.lines.put(text)
        self.lines.put(None)

    def expect(self, pattern, timeout=10.0):
        """The first new line matching pattern (a regular expression); lines
        before it are kept in seen. AssertionError on timeout or end."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(0.01, left)) if left > 0 else None
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no line matching %r; lines: %r" % (pattern, self.seen))
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def rest(self, timeout=10.0):
        """All further lines until the stream ends."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            lines.append(line)
            self.seen.append(line)
        return lines


class Probe:
    """build/net_client_probe running steps in a namespace; standard input
    is a pipe, so the console stays quiet until type() writes to it."""

    def __init__(self, lab, namespace, steps, program=None):
        self.process = lab.start(namespace, [program or os.path.join(build_dir(), "net_client_probe")] + steps,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.output = Output(self.process.stdout)

    def expect(self, pattern, timeout=10.0):
        return self.output.expect(pattern, timeout)

    def type(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def wait(self, timeout=30.0):
        return self.process.wait(timeout)


LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\S+) +(.*)$")


def router_lines(lines, address):
    """The texts of the server's lines about the router of address (bytes),
    without their time and address."""
    wanted = mac_text(address)
    texts = []
    for line in lines:
        match = LINE.match(line)
        if match and match.group(1) == wanted:
            texts.append(match.group(2))
    return texts


class Server:
    """build/install-server in a namespace, its event lines collected."""

    def __init__(self, lab, namespace, arguments, wrapper=(), program=None):
        """wrapper: a command that execs the server (prlimit ..., say);
        program: another build's install-server instead of this one's."""
        program = program or os.path.join(build_dir(), "install-server")
        self.process = lab.start(namespace, list(wrapper) + [program] + arguments,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        self.output = Output(self.process.stdout)

    def expect(self, pattern, timeout=10.0):
        return self.output.expect(pattern, timeout)


def damage_after_check(path, marker):
    """Flips one bit inside the first occurrence of marker in the file, in
    place and with its times put back: damage that install-server's check
    at start-up cannot have seen and that leaves the file looking as it was
    checked (same inode, size and times), as a failing disk would."""
    status = os.stat(path)
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(marker) + len(marker) // 2
        f.seek(at)
        f.write(bytes([data[at] ^ 0x01]))
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def _without_udp_checksum(frame):
    """The frame with the UDP checksum of an IPv4 datagram set to 0 (none):
    a veth hands frames over before the checksum is filled in."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return frame
    if (frame[20] & 0x1F) or frame[21]:
        return frame  # a later fragment: no UDP header in it
    at = 14 + (frame[14] & 0x0F) * 4 + 6
    return frame[:at] + b"\0\0" + frame[at + 2:]


class Hub:
    """Repeats every frame of each interface to all the others, inside one
    namespace, dropping each copy with probability loss (a lossy link)."""

    def __init__(self, namespace, interfaces, loss=0.0, seed=1):
        self.loss = loss
        self.random = random.Random(seed)
        self.dropped = 0
        self.forwarded = 0

        def make():
            sockets = []
            for name in interfaces:
                s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
                s.bind((name, 0x0003))  # every protocol
                sockets.append(s)
            return sockets

        self.sockets = in_namespace(namespace, make)
        self.stop_pipe = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select(self.sockets + [self.stop_pipe[0]], [], [])
            if self.stop_pipe[0] in ready:
                return
            for s in ready:
                data, address = s.recvfrom(65536)
                if address[2] == socket.PACKET_OUTGOING:
                    continue
                data = _without_udp_checksum(data)
                for other in self.sockets:
                    if other is s:
                        continue
                    if self.loss and self.random.random() < self.loss:
                        self.dropped += 1
                        continue
                    try:
                        other.send(data)
                        self.forwarded += 1
                    except OSError:
                        pass

    def close(self):
        os.write(self.stop_pipe[1], b"x")
        self.thread.join()
        for s in self.sockets:
            s.close()
        for fd in self.stop_pipe:
            os.close(fd)


def run_cases(cases, workers=8, limit=240.0):
    """Runs each case(lab) with a Lab of its own, in parallel; returns
    {name: None or the failure's traceback}. A case still running after
    limit seconds is reported as hanging: then every namespace is removed
    and the process ends at once, since its thread cannot be stopped."""
    import concurrent.futures
    import traceback

    def one(case):
        with Lab() as lab:
            try:
                case(lab)
                return None
            except Exception:
                return traceback.format_exc()

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    futures = {name: pool.submit(one, case) for name, case in cases.items()}
    concurrent.futures.wait(futures.values(), timeout=limit)
    hanging = [name for name, future in futures.items() if not future.done()]
    if hanging:
        print("cases still running after %.0f s: %s" % (limit, ", ".join(hanging)), flush=True)
        _remove_all()
        os._exit(1)
    pool.shutdown()
    return {name: future.result() for name, future in futures.items()}


# Faulty links: a middle namespace between two hosts carries their frames.

def _udp_datagram(frame):
    """(source port, destination port, payload) of an IPv4 UDP frame, or None."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return None
    if (frame[20] & 0x1F) or frame[21]:
        return None
    at = 14 + (frame[14] & 0x0F) * 4
    source, destination, size = struct.unpack_from("!HHH", frame, at)
    return source, destination, frame[at + 8:at + size]


class Capture:
    """Every datagram to or from port 5000 that an interface of a namespace
    sends or receives, seen by a packet socket there: records of
    (time, outgoing, Packet), in order, the time the kernel's stamp of the
    frame in seconds (wall clock: only differences mean something). close
    reads what is still queued, and fails when the socket had to drop
    frames (a record with gaps would miscount). Each Packet also holds
    link_destination, the frame's Ethernet destination."""

    def __init__(self, namespace, interface):
        self.records = []
        self.where = "%s in %s" % (interface, namespace)

        def make():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            # Room for a burst of full datagrams while the thread waits
            # for its turn on a busy machine.
            s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
            # The thread may read a frame long after it passed.
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            s.bind((interface, 0x0003))
            return s

        self.socket = in_namespace(namespace, make)
        self.stop_pipe = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _take(self):
        frame, ancillary, _, address = self.socket.recvmsg(65536, 64)
        datagram = _udp_datagram(frame)
        if datagram is None or PORT not in datagram[:2]:
            return
        stamp = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                stamp = seconds + nanoseconds / 1e9
        if stamp is None:
            raise AssertionError("a frame on %s without its time stamp" % self.where)
        packet = Packet(datagram[2], datagram[0])
        packet.link_destination = frame[:6]
        self.records.append((stamp, address[2] == socket.PACKET_OUTGOING, packet))

    def _run(self):
        while True:
            ready, _, _ = select.select([self.socket, self.stop_pipe[0]], [], [])
            if self.socket in ready:
                self._take()
            elif self.stop_pipe[0] in ready:
                return

    def close(self, check=True):
        if self.thread is None:
            return
        os.write(self.stop_pipe[1], b"x")
        self.thread.join()
        self.thread = None
        self.socket.setblocking(False)
        while True:
            try:
                self._take()
            except BlockingIOError:
                break
        _, drops = struct.unpack("II", self.socket.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self.socket.close()
        for fd in self.stop_pipe:
            os.close(fd)
        if drops and check:
            raise AssertionError("the capture on %s dropped %d frames" % (self.where, drops))


def repeats(records):
    """What one end of the conversations did again, from its Capture records:
    {"broadcasts", "sent" (datagrams addressed to the other end), "repeated"
    (of those, the bytes of one sent before in the same conversation),
    "received", "duplicates" (received bytes already received in the same
    conversation)}. A broadcast seen in either direction starts a new
    conversation, as it does for both ends."""
    counts = dict(broadcasts=0, sent=0, repeated=0, received=0, duplicates=0)
    sent, received = set(), set()
    for _, outgoing, packet in records:
        if packet.size >= HEADER.size and packet.destination == ZERO:
            sent, received = set(), set()
            if outgoing:
                counts["broadcasts"] += 1
            continue
        seen = sent if outgoing else received
        counts["sent" if outgoing else "received"] += 1
        if packet.raw in seen:
            counts["repeated" if outgoing else "duplicates"] += 1
        seen.add(packet.raw)
    return counts


def transmissions(records):
    """For each distinct request an end sent (addressed, not broadcast), from
    its Capture records: (times it was sent, seconds from its first sending
    to the first datagram received after it that acknowledges its
    sequence, or None)."""
    result = []
    pending = {}  # raw bytes -> [times sent, first sent, reply time, sequence]
    order = []
    for when, outgoing, packet in records:
        if packet.size < HEADER.size:
            continue
        if packet.destination == ZERO:
            pending = {}
            continue
        if outgoing:
            entry = pending.get(packet.raw)
            if entry is None:
                entry = pending[packet.raw] = [0, when, None, packet.sequence]
                order.append(entry)
            entry[0] += 1
        else:
            for entry in pending.values():
                if entry[2] is None and entry[3] == packet.acknowledgement and when > entry[1]:
                    entry[2] = when
    for count, first, reply, _ in order:
        result.append((count, None if reply is None else reply - first))
    return result


class Wire:
    """A link between interface name_a of ns_a and name_b of ns_b through a
    middle namespace: veth pairs to its ends "fa" and "fb". The middle
    either forwards with nftables rules (loss and duplication) or bridges
    each end to a tap of a vde hub and a wirefilter that delays both
    directions; see lossy_wire and delayed_wire."""

    def __init__(self, lab, ns_a, name_a, ns_b, name_b, tag):
        self.middle = lab.namespace(tag)
        self.filtered = False
        lab.link(ns_a, name_a, self.middle, "fa")
        lab.link(ns_b, name_b, self.middle, "fb")

    def nft(self, script):
        result = subprocess.run(["ip", "netns", "exec", self.middle, "nft", "-f", "-"], input=script,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("nft refused the rules: %s\n%s" % (result.stderr, script))

    def counters(self):
        """{counter name: packets} of the middle's nftables counters ({}
        for a Wire without rules)."""
        if not self.filtered:
            return {}
        result = _ip("netns", "exec", self.middle, "nft", "-j", "list", "counters", "table", "netdev", "wire")
        counts = {}
        for item in json.loads(result.stdout)["nftables"]:
            counter = item.get("counter")
            if counter:
                counts[counter["name"]] = counter["packets"]
        return counts


def _direction_rules(into, out, loss, duplicate):
    """The rules of one direction: the selected datagrams to port 5000 are
    dropped, then the selected ones are sent twice; everything goes on to
    out. loss and duplicate are nftables selector expressions or None."""
    lines = ["    chain %s {" % into,
             "        type filter hook ingress device \"%s\" priority 0; policy accept;" % into]
    if loss is not None:
        lines.append("        udp dport %d %s counter name \"lost_%s\" drop" % (PORT, loss, into))
    if duplicate is not None:
        lines.append("        udp dport %d %s counter name \"doubled_%s\" dup to \"%s\""
                     % (PORT, duplicate, into, out))
    lines.append("        udp dport %d counter name \"passed_%s\"" % (PORT, into))
    lines.append("        fwd to \"%s\"" % out)
    lines.append("    }")
    return lines


def lossy_wire(lab, ns_a, name_a, ns_b, name_b, loss=None, duplicate=None, tag="w"):
    """A Wire whose middle forwards frames between its ends with nftables,
    in each direction dropping the datagrams that the selector loss picks
    (e.g. "numgen random mod 10 < 1", one in ten at random) and sending
    twice those that duplicate picks ("" picks every one; None, the
    default, none). counters() then holds lost_fa, doubled_fa, passed_fa
    (from a towards b) and the same for fb."""
    wire = Wire(lab, ns_a, name_a, ns_b, name_b, tag)
    lines = ["table netdev wire {"]
    for end in ("fa", "fb"):
        for kind in ("lost", "doubled", "passed"):
            lines.append("    counter %s_%s { }" % (kind, end))
    lines += _direction_rules("fa", "fb", loss, duplicate)
    lines += _direction_rules("fb", "fa", loss, duplicate)
    lines.append("}")
    wire.nft("\n".join(lines) + "\n")
    wire.filtered = True
    return wire


def _wait_for_link(namespace, name, process, log, timeout=5.0):
    deadline = time.monotonic() + timeout
    while _ip("-n", namespace, "link", "show", name, check=False).returncode != 0:
        if process.poll() is not None or time.monotonic() > deadline:
            with open(log) as f:
                raise AssertionError("no tap %s in %s: %s" % (name, namespace, f.read()))
        time.sleep(0.02)


def delayed_wire(lab, ns_a, name_a, ns_b, name_b, delay, directory, reorder=False, tag="w"):
    """A Wire whose middle delays every frame in both directions by delay
    milliseconds (wirefilter's form: "1100+100" is 1000 to 1200 ms; the
    order of the frames is kept unless reorder): its end fa is bridged with
    tap "ta" of a vde hub (socket directory below directory), and
    wirefilter joins that hub to tap "tb", bridged with fb. Both programs run in the middle namespace and end with
    the Lab; their logs are directory/vde_switch.log and wirefilter.log."""
    wire = Wire(lab, ns_a, name_a, ns_b, name_b, tag)
    ns = wire.middle
    socket_dir = os.path.join(directory, "vde")
    logs = [os.path.join(directory, name) for name in ("vde_switch.log", "wirefilter.log")]
    # Both read commands from their standard input and end when it closes:
    # a pipe that is never written keeps them running.
    with open(logs[0], "w") as log:
        switch = lab.start(ns, ["vde_switch", "--hub", "--tap", "ta", "--sock", socket_dir],
                           stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    _wait_for_link(ns, "ta", switch, logs[0])
    with open(logs[1], "w") as log:
        filt = lab.start(ns, ["wirefilter", "-v", socket_dir + ":tap://tb", "-d", delay]
                         + (["-N"] if reorder else []),
                         stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    _wait_for_link(ns, "tb", filt, logs[1])
    for bridge, end, tap in (("ba", "fa", "ta"), ("bb", "fb", "tb")):
        _ip("-n", ns, "link", "add", bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        _ip("-n", ns, "link", "set", end, "master", bridge)
        _ip("-n", ns, "link", "set", tap, "master", bridge)
        for name in (bridge, tap):
            _ip("-n", ns, "link", "set", name, "up")
    return wire
