#!/usr/bin/env python3
"""Installing a package with `opk install --root` against `tar -xf` of the
same file, side by side in one run.

Two packages: about 500 MB in a few large files, and 20,000 small files.
Each is extracted once by GNU tar and installed once by opk into fresh
directories of the same file system, from a warm page cache; the table
gives the times, their ratio and the peak resident memory of each, and the
time `opk verify` takes for the same file (reading it and checking its
digest, writing nothing), which is the share of the digest, beside the time
of coreutils' `sha256sum` and of `openssl dgst -sha256` (the fastest
SHA-256 code this processor can run, as the floor that any installation
checking every byte on one core stands on; "-" without openssl) over the
same file for scale, with the ratio of that floor to tar. The same package,
signed with a fresh key, is installed and verified again with --keys
(the signature checked as well), so that signed and unsigned stand side by
side.

    python3 bench/opk_install_bench.py [--build-dir build] [--dir DIR] [--rounds N] [--perf]

--dir is where the packages and the extracted trees go (default: a new
directory below /var/tmp); --rounds runs each measurement N times (default
3), alternating tar and opk, and gives the medians; --perf adds a perf
profile of each opk install. Needs about 2 GB free there.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def peak_tool():
    """A command prefix that reports '<peak KiB> <exit status>' on stderr,
    and the factor that turns its figure into KiB."""
    if os.path.exists("/usr/bin/time"):
        return ["/usr/bin/time", "-f", "%M %x"], 1
    # busybox's time prints ru_maxrss as a count of 4 KiB pages.
    return ["/bin/busybox", "time", "-f", "%M %x"], 0.25


def run_measured(args):
    """(seconds, peak KiB) of one run of args; fails on a non-zero status."""
    prefix, factor = peak_tool()
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    done = subprocess.run(prefix + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    fields = done.stderr.split()
    if done.returncode != 0 or len(fields) < 2 or fields[-1] != "0":
        sys.exit("%s failed: %s" % (" ".join(args), done.stderr))
    return seconds, int(int(fields[-2]) * factor)


def write_info(source, name):
    with open(os.path.join(source, "PKGINFO"), "w") as f:
        f.write("name: %s\nversion: 1\ndescription: benchmark payload\n" % name)


def large_files(source):
    os.makedirs(os.path.join(source, "usr/lib"))
    chunk = os.urandom(1 << 20)
    for n in range(5):
        with open(os.path.join(source, "usr/lib/large%d.bin" % n), "wb") as f:
            for i in range(100):
                # Each MiB differs from the last, so that nothing compresses or dedups.
                f.write(chunk[i:] + chunk[:i])


def small_files(source):
    rng = random.Random(1)
    blob = os.urandom(1 << 16)
    for n in range(20000):
        directory = os.path.join(source, "usr/share/d%03d" % (n // 100))
        if n % 100 == 0:
            os.makedirs(directory)
        size = rng.randrange(100, 8192)
        start = rng.randrange(0, len(blob) - size)
        with open(os.path.join(directory, "f%05d" % n), "wb") as f:
            f.write(blob[start:start + size])


def payload_bytes(source):
    total = 0
    for dirpath, _, filenames in os.walk(source):
        total += sum(os.lstat(os.path.join(dirpath, name)).st_size for name in filenames)
    return total


def perf_profile(opk, package, root, work):
    data = os.path.join(work, "perf.data")
    subprocess.run(["perf", "record", "-q", "-o", data, opk, "install", package, "--root", root],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "--sort", "symbol"],
                            capture_output=True, text=True)
    lines = [line for line in report.stdout.splitlines() if line.strip() and not line.startswith("#")]
    return lines[:8]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    parser.add_argument("--dir", default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--perf", action="store_true")
    options = parser.parse_args()
    opk = os.path.abspath(os.path.join(options.build_dir, "opk"))
    if not os.access(opk, os.X_OK):
        sys.exit("no %s: build first" % opk)
    openssl = shutil.which("openssl")
    work = tempfile.mkdtemp(prefix="opk_bench.", dir=options.dir or "/var/tmp")
    try:
        rows = []
        profiles = {}
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        subprocess.run([opk, "keygen", os.path.join(work, "bench")], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(work, "bench.pub"), keys)
        for name, make in (("large", large_files), ("small", small_files)):
            source = os.path.join(work, "src-" + name)
            os.makedirs(source)
            write_info(source, name)
            make(source)
            size = payload_bytes(source)
            count = sum(len(files) for _, _, files in os.walk(source))
            package = os.path.join(work, name + ".opk")
            subprocess.run([opk, "build", source, package], check=True)
            shutil.rmtree(source)
            # Warm the page cache, so that both read the package from memory.
            subprocess.run(["cat", package], stdout=subprocess.DEVNULL, check=True)

            tar_root = os.path.join(work, "tar-" + name)
            opk_root = os.path.join(work, "opk-" + name)
            runs = []
            for _ in range(max(1, options.rounds)):
                os.makedirs(tar_root)
                os.makedirs(opk_root)
                tar_s, tar_kib = run_measured(["tar", "-xf", package, "-C", tar_root])
                opk_s, opk_kib = run_measured([opk, "install", package, "--root", opk_root])
                verify_s, _ = run_measured([opk, "verify", package])
                sum_s, _ = run_measured(["sha256sum", package])
                floor_s = run_measured(["openssl", "dgst", "-sha256", package])[0] if openssl else float("nan")
                runs.append((tar_s, opk_s, tar_kib, opk_kib, verify_s, sum_s, floor_s))
                shutil.rmtree(tar_root)
                shutil.rmtree(opk_root)
            subprocess.run([opk, "sign", "--key", os.path.join(work, "bench.sec"), package], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run(["cat", package], stdout=subprocess.DEVNULL, check=True)
            signed = []
            for _ in range(max(1, options.rounds)):
                os.makedirs(opk_root)
                signed_s, _ = run_measured([opk, "install", "--keys", keys, package, "--root", opk_root])
                signed_verify_s, _ = run_measured([opk, "verify", "--keys", keys, package])
                signed.append((signed_s, signed_verify_s))
                shutil.rmtree(opk_root)
            medians = [statistics.median(column) for column in zip(*runs)]
            signed_medians = [statistics.median(column) for column in zip(*signed)]
            ratios = sorted(opk_s / tar_s for tar_s, opk_s, *_ in runs)
            rows.append((name, count, size, *medians, *signed_medians, ratios))
            if options.perf:
                os.makedirs(opk_root)
                profiles[name] = perf_profile(opk, package, opk_root, work)
                shutil.rmtree(opk_root)
            os.unlink(package)

        print("medians of %d rounds" % max(1, options.rounds))
        print("%-6s %7s %8s %9s %9s %6s %10s %10s %10s %10s %10s %6s %10s %10s  %s" % (
            "case", "files", "MB", "tar -xf", "opk inst", "ratio", "tar peak", "opk peak", "opk verify",
            "sha256sum", "openssl", "floor", "inst sig", "verify sig", "ratio of each round"))
        for (name, count, size, tar_s, opk_s, tar_kib, opk_kib, verify_s, sum_s, floor_s, signed_s,
             sverify_s, ratios) in rows:
            floor = "%9.2fs %5.2fx" % (floor_s, floor_s / tar_s) if openssl else "%10s %6s" % ("-", "-")
            print("%-6s %7d %8.1f %8.2fs %8.2fs %5.2fx %6d KiB %6d KiB %9.2fs %9.2fs %s %9.2fs %9.2fs  %s" % (
                name, count, size / 1e6, tar_s, opk_s, opk_s / tar_s, tar_kib, opk_kib, verify_s, sum_s,
                floor, signed_s, sverify_s, " ".join("%.2f" % r for r in ratios)))
        for name, lines in profiles.items():
            print("\nperf, opk install of the %s package:" % name)
            for line in lines:
                print("  " + line.strip())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
