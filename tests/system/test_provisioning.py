"""Routers configured by their installation alone, in the virtual machine.

A fleet: one install-server with a plan and a signed script per router
(hostname, LAN address and DHCP range, an authorized ssh key), the routers
installed from the network CD at the same time on one bridge, then booted
from their disks on that bridge: each comes up with its identity, pings
the others at the addresses their scripts set, and takes an ssh login with
the key. QUORVALE_FLEET_ROUTERS sets how many (default 2, which fits two
cores; 3 is the full form).

Staging: an image made with mkmedia staging --autorun installs a router
that comes up configured; the same image whose script was replaced by one
signed by a key the medium does not trust installs a router that comes up
on its defaults and says why, on the console and in its log. The
configured router's export, imported on that fresh one, gives the same
configuration."""

import contextlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import installcheck as ic
import mediacache
import netlab
import routerlab as rl
from installcheck import vm

sys.path.insert(0, os.path.join(ic.SOURCE_DIR, "router"))
import build as router_build  # noqa: E402

MiB = 1 << 20
TIMEOUT = 1500  # seconds; several machines share few cores under emulation
MEMORY_MB = 384  # the installer holds the packages in memory
OPK = os.path.join(ic.BUILD_DIR, "opk")
ROUTERS = int(os.environ.get("QUORVALE_FLEET_ROUTERS", "2"))
HOST_ADDRESS = "10.9.0.250"  # the test's own end of the fleet's segment
FIREWALL_RULE = "add rule inet router input tcp dport 8080 accept"


def opk(*args):
    return subprocess.run([OPK, *args], check=True, capture_output=True, text=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(text)
    return path


def commands_of(script):
    """The command lines of a script (no comments, blank or signature lines)."""
    return sorted(line for line in script.splitlines() if line.strip() and not line.startswith("#"))


def mac(k):
    return "52:54:00:12:19:%02x" % k


def fleet_script(k, ssh_key):
    return ("# router %d of the fleet\n"
            "set hostname site%d\n"
            "set iface.eth0 10.9.0.%d/24\n"
            "set dhcp.eth0 10.9.0.%d 10.9.0.%d\n"
            "add authorized_keys %s\n") % (k, k, k, 100 + 20 * k, 109 + 20 * k, ssh_key)


STAGED_SCRIPT = ("# the staged router\n"
                 "set hostname staged-7\n"
                 "set dhcp.eth0 off\n"
                 "set iface.eth0 10.7.0.1/16\n"
                 "add firewall.rules %s\n" % FIREWALL_RULE)


class ProvisioningTest(ic.MachineRuns):
    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        for key in ("site", "other"):
            opk("keygen", cls.path(key))
        cls.keys = cls.path("keys")
        os.makedirs(cls.keys)
        shutil.copy(cls.path("site.pub"), cls.keys)
        # The router's packages, signed by the site's key.
        cls.packages = cls.path("packages")
        os.makedirs(cls.packages)
        source = rl.router_packages()
        cls.package_names = []
        for name in router_build.PACKAGES:
            found = [f for f in os.listdir(source) if f.startswith(name + "-") and f.endswith(".opk")]
            target = os.path.join(cls.packages, found[0])
            shutil.copy(os.path.join(source, found[0]), target)
            opk("sign", "--key", cls.path("site.sec"), target)
            cls.package_names.append(found[0])
        for name in ("id_fleet", "id_other"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet@test", "-f",
                            cls.path(name)], check=True)
        cls.ssh_key = ic.read_file(cls.path("id_fleet.pub")).decode().strip()

    # -- the fleet -----------------------------------------------------------

    @classmethod
    def fleet_plans(cls):
        """A plan per router (the signed packages and drivers, then its own
        signed script); the plan directory and {k: script text}."""
        plans = cls.path("plans")
        scripts = {}
        for k in range(1, ROUTERS + 1):
            script = write(os.path.join(plans, "site%d" % k, "autorun.scr"), fleet_script(k, cls.ssh_key))
            opk("sign", "--key", cls.path("site.sec"), script)
            scripts[k] = ic.read_file(script).decode()
            write(os.path.join(plans, mac(k).replace(":", "-") + ".plan"),
                  "# router %d\ndrivers * ../drivers.opk\n" % k
                  + "".join("file ../packages/%s\n" % n for n in cls.package_names)
                  + "file site%d/autorun.scr\n" % k)
        return plans, scripts

    @classmethod
    def scenario_fleet(cls):
        # The network CD trusts the site's key, as do the routers it installs.
        cd = cls.path("netboot.iso")
        cls.drivers = cls.path("drivers.opk")
        mediacache.mkmedia(["net", "--keys", cls.keys, "-o", cd, "--drivers", cls.drivers])
        opk("sign", "--key", cls.path("site.sec"), cls.drivers)
        plans, scripts = cls.fleet_plans()
        disks = {k: vm.blank_disk(cls.path("site%d.img" % k), 200 * MiB) for k in scripts}
        run = {"scripts": scripts}
        with netlab.Lab() as lab:
            ns = lab.namespace("fleet")
            lab.bridge(ns)
            for k in scripts:
                subprocess.run(["ip", "-n", ns, "tuntap", "add", "dev", "tap%d" % k, "mode", "tap"], check=True)
                subprocess.run(["ip", "-n", ns, "link", "set", "tap%d" % k, "master", "br0", "up"], check=True)
            server = netlab.Server(lab, ns, ["-i", "br0", "--plans", plans, "--require-signed", cls.keys,
                                             "-n", str(len(scripts))])
            server.expect(r" serving %d router plans" % len(scripts), 30)
            # Every router installs at the same time.
            with contextlib.ExitStack() as stack:
                machines = {k: stack.enter_context(vm.Machine(
                    cls.env, disk=disks[k], cdrom=cd, boot="cdrom", net=("tap%d" % k, mac(k)),
                    net_namespace=ns, memory_mb=MEMORY_MB)) for k in scripts}
                for k, m in machines.items():
                    # Nothing is typed: the server's "TERM" ends the final wait.
                    m.expect("Press ENTER to reboot", timeout=TIMEOUT)
                run["install"] = {k: (m.wait(300), ic.plain(m.raw_output.decode("latin-1")))
                                  for k, m in machines.items()}
            run["server_status"] = server.process.wait(60)
            server.output.rest(2)
            run["server"] = list(server.output.seen)
            # The routers boot from their disks on the same segment, the
            # test's end of it holding an address of its own for ssh.
            subprocess.run(["ip", "-n", ns, "addr", "add", HOST_ADDRESS + "/24", "dev", "br0"], check=True)
            with contextlib.ExitStack() as stack:
                routers = {k: stack.enter_context(rl.Router(disks[k], net=("tap", "tap%d" % k, mac(k)),
                                                            net_namespace=ns)) for k in scripts}
                for router in routers.values():
                    router.login()
                run["routers"] = {k: cls.fleet_facts(ns, k, router, scripts) for k, router in routers.items()}
                for router in routers.values():
                    router.power_off()
        return run

    @classmethod
    def fleet_facts(cls, ns, k, router, scripts):
        facts = {command: router.run(command) for command in (
            "hostname", "router-config show", "router-config export", "ip -4 -o addr show dev eth0",
            "cat /var/log/first-start.log", "ls /var/lib/first-start", "ls /autorun.scr /CDINSTALL")}
        # Until every interface is up a ping may go unanswered: a few tries.
        facts["pings"] = {j: router.run("for i in 1 2 3 4 5; do ping -c 1 -W 3 10.9.0.%d >/dev/null && break; done;"
                                        " ping -c 2 -W 3 10.9.0.%d" % (j, j), timeout=180)
                          for j in scripts if j != k}
        ssh = ["ip", "netns", "exec", ns, "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=30",
               "-o", "IdentitiesOnly=yes"]
        target = ["root@10.9.0.%d" % k, "hostname; id -u"]
        for _ in range(5):
            login = subprocess.run(ssh + ["-i", cls.path("id_fleet")] + target, capture_output=True, text=True,
                                   timeout=120)
            if login.returncode == 0:
                break
            time.sleep(5)
        facts["ssh"] = (login.returncode, login.stdout, login.stderr)
        # With another key, no login.
        facts["ssh_other_key"] = subprocess.run(ssh + ["-i", cls.path("id_other")] + target, capture_output=True,
                                                text=True, timeout=120).returncode
        return facts

    def test_each_router_of_the_fleet_comes_up_with_its_identity(self):
        run = self.run_of("fleet")
        self.assertEqual(run["server_status"], 0, "\n".join(run["server"]))
        for k, (code, console) in run["install"].items():
            with self.subTest(router=k):
                self.assertEqual(code, 0, console)
                self.assertIn("Software installed.", console)
                lines = netlab.router_lines(run["server"], bytes.fromhex(mac(k).replace(":", "")))
                self.assertTrue(any(re.search(r"plan .*/%s\.plan$" % mac(k).replace(":", "-"), line)
                                    for line in lines), lines)
                self.assertIn("file done autorun.scr %d bytes" % len(run["scripts"][k].encode()), "\n".join(lines))
        for k, facts in run["routers"].items():
            with self.subTest(router=k):
                out = {command: value[0] for command, value in facts.items() if isinstance(value, tuple)}
                self.assertEqual(out["hostname"], "site%d" % k)
                self.assertIn("inet 10.9.0.%d/24 " % k, out["ip -4 -o addr show dev eth0"])
                # What was set is exactly the script.
                self.assertEqual(commands_of(out["router-config export"]), commands_of(run["scripts"][k]))
                for line in ("hostname: site%d" % k, "iface.eth0: 10.9.0.%d/24" % k,
                             "dhcp.eth0: 10.9.0.%d 10.9.0.%d" % (100 + 20 * k, 109 + 20 * k),
                             "authorized_keys: " + self.ssh_key):
                    self.assertIn(line, out["router-config show"].splitlines())
                applied = "first start: /autorun.scr applied, 4 settings (signed by a trusted key)"
                self.assertIn(applied, out["cat /var/log/first-start.log"])
                self.assertEqual(out["ls /var/lib/first-start"].split(), ["autorun.scr"])
                self.assertNotEqual(facts["ls /autorun.scr /CDINSTALL"][1], 0, "both are gone from the root")

    def test_the_fleet_pings_over_its_segment_and_takes_the_key(self):
        run = self.run_of("fleet")
        for k, facts in run["routers"].items():
            with self.subTest(router=k):
                self.assertEqual(len(facts["pings"]), len(run["routers"]) - 1)
                for j, (text, status) in facts["pings"].items():
                    self.assertEqual(status, 0, text)
                    self.assertRegex(text, r"2 packets transmitted, 2 (packets )?received")
                status, stdout, stderr = facts["ssh"]
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stdout.split(), ["site%d" % k, "0"])
                self.assertNotEqual(facts["ssh_other_key"], 0)

    # -- staging ---------------------------------------------------------------

    @classmethod
    def staging_disk(cls, name, autorun, replacement=None):
        """A 256 MiB disk holding the staging image made of the signed
        packages, the site's keys and AUTORUN; with REPLACEMENT, the image's
        autorun.scr is replaced by that file after mkmedia checked it."""
        image = cls.path(name + ".staging")
        mediacache.mkmedia(["staging", "--packages", cls.packages, "--keys", cls.keys, "--autorun", autorun,
                            "-o", image], env={"SOURCE_DATE_EPOCH": str(int(time.time()))})
        if replacement:
            subprocess.run(["mcopy", "-o", "-i", image, replacement, "::autorun.scr"], check=True,
                           env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        img = vm.blank_disk(cls.path(name + ".img"), 256 * MiB)
        with open(image, "rb") as source, open(img, "r+b") as disk:
            for block in iter(lambda: source.read(MiB), b""):
                disk.write(block)
        os.unlink(image)
        return img

    @classmethod
    def install_staged(cls, img):
        with vm.Machine(cls.env, disk=img, boot="disk", memory_mb=MEMORY_MB) as m:
            m.expect("Software installed.", timeout=TIMEOUT)
            code = m.wait(180)
            return code, ic.plain(m.raw_output.decode("latin-1"))

    @classmethod
    def scenario_staging(cls):
        signed = write(cls.path("staged/autorun.scr"), STAGED_SCRIPT)
        opk("sign", "--key", cls.path("site.sec"), signed)
        foreign = write(cls.path("foreign/autorun.scr"), STAGED_SCRIPT)
        opk("sign", "--key", cls.path("other.sec"), foreign)
        disks = {"configured": cls.staging_disk("configured", signed),
                 "refused": cls.staging_disk("refused", signed, replacement=foreign)}
        run = {"script": ic.read_file(signed).decode(),
               "other_id": ic.read_file(cls.path("other.pub")).decode().split()[1]}
        outcomes = ic.run_parallel(*[(lambda img=img: cls.install_staged(img)) for img in disks.values()])
        run["install"] = dict(zip(disks, outcomes))
        commands = ("hostname", "router-config show", "router-config export", "ip -4 -o addr show dev eth0",
                    "nft list chain inet router input", "cat /var/log/first-start.log", "ls /var/lib/first-start")
        with rl.Router(disks["configured"], extra_args=rl.LONE_CARD) as a, \
                rl.Router(disks["refused"], extra_args=rl.LONE_CARD) as b:
            a.login()
            b.login()
            run["configured"] = {command: a.run(command) for command in commands}
            run["refused"] = {command: b.run(command) for command in commands}
            run["refused_console"] = ic.plain(b.output)
            # Backup and restore: the configured router's export, carried
            # over the consoles, imported at the fresh one's.
            backup, status = a.run("router-config export /tmp/backup.scr && cat /tmp/backup.scr")
            run["export_status"] = status
            lines = backup.splitlines()
            run["backup"] = backup
            run["import_signed_only"] = b.run("printf '%%s\\n' %s > /tmp/backup.scr && router-config import"
                                              " /tmp/backup.scr" % " ".join(shlex.quote(line) for line in lines))
            run["import"] = b.run("router-config import --unsigned /tmp/backup.scr")
            run["imported"] = {command: b.run(command) for command in commands[:5]}
            a.power_off()
            b.power_off()
        return run

    def test_a_staged_router_comes_up_configured(self):
        run = self.run_of("staging")
        code, console = run["install"]["configured"]
        self.assertEqual(code, 0, console)
        out = {command: text for command, (text, _) in run["configured"].items()}
        self.assertEqual(out["hostname"], "staged-7")
        self.assertIn("inet 10.7.0.1/16 ", out["ip -4 -o addr show dev eth0"])
        self.assertIn("tcp dport 8080 accept", out["nft list chain inet router input"])
        self.assertEqual(commands_of(out["router-config export"]), commands_of(run["script"]))
        self.assertIn("first start: /autorun.scr applied, 4 settings (signed by a trusted key)",
                      out["cat /var/log/first-start.log"])

    def test_a_script_signed_by_an_untrusted_key_leaves_the_defaults_and_says_why(self):
        run = self.run_of("staging")
        code, console = run["install"]["refused"]
        self.assertEqual(code, 0, console)
        out = {command: text for command, (text, _) in run["refused"].items()}
        self.assertEqual(out["hostname"], "quorvale")
        self.assertIn("inet 192.168.1.1/24 ", out["ip -4 -o addr show dev eth0"])
        self.assertNotIn("8080", out["nft list chain inet router input"])
        self.assertEqual(commands_of(out["router-config export"]), [])
        refused = re.compile(r"^first start: /autorun\.scr refused: /autorun\.scr: .*%s" % re.escape(run["other_id"]),
                             re.M)
        self.assertRegex(out["cat /var/log/first-start.log"], refused)
        self.assertRegex(run["refused_console"], refused)
        self.assertEqual(out["ls /var/lib/first-start"].split(), ["autorun.scr"], "kept for the operator")

    def test_export_then_import_on_a_fresh_router_gives_the_same_configuration(self):
        run = self.run_of("staging")
        self.assertEqual(run["export_status"], 0, run["backup"])
        # The router trusts a key: an unsigned backup needs the explicit option.
        text, status = run["import_signed_only"]
        self.assertNotEqual(status, 0, text)
        text, status = run["import"]
        self.assertEqual(status, 0, text)
        before = {command: text for command, (text, _) in run["configured"].items()}
        after = {command: text for command, (text, _) in run["imported"].items()}
        for command in ("router-config show", "router-config export", "hostname", "ip -4 -o addr show dev eth0"):
            self.assertEqual(after[command].replace("\n", " ").split(), before[command].replace("\n", " ").split(),
                             command)
        self.assertIn("tcp dport 8080 accept", after["nft list chain inet router input"])


if __name__ == "__main__":
    import unittest
    unittest.main()
