"""Start-up of the real installer as PID 1 of a fresh namespace: the init
split, the console choice, the mode dispatch, the final prompt and the abort
path. The modes run in trees without disks, CD or network card, where they
fail fast or wait in their disk search, so only start-up is exercised."""

import concurrent.futures
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nsrun  # noqa: E402

BANNER = "\x1b[?25l\x1b[H\x1b[2JWelcome to Quorvale Router Software %s\nPress Ctrl-Alt-Delete to abort\n"
ABORT_NOTICE = "\n\nInstallation aborted\nPress ENTER to reboot\n"
SEARCH = "Looking for harddrives..."
INTERNAL_ERROR = "FATAL ERROR: internal error\nPress ENTER to reboot\n"
REBOOT_TAIL = "\x1b[?25h\nRebooting...\n"


def text(run):
    """The console output with the terminal's line ends turned back into newlines."""
    return run.output.replace("\r\n", "\n")


def pattern(literal):
    """A regular expression for literal text, taking the terminal's CR LF for a newline."""
    return r"\r?\n".join(re.escape(piece) for piece in literal.split("\n"))


def expect(run, wanted, timeout=30):
    """run.expect for literal text, or for a regular expression made with pattern()."""
    return run.expect(re.compile(pattern(wanted) if isinstance(wanted, str) else wanted), timeout)


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def mounts(pid):
    """Mount point -> file system type, as the process sees them."""
    result = {}
    with open("/proc/%d/mountinfo" % pid) as f:
        for line in f:
            fields = line.split()
            result[fields[4]] = fields[fields.index("-") + 1]
    return result


def signal_sets(pid):
    """(caught, ignored) signal numbers of the process."""
    sets = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("SigCgt", "SigIgn"):
                bits = int(value, 16)
                sets[name] = {n for n in range(1, 65) if bits & (1 << (n - 1))}
    return sets["SigCgt"], sets["SigIgn"]


def syscall(pid):
    """The system call the process is blocked in ("number arguments..."), or its state."""
    with open("/proc/%d/syscall" % pid) as f:
        return f.read()


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def state(pid):
    """The process's state letter (R, S, T, Z...); Z also once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "Z"


def installer_pid(run):
    """The installer's host pid: the child of the waiting init, or PID 1 itself."""
    kids = children(run.host_pid)
    return kids[0] if kids else run.host_pid


def abort(run):
    """Ctrl-C during a wait of the mode, ENTER, and the namespace's end."""
    run.send("\x03")
    expect(run, ABORT_NOTICE)
    run.send("\r")
    return run.wait()


def in_parallel(test, cases, body):
    """Runs body(case) for every (name, case) at once; fails listing every failed case."""
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        futures = {pool.submit(body, case): name for name, case in cases}
        for future in concurrent.futures.as_completed(futures):
            try:
                future.result()
            except Exception:  # noqa: BLE001 - every case's failure is reported
                failures.append("case %s:\n%s" % (futures[future], traceback.format_exc()))
    if failures:
        test.fail("\n".join(sorted(failures)))


@unittest.skipUnless(os.path.exists(nsrun.BUSYBOX), "needs busybox-static")
class StartupTest(unittest.TestCase):
    def test_installer_is_statically_linked(self):
        with open(os.path.join(nsrun.build_dir(), "installer"), "rb") as f:
            elf = f.read()
        self.assertEqual(elf[:4], b"\x7fELF")
        phoff, = struct.unpack_from("<Q", elf, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
        types = [struct.unpack_from("<I", elf, phoff + i * phentsize)[0] for i in range(phnum)]
        self.assertIn(1, types, "no loadable segment")
        self.assertNotIn(3, types, "the installer asks for a dynamic loader")

    def test_argument_then_type_file_choose_the_mode(self):
        def cdrom(run):
            expect(run, SEARCH)
            self.assertTrue(text(run).startswith("Loading drivers\n"), text(run))
            self.assertNotIn("Welcome", text(run))
            self.assertEqual(abort(run).kind, "reboot")

        def staging(run):
            expect(run, SEARCH)
            self.assertTrue(text(run).startswith(BANNER % "hard disk installation" + "\nLoading drivers\n"),
                            text(run))
            self.assertEqual(abort(run).kind, "reboot")

        def network(run):
            expect(run, "\nFATAL ERROR: no network card found\nPress ENTER to reboot\n")
            self.assertTrue(text(run).startswith(BANNER % "remote installation"), text(run))
            run.send("\r")
            self.assertEqual(run.wait().kind, "reboot")
            self.assertTrue(text(run).endswith(REBOOT_TAIL), text(run))

        def internal_error(run):
            expect(run, INTERNAL_ERROR)
            self.assertEqual(text(run), INTERNAL_ERROR)
            run.send("\r")
            self.assertEqual(run.wait().kind, "reboot")
            # The typed Enter is echoed: the terminal is still in line mode.
            self.assertEqual(text(run), INTERNAL_ERROR + "\n" + REBOOT_TAIL)

        cases = [
            ("cdrom", ("cdrom", (), cdrom)),
            ("cdrom and newline", ("cdrom\n", (), cdrom)),
            ("only the first line", ("cdrom\nnet\n", (), cdrom)),
            ("cdrom and CR LF", ("cdrom\r\n", (), internal_error)),
            ("capitals", ("CDROM", (), internal_error)),
            ("trailing blank", ("cdrom \n", (), internal_error)),
            ("empty", ("", (), internal_error)),
            ("missing", (None, (), internal_error)),
            ("net", ("net\n", (), network)),
            ("-hdd-install beats net", ("net\n", ("-hdd-install",), staging)),
            ("-hdd-install anywhere, no /TYPE", (None, ("a", "b", "-hdd-install"), staging)),
            ("extra leading dash", ("cdrom\n", ("--hdd-install",), cdrom)),
            ("value appended", ("cdrom\n", ("-hdd-install=yes",), cdrom)),
            ("leading blank", ("net\n", (" -hdd-install",), network)),
        ]

        def body(case):
            type_text, args, check = case
            with nsrun.start(nsrun.make_tree(type_text=type_text), args=args, tty0=True) as run:
                check(run)

        in_parallel(self, cases, body)

    def test_failed_mode_prompts_after_unmounting(self):
        # Each mode searches for 20 seconds before it gives up.
        cases = [
            ("CD-ROM without disk", ("cdrom\n", (), "\nFATAL ERROR: no harddrives found\n")),
            ("staging without disk", (None, ("-hdd-install",), "\nFATAL ERROR: No hard disk found\n")),
        ]

        def body(case):
            type_text, args, failure = case
            with tempfile.TemporaryDirectory() as mnt, tempfile.TemporaryDirectory() as floppy:
                tree = nsrun.make_tree(type_text=type_text)
                with nsrun.start(tree, args=args, binds=[(mnt, "mnt"), (floppy, "floppy")]) as run:
                    expect(run, SEARCH)
                    pid = installer_pid(run)
                    self.assertEqual(mounts(pid).get("/proc"), "proc")
                    self.assertIn("/mnt", mounts(pid))
                    self.assertIn("/floppy", mounts(pid))
                    expect(run, re.compile(pattern(failure + "Press ENTER to reboot\n") + "$"), 90)
                    points = mounts(pid)
                    self.assertNotIn("/mnt", points)
                    self.assertNotIn("/floppy", points)
                    run.expect_absent("Rebooting", 1)
                    run.send("ab")
                    expect(run, "\a\a")
                    run.send("\r")
                    self.assertEqual(run.wait().kind, "reboot")
                    self.assertTrue(text(run).endswith(failure + "Press ENTER to reboot\n\a\a" + REBOOT_TAIL),
                                    text(run))

        in_parallel(self, cases, body)

    def test_program_name_with_init_forks_a_waiting_parent(self):
        console_signals = {signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}
        installer_signals = ({signal.SIGINT, signal.SIGCHLD}, {signal.SIGPIPE} | console_signals)

        def body(case):
            program, forks = case
            with nsrun.start(nsrun.make_tree(installer=program), program=program) as run:
                expect(run, INTERNAL_ERROR)
                kids = children(run.host_pid)
                if forks:
                    self.assertEqual(len(kids), 1, kids)
                    self.assertEqual(signal_sets(run.host_pid), (set(), console_signals),
                                     "the waiting parent installs no handlers and ignores the console's signals")
                    self.assertEqual(signal_sets(kids[0]), installer_signals)
                else:
                    self.assertEqual(kids, [])
                    self.assertEqual(signal_sets(run.host_pid), installer_signals)
                run.send("\r")
                self.assertEqual(run.wait().kind, "reboot")

        in_parallel(self, [(p, (p, forks)) for p, forks in [
            ("/sbin/init", True), ("/usr/bin/xinit", True), ("/sbin/installer", False)]], body)

    def test_waiting_parent_returns_the_installers_wait_status(self):
        with nsrun.start(nsrun.make_tree()) as run:
            expect(run, INTERNAL_ERROR)
            kids = children(run.host_pid)
            self.assertEqual(len(kids), 1, kids)
            os.kill(kids[0], signal.SIGTERM)
            ending = run.wait()
            self.assertEqual((ending.kind, ending.value), ("exit", signal.SIGTERM))

    def test_console_moves_to_the_serial_line_without_tty0(self):
        sfdisk = "#!/bin/sh\necho ran >> /tmp/sfdisk-runs\necho sfdisk-ran >&2\n"

        def body(tty0):
            tree = nsrun.make_tree(type_text="cdrom\n", busybox="/bin/sh", files={"/sbin/sfdisk": sfdisk})
            with nsrun.start(tree, tty0=tty0) as run:
                expect(run, SEARCH)
                self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(tree, "tmp/sfdisk-runs"))),
                                "the disk search never ran the tool")
                pid = installer_pid(run)
                links = [os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in range(3)]
                modes = []
                for fd in range(3):
                    with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                        flags = int(re.search(r"flags:\s*(\d+)", f.read()).group(1), 8)
                    modes.append(flags & os.O_ACCMODE)
                serial = os.path.join(tree, "dev/ttyS0")  # as seen from outside the tree
                if tty0:
                    self.assertNotIn(serial, links)
                    self.assertEqual(modes, [os.O_RDWR] * 3, "the descriptors it was started with")
                    self.assertTrue(wait_until(lambda: "sfdisk-ran\n" in run.log()), run.log())
                else:
                    self.assertEqual(links, [serial] * 3)
                    self.assertEqual(modes, [os.O_RDONLY, os.O_WRONLY, os.O_WRONLY])
                    self.assertEqual(run.log(), "", "tool output must be discarded")
                self.assertEqual(abort(run).kind, "reboot")

        in_parallel(self, [("with tty0", True), ("without tty0", False)], body)

    def test_interrupt_during_a_wait_aborts_unmounts_and_reboots_after_enter(self):
        def body(stop_output):
            with tempfile.TemporaryDirectory() as mnt, tempfile.TemporaryDirectory() as boot, \
                    tempfile.TemporaryDirectory() as floppy:
                tree = nsrun.make_tree(type_text="cdrom\n")
                binds = [(mnt, "mnt"), (boot, "mnt/boot"), (floppy, "floppy")]
                with nsrun.start(tree, binds=binds) as run:
                    expect(run, SEARCH)
                    pid = installer_pid(run)
                    if stop_output:
                        # Ctrl-S holds the next progress dot inside its write(2).
                        run.send("\x13")
                        self.assertTrue(wait_until(lambda: syscall(pid).startswith("1 0x1 ")), syscall(pid))
                    else:
                        expect(run, ".")  # the dots are under way
                    taken = ("/mnt", "/mnt/boot", "/floppy")
                    self.assertTrue(set(taken) <= set(mounts(pid)), mounts(pid))
                    run.send("\x03")
                    expect(run, re.compile(r"\.*" + pattern(ABORT_NOTICE)))
                    self.assertTrue(wait_until(lambda: not set(taken) & set(mounts(pid))), mounts(pid))
                    # Waiting for ENTER: other keys ring, a second Ctrl-C changes nothing.
                    time.sleep(1)
                    self.assertTrue(run.running(), "the abort path went on without ENTER")
                    run.send("x")
                    expect(run, "\a")
                    time.sleep(0.3)
                    run.send("\x03")
                    run.expect_absent("Installation aborted", 1)
                    self.assertTrue(run.running(), "a second Ctrl-C ended the wait for ENTER")
                    run.send("\r")
                    self.assertEqual(run.wait().kind, "reboot")
                    notice_end = text(run).index(ABORT_NOTICE) + len(ABORT_NOTICE)
                    self.assertEqual(text(run)[notice_end:], "\a\x1b[?25h")

        in_parallel(self, [("output flowing", False), ("console output stopped", True)], body)

    def test_a_tool_ending_during_the_abort_wait_does_not_end_it(self):
        # The disk search's tool dies of the same Ctrl-C, at once or half a
        # second later (while the wait for ENTER is under way).
        def body(sfdisk):
            tree = nsrun.make_tree(type_text="cdrom\n", busybox="/bin/sh", files={"/sbin/sfdisk": sfdisk})
            with nsrun.start(tree) as run:
                expect(run, SEARCH)
                self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(tree, "tmp/sfdisk-running"))),
                                "the disk search never ran the tool")
                pid = installer_pid(run)
                run.send("\x03")
                expect(run, ABORT_NOTICE)
                # The tool stays a zombie: the stream it belongs to is never closed.
                self.assertTrue(wait_until(lambda: all(state(kid) == "Z" for kid in children(pid))),
                                "the tool outlived the interrupt")
                time.sleep(1)
                self.assertTrue(run.running(), "the tool's end broke off the wait for ENTER")
                run.send("x")
                expect(run, "\a")
                run.send("\r")
                self.assertEqual(run.wait().kind, "reboot")

        in_parallel(self, [
            ("dies at once", "#!/bin/sh\ntouch /tmp/sfdisk-running\nsleep 30\n"),
            # Short sleeps: an interrupt taken between two commands runs the
            # trap only after the next one.
            ("takes half a second", "#!/bin/sh\ntrap 'sleep 0.5; exit 1' INT\ntouch /tmp/sfdisk-running\n"
                                    "while :; do sleep 1; done\n"),
        ], body)

    def test_quit_key_neither_ends_nor_stops_the_installer(self):
        def body(key):
            tree = nsrun.make_tree(type_text="cdrom\n", busybox="/bin/sh",
                                   files={"/sbin/sfdisk": "#!/bin/sh\nsleep 30\n"})
            with nsrun.start(tree) as run:
                expect(run, SEARCH + ".")
                pid = installer_pid(run)
                run.send(key)
                time.sleep(1)
                self.assertTrue(run.running(), "the key ended the installer")
                self.assertNotIn(state(pid), ("T", "Z"), "the key stopped or ended the installer")
                self.assertEqual(installer_pid(run), pid)
                # The dots go on, and Ctrl-C still takes the abort path.
                expect(run, ".")
                self.assertEqual(abort(run).kind, "reboot")

        in_parallel(self, [("Ctrl-\\", "\x1c")], body)

    def test_interrupt_after_the_installation_ends_the_final_wait(self):
        def body(case):
            type_text, before_prompt = case
            with nsrun.start(nsrun.make_tree(type_text=type_text)) as run:
                expect(run, before_prompt + "Press ENTER to reboot\n")
                run.send("\x03")
                self.assertEqual(run.wait(20).kind, "reboot")
                self.assertNotIn("aborted", text(run))
                self.assertTrue(text(run).endswith(REBOOT_TAIL), text(run))

        in_parallel(self, [
            ("line mode", ("bogus\n", "FATAL ERROR: internal error\n")),
            ("raw mode", ("net\n", "FATAL ERROR: no network card found\n")),
        ], body)

    def test_runner_refuses_outside_a_new_pid_namespace_or_the_hosts_root(self):
        tree = nsrun.make_tree(installer=None, busybox="/bin/sh", files={"/bin/probe": "#!/bin/sh\ntouch /ran\n"})
        try:
            for root, without_pid_namespace, kind, reason in [
                    (tree, True, "refused", "not in a new PID namespace"),
                    ("/", False, "setup", "TREE must be a directory other than /")]:
                with nsrun.start(root, program="/bin/probe", without_pid_namespace=without_pid_namespace,
                                 remove_tree=False) as run:
                    ending = run.wait()
                self.assertEqual(ending.kind, kind, ending)
                self.assertIn(reason, ending.message)
                self.assertFalse(os.path.exists(os.path.join(tree, "ran")))
        finally:
            nsrun.remove_tree(tree)

    def test_runner_ends_the_namespace_when_its_parent_dies(self):
        tree = nsrun.make_tree()
        try:
            parent = subprocess.Popen([sys.executable, "-c", (
                "import subprocess, sys, time\n"
                "runner = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
                "print(runner.pid, flush=True)\n"
                "time.sleep(60)\n"), os.path.join(nsrun.build_dir(), "nsrun"), tree, "/sbin/init"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            runner = int(parent.stdout.readline())
            self.assertTrue(wait_until(lambda: children(runner)), "no namespace started")
            init = children(runner)[0]
            parent.kill()
            parent.wait()
            parent.stdout.close()
            self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % init)),
                            "the installer outlived its test")
        finally:
            nsrun.remove_tree(tree)

if __name__ == "__main__":
    unittest.main()
