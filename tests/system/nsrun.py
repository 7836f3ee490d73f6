"""Runs a program as PID 1 of a fresh PID + mount + network namespace.

A thin Python face of build/nsrun for system tests. The program (usually
the installer, copied into the tree as /sbin/init) runs chrooted into a
temporary environment tree, with its console on a pseudo-terminal that the
test reads and types into; a reboot ends the namespace.

    import nsrun
    tree = nsrun.make_tree(type_text="cdrom\\n")
    with nsrun.start(tree) as run:
        run.expect("Press ENTER to reboot")
        run.send("\\r")
        ending = run.wait()
        assert ending.kind == "reboot"

make_tree(type_text=None, installer="/sbin/init", busybox=None, files=None)
    Makes a temporary tree (removed by Run.close, or by remove_tree) and
    returns its path. type_text, when not None, is written to /TYPE
    (bytes or str, exactly as given). installer is the path inside the tree
    at which build/installer is copied (None: no installer). busybox is a
    path inside the tree for Debian's busybox-static (e.g. "/bin/sh").
    files maps paths inside the tree to bytes/str contents (written with
    mode 0755 when the contents start with "#!").

start(tree, program="/sbin/init", args=(), tty0=False, binds=(), netns=None,
      without_pid_namespace=False, remove_tree=True) -> Run
    Starts build/nsrun. program and args are the command inside the tree.
    tty0 gives the tree a /dev/tty0 (the VGA console case; without it the
    installer talks on /dev/ttyS0). Both are the same pseudo-terminal.
    /dev/tty9 is a log file the test reads through Run.log().
    binds is a list of (host_path, path_in_tree) bind mounts, e.g. a loop
    device node made by the test: (loopdev, "/dev/sda").
    netns is a network namespace path (e.g. "/run/netns/NAME") to join
    instead of a new one holding only loopback.
    without_pid_namespace only serves to show that nsrun refuses to run.

Run
    expect(text, timeout=30) -> str
        Waits until text (str or compiled regular expression) appears in
        the output after the previous match; returns the whole output so
        far. On timeout it fails (AssertionError) showing the whole output.
    expect_absent(text, seconds) fails if text appears within seconds.
    running()      True while the namespace has not ended.
    send(data)     types bytes or str (a carriage return is the Enter key,
                   "\\x03" is Ctrl-C).
    output         all output so far (str, latin-1 decoded, escapes kept).
    log()          what the program wrote to /dev/tty9.
    host_pid       host pid of the namespace's PID 1 (None if refused).
    wait(timeout=60) -> Ending
        Waits for the namespace to end; fails on timeout (killing it).
    kill()         kills the namespace.
    close()        kills it if still running and removes the tree.
    Usable as a context manager (close on exit).

Ending(kind, value, message)
    kind is "reboot" (init ended by SIGHUP), "exit" (value: the code),
    "signal" (value: the signal number), "refused" or "setup" (message:
    nsrun's explanation).
"""

import collections
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

Ending = collections.namedtuple("Ending", "kind value message")

BUSYBOX = "/bin/busybox"


def build_dir():
    return os.environ.get("BUILD_DIR") or os.path.join(source_dir(), "build")


def source_dir():
    return os.environ.get("SOURCE_DIR") or os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))


def _write(path, contents, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = contents.encode("latin-1") if isinstance(contents, str) else contents
    with open(path, "wb") as f:
        f.write(data)
    if mode is None:
        mode = 0o755 if data.startswith(b"#!") else 0o644
    os.chmod(path, mode)


def make_tree(type_text=None, installer="/sbin/init", busybox=None, files=None):
    tree = tempfile.mkdtemp(prefix="nsrun-tree-")
    for d in ("dev", "proc", "mnt", "floppy", "tmp", "sbin", "bin"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    if type_text is not None:
        _write(os.path.join(tree, "TYPE"), type_text)
    if installer:
        target = os.path.join(tree, installer.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.join(build_dir(), "installer"), target)
    if busybox:
        target = os.path.join(tree, busybox.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(BUSYBOX, target)
    for path, contents in (files or {}).items():
        _write(os.path.join(tree, path.lstrip("/")), contents)
    return tree


def remove_tree(tree):
    shutil.rmtree(tree, ignore_errors=True)


class Run:
    def __init__(self, tree, command, log_path, remove):
        self.tree = tree
        self._log_path = log_path
        self._remove = remove
        self._lock = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        self._cursor = 0
        self._ending = None
        self.host_pid = None
        self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._pump, args=(self._proc.stdout, self._out),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self._proc.stderr, self._err),
                                          daemon=True)]
        for t in self._readers:
            t.start()
        # The pid line comes before any output, or the refusal instead of it.
        deadline = time.monotonic() + 30
        with self._lock:
            while time.monotonic() < deadline:
                m = re.search(rb"nsrun: pid (\d+)\n", self._err)
                if m:
                    self.host_pid = int(m.group(1))
                    break
                if self._proc.poll() is not None and b"nsrun: " in self._err:
                    break
                self._lock.wait(0.1)

    def _pump(self, stream, sink):
        while True:
            data = os.read(stream.fileno(), 65536)
            with self._lock:
                if data:
                    sink.extend(data)
                self._lock.notify_all()
            if not data:
                return

    @property
    def output(self):
        with self._lock:
            return self._out.decode("latin-1")

    def log(self):
        with open(self._log_path, "rb") as f:
            return f.read().decode("latin-1")

    def _find(self, text, start):
        out = self._out.decode("latin-1")
        if hasattr(text, "search"):
            m = text.search(out, start)
            return m.end() if m else -1
        at = out.find(text, start)
        return at + len(text) if at >= 0 else -1

    def expect(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                end = self._find(text, self._cursor)
                if end >= 0:
                    self._cursor = end
                    return self._out.decode("latin-1")
                left = deadline - time.monotonic()
                finished = self._proc.poll() is not None and not any(
                    t.is_alive() for t in self._readers[:1])
                if left <= 0 or finished:
                    raise AssertionError("%r not seen within %ss; output so far:\n%s\nnsrun: %s" % (
                        text, timeout, self._out.decode("latin-1"),
                        self._err.decode("latin-1")))
                self._lock.wait(min(left, 0.2))

    def expect_absent(self, text, seconds):
        try:
            self.expect(text, seconds)
        except AssertionError:
            return
        raise AssertionError("%r appeared; output:\n%s" % (text, self.output))

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._proc.stdin.write(data)
        self._proc.stdin.flush()

    def running(self):
        return self._proc.poll() is None

    def kill(self):
        if self._proc.poll() is None:
            self._proc.terminate()

    def wait(self, timeout=60):
        if self._ending is None:
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self._proc.wait(10)
                raise AssertionError("namespace still running after %ss; output:\n%s" % (
                    timeout, self.output))
            for t in self._readers:
                t.join(10)
            err = self._err.decode("latin-1")
            last = [l for l in err.splitlines() if l.startswith("nsrun: ")]
            message = last[-1][len("nsrun: "):] if last else err
            code = self._proc.returncode
            if code == 0:
                self._ending = Ending("reboot", None, message)
            elif code == 1:
                self._ending = Ending("exit", int(message.split()[-1]), message)
            elif code == 2:
                self._ending = Ending("signal", int(message.split()[-1]), message)
            elif code == 3:
                self._ending = Ending("refused", None, message)
            else:
                self._ending = Ending("setup", code, message)
        return self._ending

    def close(self):
        if self._proc.poll() is None:
            self.kill()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        for stream in (self._proc.stdin, self._proc.stdout, self._proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        if self._remove:
            remove_tree(self.tree)
        try:
            os.unlink(self._log_path)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def start(tree, program="/sbin/init", args=(), tty0=False, binds=(), netns=None,
          without_pid_namespace=False, remove_tree=True):
    fd, log_path = tempfile.mkstemp(prefix="nsrun-tty9-")
    os.close(fd)
    command = [os.path.join(build_dir(), "nsrun"), "--log", log_path]
    if tty0:
        command.append("--tty0")
    for source, target in binds:
        command += ["--bind", "%s:%s" % (source, target)]
    if netns:
        command += ["--netns", netns]
    if without_pid_namespace:
        command.append("--without-pid-namespace")
    command += [tree, program] + list(args)
    return Run(tree, command, log_path, remove_tree)
