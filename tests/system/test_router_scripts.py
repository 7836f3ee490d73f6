"""The router system's own scripts and package set, checked on the host:
router-config against a store and defaults of its own, the conversion of
the installer's lilo.conf into extlinux.conf for both disk layouts, and the
built packages (dependencies, programs with every library they load)."""

import os
import stat
import subprocess
import tarfile
import tempfile
import unittest

import installcheck as ic
import routerlab as rl

SYSTEM_TREE = os.path.join(ic.SOURCE_DIR, "router", "tree", "system")
ROUTER_CONFIG = os.path.join(SYSTEM_TREE, "sbin", "router-config")
LILO2EXTLINUX = os.path.join(SYSTEM_TREE, "usr", "lib", "router", "lilo2extlinux")
BUSYBOX = "/bin/busybox"  # Debian's busybox-static, the router's own shell


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path) as handle:
        return handle.read()


class RouterConfigTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        top = self.dir.name
        self.store = os.path.join(top, "store")
        self.defaults = os.path.join(top, "defaults")
        self.applied = os.path.join(top, "applied")
        write(os.path.join(self.defaults, "hostname"), "quorvale\n")
        write(os.path.join(self.defaults, "iface.eth0"), "192.168.1.1/24\n")
        write(os.path.join(self.defaults, "dhcp.eth0"), "192.168.1.100 192.168.1.199\n")
        # The hook that puts a change into effect; here it notes the key.
        write(os.path.join(top, "apply"), '#!/bin/sh\necho "$1" >> "%s"\n' % self.applied, 0o755)
        self.env = dict(os.environ, ROUTER_STORE=self.store, ROUTER_DEFAULTS=self.defaults,
                        ROUTER_APPLY=os.path.join(top, "apply"))

    def tearDown(self):
        self.dir.cleanup()

    def config(self, *args):
        done = subprocess.run([BUSYBOX, "sh", ROUTER_CONFIG] + list(args), env=self.env,
                              capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr

    def applied_keys(self):
        return read(self.applied).split() if os.path.exists(self.applied) else []

    def test_get_set_unset(self):
        self.assertEqual(self.config("get", "hostname"), (0, "quorvale\n", ""))
        self.assertEqual(self.config("set", "hostname", "edge-7")[0], 0)
        self.assertEqual(read(os.path.join(self.store, "hostname")), "edge-7\n")
        self.assertEqual(self.config("get", "hostname"), (0, "edge-7\n", ""))
        # The default itself is never changed.
        self.assertEqual(read(os.path.join(self.defaults, "hostname")), "quorvale\n")
        self.assertEqual(self.config("unset", "hostname")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.store, "hostname")))
        self.assertEqual(self.config("get", "hostname"), (0, "quorvale\n", ""))
        self.assertEqual(self.applied_keys(), ["hostname", "hostname"])

    def test_set_joins_words_and_leaves_no_temporary_file(self):
        self.assertEqual(self.config("set", "dns", "10.0.0.53", "10.0.1.53")[0], 0)
        self.assertEqual(self.config("get", "dns")[1], "10.0.0.53 10.0.1.53\n")
        self.assertEqual(sorted(os.listdir(self.store)), ["dns"])
        self.assertEqual(self.applied_keys(), ["dns"])

    def test_missing_key_fails(self):
        status, out, err = self.config("get", "gateway")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("gateway has no value", err)

    def test_bad_keys_are_refused_and_nothing_written(self):
        for key in ["../escape", "ssh/key", ".hidden", "Upper", "", "a b"]:
            with self.subTest(key=key):
                status, _, err = self.config("set", key, "x")
                self.assertEqual(status, 2)
                self.assertIn("bad key", err)
        self.assertFalse(os.path.exists(self.store))
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "escape")))
        self.assertEqual(self.applied_keys(), [])

    def test_wrong_argument_counts_give_usage(self):
        for args in [(), ("get",), ("set", "hostname"), ("unset",), ("show", "x"), ("frob",)]:
            with self.subTest(args=args):
                status, _, err = self.config(*args)
                self.assertEqual(status, 2)
                self.assertIn("usage: router-config", err)

    def test_show_and_keys(self):
        self.config("set", "iface.eth1", "dhcp")
        self.config("set", "iface.eth0", "10.1.2.3/16")
        write(os.path.join(self.store, "firewall.rules"),
              "add rule inet router input tcp dport 8080 accept\n"
              "add rule inet router input tcp dport 8443 accept\n")
        os.makedirs(os.path.join(self.store, "ssh"))  # not a key
        self.assertEqual(self.config("show"), (0, (
            "dhcp.eth0: 192.168.1.100 192.168.1.199\n"
            "firewall.rules: add rule inet router input tcp dport 8080 accept\n"
            "    add rule inet router input tcp dport 8443 accept\n"
            "hostname: quorvale\n"
            "iface.eth0: 10.1.2.3/16\n"
            "iface.eth1: dhcp\n"), ""))
        self.assertEqual(self.config("keys", "iface."), (0, "iface.eth0\niface.eth1\n", ""))
        self.assertEqual(self.config("keys")[1].split(),
                         ["dhcp.eth0", "firewall.rules", "hostname", "iface.eth0", "iface.eth1"])


class Lilo2ExtlinuxTest(unittest.TestCase):
    """What the post-install script makes of the installer's lilo.conf."""

    def convert(self, lilo_conf, with_initrd=True):
        with tempfile.TemporaryDirectory() as root:
            write(os.path.join(root, "etc", "lilo.conf"), lilo_conf)
            os.makedirs(os.path.join(root, "boot"))
            if with_initrd:
                write(os.path.join(root, "boot", "initrd.img"), "")
            done = subprocess.run([BUSYBOX, "sh", LILO2EXTLINUX, "/etc/lilo.conf"],
                                  env=dict(os.environ, ROUTER_ROOT=root),
                                  capture_output=True, text=True)
            conf = os.path.join(root, "boot", "extlinux.conf")
            return done, read(conf) if os.path.exists(conf) else None

    def expected(self, root, initrd=True, mode="ro"):
        return ("# Made from /etc/lilo.conf at installation.\nSERIAL 0 115200\nPROMPT 0\n"
                "TIMEOUT 1\nDEFAULT System\nLABEL System\n  KERNEL vmlinuz\n"
                + ("  INITRD initrd.img\n" if initrd else "")
                + "  APPEND root=%s %s console=tty0 console=ttyS0,115200 quiet no_timer_check\n" % (root, mode))

    def test_both_layouts(self):
        for boot_partition, root in [(False, "/dev/sda1"), (True, "/dev/sda2")]:
            with self.subTest(boot_partition=boot_partition):
                done, conf = self.convert(ic.expected_lilo_conf(boot_partition).decode())
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, "/dev/sda1 /boot\n", ""))
                self.assertEqual(conf, self.expected(root))

    def test_without_initrd_or_read_only(self):
        text = ic.expected_lilo_conf(False).decode().replace("  read-only\n", "")
        done, conf = self.convert(text, with_initrd=False)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(conf, self.expected("/dev/sda1", initrd=False, mode="rw"))

    def test_only_the_first_image_is_booted(self):
        text = (ic.expected_lilo_conf(True).decode()
                + "image=/boot/old\n  label=Old\n  root=/dev/sda9\n")
        done, conf = self.convert(text)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(conf, self.expected("/dev/sda2"))

    def test_missing_settings_are_refused(self):
        full = ic.expected_lilo_conf(False).decode()
        for line, name in [("boot=/dev/sda1\n", "boot"), ("image=/boot/vmlinuz\n", "image"),
                           ("  label=System\n", "label"), ("  root=/dev/sda1\n", "root")]:
            with self.subTest(missing=name):
                done, conf = self.convert(full.replace(line, ""))
                self.assertEqual(done.returncode, 1)
                self.assertIn("names no %s=" % name, done.stderr)
                self.assertIsNone(conf)


# What each package needs, so that the menu pulls it in.
DEPENDS = {"system": [], "netbase": ["system"], "dhcp": ["system", "netbase"],
           "firewall": ["system", "netbase"], "ssh": ["system", "netbase"],
           "time": ["system", "netbase"], "webui": ["system", "netbase"]}


class PackageSetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = rl.router_packages()
        cls.members = {}
        cls.infos = {}
        cls.work = tempfile.TemporaryDirectory()
        for name in sorted(os.listdir(cls.dir)):
            with tarfile.open(os.path.join(cls.dir, name)) as archive:
                members = archive.getmembers()
                info = dict(line.split(":", 1) for line in archive.extractfile("PKGINFO")
                            .read().decode().splitlines() if ":" in line)
                package = info["name"].strip()
                cls.infos[package] = {k.strip(): v.strip() for k, v in info.items()}
                cls.members[package] = {m.name.lstrip("./"): m for m in members}
                archive.extractall(os.path.join(cls.work.name, package))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def path(self, package, name):
        return os.path.join(self.work.name, package, name)

    def test_names_and_dependencies(self):
        self.assertEqual(sorted(self.infos), sorted(DEPENDS))
        for package, needs in DEPENDS.items():
            with self.subTest(package=package):
                self.assertEqual(self.infos[package].get("depends", "").split(), needs)

    def test_system_carries_what_the_installer_runs(self):
        members = self.members["system"]
        for name in ["bin/bash", "sbin/fsck", "etc/rc.d/rc.postinstall", "sbin/extlinux",
                     "boot/vmlinuz", "boot/initrd.img", "sbin/init", "sbin/router-config"]:
            with self.subTest(name=name):
                self.assertIn(name, members)
        self.assertTrue(members["etc/rc.d/rc.postinstall"].mode & stat.S_IXUSR)
        self.assertEqual(members["etc/shadow"].mode & 0o777, 0o600)
        # The store belongs to the installation, never to a package.
        for package, names in self.members.items():
            self.assertFalse([n for n in names if n.startswith("orba/")], package)

    def resolve(self, package, name):
        """Follows symbolic links inside PACKAGE and system; the real member name."""
        for _ in range(10):
            for owner in (package, "system"):
                member = self.members[owner].get(name)
                if member is not None and member.issym():
                    target = member.linkname
                    name = os.path.normpath(target.lstrip("/") if target.startswith("/")
                                            else os.path.join(os.path.dirname(name), target))
                    break
                if member is not None:
                    return owner, name
            else:
                return None, name
        return None, name

    def test_programs_find_their_libraries(self):
        """Every ELF program's loader and libraries are in its own package or
        in system, which every other package depends on."""
        checked = set()
        for package, members in self.members.items():
            for name, member in members.items():
                if not member.isfile():
                    continue
                path = self.path(package, name)
                with open(path, "rb") as handle:
                    if handle.read(4) != b"\x7fELF":
                        continue
                out = subprocess.run(["readelf", "-d", "-l", path], capture_output=True,
                                     text=True).stdout
                for line in out.splitlines():
                    needed = None
                    if "Requesting program interpreter:" in line:
                        needed = line.split(":", 1)[1].strip(" ]").lstrip("/")
                    elif "(NEEDED)" in line:
                        needed = ("lib/x86_64-linux-gnu/"
                                  + line.split("[", 1)[1].rstrip("]"))
                    if needed is None:
                        continue
                    owner, _ = self.resolve(package, needed)
                    if owner is None:
                        # A library may live under usr/lib as well.
                        owner, _ = self.resolve(package, "usr/" + needed)
                    with self.subTest(program="%s:%s" % (package, name), needs=needed):
                        self.assertIsNotNone(owner)
                if "(NEEDED)" in out:
                    checked.add(name)
        # busybox, bash and fsck are static; these are not.
        self.assertLessEqual({"sbin/extlinux", "usr/sbin/nft", "usr/sbin/dropbear",
                              "usr/bin/dropbearkey", "usr/sbin/dnsmasq", "usr/sbin/chronyd",
                              "usr/bin/chronyc"}, checked)


if __name__ == "__main__":
    unittest.main()
