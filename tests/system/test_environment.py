"""Driver loading in the virtual machine, and the test package set.

Two machines boot at once over one set of altered module files:
  probe      guest_module_probe as init: both lists loaded twice, with what
             the kernel holds in between (/proc/modules);
  installer  the installer in CD-ROM mode with a disk and no CD: its driver
             messages in their place, the disk found through the drivers it
             loaded itself, and the mode going on to its end.
The lists are written out here, in their load order, independently of the
installer's source.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR", "build"))
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "env"))

import vm  # noqa: E402

STORAGE_MODULES = [
    "kernel/fs/ext2/ext2.ko", "kernel/fs/ext3/ext3.ko",
    "kernel/drivers/ide/ide-core.ko", "kernel/drivers/ide/ide-generic.ko",
    "kernel/drivers/ide/ide-disk.ko", "kernel/drivers/cdrom/cdrom.ko",
    "kernel/drivers/ide/ide-cd.ko", "kernel/drivers/scsi/scsi_mod.ko",
    "kernel/drivers/scsi/scsi_wait_scan.ko", "kernel/drivers/scsi/sd_mod.ko",
    "kernel/drivers/ata/libata.ko", "kernel/drivers/ata/ahci.ko",
    "kernel/drivers/ata/ata_piix.ko", "kernel/drivers/ata/pata_sis.ko",
    "kernel/drivers/ata/pdc_adma.ko", "kernel/drivers/ata/sata_mv.ko",
    "kernel/drivers/ata/sata_nv.ko", "kernel/drivers/ata/sata_promise.ko",
    "kernel/drivers/ata/sata_qstor.ko", "kernel/drivers/ata/sata_sil24.ko",
    "kernel/drivers/ata/sata_sil.ko", "kernel/drivers/ata/sata_sis.ko",
    "kernel/drivers/ata/sata_svw.ko", "kernel/drivers/ata/sata_sx4.ko",
    "kernel/drivers/ata/sata_uli.ko", "kernel/drivers/ata/sata_via.ko",
    "kernel/drivers/ata/sata_vsc.ko", "kernel/drivers/ata/pata_marvell.ko",
]
USB_MODULES = [
    "kernel/drivers/usb/core/usbcore.ko", "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/host/ohci-hcd.ko", "kernel/drivers/usb/host/ehci-hcd.ko",
    "kernel/drivers/usb/input/usbhid.ko", "kernel/drivers/usb/storage/usb-storage.ko",
]

# A module that needs others the environment does not load.
UNMET_PREREQUISITES = "kernel/drivers/md/raid456.ko"

NOT_FOUND = "ERROR: could not load module %s: file not found"
NOT_READ = "ERROR: could not load module %s"

# Altered entries: (entry, content for the guest, expected line or None).
# "unmet" stands for the file of UNMET_PREREQUISITES.
ALTERED = [
    ("kernel/drivers/ata/sata_nv.ko", None, NOT_FOUND),           # missing file
    ("kernel/drivers/ata/pdc_adma.ko", b"", NOT_READ),            # empty: no mapping
    ("kernel/drivers/ata/sata_sil.ko", b"\x7fELF\x02\x01\x01" + b"\0" * 57, None),  # bad image
    ("kernel/drivers/ata/sata_svw.ko", "unmet", None),            # prerequisites missing
    ("kernel/drivers/usb/storage/usb-storage.ko", None, NOT_FOUND),  # last entry
]

PROBE_TIMEOUT = 240
INSTALLER_TIMEOUT = 300


def module_name(entry):
    return os.path.basename(entry)[: -len(".ko")].replace("-", "_")


def lines_between(text, start, end):
    """The lines from the one holding START up to the one before END's."""
    first = text.index(start)
    return text[first:text.index(end, first)].split("\n")[:-1]


class DriverLoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kernel = vm.environment(BUILD_DIR).kernel_tree
        unmet = kernel.module_path(UNMET_PREREQUISITES)
        overrides = {entry: (unmet if content == "unmet" else content)
                     for entry, content, _ in ALTERED}
        cls.expected_lines = []
        cls.loadable = []
        altered = {entry: line for entry, _, line in ALTERED}
        for entry in STORAGE_MODULES + USB_MODULES:
            if entry in altered:
                line = altered[entry]
            elif not os.path.exists(kernel.module_path(entry)):
                line = NOT_FOUND
            else:
                line = None
                cls.loadable.append(entry)
            if line is not None:
                cls.expected_lines.append(line % entry)

        # Both machines are handed the kernel directly rather than booting a
        # medium: their environments carry altered module files (and one the
        # probe as /sbin/init), which no installation medium holds.
        probe_env = vm.environment(BUILD_DIR, module_overrides=overrides,
                                   init_program=os.path.join(BUILD_DIR, "guest_module_probe"))
        installer_env = vm.environment(BUILD_DIR, module_overrides=overrides)
        cls.work = tempfile.TemporaryDirectory(prefix="environment-test-")
        disk = vm.blank_disk(os.path.join(cls.work.name, "disk.img"), 64 << 20)
        cls.results = {}

        def probe():
            with vm.Machine(probe_env) as machine:
                try:
                    machine.expect("probe: end", PROBE_TIMEOUT)
                    cls.results["probe_exit"] = machine.wait(60)
                finally:
                    cls.results["probe"] = machine.output

        def installer():
            with vm.Machine(installer_env, disk=disk) as machine:
                try:
                    machine.expect("Press ENTER to reboot", INSTALLER_TIMEOUT)
                    machine.send(b"\r")
                    cls.results["installer_exit"] = machine.wait(60)
                finally:
                    cls.results["installer"] = machine.output

        def guarded(run, name):
            try:
                run()
            except Exception as error:  # reported by the tests that need the run
                cls.results[name + "_error"] = error

        threads = [threading.Thread(target=guarded, args=(probe, "probe")),
                   threading.Thread(target=guarded, args=(installer, "installer"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def run_output(self, name):
        if name + "_error" in self.results:
            self.fail("%s run failed: %s" % (name, self.results[name + "_error"]))
        return self.results[name].replace("\r", "")

    def probe_section(self, start, end):
        return lines_between(self.run_output("probe"), start, end)[1:]

    def test_each_unloadable_entry_gets_its_one_line_in_list_order(self):
        self.assertEqual(self.probe_section("probe: first pass", "probe: loaded"),
                         self.expected_lines)

    def test_loading_goes_on_after_every_failure(self):
        loaded = {line[len("probe: loaded "):]
                  for line in self.probe_section("probe: first pass", "probe: second pass")
                  if line.startswith("probe: loaded ")}
        missing = [entry for entry in self.loadable if module_name(entry) not in loaded]
        self.assertEqual(missing, [])
        for entry, _, _ in ALTERED:
            self.assertNotIn(module_name(entry), loaded, entry)
        self.assertNotIn(module_name(UNMET_PREREQUISITES), loaded)

    def test_modules_already_loaded_are_refused_silently(self):
        self.assertEqual(self.probe_section("probe: second pass", "probe: end"),
                         self.expected_lines)
        self.assertEqual(self.results.get("probe_exit"), 0)

    def test_installer_loads_the_drivers_it_then_finds_the_disk_with(self):
        output = self.run_output("installer")
        self.assertEqual(lines_between(output, "Loading drivers", "Looking for harddrives"),
                         ["Loading drivers"] + self.expected_lines + [""])
        # ata_piix and sd_mod come from the installer's own lists.
        self.assertRegex(output, r"Found harddrive as SATA 1\n")
        self.assertIn("\nFATAL ERROR: no CD-ROM found", output)
        self.assertEqual(self.results.get("installer_exit"), 0)


class TestPackageSetTest(unittest.TestCase):
    """The packages the installations use: whole, linked, and large enough to stream."""

    @classmethod
    def setUpClass(cls):
        cls.directory = vm.test_packages(BUILD_DIR)
        cls.opk = os.path.join(BUILD_DIR, "opk")

    def opk_out(self, *args):
        return subprocess.run([self.opk] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def test_every_package_verifies_and_its_dependencies_are_in_the_set(self):
        names = set()
        depends = {}
        for file in sorted(os.listdir(self.directory)):
            path = os.path.join(self.directory, file)
            self.opk_out("verify", path)
            info = dict(re.findall(r"^(\w+): ?(.*)$", self.opk_out("info", path), re.M))
            names.add(info["name"])
            depends[info["name"]] = info["depends"].split()
        self.assertLessEqual({"system", "ppp", "dhcp"}, names)
        for name, needs in depends.items():
            self.assertLessEqual(set(needs), names, name)
        with_dependencies = [n for n in names - {"system", "ppp", "dhcp"} if depends[n]]
        self.assertGreaterEqual(len(with_dependencies), 5, depends)

    def test_system_carries_the_new_systems_programs(self):
        listing = self.opk_out("list", os.path.join(self.directory,
                                                    vm.TEST_PACKAGES["system"]["file"]))
        for path in ["bin/bash", "sbin/fsck", "etc/rc.d/rc.postinstall"]:
            self.assertRegex(listing, r"(?m)^-rwx.* %s$" % re.escape(path))

    def test_the_set_is_large_enough_to_stream(self):
        total = sum(os.path.getsize(os.path.join(self.directory, f))
                    for f in os.listdir(self.directory))
        self.assertGreaterEqual(total, 50 << 20)


if __name__ == "__main__":
    unittest.main()
