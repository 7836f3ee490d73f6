"""router-upgrade --check from the outside, against temporary router roots:
the real router's upgrade package carries the program and it passes its own
packages, from a directory and from a staging image made by mkmedia; each
refusal names its cause, exits 1 and leaves the router's root, its disk and
the source exactly as they were.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installcheck as ic  # noqa: E402
import mediacache  # noqa: E402
import routerlab  # noqa: E402

OPK = os.path.join(ic.BUILD_DIR, "opk")
ROUTER_CONFIG = os.path.join(ic.BUILD_DIR, "router-config")
UPGRADE = os.path.join(ic.BUILD_DIR, "router-upgrade")
MiB = 1 << 20


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True)


def tree_digest(path):
    """Every name, mode, size, time and byte below PATH (or of the file PATH)."""
    digest = hashlib.sha256()
    paths = [path]
    if os.path.isdir(path):
        paths = []
        for root, dirs, files in os.walk(path):
            dirs.sort()
            paths += [os.path.join(root, n) for n in sorted(dirs + files)]
    for item in paths:
        st = os.lstat(item)
        digest.update(("%s %o %d %d\n" % (os.path.relpath(item, path), st.st_mode, st.st_size,
                                          st.st_mtime_ns)).encode())
        if os.path.isfile(item) and not os.path.islink(item):
            with open(item, "rb") as handle:
                digest.update(handle.read())
    return digest.hexdigest()


class UpgradeChecks(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="upgrade-checks.")
        self.addCleanup(shutil.rmtree, self.work)
        subprocess.run([OPK, "keygen", os.path.join(self.work, "release")], check=True,
                       capture_output=True)
        subprocess.run([OPK, "keygen", os.path.join(self.work, "stranger")], check=True,
                       capture_output=True)
        # The router-config that the routers and their system packages carry.
        self.router_config = self.path("router-config")
        subprocess.run(["strip", "--strip-debug", "-o", self.router_config, ROUTER_CONFIG], check=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def package(self, directory, name, version, depends="system", signer="release", size=0,
                router_config=None):
        """NAME-VERSION.opk in DIRECTORY, with SIZE bytes of payload; system
        carries ROUTER_CONFIG (default: this build's)."""
        tree = self.path("trees", "%s-%s-%s" % (os.path.basename(directory), name, version))
        os.makedirs(os.path.join(tree, "etc"), exist_ok=True)
        if name == "system":
            os.makedirs(os.path.join(tree, "sbin"), exist_ok=True)
            shutil.copy(router_config or self.router_config, os.path.join(tree, "sbin/router-config"))
        with open(os.path.join(tree, "PKGINFO"), "w") as handle:
            handle.write("name: %s\nversion: %s\n%s" % (name, version,
                                                        "depends: %s\n" % depends if depends else ""))
        with open(os.path.join(tree, "etc", name), "wb") as handle:
            handle.write(os.urandom(size) if size else version.encode())
        os.makedirs(directory, exist_ok=True)
        out = os.path.join(directory, "%s-%s.opk" % (name, version))
        subprocess.run([OPK, "build", tree, out], check=True, capture_output=True)
        if signer:
            subprocess.run([OPK, "sign", "--key", self.path(signer + ".sec"), out], check=True,
                           capture_output=True)
        return out

    def router(self, packages, keys=True, memory_kb=512 * 1024, disk_bytes=512 * MiB, store=None):
        """A router root with PACKAGES installed, trusting the release key
        when KEYS, MEMORY_KB available, a disk image of DISK_BYTES, and
        STORE ({key: value}) in its configuration store."""
        root = self.path("root")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        for package in packages:
            result = run(OPK, "install", package, "--root", root)
            self.assertEqual(result.returncode, 0, result.stderr)
        os.makedirs(os.path.join(root, "orba/store"), exist_ok=True)
        for key, value in (store or {"hostname": "edge7"}).items():
            with open(os.path.join(root, "orba/store", key), "w") as handle:
                handle.write(value + "\n")
        if keys:
            os.makedirs(os.path.join(root, "etc/opk/keys"), exist_ok=True)
            shutil.copy(self.path("release.pub"), os.path.join(root, "etc/opk/keys"))
        os.makedirs(os.path.join(root, "proc"), exist_ok=True)
        with open(os.path.join(root, "proc/meminfo"), "w") as handle:
            handle.write("MemTotal: %d kB\nMemAvailable: %d kB\n" % (memory_kb * 2, memory_kb))
        disk = self.path("disk.img")
        with open(disk, "wb") as handle:
            handle.truncate(disk_bytes)
            handle.seek(0)
            handle.write(b"the old system's sector 0".ljust(512, b"\0"))
        return root, disk

    def test_the_real_routers_program_passes_its_own_packages_from_a_directory_and_a_staging_image(self):
        packages = routerlab.router_packages()
        files = sorted(os.path.join(packages, n) for n in os.listdir(packages))
        root, disk = self.router(files, keys=False)
        program = os.path.join(root, "sbin/router-upgrade")
        staging = mediacache.medium("staging", "staging.img", [packages], ["--packages", packages])
        for source in (packages, staging):
            result = run(program, "--check", "--root", root, "--disk", disk, source)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("this router trusts no key: unsigned packages are accepted", result.stdout)
            for name in routerlab.set_listing(packages)[0::2]:
                self.assertRegex(result.stdout, r"\n%s +1\.0 +1\.0\n" % name)
            self.assertIn("%d packages checked: the upgrade can go ahead" % len(files), result.stdout)

    def test_a_newer_signed_set_is_listed_against_the_installed_one(self):
        old = self.path("old")
        root, disk = self.router([self.package(old, "system", "1.9", depends=""),
                                  self.package(old, "ppp", "1.0")])
        new = self.path("new")
        self.package(new, "system", "1.10", depends="")
        self.package(new, "webui", "1.0")
        result = run(UPGRADE, "--check", "--root", root, "--disk", disk, new)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines()[:4], [
            "package  installed  new",
            "ppp      1.0        -  (not in the set: removed)",
            "system   1.9        1.10",
            "webui    -          1.0  (new)",
        ])
        self.assertNotIn("unsigned", result.stdout)

    def test_each_refusal_names_its_cause_and_changes_nothing(self):
        old = self.path("old")
        installed = [self.package(old, "system", "1.1", depends=""),
                     self.package(old, "ssh", "1.1")]

        def new_set(name, specs):
            directory = self.path("sets", name)
            for spec in specs:
                self.package(directory, *spec)
            return directory

        good = [("system", "1.2", ""), ("ssh", "1.2")]
        damaged = new_set("damaged", good)
        with open(os.path.join(damaged, "ssh-1.2.opk"), "r+b") as handle:
            handle.seek(1024)
            handle.write(b"X")
        refusing = self.path("refusing-router-config")
        with open(refusing, "w") as handle:
            handle.write('#!/bin/sh\necho "$2:2: hostname: no longer taken"\nexit 1\n')
        os.chmod(refusing, 0o755)
        not_a_source = self.path("notes.txt")
        with open(not_a_source, "w") as handle:
            handle.write("not packages\n" * 100)
        cases = [
            ("unsigned on a router with keys", new_set("unsigned", [("system", "1.2", ""),
                                                                    ("ssh", "1.2", "system", None)]),
             {}, "ssh-1.2.opk: "),
            ("signed by an untrusted key", new_set("stranger", [("system", "1.2", "", "stranger"),
                                                                ("ssh", "1.2")]),
             {}, "system-1.2.opk: "),
            ("damaged", damaged, {}, "ssh-1.2.opk: "),
            ("older without the option", new_set("older", [("system", "1.0", ""), ("ssh", "1.2")]),
             {}, "system 1.0 is older than the installed 1.1 (--allow-downgrade installs it)"),
            ("system package missing", new_set("nosystem", [("ssh", "1.2", "")]), {},
             "the set has no system package"),
            ("a dependency missing", new_set("nodep", [("system", "1.2", ""), ("ssh", "1.2", "system netbase")]),
             {}, "ssh depends on netbase, which the set does not hold"),
            ("disk too small", new_set("big", [("system", "1.2", "", "release", 3 * MiB), ("ssh", "1.2")]),
             {"disk_bytes": 2 * MiB}, "the disk (2 MiB) is too small for the staging image ("),
            ("memory too small", new_set("fits", good), {"memory_kb": 20 * 1024}, "too little memory"),
            ("a stored value the export cannot carry", new_set("store", good),
             {"store": {"hostname": "edge7", "legacy.option": "yes"}},
             "router-upgrade: router-config: not exported: legacy.option: unknown key\n"
             "router-upgrade: the configuration cannot be carried across the upgrade"),
            ("a configuration the new version refuses",
             new_set("refusing", [("system", "1.2", "", "release", 0, refusing), ("ssh", "1.2")]), {},
             "the new version refuses the configuration: autorun.scr:2: hostname: no longer taken"),
            ("neither a staging image nor a package directory", not_a_source, {},
             "is neither a package directory nor a staging image"),
        ]
        for what, source, router, cause in cases:
            with self.subTest(what):
                root, disk = self.router(installed, **router)
                before = [tree_digest(p) for p in (root, disk, source)]
                result = run(UPGRADE, "--check", "--root", root, "--disk", disk, source)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(cause, result.stderr)
                self.assertTrue(result.stderr.endswith("router-upgrade: nothing was changed\n"),
                                result.stderr)
                self.assertEqual([tree_digest(p) for p in (root, disk, source)], before)
        # The writing step runs only on the router itself, never against a
        # root or a disk of the host's.
        for options in (["--root", root], ["--disk", disk]):
            result = run(UPGRADE, "-y", *options, self.path("sets", "fits"))
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("the upgrade itself runs only on the router", result.stderr)
        # The older set passes with the option.
        root, disk = self.router(installed)
        result = run(UPGRADE, "--check", "--allow-downgrade", "--root", root, "--disk", disk,
                     self.path("sets", "older"))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
