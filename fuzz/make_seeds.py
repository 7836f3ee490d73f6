#!/usr/bin/env python3
"""Writes the seed corpora of the package and archive targets into
fuzz/corpus/ from small trees packed by build/opk and by tar.
   make_seeds.py BUILD_DIR"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
opk = os.path.join(os.path.abspath(sys.argv[1]), "opk")


def put(target, name, data):
    os.makedirs(os.path.join(here, "corpus", target), exist_ok=True)
    with open(os.path.join(here, "corpus", target, name), "wb") as f:
        f.write(data)


def tree(root, info, layout):
    os.makedirs(root)
    with open(os.path.join(root, "PKGINFO"), "w") as f:
        f.write(info)
    for path, kind, value in layout:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if kind == "dir":
            os.makedirs(full, exist_ok=True)
        elif kind == "file":
            with open(full, "wb") as f:
                f.write(value)
        elif kind == "link":
            os.symlink(value, full)
        elif kind == "hard":
            os.link(os.path.join(root, value), full)
        elif kind == "fifo":
            os.mkfifo(full)


def sum_offset(package):
    for at in range(0, len(package), 512):
        if package[at:at + 7] == b"PKGSUM\0":
            return at
    raise SystemExit("no PKGSUM")


layouts = {
    "small": ("name: demo2\nversion: 1.0\ndescription: a small package\ndepends: base libc\n",
              [("etc", "dir", None), ("etc/demo.conf", "file", b"key=value\n"),
               ("usr/bin/tool", "file", b"\x7fELF" + bytes(600)), ("usr/bin/alias", "link", "tool"),
               ("usr/bin/again", "hard", "usr/bin/tool")]),
    "long": ("name: longnames\nversion: 2\n",
             [("opt/" + "d" * 120 + "/" + "f" * 90, "file", b"long\n"),
              ("opt/ln", "link", "x" * 150)]),
    "nodes": ("name: special\nversion: 0.1-r1\n",
              [("run/fifo", "fifo", None), ("var/empty", "dir", None), ("var/log/msg", "file", b"")]),
}

with tempfile.TemporaryDirectory() as work:
    for name, (info, layout) in layouts.items():
        root = os.path.join(work, name)
        tree(root, info, layout)
        out = os.path.join(work, name + ".opk")
        subprocess.run([opk, "build", root, out], check=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="1600000000"))
        package = open(out, "rb").read()
        for target in ("opk_install", "opk_load"):
            put(target, name + "-whole", b"\0" + package)
            put(target, name + "-sealed", b"\1" + package[:sum_offset(package)])
        put("tar_reader", name + ".opk", package)
        put("pkginfo", name, info.encode())
        for fmt in ("gnu", "pax", "ustar", "v7"):
            tarball = os.path.join(work, f"{name}.{fmt}.tar")
            result = subprocess.run(["tar", "--format=" + fmt, "-cf", tarball, "-C", root, "."],
                                    capture_output=True)
            if result.returncode == 0:
                put("tar_reader", f"{name}.{fmt}.tar", open(tarball, "rb").read())
for dirpath, _, files in os.walk(os.path.join(here, "..", "tests", "fixtures", "packages")):
    if "PKGINFO" in files:
        put("pkginfo", os.path.basename(dirpath), open(os.path.join(dirpath, "PKGINFO"), "rb").read())
