"""Debian packages unpacked into the shared cache, for building the router's packages.

Each package version is fetched once with `apt-get download` and unpacked with
`dpkg-deb -x` into CACHE_ROOT/debs/NAME_VERSION, so fresh clones on the same
machine share it; an exclusive lock keeps parallel builders from fetching twice.
"""

import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROUTER_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(ROUTER_DIR), "env"))

from kernel import CACHE_ROOT, file_lock  # noqa: E402

DEBS_ROOT = os.path.join(CACHE_ROOT, "debs")


_candidates = {}


def prefetch(names):
    """Asks apt once for the versions of all NAMES (apt-cache is slow to start)."""
    wanted = sorted(set(names) - set(_candidates))
    if not wanted:
        return
    out = subprocess.run(["apt-cache", "policy"] + wanted, capture_output=True, text=True)
    for name in wanted:
        _candidates[name] = None
    for section in re.split(r"^(?=\S+:\n)", out.stdout, flags=re.M):
        head = re.match(r"(\S+):\n", section)
        found = re.search(r"Candidate: (\S+)", section)
        if head and found and found.group(1) != "(none)":
            _candidates[head.group(1).split(":")[0]] = found.group(1)


def _candidate(name):
    """The version apt would install for NAME, or None when the lists do not say."""
    prefetch([name])
    return _candidates[name]


def _cached(name):
    """The most recently unpacked version of NAME in the cache, or None."""
    if not os.path.isdir(DEBS_ROOT):
        return None
    trees = [d for d in os.listdir(DEBS_ROOT)
             if d.startswith(name + "_") and os.path.exists(os.path.join(DEBS_ROOT, d, "DONE"))]
    if not trees:
        return None
    trees.sort(key=lambda d: os.stat(os.path.join(DEBS_ROOT, d, "DONE")).st_mtime)
    return trees[-1][len(name) + 1:]


def _safe(version):
    return version.replace(":", "%3a")


@functools.lru_cache(maxsize=None)
def unpacked(name):
    """(version, tree) of Debian package NAME, unpacked in the cache."""
    version = _candidate(name) or _cached(name)
    if version is None:
        raise RuntimeError("no version of Debian package %s is known (apt-get update?)" % name)
    target = os.path.join(DEBS_ROOT, "%s_%s" % (name, _safe(version)))
    done = os.path.join(target, "DONE")
    if not os.path.exists(done):
        os.makedirs(DEBS_ROOT, exist_ok=True)
        with file_lock(os.path.join(DEBS_ROOT, "lock")):
            if not os.path.exists(done):
                shutil.rmtree(target, ignore_errors=True)
                work = tempfile.mkdtemp(prefix="deb-", dir=DEBS_ROOT)
                try:
                    subprocess.run(["apt-get", "download", "%s=%s" % (name, version)],
                                   cwd=work, check=True, capture_output=True)
                    deb = [f for f in os.listdir(work) if f.endswith(".deb")][0]
                    tree = os.path.join(work, "tree")
                    subprocess.run(["dpkg-deb", "-x", os.path.join(work, deb), tree], check=True)
                    with open(os.path.join(tree, "DONE"), "w") as handle:
                        handle.write(version + "\n")
                    os.rename(tree, target)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
    return version, target
