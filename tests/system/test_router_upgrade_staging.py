"""The staging image of an upgrade, made by router-upgrade --staging from a
router root installed with the real packages at 1.0 and trusting a release
key, from the same packages rebuilt at 1.1 and signed: written at the start
of a disk, the machine's BIOS boots it, the staging installation installs
1.1 onto that disk and reboots, and the router comes back with 1.1, the same
configuration (the script signed by the upgrade's own key, taken for it
alone and gone afterwards) and the upgrade record in its log."""

import os
import shutil
import subprocess

import installcheck as ic
import routerlab as rl
from installcheck import vm

MiB = 1 << 20
OPK = os.path.join(ic.BUILD_DIR, "opk")
TIMEOUT = 1500  # seconds: an installation and two boots under emulation
SSH_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl op@desk"
STORE = {"hostname": "edge7", "iface.eth0": "10.20.30.1/24", "dhcp.eth0": "off",
         "authorized_keys": SSH_KEY}


class UpgradeStagingTest(ic.MachineRuns):

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        old, new, _ = rl.upgrade_sets(cls.dir)
        # The running router: its packages, its key, its configuration.
        cls.root = root = cls.path("root")
        os.makedirs(root)
        cls.old, cls.new = old, new
        for name in sorted(os.listdir(old), key=lambda n: not n.startswith("system-")):
            subprocess.run([OPK, "install", os.path.join(old, name), "--root", root],
                           check=True, capture_output=True)
        os.makedirs(os.path.join(root, "etc/opk/keys"), exist_ok=True)
        shutil.copy(cls.path("release.pub"), os.path.join(root, "etc/opk/keys"))
        store = os.path.join(root, "orba/store")
        os.makedirs(os.path.join(store, "ssh"), exist_ok=True)
        for key, value in STORE.items():
            with open(os.path.join(store, key), "w") as handle:
                handle.write(value + "\n")
        os.makedirs(os.path.join(root, "proc"), exist_ok=True)
        with open(os.path.join(root, "proc/meminfo"), "w") as handle:
            handle.write("MemAvailable: %d kB\n" % (384 * 1024))
        env = dict(os.environ, ROUTER_STORE=store,
                   ROUTER_DEFAULTS=os.path.join(root, "etc/router/defaults"))
        cls.show_before = subprocess.run([os.path.join(root, "sbin/router-config"), "show"],
                                         env=env, check=True, capture_output=True,
                                         text=True).stdout
        cls.disk = vm.blank_disk(cls.path("disk.img"), 512 * MiB)
        cls.staging = cls.path("staging.img")
        cls.made = subprocess.run([os.path.join(root, "sbin/router-upgrade"), "--staging",
                                   cls.staging, "--root", root, "--disk", cls.disk, new],
                                  capture_output=True, text=True)

    @classmethod
    def scenario_upgrade(cls):
        if cls.made.returncode != 0:
            raise AssertionError("router-upgrade failed:\n" + cls.made.stdout + cls.made.stderr)
        # As the router writes it: the image at the start of its own disk.
        with open(cls.staging, "rb") as source, open(cls.disk, "r+b") as disk:
            shutil.copyfileobj(source, disk)
        with rl.Router(cls.disk, memory_mb=384) as machine:
            machine.expect("Software installed.", timeout=TIMEOUT)
            code = machine.wait(120)
            install = machine.output
        commands = ["opk installed", "router-config show", "cat /var/log/upgrade.log",
                    "ls /etc/opk/keys", "ls /etc/opk/script-keys", "cat /var/log/first-start.log",
                    "hostname"]
        with rl.Router(cls.disk, memory_mb=256) as router:
            router.login(timeout=TIMEOUT)
            facts = {c: router.run(c) for c in commands}
        return {"install": install, "code": code, "facts": facts}

    def test_router_upgrade_lists_the_change_and_makes_the_image(self):
        self.assertEqual(self.made.returncode, 0, self.made.stdout + self.made.stderr)
        self.assertRegex(self.made.stdout, r"\nsystem +1\.0 +1\.1\n")
        self.assertIn("staging image %s made" % self.staging, self.made.stdout)

    def test_the_router_comes_back_at_1_1_with_its_configuration(self):
        run = self.run_of("upgrade")
        self.assertEqual(run["code"], 0, ic.plain(run["install"]))
        facts = run["facts"]
        installed, status = facts["opk installed"]
        self.assertEqual(status, 0)
        self.assertEqual(installed.split(), rl.set_listing(self.new))
        self.assertEqual(facts["router-config show"][0].splitlines(),
                         self.show_before.strip("\n").splitlines())
        self.assertEqual(facts["hostname"][0], "edge7")

    def test_the_script_key_served_its_script_alone_and_the_record_is_logged(self):
        facts = self.run_of("upgrade")["facts"]
        self.assertIn("/autorun.scr applied", facts["cat /var/log/first-start.log"][0])
        self.assertIn("(signed by a trusted key)", facts["cat /var/log/first-start.log"][0])
        keys = facts["ls /etc/opk/keys"][0].split()
        self.assertEqual(len(keys), 1, keys)  # the release key only
        self.assertNotEqual(facts["ls /etc/opk/script-keys"][1], 0)  # gone
        log = facts["cat /var/log/upgrade.log"][0].splitlines()
        self.assertRegex(log[0], r"^upgrade: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC from .*packages-1\.1$")
        self.assertIn("upgrade: system 1.0 -> 1.1", log)
        self.assertTrue(log[-1].startswith("upgrade: result: /autorun.scr applied"), log)


if __name__ == "__main__":
    import unittest
    unittest.main()
