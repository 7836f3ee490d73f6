"""The router system in the virtual machine: installing it from the CD, then
booting the installed disk by the BIOS alone (no -kernel) and working at its
serial console as root, as an operator would."""

import itertools
import os
import re
import subprocess
import sys
import time

import installcheck as ic
from installcheck import vm
from machine import QEMU

sys.path.insert(0, os.path.join(ic.SOURCE_DIR, "router"))
import build as router_build  # noqa: E402

INSTALL_TIMEOUT = 1200  # seconds; several machines share few cores under emulation
BOOT_TIMEOUT = 600
COMMAND_TIMEOUT = 120
PROMPT = re.compile(r"\n[a-z0-9-]+:[^\n]*# ")
_counter = itertools.count()


def router_packages():
    """The router's package directory, built (or taken from the cache) first."""
    return router_build.router_packages(ic.BUILD_DIR)


def overlay(base, path):
    """A qcow2 image at PATH over the raw image BASE, which stays unchanged."""
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.abspath(base),
                    "-F", "raw", path], check=True)
    return path


def install(env, iso, img, menu_keys, keep):
    """Installs from the CD onto IMG, MENU_KEYS typed into the menu ("a" all,
    "m" minimum) before i, KEEP answering the keep question; the console
    output. Raises unless the installer finished and rebooted."""
    with vm.Machine(env, disk=img, cdrom=iso) as m:
        m.expect("install locally", timeout=INSTALL_TIMEOUT)
        m.expect("(depends on", timeout=60)
        m.send(menu_keys)
        time.sleep(1)
        m.send("i")
        m.expect("configuration?  [y/n]:", timeout=120)
        m.send(keep)
        m.expect("Continue? [y/n]:", timeout=60)
        m.send("y")
        m.expect("Press ENTER to reboot", timeout=INSTALL_TIMEOUT)
        m.send("\r")
        code = m.wait(120)
        output = m.raw_output.decode("latin-1")
        if code != 0 or "Software installed." not in output:
            raise AssertionError("installation failed (QEMU %s):\n%s" % (code, ic.plain(output)))
        return output


class Router(vm.Machine):
    """A PC booting the installed disk by the BIOS, its serial line driven by
    the test. net: None, or ("listen" | "connect", unix socket path, mac)
    for a card on a QEMU stream network between two machines, which carries
    no traffic of the host."""

    def __init__(self, img, net=None, memory_mb=256, extra_args=()):
        super().__init__(None, disk=img, memory_mb=memory_mb)
        self.router_net = net
        self.extra_args = list(extra_args)
        self.started_at = None

    def command(self):
        image_format = "qcow2" if self.disk.endswith(".qcow2") else "raw"
        cmd = [QEMU,
               "-accel", "tcg", "-nographic", "-no-reboot", "-m", str(self.memory_mb),
               "-drive", "file=%s,format=%s,if=ide,index=0" % (os.path.abspath(self.disk),
                                                              image_format),
               "-boot", "c", "-serial", "stdio", "-monitor", "none"]
        if self.router_net:
            role, path, mac = self.router_net
            cmd += ["-netdev", "stream,id=lan,server=%s,addr.type=unix,addr.path=%s"
                    % ("on" if role == "listen" else "off", path),
                    "-device", "e1000,netdev=lan,mac=%s" % mac]
        elif not self.extra_args:
            cmd += ["-nic", "none"]
        return cmd + self.extra_args

    def start(self):
        self.started_at = time.monotonic()
        return super().start()

    def login(self):
        """Waits for the serial login prompt and logs in as root; the seconds
        from power-on to the prompt."""
        self.expect(re.compile(r"login: $", re.M), timeout=BOOT_TIMEOUT)
        seconds = time.monotonic() - self.started_at
        self.send("root\r")
        self.expect(PROMPT, timeout=COMMAND_TIMEOUT)
        return seconds

    def run(self, command, timeout=COMMAND_TIMEOUT):
        """Runs COMMAND at the root shell; (its output, exit status)."""
        n = next(_counter)
        # The marks are computed by the shell, so the echoed command line
        # does not match them.
        self.send("echo \"@@start-%d-$((6*7))@@\"; %s; echo \"@@end-%d-$((6*7))-$?@@\"\r"
                  % (n, command, n))
        self.expect(re.compile(r"@@end-%d-42-(\d+)@@" % n), timeout=timeout)
        status = int(self.match.group(1))
        text = ic.plain(self.output)
        start = text.rfind("@@start-%d-42@@\n" % n) + len("@@start-%d-42@@\n" % n)
        body = text[start:text.rfind("@@end-%d-42-" % n)]
        self.expect(PROMPT, timeout=COMMAND_TIMEOUT)
        return body.strip("\n"), status

    def power_off(self):
        self.send("poweroff\r")
        return self.wait(BOOT_TIMEOUT)


def wait_for_path(path, timeout=60):
    """Waits until PATH exists (a socket that a starting QEMU makes)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s did not appear" % path)
        time.sleep(0.2)
