"""What the installer's network client does with a file it receives from
build/install-server (over a veth pair between namespaces made here): a
configuration file is written only into a regular file, never through a
symbolic link or into a FIFO that an earlier package planted; a package
that the installer child refuses fails the step with its fatal line."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

CONTENT = b"hello from the package\n" * 200


def build_package(directory):
    """A package holding etc/hello."""
    source = os.path.join(directory, "source")
    os.makedirs(os.path.join(source, "etc"))
    with open(os.path.join(source, "PKGINFO"), "w") as f:
        f.write("name: hello\nversion: 1.0\n")
    with open(os.path.join(source, "etc", "hello"), "wb") as f:
        f.write(CONTENT)
    package = os.path.join(directory, "drivers.opk")
    subprocess.run([os.path.join(netlab.build_dir(), "opk"), "build", source, package], check=True,
                   capture_output=True)
    return package


def conversation(lab, served, steps, damaged=False, sealed=True):
    """Serves the package as the driver file and runs the client's steps; the
    client's whole output once it has ended. With damaged, one byte of the
    package's contents goes bad once the server has checked it. Without
    sealed, the server keeps no sealed copy and serves the file from disk."""
    client_ns, server_ns = lab.namespace("c"), lab.namespace("s")
    lab.link(client_ns, "eth0", server_ns, "srv0")
    server = netlab.Server(lab, server_ns, ["-i", "srv0", "-d", served, served]
                           + ([] if sealed else ["--seal-limit", "0"]))
    server.expect(r"serving ")
    if damaged:
        netlab.damage_after_check(served, CONTENT)
    probe = netlab.Probe(lab, client_ns, ["drivers"] + steps)
    probe.expect(r"^drivers ok$")
    probe.wait(60)
    probe.output.rest(5)
    server.process.kill()
    server.process.wait()
    return "\n".join(probe.output.seen)


def saved_into(planted, allowed):
    """Case: the driver file saved to a path where planted(directory, path)
    left something; allowed tells whether the write may happen."""
    def case(lab):
        with tempfile.TemporaryDirectory(prefix="net-received-") as directory:
            served = build_package(directory)
            target = os.path.join(directory, "root", "autorun.scr")
            os.makedirs(os.path.dirname(target))
            outside = os.path.join(directory, "outside")
            with open(outside, "wb") as f:
                f.write(b"not to be touched\n")
            planted(target, outside)
            output = conversation(lab, served, ["save", target])
            with open(outside, "rb") as f:
                assert f.read() == b"not to be touched\n", "written through the planted file"
            if allowed:
                assert output.endswith("save ok"), output
                with open(served, "rb") as a, open(target, "rb") as b:
                    assert a.read() == b.read(), "saved file differs"
            else:
                assert output.endswith("\nFATAL ERROR: couldn't make a file\nsave fail"), output
    return case


def installed_from(damaged, sealed=True):
    def case(lab):
        with tempfile.TemporaryDirectory(prefix="net-received-") as directory:
            package = build_package(directory)
            root = os.path.join(directory, "root")
            os.makedirs(root)
            output = conversation(lab, package, ["install", root], damaged, sealed)
            installed = os.path.join(root, "etc", "hello")
            if damaged and not sealed:
                # From disk, the server keeps back the last chunk of what it
                # did not check; from its sealed copy, it sends what it checked.
                assert output.endswith("\nFATAL ERROR: bad network connection\ninstall fail"), output
                assert not os.path.exists(installed)
            else:
                assert output.endswith("install ok"), output
                with open(installed, "rb") as f:
                    assert f.read() == CONTENT
    return case


def plant_link(target, outside):
    os.symlink(outside, target)


def plant_fifo(target, outside):
    os.mkfifo(target)


def plant_file(target, outside):
    with open(target, "wb") as f:
        f.write(b"an older, longer file " * 1000)


def plant_nothing(target, outside):
    pass


CASES = {
    "configuration through a link": saved_into(plant_link, False),
    "configuration into a FIFO": saved_into(plant_fifo, False),
    "configuration over a regular file": saved_into(plant_file, True),
    "configuration as a new file": saved_into(plant_nothing, True),
    "damaged package, served from disk": installed_from(True, sealed=False),
    "damaged package, served from its sealed copy": installed_from(True),
    "intact package": installed_from(False),
}


class ReceivedFileTest(unittest.TestCase):
    def test_cases(self):
        failures = netlab.run_cases(CASES, limit=120.0)
        report = "\n".join("case %s:\n%s" % (name, failure) for name, failure in sorted(failures.items())
                           if failure)
        self.assertFalse(report, report)


if __name__ == "__main__":
    unittest.main()
