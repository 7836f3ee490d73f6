"""Power cuts during a reinstallation that keeps the configuration: a router
installed from the project's CD and configured, then, for each cut point, a
fresh copy of its disk reinstalled with keep = y while QEMU is killed
(SIGKILL: the power cut) at a random moment of the installation; the cut
disk is then installed again with keep = y and booted, and the operator's
configuration must be back every time.

The moment of each cut is a phase of the installation (found from the
console text) and a delay after the phase's text, drawn with the seed that
is printed (QUORVALE_POWER_CUT_SEED repeats a run). Every phase gets a
point once there are enough of them; the rest are spread over the time in
which the installation changes the disk (the phases' lengths are those of
the reference installation). QUORVALE_POWER_CUT_POINTS sets the number of points
(default 4; the figures in bench/README.md come from 12 or more)."""

import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

import installcheck as ic
import mediacache
import routerlab as rl
from installcheck import vm

MiB = 1 << 20
POINTS = int(os.environ.get("QUORVALE_POWER_CUT_POINTS", "4"))
SEED = int(os.environ.get("QUORVALE_POWER_CUT_SEED", str(random.SystemRandom().randrange(1 << 32))))

# The phases of a CD installation with keep = y, in order: a name, and the
# console text that begins it; a cut falls in the last one shown before it.
PHASES = [
    ("boot code written, menu and questions", "Found harddrive as"),
    ("old system mounted, store found", "Continue? [y/n]:"),
    ("store read", "Reading old configuration..."),
    ("partitioning", "Creating partition..."),
    ("formatting", "Formatting disk..."),
    # The end of formatting begins it where nothing is written back (the
    # reference installation, whose time it gives).
    ("written back, packages streaming",
     re.compile(r"Formatting disk\.{3,}\r?\n|Writing back old configuration\.\.\.")),
    ("post-install check", "Checking disk integrity..."),
    ("installed", "Software installed."),
    ("final ENTER prompt", "Press ENTER to reboot"),
]
ERASURE_CONFIRMED = 1  # the phase from which the disk changes
# Phases too short to time in the reference installation: the longest
# delay drawn after their text (seconds).
SHORT_PHASE = 1.5

HOSTNAME = "cut-survivor"
ADDRESS = "10.20.30.40/16"
DHCP_RANGE = "10.20.1.100 10.20.1.199"
NOTE = "/orba/store/operator-note"
NOTE_TEXT = "kept across every power cut"
COPY_TAKEN = "Old configuration taken from the copy of an interrupted installation"


def report(text):
    print("power cut: " + text, file=sys.stderr, flush=True)


class PhaseClock:
    """Watches a machine's console and notes when each text of PHASES first
    appears (seconds since the clock started); at_phase(k, delay, action)
    runs action once delay seconds have passed after phase k's text."""

    def __init__(self, machine):
        self.machine = machine
        self.start = time.monotonic()
        self.seen = {}
        self.trigger = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def at_phase(self, phase, delay, action):
        self.trigger = (phase, delay, action)

    def _watch(self):
        fired = False
        while not self.done.is_set():
            text = self.machine.raw_output.decode("latin-1")
            now = time.monotonic() - self.start
            for k, (_, marker) in enumerate(PHASES):
                if k not in self.seen and (marker in text if isinstance(marker, str)
                                           else marker.search(text)):
                    self.seen[k] = now
            if self.trigger and not fired:
                phase, delay, action = self.trigger
                if phase in self.seen and now >= self.seen[phase] + delay:
                    fired = True
                    action()
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join(5)

    def durations(self):
        """{phase: seconds until the next phase's text} for the phases seen."""
        order = sorted(self.seen, key=self.seen.get)
        return {k: self.seen[n] - self.seen[k] for k, n in zip(order, order[1:])}



def timed_install(env, iso, img, keep):
    """A whole installation onto IMG; the durations of its phases."""
    with vm.Machine(env, disk=img, cdrom=iso, boot="cdrom") as m:
        clock = PhaseClock(m)
        try:
            rl.answer_dialogue(m, "a", keep)
            code = m.wait(120)
        finally:
            clock.stop()
        if code != 0 or "Software installed." not in m.output:
            raise AssertionError("installation failed (QEMU %s):\n%s" % (code, ic.plain(m.output)))
        return clock.durations()


def cut_install(env, iso, img, phase, delay):
    """A keep = y installation onto IMG whose QEMU is killed DELAY seconds
    after the text of PHASE; (the phase the cut fell in, seconds after its
    text)."""
    with vm.Machine(env, disk=img, cdrom=iso, boot="cdrom") as m:
        clock = PhaseClock(m)
        killed = threading.Event()
        cut = {}

        def power_cut():
            m.process.kill()  # SIGKILL: nothing of the guest's is flushed
            cut["at"] = time.monotonic() - clock.start
            killed.set()

        clock.at_phase(phase, delay, power_cut)
        try:
            rl.answer_dialogue(m, "a", "y", enter=False)
        except (vm.ExpectTimeout, OSError):  # the machine is gone, or its input
            if not killed.is_set():
                raise
        if not killed.wait(rl.INSTALL_TIMEOUT):
            raise AssertionError("the cut never came:\n" + ic.plain(m.output))
        m.wait(30)
        clock.stop()
        fell = max((k for k, t in clock.seen.items() if t <= cut["at"]), default=phase)
        return fell, cut["at"] - clock.seen.get(fell, 0.0)


def draw_points(rng, durations, count):
    """COUNT (phase, delay) pairs: one in each phase first while the count
    allows, the rest spread by strata over the time from the erasure's
    confirmation on, in which the disk changes."""
    lengths = [max(durations.get(k, SHORT_PHASE), 0.2) for k in range(len(PHASES))]
    points = []
    if count >= len(PHASES):
        points = [(k, rng.uniform(0, lengths[k])) for k in range(len(PHASES))]
    first = ERASURE_CONFIRMED
    total = sum(lengths[first:])
    rest = count - len(points)
    for i in range(rest):
        moment = (i + rng.random()) * total / rest
        for k in range(first, len(PHASES)):
            if moment < lengths[k] or k == len(PHASES) - 1:
                points.append((k, min(moment, lengths[k])))
                break
            moment -= lengths[k]
    return points


CHECKS = ["hostname", "ip -4 -o addr show dev eth0", "cat " + NOTE, "router-config show"]


class PowerCutTest(ic.MachineRuns):
    @classmethod
    def prepare(cls):
        cls.env = vm.environment(ic.BUILD_DIR)
        cls.iso = mediacache.install_cd(rl.router_packages())
        cls.reference = vm.blank_disk(cls.path("reference.img"), 200 * MiB)
        cls.durations = timed_install(cls.env, cls.iso, cls.reference, "n")
        with rl.Router(cls.reference, extra_args=rl.LONE_CARD) as router:
            router.login()
            cls.configured = [router.run("router-config set hostname " + HOSTNAME),
                              # The LAN moves with its DHCP range, in one change.
                              router.run("printf 'set iface.eth0 %s\\nset dhcp.eth0 %s\\n' |"
                                         " router-config import -" % (ADDRESS, DHCP_RANGE)),
                              router.run("echo '%s' > %s" % (NOTE_TEXT, NOTE))]
            cls.powered_off = router.power_off()
        rng = random.Random(SEED)
        cls.points = draw_points(rng, cls.durations, POINTS)
        report("seed %d, %d points (QUORVALE_POWER_CUT_SEED=%d repeats them)"
               % (SEED, POINTS, SEED))

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.__name__ + "-", dir=ic.BUILD_DIR)
        cls.prepare()

        def job(number, phase, delay):
            def run():
                try:
                    return cls.cut_and_recover(number, phase, delay), None
                except Exception as error:  # reported by the test
                    return None, error
            return run

        cls.results = ic.run_parallel(*[job(n, p, d) for n, (p, d) in enumerate(cls.points)])

    @classmethod
    def cut_and_recover(cls, number, phase, delay):
        img = cls.path("cut-%d.img" % number)
        subprocess.run(["cp", "--sparse=always", cls.reference, img], check=True)
        fell, after = cut_install(cls.env, cls.iso, img, phase, delay)
        where = "%s + %.2f s" % (PHASES[fell][0], after)
        output = rl.install(cls.env, cls.iso, img, "a", "y")
        with rl.Router(img, extra_args=rl.LONE_CARD) as router:
            router.login()
            facts = {command: router.run(command) for command in CHECKS}
            router.power_off()
        os.unlink(img)
        kept = (facts["hostname"][0] == HOSTNAME and facts["cat " + NOTE][0] == NOTE_TEXT)
        source = "the gap copy" if COPY_TAKEN in ic.plain(output) else "the disk's store"
        report("point %d: drawn %s + %.2f s, cut at %s: %s"
               % (number, PHASES[phase][0], delay, where,
                  "kept, from " + source if kept else "LOST"))
        return {"where": where, "install": ic.plain(output), "facts": facts}

    def test_reference_router_configured(self):
        for text, status in self.configured:
            self.assertEqual(status, 0, text)
        self.assertEqual(self.powered_off, 0)

    def test_configuration_back_after_every_cut(self):
        self.assertGreaterEqual(len(self.results), 4)
        for number, (result, error) in enumerate(self.results):
            with self.subTest(point=number, seed=SEED):
                if error is not None:
                    raise error
                out = {command: text for command, (text, _) in result["facts"].items()}
                self.assertEqual(out["hostname"], HOSTNAME, result["where"])
                self.assertIn("inet %s " % ADDRESS, out["ip -4 -o addr show dev eth0"],
                              result["where"])
                self.assertEqual(out["cat " + NOTE], NOTE_TEXT, result["where"])
                self.assertIn("iface.eth0: " + ADDRESS, out["router-config show"])
                # The one line about a copy appears only where a cut left one.
                self.assertLessEqual(result["install"].count(COPY_TAKEN), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
