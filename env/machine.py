"""A QEMU machine that boots the installation environment (see vm.py)."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

QEMU = "qemu-system-x86_64"
# no_timer_check: a busy host can fail the kernel's timer interrupt check
# at boot under emulation, a panic ("IO-APIC + timer doesn't work").
DEFAULT_KERNEL_ARGS = "quiet loglevel=3 no_timer_check"


class ExpectTimeout(AssertionError):
    """An awaited text did not appear; the message holds the whole output."""


def drive(image, index, media="disk", rules=None, work_dir=None):
    """The -drive option of an IDE image, through blkdebug when RULES are given."""
    file = os.path.abspath(image)
    if rules is not None:
        path = os.path.join(work_dir, "blkdebug-%d.conf" % index)
        with open(path, "w") as handle:
            handle.write(rules)
        file = "blkdebug:%s:%s" % (path, file)
    return ["-drive", "file=%s,format=raw,if=ide,index=%d,media=%s" % (file, index, media)]


class Machine:
    """The installer running in QEMU, its serial line driven by the test."""

    def __init__(self, env, disk=None, cdrom=None, floppy=None, extra_disks=(),
                 blkdebug=None, net=None, net_namespace=None, memory_mb=256,
                 interactive=False, mode="cdrom", installer_args=(), kernel_args="",
                 monitor=False, boot=None, stick=None, usb_controller="qemu-xhci",
                 tftp=None, net_dump=None):
        self.env = env
        self.disk = disk
        self.cdrom = cdrom
        self.floppy = floppy
        self.extra_disks = list(extra_disks)
        self.blkdebug = dict(blkdebug or {})
        unknown = set(self.blkdebug) - {"disk", "cdrom"}
        if unknown:
            raise ValueError("blkdebug applies to 'disk' or 'cdrom', not %s" % unknown)
        self.net = net
        self.net_namespace = net_namespace
        self.memory_mb = memory_mb
        self.interactive = interactive
        self.mode = mode
        self.installer_args = list(installer_args)
        self.kernel_args = kernel_args
        self.monitor = monitor
        if boot not in (None, "cdrom", "disk", "stick", "network"):
            raise ValueError("boot is None (kernel given directly), cdrom, disk, stick "
                             "or network, not %r" % boot)
        self.boot = boot
        self.stick = stick
        self.usb_controller = usb_controller
        self.tftp = tftp
        self.net_dump = net_dump
        self.process = None
        self.match = None
        self._output = bytearray()
        self._cursor = 0
        self._changed = threading.Condition()
        self._reader = None
        self._work_dir = None

    def append_line(self):
        words = ["console=ttyS0", "panic=-1", DEFAULT_KERNEL_ARGS]
        if self.mode is None:
            words.append("quorvale.type=")
        else:
            if not re.fullmatch(r"[^\s]*", self.mode):
                raise ValueError("mode must not hold blanks")
            words.append("quorvale.type=" + self.mode)
        words += ["quorvale.arg=" + a for a in self.installer_args]
        if self.kernel_args:
            words.append(self.kernel_args)
        return " ".join(words)

    def command(self):
        """The QEMU command line (prefixed with `ip netns exec` when asked)."""
        cmd = [QEMU, "-accel", "tcg", "-nographic", "-no-reboot", "-m", str(self.memory_mb)]
        if self.boot is None:
            cmd += ["-kernel", self.env.kernel, "-initrd", self.env.initrd,
                    "-append", self.append_line()]
        elif self.boot in ("cdrom", "disk", "network"):
            cmd += ["-boot", {"cdrom": "d", "disk": "c", "network": "n"}[self.boot]]
        if not self.interactive:
            monitor = ("unix:%s,server,nowait" % self._monitor_path()) if self.monitor else "none"
            cmd += ["-serial", "stdio", "-monitor", monitor]
        disks = ([self.disk] if self.disk else []) + self.extra_disks
        # IDE slots 0, 1 and 3 are disks; slot 2 (secondary master) is the CD.
        slots = [0, 1, 3]
        if len(disks) > len(slots) or (self.extra_disks and not self.disk):
            raise ValueError("up to three disks, the first one given as disk=")
        for number, image in enumerate(disks):
            rules = self.blkdebug.get("disk") if number == 0 else None
            cmd += drive(image, slots[number], "disk", rules, self._work_dir)
        if self.cdrom:
            cmd += drive(self.cdrom, 2, "cdrom", self.blkdebug.get("cdrom"), self._work_dir)
        if self.floppy:
            cmd += ["-drive", "file=%s,format=raw,if=floppy,index=0"
                    % os.path.abspath(self.floppy)]
        if self.stick:
            # The stick comes first in the firmware's boot order when it is booted.
            index = ",bootindex=0" if self.boot == "stick" else ""
            cmd += ["-device", "%s,id=usbhost" % self.usb_controller,
                    "-drive", "if=none,id=stick,format=raw,readonly=on,file=%s" % os.path.abspath(self.stick),
                    "-device", "usb-storage,bus=usbhost.0,drive=stick%s" % index]
        if self.tftp:
            # QEMU's own DHCP and TFTP server; nothing leaves the emulator.
            cmd += ["-netdev", "user,id=lan,restrict=on,tftp=%s,bootfile=pxelinux.0"
                    % os.path.abspath(self.tftp), "-device", "e1000,netdev=lan"]
            if self.net_dump:
                cmd += ["-object", "filter-dump,id=dump,netdev=lan,file=%s"
                        % os.path.abspath(self.net_dump)]
        elif self.net:
            tap, mac = self.net
            cmd += ["-netdev", "tap,id=lan,ifname=%s,script=no,downscript=no" % tap,
                    "-device", "e1000,netdev=lan,mac=%s" % mac]
        else:
            cmd += ["-nic", "none"]
        if self.net_namespace:
            cmd = ["ip", "netns", "exec", self.net_namespace] + cmd
        return cmd

    def start(self):
        self._work_dir = tempfile.mkdtemp(prefix="quorvale-vm-")
        cmd = self.command()
        if self.interactive:
            self.process = subprocess.Popen(cmd)
            return self
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                self._output += chunk
                self._changed.notify_all()

    @property
    def raw_output(self):
        with self._changed:
            return bytes(self._output)

    @property
    def output(self):
        return self.raw_output.decode("utf-8", "replace")

    def _running(self):
        return self._reader is not None and self._reader.is_alive()

    def expect(self, pattern, timeout=60):
        """Waits until PATTERN (text or compiled regex) appears after the last match."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                text = bytes(self._output).decode("utf-8", "replace")
                if isinstance(pattern, str):
                    at = text.find(pattern, self._cursor)
                    if at >= 0:
                        self._cursor = at + len(pattern)
                        return text
                else:
                    found = pattern.search(text, self._cursor)
                    if found:
                        self.match = found
                        self._cursor = found.end()
                        return text
                left = deadline - time.monotonic()
                if left <= 0 or not self._running():
                    why = "timed out" if left <= 0 else "machine ended"
                    raise ExpectTimeout("%s waiting for %r; output:\n%s" % (why, pattern, text))
                self._changed.wait(min(left, 1.0))

    def _monitor_path(self):
        return os.path.join(self._work_dir or "", "monitor")

    def monitor_command(self, command, timeout=10):
        """Runs one QEMU monitor command (needs monitor=True); its reply text,
        without the greeting, the echoed command and the prompts."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(timeout)
            sock.connect(self._monitor_path())
            reply = b""
            sock.sendall(command.encode() + b"\n")
            # The monitor echoes the command and then prompts again when done.
            while reply.count(b"(qemu)") < 2:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                reply += chunk
        text = reply.decode("utf-8", "replace")
        # The echo is the rest of the line after the first prompt.
        after_prompt = text.find("(qemu)")
        echo_end = text.find("\n", after_prompt) if after_prompt >= 0 else -1
        if echo_end < 0:
            return text
        body = text[echo_end + 1:]
        prompt = body.rfind("(qemu)")
        return (body[:prompt] if prompt >= 0 else body).replace("\r", "").strip("\n")

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def wait(self, timeout=None):
        """QEMU's exit code once it ended; raises subprocess.TimeoutExpired."""
        code = self.process.wait(timeout)
        if self._reader is not None:
            self._reader.join(5)
        return code

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._reader is not None:
            self._reader.join(5)
        if self.process is not None:
            for stream in (self.process.stdin, self.process.stdout):
                if stream:
                    try:
                        stream.close()
                    except OSError:
                        pass
        if self._work_dir:
            shutil.rmtree(self._work_dir, ignore_errors=True)
            self._work_dir = None

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.kill()
