"""The router's service scripts on the host, against stores of their own:
the firewall's ruleset loaded into a namespace made here that stands for
the router, between a LAN namespace and a WAN namespace joined by veth
pairs (what is open where, NAT, port forwards, ssh.wan, the operator's
rules, the fall-backs when a load fails, `check FILE`); the configurations
that the DHCP and DNS, time and firewall scripts make of hostile values;
the log's rotation."""

import os
import shutil
import subprocess
import tempfile
import unittest

import installcheck as ic
import netlab
from netlab import connect, open_ports

TREE = os.path.join(ic.SOURCE_DIR, "router", "tree")
FIREWALL = os.path.join(TREE, "firewall", "etc", "rc.d", "start.d", "20-firewall")
DHCP = os.path.join(TREE, "dhcp", "etc", "rc.d", "start.d", "40-dhcp")
TIME = os.path.join(TREE, "time", "etc", "rc.d", "start.d", "50-time")
ROTATE = os.path.join(TREE, "system", "usr", "lib", "router", "rotate-log")
BUSYBOX = "/bin/busybox"
# The service scripts run under the host's POSIX shell here: busybox's own
# runs its applets (logger, modprobe) even where PATH names other programs.
SHELL = "/bin/sh"
LAN_ADDRESS, WAN_ADDRESS = "192.168.1.1", "10.0.2.15"
LAN_HOST, WAN_HOST = "192.168.1.10", "10.0.2.1"
LAN6_ADDRESS, WAN6_ADDRESS, LAN6_HOST, WAN6_HOST = "fd00:1::1", "fd00:2::15", "fd00:1::10", "fd00:2::1"


def read(path):
    with open(path) as handle:
        return handle.read()


def router_config():
    """The router-config that the system package carries: the built program
    when there is one, else the script of the tree."""
    built = os.path.join(ic.BUILD_DIR, "router-config")
    return built if os.path.exists(built) else os.path.join(TREE, "system", "sbin", "router-config")


class Store:
    """A store, its defaults (as the packages install them) and the
    programs the scripts call, in a temporary directory."""

    def __init__(self, values):
        self.dir = tempfile.mkdtemp(prefix="router-store-")
        self.store = os.path.join(self.dir, "store")
        defaults = os.path.join(self.dir, "defaults")
        for path in (self.store, defaults, os.path.join(self.dir, "bin"),
                     os.path.join(self.dir, "run")):
            os.makedirs(path)
        for package in ("netbase", "dhcp", "system"):
            source = os.path.join(TREE, package, "etc", "router", "defaults")
            for name in os.listdir(source):
                shutil.copy(os.path.join(source, name), defaults)
        for key, value in values.items():
            self.set(key, value)
        self.log = os.path.join(self.dir, "log")
        programs = {
            "router-config": '#!/bin/sh\nexec %s "$@"\n' % router_config(),
            # The log is a file here; modules are the host's business.
            "logger": '#!/bin/sh\n[ $# -gt 0 ] && echo "$*" >> %s || cat >> %s\n'
                      % (self.log, self.log),
            "modprobe": "#!/bin/sh\nexit 0\n",
        }
        for name, text in programs.items():
            path = os.path.join(self.dir, "bin", name)
            with open(path, "w") as handle:
                handle.write(text)
            os.chmod(path, 0o755)
        self.env = dict(os.environ, ROUTER_STORE=self.store, ROUTER_DEFAULTS=defaults,
                        ROUTER_APPLY="/bin/true",
                        ROUTER_PATH=os.path.join(self.dir, "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
                        ROUTER_LIB=os.path.join(TREE, "system", "usr", "lib", "router"),
                        ROUTER_FIREWALL=os.path.join(TREE, "firewall", "etc", "firewall"),
                        ROUTER_RUN=os.path.join(self.dir, "run"))

    def set(self, key, value):
        """Writes the value as a file of the store, the way an older router
        (or a hand) may have: unchecked."""
        with open(os.path.join(self.store, key), "w") as handle:
            handle.write(value + "\n")

    def script(self, script, *args, ns=None):
        prefix = ["ip", "netns", "exec", ns] if ns else []
        return subprocess.run(prefix + [SHELL, script] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=60)

    def logged(self):
        return read(self.log) if os.path.exists(self.log) else ""

    def state(self):
        return read(os.path.join(self.dir, "run", "firewall.state")).strip()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class FirewallTest(unittest.TestCase):
    """The ruleset in the namespace "r" (eth0 LAN, eth1 WAN), with a LAN
    host and a WAN host; a route to the LAN via the router on the WAN host."""

    def setUp(self):
        self.lab = netlab.Lab()
        self.addCleanup(self.lab.close)
        lab = self.lab
        self.r, self.lan, self.wan = lab.namespace("r"), lab.namespace("lan"), lab.namespace("wan")
        lab.link(self.r, "eth0", self.lan, "c0")
        lab.link(self.r, "eth1", self.wan, "w0")
        for ns, address, dev in ((self.r, LAN_ADDRESS, "eth0"), (self.r, WAN_ADDRESS, "eth1"),
                                 (self.lan, LAN_HOST, "c0"), (self.wan, WAN_HOST, "w0")):
            subprocess.run(["ip", "-n", ns, "addr", "add", address + "/24", "dev", dev], check=True)
        subprocess.run(["ip", "-n", self.lan, "route", "add", "default", "via", LAN_ADDRESS], check=True)
        subprocess.run(["ip", "-n", self.wan, "route", "add", "192.168.1.0/24", "via", WAN_ADDRESS],
                       check=True)
        subprocess.run(["ip", "netns", "exec", self.r, "sysctl", "-qw", "net.ipv4.ip_forward=1"],
                       check=True)
        self.services = lab.greeter(self.r, [22, 53, 80, 9000])
        self.lan_server = lab.greeter(self.lan, [80])
        self.wan_server = lab.greeter(self.wan, [7000])

    def with_ipv6(self):
        """IPv6 addresses beside the IPv4 ones, forwarding on in "r"."""
        for ns, names in ((self.r, ["eth0", "eth1"]), (self.lan, ["c0"]), (self.wan, ["w0"])):
            for name in ["all", "default"] + names:
                subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw",
                                "net.ipv6.conf.%s.disable_ipv6=0" % name], check=True)
        subprocess.run(["ip", "netns", "exec", self.r, "sysctl", "-qw",
                        "net.ipv6.conf.all.forwarding=1"], check=True)
        for ns, address, dev in ((self.r, LAN6_ADDRESS, "eth0"), (self.r, WAN6_ADDRESS, "eth1"),
                                 (self.lan, LAN6_HOST, "c0"), (self.wan, WAN6_HOST, "w0")):
            subprocess.run(["ip", "-n", ns, "addr", "add", address + "/64", "dev", dev, "nodad"],
                           check=True)
        subprocess.run(["ip", "-n", self.lan, "route", "add", "default", "via", LAN6_ADDRESS],
                       check=True)
        subprocess.run(["ip", "-n", self.wan, "route", "add", "fd00:1::/64", "via", WAN6_ADDRESS],
                       check=True)

    def start(self, values, nft_fails_on=None):
        store = Store(values)
        self.addCleanup(store.close)
        if nft_fails_on:
            # An nft refusing what holds NFT_FAILS_ON: a kernel without the
            # module such a rule needs.
            wrapper = os.path.join(store.dir, "bin", "nft")
            with open(wrapper, "w") as handle:
                handle.write('#!/bin/sh\ninput=$(cat)\ncase "$input" in *"%s"*)\n'
                             '  echo "Error: Could not process rule" >&2; exit 1 ;;\nesac\n'
                             'printf "%%s\\n" "$input" | exec /usr/sbin/nft "$@"\n' % nft_fails_on)
            os.chmod(wrapper, 0o755)
        done = store.script(FIREWALL, "start", ns=self.r)
        return store, done

    def reach(self):
        """What each side reaches."""
        return {
            "router from wan": open_ports(self.wan, WAN_ADDRESS, [22, 53, 80, 8080, 9000], 1.5),
            "router from lan": open_ports(self.lan, LAN_ADDRESS, [22, 53, 80, 8080, 9000], 1.5),
            "lan to wan": connect(self.lan, WAN_HOST, 7000, 2) is not None,
            "wan to lan": connect(self.wan, LAN_HOST, 80, 2) is not None,
            "forward": connect(self.wan, WAN_ADDRESS, 8080, 2) is not None,
        }

    def test_zones_nat_and_forwards(self):
        store, done = self.start({"forward.web": "tcp 8080 %s 80" % LAN_HOST})
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(store.state(), "zones")
        self.assertEqual(self.reach(), {
            "router from wan": [8080], "router from lan": [22, 53, 80],
            "lan to wan": True, "wan to lan": False, "forward": True})
        # Masqueraded out; forwarded in with the WAN host's own address.
        self.assertEqual(self.wan_server.peers, [WAN_ADDRESS])
        self.assertEqual(set(self.lan_server.peers), {WAN_HOST})

    def test_ipv6_alike(self):
        self.with_ipv6()
        _, done = self.start({"ssh.wan": "yes"})
        self.assertEqual(done.returncode, 0, done.stderr)
        ports = [22, 53, 80, 9000]
        self.assertEqual(open_ports(self.wan, WAN6_ADDRESS, ports, 1.5), [22])
        self.assertEqual(open_ports(self.lan, LAN6_ADDRESS, ports, 1.5), [22, 53, 80])
        self.assertIsNone(connect(self.wan, LAN6_HOST, 80, 2))
        # Out of the LAN: forwarded, not translated.
        self.assertEqual(connect(self.lan, WAN6_HOST, 7000, 2), b"hello\n")
        self.assertEqual(self.wan_server.peers, [LAN6_HOST])
        self.assertEqual(self.lan_server.peers, [])

    def test_ssh_wan_and_operator_rules(self):
        _, done = self.start({"ssh.wan": "yes",
                              "firewall.rules": "add rule inet router input tcp dport 9000 accept"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(open_ports(self.wan, WAN_ADDRESS, [22, 53, 80, 9000], 1.5), [22, 9000])
        # A quick series from one address: the first ones in, then held off.
        series = [connect(self.wan, WAN_ADDRESS, 22, 1.5) is not None for _ in range(8)]
        self.assertTrue(series[0], series)
        self.assertEqual(series[-3:], [False] * 3, series)

    def test_refused_rules_leave_the_zones_in_force(self):
        store, done = self.start({"firewall.rules": "add rule inet router input tcp dport 9000 acept"})
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(store.state(), "zones-without-rules")
        self.assertIn("firewall.rules refused", done.stdout)
        self.assertIn("firewall.rules refused", store.logged())
        reach = self.reach()
        self.assertEqual((reach["router from wan"], reach["lan to wan"]), ([], True))

    def test_failed_ruleset_leaves_the_router_closed(self):
        store, done = self.start({"forward.web": "tcp 8080 %s 80" % LAN_HOST},
                                 nft_fails_on="masquerade")
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(store.state(), "closed")
        for text in (done.stdout, store.logged()):
            self.assertIn("the ruleset failed to load; closed", text)
        self.assertEqual(self.reach(), {
            "router from wan": [], "router from lan": [22, 80],
            "lan to wan": False, "wan to lan": False, "forward": False})

    def test_check_reports_the_operators_line(self):
        store = Store({})
        self.addCleanup(store.close)
        candidate = os.path.join(store.dir, "candidate")
        for text, status, reason in [
                ("add rule inet router input tcp dport 8080 accept\n", 0, ""),
                ("add rule inet router input tcp dport 22 accept\n"
                 "add rule inet router input tcp dport 8080 acept\n", 1, "line 2:"),
                ("add rule inet nowhere input accept\n", 1, "line 1:")]:
            with self.subTest(text=text):
                with open(candidate, "w") as handle:
                    handle.write(text)
                done = store.script(FIREWALL, "check", candidate, ns=self.r)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(reason, done.stderr)
        # A check loads nothing.
        listed = subprocess.run(["ip", "netns", "exec", self.r, "nft", "list", "ruleset"],
                                capture_output=True, text=True).stdout
        self.assertEqual(listed, "")


class ConfigurationTest(unittest.TestCase):
    """What the scripts make of the store. Values that a store written
    before the checks may hold: none of them adds a line of its own to what
    a service reads."""

    CASES = [
        (FIREWALL, "ruleset", "forward.web", "tcp 8080 192.168.1.10 80\nadd rule inet router input accept",
         "input accept"),
        (FIREWALL, "ruleset", "forward.web", "tcp 8080 192.168.1.10 80 } accept; {", "accept; {"),
        (DHCP, "config", "dhcp.eth0", "192.168.1.100 192.168.1.199\ndhcp-script=/bin/sh",
         "dhcp-script"),
        (DHCP, "config", "dhcp.eth0", "192.168.1.100,192.168.1.199,1h\ndhcp-script=/bin/sh",
         "dhcp-script"),
        # No LAN interface is left: nothing is served, nothing to report.
        (DHCP, "config", "zone.eth0", "lan\ninterface=eth1", None),
        (TIME, "config", "ntp", "10.0.0.1\nallow 0/0", "allow 0/0"),
        (TIME, "config", "ntp", "pool.example;allow", ";allow"),
    ]

    def test_no_value_adds_a_directive(self):
        for script, command, key, value, injected in self.CASES:
            with self.subTest(key=key, value=value):
                store = Store({key: value})
                try:
                    done = store.script(script, command)
                finally:
                    store.close()
                self.assertEqual(done.returncode, 0, done.stderr)
                if injected is None:
                    self.assertEqual(done.stdout, "")
                else:
                    self.assertNotIn(injected, done.stdout)
                    self.assertNotEqual(done.stderr, "")

    def test_good_values_are_used(self):
        store = Store({"forward.web": "udp 5353 192.168.1.10", "dhcp.eth0": "192.168.1.20 192.168.1.30",
                       "ntp": "pool.example 10.0.0.1"})
        self.addCleanup(store.close)
        ruleset = store.script(FIREWALL, "ruleset").stdout
        self.assertIn("iifname @wan udp dport 5353 dnat ip to 192.168.1.10:5353", ruleset)
        self.assertIn("ip daddr 192.168.1.10 udp dport 5353 ct status dnat accept", ruleset)
        self.assertIn("dhcp-range=set:eth0,192.168.1.20,192.168.1.30,24h",
                      store.script(DHCP, "config").stdout)
        conf = store.script(TIME, "config").stdout
        self.assertIn("server pool.example iburst\nserver 10.0.0.1 iburst\n", conf)

    def test_ntp_servers_from_the_leases_without_ntp(self):
        store = Store({})
        self.addCleanup(store.close)
        for name, servers in (("eth1", "10.0.2.1 10.0.2.2 "), ("eth2", "10.9.0.1 ")):
            with open(os.path.join(store.dir, "run", "udhcpc.%s.ntp" % name), "w") as handle:
                handle.write(servers + "\n")
        conf = store.script(TIME, "config").stdout
        self.assertEqual([line.split()[1] for line in conf.splitlines() if line.startswith("server ")],
                         ["10.0.2.1", "10.0.2.2", "10.9.0.1"])


class RotateLogTest(unittest.TestCase):
    def test_rotation_keeps_the_log_bounded(self):
        with tempfile.TemporaryDirectory() as top:
            log = os.path.join(top, "messages")
            env = dict(os.environ, LOG=log, LIMIT="1000", KEEP="2")
            steps = []
            for generation in range(4):
                # 999 bytes, then 1000, 1001, 1002 of the generation's digit.
                with open(log, "w") as handle:
                    handle.write(str(generation) * (999 + generation))
                subprocess.run([BUSYBOX, "sh", ROTATE, "once"], env=env, check=True)
                steps.append(sorted((name, read(os.path.join(top, name))[0])
                                    for name in os.listdir(top)))
            self.assertEqual(steps[0], [("messages", "0")])
            self.assertEqual(steps[1], [("messages.1", "1")])
            self.assertEqual(steps[3], [("messages.1", "3"), ("messages.2", "2")])


if __name__ == "__main__":
    unittest.main()
