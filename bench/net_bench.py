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
same time, through a bridge, and the aggregate rates are reported: with
replies sent to each router's hardware address, and (up to
--broadcast-up-to routers) with every reply an IP broadcast; and with the
routers' bridge ports isolated from one another (as a switch's isolated
ports), which keeps the routers' own broadcast requests from every other
router.

    bench/net_bench.py [--build-dir build] [--size-mb 100] [--rounds 3] [--clients 20,50]
                       [--client-mb 10] [--broadcast-up-to 20]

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
    server = netlab.Server(lab, server_ns, ["-i", interface, "-d", source])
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


def aggregate(build_dir, count, source, work, broadcast=False, isolated=False):
    """Wall seconds until every one of count clients has the file, and
    from the first file header to the last end of file; with broadcast,
    every reply an IP broadcast as before replies went to each router; with
    isolated, the routers' bridge ports cannot reach one another (only the
    server), as the isolated ports of a switch: then the routers' own
    broadcast requests no longer reach every other router."""
    with netlab.Lab() as lab:
        server_ns = lab.namespace("s")
        subprocess.run(["ip", "-n", server_ns, "link", "add", "br0", "type", "bridge"], check=True)
        subprocess.run(["ip", "-n", server_ns, "link", "set", "br0", "up"], check=True)
        clients = []
        for i in range(count):
            ns = lab.namespace("c%d" % i)
            lab.link(ns, "eth0", server_ns, "p%d" % i)
            subprocess.run(["ip", "-n", server_ns, "link", "set", "p%d" % i, "master", "br0"],
                           check=True)
            if isolated:
                subprocess.run(["ip", "-n", server_ns, "link", "set", "p%d" % i, "type", "bridge_slave",
                                "isolated", "on"], check=True)
            clients.append(ns)
        netlab.wait_running(server_ns, "br0")
        server = netlab.Server(lab, server_ns, ["-i", "br0", "-d", source]
                               + (["--broadcast-replies"] if broadcast else []))
        server.expect(r" serving ", 60)
        started = time.monotonic()
        probes = [(netlab.Probe(lab, ns, ["drivers", "save", os.path.join(work, "got%d" % i)]), i)
                  for i, ns in enumerate(clients)]
        for probe, i in probes:
            probe.expect(r"^save ok$", 1800)
        wall = time.monotonic() - started
        time.sleep(0.5)
        stamped = list(server.output.stamped)
        first = min(t for t, line in stamped if " file started " in line)
        last = max(t for t, line in stamped if " file done " in line)
        for probe, i in probes:
            target = os.path.join(work, "got%d" % i)
            if not filecmp.cmp(source, target, shallow=False):
                raise SystemExit("client %d received a different file" % i)
            os.unlink(target)
        return wall, last - first


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--clients", default="20,50",
                        help="router counts served at once, besides one alone (comma-separated)")
    parser.add_argument("--broadcast-up-to", type=int, default=20,
                        help="also measure replies as IP broadcasts for counts up to this")
    parser.add_argument("--client-mb", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.environ["BUILD_DIR"] = os.path.abspath(args.build_dir)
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
        many = {}
        for count in counts:
            many[(count, "to the router")] = aggregate(args.build_dir, count, shared, work)
            many[(count, "to the router, isolated")] = aggregate(args.build_dir, count, shared, work,
                                                                isolated=True)
            if count <= args.broadcast_up_to:
                many[(count, "IP broadcast")] = aggregate(args.build_dir, count, shared, work, broadcast=True)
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
    print("routers at once through a bridge, %.1f MB each: aggregate rate" % (shared_size / 1e6))
    print("(isolated: the routers' bridge ports reach only the server, not one another)")
    print("%-8s %-24s %8s %8s %11s %8s" % ("routers", "replies", "wall s", "MB/s", "transfer s", "MB/s"))
    alone = {}
    for kind in ("to the router", "to the router, isolated", "IP broadcast"):
        for (count, how), (wall, transfer) in many.items():
            if how != kind:
                continue
            total = count * shared_size / 1e6
            alone.setdefault(kind, total / transfer)
            print("%-8d %-24s %8.2f %8.1f %11.2f %8.1f   %.2f times one alone"
                  % (count, kind, wall, total / wall, transfer, total / transfer, total / transfer / alone[kind]))


if __name__ == "__main__":
    main()
