"""A writer for the kernel's initramfs format (cpio "newc", uncompressed).

Members are described in memory, so device nodes and owners need no
privileges on the build machine and the archive is reproducible.
"""

import stat

TRAILER = "TRAILER!!!"


class Member:
    """One archive entry: a path without leading '/', its mode and content."""

    def __init__(self, path, mode, data=b"", rdev=(0, 0), source=None):
        self.path = path.strip("/")
        self.mode = mode
        self.data = data
        self.rdev = rdev
        self.source = source  # a host file to read the content from

    def content(self):
        if self.source is not None:
            with open(self.source, "rb") as handle:
                return handle.read()
        return self.data


def directory(path, perm=0o755):
    return Member(path, stat.S_IFDIR | perm)


def regular(path, data=b"", perm=0o644, source=None):
    return Member(path, stat.S_IFREG | perm, data=data, source=source)


def symlink(path, target):
    return Member(path, stat.S_IFLNK | 0o777, data=target.encode())


def char_device(path, major, minor, perm=0o600):
    return Member(path, stat.S_IFCHR | perm, rdev=(major, minor))


def block_device(path, major, minor, perm=0o600):
    return Member(path, stat.S_IFBLK | perm, rdev=(major, minor))


def _pad(length):
    return b"\0" * ((4 - length % 4) % 4)


def _header(ino, member, size):
    name = member.path.encode() + b"\0"
    fields = (ino, member.mode, 0, 0, 1, 0, size, 0, 0,
              member.rdev[0], member.rdev[1], len(name), 0)
    head = b"070701" + b"".join(b"%08X" % f for f in fields)
    return head + name + _pad(len(head) + len(name))


def write(path, members):
    """Writes MEMBERS (parents before children) as an archive to PATH."""
    with open(path, "wb") as out:
        for ino, member in enumerate(members, start=1):
            data = member.content()
            out.write(_header(ino, member, len(data)))
            out.write(data)
            out.write(_pad(len(data)))
        out.write(_header(0, Member(TRAILER, 0), 0))
