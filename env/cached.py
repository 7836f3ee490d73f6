"""Directories of built artefacts in the build directory, made again only
when their inputs change, and the package builds that fill them."""

import os
import shutil
import subprocess
import tempfile

from kernel import file_lock


def cached_directory(build_dir, name, key, fill):
    """BUILD_DIR/NAME, made by fill(result, work) into a fresh directory
    RESULT (WORK is scratch space beside it) unless BUILD_DIR/NAME.stamp
    already holds KEY; made under a lock, so parallel tests build it once,
    and moved into place whole."""
    out_dir = os.path.join(build_dir, name)
    stamp = out_dir + ".stamp"

    def current():
        if not os.path.exists(stamp):
            return False
        with open(stamp) as handle:
            return handle.read() == key

    if current():
        return out_dir
    with file_lock(out_dir + ".lock"):
        if current():
            return out_dir
        work = tempfile.mkdtemp(prefix=name + "-", dir=build_dir)
        try:
            result = os.path.join(work, "out")
            os.mkdir(result)
            fill(result, work)
            if os.path.exists(stamp):
                os.unlink(stamp)
            shutil.rmtree(out_dir, ignore_errors=True)
            os.rename(result, out_dir)
            with open(stamp, "w") as handle:
                handle.write(key)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return out_dir


def opk_build(opk, tree, out, epoch, *options):
    """opk build of TREE into OUT with SOURCE_DATE_EPOCH=EPOCH; raises with
    the tool's output when it fails."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    built = subprocess.run([opk, "build", *options, tree, out], env=env, capture_output=True, text=True)
    if built.returncode != 0:
        raise RuntimeError("opk build %s failed:\n%s%s" % (os.path.basename(tree), built.stdout, built.stderr))
