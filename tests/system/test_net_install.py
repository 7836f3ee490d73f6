"""Network installations in the virtual machine, end to end: QEMU's e1000 on
a tap device inside a namespace made here, build/install-server bound to
it. One run installs over an earlier system (drivers from the server, the
floppy's label, keep, configuration files, "TERM" ending the final wait);
one loses its server in the middle of a package; in one a package is
damaged after the server checked it, and the server keeps its last chunk
back, which ends the installation."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installcheck as ic  # noqa: E402
import mediacache  # noqa: E402
import netlab  # noqa: E402
from installcheck import dots, vm  # noqa: E402


MiB = 1 << 20
INSTALL_TIMEOUT = 900  # seconds; the machines share two cores under emulation
GUEST_MAC = "52:54:00:12:34:56"
TAP = "tap0"
PACKAGES = ["system", "corelib", "netbase", "docs"]  # each after what it needs
# A script the server takes (it checks it as the router will).
SCRIPT = b"# first start of the new router\n" * 4 + b"set hostname router-7\n"
LABEL_TEXT = "my router 7\nsecond line\n"


def make_store(top):
    """The configuration store of the earlier installation."""
    os.makedirs(os.path.join(top, "net"))
    for name, content, mode in (("rc.conf", b"hostname=old-router\n", 0o644),
                                ("secret.key", b"\x00key\xff" * 40, 0o600),
                                ("net/interfaces", b"eth0 static\n", 0o664)):
        path = os.path.join(top, name)
        with open(path, "wb") as handle:
            handle.write(content)
        os.chmod(path, mode)
    os.chmod(os.path.join(top, "net"), 0o750)


def tap_namespace(lab):
    """A namespace holding the tap device QEMU's card sits on."""
    ns = lab.namespace("vm")
    subprocess.run(["ip", "-n", ns, "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(["ip", "-n", ns, "link", "set", TAP, "up"], check=True)
    return ns


class NetInstallTest(ic.MachineRuns):
    @classmethod
    def prepare(cls):
        # The network CD's environment; its storage and USB modules come from
        # the server, in the driver package mkmedia makes beside it.
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.cd = mediacache.net_cd()
        cls.drivers = mediacache.driver_package(cls.path("drivers-1.0.opk"))
        packages = vm.test_packages(ic.BUILD_DIR)
        cls.package_files = [os.path.join(packages, vm.TEST_PACKAGES[n]["file"]) for n in PACKAGES]
        configuration = cls.path("config")
        os.makedirs(configuration)
        cls.script = os.path.join(configuration, "autorun.scr")
        cls.empty_script = os.path.join(configuration, "empty.scr")
        with open(cls.script, "wb") as handle:
            handle.write(SCRIPT)
        open(cls.empty_script, "wb").close()
        cls.boot_code = ic.boot_code_block()

    @classmethod
    def machine(cls, ns, img, floppy=None):
        return vm.Machine(cls.env, disk=img, floppy=floppy, net=(TAP, GUEST_MAC),
                          net_namespace=ns, cdrom=cls.cd, boot="cdrom")

    @classmethod
    def scenario_keep_over_installed_system(cls):
        img = cls.path("keep.img")
        ic.make_old_system(img, 200 * MiB, make_store, {"etc/old-release": b"router 0.9\n"})
        with vm.mounted(img, 1) as root:
            store = ic.tree_records(os.path.join(root, "orba", "store"))
        floppy = vm.make_floppy(cls.path("label.img"), LABEL_TEXT)
        files = cls.package_files[:2] + [cls.script, cls.empty_script] + cls.package_files[2:]
        with netlab.Lab() as lab:
            ns = tap_namespace(lab)
            server = netlab.Server(lab, ns, ["-i", TAP, "-d", cls.drivers, "-k", "-n", "1"] + files)
            server.expect(r" serving ")
            with cls.machine(ns, img, floppy) as m:
                m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
                # Nothing is typed: the server's "TERM" ends the wait.
                code = m.wait(120)
                output = m.raw_output.decode("latin-1")
            server_status = server.process.wait(30)
            server.output.rest(5)
            return {"img": img, "store": store, "output": output, "code": code,
                    "server": server.output.seen, "server_status": server_status,
                    "server_mac": netlab.mac_text(netlab.hardware_address(ns, TAP))}

    @classmethod
    def scenario_server_stops_in_a_package(cls):
        img = vm.blank_disk(cls.path("stopped.img"), 64 * MiB)
        with netlab.Lab() as lab:
            ns = tap_namespace(lab)
            big = cls.package_files[1]  # corelib, 12 MiB
            server = netlab.Server(lab, ns, ["-i", TAP, "-d", cls.drivers, cls.package_files[0], big])
            server.expect(r" serving ")
            with cls.machine(ns, img) as m:
                server.expect(r"file started %s" % re.escape(os.path.basename(big)), INSTALL_TIMEOUT)
                server.process.kill()
                server.process.wait()
                m.expect("FATAL ERROR: bad network connection", timeout=180)
                m.expect("Press ENTER to reboot", timeout=60)
                m.send("\r")
                code = m.wait(120)
                return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    DAMAGED_CONTENT = b"configuration defaults\n" * 100

    @classmethod
    def damaged_package(cls):
        """A small package, to be damaged once the server has checked it."""
        return ic.build_package(cls.path("damaged-tree"), cls.path("damaged-1.0.opk"), "damaged",
                                {"etc/damaged.conf": cls.DAMAGED_CONTENT})

    @classmethod
    def scenario_damaged_package(cls):
        img = vm.blank_disk(cls.path("damaged.img"), 64 * MiB)
        with netlab.Lab() as lab:
            ns = tap_namespace(lab)
            # Installation would go on with the next package: it must not.
            damaged = cls.damaged_package()
            # Served from disk (no sealed copies), where a change after the
            # check is caught while the package is sent.
            server = netlab.Server(lab, ns, ["-i", TAP, "-d", cls.drivers, "--seal-limit", "0", damaged,
                                             cls.package_files[0]])
            server.expect(r" serving ")
            netlab.damage_after_check(damaged, cls.DAMAGED_CONTENT)
            with cls.machine(ns, img) as m:
                m.expect("FATAL ERROR: bad network connection", timeout=INSTALL_TIMEOUT)
                m.expect("Press ENTER to reboot", timeout=60)
                # A client that finished would now be asking the server to end.
                server.output.rest(3)
                m.send("\r")
                code = m.wait(120)
                return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code,
                        "server": list(server.output.seen)}

    # -- the checks ------------------------------------------------------

    def opening_lines(self, label):
        return (["mac-address: " + GUEST_MAC, "", "Waiting for drivers...", "Retrieving drivers...",
                 "Loading drivers"] + ic.missing_module_lines(self.env) + ic.disk_search_lines()
                + ["disk label: " + label, "", "Waiting for installation server..."])

    def test_installation_with_drivers_label_keep_and_configuration(self):
        run = self.run_of("keep_over_installed_system")
        output = run["output"]
        found = "Found server at " + run["server_mac"]
        ic.assert_lines(self, ic.lines_between(output, "mac-address:", found),
                        self.opening_lines("myrouter7") + [found])
        tail = ic.plain(output[output.index(found):]).split("\n")
        ic.assert_lines(self, tail[:tail.index("Press ENTER to reboot") + 1], [
            found, "", dots("Reading old configuration..."), dots("Creating partition..."),
            dots("Formatting disk..."), dots("Writing back old configuration..."), "",
            "Writing configuration...", "Writing configuration...",
            dots("Checking disk integrity..."), "", "Software installed.",
            "Press ENTER to reboot"])
        self.assertIn("Rebooting...", tail)
        self.assertEqual(run["code"], 0, "the guest rebooted")

        client = netlab.router_lines(run["server"], bytes.fromhex(GUEST_MAC.replace(":", "")))
        self.assertRegex(client[0], r"^discovered, asks for drivers for kernel " + re.escape(self.env.release))
        self.assertRegex("\n".join(client), r"discovered, disk label myrouter7; client quorvale-installer 1\.0\|"
                         r"cpu=[^|\n]*; mem=[^|\n]*; mac=%s\|i386; plan command line" % GUEST_MAC)
        for name in ["drivers-1.0.opk"] + [os.path.basename(p) for p in self.package_files]:
            size = os.path.getsize(self.drivers if name.startswith("drivers") else
                                   next(p for p in self.package_files if p.endswith(name)))
            self.assertIn("file done %s %d bytes" % (name, size), "\n".join(client))
        self.assertEqual(client[-1], "terminated")
        self.assertEqual(run["server_status"], 0, "the server ends after one installation")

        expected_store = run["store"]

        def inspect(root):
            self.assertEqual(ic.tree_records(os.path.join(root, "orba", "store")), expected_store)
            self.assertFalse(os.path.exists(os.path.join(root, "etc", "old-release")))
            self.assertFalse(os.path.exists(os.path.join(root, "empty.scr")))
            self.assertFalse(os.path.exists(os.path.join(root, "empty")))

        ic.check_installed_disk(self, run["img"], PACKAGES, marker=True, script=SCRIPT,
                                boot_code=self.boot_code, inspect=inspect)
        ic.check_boots(self, run["img"])

    def test_server_lost_in_the_middle_of_a_package(self):
        run = self.run_of("server_stops_in_a_package")
        output = run["output"]
        ic.assert_lines(self, ic.lines_between(output, "mac-address:", "Waiting for installation"),
                        self.opening_lines("quorvale"))
        tail = ic.plain(output[output.index("Found server at"):]).split("\n")
        ic.assert_lines(self, tail[tail.index("FATAL ERROR: bad network connection") - 1:][:6], [
            "", "FATAL ERROR: bad network connection",
            # The package installer's own line about the cut stream.
            re.compile(r"Package .* not installed: truncated archive"),
            "Press ENTER to reboot", "", "Rebooting..."])
        self.assertEqual(run["code"], 0)
        # The first package went in before the server went away.
        with vm.mounted(run["img"], 1) as root:
            self.assertEqual(ic.installed_packages(root), ["system"])
            self.assertFalse(os.path.exists(os.path.join(root, "CDINSTALL")))


    def test_damaged_package_never_reaches_the_router_whole(self):
        run = self.run_of("damaged_package")
        tail = ic.plain(run["output"][run["output"].index("Found server at"):]).split("\n")
        fatal = tail.index("FATAL ERROR: bad network connection")
        ic.assert_lines(self, tail[fatal - 1:][:6], [
            "", "FATAL ERROR: bad network connection",
            # The package installer's own line about the cut stream.
            re.compile(r"Package .* not installed: truncated archive"),
            "Press ENTER to reboot", "", "Rebooting..."])
        self.assertNotIn("Software installed.", tail)
        self.assertEqual(run["code"], 0)
        client = netlab.router_lines(run["server"], bytes.fromhex(GUEST_MAC.replace(":", "")))
        self.assertTrue(any(line.startswith("file changed under the server: damaged-1.0.opk after ") and
                            line.endswith(": its bytes differ from those checked; not served further, "
                                          "no more answers") for line in client), client)
        self.assertFalse(any(line.startswith("file done damaged-1.0.opk") for line in client), client)
        self.assertFalse(any(line.startswith("file started " + os.path.basename(self.package_files[0]))
                             for line in client), "the installation went on after the damaged package")
        self.assertNotIn("terminated", client)
        with vm.mounted(run["img"], 1) as root:
            self.assertEqual(ic.installed_packages(root), [])
            self.assertFalse(os.path.exists(os.path.join(root, "etc", "damaged.conf")))
            self.assertFalse(os.path.exists(os.path.join(root, "CDINSTALL")))

if __name__ == "__main__":
    unittest.main()
