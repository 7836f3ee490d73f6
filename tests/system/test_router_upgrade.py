"""An upgrade in place, as an operator makes it: a router installed from a
CD of signed packages at 1.0 (so it trusts their key) is configured at its
console (hostname, an address, an authorized ssh key), receives the same
packages rebuilt at 1.1 over scp and runs router-upgrade -y; it writes the
staging over its own disk and reboots, the staging installs 1.1 and reboots,
and the router comes back by itself with 1.1, the same configuration, and
ssh with the key logs in.

The machines' network is QEMU's user network inside a network namespace
this test makes (only its loopback): the host's ssh reaches the router
through a forwarded port there, and no traffic leaves the namespace."""

import os
import re
import subprocess
import unittest
import uuid

import installcheck as ic
import mediacache
import routerlab as rl
from installcheck import vm

MiB = 1 << 20
TIMEOUT = 1500
PORT = 2222
GUEST = "10.0.2.15"  # QEMU's user network gives the guest this address
CONFIG = [("hostname", "edge7"), ("dhcp.eth0", "off"), ("iface.eth0", GUEST + "/24")]


class NamespacedRouter(rl.Router):
    """The installed disk booted inside network namespace NS, its LAN card on
    QEMU's user network with the router's ssh port forwarded to PORT."""

    def __init__(self, img, ns, memory_mb=512, stick=None):
        usb = [] if stick is None else [
            "-device", "qemu-xhci,id=usbhost",
            "-drive", "if=none,id=stick,format=raw,readonly=on,file=%s" % os.path.abspath(stick),
            "-device", "usb-storage,bus=usbhost.0,drive=stick"]
        super().__init__(img, memory_mb=memory_mb, extra_args=[
            "-netdev", "user,id=lan,net=10.0.2.0/24,hostfwd=tcp:127.0.0.1:%d-%s:22" % (PORT, GUEST),
            "-device", "e1000,netdev=lan"] + usb)
        self.ns = ns

    def command(self):
        return ["ip", "netns", "exec", self.ns] + super().command()


class UpgradeLab:
    """What the upgrade tests share: the signed package sets at 1.0 and 1.1,
    the CD of 1.0, a network namespace, an ssh identity; a router made
    ready for its upgrade; the upgrade typed at its console."""

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.old, cls.new, keys = rl.upgrade_sets(cls.dir)
        cls.iso = mediacache.medium("cd", "install-signed.iso", [cls.old, keys],
                                    ["--packages", cls.old, "--keys", keys])
        cls.ns = "upgrade-" + uuid.uuid4().hex[:8]
        subprocess.run(["ip", "netns", "add", cls.ns], check=True)
        subprocess.run(["ip", "-n", cls.ns, "link", "set", "lo", "up"], check=True)
        cls.identity = cls.path("id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", cls.identity],
                       check=True)
        with open(cls.identity + ".pub") as handle:
            cls.public_key = handle.read().strip()
        # The 1.1 packages on a USB stick too (vfat, no partition table).
        files = {name: os.path.join(cls.new, name) for name in os.listdir(cls.new)}
        size = sum(os.path.getsize(path) for path in files.values()) + 32 * MiB
        cls.stick = vm.make_staging_disk(cls.path("stick.img"), files, size_bytes=size)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "netns", "del", cls.ns], check=False)
        super().tearDownClass()

    @classmethod
    def ssh_command(cls, tool, *args):
        options = ["-i", cls.identity, "-o", "StrictHostKeyChecking=no", "-o",
                   "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=60"]
        port = ["-P" if tool == "scp" else "-p", str(PORT)]
        return subprocess.run(["ip", "netns", "exec", cls.ns, tool] + options + port + list(args),
                              capture_output=True, text=True, timeout=600)

    @classmethod
    def configured_router(cls, img):
        """IMG installed from the CD and configured, the 1.1 packages copied
        onto it over scp, powered off; {"show": router-config show,
        "installed": opk installed}."""
        rl.install(cls.env, cls.iso, img, "a", "n")
        with NamespacedRouter(img, cls.ns, stick=cls.stick) as router:
            router.login(timeout=TIMEOUT)
            # The same set from a stick: mounted and checked, nothing written.
            stick = router.run("for i in $(seq 60); do [ -b /dev/sdb ] && break; sleep 1; done;"
                               " mount -t vfat -o ro /dev/sdb /mnt && router-upgrade --check /mnt;"
                               " status=$?; umount /mnt; echo \"check: $status\"",
                               timeout=600)[0]
            for key, value in CONFIG + [("authorized_keys", cls.public_key)]:
                output, status = router.run("router-config set %s %s" % (key, value), timeout=120)
                if status != 0:
                    raise AssertionError("router-config set %s: %s" % (key, output))
            facts = {"show": router.run("router-config show")[0],
                     "installed": router.run("opk installed")[0], "stick": stick}
            done = cls.ssh_command("scp", "-r", cls.new, "root@127.0.0.1:/tmp/")
            if done.returncode != 0:
                raise AssertionError("scp failed: " + done.stderr + ic.plain(router.output))
            router.run("sync")
            router.power_off()
        return facts

    @staticmethod
    def start_upgrade(router):
        """Types the upgrade at the console and waits until it writes;
        raises with the console text when it refused."""
        router.send("router-upgrade -y /tmp/packages-1.1\r")
        router.expect(re.compile(r"writing the staging onto|nothing was changed|"
                                 r"usage: router-upgrade|not found"), timeout=TIMEOUT)
        if "writing the staging onto" not in router.match.group(0):
            raise AssertionError("router-upgrade failed:\n" + ic.plain(router.output))


class RouterUpgradeTest(UpgradeLab, ic.MachineRuns):

    @classmethod
    def scenario_upgrade(cls):
        img = vm.blank_disk(cls.path("router.img"), 512 * MiB)
        before = cls.configured_router(img)
        run = {"show_before": before["show"], "installed_before": before["installed"],
               "stick": before["stick"]}
        with rl.Router(img, memory_mb=512) as router:
            router.login(timeout=TIMEOUT)
            cls.start_upgrade(router)
            # The router reboots by itself, which ends this QEMU (-no-reboot).
            run["upgrade_code"] = router.wait(TIMEOUT)
            run["upgrade_console"] = router.output
        with rl.Router(img, memory_mb=512) as staging:
            staging.expect("Software installed.", timeout=TIMEOUT)
            run["staging_code"] = staging.wait(300)
            run["staging_console"] = staging.output
        with NamespacedRouter(img, cls.ns) as router:
            router.login(timeout=TIMEOUT)
            run["show_after"] = router.run("router-config show")[0]
            run["installed_after"] = router.run("opk installed")[0]
            run["log"] = router.run("cat /var/log/upgrade.log")[0]
            run["ssh"] = cls.ssh_command("ssh", "root@127.0.0.1", "hostname; opk installed")
        return run

    def test_the_upgrade_lists_the_new_versions_and_reboots_by_itself(self):
        run = self.run_of("upgrade")
        console = ic.plain(run["upgrade_console"])
        self.assertRegex(console, r"\nsystem +1\.0 +1\.1\n")
        self.assertIn("%d packages checked: the upgrade can go ahead" % len(os.listdir(self.new)), console)
        self.assertIn("writing the staging onto /dev/sda and rebooting", console)
        self.assertEqual(run["upgrade_code"], 0, console)

    def test_a_stick_of_packages_is_mounted_and_checked(self):
        stick = self.run_of("upgrade")["stick"]
        self.assertRegex(stick, r"\nsystem +1\.0 +1\.1\n")
        self.assertIn("%d packages checked: the upgrade can go ahead" % len(os.listdir(self.new)), stick)
        self.assertTrue(stick.endswith("check: 0"), stick)

    def test_it_comes_back_by_itself_with_1_1_the_same_configuration_and_ssh(self):
        run = self.run_of("upgrade")
        self.assertEqual(run["staging_code"], 0, ic.plain(run["staging_console"]))
        self.assertEqual(run["installed_before"].split(), rl.set_listing(self.old))
        self.assertEqual(run["installed_after"].split(), rl.set_listing(self.new))
        self.assertEqual(run["show_after"], run["show_before"])
        self.assertIn("hostname: edge7", run["show_after"])
        self.assertEqual(run["ssh"].returncode, 0, run["ssh"].stderr)
        self.assertEqual(run["ssh"].stdout.split(), ["edge7"] + rl.set_listing(self.new))
        self.assertIn("upgrade: system 1.0 -> 1.1", run["log"])
        self.assertIn("upgrade: result: /autorun.scr applied", run["log"])


if __name__ == "__main__":
    unittest.main()
