"""Signed packages from the outside: `opk keygen`, `opk sign`, `opk verify
--keys` and `opk install --keys` on packages built by `opk build`. The
signatures are checked a second time here with another Ed25519
implementation (python3-cryptography), over the exact bytes of the PKGSUM
member, and key ids are recomputed from the public keys."""

import base64
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

BUILD_DIR = os.environ.get("BUILD_DIR", "build")
OPK = os.path.join(BUILD_DIR, "opk")
INFO = "name: demo\nversion: 2.1\ndescription: signed demonstration\n"


def opk(*args):
    return subprocess.run([OPK, *args], capture_output=True, text=True)


def read(path, mode="rb"):
    with open(path, mode) as handle:
        return handle.read()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def members(package):
    """{name: bytes} of the package's tar members (read by Python's tarfile)."""
    with tarfile.open(package) as archive:
        return {m.name: archive.extractfile(m).read() for m in archive.getmembers() if m.isfile()}


def pkgsig_data_offset(data):
    """Offset of the PKGSIG member's data in the package bytes."""
    for offset in range(0, len(data), 512):
        if data[offset:offset + 7] == b"PKGSIG\0":
            return offset + 512
    raise AssertionError("no PKGSIG member")


class Signatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="test_opk_signatures.")
        source = os.path.join(cls.work, "src")
        os.makedirs(os.path.join(source, "etc"))
        write(os.path.join(source, "PKGINFO"), INFO.encode())
        write(os.path.join(source, "etc", "motd"), b"signed\n" * 3000)
        cls.unsigned = os.path.join(cls.work, "unsigned.opk")
        assert opk("build", "--mtime=1000", source, cls.unsigned).returncode == 0
        cls.keys = {}
        for name in ("old", "new", "other"):
            done = opk("keygen", os.path.join(cls.work, name))
            assert done.returncode == 0, done.stderr
            cls.keys[name] = os.path.join(cls.work, name)
        # One directory of trusted keys per set a router could trust.
        cls.trust = {}
        for label, names in (("old", ["old"]), ("new", ["new"]), ("both", ["old", "new"]), ("none", [])):
            directory = os.path.join(cls.work, "trust-" + label)
            os.makedirs(directory)
            for name in names:
                shutil.copy(cls.keys[name] + ".pub", directory)
            cls.trust[label] = directory

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)

    def package(self, *signers, name="p.opk"):
        """A copy of the unsigned package signed by signers, in order."""
        path = os.path.join(self.dir, name)
        shutil.copy(self.unsigned, path)
        for signer in signers:
            done = opk("sign", "--key", self.keys[signer] + ".sec", path)
            self.assertEqual(done.returncode, 0, done.stderr)
        return path

    def public(self, name):
        algorithm, key_id, key = read(self.keys[name] + ".pub", "r").split()
        return algorithm, key_id, base64.b64decode(key)

    # -- keys ----------------------------------------------------------

    def test_keygen_writes_a_secret_and_a_one_line_public_key(self):
        for name in self.keys:
            with self.subTest(name):
                mode = stat.S_IMODE(os.stat(self.keys[name] + ".sec").st_mode)
                self.assertEqual(mode, 0o600)
                text = read(self.keys[name] + ".pub", "r")
                self.assertRegex(text, r"^ed25519 [0-9a-f]{16} [A-Za-z0-9+/]{43}=\n$")
                algorithm, key_id, key = self.public(name)
                self.assertEqual(len(key), 32)
                self.assertEqual(key_id, hashlib.blake2b(key, digest_size=16).hexdigest()[:16])
        ids = {self.public(n)[1] for n in self.keys}
        self.assertEqual(len(ids), 3, "three keys, three ids")

    def test_keygen_refuses_to_overwrite(self):
        base = os.path.join(self.dir, "k")
        self.assertEqual(opk("keygen", base).returncode, 0)
        before = (read(base + ".sec"), read(base + ".pub"))
        for leave in (".sec", ".pub"):
            with self.subTest(existing=leave):
                other = os.path.join(self.dir, "only" + leave[1:])
                write(other + leave, b"mine\n")
                done = opk("keygen", other)
                self.assertEqual(done.returncode, 1)
                self.assertIn("exists already", done.stderr)
                self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("only" + leave[1:])),
                                 ["only" + leave[1:] + leave])
                self.assertEqual(read(other + leave), b"mine\n")
        done = opk("keygen", base)
        self.assertEqual(done.returncode, 1)
        self.assertEqual((read(base + ".sec"), read(base + ".pub")), before)

    # -- signing -------------------------------------------------------

    def test_signature_covers_the_pkgsum_bytes_and_tar_still_lists_the_package(self):
        path = self.package("old", "new")
        found = members(path)
        lines = found["PKGSIG"].decode().splitlines()
        self.assertEqual(len(lines), 2)
        for line, signer in zip(lines, ("old", "new")):
            algorithm, key_id, signature = line.split(" ")
            _, expected_id, key = self.public(signer)
            self.assertEqual((algorithm, key_id), ("ed25519", expected_id))
            Ed25519PublicKey.from_public_bytes(key).verify(base64.b64decode(signature), found["PKGSUM"])
            with self.assertRaises(InvalidSignature):
                Ed25519PublicKey.from_public_bytes(key).verify(base64.b64decode(signature),
                                                               found["PKGSUM"] + b"x")
        listed = subprocess.run(["tar", "tvf", path], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([l.split()[-1] for l in listed.stdout.splitlines()],
                         ["PKGINFO", "etc/", "etc/motd", "PKGSUM", "PKGSIG"])
        # Everything before the signature is the unsigned package's.
        unsigned = read(self.unsigned)
        self.assertEqual(read(path)[:len(unsigned) - 1024], unsigned[:-1024])
        info = opk("info", path)
        self.assertEqual(info.stdout.splitlines()[-1],
                         "signers: %s %s" % (self.public("old")[1], self.public("new")[1]))

    def test_signing_again_replaces_that_keys_line_only(self):
        once = read(self.package("old", "new", name="once.opk"))
        again = self.package("old", "new", name="again.opk")
        self.assertEqual(read(again), once, "Ed25519 signatures are deterministic")
        done = opk("sign", "--key", self.keys["old"] + ".sec", again)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "%s: signed by %s\n" % (again, self.public("old")[1]))
        lines = members(again)["PKGSIG"].decode().splitlines()
        self.assertEqual([l.split()[1] for l in lines], [self.public("new")[1], self.public("old")[1]])
        self.assertEqual(sorted(os.listdir(self.dir)), ["again.opk", "once.opk"], "no temporary file left")

    def test_sign_refuses_damaged_packages_and_bad_keys(self):
        damaged = self.package(name="damaged.opk")
        data = bytearray(read(damaged))
        data[data.index(b"signed\n") + 5] ^= 1
        write(damaged, bytes(data))
        garbage_key = os.path.join(self.dir, "garbage.sec")
        write(garbage_key, b"ed25519-secret 0011223344556677 AAAA\n")
        os.chmod(garbage_key, 0o600)
        readable_key = os.path.join(self.dir, "readable.sec")
        shutil.copy(self.keys["old"] + ".sec", readable_key)
        public_as_secret = self.keys["old"] + ".pub"
        good = self.package(name="good.opk")
        cases = [
            (("--key", self.keys["old"] + ".sec", damaged), "digest mismatch"),
            (("--key", garbage_key, good), "malformed secret key"),
            (("--key", public_as_secret, good), "not a secret key file"),
            (("--key", os.path.join(self.dir, "missing.sec"), good), "No such file or directory"),
            (("--key", readable_key, good), "a secret key that others may read (mode 0644): not used"),
            (("--key", readable_key, good), "a secret key that others may read (mode 0640): not used"),
            ((good,), "sign needs --key NAME.sec and PKG"),
        ]
        for args, message in cases:
            with self.subTest(args=args, message=message):
                if "mode 0" in message:
                    os.chmod(readable_key, int(message.split("mode ")[1][:4], 8))
                before = read(args[-1]) if os.path.exists(args[-1]) else None
                done = opk("sign", *args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                if before is not None:
                    self.assertEqual(read(args[-1]), before, "the file is left as it was")
        self.assertEqual(sorted(os.listdir(self.dir)), ["damaged.opk", "garbage.sec", "good.opk", "readable.sec"])

    def test_sign_keeps_what_surrounds_the_file(self):
        """Owner, group and mode stay; a symbolic link stays a link and the
        file it names is signed; no temporary file is left, not even when
        the signing is ended by a signal."""
        owned = self.package(name="owned.opk")
        os.chown(owned, 1234, 5678)
        os.chmod(owned, 0o640)
        done = opk("sign", "--key", self.keys["old"] + ".sec", owned)
        self.assertEqual(done.returncode, 0, done.stderr)
        status = os.stat(owned)
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (1234, 5678, 0o640))

        target = self.package(name="target.opk")
        link = os.path.join(self.dir, "link.opk")
        os.symlink("target.opk", link)
        done = opk("sign", "--key", self.keys["old"] + ".sec", link)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("link.opk is a symbolic link: %s was signed, the link kept" % os.path.realpath(target),
                      done.stdout)
        self.assertEqual(os.readlink(link), "target.opk")
        self.assertIn("PKGSIG", members(target))

        # A package large enough that the signing is under way when the
        # signal comes, its temporary file in place.
        source = os.path.join(self.dir, "big")
        os.makedirs(source)
        write(os.path.join(source, "PKGINFO"), b"name: big\nversion: 1\n")
        write(os.path.join(source, "data"), os.urandom(300 << 20))
        big = os.path.join(self.dir, "big.opk")
        self.assertEqual(opk("build", source, big).returncode, 0)
        shutil.rmtree(source)
        before = hashlib.sha256(read(big)).digest()
        for signal_number in (15, 2, 1):
            with self.subTest(signal=signal_number):
                signer = subprocess.Popen([OPK, "sign", "--key", self.keys["new"] + ".sec", big],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                while not any(".new-" in name for name in os.listdir(self.dir)) and signer.poll() is None:
                    pass
                signer.send_signal(signal_number)
                self.assertEqual(signer.wait(30), -signal_number, "ended by the signal before it finished")
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["big.opk", "link.opk", "owned.opk", "target.opk"], "no temporary file left")
                self.assertEqual(hashlib.sha256(read(big)).digest(), before)

    def test_info_and_verify_show_the_fields_without_their_control_characters(self):
        source = os.path.join(self.dir, "src")
        os.makedirs(source)
        write(os.path.join(source, "PKGINFO"),
              b"name: tricky\nversion: 1\xc2\x9b" b"2J\ndescription: caf\xc3\xa9 \x1b]0;owned\x07 \\ end\n")
        path = os.path.join(self.dir, "tricky.opk")
        built = opk("build", source, path)
        self.assertEqual(built.returncode, 0, built.stderr)
        shown = subprocess.run([OPK, "info", path], capture_output=True)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        lines = shown.stdout.split(b"\n")
        self.assertEqual(lines[1], b"version: 1\\u009b2J")
        self.assertEqual(lines[2], b"description: caf\xc3\xa9 \\x1b]0;owned\\x07 \\\\ end")
        verified = subprocess.run([OPK, "verify", path], capture_output=True)
        self.assertIn(b": OK (tricky-1\\u009b2J)\n", verified.stdout)

    # -- verifying -----------------------------------------------------

    def test_verify_cases(self):
        tampered = self.package("old", name="tampered.opk")
        data = bytearray(read(tampered))
        at = pkgsig_data_offset(data) + len("ed25519 ") + 16 + 1 + 10
        data[at] = ord("A") if data[at] != ord("A") else ord("B")
        write(tampered, bytes(data))
        altered = self.package("old", name="altered.opk")
        data = bytearray(read(altered))
        data[data.index(b"signed\n") + 5] ^= 1
        write(altered, bytes(data))
        garbage = self.package("old", name="garbage.opk")
        data = bytearray(read(garbage))
        at = pkgsig_data_offset(data)
        data[at:at + 20] = b"certainly not a sig\n"
        write(garbage, bytes(data))
        bad_keys = os.path.join(self.dir, "bad-keys")
        os.makedirs(bad_keys)
        shutil.copy(self.keys["old"] + ".pub", bad_keys)
        write(os.path.join(bad_keys, "broken.pub"), b"ed25519 00 not-base64!\n")
        old, new, other = (self.public(n)[1] for n in ("old", "new", "other"))

        # (what, package, trust directory or None, status, lines on stdout, text on stderr)
        cases = [
            ("one trusted key", self.package("old", name="a.opk"), "old", 0,
             ["  signed by %s: good, trusted key" % old, "trusted"], ""),
            ("rotation, old key trusted", self.package("old", "new", name="b.opk"), "old", 0,
             ["  signed by %s: good, trusted key" % old, "  signed by %s: unknown key" % new, "trusted"], ""),
            ("rotation, new key trusted", self.package("old", "new", name="c.opk"), "new", 0,
             ["  signed by %s: unknown key" % old, "  signed by %s: good, trusted key" % new, "trusted"], ""),
            ("new signature only, both keys trusted", self.package("new", name="d.opk"), "both", 0,
             ["  signed by %s: good, trusted key" % new, "trusted"], ""),
            ("tampered signature", tampered, "old", 1,
             ["  signed by %s: BAD signature" % old, "NOT TRUSTED: bad signature by key " + old], ""),
            ("signature by an untrusted key", self.package("other", name="e.opk"), "both", 1,
             ["  signed by %s: unknown key" % other, "NOT TRUSTED: not signed by a trusted key"], ""),
            ("unsigned", self.package(name="f.opk"), "old", 1,
             ["  not signed", "NOT TRUSTED: not signed"], ""),
            ("no key in the directory", self.package("old", name="g.opk"), "none", 1,
             ["NOT TRUSTED: not signed by a trusted key"], "no key (*.pub) in"),
            ("altered after signing", altered, "old", 1, [], "digest mismatch"),
            ("garbage in PKGSIG", garbage, "old", 1, [], "malformed PKGSIG"),
            ("garbage in PKGSIG, no keys asked", garbage, None, 1, [], "malformed PKGSIG"),
            ("garbage key file", self.package("old", name="h.opk"), bad_keys, 1, [], "bad trusted key file broken.pub"),
            ("signed, no keys asked", self.package("old", name="i.opk"), None, 0,
             ["  signed by %s: not checked" % old], ""),
        ]
        for what, package, trust, status, lines, error in cases:
            with self.subTest(what):
                args = ["verify", package] if trust is None else ["verify", "--keys", self.trust.get(trust, trust),
                                                                  package]
                done = opk(*args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                shown = [l.replace(package + ": ", "") for l in done.stdout.splitlines()]
                for line in lines:
                    self.assertTrue(any(s == line or s.startswith(line) for s in shown), (line, shown))
                if error:
                    self.assertIn(error, done.stderr)
                if status == 0 and trust is not None:
                    self.assertEqual(shown[-1], "trusted")

    def test_verify_several_packages_fails_when_one_is_not_trusted(self):
        good = self.package("old", name="good.opk")
        bad = self.package("other", name="bad.opk")
        done = opk("verify", "--keys", self.trust["old"], good, bad)
        self.assertEqual(done.returncode, 1)
        self.assertIn(good + ": trusted", done.stdout)
        self.assertIn(bad + ": NOT TRUSTED", done.stdout)
        self.assertEqual(opk("verify", "--keys", self.trust["old"], good, good).returncode, 0)

    def test_install_with_keys_takes_only_trusted_packages(self):
        for signers, installed in ((("old",), True), (("other",), False), ((), False)):
            with self.subTest(signers=signers):
                root = tempfile.mkdtemp(dir=self.dir)
                done = opk("install", "--keys", self.trust["both"], self.package(*signers), "--root", root)
                self.assertEqual(done.returncode, 0 if installed else 1, done.stderr)
                self.assertEqual(os.path.exists(os.path.join(root, "etc", "motd")), installed)
                if not installed:
                    self.assertRegex(done.stderr, r"Package demo-2\.1 not installed: not signed")
                    self.assertEqual(os.listdir(root), [])
        # Without --keys a signature is not asked for.
        root = tempfile.mkdtemp(dir=self.dir)
        self.assertEqual(opk("install", self.package(), "--root", root).returncode, 0)


if __name__ == "__main__":
    unittest.main()
