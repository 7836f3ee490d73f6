"""The package tool and the package format from the outside: packages made
by `opk build` install byte for byte and are plain tar archives; archives
written by GNU tar and by Python's tarfile, sealed with a PKGSUM member, are
read and installed; a full disk leaves the target as it was; the memory of
an installation does not grow with the package; the tool's commands, help
and errors.

Runs as root (owners and device nodes); the full-disk cases mount a small
tmpfs inside a private mount namespace of their own.
"""

import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "build")
OPK = os.path.join(BUILD_DIR, "opk")

INFO = "name: demo\nversion: 2.1\ndescription: demonstration package\ndepends: base libc\n"
FULL_NAME = "demo-2.1"
LONG_DIR = "usr/share/" + "a-rather-long-directory-name/" * 4  # beyond the 100 bytes of a name field
BIG_UID = 3000000  # beyond the 7 octal digits of a header field


def opk(*args, stdin=None):
    return subprocess.run([OPK, *args], input=stdin, capture_output=True)


def set_times(path, seconds):
    os.utime(path, (seconds, seconds), follow_symlinks=False)


def make_tree(root, big_owner=True, devices=True, long_names=True):
    """A source tree with every kind of member; PKGINFO at its top."""
    os.makedirs(root)
    with open(os.path.join(root, "PKGINFO"), "w") as f:
        f.write(INFO)
    entries = [
        ("etc/", None, 0o755),
        ("etc/hostname", b"router\n", 0o644),
        ("etc/shadow", b"root:*:1:0:99999:7:::\n", 0o600),
        ("etc/empty", b"", 0o644),
        ("bin/", None, 0o755),
        ("bin/tool", bytes(range(256)) * 5000, 0o4755),  # over one buffer of the reader
        ("tmp/", None, 0o1777),
        ("var/lib/state/", None, 0o700),
        (LONG_DIR, None, 0o755),
        (LONG_DIR + "long-file-name.txt", b"long\n", 0o444),
    ]
    for path, data, mode in entries:
        full = os.path.join(root, path)
        if data is None:
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as f:
                f.write(data)
        os.chmod(full, mode)
    os.symlink("hostname", os.path.join(root, "etc/name"))
    if long_names:
        os.symlink("/" + LONG_DIR + "x" * 40, os.path.join(root, "etc/far"))  # a target beyond 100 bytes
        # Beyond the 255 bytes that the name and prefix fields hold together.
        deep = os.path.join(root, LONG_DIR, "b" * 120)
        os.makedirs(deep)
        with open(os.path.join(deep, "c" * 30), "wb") as f:
            f.write(b"deep\n")
    os.link(os.path.join(root, "bin/tool"), os.path.join(root, "bin/tool-again"))
    os.mkfifo(os.path.join(root, "var/lib/state/fifo"))
    os.chmod(os.path.join(root, "var/lib/state/fifo"), 0o620)
    if devices:
        os.makedirs(os.path.join(root, "dev"))
        os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(root, "dev/sda"), 0o660 | stat.S_IFBLK, os.makedev(8, 0))
        os.chmod(os.path.join(root, "dev/null"), 0o666)
        os.chmod(os.path.join(root, "dev/sda"), 0o660)
    os.chown(os.path.join(root, "etc/shadow"), 0, 42)
    os.chown(os.path.join(root, "var/lib/state"), 1234, 5678)
    if big_owner:
        os.chown(os.path.join(root, "tmp"), BIG_UID, BIG_UID + 1)
    os.chown(os.path.join(root, "etc/name"), 7, 8, follow_symlinks=False)
    seconds = 1500000000
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames:
            seconds += 1
            set_times(os.path.join(dirpath, name), seconds)


def describe(root, skip=("PKGINFO", "var/pdb")):
    """Path -> (type, mode, uid, gid, mtime, contents or target or device,
    hard-link group) for a tree."""
    result = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if rel in skip or any(rel.startswith(s + "/") for s in skip):
                continue
            st = os.lstat(full)
            kind = stat.S_IFMT(st.st_mode)
            if stat.S_ISREG(kind):
                with open(full, "rb") as f:
                    body = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(kind):
                body = os.readlink(full)
            elif stat.S_ISCHR(kind) or stat.S_ISBLK(kind):
                body = (os.major(st.st_rdev), os.minor(st.st_rdev))
            else:
                body = None
            group = inodes.setdefault((st.st_dev, st.st_ino), rel) if stat.S_ISREG(kind) else rel
            result[rel] = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, int(st.st_mtime), body, group)
    return result


def payload_names(root):
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            names.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(names)


def seal_with_gnu_tar(archive, fmt, work):
    """Appends PKGSUM, the digest of every byte before it, with GNU tar."""
    with tarfile.open(archive) as tf:
        tf.getmembers()
        end = tf.offset
    with open(archive, "rb") as f:
        digest = hashlib.sha256(f.read(end)).hexdigest()
    sumdir = os.path.join(work, "sum-" + fmt)
    os.makedirs(sumdir)
    with open(os.path.join(sumdir, "PKGSUM"), "w") as f:
        f.write("sha256 %s\n" % digest)
    subprocess.run(["tar", "--format=" + fmt, "-C", sumdir, "-rf", archive, "PKGSUM"], check=True)


def python_tarfile_package(source, fmt, with_global_header):
    """The bytes of a package that Python's tarfile writes from source."""
    out = io.BytesIO()
    pax_headers = {"comment": "written by tarfile"} if with_global_header else None
    with tarfile.open(fileobj=out, mode="w", format=fmt, pax_headers=pax_headers) as tf:
        tf.add(os.path.join(source, "PKGINFO"), "PKGINFO")
        for rel in payload_names(source):
            if rel != "PKGINFO":
                tf.add(os.path.join(source, rel), rel, recursive=False)
        tf.fileobj.flush()
        digest = hashlib.sha256(out.getvalue()[: tf.offset]).hexdigest()
        text = ("sha256 %s\n" % digest).encode()
        member = tarfile.TarInfo("PKGSUM")
        member.size = len(text)
        member.mtime = 1500000000
        tf.addfile(member, io.BytesIO(text))
    return out.getvalue()


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="test_opk.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def install_and_compare(self, package, source, what):
        root = self.path("root-" + what)
        os.makedirs(root)
        done = opk("install", package, "--root", root)
        self.assertEqual(done.returncode, 0, what + ": " + done.stderr.decode())
        self.assertEqual(describe(root), describe(source), what)
        with open(os.path.join(root, "var/pdb/demo/PKGINFO")) as f:
            self.assertEqual(f.read(), INFO)
        return root


class RoundTrip(Work):
    def test_built_package_installs_byte_for_byte_and_is_a_tar_archive(self):
        source = self.path("src")
        make_tree(source)
        package = self.path("demo.opk")
        done = opk("build", source, package)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.install_and_compare(package, source, "built")

        listed = subprocess.run(["tar", "tvf", package], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stderr, "")
        names = [line.split(" -> ")[0].split(" link to ")[0].split()[-1].rstrip("/")
                 for line in listed.stdout.splitlines()]
        self.assertEqual(names[0], "PKGINFO")
        self.assertEqual(names[-1], "PKGSUM")
        self.assertEqual(names[1:-1], [n for n in payload_names(source) if n != "PKGINFO"])
        by_name = dict(zip(names, listed.stdout.splitlines()))
        self.assertRegex(by_name["bin/tool"], r"^-rwsr-xr-x 0/0 +1280000 ")
        self.assertRegex(by_name["dev/sda"], r"^brw-rw---- 0/0 +8,0 ")
        self.assertRegex(by_name["var/lib/state"], r"^drwx------ 1234/5678 ")

        # GNU tar extracts the same tree (long names, big owners, links and devices included).
        extracted = self.path("extracted")
        os.makedirs(extracted)
        subprocess.run(["tar", "-xpf", package, "--numeric-owner", "-C", extracted], check=True)
        self.assertEqual(describe(extracted, skip=("PKGINFO", "PKGSUM")), describe(source))

        # opk list agrees with tar on every member between PKGINFO and PKGSUM.
        ours = opk("list", package)
        self.assertEqual(ours.returncode, 0, ours.stderr.decode())
        our_names = [re.match(r"^\S+ \S+ +\d+ \S+ \S+ (\S+)", line).group(1).rstrip("/")
                     for line in ours.stdout.decode().splitlines()]
        self.assertEqual(our_names, names[1:-1])

    def test_reproducible_with_source_date_epoch(self):
        source = self.path("src")
        make_tree(source)
        env = dict(os.environ, SOURCE_DATE_EPOCH="1234567890")
        outputs = []
        for n in (1, 2):
            out = self.path("demo%d.opk" % n)
            subprocess.run([OPK, "build", "--owner=0:0", source, out], env=env, check=True)
            with open(out, "rb") as f:
                outputs.append(f.read())
            # Later times in the tree must not show in the next package.
            set_times(os.path.join(source, "etc/hostname"), 1700000000)
        self.assertEqual(outputs[0], outputs[1])
        root = self.path("root")
        os.makedirs(root)
        self.assertEqual(opk("install", self.path("demo1.opk"), "--root", root).returncode, 0)
        installed = describe(root)
        self.assertEqual({v[4] for v in installed.values()}, {1234567890})
        self.assertEqual({(v[2], v[3]) for v in installed.values()}, {(0, 0)})


class ForeignArchives(Work):
    def test_gnu_tar_archives_with_pkgsum(self):
        source = self.path("src")
        make_tree(source)
        top = sorted(os.listdir(source))
        top.remove("PKGINFO")
        for fmt, prefix in (("gnu", ""), ("pax", "./")):
            with self.subTest(fmt=fmt):
                archive = self.path("gnu-%s.opk" % fmt)
                subprocess.run(["tar", "--format=" + fmt, "-C", source, "-cf", archive, prefix + "PKGINFO"]
                               + [prefix + name for name in top], check=True)
                seal_with_gnu_tar(archive, fmt, self.work)
                verified = opk("verify", archive)
                self.assertEqual(verified.returncode, 0, verified.stderr.decode())
                self.assertIn(FULL_NAME, verified.stdout.decode())
                self.install_and_compare(archive, source, "gnu-" + fmt)

    def test_sparse_members_are_refused(self):
        # Their data is a map of holes and pieces; installed as it stands it would be wrong.
        source = self.path("sparse")
        os.makedirs(source)
        with open(os.path.join(source, "PKGINFO"), "w") as f:
            f.write(INFO)
        with open(os.path.join(source, "holes"), "wb") as f:
            f.seek(1 << 20)
            f.write(b"end")
        for fmt in ("gnu", "pax"):
            with self.subTest(fmt=fmt):
                archive = self.path("sparse-%s.opk" % fmt)
                subprocess.run(["tar", "--format=" + fmt, "--sparse", "-C", source, "-cf", archive, "PKGINFO",
                                "holes"], check=True)
                seal_with_gnu_tar(archive, fmt, self.work)
                root = self.path("root-sparse-" + fmt)
                os.makedirs(root)
                done = opk("install", archive, "--root", root)
                self.assertEqual(done.returncode, 1)
                self.assertIn(FULL_NAME, done.stderr.decode())
                self.assertEqual(os.listdir(root), [])
                self.assertNotEqual(opk("verify", archive).returncode, 0)

    def test_python_tarfile_archives_with_pkgsum(self):
        source = self.path("src")
        make_tree(source, big_owner=False, long_names=False)
        cases = (("ustar", tarfile.USTAR_FORMAT, False), ("gnu", tarfile.GNU_FORMAT, False),
                 ("pax with a global header", tarfile.PAX_FORMAT, True))
        for what, fmt, global_header in cases:
            with self.subTest(what):
                package = self.path("py-%d.opk" % fmt)
                with open(package, "wb") as f:
                    f.write(python_tarfile_package(source, fmt, global_header))
                info = opk("info", package)
                self.assertEqual(info.returncode, 0, info.stderr.decode())
                self.assertEqual(info.stdout.decode(), INFO + "signers: none\n")
                self.install_and_compare(package, source, "py-%d" % fmt)


FULL_DISK_INNER = "--full-disk-inner"


REPLACED = "d/f%015d" % 10
LONG_NAME = "d/" + "z" * 200


def fill_directory(root):
    """A directory whose one block holds room for a few short names but not
    for LONG_NAME, on a file system without a free block."""
    directory = os.path.join(root, "d")
    os.makedirs(directory)
    try:
        with open(os.path.join(root, "filler"), "wb") as f:
            while True:
                f.write(b"x" * 1024)
                f.flush()
    except OSError:
        pass
    n = 0
    try:
        while True:
            open(os.path.join(root, "d/f%015d" % n), "w").close()
            n += 1
    except OSError:
        pass
    for i in range(4):
        os.unlink(os.path.join(root, "d/f%015d" % i))


def full_disk_inner(work, kind, options):
    """Inside a private mount namespace: a small file system as the target,
    one installation; prints the tree before and after and opk's result.
    kind is "tmpfs" (options are its mount options, large.opk goes in) or
    "ext2" (a loop-mounted image with a full directory, commit.opk goes in)."""
    root = os.path.join(work, "small")
    os.makedirs(root, exist_ok=True)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", root], check=True)
    else:
        image = os.path.join(work, "small.img")
        with open(image, "wb") as f:
            f.truncate(2 << 20)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-N", "128", image], check=True)
        # The loop device goes with the unmount (mount sets it to clear itself).
        subprocess.run(["mount", "-o", "loop", image, root], check=True)
    try:
        if kind == "tmpfs":
            os.makedirs(os.path.join(root, "etc"))
            with open(os.path.join(root, "etc/hostname"), "w") as f:
                f.write("old\n")
            package, args = "large.opk", ()
        else:
            fill_directory(root)
            package, args = "commit.opk", ("--no-record",)
        before = describe(root, skip=())
        done = opk("install", os.path.join(work, package), "--root", root, *args)
        after = describe(root, skip=())
        print(json.dumps({"before": repr(before), "after": repr(after), "status": done.returncode,
                          "stderr": done.stderr.decode()}))
    finally:
        subprocess.run(["umount", root], check=True)


class FullDisk(Work):
    def run_inner(self, kind, options):
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), FULL_DISK_INNER, self.work, kind, options],
                              capture_output=True, text=True, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(result["status"], 1)
        self.assertEqual(result["after"], result["before"])
        self.assertIn(FULL_NAME, result["stderr"])
        self.assertIn("No space left on device", result["stderr"])
        self.assertEqual(result["stderr"].count("\n"), 1, result["stderr"])
        return result["stderr"]

    def test_full_disk_leaves_the_target_unchanged(self):
        source = self.path("src")
        os.makedirs(os.path.join(source, "etc"))
        os.makedirs(os.path.join(source, "usr/lib"))
        with open(os.path.join(source, "PKGINFO"), "w") as f:
            f.write(INFO)
        with open(os.path.join(source, "etc/hostname"), "w") as f:
            f.write("new\n")
        for n in range(40):
            with open(os.path.join(source, "usr/lib/small%02d" % n), "w") as f:
                f.write("x")
        with open(os.path.join(source, "usr/lib/large"), "wb") as f:
            f.write(os.urandom(3 << 20))
        self.assertEqual(opk("build", source, self.path("large.opk")).returncode, 0)
        cases = (("no room for the data", "size=1m"), ("no inodes left", "size=16m,nr_inodes=20"))
        for what, options in cases:
            with self.subTest(what):
                self.run_inner("tmpfs", options)

    @unittest.skipUnless(shutil.which("mke2fs"), "needs mke2fs")
    def test_full_directory_at_the_last_move(self):
        # Every member is staged, the first replaces a file, and the second
        # cannot take its long name in a directory that cannot grow: the
        # replaced file must come back.
        source = self.path("src-commit")
        os.makedirs(os.path.join(source, "d"))
        with open(os.path.join(source, "PKGINFO"), "w") as f:
            f.write(INFO)
        for rel in (REPLACED, LONG_NAME):
            open(os.path.join(source, rel), "w").close()
            os.chmod(os.path.join(source, rel), 0o600)
        self.assertEqual(opk("build", source, self.path("commit.opk")).returncode, 0)
        message = self.run_inner("ext2", "")
        self.assertIn("cannot move into place " + LONG_NAME, message)


BUSYBOX = "/bin/busybox"


def max_rss_kib(args):
    """Runs args and returns (exit status, peak resident memory in KiB).

    The peak that wait4 reports for a child of this process would include
    this interpreter's own memory, which the child shares until it execs;
    busybox's time forks from a small process and reports the wait4 figure
    of that grandchild. It prints ru_maxrss as though it were a count of
    4 KiB pages, hence the division."""
    done = subprocess.run([BUSYBOX, "time", "-f", "%M %x", *args], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    peak, status = done.stderr.split()[-2:]
    return int(status), int(peak) // 4


class Memory(Work):
    @unittest.skipUnless(os.path.exists(BUSYBOX), "needs busybox")
    def test_peak_memory_does_not_grow_with_the_package(self):
        peaks = {}
        for megabytes in (10, 500):
            source = self.path("src%d" % megabytes)
            os.makedirs(os.path.join(source, "data"))
            with open(os.path.join(source, "PKGINFO"), "w") as f:
                f.write(INFO)
            # Sparse: the package holds its zeros, the source costs nothing.
            with open(os.path.join(source, "data/blob"), "wb") as f:
                f.truncate(megabytes << 20)
            package = self.path("m%d.opk" % megabytes)
            self.assertEqual(opk("build", source, package).returncode, 0)
            shutil.rmtree(source)
            root = self.path("root%d" % megabytes)
            os.makedirs(root)
            status, peak = max_rss_kib([OPK, "install", package, "--root", root])
            self.assertEqual(status, 0)
            self.assertEqual(os.path.getsize(os.path.join(root, "data/blob")), megabytes << 20)
            self.assertGreater(peak, 100)
            peaks[megabytes] = peak
            os.unlink(package)
            shutil.rmtree(root)
        # Fifty times the data may cost no more than a little allocator noise.
        self.assertLess(peaks[500], peaks[10] + 1024, peaks)


class Tool(Work):
    def test_info_verify_and_install_from_standard_input(self):
        source = self.path("src")
        make_tree(source, big_owner=False, devices=False)
        package = self.path("demo.opk")
        self.assertEqual(opk("build", "--mtime=1000", source, package).returncode, 0)
        info = opk("info", package)
        self.assertEqual((info.returncode, info.stdout.decode()), (0, INFO + "signers: none\n"))
        verified = opk("verify", package)
        self.assertEqual((verified.returncode, verified.stdout.decode()),
                         (0, package + ": OK (demo-2.1)\n  not signed\n"))
        root = self.path("root")
        os.makedirs(root)
        with open(package, "rb") as f:
            done = opk("install", "-", "--root", root, stdin=f.read())
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        with open(os.path.join(root, "etc/hostname")) as f:
            self.assertEqual(f.read(), "router\n")
        self.assertEqual(os.lstat(os.path.join(root, "etc/hostname")).st_mtime, 1000)
        installed = opk("installed", "--root", root)
        self.assertEqual((installed.returncode, installed.stdout.decode()), (0, "demo 2.1\n"))

    def test_help(self):
        self.assertEqual(opk("--help").returncode, 0)
        self.assertIn(b"install FILE --root DIR", opk("--help").stdout)
        for command in ("build", "info", "verify", "list", "install", "keygen", "sign", "installed"):
            with self.subTest(command):
                done = opk(command, "--help")
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith(b"usage: opk " + command.encode()), done.stdout)

    def test_errors(self):
        source = self.path("src")
        make_tree(source, big_owner=False, devices=False)
        good = self.path("good.opk")
        self.assertEqual(opk("build", source, good).returncode, 0)
        with open(good, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        damaged = self.path("damaged.opk")
        with open(damaged, "wb") as f:
            f.write(data)
        data[len(data) // 2] ^= 1
        data[0] ^= 1  # the first header: the package cannot name itself
        nameless = self.path("nameless.opk")
        with open(nameless, "wb") as f:
            f.write(data)
        no_info = self.path("noinfo")
        os.makedirs(os.path.join(no_info, "etc"))
        bad_info = self.path("badinfo")
        os.makedirs(bad_info)
        with open(os.path.join(bad_info, "PKGINFO"), "w") as f:
            f.write("name: Bad Name\nversion: 1\n")
        root = self.path("root")
        os.makedirs(root)
        missing = self.path("missing.opk")
        cases = (
            ((), 2, "usage: opk"),
            (("frobnicate",), 2, "unknown command 'frobnicate'"),
            (("build", source), 2, "build needs SRCDIR and OUT.opk"),
            (("build", "--owner=x", source, self.path("o.opk")), 2, "bad --owner value"),
            (("build", no_info, self.path("o.opk")), 1, "PKGINFO"),
            (("build", bad_info, self.path("o.opk")), 1, "invalid package name"),
            (("build", self.path("nothing"), self.path("o.opk")), 1, "No such file or directory"),
            (("info", damaged), 1, "not a valid package"),
            (("verify", damaged), 1, "not a valid package"),
            (("verify", missing), 1, "No such file or directory"),
            (("list", damaged), 1, "not a valid package"),
            (("info",), 2, "expected one FILE"),
            (("install", good), 2, "install needs FILE and --root DIR"),
            (("installed", "--root"), 2, "expected nothing or --root DIR"),
            (("install", good, "--root", root, "--bogus"), 2, "unknown option --bogus"),
            (("install", missing, "--root", root), 1, "No such file or directory"),
            (("install", damaged, "--root", root), 1, "Package %s not installed" % FULL_NAME),
            (("install", nameless, "--root", root), 1, "Package from %s not installed" % nameless),
            (("install", good, "--root", self.path("nothing")), 1, "the target %s is not a directory"
             % self.path("nothing")),
        )
        for args, status, message in cases:
            with self.subTest(args=args):
                done = opk(*args)
                self.assertEqual(done.returncode, status, done.stderr.decode())
                self.assertIn(message, done.stderr.decode())
                self.assertEqual(done.stdout, b"")
        self.assertEqual(os.listdir(root), [])
        self.assertFalse(os.path.exists(self.path("o.opk")))
        self.assertEqual(sorted(os.listdir(self.work)), sorted(["src", "good.opk", "damaged.opk", "nameless.opk",
                                                                "noinfo", "badinfo", "root"]))

    def test_output_inside_the_source_tree(self):
        source = self.path("src")
        make_tree(source, big_owner=False, devices=False)
        package = os.path.join(source, "demo.opk")
        for _ in range(2):
            done = opk("build", source, package)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
        listed = opk("list", package).stdout.decode()
        # The second build takes the first one's file, never its own.
        self.assertIn(" demo.opk\n", listed)
        self.assertNotIn(".part", listed)
        self.assertEqual(opk("verify", package).returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == FULL_DISK_INNER:
        full_disk_inner(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    unittest.main()
