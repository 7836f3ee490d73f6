"""Power cuts during an upgrade in place: a configured router at 1.0 with
the 1.1 packages on its disk (the upgrade test's), and, for each cut point,
a fresh copy of its disk on which router-upgrade -y runs while QEMU is
killed (SIGKILL: the power cut) at a random moment; the cut disk is then
booted by the BIOS alone. Each cut must leave a disk that boots: the old
router (cut before the first write), or the staging, which installs 1.1
and brings the router back with its configuration. A cut inside the write
itself may leave neither: that is the window, reported with its length.

The moment of each cut is a phase (found from the console text) and a delay
after the phase's text, drawn with the seed that is printed
(QUORVALE_UPGRADE_CUT_SEED repeats a run); the phases' lengths are those of
a reference upgrade. QUORVALE_UPGRADE_CUT_POINTS sets the number of points
(default 3; the figures in bench/README.md come from more)."""

import os
import random
import re
import subprocess
import sys
import time

import installcheck as ic
import routerlab as rl
import test_router_upgrade as tu
from diskboot import PROMPT
from installcheck import vm

MiB = 1 << 20
POINTS = int(os.environ.get("QUORVALE_UPGRADE_CUT_POINTS", "3"))
SEED = int(os.environ.get("QUORVALE_UPGRADE_CUT_SEED", str(random.SystemRandom().randrange(1 << 32))))
# The phases of an upgrade, from the command typed: a name, and the console
# text that ends it (the last one ends with QEMU's exit at the reboot).
PHASES = [("checks, staging made in memory", "writing the staging onto"),
          ("image written, reboot", None)]
BOOT_TIMEOUT = 180  # beyond the router's boot under emulation on two cores


def report(text):
    print("upgrade power cut: " + text, file=sys.stderr, flush=True)


def copy_disk(base, path):
    subprocess.run(["cp", "--sparse=always", base, path], check=True)
    return path


class UpgradePowerCutTest(tu.UpgradeLab, ic.MachineRuns):

    @classmethod
    def prepare(cls):
        super().prepare()
        cls.base = vm.blank_disk(cls.path("base.img"), 512 * MiB)
        cls.before = cls.configured_router(cls.base)
        # The reference upgrade: the length of each phase.
        with rl.Router(copy_disk(cls.base, cls.path("reference.img")), memory_mb=512) as router:
            router.login(timeout=tu.TIMEOUT)
            start = time.monotonic()
            cls.start_upgrade(router)
            writing = time.monotonic()
            router.wait(tu.TIMEOUT)
            end = time.monotonic()
        cls.lengths = [writing - start, end - writing]
        rng = random.Random(SEED)
        cls.points = []
        for number in range(POINTS):
            phase = number % len(PHASES) if number < len(PHASES) else rng.randrange(len(PHASES))
            cls.points.append((number, phase, rng.uniform(0, cls.lengths[phase])))
        report("seed %d; phases %s" % (SEED, ", ".join("%s %.2f s" % (name, length) for (name, _), length
                                                        in zip(PHASES, cls.lengths))))

    @classmethod
    def cut_and_boot(cls, number, phase, delay):
        img = copy_disk(cls.base, cls.path("cut-%d.img" % number))
        with rl.Router(img, memory_mb=512) as router:
            router.login(timeout=tu.TIMEOUT)
            if phase == 0:
                router.send("router-upgrade -y /tmp/packages-1.1\r")
            else:
                cls.start_upgrade(router)
            time.sleep(delay)
            cut_console = ic.plain(router.output)
            router.process.kill()  # SIGKILL: nothing of the guest's is flushed
        # The cut disk, booted by the BIOS alone.
        with rl.Router(img, memory_mb=512) as machine:
            found = None
            try:
                # The firmware's words for a disk it cannot boot end the wait early.
                machine.expect(re.compile(r"login: $|hard disk installation|No bootable device|Boot failed",
                                          re.M), timeout=BOOT_TIMEOUT)
                found = {"l": "old", "h": "staging"}.get(machine.match.group(0)[0])
                if found is None:
                    raise AssertionError(machine.match.group(0))
            except Exception:
                return {"boots": None, "cut_console": cut_console, "console": machine.output}
            if found == "old":
                machine.send("root\r")
                machine.expect(PROMPT, timeout=60)
                return {"boots": "old", "installed": machine.run("opk installed")[0]}
            machine.expect("Software installed.", timeout=tu.TIMEOUT)
            machine.wait(300)
        with rl.Router(img, memory_mb=512) as router:
            router.login(timeout=tu.TIMEOUT)
            return {"boots": "staging", "installed": router.run("opk installed")[0],
                    "show": router.run("router-config show")[0]}

    @classmethod
    def scenario_cuts(cls):
        jobs = [lambda p=point: (p, cls.cut_and_boot(*p)) for point in cls.points]
        return ic.run_parallel(*jobs)

    def test_every_cut_outside_the_write_leaves_a_disk_that_boots(self):
        results = self.run_of("cuts")
        lines, unbootable = [], 0
        for (number, phase, delay), outcome in results:
            name = PHASES[phase][0]
            lines.append("cut %d: %s + %.2f s: %s" % (number, name, delay, outcome["boots"] or "boots neither"))
            with self.subTest(number=number, phase=name):
                if outcome["boots"] == "old":
                    self.assertEqual(outcome["installed"].split(), rl.set_listing(self.old))
                elif outcome["boots"] == "staging":
                    self.assertEqual(outcome["installed"].split(), rl.set_listing(self.new))
                    self.assertEqual(outcome["show"], self.before["show"])
                else:
                    unbootable += 1
                    self.assertEqual(phase, 1, "a cut before the write left no bootable disk:\n"
                                     + outcome["cut_console"])
        report("\n".join(lines))
        report("%d of %d cut disks boot; the write phase lasts %.2f s" %
               (len(results) - unbootable, len(results), self.lengths[1]))


if __name__ == "__main__":
    import unittest
    unittest.main()
