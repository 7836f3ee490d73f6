"""Boots crafted disk images under QEMU and watches what the installer's
boot code in sector 0 does: which partition sector gets control and how,
which BIOS calls it makes, and what it shows on the text screen.

Every image is booted at once in its own QEMU; each run ends as soon as its
outcome is visible. Two fixture sectors help:
  report_entry  a partition boot sector that reports CS, IP, DL, SI and the
                relocated sector 0 through the debug port;
  int_hook      a sector 0 that loads the sector under test from sector 1
                after putting reporting handlers in front of int 13h and
                int 18h (the int 18h handler returns).
"""

import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "build")
SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "bootcode")

# Disk geometry given to QEMU (and so to the BIOS), without translation.
CYLINDERS, HEADS, SECTORS = 300, 16, 63
RUN_TIMEOUT = 120.0

ERROR_TEXT = "Error loading operating system"
MISSING_TEXT = "Missing operating system"
BIOS_NO_BOOT_TEXT = "No bootable device"


def lba(chs):
    cylinder, head, sector = chs
    return (cylinder * HEADS + head) * SECTORS + sector - 1


def partition_entry(status, chs):
    """A table entry; the boot code uses the status and the start address."""
    cylinder, head, sector = chs
    start = bytes([status, head, (sector & 0x3F) | ((cylinder >> 2) & 0xC0), cylinder & 0xFF])
    return start + bytes([0x83, 0, 0, 0]) + struct.pack("<II", max(lba(chs), 0), 2048)


UNUSED = (0, (0, 0, 0))


def sector_zero(block, entries):
    sector = bytearray(512)
    sector[: len(block)] = block
    sector[446:510] = b"".join(partition_entry(status, chs) for status, chs in entries)
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def assemble(source, output):
    subprocess.run(["nasm", "-f", "bin", "-o", output, source], check=True)
    with open(output, "rb") as f:
        return f.read()


class Machine:
    """One QEMU run of a disk image, with its debug port and monitor."""

    def __init__(self, workdir, name, image, blkdebug_sector=None):
        self.name = name
        self.debug_path = os.path.join(workdir, name + ".debug")
        self.monitor_path = os.path.join(workdir, name + ".monitor")
        self.screen_path = os.path.join(workdir, name + ".screen")
        self.log_path = os.path.join(workdir, name + ".log")
        drive = "file=%s,format=raw" % image
        if blkdebug_sector is not None:
            rules = os.path.join(workdir, name + ".rules")
            with open(rules, "w") as f:
                f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "%d"\n' % blkdebug_sector)
            drive = "file=blkdebug:%s:%s,format=raw" % (rules, image)
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            ["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot", "-net", "none",
             "-m", "16", "-drive", drive + ",if=none,id=disk",
             "-device", "ide-hd,drive=disk,bus=ide.0,cyls=%d,heads=%d,secs=%d,bios-chs-trans=none"
             % (CYLINDERS, HEADS, SECTORS),
             "-debugcon", "file:" + self.debug_path,
             "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        self.monitor = None

    def _command(self, text):
        if self.monitor is None:
            self.monitor = socket.socket(socket.AF_UNIX)
            self.monitor.settimeout(10)
            self.monitor.connect(self.monitor_path)
            self._read_prompt()
        self.monitor.sendall(text.encode() + b"\n")
        self._read_prompt()

    def _read_prompt(self):
        received = b""
        while not received.endswith(b"(qemu) "):
            chunk = self.monitor.recv(4096)
            if not chunk:
                raise RuntimeError("monitor closed")
            received += chunk

    def screen(self):
        """The 25 lines of the text screen, trailing blanks removed."""
        self._command('pmemsave 0xb8000 4000 "%s"' % self.screen_path)
        with open(self.screen_path, "rb") as f:
            text = f.read()[::2].decode("latin-1")
        return [text[i * 80:(i + 1) * 80].rstrip() for i in range(25)]

    def debug(self):
        try:
            with open(self.debug_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def finished(self):
        """True once the run has shown an outcome that nothing follows."""
        if "END\n" in self.debug():
            return True
        screen = "\n".join(self.screen())
        return any(text in screen for text in (ERROR_TEXT, MISSING_TEXT, BIOS_NO_BOOT_TEXT))

    def stop(self):
        if self.monitor is not None:
            self.monitor.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()


def run_all(workdir, images):
    """Boots every image at once; returns name -> (screen lines, debug output)."""
    machines = [Machine(workdir, name, *spec) for name, spec in images.items()]
    results = {}
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        waiting = list(machines)
        while waiting and time.monotonic() < deadline:
            time.sleep(0.5)
            for machine in list(waiting):
                if machine.process.poll() is not None:
                    with open(machine.log_path) as log:
                        raise RuntimeError("%s: QEMU ended: %s" % (machine.name, log.read()))
                if os.path.exists(machine.monitor_path) and machine.finished():
                    waiting.remove(machine)
        # A short grace period shows anything that would wrongly follow.
        time.sleep(1.0)
        for machine in machines:
            results[machine.name] = (machine.screen(), machine.debug())
    finally:
        for machine in machines:
            machine.stop()
    return results


def bios_calls(debug):
    """The int 13h calls reported by the hook: list of field dicts; and the
    number of int 18h calls."""
    calls = []
    for line in debug.splitlines():
        if line.startswith("13 "):
            calls.append(dict(field.split("=") for field in line[3:].split()))
    return calls, debug.splitlines().count("18")


def boot_report(debug):
    for line in debug.splitlines():
        if line.startswith("BOOT "):
            return dict(field.split("=") for field in line[5:].split())
    return None


def relocated_copy(debug):
    for line in debug.splitlines():
        if line.startswith("COPY "):
            return bytes.fromhex(line[5:])
    return None


def shown_after_boot(screen):
    """The screen lines written after the BIOS handed over to sector 0."""
    for index, line in enumerate(screen):
        if line.startswith("Booting from Hard Disk"):
            return [line for line in screen[index + 1:] if line]
    raise AssertionError("the BIOS never booted the disk: %r" % screen)


class BootCodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="bootcode-")
        work = cls.tmp.name
        cls.block = subprocess.run([os.path.join(BUILD_DIR, "bootcode_block")], check=True,
                                   stdout=subprocess.PIPE).stdout
        report = assemble(os.path.join(FIXTURES, "report_entry.asm"), os.path.join(work, "report.bin"))
        hook = assemble(os.path.join(FIXTURES, "int_hook.asm"), os.path.join(work, "hook.bin"))
        unsigned = report[:510] + b"\0\0"

        # name: (hooked, partition entries, {start address: sector}, blkdebug address)
        cls.cases = {
            # Cylinder 260 needs bits 8-9 of the cylinder in CL.
            "third_entry": (False, [UNUSED, UNUSED, (0x80, (260, 5, 7)), UNUSED], {(260, 5, 7): report}, None),
            "second_entry_hooked": (True, [UNUSED, (0x80, (2, 3, 4)), (0x7F, (9, 0, 1)), UNUSED],
                                    {(2, 3, 4): report}, None),
            "no_active_bios": (False, [UNUSED] * 4, {}, None),
            "no_active_hooked": (True, [UNUSED] * 4, {}, None),
            "bad_status_first": (True, [UNUSED, (0x01, (5, 0, 1)), (0x80, (6, 0, 1)), UNUSED],
                                 {(5, 0, 1): report, (6, 0, 1): report}, None),
            "no_signature": (True, [(0x80, (7, 1, 1)), UNUSED, UNUSED, UNUSED], {(7, 1, 1): unsigned}, None),
            "beyond_disk": (True, [(0x80, (1000, 0, 1)), UNUSED, UNUSED, UNUSED], {}, None),
            "read_error": (True, [UNUSED, UNUSED, UNUSED, (0x80, (8, 2, 9))], {(8, 2, 9): report}, (8, 2, 9)),
        }
        cls.sector0 = {}
        images = {}
        for name, (hooked, entries, sectors, failing) in cls.cases.items():
            path = os.path.join(work, name + ".img")
            mbr = sector_zero(cls.block, entries)
            cls.sector0[name] = mbr
            with open(path, "wb") as f:
                f.truncate(CYLINDERS * HEADS * SECTORS * 512)
                f.write(hook + mbr if hooked else mbr)
                for chs, content in sectors.items():
                    f.seek(lba(chs) * 512)
                    f.write(content)
            images[name] = (path, None if failing is None else lba(failing))
        cls.results = run_all(work, images)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_block_layout(self):
        self.assertEqual(len(self.block), 184)
        messages = (ERROR_TEXT + "\0" + MISSING_TEXT + "\0").encode()
        end = self.block.rstrip(b"\0")
        self.assertTrue((end + b"\0").endswith(messages), "messages must close the block, NUL-ended")

    def test_active_entry_gets_control(self):
        # (case, index of the active entry)
        for name, index in (("third_entry", 2), ("second_entry_hooked", 1)):
            with self.subTest(name):
                screen, debug = self.results[name]
                report = boot_report(debug)
                self.assertIsNotNone(report, "partition sector never ran; screen: %r" % screen)
                self.assertEqual(report["cs"], "0000")
                self.assertEqual(report["ip"], "7C00")
                self.assertEqual(report["dl"], "80")
                self.assertEqual(int(report["si"], 16), 0x600 + 446 + 16 * index)
                self.assertEqual(report["status"], "80")
                self.assertEqual(relocated_copy(debug), self.sector0[name], "0000:0600 must hold sector 0")
                self.assertNotIn(MISSING_TEXT, "\n".join(screen))
                self.assertNotIn(ERROR_TEXT, "\n".join(screen))

    def test_read_call_takes_the_entry_address(self):
        calls, int18 = bios_calls(self.results["second_entry_hooked"][1])
        self.assertEqual(int18, 0)
        # One read: AL = 1 sector, CH = cylinder 2, CL = sector 4, DH = head 3,
        # DL = the status byte, into 0000:7C00.
        self.assertEqual(calls, [{"ax": "0201", "bx": "7C00", "cx": "0204", "dx": "0380", "es": "0000",
                                  "cf": "0", "ah": "00"}])

    def test_missing_operating_system(self):
        for name in ("bad_status_first", "no_signature", "no_active_hooked"):
            with self.subTest(name):
                screen, debug = self.results[name]
                self.assertEqual(shown_after_boot(screen), [MISSING_TEXT])
                self.assertIsNone(boot_report(debug), "no partition sector may get control")

    def test_broken_table_stops_before_reading(self):
        calls, int18 = bios_calls(self.results["bad_status_first"][1])
        self.assertEqual((calls, int18), ([], 0))

    def test_unsigned_sector_is_read_once(self):
        calls, int18 = bios_calls(self.results["no_signature"][1])
        self.assertEqual([(c["ax"], c["cf"]) for c in calls], [("0201", "0")])
        self.assertEqual(int18, 0)

    def test_no_active_entry_calls_int18(self):
        calls, int18 = bios_calls(self.results["no_active_hooked"][1])
        self.assertEqual((calls, int18), ([], 1))
        # With the real BIOS behind int 18h the boot moves on to the next
        # device and our message never shows.
        after = shown_after_boot(self.results["no_active_bios"][0])
        self.assertTrue(after and after[0].startswith("Booting from Floppy"), after)
        self.assertTrue(any(BIOS_NO_BOOT_TEXT in line for line in after), after)
        self.assertNotIn(MISSING_TEXT, "\n".join(after))

    def test_failed_reads_are_retried_five_times(self):
        for name, chs in (("beyond_disk", (1000, 0, 1)), ("read_error", (8, 2, 9))):
            with self.subTest(name):
                screen, debug = self.results[name]
                self.assertEqual(shown_after_boot(screen), [ERROR_TEXT])
                calls, int18 = bios_calls(debug)
                cylinder, head, sector = chs
                read = {"ax": "0201", "bx": "7C00", "es": "0000",
                        "cx": "%02X%02X" % (cylinder & 0xFF, sector | ((cylinder >> 2) & 0xC0)),
                        "dx": "%02X80" % head}
                functions = [c["ax"][:2] for c in calls]
                self.assertEqual(functions, ["02", "00", "02", "00", "02", "00", "02", "00", "02"])
                for call in calls[::2]:
                    self.assertEqual({k: call[k] for k in read}, read)
                    self.assertEqual(call["cf"], "1")
                for reset in calls[1::2]:
                    self.assertEqual(reset["dx"][2:], "80", "reset must name the drive")
                self.assertIsNone(boot_report(debug))


if __name__ == "__main__":
    unittest.main()
