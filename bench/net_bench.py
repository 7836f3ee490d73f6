#!/usr/bin/env python3
"""Network installation transfer against TFTP, side by side in one run.

A file of --size-mb megabytes moves over one veth pair between two network
namespaces made here: by the installer's client (build/net_client_probe,
which saves the driver file the server announces) from build/install-server,
and by Debian's atftp client from Debian's tftpd-hpa server with block
sizes 4076 (our chunk) and 65464 (TFTP's largest). The round-trip time of
the pair is measured two ways (ICMP echo of 4096-byte packets, answered by
the kernel; a user-space UDP echo of a 24-byte request with a 4096-byte
reply, the shape of one of our exchanges), with the stop-and-wait limit
each implies: 4076 payload bytes per round trip. Then one router alone and
each count of --clients fetch a --client-mb package from one server at the
same time, through an ordinary bridge, and the aggregate rates are reported
side by side: with the clients' requests as they were (every one a
link-level broadcast, which the bridge floods to every router) and as
they are now (frames to the server's hardware address), beside the limit
of the machine: the aggregate that the same veth pairs and bridge carry
for a plain UDP request/reply loop of the same shape (24-byte request,
4096-byte reply, one in flight per router; build/udp_loop, a server thread
per core). --isolated also measures with the routers' bridge ports
isolated from one another, --broadcast-up-to with every reply an IP
broadcast, --server-before PROGRAM the framed clients against another
build's install-server (the server as it was) too, just before this
build's, for each count, --client-before PROGRAM another build's
net_client_probe (the clients as they were) against this build's server.

    bench/net_bench.py [--build-dir build] [--size-mb 100] [--rounds 3] [--clients 20,50]
                       [--client-mb 10] [--loop-seconds 4] [--isolated] [--broadcast-up-to 0]
                       [--server-before PROGRAM] [--client-before PROGRAM] [--apart-ms 0]

tftpd-hpa and atftp are fetched with apt-get download and unpacked into a
cache (never installed, so no service is registered); the TFTP server runs
only inside the namespace. Addresses are link-local (169.254.77.0/24) and
exist only inside the namespaces. Needs root.
"""

import argparse
import filecmp
import glob
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import netlab  # noqa: E402

CACHE = "/var/cache/quorvale-bench/tftp"
SERVER_IP, CLIENT_IP = "169.254.77.1", "169.254.77.2"
LOOP_NET, LOOP_PORT = "169.254.78.", 6000
OLD, NEW = "requests broadcast (as they were)", "requests framed to the server"
BEFORE = "framed, to the server before"
CLIENT_BEFORE = "framed, clients before"
CHUNK = 4076
TFTP_LARGEST = 65464


def tftp_tools():
    """Paths of in.tftpd and atftp, unpacked from Debian's packages, and the
    library directory they need."""
    tools = (os.path.join(CACHE, "usr/sbin/in.tftpd"), os.path.join(CACHE, "usr/bin/atftp"))
    if not all(os.path.exists(t) for t in tools):
        os.makedirs(CACHE, exist_ok=True)
        download = tempfile.mkdtemp(prefix="tftp-debs-")
        try:
            packages = ["tftpd-hpa", "atftp", "libwrap0", "libreadline8"]
            fetched = subprocess.run(["apt-get", "download"] + packages, cwd=download,
                                     capture_output=True)
            if fetched.returncode != 0:  # no package lists yet
                subprocess.run(["apt-get", "update", "-qq"], check=True)
                subprocess.run(["apt-get", "download"] + packages, cwd=download, check=True,
                               capture_output=True)
            for deb in glob.glob(os.path.join(download, "*.deb")):
                subprocess.run(["dpkg-deb", "-x", deb, CACHE], check=True)
        finally:
            shutil.rmtree(download)
    libraries = ":".join(glob.glob(os.path.join(CACHE, "lib", "*-linux-gnu")) +
                         glob.glob(os.path.join(CACHE, "usr", "lib", "*-linux-gnu")))
    return tools[0], tools[1], libraries


def icmp_tools():
    """ping, installed from Debian's iputils-ping when missing."""
    ping = shutil.which("ping")
    if not ping:
        subprocess.run(["apt-get", "install", "-y", "-q", "iputils-ping"], check=True,
                       capture_output=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        ping = shutil.which("ping")
    return ping


def random_file(path, size):
    with open(path, "wb") as out:
        block = os.urandom(1 << 20)
        written = 0
        while written < size:
            piece = block[: size - written]
            out.write(piece)
            written += len(piece)


def random_package(directory, name, size):
    """A package name.opk (built with build/opk) holding one file of size
    random bytes: the server serves only what passes its checks."""
    tree = os.path.join(directory, name + "-tree")
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "PKGINFO"), "w") as f:
        f.write("name: %s\nversion: 1.0\n" % name)
    random_file(os.path.join(tree, "data", "payload.bin"), size)
    path = os.path.join(directory, name + ".opk")
    subprocess.run([os.path.join(os.environ["BUILD_DIR"], "opk"), "build", tree, path], check=True,
                   capture_output=True)
    shutil.rmtree(tree)
    return path


def icmp_rtt(client_ns):
    ping = icmp_tools()
    out = subprocess.run(["ip", "netns", "exec", client_ns, ping, "-q", "-c", "500", "-i", "0.002",
                          "-s", "4068", SERVER_IP], capture_output=True, text=True, check=True).stdout
    found = re.search(r"= ([0-9.]+)/([0-9.]+)/([0-9.]+)", out)
    return float(found.group(2)) / 1000.0


def udp_rtt(client_ns, server_ns, rounds=3000):
    """Median seconds of a 24-byte request answered by a 4096-byte reply,
    both ends in user space (Python)."""
    import threading

    def make(namespace, address):
        def body():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0 if namespace == client_ns else 6000))
            return s
        return netlab.in_namespace(namespace, body)

    server = make(server_ns, SERVER_IP)
    client = make(client_ns, CLIENT_IP)
    reply = bytes(4096 - 28)

    def echo():
        for _ in range(rounds):
            _, sender = server.recvfrom(100)
            server.sendto(reply, sender)

    thread = threading.Thread(target=echo)
    thread.start()
    times = []
    request = bytes(24)
    for _ in range(rounds):
        start = time.perf_counter()
        client.sendto(request, (SERVER_IP, 6000))
        client.recv(8192)
        times.append(time.perf_counter() - start)
    thread.join()
    server.close()
    client.close()
    return statistics.median(times)


def ours(lab, client_ns, server_ns, interface, source, target):
    """Seconds the server reports for the file (header to last chunk) and
    the client's wall time from its start to the saved file."""
    server = netlab.Server(lab, server_ns, ["-i", interface, "-d", source, source])
    server.expect(r" serving ", 60)
    started = time.monotonic()
    probe = netlab.Probe(lab, client_ns, ["drivers", "save", target])
    probe.expect(r"^save ok$", 600)
    wall = time.monotonic() - started
    done = server.expect(r"file done \S+ (\d+) bytes in ([0-9.]+) s", 10)
    probe.wait(10)
    server.process.kill()
    server.process.wait()
    if not filecmp.cmp(source, target, shallow=False):
        raise SystemExit("our transfer delivered a different file")
    return float(done.group(2)), wall


def tftp(lab, client_ns, server_ns, directory, name, target, block):
    tftpd, atftp, libraries = tftp_tools()
    env = dict(os.environ, LD_LIBRARY_PATH=libraries)
    server = lab.start(server_ns, [tftpd, "-L", "-s", directory, "-a", SERVER_IP + ":69",
                                   "-B", str(TFTP_LARGEST), "-u", "root"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    started = time.monotonic()
    subprocess.run(["ip", "netns", "exec", client_ns, atftp, "--option", "blksize %d" % block,
                    "-g", "-r", name, "-l", target, SERVER_IP], env=env, check=True,
                   capture_output=True)
    seconds = time.monotonic() - started
    server.kill()
    server.wait()
    if not filecmp.cmp(os.path.join(directory, name), target, shallow=False):
        raise SystemExit("TFTP with block size %d delivered a different file" % block)
    os.unlink(target)
    return seconds


def bridged(lab, count, isolated=False):
    """A server namespace with bridge br0 and count router namespaces, each
    with eth0 on a port of it: (server namespace, router namespaces)."""
    server_ns = lab.namespace("s")
    subprocess.run(["ip", "-n", server_ns, "link", "add", "br0", "type", "bridge"], check=True)
    subprocess.run(["ip", "-n", server_ns, "link", "set", "br0", "up"], check=True)
    clients = []
    for i in range(count):
        ns = lab.namespace("c%d" % i)
        lab.link(ns, "eth0", server_ns, "p%d" % i)
        subprocess.run(["ip", "-n", server_ns, "link", "set", "p%d" % i, "master", "br0"], check=True)
        if isolated:
            subprocess.run(["ip", "-n", server_ns, "link", "set", "p%d" % i, "type", "bridge_slave",
                            "isolated", "on"], check=True)
        clients.append(ns)
    netlab.wait_running(server_ns, "br0")
    return server_ns, clients


def thread_times(pid):
    """{thread id: (seconds on a processor, seconds runnable but waiting
    for one)} of a process, from the scheduler's statistics."""
    times = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                running, waiting, _ = f.read().split()
        except FileNotFoundError:
            continue
        times[tid] = (int(running) / 1e9, int(waiting) / 1e9)
    return times


def profiled(server, work, seconds, record):
    """The server's threads' times (thread_times) for seconds while it serves, recorded
    with perf (call graphs by DWARF) if record; (perf data path or None,
    {thread: CPU seconds})."""
    data = os.path.join(work, "server.perf") if record else None
    before = thread_times(server.process.pid)
    if record:
        subprocess.run(["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384", "-p",
                        str(server.process.pid), "-o", data, "--", "sleep", str(seconds)],
                       check=True, capture_output=True)
    else:
        time.sleep(seconds)
    after = thread_times(server.process.pid)
    return data, {k: tuple(a - b for a, b in zip(after[k], before.get(k, (0.0, 0.0)))) for k in after}


def aggregate(build_dir, count, source, work, frames=True, broadcast=False, isolated=False, profile=None,
              server_program=None, client_program=None, apart=0.01):
    """Wall seconds until every one of count clients has the file, the
    seconds during which at least one file was under way (from the server's
    lines), the slowest and fastest router's own rate, the processor
    seconds the server took from the moment the clients were let go (its
    threads, and the kernel's work done on their behalf, the replies' way
    to the routers included), and the routers' own rates summed; frames: the
    clients send their requests as frames to the server (off: every
    request a broadcast, as clients did before); broadcast: every reply
    an IP broadcast as before replies went to each router; isolated: the
    routers' bridge ports cannot reach one another (only the server), as
    the isolated ports of a switch; server_program: another build's
    install-server; client_program: another build's net_client_probe;
    apart: seconds between letting one client go and the next."""
    with netlab.Lab() as lab:
        server_ns, clients = bridged(lab, count, isolated)
        # The same package as the one file of the list: the server serves
        # nothing without one; the clients fetch only the drivers.
        server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", source, source]
                               + (["--broadcast-replies"] if broadcast else []), program=server_program)
        server.expect(r" serving ", 60)
        first_steps = ([] if frames else ["no-frames"]) + ["pause"]
        probes = [(netlab.Probe(lab, ns, first_steps + ["drivers", "save", os.path.join(work, "got%d" % i)],
                                program=client_program), i)
                  for i, ns in enumerate(clients)]
        # Every client is started and waits; then they are let go apart
        # seconds apart (0: all at once, as a fleet switched on together).
        for probe, _ in probes:
            probe.expect(r"^paused$", 60)
        started = time.monotonic()
        # The server's checks of the package at its start are not counted.
        processor = -process_seconds(server.process.pid)
        for probe, _ in probes:
            probe.type("\n")
            time.sleep(apart)
        if profile:
            # Once every router is under way: the steady state, not the start.
            deadline = time.monotonic() + 60
            while sum(" file started " in line for _, line in list(server.output.stamped)) < count:
                if time.monotonic() > deadline:
                    raise SystemExit("not every router started its file")
                time.sleep(0.05)
            profile.update(zip(("data", "threads"), profiled(server, work, profile["seconds"], profile["record"])))
        for probe, i in probes:
            probe.expect(r"^save ok$", 1800)
        wall = time.monotonic() - started
        processor += process_seconds(server.process.pid)
        time.sleep(0.5)
        # The time during which at least one file was under way.
        spans, begun = [], {}
        for t, line in list(server.output.stamped):
            found = re.search(r" ([0-9A-F:]{17}) +file (started|done) ", line)
            if found and found.group(2) == "started":
                begun[found.group(1)] = t
            elif found:
                spans.append((begun.pop(found.group(1)), t))
        transfer, reach = 0.0, None
        for start, end in sorted(spans):
            if reach is None or start > reach:
                transfer += end - start
                reach = end
            elif end > reach:
                transfer += end - reach
                reach = end
        rates = [float(r) for r in re.findall(r" file done \S+ \d+ bytes in [0-9.]+ s \(([0-9.]+) MB/s\)",
                                              "\n".join(line for _, line in server.output.stamped))]
        for probe, i in probes:
            target = os.path.join(work, "got%d" % i)
            if not filecmp.cmp(source, target, shallow=False):
                raise SystemExit("client %d received a different file" % i)
            os.unlink(target)
        return wall, transfer, min(rates), max(rates), processor, sum(rates)


def process_seconds(pid):
    """User and system processor seconds of a running process, all its
    threads (ip netns exec runs the program in its own place)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def usable_cores():
    """The processors this process, and what it starts, may run on."""
    return len(os.sched_getaffinity(0))


def loop_limit(build_dir, count, seconds, job=0):
    """Aggregate MB/s of 4076 bytes per reply that count routers get at
    once from build/udp_loop over the same bridge and veth pairs: each asks
    one 24-byte request at a time, a server thread per core answers with
    4096 bytes. job 0: every router asks for seconds, and the rates are
    summed; job N: every router asks for N bytes' worth of replies, all
    from one moment, and the bytes are divided by the span from that
    moment to the last router's end (the measure of our routers' files)."""
    loop = os.path.join(os.path.abspath(build_dir), "udp_loop")
    with netlab.Lab() as lab:
        server_ns, clients = bridged(lab, count)
        subprocess.run(["ip", "-n", server_ns, "addr", "add", LOOP_NET + "1/16", "dev", "br0"], check=True)
        for i, ns in enumerate(clients):
            subprocess.run(["ip", "-n", ns, "addr", "add", "%s%d/16" % (LOOP_NET, i + 2), "dev", "eth0"],
                           check=True)
        limit = seconds if not job else 110
        # The askers start one after another: the server runs a little
        # longer than they all do.
        server = lab.start(server_ns, [loop, "serve", LOOP_NET + "1", str(LOOP_PORT), str(usable_cores()),
                                       str(limit + 10)], stdout=subprocess.PIPE)
        netlab.Output(server.stdout).expect(r"^serving ", 10)
        ask = [loop, "ask", LOOP_NET + "1", str(LOOP_PORT), str(limit)]
        if job:
            # All from one moment, once every asker has been started.
            ask += [str(-(-job // CHUNK)), "%.6f" % (time.monotonic() + 0.3 + 0.02 * count)]
        askers = [lab.start(ns, ask, stdout=subprocess.PIPE, text=True) for ns in clients]
        total, replies, starts, ends = 0.0, 0, [], []
        for asker in askers:
            out, _ = asker.communicate(timeout=limit + 30)
            found = re.search(r"replies (\d+) seconds ([0-9.]+) from ([0-9.]+) to ([0-9.]+)", out)
            if asker.returncode != 0 or not found:
                raise SystemExit("udp_loop ask failed: %r" % out)
            total += int(found.group(1)) * CHUNK / float(found.group(2))
            replies += int(found.group(1))
            starts.append(float(found.group(3)))
            ends.append(float(found.group(4)))
        server.kill()
        server.wait()
        if job:
            return replies * CHUNK / (max(ends) - min(starts)) / 1e6
        return total / 1e6


def profile_server(args):
    """The server's profile and its threads' CPU time while args.profile
    routers fetch a --client-mb package each through an ordinary bridge."""
    if not shutil.which("perf"):
        subprocess.run(["apt-get", "install", "-y", "-q", "linux-perf"], check=True, capture_output=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    work = tempfile.mkdtemp(prefix="net-bench-", dir="/dev/shm")
    try:
        shared = random_package(work, "shared", args.client_mb * 1000 * 1000)
        total = args.profile * os.path.getsize(shared) / 1e6
        # Once as it runs (its threads' CPU time only), once under perf,
        # which slows it.
        for record in (False, True):
            profile = {"seconds": args.profile_seconds, "record": record}
            wall, transfer, _, _, _, _ = aggregate(args.build_dir, args.profile, shared, work, profile=profile)
            print("%s: %d routers, %.1f MB in all: %.1f MB/s (transfer), %d cores, load %.1f"
                  % ("under perf" if record else "alone", args.profile, total, total / transfer,
                     os.cpu_count(), os.getloadavg()[0]))
            print("server threads in %.1f s of the transfer: on a processor, and runnable but waiting for one"
                  % args.profile_seconds)
            for tid, (running, waiting) in sorted(profile["threads"].items(), key=lambda item: -item[1][0]):
                print("  thread %-8s %6.2f s (%3.0f%%)  %6.2f s (%3.0f%%)" % (
                    tid, running, 100 * running / args.profile_seconds, waiting, 100 * waiting / args.profile_seconds))
        for sort in ("dso", "sym"):
            report = subprocess.run(["perf", "report", "-i", profile["data"], "--stdio", "--no-children",
                                     "--sort", sort, "--percent-limit", "1.5", "-g", "none"],
                                    capture_output=True, text=True, check=True).stdout
            print("\n".join(line for line in report.splitlines() if line and not line.startswith("#")))
        if args.perf_data:
            shutil.copy(profile["data"], args.perf_data)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--clients", default="20,50",
                        help="router counts served at once, besides one alone (comma-separated)")
    parser.add_argument("--broadcast-up-to", type=int, default=0,
                        help="also measure replies as IP broadcasts for counts up to this")
    parser.add_argument("--isolated", action="store_true",
                        help="also measure with the routers' bridge ports isolated from one another")
    parser.add_argument("--loop-seconds", type=float, default=4.0,
                        help="seconds of each plain UDP request/reply loop")
    parser.add_argument("--client-mb", type=int, default=10)
    parser.add_argument("--server-before", metavar="PROGRAM",
                        help="also measure the framed clients against this install-server (an earlier build)")
    parser.add_argument("--client-before", metavar="PROGRAM",
                        help="another build's net_client_probe, run against this build's server too")
    parser.add_argument("--apart-ms", type=float, default=0.0,
                        help="milliseconds between letting one router go and the next (0: all at once)")
    parser.add_argument("--cores", type=int, default=0,
                        help="run everything on the first N processors only (the server's threads and the "
                             "loop's follow)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--profile", type=int, default=0, metavar="ROUTERS",
                        help="only profile the server with perf while this many routers fetch at once")
    parser.add_argument("--profile-seconds", type=float, default=2.0)
    parser.add_argument("--perf-data", help="with --profile: keep perf's record there")
    args = parser.parse_args()
    os.environ["BUILD_DIR"] = os.path.abspath(args.build_dir)
    if args.cores:
        # Inherited by every process the benchmark starts.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cores])
    if args.profile:
        profile_server(args)
        return
    size = args.size_mb * 1000 * 1000
    work = tempfile.mkdtemp(prefix="net-bench-", dir="/dev/shm")
    try:
        tftp_tools()
        with netlab.Lab() as lab:
            client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
            lab.link(client_ns, "eth0", server_ns, "srv0")
            subprocess.run(["ip", "-n", server_ns, "addr", "add", SERVER_IP + "/24", "dev", "srv0"],
                           check=True)
            subprocess.run(["ip", "-n", client_ns, "addr", "add", CLIENT_IP + "/24", "dev", "eth0"],
                           check=True)
            served = os.path.join(work, "served")
            os.mkdir(served)
            source = random_package(served, "payload", size)
            served_size = os.path.getsize(source)
            icmp = icmp_rtt(client_ns)
            udp = udp_rtt(client_ns, server_ns)
            # Rounds alternate the three transfers, so that a change in the
            # machine's load falls on all of them; the medians are compared.
            runs = {"ours": [], "wall": [], "small": [], "large": []}
            for _ in range(args.rounds):
                seconds, wall = ours(lab, client_ns, server_ns, "srv0", source,
                                     os.path.join(work, "ours.bin"))
                os.unlink(os.path.join(work, "ours.bin"))
                runs["ours"].append(seconds)
                runs["wall"].append(wall)
                runs["small"].append(tftp(lab, client_ns, server_ns, served, "payload.opk",
                                          os.path.join(work, "tftp.bin"), CHUNK))
                runs["large"].append(tftp(lab, client_ns, server_ns, served, "payload.opk",
                                          os.path.join(work, "tftp.bin"), TFTP_LARGEST))
            ours_seconds, ours_wall, tftp_small, tftp_large = (
                statistics.median(runs[k]) for k in ("ours", "wall", "small", "large"))
        counts = [1] + [int(c) for c in args.clients.split(",") if c]
        shared = random_package(work, "shared", args.client_mb * 1000 * 1000)
        shared_size = os.path.getsize(shared)
        # For each count the old clients, the new ones and the loop run one
        # after another, so that a change in the machine's load falls on
        # all three alike.
        many, limits = {}, {}
        for count in counts:
            def run(**options):
                return aggregate(args.build_dir, count, shared, work, apart=args.apart_ms / 1000, **options)
            many[(count, OLD)] = run(frames=False)
            if args.server_before:
                many[(count, BEFORE)] = run(server_program=os.path.abspath(args.server_before))
            if args.client_before:
                many[(count, CLIENT_BEFORE)] = run(client_program=os.path.abspath(args.client_before))
            many[(count, NEW)] = run()
            limits[count] = (loop_limit(args.build_dir, count, args.loop_seconds),
                             loop_limit(args.build_dir, count, args.loop_seconds, job=shared_size))
            if args.isolated:
                many[(count, NEW + ", isolated ports")] = run(isolated=True)
            if count <= args.broadcast_up_to:
                many[(count, NEW + ", replies broadcast")] = run(broadcast=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    size = served_size

    def rate(seconds, nbytes=size):
        return nbytes / seconds / 1e6

    print("file: %d MB over one veth pair (MTU 1500), median of %d rounds" % (args.size_mb, args.rounds))
    for key, label in (("ours", "ours"), ("small", "tftp 4076"), ("large", "tftp 65464")):
        print("  %-11s %s s" % (label, " ".join("%.2f" % t for t in runs[key])))
    print("round trip, ICMP echo of 4096-byte packets (kernel only): %.1f us" % (icmp * 1e6))
    print("round trip, UDP 24-byte request / 4096-byte reply (user space): %.1f us" % (udp * 1e6))
    print("stop-and-wait limit, %d bytes per round trip: %.1f MB/s (ICMP), %.1f MB/s (UDP)"
          % (CHUNK, CHUNK / icmp / 1e6, CHUNK / udp / 1e6))
    print("%-34s %8s %9s %12s" % ("transfer", "seconds", "MB/s", "time/ours"))
    print("%-34s %8.2f %9.1f %12s" % ("install-server -> client (server)", ours_seconds,
                                      rate(ours_seconds), "1.00"))
    print("%-34s %8.2f %9.1f %12s" % ("install-server -> client (wall)", ours_wall,
                                      rate(ours_wall), ""))
    print("%-34s %8.2f %9.1f %12.2f" % ("tftpd-hpa -> atftp, blksize 4076", tftp_small,
                                        rate(tftp_small), tftp_small / ours_seconds))
    print("%-34s %8.2f %9.1f %12.2f" % ("tftpd-hpa -> atftp, blksize 65464", tftp_large,
                                        rate(tftp_large), tftp_large / ours_seconds))
    print("ours against the limit: %.0f%% (ICMP round trip), %.0f%% (UDP round trip)"
          % (100 * rate(ours_seconds) / (CHUNK / icmp / 1e6),
             100 * rate(ours_seconds) / (CHUNK / udp / 1e6)))
    cores = usable_cores()
    print("routers at once through an ordinary bridge, %.1f MB each, let go %g ms apart: aggregate rate; %d cores "
          "(of %d), load %.1f at the end" % (shared_size / 1e6, args.apart_ms, cores, os.cpu_count(),
                                             os.getloadavg()[0]))
    print("(requests broadcast: the clients as they were; framed: requests to the server's hardware address;")
    print(" limits: a plain UDP request/reply loop of the same shape over the same links, %d server threads," % cores)
    print(" timed: every router asks for %g s, its rates summed; same job: every router asks for the file's bytes,"
          % args.loop_seconds)
    print(" all from one moment, divided by the span to the last one's end, as the routers' files are measured;")
    print(" of job: the routers' MB/s against the same job; summed: the routers' own rates added up, as the timed")
    print(" loop's are, and of timed that against the timed loop;")
    print(" server s/GB: the server's processor seconds per GB delivered, its threads and the kernel's work for them)")
    print("%-8s %-34s %7s %7s %10s %7s %8s %7s %14s %8s %9s %11s" % (
        "routers", "clients", "wall s", "MB/s", "transfer s", "MB/s", "x alone", "of job", "each MB/s", "summed",
        "of timed", "server s/GB"))
    alone = {}
    for count in counts:
        timed, job = limits[count]
        for (n, how), (wall, transfer, slowest, fastest, processor, summed) in many.items():
            if n != count:
                continue
            total = count * shared_size / 1e6
            alone.setdefault(how, total / transfer)
            print("%-8d %-34s %7.2f %7.1f %10.2f %7.1f %8.2f %6.0f%% %6.1f-%-7.1f %8.1f %8.0f%% %11.2f"
                  % (count, how, wall, total / wall, transfer, total / transfer, total / transfer / alone[how],
                     100 * total / transfer / job, slowest, fastest, summed, 100 * summed / timed,
                     processor / (total / 1000)))
        print("%-8d %-34s %7s %7s %10s %7.1f %8.2f" % (count, "limit: plain UDP loop, timed", "", "", "", timed,
                                                       timed / limits[counts[0]][0]))
        print("%-8d %-34s %7s %7s %10s %7.1f %8.2f" % (count, "limit: plain UDP loop, same job", "", "", "", job,
                                                       job / limits[counts[0]][1]))


if __name__ == "__main__":
    main()
