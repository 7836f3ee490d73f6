"""Installations from an environment that trusts one signing key (key A in
/etc/opk/keys), in the virtual machine. Over the network, a rogue server
on the segment offers a driver package signed by key B, or the genuine
drivers followed by a package signed by key B or by no key: each is
refused with a fatal line, nothing of it reaches the new root and the
installation never reports success; the genuine server's packages, signed
by key A, install. From a CD-ROM, one unsigned package among signed ones
stops the installation before any question, with the disk's partitions and
file systems as they were."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installcheck as ic  # noqa: E402
import mediacache  # noqa: E402
import netlab  # noqa: E402
import test_net_install as net  # noqa: E402
from installcheck import vm  # noqa: E402

import initramfs  # noqa: E402  (env/, put on the path by installcheck)
import testpackages  # noqa: E402
from kernel import kernel as environment_kernel  # noqa: E402

MiB = 1 << 20
INSTALL_TIMEOUT = 900  # seconds; the machines share two cores under emulation
OPK = os.path.join(ic.BUILD_DIR, "opk")
REFUSED = re.compile(r"^FATAL ERROR: Package \S+ not installed$")


def opk(*args):
    return subprocess.run([OPK, *args], check=True, capture_output=True, text=True)


class SignedInstallTest(ic.MachineRuns):
    @classmethod
    def prepare(cls):
        for key in ("a", "b"):
            opk("keygen", cls.path(key))
        cls.key_id = {k: ic.read_file(cls.path(k + ".pub")).decode().split()[1] for k in ("a", "b")}
        trusted = cls.path("trusted")
        os.makedirs(trusted)
        shutil.copy(cls.path("a.pub"), trusted)

        kernel = environment_kernel()
        cls.listed = [p for p in initramfs.listed_modules() if os.path.exists(kernel.module_path(p))]
        cls.net_env = vm.environment(ic.BUILD_DIR, tty0=False, keys_dir=trusted,
                                     module_overrides={p: None for p in cls.listed})
        cls.cd_env = vm.environment(ic.BUILD_DIR, keys_dir=trusted)
        packages = vm.test_packages(ic.BUILD_DIR)
        cls.boot_code = ic.boot_code_block()

        drivers = mediacache.driver_package(cls.path("drivers.opk"))
        system = os.path.join(packages, vm.TEST_PACKAGES["system"]["file"])
        docs = os.path.join(packages, vm.TEST_PACKAGES["docs"]["file"])
        cls.files = {}
        for name, source, key in (("drivers-a", drivers, "a"), ("drivers-b", drivers, "b"),
                                  ("system-a", system, "a"), ("system-b", system, "b"),
                                  ("system-unsigned", system, None), ("docs-unsigned", docs, None)):
            directory = cls.path(name)
            os.makedirs(directory)
            target = os.path.join(directory, os.path.basename(source))
            shutil.copy(source, target)
            if key:
                opk("sign", "--key", cls.path(key + ".sec"), target)
            cls.files[name] = target

        cd_dir = cls.path("cd")
        os.makedirs(cd_dir)
        shutil.copy(cls.files["system-a"], cd_dir)
        shutil.copy(cls.files["docs-unsigned"], cd_dir)
        cls.iso = cls.path("signed.iso")
        vm.make_cd(cls.iso, cd_dir)

    @classmethod
    def network_run(cls, name, drivers, packages, stop_at=None):
        """A network installation onto a blank disk from one server offering
        DRIVERS and PACKAGES (names of cls.files)."""
        img = vm.blank_disk(cls.path(name + ".img"), 64 * MiB)
        before = ic.file_digest(img)
        with netlab.Lab() as lab:
            ns = net.tap_namespace(lab)
            arguments = ["-i", net.TAP, "-d", cls.files[drivers], "-n", "1"]
            server = netlab.Server(lab, ns, arguments + [cls.files[p] for p in packages])
            server.expect(r" serving ")
            with vm.Machine(cls.net_env, disk=img, net=(net.TAP, net.GUEST_MAC), net_namespace=ns,
                            mode="net") as m:
                m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
                # The server's "TERM" ends a finished installation; a failed
                # one waits for ENTER.
                if "Software installed." not in ic.plain(m.output):
                    m.send("\r")
                code = m.wait(120)
                output = m.raw_output.decode("latin-1")
            server.process.kill()
            server.process.wait()
            server.output.rest(2)
        return {"img": img, "before": before, "output": output, "code": code,
                "server": server.output.seen}

    @classmethod
    def scenario_rogue_drivers(cls):
        return cls.network_run("rogue-drivers", "drivers-b", ["system-a"])

    @classmethod
    def scenario_rogue_package_signed_by_b(cls):
        return cls.network_run("rogue-b", "drivers-a", ["system-b"])

    @classmethod
    def scenario_rogue_unsigned_package(cls):
        return cls.network_run("rogue-unsigned", "drivers-a", ["system-unsigned"])

    @classmethod
    def scenario_genuine_server(cls):
        return cls.network_run("genuine", "drivers-a", ["system-a"])

    @classmethod
    def scenario_cdrom_unsigned_package(cls):
        img = cls.path("cd-old.img")
        ic.make_old_system(img, 64 * MiB, lambda top: os.makedirs(top), {"etc/old-release": b"router 0.9\n"})
        sector0, rest = ic.read_sector0(img), ic.digest_after_sector0(img)
        with vm.Machine(cls.cd_env, disk=img, cdrom=cls.iso) as m:
            m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"img": img, "sector0": sector0, "rest": rest, "code": code,
                    "output": m.raw_output.decode("latin-1")}

    # -- the checks ------------------------------------------------------

    def refused_run(self, name, child_line, file_name):
        """A refused network run: the child's own line naming the package
        and why (CHILD_LINE), an empty line, the fatal line naming the file
        the server sent (FILE_NAME), the prompt."""
        run = self.run_of(name)
        lines = ic.plain(run["output"]).split("\n")
        refused = [i for i, line in enumerate(lines) if REFUSED.match(line)]
        self.assertEqual(len(refused), 1, run["output"])
        at = refused[0]
        ic.assert_lines(self, lines[at - 2:at + 2],
                        [re.compile(child_line), "", "FATAL ERROR: Package %s not installed" % file_name,
                         "Press ENTER to reboot"])
        self.assertNotIn("Software installed.", run["output"])
        self.assertEqual(run["code"], 0, "the guest rebooted after ENTER")
        # The server never heard that the installation was over.
        self.assertNotIn("terminated", "\n".join(run["server"]))
        return run, lines[:at]

    def assert_nothing_installed(self, run):
        with vm.mounted(run["img"], 1) as root:
            self.assertFalse(os.path.exists(os.path.join(root, "var", "pdb", "system")))
            for program in testpackages.SYSTEM_PROGRAMS:
                self.assertFalse(os.path.lexists(os.path.join(root, program)), program)
            self.assertFalse(os.path.exists(os.path.join(root, "CDINSTALL")))
            # The library's temporary names begin ".opk-".
            leftovers = [n for _, dirs, names in os.walk(root) for n in dirs + names if n.startswith(".opk-")]
            self.assertEqual(leftovers, [], "no temporary file of the package")

    def test_rogue_driver_package_is_refused_before_it_enters_the_environment(self):
        run, before = self.refused_run(
            "rogue_drivers", r"^Package drivers-\S+ not installed: not signed by a trusted key \(signed by %s\)$"
            % self.key_id["b"], os.path.basename(self.files["drivers-b"]))
        self.assertEqual(before[-3], "Retrieving drivers...")
        self.assertNotIn("Loading drivers", run["output"])
        self.assertEqual(ic.file_digest(run["img"]), run["before"], "the disk was never touched")

    def test_rogue_package_signed_by_another_key_is_refused(self):
        run, before = self.refused_run(
            "rogue_package_signed_by_b",
            r"^Package system-\S+ not installed: not signed by a trusted key \(signed by %s\)$" % self.key_id["b"],
            os.path.basename(self.files["system-b"]))
        self.assertIn("Formatting disk...", "\n".join(before), "refused at installation, after the disk was made")
        self.assert_nothing_installed(run)

    def test_rogue_unsigned_package_is_refused(self):
        run, _ = self.refused_run(
            "rogue_unsigned_package",
            r"^Package system-\S+ not installed: " + re.escape("not signed (a signature by a trusted key is required)"),
            os.path.basename(self.files["system-unsigned"]))
        self.assert_nothing_installed(run)

    def test_genuine_server_installs_its_signed_packages(self):
        run = self.run_of("genuine_server")
        output = ic.plain(run["output"])
        self.assertIn("Software installed.", output)
        self.assertNotIn("not installed", output)
        self.assertNotIn("FATAL ERROR", output)
        self.assertEqual(run["code"], 0)
        ic.check_installed_disk(self, run["img"], ["system"], marker=True, boot_code=self.boot_code)
        # The new system trusts what its installation trusted, and nothing else.
        with vm.mounted(run["img"], 1) as root:
            keys = os.path.join(root, "etc", "opk", "keys")
            self.assertEqual(os.listdir(keys), [self.key_id["a"] + ".pub"])
            self.assertEqual(ic.read_file(os.path.join(keys, self.key_id["a"] + ".pub")),
                             ic.read_file(self.path("a.pub")))

    def test_cdrom_unsigned_package_stops_before_any_question(self):
        run = self.run_of("cdrom_unsigned_package")
        name = os.path.basename(self.files["docs-unsigned"])
        lines = ic.lines_between(run["output"], "Loading drivers", "Rebooting...")
        ic.assert_lines(self, lines[-(len(ic.disk_search_lines()) + 4):],
                        ic.disk_search_lines() + ["FATAL ERROR: Bad package " + name,
                                                  "Press ENTER to reboot", "", "Rebooting..."])
        self.assertNotIn("[y/n]", run["output"])
        self.assertNotIn("install locally", run["output"])
        self.assertEqual(run["code"], 0)
        # Only the boot code of sector 0 changed, as it does before the CD is read.
        sector0 = ic.read_sector0(run["img"])
        self.assertEqual(sector0[:ic.BOOT_CODE_SIZE], self.boot_code)
        self.assertEqual(sector0[446:], run["sector0"][446:], "the partition table as it was")
        self.assertEqual(ic.digest_after_sector0(run["img"]), run["rest"], "the file systems as they were")
        rc, report = vm.fsck(run["img"], 1)
        self.assertEqual(rc, 0, report)


if __name__ == "__main__":
    unittest.main()
