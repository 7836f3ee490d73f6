"""Staging-partition installations in the virtual machine: a vfat file
system over the whole target disk carries the packages, the boot sector
image "mbr", the start-up script "autorun.scr" and, optionally, "CHOOSE"."""

import os
import re
import subprocess
import time
import unittest

import installcheck as ic
import mediacache
from installcheck import dots, vm

MiB = 1 << 20
TIMEOUT = 900  # seconds; the machines share two cores under emulation
MEMORY_MB = 384  # every chosen package is held in memory at once
# A script mkmedia takes (it checks it as the router will), copied byte for byte.
SCRIPT = "# start-up of the staged router \u00e9t\u00e9\nset hostname staged7\n# end\n".encode()
BANNER = ["Welcome to Quorvale Router Software hard disk installation",
          "Press Ctrl-Alt-Delete to abort", ""]
READING = re.compile(r"Reading: (\S+?)\.\.\.\.*")
GAP = (512, 62 * 512)  # the disk's gap before the first partition: its copy
SCRIPT_TAKEN = "Start-up script taken from the copy of an interrupted installation"


def boot_sector_image(boot_code):
    """512 bytes of "mbr": working boot code, then a pattern of its own up
    to the signature, so that its bytes can be told from the installer's."""
    filler = bytes((i * 5 + 1) % 255 + 1 for i in range(510 - len(boot_code)))
    return boot_code + filler + b"\x55\xaa"


def full_names():
    return {"%s-%s" % (name, info["version"]): name for name, info in vm.TEST_PACKAGES.items()}


class StagingInstallTest(ic.MachineRuns):

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.packages = vm.test_packages(ic.BUILD_DIR)
        cls.package_files = {name: os.path.join(cls.packages, name)
                             for name in os.listdir(cls.packages)}
        cls.mbr = boot_sector_image(ic.boot_code_block())

    @classmethod
    def staging_disk(cls, name, packages, options=(), size=256 * MiB, damage=None):
        """A disk of SIZE (at least the image's) with the image that mkmedia
        makes of PACKAGES (a directory) and OPTIONS written at its start, as
        `dd` writes it onto a router's disk; DAMAGE(image) may alter the
        image's files first. (disk, its sector 0, its digest)."""
        image = cls.path(name + ".staging")
        # The files carry today's date: the guest mounts the medium read-write,
        # and every file it reads gets today as its access date, which would
        # otherwise change the image without the installer writing anything.
        mediacache.mkmedia(["staging", "--packages", packages] + list(options) + ["-o", image],
                           env={"SOURCE_DATE_EPOCH": str(int(time.time()))})
        if damage:
            damage(image)
        img = vm.blank_disk(cls.path(name), max(size, os.path.getsize(image)))
        with open(image, "rb") as source, open(img, "r+b") as disk:
            for block in iter(lambda: source.read(MiB), b""):
                disk.write(block)
        os.unlink(image)
        return img, ic.read_sector0(img), ic.file_digest(img)

    @classmethod
    def write_file(cls, name, data):
        path = cls.path(name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    @classmethod
    def machine(cls, img):
        return vm.Machine(cls.env, disk=img, boot="disk", memory_mb=MEMORY_MB)

    @classmethod
    def scenario_every_package(cls):
        img, _, _ = cls.staging_disk("all.img", cls.packages, [
            "--mbr", cls.write_file("mbr", cls.mbr),
            "--autorun", cls.write_file("autorun.scr", SCRIPT)])
        with cls.machine(img) as m:
            m.expect("Software installed.", timeout=TIMEOUT)
            shown = time.monotonic()
            m.expect("Rebooting...", timeout=60)
            pause = time.monotonic() - shown
            code = m.wait(120)
            return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code,
                    "pause": pause}

    @classmethod
    def scenario_package_refused_at_installation(cls):
        # Both packages are valid; the second cannot go in after the first:
        # clash-a makes etc/clash a directory, clash-b ships it as a file.
        packages = cls.path("clash-packages")
        os.makedirs(packages)
        for name, path, content in (("clash-a", "etc/clash/a.conf", b"a\n"), ("clash-b", "etc/clash", b"b\n")):
            ic.build_package(cls.path(name + "-tree"), os.path.join(packages, name + "-1.0.opk"), name,
                             {path: content})
        img, _, _ = cls.staging_disk("clash.img", packages, [
            "--mbr", cls.write_file("clash-mbr", cls.mbr),
            "--autorun", cls.write_file("clash-autorun.scr", SCRIPT)], size=64 * MiB)
        with cls.machine(img) as m:
            m.expect("Press ENTER to reboot", timeout=TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_chosen_packages(cls):
        # The menu decides; "mbr" (the installer's own boot code) stays unwritten.
        img, sector0, _ = cls.staging_disk("choose.img", cls.packages, ["--choose"])
        with cls.machine(img) as m:
            m.expect("install locally", timeout=TIMEOUT)
            m.expect("(depends on", timeout=60)
            m.send("n i")  # ppp, with netbase and corelib under it
            m.expect("Rebooting...", timeout=TIMEOUT)
            code = m.wait(120)
            return {"img": img, "sector0": sector0, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def scenario_power_cut_after_erasure(cls):
        """The power cut while the disk is formatted, then a CD installation
        with keep = y of the cut disk: the script, in memory only when the
        power went, comes back from the disk's gap."""
        img, _, _ = cls.staging_disk("cut.img", cls.packages, [
            "--mbr", cls.write_file("cut-mbr", cls.mbr),
            "--autorun", cls.write_file("cut-autorun.scr", SCRIPT)])
        with cls.machine(img) as m:
            m.expect("Formatting disk...", timeout=TIMEOUT)
            m.kill()  # SIGKILL, as a power cut
        with open(img, "rb") as disk:
            disk.seek(GAP[0])
            gap = disk.read(GAP[1])
        iso = mediacache.install_cd(cls.packages)
        with vm.Machine(cls.env, disk=img, cdrom=iso, boot="cdrom", memory_mb=MEMORY_MB) as m:
            m.expect("install locally", timeout=TIMEOUT)
            m.expect("(depends on", timeout=60)
            m.send("a")
            time.sleep(1)
            m.send("i")
            m.expect("configuration?  [y/n]:", timeout=120)
            m.send("y")
            m.expect("Continue? [y/n]:", timeout=60)
            m.send("y")
            m.expect("Press ENTER to reboot", timeout=TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"img": img, "gap": gap, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def only_system(cls, name):
        """A package directory holding the system package alone."""
        directory = cls.path(name + "-packages")
        os.makedirs(directory)
        system = "system-1.0.opk"
        os.symlink(cls.package_files[system], os.path.join(directory, system))
        return directory

    @classmethod
    def refused(cls, name, packages, damage=None):
        img, _, digest = cls.staging_disk(name, packages, size=64 * MiB, damage=damage)
        with cls.machine(img) as m:
            m.expect("Press ENTER to reboot", timeout=TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"img": img, "digest": digest, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @staticmethod
    def mtools(*args):
        subprocess.run(list(args), check=True, capture_output=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))

    @classmethod
    def scenario_no_script(cls):
        # "mbr" without "autorun.scr" does not make a staging file system.
        def damage(image):
            cls.mtools("mdel", "-i", image, "::autorun.scr")
        return cls.refused("no-script.img", cls.only_system("no-script"), damage)

    @classmethod
    def scenario_short_mbr(cls):
        short = cls.write_file("short-mbr", cls.mbr[:400])

        def damage(image):
            cls.mtools("mcopy", "-o", "-i", image, short, "::mbr")
        return cls.refused("short-mbr.img", cls.only_system("short-mbr"), damage)

    @classmethod
    def scenario_too_many_packages(cls):
        opk = os.path.join(ic.BUILD_DIR, "opk")
        trees = cls.path("many")
        packages = cls.path("many-packages")
        os.makedirs(packages)
        for number in range(51):
            name = "pkg%02d" % number
            tree = os.path.join(trees, name)
            os.makedirs(os.path.join(tree, "etc"))
            with open(os.path.join(tree, "PKGINFO"), "w") as handle:
                handle.write("name: %s\nversion: 1\n" % name)
            with open(os.path.join(tree, "etc", name), "w") as handle:
                handle.write(name + "\n")
            out = os.path.join(packages, name + ".opk")
            subprocess.run([opk, "build", tree, out], check=True, capture_output=True)
        return cls.refused("many.img", packages)

    # -- the checks ------------------------------------------------------

    def opening_lines(self):
        return BANNER + ["Loading drivers"] + ic.missing_module_lines(self.env) + [
            dots("Looking for harddrives...")]

    def reading_lines(self, lines):
        """The packages that the "Reading:" lines name, in their order."""
        names = full_names()
        return [names[READING.fullmatch(line).group(1)] for line in lines]

    def test_every_package_and_the_boot_sector_image(self):
        run = self.run_of("every_package")
        lines = ic.lines_between(run["output"], BANNER[0], "Rebooting...")
        opening = self.opening_lines()
        count = len(vm.TEST_PACKAGES)
        ic.assert_lines(self, lines, opening + [READING] * count + [
            "", dots("Creating partition..."), dots("Formatting disk..."), "",
            dots("Checking disk integrity..."), "", "Software installed.", "",
            "Rebooting..."])
        order = self.reading_lines(lines[len(opening):len(opening) + count])
        self.assertEqual(sorted(order), sorted(vm.TEST_PACKAGES))
        self.assertTrue(ic.install_order_ok(order), order)
        self.assertGreaterEqual(run["pause"], 1.5, "the pause after \"Software installed.\"")
        self.assertEqual(run["code"], 0, "reboots without waiting for a key")
        # The image's bytes up to the table survive partitioning only when
        # written before it.
        ic.check_installed_disk(self, run["img"], list(vm.TEST_PACKAGES), script=SCRIPT,
                                boot_code=self.mbr[:440])
        self.assertEqual(ic.read_file(run["img"])[GAP[0]:sum(GAP)], bytes(GAP[1]),
                         "the script's copy is cleared once the script is on the disk")
        ic.check_boots(self, run["img"])

    def test_power_cut_after_erasure_keeps_the_script(self):
        run = self.run_of("power_cut_after_erasure")
        self.assertEqual(run["gap"][:8], b"QVGAPCP1")
        self.assertIn(SCRIPT, run["gap"])
        output = ic.plain(run["output"])
        self.assertEqual(output.count(SCRIPT_TAKEN), 1, output)
        self.assertEqual(run["code"], 0)
        ic.check_installed_disk(self, run["img"], list(vm.TEST_PACKAGES), marker=True,
                                script=SCRIPT)
        self.assertEqual(ic.read_file(run["img"])[GAP[0]:sum(GAP)], bytes(GAP[1]))

    def test_package_refused_at_installation_ends_it(self):
        run = self.run_of("package_refused_at_installation")
        lines = ic.lines_between(run["output"], BANNER[0], "Rebooting...")
        ic.assert_lines(self, lines, self.opening_lines() + [
            re.compile(r"Reading: clash-a-1\.0\.\.\.\.*"), re.compile(r"Reading: clash-b-1\.0\.\.\.\.*"),
            "", dots("Creating partition..."), dots("Formatting disk..."), "",
            re.compile(r"Package clash-b-1\.0 not installed: .*etc/clash.*"), "",
            "FATAL ERROR: Package clash-b-1.0 not installed", "Press ENTER to reboot", "",
            "Rebooting..."])
        self.assertEqual(run["code"], 0)
        with vm.mounted(run["img"], 1) as root:
            self.assertEqual(ic.installed_packages(root), ["clash-a"])
            # Neither the start-up script nor the post-install step came.
            self.assertFalse(os.path.exists(os.path.join(root, "autorun.scr")))

    def test_chosen_packages_leave_the_boot_sector_alone(self):
        run = self.run_of("chosen_packages")
        output = run["output"]
        ic.assert_lines(self, ic.lines_between(output, BANNER[0], "Looking for"),
                        self.opening_lines())
        rows = ic.menu_screen(output, "Looking for harddrives...", "Reading: ")
        self.assertEqual(rows[0].strip(), "Welcome to Quorvale Router Software installation")
        tail = ic.plain(output[output.index("Reading: "):]).split("\n")
        chosen = ["system", "corelib", "netbase", "ppp"]
        ic.assert_lines(self, tail[:tail.index("Rebooting...") + 1], [READING] * len(chosen) + [
            "", dots("Creating partition..."), dots("Formatting disk..."), "",
            dots("Checking disk integrity..."), "", "Software installed.", "",
            "Rebooting..."])
        order = self.reading_lines(tail[:len(chosen)])
        self.assertEqual(sorted(order), sorted(chosen))
        self.assertTrue(ic.install_order_ok(order), order)
        self.assertEqual(run["code"], 0)
        # Sector 0 keeps the staging file system's own code up to the table.
        ic.check_installed_disk(self, run["img"], chosen, script=b"",
                                boot_code=run["sector0"][:440])

    def check_refusal(self, run, after_opening):
        ic.assert_lines(self, ic.lines_between(run["output"], BANNER[0], "Rebooting..."),
                        self.opening_lines() + after_opening + [
                            "Press ENTER to reboot", "", "Rebooting..."])
        self.assertEqual(run["code"], 0)
        self.assertEqual(ic.file_digest(run["img"]), run["digest"], "the disk is untouched")

    def test_short_boot_sector_image_is_refused_before_the_disk_is_written(self):
        self.check_refusal(self.run_of("short_mbr"),
                           [READING, "", "FATAL ERROR: Couldn't read mbr file"])

    def test_disk_without_script_is_no_staging_disk(self):
        run = self.run_of("no_script")
        self.check_refusal(run, ["", "FATAL ERROR: No hard disk found"])
        # Twenty passes over the devices, a second apart.
        search = next(line for line in ic.plain(run["output"]).split("\n")
                      if line.startswith("Looking for"))
        self.assertGreaterEqual(search.count(".") - len("..."), 18)

    def test_more_packages_than_records_are_refused_before_reading(self):
        self.check_refusal(self.run_of("too_many_packages"),
                           ["", "FATAL ERROR: too many packages"])


if __name__ == "__main__":
    unittest.main()
