"""The router system's own programs, scripts and package set, checked on the
host: router-config against a store, defaults and services of its own, the conversion of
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
ROUTER_CONFIG_BIN = os.path.join(ic.BUILD_DIR, "router-config")
OPK = os.path.join(ic.BUILD_DIR, "opk")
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


SSH_KEY = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"
           " op@desk")


class RouterConfigTest(unittest.TestCase):
    """The program against a store, defaults and services of its own, in a
    UTS namespace of its own (it sets the hostname)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        top = self.dir.name
        self.store = os.path.join(top, "store")
        self.defaults = os.path.join(top, "defaults")
        self.services = os.path.join(top, "start.d")
        self.keys = os.path.join(top, "keys")
        self.log = os.path.join(top, "restarted")
        for key, value in [("hostname", "quorvale"), ("iface.eth0", "192.168.1.1/24"),
                           ("iface.eth1", "dhcp"), ("zone.eth0", "lan"), ("zone.eth1", "wan"),
                           ("dhcp.eth0", "192.168.1.100 192.168.1.199")]:
            write(os.path.join(self.defaults, key), value + "\n")
        # Each service notes its restarts; the firewall's check refuses a rule naming "bogus".
        for name in ["20-network", "30-firewall", "40-dhcp", "50-ssh", "60-time"]:
            write(os.path.join(self.services, name),
                  '#!/bin/sh\nif [ "$1" = check ]; then\n'
                  '  if grep -q bogus "$2"; then echo "Error: syntax error, bogus" >&2; exit 1; fi\n'
                  '  exit 0\nfi\necho "%s $1" >> "%s"\n' % (name[3:], self.log), 0o755)
        self.env = dict(os.environ, ROUTER_STORE=self.store, ROUTER_DEFAULTS=self.defaults,
                        ROUTER_SERVICES=self.services, ROUTER_KEYS=self.keys)

    def tearDown(self):
        self.dir.cleanup()

    def config(self, *args, shell=None):
        command = [ROUTER_CONFIG_BIN] + list(args)
        if shell:
            command = ["sh", "-c", shell.replace("RC", ROUTER_CONFIG_BIN)]
        done = subprocess.run(["unshare", "--uts", "--"] + command, env=self.env,
                              capture_output=True, text=True, cwd=self.dir.name)
        return done.returncode, done.stdout, done.stderr

    def restarted(self):
        if not os.path.exists(self.log):
            return []
        lines = read(self.log).splitlines()
        os.unlink(self.log)
        return [line.split()[0] for line in lines]

    def store_files(self):
        found = {}
        for root, _, files in os.walk(self.store):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, self.store)] = handle.read()
        return found

    def test_get_set_unset_restart_what_the_key_names(self):
        self.assertEqual(self.config("get", "hostname"), (0, "quorvale\n", ""))
        # The hostname is set by the program itself, then the DHCP server restarted.
        status, out, err = self.config(shell="RC set hostname edge-7 && hostname")
        self.assertEqual((status, out, err), (0, "edge-7\n", ""))
        self.assertEqual(read(os.path.join(self.store, "hostname")), "edge-7\n")
        self.assertEqual(self.restarted(), ["dhcp"])
        self.assertEqual(self.config("set", "dns", "10.0.0.53", "10.0.1.53")[0], 0)
        self.assertEqual(self.config("get", "dns")[1], "10.0.0.53 10.0.1.53\n")
        self.assertEqual(self.restarted(), ["network", "dhcp"])
        self.assertEqual(self.config("set", "iface.eth1", "10.9.0.2/30")[0], 0)
        self.assertEqual(self.restarted(), ["network", "firewall", "dhcp"])
        self.assertEqual(self.config("unset", "hostname")[0], 0)
        self.assertEqual(self.config("get", "hostname"), (0, "quorvale\n", ""))
        self.assertEqual(read(os.path.join(self.defaults, "hostname")), "quorvale\n")
        self.assertEqual(sorted(os.listdir(self.store)), ["dns", "iface.eth1"])

    def test_refusals_name_the_key_and_rule_and_change_nothing(self):
        self.config("set", "gateway", "192.168.1.254")
        before = self.store_files()
        self.restarted()
        cases = [
            (("set", "iface.eth0", "999.1.1.1/24"), 1, "iface.eth0: takes ADDRESS/PREFIX"),
            (("set", "iface.eth0", ""), 1, "iface.eth0: the value cannot be empty"),
            (("set", "gateway", "999.9.9.9"), 1, "gateway: '999.9.9.9' is not an IPv4 address"),
            (("set", "hostname", "my", "router"), 1, "hostname: a host name holds only"),
            (("set", "hostname", "edge\n7"), 1, "hostname: holds a line end"),
            (("set", "dhcp.eth0", "abc", "def"), 1, "dhcp.eth0: 'abc' is not an IPv4 address"),
            (("set", "dhcp.eth0", "10.0.0.1", "10.0.0.9"), 1,
             "dhcp.eth0: 10.0.0.1 is outside the hosts of iface.eth0 (192.168.1.0/24)"),
            (("set", "hostnmae", "x"), 1, "hostnmae: unknown key"),
            (("set", "dns", "1.1.1.1\nnotify_file=/bin/sh"), 1, "dns: holds a line end"),
            # The LAN moved while its DHCP range stays in the old subnet.
            (("set", "iface.eth0", "10.0.0.1/24"), 1,
             "dhcp.eth0: 192.168.1.100 is outside the hosts of iface.eth0 (10.0.0.0/24)"),
            (("set", "forward.web", "tcp", "80", "10.5.5.5"), 1,
             "forward.web: 10.5.5.5 is not a host of a LAN interface's subnet"),
            (("set", "firewall.rules", "add rule inet router input bogus"), 1,
             "firewall.rules: refused by %s/30-firewall check: Error: syntax error, bogus" % self.services),
            (("set", "../escape", "x"), 2, "bad key"),
            (("set", "ssh/key", "x"), 2, "bad key"),
            (("unset", ".hidden"), 2, "bad key"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                status, _, err = self.config(*args)
                self.assertEqual(status, code, err)
                self.assertIn(message, err)
        self.assertEqual(self.store_files(), before)
        self.assertEqual(self.restarted(), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "escape")))

    def test_lan_move_by_turning_dhcp_off_first_or_in_one_script(self):
        steps = [("dhcp.eth0", "off"), ("iface.eth0", "10.0.0.1/24"),
                 ("dhcp.eth0", "10.0.0.100 10.0.0.150")]
        for key, value in steps:
            self.assertEqual(self.config("set", key, *value.split())[:2], (0, ""))
        write(os.path.join(self.dir.name, "move.scr"),
              "set iface.eth0 172.16.0.1/16\nset dhcp.eth0 172.16.1.1 172.16.1.99\n")
        status, out, _ = self.config("import", "move.scr")
        self.assertEqual(status, 0)
        self.assertIn("move.scr applied, 2 settings (not signed: this router trusts no key)", out)
        self.assertEqual(self.config("get", "dhcp.eth0")[1], "172.16.1.1 172.16.1.99\n")
        status, out, _ = self.config(shell="printf 'set iface.eth0 10.1.0.1/24\\nset dhcp.eth0 10.1.0.5 10.1.0.9\\n'"
                                           " | RC import -")
        self.assertEqual((status, out), (0, "standard input applied, 2 settings"
                                            " (not signed: this router trusts no key)\n"))
        self.assertEqual(self.config("get", "iface.eth0")[1], "10.1.0.1/24\n")

    def test_usage(self):
        for args in [(), ("get",), ("set", "hostname"), ("unset",), ("show", "x"), ("frob",)]:
            with self.subTest(args=args):
                status, _, err = self.config(*args)
                self.assertEqual(status, 2)
                self.assertIn("usage: router-config", err)
        status, out, _ = self.config("help")
        self.assertEqual(status, 0)
        self.assertIn("forward.NAME", out)
        self.assertIn("'PROTO WANPORT HOST [PORT]'", out)

    def test_an_old_store_reads_the_same_and_check_reports_it(self):
        # Written by the router before the checks: kept, shown, reported.
        write(os.path.join(self.store, "dns"), "1.1.1.1\n")
        write(os.path.join(self.store, "gateway"), "999.9.9.9\n")
        write(os.path.join(self.store, "hostnmae"), "x\n")
        write(os.path.join(self.store, "firewall.rules"),
              "add rule inet router input tcp dport 8080 accept\n"
              "add rule inet router input tcp dport 8443 accept\n")
        os.makedirs(os.path.join(self.store, "ssh"))
        self.assertEqual(self.config("show"), (0, (
            "dhcp.eth0: 192.168.1.100 192.168.1.199\n"
            "dns: 1.1.1.1\n"
            "firewall.rules: add rule inet router input tcp dport 8080 accept\n"
            "    add rule inet router input tcp dport 8443 accept\n"
            "gateway: 999.9.9.9\n"
            "hostname: quorvale\n"
            "hostnmae: x\n"
            "iface.eth0: 192.168.1.1/24\n"
            "iface.eth1: dhcp\n"
            "zone.eth0: lan\n"
            "zone.eth1: wan\n"), ""))
        self.assertEqual(self.config("keys", "iface."), (0, "iface.eth0\niface.eth1\n", ""))
        self.assertEqual(self.config("check"), (1, "gateway: '999.9.9.9' is not an IPv4 address\n"
                                                   "hostnmae: unknown key\n", ""))
        # A stored value the checks refuse blocks no other change, and an unknown key can go.
        self.assertEqual(self.config("set", "dns", "9.9.9.9")[0], 0)
        self.assertEqual(self.config("unset", "hostnmae")[0], 0)
        self.assertEqual(self.config("set", "gateway", "192.168.1.254")[0], 0)
        self.assertEqual(self.config("check"), (0, "", ""))

    def test_export_import_gives_the_same_show(self):
        for args in [("set", "hostname", "site7"), ("set", "forward.cam", "udp", "5000", "192.168.1.20", "554"),
                     ("set", "authorized_keys", SSH_KEY), ("set", "firewall.rules",
                      "add rule inet router input tcp dport 8080 accept\nadd rule inet router input tcp dport 8443 accept"),
                     ("set", "ntp", "pool.ntp.org 192.0.2.123")]:
            self.assertEqual(self.config(*args)[0], 0, args)
        os.makedirs(os.path.join(self.store, "ssh"), mode=0o700)
        write(os.path.join(self.store, "ssh", "dropbear_ed25519_host_key"), "\x00\x01secret\xff", 0o600)
        status, plain, _ = self.config("export")
        self.assertEqual(status, 0)
        self.assertNotIn("binary", plain)
        self.assertIn("add firewall.rules add rule inet router input tcp dport 8443 accept\n", plain)
        self.assertEqual(self.config("export", "--host-key", "backup.scr")[0], 0)
        backup = os.path.join(self.dir.name, "backup.scr")
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        shown = self.config("show")
        self.env["ROUTER_STORE"] = os.path.join(self.dir.name, "fresh")
        self.restarted()
        status, out, err = self.config("import", "backup.scr")
        self.assertEqual(status, 0, err)
        self.assertIn("applied, 6 settings", out)
        self.assertEqual(self.config("show"), shown)
        key = os.path.join(self.dir.name, "fresh", "ssh", "dropbear_ed25519_host_key")
        self.assertEqual(read(key), "\x00\x01secret\xff")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertEqual(self.restarted(), ["firewall", "dhcp", "ssh", "time"])

    def test_import_is_all_or_nothing_and_signed_when_keys_are_trusted(self):
        top = self.dir.name
        subprocess.run([OPK, "keygen", os.path.join(top, "site")], check=True, capture_output=True)
        subprocess.run([OPK, "keygen", os.path.join(top, "other")], check=True, capture_output=True)
        os.makedirs(self.keys)
        os.rename(os.path.join(top, "site.pub"), os.path.join(self.keys, "site.pub"))
        write(os.path.join(top, "bad.scr"), "set hostname site7\nset gateway 10.1.1\n")
        status, _, err = self.config("import", "--unsigned", "bad.scr")
        self.assertEqual(status, 1)
        self.assertIn("bad.scr:2: gateway: '10.1.1' is not an IPv4 address", err)
        self.assertFalse(os.path.exists(self.store))
        script = "# site 7\nset hostname site7\n"
        for name, signer in [("unsigned.scr", None), ("other.scr", "other"), ("site.scr", "site")]:
            write(os.path.join(top, name), script)
            if signer:
                subprocess.run([OPK, "sign", "--key", os.path.join(top, signer + ".sec"), os.path.join(top, name)],
                               check=True, capture_output=True)
        status, _, err = self.config("import", "unsigned.scr")
        self.assertEqual(status, 1)
        self.assertIn("unsigned.scr: not signed (a signature by a trusted key is required)", err)
        status, _, err = self.config("import", "other.scr")
        self.assertEqual(status, 1)
        self.assertIn("not signed by a trusted key", err)
        self.assertFalse(os.path.exists(self.store))
        status, out, _ = self.config("import", "site.scr")
        self.assertEqual(status, 0)
        self.assertIn("site.scr applied, 1 setting (signed by a trusted key)", out)
        self.assertEqual(self.config("unset", "hostname")[0], 0)
        status, out, _ = self.config("import", "--unsigned", "unsigned.scr")
        self.assertEqual(status, 0)
        self.assertIn("imported with --unsigned", out)
        # A changed byte breaks the signature; opk and router-config verify say so.
        write(os.path.join(top, "site.scr"), read(os.path.join(top, "site.scr")).replace("site7", "site8"))
        done = subprocess.run([OPK, "verify", "--keys", self.keys, os.path.join(top, "site.scr")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("bad signature by key", done.stdout)
        status, out, _ = self.config("verify", "--keys", self.keys, "site.scr", "other.scr", "bad.scr")
        self.assertEqual(status, 1)
        self.assertEqual([line.split(": ")[0] for line in out.splitlines()],
                         ["site.scr", "other.scr", "bad.scr", "bad.scr:2"])

    def test_first_start_applies_each_script_once_and_never_fails(self):
        root = os.path.join(self.dir.name, "root")
        for key in os.listdir(self.defaults):
            write(os.path.join(root, "etc", "router", "defaults", key), read(os.path.join(self.defaults, key)))
        write(os.path.join(root, "CDINSTALL"), "")
        write(os.path.join(root, "autorun.scr"), "set hostname site7\nset dns 192.0.2.53\n")
        write(os.path.join(root, "10-lan.scr"), "set dhcp.eth0 off\nset iface.eth0 10.7.0.1/16\n")
        write(os.path.join(root, "20-bad.scr"), "set hostname other\nset ntp 300.1.1.1\n")
        write(os.path.join(root, "30-name.scr"), "set hostname site7b\n")
        status, out, err = self.config("first-start", "--root", root)
        self.assertEqual((status, err), (0, ""))
        lines = ["first start: /autorun.scr applied, 2 settings (not signed: this router trusts no key)",
                 "first start: /10-lan.scr applied, 2 settings (not signed: this router trusts no key)",
                 "first start: /20-bad.scr refused: /20-bad.scr:2: ntp: '300.1.1.1' is neither an IPv4 address"
                 " nor a host name: the last label of a host name cannot be all digits",
                 "first start: /30-name.scr applied, 1 setting (not signed: this router trusts no key)"]
        self.assertEqual(out.splitlines(), lines)
        self.assertEqual(read(os.path.join(root, "var", "log", "first-start.log")).splitlines(), lines)
        self.assertEqual(sorted(os.listdir(root)), ["etc", "orba", "var"])
        self.assertEqual(sorted(os.listdir(os.path.join(root, "var", "lib", "first-start"))),
                         ["10-lan.scr", "20-bad.scr", "30-name.scr", "autorun.scr"])
        self.env.update(ROUTER_STORE=os.path.join(root, "orba", "store"),
                        ROUTER_DEFAULTS=os.path.join(root, "etc", "router", "defaults"))
        self.assertEqual(self.config("get", "hostname")[1], "site7b\n")
        self.assertEqual(self.config("get", "iface.eth0")[1], "10.7.0.1/16\n")
        # Nothing left to apply: silent, and still exit 0.
        self.assertEqual(self.config("first-start", "--root", root), (0, "", ""))
        self.assertEqual(self.restarted(), [])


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
