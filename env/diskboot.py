"""A PC that boots an installed disk by the BIOS alone (no -kernel), its
serial console driven like the installer's (see vm.py), with helpers to log
in as root and run commands at the shell.

    m = DiskBoot(img, net=None, memory_mb=256, extra_args=(), net_namespace=None)
        img: raw image, or a qcow2 overlay (name ending ".qcow2").
        net: None, or ("listen" | "connect", unix socket path, mac): an e1000
        card on a QEMU stream network between two machines, which carries
        no traffic of the host; or ("tap", tap name, mac): an e1000 card on
        an existing tap, QEMU run in net_namespace (several machines on one
        bridge there). extra_args: more QEMU arguments (LONE_CARD:
        a network card on a hub of its own, so eth0 exists and nothing
        leaves the machine). net_namespace: QEMU runs through `ip netns exec`
        (so that its tap devices, given in extra_args, live there).
    m.login() -> seconds from power-on to the login prompt; root logged in
    m.run("command") -> (output, exit status)
    m.show("command")   typed as an operator would; waits for the next prompt
    m.power_off() -> QEMU's exit code
"""

import itertools
import re
import os
import time

from machine import QEMU, Machine

BOOT_TIMEOUT = 600
COMMAND_TIMEOUT = 120
PROMPT = re.compile(r"\n[a-z0-9-]+:[^\n]*# ")
_ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[A-Za-z])")
_counter = itertools.count()
LONE_CARD = ["-netdev", "hubport,id=lan,hubid=0", "-device", "e1000,netdev=lan"]


class DiskBoot(Machine):
    """The installed system booted from its disk; see the module notes."""

    def __init__(self, img, net=None, memory_mb=256, extra_args=(), net_namespace=None):
        super().__init__(None, disk=img, memory_mb=memory_mb, net_namespace=net_namespace)
        self.disk_net = net
        self.extra_args = list(extra_args)
        self.started_at = None

    def command(self):
        image_format = "qcow2" if self.disk.endswith(".qcow2") else "raw"
        cmd = [QEMU, "-accel", "tcg", "-nographic", "-no-reboot", "-m", str(self.memory_mb),
               "-drive", "file=%s,format=%s,if=ide,index=0" % (os.path.abspath(self.disk),
                                                              image_format),
               "-boot", "c", "-serial", "stdio", "-monitor", "none"]
        if self.disk_net and self.disk_net[0] == "tap":
            _, tap, mac = self.disk_net
            cmd += ["-netdev", "tap,id=lan,ifname=%s,script=no,downscript=no" % tap,
                    "-device", "e1000,netdev=lan,mac=%s" % mac]
        elif self.disk_net:
            role, path, mac = self.disk_net
            cmd += ["-netdev", "stream,id=lan,server=%s,addr.type=unix,addr.path=%s"
                    % ("on" if role == "listen" else "off", path),
                    "-device", "e1000,netdev=lan,mac=%s" % mac]
        elif not self.extra_args:
            cmd += ["-nic", "none"]
        cmd += self.extra_args
        if self.net_namespace:
            cmd = ["ip", "netns", "exec", self.net_namespace] + cmd
        return cmd

    def start(self):
        self.started_at = time.monotonic()
        return super().start()

    def login(self, timeout=BOOT_TIMEOUT):
        """Waits for the serial login prompt and logs in as root; the seconds
        from power-on to the prompt."""
        self.expect(re.compile(r"login: $", re.M), timeout=timeout)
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
        text = _ESCAPE.sub("", self.output).replace("\r", "")
        start_mark = "@@start-%d-42@@\n" % n
        start = text.rfind(start_mark) + len(start_mark)
        body = text[start:text.rfind("@@end-%d-42-" % n)]
        self.expect(PROMPT, timeout=COMMAND_TIMEOUT)
        return body.strip("\n"), status

    def show(self, command, timeout=COMMAND_TIMEOUT):
        """Types COMMAND at the root shell as an operator would and waits for
        the next prompt (its output is in the console text)."""
        self.send(command + "\r")
        self.expect(PROMPT, timeout=timeout)

    def power_off(self, timeout=BOOT_TIMEOUT):
        self.send("poweroff\r")
        return self.wait(timeout)
