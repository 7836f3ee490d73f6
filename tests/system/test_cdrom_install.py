"""CD-ROM installations in the virtual machine, end to end: the operator's
console dialogue, the failures of the medium and of the search, the abort by
Ctrl-C, and the disk each run leaves behind (checked on the host)."""

import os
import re
import shutil
import unittest

import installcheck as ic
import mediacache
from installcheck import dots, vm

MiB = 1 << 20
RIGHT, LEFT = "\x1b[C", "\x1b[D"
INSTALL_TIMEOUT = 900  # seconds; the machines share two cores under emulation
DISPLAY_ORDER = ["system", "ppp", "dhcp", "corelib", "docs", "firewall", "netbase", "routing",
                 "webui"]
STORE_TIMES = {  # (atime, mtime) of the old configuration store's entries
    ".": (1500000100, 1500000200), "rc.conf": (1500001000, 1400000000),
    "secret.key": (1500002000, 1400001000), "big.dat": (1500003000, 1400002000),
    "empty.txt": (1500004000, 1400003000), "net": (1500005000, 1400004000),
    "net/interfaces": (1500006000, 1400005000), "net/hosts.d": (1500007000, 1400006000),
}


def make_store(top):
    """The configuration store of the earlier installation."""
    files = {"rc.conf": (b"hostname=old-router\n", 0o644, 0, 0),
             "secret.key": (b"\x00key\xff" * 33, 0o600, 1000, 100),
             "big.dat": (bytes((i * 31 + i // 7) % 256 for i in range(40000)), 0o640, 0, 0),
             "empty.txt": (b"", 0o444, 7, 8),
             "net/interfaces": (b"eth0 dhcp\n", 0o664, 0, 0)}
    os.makedirs(os.path.join(top, "net", "hosts.d"))
    for name, (content, mode, uid, gid) in files.items():
        path = os.path.join(top, name)
        with open(path, "wb") as handle:
            handle.write(content)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
    os.chown(os.path.join(top, "net"), 5, 6)
    os.chmod(os.path.join(top, "net"), 0o750)
    os.chmod(os.path.join(top, "net", "hosts.d"), 0o700)
    os.symlink("rc.conf", os.path.join(top, "current"))
    # Deepest first: setting a directory's times must come after its entries change.
    for name in sorted(STORE_TIMES, key=lambda n: -n.count("/") - (n != ".")):
        os.utime(os.path.join(top, name), STORE_TIMES[name], follow_symlinks=False)


OLD_FILES = {"etc/old-release": b"router 0.9\n", "bin/oldtool": b"#!/bin/sh\n"}


def detached_init(release):
    """The environment's /init, but starting the installer with nothing on
    its standard descriptors and no controlling terminal: on the machine
    without /dev/tty0 only the installer's own choice of /dev/ttyS0 can
    bring the dialogue to the serial line."""
    attached = "exec setsid -c /sbin/init $args </dev/ttyS0 >/dev/ttyS0 2>&1"
    if attached not in ic.initramfs.INIT_SCRIPT:
        raise AssertionError("the environment's /init no longer starts the installer with %r"
                             % attached)
    return ic.initramfs.INIT_SCRIPT.replace(
        attached, "exec setsid /sbin/init $args </dev/null >/dev/null 2>&1").replace(
        "@RELEASE@", release).encode()


def after_questions(keep, go_on):
    """The lines from the keep question to the answer of "Continue?"."""
    return ["Do you want to keep old configuration?  [y/n]:" + keep, "",
            "Warning: all data on the disk will be erased!", "",
            "Continue? [y/n]:" + go_on]


class CdromInstallTest(ic.MachineRuns):
    """Every machine runs in setUpClass, side by side; each test checks one run."""

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.serial_env = vm.environment(ic.BUILD_DIR, tty0=False,
                                        extra_files={"init": detached_init(cls.env.release)})
        cls.packages = vm.test_packages(ic.BUILD_DIR)
        cls.iso = mediacache.install_cd(cls.packages)
        cls.boot_code = ic.boot_code_block()

    @classmethod
    def booted_from_cd(cls, **options):
        """A machine whose firmware boots the installation CD."""
        return vm.Machine(cls.env, cdrom=cls.iso, boot="cdrom", **options)

    # -- the machine runs ------------------------------------------------

    @classmethod
    def machine_until_menu(cls, m):
        m.expect("install locally", timeout=INSTALL_TIMEOUT)
        # The menu reads keys once its items are drawn.
        m.expect("(depends on", timeout=60)

    @classmethod
    def answer(cls, m, keep, go_on):
        m.expect("configuration?  [y/n]:", timeout=60)
        m.send(keep)
        m.expect("Continue? [y/n]:", timeout=60)
        m.send(go_on)

    @classmethod
    def finish(cls, m):
        """Presses ENTER at the final prompt; QEMU's exit code after the reboot."""
        m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
        m.send("\r")
        return m.wait(120)

    @classmethod
    def scenario_menu_small_disk(cls):
        img = vm.blank_disk(cls.path("small.img"), 40 * MiB)
        with cls.booted_from_cd(disk=img) as m:
            cls.machine_until_menu(m)
            # corelib, docs (selected), routing, netbase (selected with
            # corelib), corelib (deselected with netbase), netbase again.
            m.send(RIGHT + "n " + RIGHT + "p " + LEFT + " " + RIGHT + " i")
            cls.answer(m, "n", "y")
            code = cls.finish(m)
            return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def install_everything(cls, m, img):
        """Every package chosen on machine M, old configuration not kept,
        erasure confirmed, to the end: the run's record."""
        cls.machine_until_menu(m)
        m.send("a")
        m.expect("[X] webui", timeout=60)
        m.send("i")
        cls.answer(m, "n", "y")
        code = cls.finish(m)
        return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_serial_large_disk(cls):
        img = vm.blank_disk(cls.path("large.img"), 1024 * ic.CYLINDER_BYTES)
        # The kernel and a changed /init are given to QEMU directly: the
        # CD's own /init starts the installer on the serial line.
        with vm.Machine(cls.serial_env, disk=img, cdrom=cls.iso) as m:
            return cls.install_everything(m, img)

    @classmethod
    def old_system(cls, name):
        img = cls.path(name)
        ic.make_old_system(img, 200 * MiB, make_store, OLD_FILES)
        with vm.mounted(img, 1) as root:
            store = ic.tree_records(os.path.join(root, "orba", "store"))
        return img, store

    @classmethod
    def scenario_keep_configuration(cls):
        img, store = cls.old_system("keep.img")
        with cls.booted_from_cd(disk=img) as m:
            cls.machine_until_menu(m)
            m.send("i")
            cls.answer(m, "y", "y")
            code = cls.finish(m)
            return {"img": img, "store": store, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def scenario_refused_erase(cls):
        img, _ = cls.old_system("refused.img")
        sector0, rest = ic.read_sector0(img), ic.digest_after_sector0(img)
        with cls.booted_from_cd(disk=img) as m:
            cls.machine_until_menu(m)
            m.send("i")
            cls.answer(m, "y", "n")
            code = cls.finish(m)
            return {"img": img, "sector0": sector0, "rest": rest,
                    "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_no_cdrom(cls):
        img, _ = cls.old_system("no-cd.img")
        sector0, rest = ic.read_sector0(img), ic.digest_after_sector0(img)
        # No CD to boot from: the kernel and the environment are given to QEMU.
        with vm.Machine(cls.env, disk=img) as m:
            code = cls.finish(m)
            return {"img": img, "sector0": sector0, "rest": rest,
                    "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_no_disk(cls):
        with cls.booted_from_cd() as m:
            code = cls.finish(m)
            return {"output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_menu_quit(cls):
        img = vm.blank_disk(cls.path("quit.img"), 64 * MiB)
        blank = ic.digest_after_sector0(img)
        with cls.booted_from_cd(disk=img) as m:
            cls.machine_until_menu(m)
            m.send("q")
            code = cls.finish(m)
            return {"img": img, "blank": blank, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def scenario_bad_package(cls):
        img = vm.blank_disk(cls.path("bad-package.img"), 64 * MiB)
        blank = ic.digest_after_sector0(img)
        # Well inside the package's data: its header reads fine, the rest not.
        sector = vm.iso_file_sector(cls.iso, "docs-1.0.opk") + 256
        with cls.booted_from_cd(disk=img,
                                 blkdebug={"cdrom": vm.read_error_rules(sector, 8)}) as m:
            code = cls.finish(m)
            return {"img": img, "blank": blank, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def clashing_packages(cls):
        """A directory of the test packages and two valid ones of which the
        second cannot go in after the first: clash-a makes etc/clash a
        directory, clash-b ships it as a file."""
        directory = cls.path("clash-packages")
        os.makedirs(directory)
        for name in os.listdir(cls.packages):
            shutil.copy(os.path.join(cls.packages, name), directory)
        for name, members in (("clash-a", {"etc/clash/a.conf": b"a\n"}), ("clash-b", {"etc/clash": b"b\n"})):
            ic.build_package(cls.path(name + "-tree"), os.path.join(directory, name + "-1.0.opk"), name, members)
        return directory

    @classmethod
    def scenario_package_refused_at_installation(cls):
        img = vm.blank_disk(cls.path("refused-package.img"), 64 * MiB)
        iso = cls.path("clash.iso")
        mediacache.mkmedia(["cd", "--packages", cls.clashing_packages(), "-o", iso])
        with vm.Machine(cls.env, cdrom=iso, boot="cdrom", disk=img) as m:
            return cls.install_everything(m, img)

    @classmethod
    def scenario_cd_lost_while_streaming(cls):
        # Every package is read whole (and verified) when the directory is
        # loaded, so a medium that fails from the start is caught there. This
        # one goes away after the questions: the guest, short of memory,
        # must read the packages again while they are streamed.
        img = vm.blank_disk(cls.path("lost-cd.img"), 200 * MiB)
        with cls.booted_from_cd(disk=img, memory_mb=128, monitor=True) as m:
            cls.machine_until_menu(m)
            m.send("a")
            m.expect("[X] webui", timeout=60)
            m.send("i")
            cls.answer(m, "n", "y")
            m.expect("Formatting disk...", timeout=INSTALL_TIMEOUT)
            reply = m.monitor_command("eject -f ide1-cd0")
            code = cls.finish(m)
            return {"img": img, "reply": reply, "output": m.raw_output.decode("latin-1"),
                    "code": code}

    @classmethod
    def scenario_interrupt_while_formatting(cls):
        # A large disk: formatting it lasts long enough to be interrupted.
        img = vm.blank_disk(cls.path("interrupted.img"), 1024 * ic.CYLINDER_BYTES)
        with cls.booted_from_cd(disk=img) as m:
            cls.machine_until_menu(m)
            m.send("i")
            cls.answer(m, "n", "y")
            m.expect(re.compile(r"Formatting disk\.\.\.\.\."), timeout=INSTALL_TIMEOUT)
            m.send("\x03")
            m.expect("Installation aborted", timeout=120)
            code = cls.finish(m)
            return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    # -- the checks ------------------------------------------------------

    def opening_lines(self, env):
        return ["Loading drivers"] + ic.missing_module_lines(env)

    def check_dialogue(self, run, env, after_menu):
        """The console from "Loading drivers" to "Rebooting...": the lines
        before the menu, and AFTER_MENU from the keep question on."""
        output = run["output"]
        ic.assert_lines(self, ic.lines_between(output, "Loading drivers", "Found harddrive"),
                        self.opening_lines(env) + ic.disk_search_lines())
        tail = ic.plain(output[output.index("Do you want to keep"):]).split("\n")
        ic.assert_lines(self, tail[:tail.index("Rebooting...") + 1], after_menu)
        self.assertEqual(run["code"], 0, "QEMU ends with the guest's reboot")

    def test_menu_choices_on_a_small_disk(self):
        run = self.run_of("menu_small_disk")
        self.check_dialogue(run, self.env, after_questions("n", "y") + [
            "", dots("Creating partition..."), dots("Formatting disk..."), "",
            dots("Checking disk integrity..."), "", "Software installed.",
            "Press ENTER to reboot", "", "Rebooting..."])
        chosen = ["system", "corelib", "docs", "netbase"]
        rows = ic.menu_screen(run["output"], "Found harddrive as SATA 1\r\n",
                              "Do you want to keep")
        self.assertEqual(rows[6:9], ic.item_rows(DISPLAY_ORDER, chosen))
        self.assertEqual(rows[20], "netbase (depends on corelib):")
        self.assertEqual(rows[21], "Network base files")
        # At most 40 MiB: one ext2 partition without a journal.
        ic.check_installed_disk(self, run["img"], chosen, marker=True,
                                boot_code=self.boot_code)
        ic.check_boots(self, run["img"])

    def test_serial_console_and_a_disk_of_more_than_1023_cylinders(self):
        run = self.run_of("serial_large_disk")
        self.check_dialogue(run, self.serial_env, after_questions("n", "y") + [
            "", dots("Creating partition..."), dots("Formatting disk..."), "", "",
            "Software installed.", "Press ENTER to reboot", "", "Rebooting..."])
        # Two partitions: /boot on ext2, the root on ext3; no check after.
        ic.check_installed_disk(self, run["img"], DISPLAY_ORDER, marker=True,
                                boot_code=self.boot_code)
        ic.check_boots(self, run["img"])

    def test_kept_configuration_comes_back_exactly(self):
        run = self.run_of("keep_configuration")
        # This store (over 40,000 bytes) is more than the copy that guards
        # it against a power cut holds: it is carried in memory alone.
        self.check_dialogue(run, self.env, after_questions("y", "y") + [
            "", dots("Reading old configuration..."),
            re.compile(r"ERROR: old configuration too large to protect against a power failure"
                       r" \(\d+ bytes, at most 31688\)"), dots("Creating partition..."),
            dots("Formatting disk..."), dots("Writing back old configuration..."), "",
            dots("Checking disk integrity..."), "", "Software installed.",
            "Press ENTER to reboot", "", "Rebooting..."])
        expected = dict(run["store"])
        # Symbolic links are not part of a kept configuration.
        self.assertIn("current", expected)
        del expected["current"]

        def inspect(root):
            self.assertEqual(ic.tree_records(os.path.join(root, "orba", "store")), expected)
            for old in OLD_FILES:
                self.assertFalse(os.path.exists(os.path.join(root, old)), old)

        ic.check_installed_disk(self, run["img"], ["system"], marker=True,
                                boot_code=self.boot_code, inspect=inspect)
        ic.check_boots(self, run["img"])

    def assert_only_boot_code_written(self, run):
        sector0 = ic.read_sector0(run["img"])
        self.assertEqual(sector0[:ic.BOOT_CODE_SIZE], self.boot_code)
        self.assertEqual(sector0[ic.BOOT_CODE_SIZE:446], bytes(446 - ic.BOOT_CODE_SIZE))
        self.assertEqual(sector0[446:], run["sector0"][446:], "table and signature as read")
        self.assertEqual(ic.digest_after_sector0(run["img"]), run["rest"])

    def test_refused_erase_leaves_the_disk_but_for_its_boot_code(self):
        run = self.run_of("refused_erase")
        self.check_dialogue(run, self.env, after_questions("y", "n") + [
            "Press ENTER to reboot", "", "Rebooting..."])
        self.assert_only_boot_code_written(run)

    def test_no_cdrom(self):
        run = self.run_of("no_cdrom")
        ic.assert_lines(self, ic.lines_between(run["output"], "Loading drivers", "Rebooting..."),
                        self.opening_lines(self.env) + ic.disk_search_lines() + [
                            "", "FATAL ERROR: no CD-ROM found", "Press ENTER to reboot", "",
                            "Rebooting..."])
        self.assertEqual(run["code"], 0)
        # The boot code goes in as soon as the disk is found.
        self.assert_only_boot_code_written(run)

    def test_no_harddrive(self):
        run = self.run_of("no_disk")
        lines = ic.lines_between(run["output"], "Loading drivers", "Rebooting...")
        ic.assert_lines(self, lines, self.opening_lines(self.env) + [
            "", dots("Looking for harddrives..."), "", "FATAL ERROR: no harddrives found",
            "Press ENTER to reboot", "", "Rebooting..."])
        # Twenty attempts a second apart, one dot a second (more on a busy host).
        search = next(line for line in lines if line.startswith("Looking"))
        self.assertGreaterEqual(search.count(".") - len("..."), 18)
        self.assertEqual(run["code"], 0)

    def assert_blank_but_for_boot_code(self, run):
        sector0 = ic.read_sector0(run["img"])
        self.assertEqual(sector0, self.boot_code + bytes(512 - ic.BOOT_CODE_SIZE))
        self.assertEqual(ic.digest_after_sector0(run["img"]), run["blank"])

    def test_bad_package_is_found_before_the_disk_is_prepared(self):
        run = self.run_of("bad_package")
        ic.assert_lines(self, ic.lines_between(run["output"], "Loading drivers", "Rebooting..."),
                        self.opening_lines(self.env) + ic.disk_search_lines() + [
                            "FATAL ERROR: Bad package docs-1.0.opk", "Press ENTER to reboot",
                            "", "Rebooting..."])
        self.assertEqual(run["code"], 0)
        self.assert_blank_but_for_boot_code(run)

    def test_quitting_the_menu_cancels(self):
        run = self.run_of("menu_quit")
        output = run["output"]
        ic.assert_lines(self, ic.lines_between(output, "Loading drivers", "Found harddrive"),
                        self.opening_lines(self.env) + ic.disk_search_lines())
        # The menu leaves the cursor on row 25, where the notice follows.
        rows = ic.menu_screen(output, "Found harddrive as SATA 1\r\n", "Press ENTER")
        self.assertEqual(rows[-2:], ["Installation canceled", ""])
        tail = ic.plain(output[output.index("Installation canceled"):]).split("\n")
        ic.assert_lines(self, tail[:tail.index("Rebooting...") + 1], [
            "Installation canceled", "Press ENTER to reboot", "", "Rebooting..."])
        self.assertEqual(run["code"], 0)
        self.assert_blank_but_for_boot_code(run)

    def test_cd_lost_while_streaming(self):
        run = self.run_of("cd_lost_while_streaming")
        self.assertNotIn("rror", run["reply"], "the monitor ejected the CD")
        text = ic.plain(run["output"])
        self.assertIn("\n\nFATAL ERROR: corrupted CD-ROM\nPress ENTER to reboot\n", text)
        self.assertNotIn("Software installed.", text)
        self.assertEqual(run["code"], 0)
        with vm.mounted(run["img"], 1) as root:
            installed = ic.installed_packages(root)
        self.assertLess(len(installed), len(DISPLAY_ORDER), "a package failed")
        self.assertTrue(ic.dependency_closed(installed), installed)
        # The failed package's installer was waited for before the fatal
        # line: its own report of the cut stream stands right above it.
        report = text[:text.index("\n\nFATAL ERROR: corrupted CD-ROM")].rsplit("\n", 1)[-1]
        self.assertIn("not installed", report)
        # The installed ones are whole; no marker, and no trace of the others.
        ic.check_installed_disk(self, run["img"], installed, marker=False,
                                boot_code=self.boot_code)

    def test_package_refused_at_installation_ends_it(self):
        run = self.run_of("package_refused_at_installation")
        text = ic.plain(run["output"])
        tail = text[text.index("Continue? [y/n]:y"):].split("\n")
        fatal = tail.index("FATAL ERROR: Package clash-b-1.0 not installed")
        ic.assert_lines(self, tail[fatal - 2:fatal + 4], [
            re.compile(r"Package clash-b-1\.0 not installed: .*etc/clash.*"), "",
            "FATAL ERROR: Package clash-b-1.0 not installed", "Press ENTER to reboot", "",
            "Rebooting..."])
        self.assertNotIn("Software installed.", text)
        self.assertEqual(run["code"], 0)
        with vm.mounted(run["img"], 1) as root:
            installed = ic.installed_packages(root)
            self.assertIn("clash-a", installed)
            self.assertNotIn("clash-b", installed)
            self.assertTrue(os.path.isdir(os.path.join(root, "etc", "clash")))
            self.assertFalse(os.path.exists(os.path.join(root, "CDINSTALL")))

    def test_interrupt_while_formatting_aborts_and_reboots(self):
        run = self.run_of("interrupt_while_formatting")
        text = ic.plain(run["output"])
        tail = text[text.index("Continue? [y/n]:y"):].split("\n")
        ic.assert_lines(self, tail[:6], [
            "Continue? [y/n]:y", "", dots("Creating partition..."), dots("Formatting disk..."),
            "", "Installation aborted"])
        self.assertEqual(tail[6], "Press ENTER to reboot")
        self.assertNotIn("Rebooting...", text, "the abort path reboots on its own")
        self.assertEqual(run["code"], 0)


if __name__ == "__main__":
    unittest.main()
