"""The boot media env/mkmedia makes: what they hold, their refusal of a
damaged package, their reproducibility, and machines that boot them with
nothing but the firmware (the installation CD written to a USB stick, the
PXE tree over QEMU's own DHCP and TFTP). The CD, the staging image and the
network CD boot in the runs of their installation modes."""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import installcheck as ic
import mediacache
from installcheck import vm

MiB = 1 << 20
TIMEOUT = 900  # seconds; the machines share two cores under emulation
INSTALLER_PORT = 5000
DEFAULT_MAC = "52:54:00:12:34:56"  # QEMU's first card
OPK = os.path.join(ic.BUILD_DIR, "opk")
NO_KEY = "no trusted key: the medium accepts unsigned packages"


def tree_digests(top):
    """{relative path: SHA-256} of every file under TOP (a file: {"": digest})."""
    if os.path.isfile(top):
        return {"": hashlib.sha256(ic.read_file(top)).hexdigest()}
    result = {}
    for directory, _, files in os.walk(top):
        for name in files:
            path = os.path.join(directory, name)
            result[os.path.relpath(path, top)] = hashlib.sha256(ic.read_file(path)).hexdigest()
    return result


def cpio_members(path):
    """{name: content} of a newc archive's regular files."""
    data = ic.read_file(path)
    members, at = {}, 0
    while True:
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, size, name_size = fields[1], fields[6], fields[11]
        name_at = at + 110
        name = data[name_at:name_at + name_size - 1].decode()
        if name == "TRAILER!!!":
            return members
        content_at = (name_at + name_size + 3) & ~3
        if mode & 0o170000 == 0o100000:
            members[name] = data[content_at:content_at + size]
        at = (content_at + size + 3) & ~3


def iso_files(iso):
    """{path: size} of the files on an ISO image."""
    out = subprocess.run(["xorriso", "-indev", iso, "-find", "/", "-type", "f", "-exec",
                          "lsdl"], capture_output=True, text=True, check=True).stdout
    files = {}
    for line in out.splitlines():
        fields = line.split()
        files[line.rsplit(" ", 1)[-1].strip("'")] = int(fields[4])
    return files


def iso_file(iso, name, target):
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", name, target],
                   capture_output=True, check=True)
    return ic.read_file(target)


def fat_file(image, name):
    return subprocess.run(["mtype", "-i", image, "::" + name], capture_output=True, check=True,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout


def fat_names(image):
    out = subprocess.run(["mdir", "-b", "-i", image, "::"], capture_output=True, text=True,
                         check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).stdout
    return sorted(line.rsplit("/", 1)[-1] for line in out.split())


class MediaBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="media-build-", dir=ic.BUILD_DIR)
        # A few of the test packages keep the builds short.
        test_packages = vm.test_packages(ic.BUILD_DIR)
        cls.names = ["docs-1.0.opk", "firewall-1.9.opk", "netbase-1.4.opk", "system-1.0.opk"]
        cls.packages = os.path.join(cls.dir, "packages")
        os.makedirs(cls.packages)
        for name in cls.names:
            os.symlink(os.path.join(test_packages, name), os.path.join(cls.packages, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def work(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        return path

    def package_dir(self, name, damaged=None, damage=None):
        """The test packages (links), with DAMAGED replaced by DAMAGE(its bytes)."""
        directory = self.work(name)
        for package in self.names:
            source = os.path.join(self.packages, package)
            if package == damaged:
                with open(os.path.join(directory, package), "wb") as handle:
                    handle.write(damage(ic.read_file(source)))
            else:
                os.symlink(source, os.path.join(directory, package))
        return directory

    def test_help_and_usage_errors(self):
        result = mediacache.mkmedia(["--help"])
        for command in ("cd", "staging", "net", "pxe"):
            self.assertIn(command, result.stdout)
        out = self.work("usage")
        cases = [
            ("no command", [], "COMMAND"),
            ("no package directory given", ["cd", "-o", os.path.join(out, "a.iso")],
             "--packages"),
            ("missing package directory", ["cd", "--packages", os.path.join(out, "none"),
                                            "-o", os.path.join(out, "b.iso")],
             "no package directory"),
            ("directory without packages", ["staging", "--packages", out,
                                             "-o", os.path.join(out, "c.img")],
             "no .opk file in %s" % out),
            ("missing key directory", ["net", "--keys", os.path.join(out, "keys"),
                                        "-o", os.path.join(out, "d.iso")], "no key directory"),
            ("short boot sector image", ["staging", "--packages", self.packages, "--mbr",
                                          self.short_mbr(out), "-o", os.path.join(out, "e.img")],
             "holds 400 bytes"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = mediacache.mkmedia(args, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["short-mbr"], "no output left behind")

    @staticmethod
    def short_mbr(directory):
        path = os.path.join(directory, "short-mbr")
        with open(path, "wb") as handle:
            handle.write(b"\x90" * 400)
        return path

    def test_a_damaged_package_stops_the_build_and_leaves_no_medium(self):
        def truncated(data):
            return data[:len(data) // 2]

        def altered(data):
            at = len(data) // 3
            return data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1:]

        cases = [("cd", truncated, "install.iso"), ("staging", altered, "staging.img"),
                 ("cd", altered, "install.iso")]
        for number, (command, damage, output) in enumerate(cases):
            with self.subTest(command=command, damage=damage.__name__):
                packages = self.package_dir("damaged-%d" % number, "firewall-1.9.opk", damage)
                out_dir = self.work("damaged-out-%d" % number)
                target = os.path.join(out_dir, output)
                result = mediacache.mkmedia([command, "--packages", packages, "-o", target],
                                            check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("mkmedia: bad package firewall-1.9.opk: not a valid package",
                              result.stderr)
                self.assertEqual(os.listdir(out_dir), [], "neither the medium nor a part of it")
                # The packages before it were checked, those after it not.
                self.assertIn("checking docs-1.0.opk", result.stdout)
                self.assertNotIn("checking netbase-1.4.opk", result.stdout)

    def build_twice(self, name, command, options, epochs=("1700000000", "1700000000")):
        digests = []
        for number, epoch in enumerate(epochs):
            target = os.path.join(self.work("%s-%d" % (name, number)), name)
            mediacache.mkmedia([command] + options + ["-o", target],
                               env={"SOURCE_DATE_EPOCH": epoch})
            digests.append(tree_digests(target))
        return digests

    def test_the_same_inputs_give_the_same_bytes(self):
        cases = [("install.iso", "cd", ["--packages", self.packages]),
                 ("staging.img", "staging", ["--packages", self.packages, "--choose"]),
                 ("netboot.iso", "net", []),
                 ("pxe", "pxe", [])]
        for name, command, options in cases:
            with self.subTest(command):
                first, second = self.build_twice(name, command, options)
                self.assertEqual(first, second)
        # The time stamps come from SOURCE_DATE_EPOCH: another one, other bytes.
        first, second = self.build_twice("other.iso", "cd", ["--packages", self.packages],
                                         ("1700000000", "1600000000"))
        self.assertNotEqual(first, second)

    def key_dir(self, name, signed=None):
        """A directory trusting one new key; with SIGNED, also a directory of
        the test packages signed by it. (keys, packages or None)."""
        work = self.work(name)
        base = os.path.join(work, "site")
        subprocess.run([OPK, "keygen", base], check=True, capture_output=True)
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        shutil.copy(base + ".pub", keys)
        if not signed:
            return keys, None
        packages = os.path.join(work, "signed")
        os.makedirs(packages)
        for package in self.names:
            shutil.copy(os.path.join(self.packages, package), packages)
            subprocess.run([OPK, "sign", "--key", base + ".sec", os.path.join(packages, package)],
                           check=True, capture_output=True)
        return keys, packages

    def test_trusted_keys_are_placed_in_the_environment(self):
        keys, _ = self.key_dir("keys")
        backup = os.path.join(self.work("backup"), "backup")
        subprocess.run([OPK, "keygen", backup], check=True, capture_output=True)
        shutil.copy(backup + ".pub", keys)
        with open(os.path.join(keys, "notes.txt"), "wb") as handle:
            handle.write(b"not a key\n")
        with_keys = os.path.join(self.work("keyed"), "pxe")
        result = mediacache.mkmedia(["pxe", "--keys", keys, "-o", with_keys])
        self.assertNotIn(NO_KEY, result.stdout)
        members = cpio_members(os.path.join(with_keys, "initrd.img"))
        placed = {n: c for n, c in members.items() if n.startswith("etc/opk/keys/")}
        self.assertEqual(placed, {"etc/opk/keys/site.pub": ic.read_file(os.path.join(keys, "site.pub")),
                                  "etc/opk/keys/backup.pub": ic.read_file(backup + ".pub")})
        without = os.path.join(self.work("unkeyed"), "pxe")
        result = mediacache.mkmedia(["pxe", "-o", without])
        self.assertIn("mkmedia: " + NO_KEY, result.stdout)
        members = cpio_members(os.path.join(without, "initrd.img"))
        self.assertEqual([n for n in members if n.startswith("etc/opk")], [])
        self.assertEqual(members["TYPE"], b"net\n")

    def test_keys_and_signatures_are_checked_when_the_medium_is_made(self):
        """With --keys the medium is made only if every key file can be read
        and every package is signed by one of its keys: as the medium will
        judge them, before it is written."""
        keys, signed = self.key_dir("checked-keys", signed=True)
        damaged_keys = self.work("damaged-keys")
        shutil.copy(os.path.join(keys, "site.pub"), damaged_keys)
        with open(os.path.join(damaged_keys, "truncated.pub"), "wb") as handle:
            handle.write(ic.read_file(os.path.join(keys, "site.pub"))[:30])
        cases = [
            ("pxe", [], damaged_keys, "pxe", "the medium would trust no package: bad trusted key file truncated.pub"),
            ("cd", ["--packages", signed], damaged_keys, "a.iso",
             "the medium would trust no package: bad trusted key file truncated.pub: malformed public key"),
            ("cd", ["--packages", self.packages], keys, "b.iso", "bad package docs-1.0.opk: NOT TRUSTED: not signed"),
            ("staging", ["--packages", self.packages], keys, "c.img", "bad package docs-1.0.opk: NOT TRUSTED"),
            ("cd", ["--packages", signed], keys, "d.iso", None),
            ("staging", ["--packages", signed], keys, "e.img", None),
        ]
        for command, options, trusted, output, message in cases:
            with self.subTest(command=command, trusted=trusted, message=message):
                out = self.work("checked-" + output)
                result = mediacache.mkmedia([command] + options + ["--keys", trusted, "-o",
                                                                   os.path.join(out, output)], check=False)
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(os.listdir(out), [output])
                    continue
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("mkmedia: " + message, result.stderr)
                self.assertEqual(os.listdir(out), [], "neither the medium nor a part of it")

    def test_the_start_up_script_is_checked_as_the_router_will(self):
        """mkmedia staging --autorun refuses a script the router would
        refuse (its file, line and rule), and on a medium with keys one not
        signed by them; nothing of the medium is left."""
        keys, signed = self.key_dir("script-keys", signed=True)
        other = os.path.join(self.work("script-other"), "other")
        subprocess.run([OPK, "keygen", other], check=True, capture_output=True)
        scripts = self.work("scripts")

        def script(name, text, key=None):
            path = os.path.join(scripts, name)
            with open(path, "w") as handle:
                handle.write(text)
            if key:
                subprocess.run([OPK, "sign", "--key", key + ".sec", path], check=True, capture_output=True)
            return path

        good = "set hostname site7\nset iface.eth0 10.7.0.1/16\nset dhcp.eth0 10.7.0.100 10.7.0.199\n"
        site = os.path.join(os.path.dirname(keys), "site")
        cases = [
            ("a bad value", script("bad.scr", "# site 7\nset hostname site7\nset iface.eth0 10.7.0.1\n"),
             self.packages, None, "start-up script refused: %s/bad.scr:3: iface.eth0: takes ADDRESS/PREFIX" % scripts),
            ("inconsistent", script("dhcp.scr", "set iface.eth0 10.7.0.1/16\n"), self.packages, None,
             "start-up script refused: %s/dhcp.scr:" % scripts),
            ("unsigned, the medium has keys", script("unsigned.scr", good), signed, keys,
             "start-up script refused: %s/unsigned.scr: " % scripts),
            ("signed by a key the medium does not trust", script("other.scr", good, other), signed, keys,
             "start-up script refused: %s/other.scr: " % scripts),
            ("signed by the medium's key", script("site.scr", good, site), signed, keys, None),
        ]
        for what, path, packages, trusted, message in cases:
            with self.subTest(what):
                out = self.work("script-out-" + os.path.basename(path))
                target = os.path.join(out, "s.img")
                result = mediacache.mkmedia(["staging", "--packages", packages, "--autorun", path, "-o", target]
                                            + (["--keys", trusted] if trusted else []), check=False)
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(fat_file(target, "autorun.scr"), ic.read_file(path))
                    continue
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("mkmedia: " + message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertEqual(os.listdir(out), [], "neither the medium nor a part of it")

    def test_staging_names_the_vfat_cannot_hold_are_refused(self):
        cases = [("case", {"docs-1.0.opk": "docs-1.0.opk", "Docs-1.0.opk": "system-1.0.opk"},
                  "Docs-1.0.opk and docs-1.0.opk differ only in case: the staging vfat would keep one"),
                 ("colon", {"fire:wall.opk": "firewall-1.9.opk"},
                  "'fire:wall.opk' cannot be a file name on the staging vfat: it holds ':'")]
        for name, links, message in cases:
            with self.subTest(name):
                packages = self.work("names-" + name)
                for link, package in links.items():
                    os.symlink(os.path.join(self.packages, package), os.path.join(packages, link))
                out = self.work("names-out-" + name)
                result = mediacache.mkmedia(["staging", "--packages", packages, "-o",
                                             os.path.join(out, "s.img")], check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("mkmedia: " + message, result.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_a_signal_leaves_no_temporary_file(self):
        packages = self.work("signal-packages")
        source = self.work("signal-source")
        with open(os.path.join(source, "PKGINFO"), "w") as handle:
            handle.write("name: big\nversion: 1\n")
        with open(os.path.join(source, "data"), "wb") as handle:
            handle.write(os.urandom(200 * MiB))
        subprocess.run([OPK, "build", source, os.path.join(packages, "big-1.opk")], check=True)
        shutil.rmtree(source)
        for signal_number, name in ((15, "SIGTERM"), (1, "SIGHUP"), (2, "SIGINT")):
            with self.subTest(name):
                out = self.work("signal-out-%d" % signal_number)
                process = subprocess.Popen(
                    [mediacache.MKMEDIA, "staging", "--packages", packages, "-o", os.path.join(out, "s.img")],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=dict(os.environ, BUILD_DIR=ic.BUILD_DIR))
                for line in process.stdout:
                    if "formatting" in line:
                        break
                process.send_signal(signal_number)
                _, errors = process.communicate(timeout=120)
                self.assertEqual(process.returncode, 128 + signal_number, errors)
                self.assertIn("mkmedia: stopped by %s; nothing written is left" % name, errors)
                self.assertEqual(os.listdir(out), [], "temporary files left")

    def test_install_cd_holds_the_packages_and_boots_both_ways(self):
        iso = os.path.join(self.work("cd"), "install.iso")
        mediacache.mkmedia(["cd", "--packages", self.packages, "-o", iso])
        files = iso_files(iso)
        for name in self.names:
            self.assertEqual(files["/" + name], os.path.getsize(os.path.join(self.packages, name)))
        config = iso_file(iso, "/isolinux/isolinux.cfg",
                          os.path.join(self.work("cd-config"), "isolinux.cfg")).decode()
        self.assertIn("APPEND console=tty0 console=ttyS0,115200 ", config)
        self.assertIn(" quorvale.type=cdrom\n", config)
        report = subprocess.run(["xorriso", "-indev", iso, "-report_el_torito", "plain"],
                                capture_output=True, text=True, check=True).stdout
        self.assertRegex(report, r"El Torito boot img :\s+1\s+BIOS\s+y\s+none")
        sector0 = ic.read_sector0(iso)
        self.assertEqual(sector0[510:], b"\x55\xaa", "an MBR for USB sticks")
        self.assertEqual(ic.read_file(iso)[32769:32774], b"CD001")
        # Near what it holds: no padding to a fixed size.
        self.assertLess(os.path.getsize(iso), sum(files.values()) + 2 * MiB)

    def test_staging_image_holds_the_staging_files(self):
        script = os.path.join(self.work("staging-input"), "autorun.scr")
        with open(script, "wb") as handle:
            handle.write(b"# first start\nset hostname site7\n")
        cases = [("plain", [], False, b""), ("chosen", ["--choose", "--autorun", script], True,
                                             b"# first start\nset hostname site7\n")]
        boot_code = ic.boot_code_block()
        for name, options, choose, expected_script in cases:
            with self.subTest(name):
                image = os.path.join(self.work("staging-" + name), "staging.img")
                mediacache.mkmedia(["staging", "--packages", self.packages] + options +
                                   ["-o", image])
                names = fat_names(image)
                for package in self.names:
                    self.assertIn(package, names)
                self.assertEqual("CHOOSE" in names, choose)
                self.assertEqual(fat_file(image, "mbr"),
                                 boot_code + bytes(510 - len(boot_code)) + b"\x55\xaa")
                self.assertEqual(fat_file(image, "autorun.scr"), expected_script)
                config = fat_file(image, "syslinux.cfg").decode()
                self.assertIn(" quorvale.arg=-hdd-install\n", config)
                # The volume starts at sector 0, with syslinux's boot code in it.
                sector0 = ic.read_sector0(image)
                self.assertEqual(sector0[510:], b"\x55\xaa")
                self.assertIn(b"SYSLINUX", ic.read_file(image)[:4096])
                # Sectors 1 to 62 are reserved, so the copy that the installer
                # writes there before erasing the disk harms no file.
                self.assertGreaterEqual(struct.unpack_from("<H", sector0, 14)[0], 63)
                with open(image, "r+b") as handle:
                    handle.seek(512)
                    handle.write(os.urandom(62 * 512))
                self.assertEqual(fat_names(image), names)
                self.assertEqual(fat_file(image, "autorun.scr"), expected_script)
                held = sum(os.path.getsize(os.path.join(self.packages, p)) for p in self.names)
                self.assertLess(os.path.getsize(image), held + 40 * MiB)


def broadcasts(pcap, port):
    """UDP datagrams to PORT at the broadcast address in a pcap capture."""
    data = ic.read_file(pcap) if os.path.exists(pcap) else b""
    found, at = [], 24
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        header = (frame[14] & 0x0F) * 4
        if frame[30:34] == b"\xff\xff\xff\xff" and \
                struct.unpack_from(">H", frame, 14 + header + 2)[0] == port:
            found.append(frame)
    return found


class MediaBootTest(ic.MachineRuns):
    """Machines whose firmware boots the media, side by side."""

    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.packages = vm.test_packages(ic.BUILD_DIR)
        cls.iso = mediacache.install_cd(cls.packages)
        cls.pxe = mediacache.pxe_tree()
        cls.boot_code = ic.boot_code_block()

    @classmethod
    def scenario_usb_stick_installation(cls):
        img = vm.blank_disk(cls.path("usb.img"), 64 * MiB)
        with vm.Machine(cls.env, disk=img, stick=cls.iso, boot="stick",
                        usb_controller="qemu-xhci") as m:
            m.expect("install locally", timeout=TIMEOUT)
            m.expect("(depends on", timeout=60)
            m.send("i")
            m.expect("configuration?  [y/n]:", timeout=60)
            m.send("n")
            m.expect("Continue? [y/n]:", timeout=60)
            m.send("y")
            m.expect("Press ENTER to reboot", timeout=TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"img": img, "output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_usb_stick_alone(cls):
        with vm.Machine(cls.env, stick=cls.iso, boot="stick", usb_controller="usb-ehci") as m:
            m.expect("Press ENTER to reboot", timeout=TIMEOUT)
            m.send("\r")
            code = m.wait(120)
            return {"output": m.raw_output.decode("latin-1"), "code": code}

    @classmethod
    def scenario_pxe_boot(cls):
        dump = cls.path("pxe.pcap")
        img = vm.blank_disk(cls.path("pxe.img"), 64 * MiB)
        with vm.Machine(cls.env, disk=img, boot="network", tftp=cls.pxe, net_dump=dump) as m:
            m.expect("Waiting for drivers...", timeout=TIMEOUT)
            deadline = time.monotonic() + 120
            while not broadcasts(dump, INSTALLER_PORT) and time.monotonic() < deadline:
                time.sleep(1)
            m.kill()
            return {"output": m.raw_output.decode("latin-1"),
                    "broadcasts": broadcasts(dump, INSTALLER_PORT)}

    def test_the_installation_cd_on_a_usb_stick_installs_and_the_disk_boots(self):
        run = self.run_of("usb_stick_installation")
        output = run["output"]
        self.assertIn("Booting from Hard Disk", output, "the firmware booted the stick")
        self.assertIn("Welcome to Quorvale Router Software installation", output)
        # The internal disk is the target; the packages came from the stick.
        self.assertIn("Found harddrive as SATA 1\r\n", output)
        tail = ic.plain(output[output.index("Continue? [y/n]:y"):])
        self.assertIn("\nSoftware installed.\nPress ENTER to reboot\n", tail)
        self.assertEqual(run["code"], 0)
        ic.check_installed_disk(self, run["img"], ["system"], marker=True,
                                boot_code=self.boot_code)
        ic.check_boots(self, run["img"])

    def test_the_boot_stick_is_never_the_target_disk(self):
        run = self.run_of("usb_stick_alone")
        lines = ic.lines_between(run["output"], "Loading drivers", "Rebooting...")
        ic.assert_lines(self, lines, ["Loading drivers"] + ic.missing_module_lines(self.env) + [
            "", ic.dots("Looking for harddrives..."), "", "FATAL ERROR: no harddrives found",
            "Press ENTER to reboot", "", "Rebooting..."])
        self.assertEqual(run["code"], 0)

    def test_the_pxe_tree_boots_into_the_network_mode(self):
        run = self.run_of("pxe_boot")
        output = run["output"]
        self.assertIn("PXELINUX", output)
        lines = ic.lines_between(output, "Welcome to Quorvale", "Waiting for drivers...")
        self.assertEqual(lines, ["Welcome to Quorvale Router Software remote installation",
                                 "Press Ctrl-Alt-Delete to abort", "",
                                 "mac-address: " + DEFAULT_MAC, "", "Waiting for drivers..."])
        self.assertTrue(run["broadcasts"], "the driver request went out as a broadcast")
        self.assertEqual(run["broadcasts"][0][6:12].hex(":"), DEFAULT_MAC)


if __name__ == "__main__":
    unittest.main()
