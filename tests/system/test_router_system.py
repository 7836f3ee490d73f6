"""The router system installed from the CD and booted from its own disk by
the BIOS alone: both disk layouts, the minimum selection, a second router
on the LAN getting its address from the first one's DHCP server and
reading its status page, and the configuration across reinstallations
that keep it and that do not."""

import os
import re
import sys

import installcheck as ic
import mediacache
import routerlab as rl
from installcheck import vm

MiB = 1 << 20
FIREWALL_RULE = "add rule inet router input tcp dport 8080 accept"
HOST_KEY = "/orba/store/ssh/dropbear_ed25519_host_key"
# dropbearkey says on standard error when it waits for the kernel's randomness
# (early after a boot): only its fingerprint line is compared.
FINGERPRINT = "dropbearkey -y -f %s 2>/dev/null | grep Fingerprint" % HOST_KEY
LONE_CARD = rl.LONE_CARD


def report(text):
    print("router: " + text, file=sys.stderr, flush=True)


def facts(router, commands):
    """{command: (output, status)} of each command run at the root shell."""
    return {command: router.run(command) for command in commands}


BASE_FACTS = ["uname -r", "mount", "cat /run/fsck.log", "ls /.nofsck", "ls /var/pdb",
              "ip -4 -o addr show", "ip route", "hostname", "ps"]
CONFIG_FACTS = ["hostname", "ip -4 -o addr show dev eth0", "nft list table inet router",
                FINGERPRINT, "router-config show"]


class RouterSystemTest(ic.MachineRuns):
    """The machines run in setUpClass, side by side; each test checks one run."""

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.packages = rl.router_packages()
        cls.iso = mediacache.install_cd(cls.packages)
        cls.release = cls.env.release

    @classmethod
    def boot(cls, img, commands, net=None, extra=()):
        with rl.Router(img, net=net, extra_args=extra) as router:
            seconds = router.login()
            return {"seconds": seconds, "facts": facts(router, commands),
                    "console": router.output}

    @classmethod
    def scenario_minimum_small_disk(cls):
        img = vm.blank_disk(cls.path("small.img"), 40 * MiB)
        rl.install(cls.env, cls.iso, img, "m", "n")
        run = cls.boot(img, BASE_FACTS, extra=LONE_CARD)
        report("minimum selection, %d MiB disk: login prompt %.1f s after power-on"
               % (40, run["seconds"]))
        return run

    @classmethod
    def scenario_two_routers_large_disk(cls):
        img = vm.blank_disk(cls.path("large.img"), 1024 * ic.CYLINDER_BYTES)
        rl.install(cls.env, cls.iso, img, "a", "n")
        first = rl.overlay(img, cls.path("first.qcow2"))
        second = rl.overlay(img, cls.path("second.qcow2"))
        socket = cls.path("lan.sock")
        with rl.Router(first, net=("listen", socket, "52:54:00:12:00:01")) as a:
            rl.wait_for_path(socket)
            with rl.Router(second, net=("connect", socket, "52:54:00:12:00:02")) as b:
                seconds = a.login()
                b.login()
                run = cls.two_routers(a, b)
        run["seconds"] = seconds
        report("all packages, two-partition disk: login prompt %.1f s after power-on" % seconds)
        return run

    @classmethod
    def two_routers(cls, a, b):
        """The first router's facts; the second one's lease from it and its page."""
        run = {"first": facts(a, BASE_FACTS)}
        # The same image: the second router becomes a DHCP client first.
        b.run("router-config set dhcp.eth0 off")
        b.run("router-config set iface.eth0 dhcp")
        run["lease"] = b.run(
            "for i in $(seq 90); do ip -4 -o addr show dev eth0 | grep -q 'inet ' && break;"
            " sleep 1; done; ip -4 -o addr show dev eth0", timeout=180)
        # (busybox 1.35's wget crashes when given -T.)
        run["page"] = b.run("wget -q -O - http://192.168.1.1/", timeout=120)
        run["leases"] = a.run("cat /var/lib/dnsmasq/dnsmasq.leases")
        return run

    @classmethod
    def scenario_reinstall_keeps_configuration(cls):
        img = vm.blank_disk(cls.path("keep.img"), 200 * MiB)
        rl.install(cls.env, cls.iso, img, "a", "n")
        runs = {}
        with rl.Router(img, extra_args=LONE_CARD) as router:
            router.login()
            runs["fresh"] = facts(router, CONFIG_FACTS)
            # The LAN moves: its DHCP range off first, then back inside the new subnet.
            runs["set"] = [router.run("router-config set hostname edge-7"),
                           router.run("router-config set dhcp.eth0 off"),
                           router.run("router-config set iface.eth0 10.20.30.40/16"),
                           router.run("router-config set dhcp.eth0 10.20.1.100 10.20.1.199"),
                           router.run("router-config set firewall.rules '%s'" % FIREWALL_RULE)]
            # Each change is in effect at once.
            runs["changed"] = facts(router, CONFIG_FACTS)
            runs["off"] = router.power_off()
        for keep in ("y", "n"):
            rl.install(cls.env, cls.iso, img, "a", keep)
            with rl.Router(img, extra_args=LONE_CARD) as router:
                router.login()
                runs[keep] = facts(router, CONFIG_FACTS)
                router.power_off()
        return runs

    # -- the checks --------------------------------------------------------

    def check_base(self, run_facts, root_partition, root_type, boot_partition, checked,
                   packages):
        out = {command: text for command, (text, _) in run_facts.items()}
        self.assertEqual(out["uname -r"], self.release)
        self.assertRegex(out["mount"], r"(?m)^/dev/sda%d on / type %s \(rw[,)]"
                         % (root_partition, root_type))
        if boot_partition:
            self.assertRegex(out["mount"], r"(?m)^/dev/sda1 on /boot type ext2 \(rw[,)]")
        else:
            self.assertNotIn(" on /boot ", out["mount"])
        self.assertRegex(out["mount"], r"(?m)^none on /dev/pts type devpts")
        if checked:
            self.assertIn("fsck: checking /dev/sda%d (/)" % root_partition, out["cat /run/fsck.log"])
            self.assertRegex(out["cat /run/fsck.log"], r"/dev/sda%d: clean," % root_partition)
            self.assertNotEqual(run_facts["ls /.nofsck"][1], 0)
        else:
            self.assertEqual(out["cat /run/fsck.log"], "fsck: skipped, /.nofsck present")
            self.assertEqual(run_facts["ls /.nofsck"][1], 0)
        self.assertEqual(sorted(out["ls /var/pdb"].split()), sorted(packages))
        # A login prompt waits on the screen as well as on the serial line.
        self.assertRegex(out["ps"], r"getty 38400 tty1")

    def test_minimum_selection_boots_from_small_disk(self):
        run = self.run_of("minimum_small_disk")
        self.assertIn("SYSLINUX", run["console"])
        self.check_base(run["facts"], 1, "ext2", False, True, ["system"])
        out = {command: text for command, (text, _) in run["facts"].items()}
        # Without netbase no interface is configured and nothing is routed.
        self.assertEqual(out["ip -4 -o addr show"].split()[1:4], ["lo", "inet", "127.0.0.1/8"])
        self.assertNotIn("eth0", out["ip -4 -o addr show"])
        self.assertEqual(out["ip route"], "")
        self.assertEqual(out["hostname"], "quorvale")

    def test_first_router_of_two_partition_disk(self):
        run = self.run_of("two_routers_large_disk")
        self.check_base(run["first"], 2, "ext3", True, False,
                        ["dhcp", "firewall", "netbase", "ssh", "system", "time", "webui"])
        out = {command: text for command, (text, _) in run["first"].items()}
        self.assertRegex(out["ip -4 -o addr show"], r"eth0\s+inet 192\.168\.1\.1/24 ")
        self.assertRegex(out["ip route"], r"(?m)^192\.168\.1\.0/24 dev eth0 ")

    def test_second_router_gets_address_and_status_page(self):
        run = self.run_of("two_routers_large_disk")
        lease, status = run["lease"]
        self.assertEqual(status, 0)
        found = re.search(r"inet 192\.168\.1\.(\d+)/24 ", lease)
        self.assertTrue(found, lease)
        self.assertTrue(100 <= int(found.group(1)) <= 199, lease)
        self.assertIn("52:54:00:12:00:02", run["leases"][0])
        self.assertIn("192.168.1.%s" % found.group(1), run["leases"][0])
        page, status = run["page"]
        self.assertEqual(status, 0, page)
        self.assertIn("<h1>Quorvale router quorvale</h1>", page)
        self.assertIn("Version: 1.0, Linux %s" % self.release, page)
        self.assertRegex(page, r"Uptime: .*up")
        self.assertRegex(page, r"eth0 inet 192\.168\.1\.1/24")
        self.assertIn("eth0 up, carrier 52:54:00:12:00:01", page)

    def test_changes_take_effect_at_once(self):
        runs = self.run_of("reinstall_keeps_configuration")
        for text, status in runs["set"]:
            self.assertEqual(status, 0, text)
        self.check_changed(runs["changed"])

    def check_changed(self, run_facts):
        out = {command: text for command, (text, _) in run_facts.items()}
        self.assertEqual(out["hostname"], "edge-7")
        self.assertIn("inet 10.20.30.40/16 ", out["ip -4 -o addr show dev eth0"])
        self.assertNotIn("192.168.1.1/", out["ip -4 -o addr show dev eth0"])
        self.assertIn("tcp dport 8080 accept", out["nft list table inet router"])
        self.assertIn("iface.eth0: 10.20.30.40/16", out["router-config show"])

    def check_defaults(self, run_facts):
        out = {command: text for command, (text, _) in run_facts.items()}
        self.assertEqual(out["hostname"], "quorvale")
        self.assertIn("inet 192.168.1.1/24 ", out["ip -4 -o addr show dev eth0"])
        self.assertNotIn("8080", out["nft list table inet router"])
        self.assertIn('tcp dport { 22, 80 } accept comment "ssh, the web page"',
                      out["nft list table inet router"])
        self.assertIn("Fingerprint", out[FINGERPRINT])

    def test_kept_configuration_survives_reinstall(self):
        runs = self.run_of("reinstall_keeps_configuration")
        self.check_defaults(runs["fresh"])
        self.assertEqual(runs["off"], 0)
        self.check_changed(runs["y"])
        self.assertEqual(runs["y"][FINGERPRINT], runs["fresh"][FINGERPRINT])

    def test_configuration_not_kept_gives_defaults(self):
        runs = self.run_of("reinstall_keeps_configuration")
        self.check_defaults(runs["n"])
        # A new store: a new host key.
        self.assertNotEqual(runs["n"][FINGERPRINT], runs["fresh"][FINGERPRINT])


if __name__ == "__main__":
    import unittest
    unittest.main()
