"""The installed router between a LAN and a WAN, in the virtual machine: its
two cards on tap devices in namespaces made here, bridged to a LAN (a DHCP
client and a server) and to a WAN side (Debian's dnsmasq as DHCP and DNS
server, chronyd as NTP server, and an "internet" host routed behind it).

One boot checks what the LAN gets (a lease naming the router, names
resolved through it, NAT to the internet, the management ports), what the
WAN gets (every TCP port closed but a port forward, no LAN host reached
even with a route, ssh opened and rate limited by ssh.wan), the clock set
from the NTP server and written to the hardware clock. A second boot, with
a kernel module that the ruleset needs taken away, checks that the router
stays closed and says so, and that the log of the first boot is still
there."""

import calendar
import os
import re
import subprocess
import sys
import time

import installcheck as ic
import mediacache
import netlab
import routerlab as rl
from installcheck import vm

sys.path.insert(0, os.path.join(ic.SOURCE_DIR, "router"))
import debian  # noqa: E402

MiB = 1 << 20
LAN_MAC, WAN_MAC = "52:54:00:12:00:11", "52:54:00:12:00:12"
ROUTER_LAN, ROUTER_WAN = "192.168.1.1", "10.0.2.15"
WAN_SERVER, INTERNET = "10.0.2.1", "203.0.113.10"
LAN_SERVER = "192.168.1.50"
INTERNET_NAME = "internet.example"
FORWARD = "tcp 8080 %s 80" % LAN_SERVER
# The router's clock starts far off: only NTP can set it right.
RTC_BASE = "2001-02-03T04:05:06"
LOG_MARK = "written-before-the-reboot"
CLOSED_LINE = "firewall: the ruleset failed to load; closed"


def report(text):
    print("router network: " + text, file=sys.stderr, flush=True)


def ns_run(ns, *command, check=False, timeout=60):
    return subprocess.run(["ip", "netns", "exec", ns] + list(command), capture_output=True,
                          text=True, check=check, timeout=timeout)


def debian_program(name, path, libraries=()):
    """[environment, program] of a Debian program unpacked in the shared
    cache, its libraries found among the packages LIBRARIES."""
    _, root = debian.unpacked(name)
    dirs = [os.path.join(debian.unpacked(lib)[1], sub) for lib in libraries
            for sub in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu")]
    return ["env", "LD_LIBRARY_PATH=" + ":".join(dirs), os.path.join(root, path)]


class Network:
    """The namespaces: "vm" (QEMU's taps, bridged), "lan" (a DHCP client),
    "srv" (the LAN server), "wan" (DHCP, DNS, NTP; routes to "net", the
    internet host)."""

    def __init__(self, lab, work):
        self.lab = lab
        ip = lambda ns, *args: subprocess.run(["ip", "-n", ns] + list(args), check=True)  # noqa: E731
        self.vm = lab.namespace("vm")
        self.lan, self.srv = lab.namespace("lan"), lab.namespace("srv")
        self.wan, self.net = lab.namespace("wan"), lab.namespace("net")
        for tap, bridge in (("tlan", "blan"), ("twan", "bwan")):
            ip(self.vm, "tuntap", "add", "dev", tap, "mode", "tap")
            lab.bridge(self.vm, bridge)
            ip(self.vm, "link", "set", tap, "master", bridge)
            ip(self.vm, "link", "set", tap, "up")
        lab.attach(self.vm, "blan", self.lan, "c0", "plan")
        lab.attach(self.vm, "blan", self.srv, "s0", "psrv")
        lab.attach(self.vm, "bwan", self.wan, "w0", "pwan")
        lab.link(self.wan, "wi", self.net, "i0")
        ip(self.srv, "addr", "add", LAN_SERVER + "/24", "dev", "s0")
        ip(self.srv, "route", "add", "default", "via", ROUTER_LAN)
        ip(self.wan, "addr", "add", WAN_SERVER + "/24", "dev", "w0")
        ip(self.wan, "addr", "add", "203.0.113.1/24", "dev", "wi")
        ns_run(self.wan, "sysctl", "-qw", "net.ipv4.ip_forward=1", check=True)
        ip(self.net, "addr", "add", INTERNET + "/24", "dev", "i0")
        ip(self.net, "route", "add", "default", "via", "203.0.113.1")
        # What reaches the internet host, by source.
        rules = ("table inet seen {\n counter from_router {}\n counter from_lan {}\n"
                 " chain input {\n  type filter hook input priority 0;\n"
                 "  ip saddr %s icmp type echo-request counter name from_router\n"
                 "  ip saddr 192.168.1.0/24 counter name from_lan\n }\n}\n" % ROUTER_WAN)
        subprocess.run(["ip", "netns", "exec", self.net, "nft", "-f", "-"], input=rules,
                       text=True, check=True)
        self.server = lab.greeter(self.srv, [80])
        self.internet_server = lab.greeter(self.net, [80])
        dnsmasq = debian_program("dnsmasq-base", "usr/sbin/dnsmasq",
                                 ["libnetfilter-conntrack3", "libnfnetlink0"])
        self.dhcp_log = open(os.path.join(work, "wan-dnsmasq.log"), "w")
        lab.start(self.wan, dnsmasq + [
            "--keep-in-foreground", "--conf-file=/dev/null", "--log-facility=-",
            "--interface=w0", "--bind-interfaces", "--no-resolv", "--no-hosts",
            "--pid-file", "--dhcp-leasefile=%s" % os.path.join(work, "wan.leases"),
            "--dhcp-range=10.0.2.10,10.0.2.20,1h", "--dhcp-host=%s,%s" % (WAN_MAC, ROUTER_WAN),
            "--dhcp-option=option:ntp-server,%s" % WAN_SERVER,
            "--address=/%s/%s" % (INTERNET_NAME, INTERNET)],
            stdout=self.dhcp_log, stderr=subprocess.STDOUT)
        conf = os.path.join(work, "wan-chrony.conf")
        with open(conf, "w") as handle:
            handle.write("local stratum 8\nallow 10.0.2.0/24\nbindaddress %s\ncmdport 0\n"
                         "bindcmdaddress /\npidfile %s\n"
                         % (WAN_SERVER, os.path.join(work, "chronyd.pid")))
        self.ntp_log = open(os.path.join(work, "wan-chrony.log"), "w")
        # -x: it serves time and never sets the clock of this machine.
        lab.start(self.wan, debian_program("chrony", "usr/sbin/chronyd")
                  + ["-d", "-x", "-u", "root", "-f", conf],
                  stdout=self.ntp_log, stderr=subprocess.STDOUT)

    def qemu_args(self):
        return ["-rtc", "base=" + RTC_BASE,
                "-netdev", "tap,id=lan,ifname=tlan,script=no,downscript=no",
                "-device", "e1000,netdev=lan,mac=" + LAN_MAC,
                "-netdev", "tap,id=wan,ifname=twan,script=no,downscript=no",
                "-device", "e1000,netdev=wan,mac=" + WAN_MAC]

    def lease(self, work):
        """The LAN client's lease from the router, by busybox udhcpc: its
        variables, the address put on c0."""
        out = os.path.join(work, "lease.env")
        script = os.path.join(work, "lease.sh")
        with open(script, "w") as handle:
            handle.write('#!/bin/sh\ncase "$1" in bound|renew)\n'
                         '  ip addr add "$ip/$mask" dev "$interface"\n'
                         '  ip route replace default via "${router%% *}"\n'
                         '  env > "' + out + '" ;;\nesac\n')
        os.chmod(script, 0o755)
        done = ns_run(self.lan, "busybox", "udhcpc", "-f", "-q", "-n", "-i", "c0", "-t", "40",
                      "-T", "3", "-s", script, timeout=200)
        if done.returncode != 0:
            raise AssertionError("no lease on the LAN: %s" % done.stderr)
        with open(out) as handle:
            return dict(line.split("=", 1) for line in handle.read().splitlines() if "=" in line)

    def counters(self):
        out = ns_run(self.net, "nft", "list", "counters", "table", "inet", "seen").stdout
        return {name: int(packets) for name, packets in
                re.findall(r"counter (\w+) \{\s*packets (\d+)", out)}


def wait_for(router, condition, seconds):
    """Runs the shell CONDITION on the router once a second until it holds."""
    return router.run("for i in $(seq %d); do %s && break; sleep 1; done; %s"
                      % (seconds, condition, condition), timeout=seconds + 60)[1] == 0


class RouterNetworkTest(ic.MachineRuns):

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.iso = mediacache.install_cd(rl.router_packages())

    @classmethod
    def scenario_lan_and_wan(cls):
        img = vm.blank_disk(cls.path("router.img"), 200 * MiB)
        rl.install(cls.env, cls.iso, img, "a", "n")
        with netlab.Lab() as lab:
            net = Network(lab, cls.dir)
            run = cls.first_boot(net, img)
            run["second"] = cls.second_boot(net, img)
            return run

    @classmethod
    def boot(cls, net, img):
        return rl.Router(img, extra_args=net.qemu_args(), net_namespace=net.vm)

    @classmethod
    def first_boot(cls, net, img):
        run = {}
        with cls.boot(net, img) as router:
            run["seconds"] = router.login()
            run["wan lease"] = wait_for(router, "test -s /run/udhcpc.eth1.lease", 120)
            run["set forward"] = router.run("router-config set forward.web " + FORWARD)
            run["lease"] = net.lease(cls.dir)
            run["lookup"] = ns_run(net.lan, "busybox", "nslookup", INTERNET_NAME, ROUTER_LAN).stdout
            run["ping"] = ns_run(net.lan, "busybox", "ping", "-c", "3", "-W", "60", INTERNET).returncode
            run["counters"] = net.counters()
            run["lan to internet"] = netlab.connect(net.lan, INTERNET, 80)
            run["internet peers"] = list(net.internet_server.peers)
            run["forwarded"] = netlab.connect(net.net, ROUTER_WAN, 8080)
            run["forwarded peers"] = list(net.server.peers)
            all_ports = list(range(1, 65536))
            ns_run(net.wan, "busybox", "ping", "-c", "1", "-W", "5", ROUTER_WAN)
            run["open from wan"] = netlab.open_ports(net.wan, ROUTER_WAN, all_ports)
            run["open from lan"] = netlab.open_ports(net.lan, ROUTER_LAN, all_ports)
            # With a route to the LAN through the router, nothing of it is reached.
            ns_run(net.wan, "ip", "route", "add", "192.168.1.0/24", "via", ROUTER_WAN, check=True)
            peers = len(net.server.peers)
            run["wan ping lan"] = ns_run(net.wan, "busybox", "ping", "-c", "2", "-W", "3",
                                         LAN_SERVER).returncode
            run["wan to lan"] = netlab.connect(net.wan, LAN_SERVER, 80, 5)
            run["wan peers"] = net.server.peers[peers:]
            run["ssh.wan"] = cls.ssh_from_wan(net, router)
            run["synchronised"] = wait_for(router, "test -f /run/chrony/synchronised", 180)
            run["clocks"] = router.run("date -u +%s; hwclock -r -u")[0]
            run["host time"] = time.time()
            run["processes"] = router.run("ps -o user,args")[0]
            # For the failure messages.
            run["router view"] = router.run(
                "ip route; cat /proc/sys/net/ipv4/ip_forward; cat /run/udhcpc.eth1.ntp;"
                " ping -c 1 -W 3 %s; nft list ruleset;" % INTERNET +
                " cat /run/chrony/chrony.conf; chronyc -h /run/chrony/chronyd.sock -n sources;"
                " tail -40 /var/log/messages")[0]
            run["lan view"] = ns_run(net.lan, "ip", "route").stdout
            run["state"] = router.run("cat /run/firewall.state")[0]
            router.run("logger -t test %s" % LOG_MARK)
            # A kernel without the module that masquerading needs: the
            # ruleset of the zones cannot load at the next start.
            run["module gone"] = router.run(
                "m=$(find /lib/modules -name 'nft_masq.ko*'); [ -n \"$m\" ] && mv $m /root/")
            run["off"] = router.power_off()
        return run

    @classmethod
    def ssh_from_wan(cls, net, router):
        """Connections to port 22 from the WAN: closed, then with ssh.wan yes
        open for the first few of a quick series, then closed again."""
        result = {"before": netlab.connect(net.wan, ROUTER_WAN, 22, 3)}
        result["set"] = router.run("router-config set ssh.wan yes")
        result["series"] = [netlab.connect(net.wan, ROUTER_WAN, 22, 5) is not None for _ in range(8)]
        result["unset"] = router.run("router-config set ssh.wan no")
        result["after"] = netlab.connect(net.wan, ROUTER_WAN, 22, 3)
        return result

    @classmethod
    def second_boot(cls, net, img):
        run = {}
        with cls.boot(net, img) as router:
            router.login()
            run["console"] = router.output
            run["log"] = router.run("cat /var/log/messages")[0]
            run["state"] = router.run("cat /run/firewall.state")[0]
            run["ruleset"] = router.run("nft list ruleset")[0]
            ports = [22, 53, 80, 8080]
            ns_run(net.wan, "busybox", "ping", "-c", "1", "-W", "5", ROUTER_WAN)
            run["open from wan"] = netlab.open_ports(net.wan, ROUTER_WAN, ports, wait=10)
            run["open from lan"] = netlab.open_ports(net.lan, ROUTER_LAN, ports, wait=10)
            run["ping"] = ns_run(net.lan, "busybox", "ping", "-c", "2", "-W", "3", INTERNET).returncode
            router.power_off()
        return run

    # -- the checks --------------------------------------------------------

    def test_lan_gets_lease_names_and_nat(self):
        run = self.run_of("lan_and_wan")
        report("login prompt %.1f s after power-on" % run["seconds"])
        self.assertTrue(run["wan lease"])
        self.assertEqual(run["set forward"][1], 0, run["set forward"])
        lease = run["lease"]
        self.assertEqual((lease.get("router"), lease.get("dns")), (ROUTER_LAN, ROUTER_LAN), lease)
        self.assertRegex(lease["ip"], r"^192\.168\.1\.1\d\d$")
        self.assertRegex(run["lookup"], r"Name:\s*%s\s+Address:?\s*(1:\s*)?%s\b"
                         % (re.escape(INTERNET_NAME), re.escape(INTERNET)))
        self.assertEqual(run["ping"], 0, run["router view"] + run["lan view"] + str(run["counters"]))
        # The internet host saw the router's WAN address, never a LAN one.
        self.assertGreaterEqual(run["counters"]["from_router"], 3, run["counters"])
        self.assertEqual(run["counters"]["from_lan"], 0, run["counters"])
        self.assertEqual(run["lan to internet"], b"hello\n")
        self.assertEqual(run["internet peers"], [ROUTER_WAN])

    def test_what_is_open_where(self):
        run = self.run_of("lan_and_wan")
        # From the WAN only the port forward answers, and it reaches the
        # LAN server, which sees the internet host itself.
        self.assertEqual(run["open from wan"], [8080])
        self.assertEqual(run["forwarded"], b"hello\n")
        self.assertEqual(run["forwarded peers"][:1], [INTERNET])
        # From the LAN: ssh, DNS and the web page.
        self.assertEqual(run["open from lan"], [22, 53, 80])
        self.assertEqual(run["state"], "zones")

    def test_no_lan_host_reached_from_the_wan(self):
        run = self.run_of("lan_and_wan")
        self.assertNotEqual(run["wan ping lan"], 0)
        self.assertIsNone(run["wan to lan"])
        self.assertEqual(run["wan peers"], [])

    def test_ssh_on_the_wan_only_when_set_and_rate_limited(self):
        ssh = self.run_of("lan_and_wan")["ssh.wan"]
        self.assertIsNone(ssh["before"])
        self.assertEqual((ssh["set"][1], ssh["unset"][1]), (0, 0))
        series = ssh["series"]
        self.assertTrue(series[0], series)
        self.assertFalse(all(series), series)
        self.assertIsNone(ssh["after"])

    def test_services_run_unprivileged(self):
        processes = self.run_of("lan_and_wan")["processes"]
        for program in ("httpd", "dnsmasq", "chronyd"):
            with self.subTest(program=program):
                self.assertRegex(processes, r"(?m)^\s*nobody\s+[^\n]*\b%s\b" % program)

    def test_clock_set_from_ntp_and_written_to_the_rtc(self):
        run = self.run_of("lan_and_wan")
        self.assertTrue(run["synchronised"], run["router view"])
        system, rtc = run["clocks"].splitlines()[:2]
        self.assertLess(abs(int(system) - run["host time"]), 120)
        # busybox hwclock: "Sat Dec 19 03:10:00 2026  0.000000 seconds"
        stamp = calendar.timegm(time.strptime(" ".join(rtc.split()[:5]), "%a %b %d %H:%M:%S %Y"))
        self.assertLess(abs(stamp - run["host time"]), 180)

    def test_failed_ruleset_leaves_router_closed_and_says_so(self):
        run = self.run_of("lan_and_wan")
        self.assertEqual(run["module gone"][1], 0, run["module gone"])
        self.assertEqual(run["off"], 0)
        second = run["second"]
        self.assertIn(CLOSED_LINE, second["console"])
        self.assertIn(CLOSED_LINE, second["log"])
        self.assertEqual(second["state"], "closed")
        self.assertNotIn(" nat ", second["ruleset"])
        self.assertRegex(second["ruleset"], r"hook forward priority filter; policy drop;\s*\}")
        self.assertEqual(second["open from wan"], [])
        # Management from the LAN stays; nothing is forwarded.
        self.assertEqual(second["open from lan"], [22, 80])
        self.assertNotEqual(second["ping"], 0)

    def test_log_survives_reboot(self):
        second = self.run_of("lan_and_wan")["second"]
        self.assertRegex(second["log"], r"test: %s" % LOG_MARK)


if __name__ == "__main__":
    import unittest
    unittest.main()
