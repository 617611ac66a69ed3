#!/usr/bin/python3
"""Replacing an icon keeps what the file is, and respects who may write it.

    /usr/bin/python3 permissions_test.py --tarve path/to/tarve --check NAME

A replaced icon is the same file afterwards: its owner, group, mode, other names
(hard links), extended attributes and access-control list stay as they were. An
ordinary user gets what opening the file for writing would give them: a file they
may not write is refused, one they may write is written, whether or not they may
write the folder it is in. A write that fails half way leaves the old icon.

The files are set up as root and tarve alone runs as another user (nobody, with a
group of its own that names no group here), so the checks need root; elsewhere they
say so and exit with status 77. Every check also makes sure that the folder holds
the same names afterwards: no temporary file is left, whatever happened.
"""

import argparse
import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from system_support import (  # noqa: E402 pylint: disable=wrong-import-position
    Failures,
    bitmap_32,
    names_in,
    png_image,
    read_file,
    run_tarve,
    skip,
    write_file,
)

UMASK = 0o022
ADD_TO_ICON = ["icon.ico", "icon.ico", "new.png"]


def unused_group_id():
    """A group id that names no group here, for the user's extra group."""
    for gid in range(61000, 62000):
        try:
            grp.getgrgid(gid)
        except KeyError:
            return gid
    raise RuntimeError("no free group id between 61000 and 62000")


class Scene:
    """A temporary directory anyone may enter, a copy of tarve anyone may run (the
    build tree may be closed to others, under /root say), the inputs, and the old
    icon, the new one and the listing as a run by root in an ordinary folder gives."""

    def __init__(self, tarve, work):
        self.work = work
        os.chmod(work, 0o755)
        self.tarve = os.path.join(work, "tarve")
        shutil.copy(tarve, self.tarve)
        os.chmod(self.tarve, 0o755)

        try:
            nobody = pwd.getpwnam("nobody")
            uid, gid = nobody.pw_uid, nobody.pw_gid
        except KeyError:
            uid, gid = 65534, 65534
        self.shared_group = unused_group_id()
        self.user = (uid, gid, [self.shared_group])
        # Who owns a file or folder, by the names the tables use.
        self.owners = {"root": (0, 0), "user": (uid, gid), "shared": (0, self.shared_group)}

        self.inputs = {
            "first.png": png_image(64, 64, 20_000, seed=11),
            "second.bmp": bitmap_32(32, seed=12),
            "new.png": png_image(128, 128, 30_000, seed=13),
        }
        reference = self.folder("reference", "root", 0o755)
        made = run_tarve(self.tarve, reference, ["icon.ico", "first.png", "second.bmp"])
        if made.status != 0:
            raise RuntimeError(f"making the old icon: {made}")
        self.old = read_file(os.path.join(reference, "icon.ico"))
        added = run_tarve(self.tarve, reference, ADD_TO_ICON)
        if added.status != 0:
            raise RuntimeError(f"adding to the icon: {added}")
        self.new = read_file(os.path.join(reference, "icon.ico"))
        self.listing = added.out
        self.write_error = added.out + "file write error: icon.ico\n"

    def folder(self, name, owner, mode):
        """A folder holding the inputs (root's, readable by all)."""
        path = os.path.join(self.work, name)
        os.mkdir(path)
        for input_name, data in self.inputs.items():
            write_file(os.path.join(path, input_name), data, 0o644)
        os.chown(path, *self.owners[owner])
        os.chmod(path, mode)
        return path

    def icon(self, name, folder, icon, second_name=False):
        """The old icon in a new folder, both as (owner, mode); with `second_name` it is
        also other.ico, a hard link."""
        directory = self.folder(name, *folder)
        path = os.path.join(directory, "icon.ico")
        write_file(path, self.old)
        os.chown(path, *self.owners[icon[0]])
        os.chmod(path, icon[1])
        if second_name:
            os.link(path, os.path.join(directory, "other.ico"))
        return Kept(directory)


def attributes(path):
    status = os.stat(path)
    return {
        "owner": status.st_uid,
        "group": status.st_gid,
        "mode": oct(stat.S_IMODE(status.st_mode)),
        "links": status.st_nlink,
    }


class Kept:
    """A folder with an icon, and what must stay as it is when the icon is replaced:
    its owner, group, mode and links, the names in the folder, and whatever else
    `extra(path)` reads."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, "icon.ico")
        self.remember()

    def remember(self, extra=lambda path: None):
        self.extra = extra
        self.before = self.now()

    def now(self):
        return (attributes(self.path), self.extra(self.path), names_in(self.folder))

    def expect_kept(self, failures, case, icon):
        """Expects `icon` as the content under every name, and the rest unchanged."""
        failures.expect(read_file(self.path) == icon, case, "the icon is not the one expected")
        other = os.path.join(self.folder, "other.ico")
        if os.path.exists(other):
            failures.expect(read_file(other) == icon, case, "the second name shows another icon")
        failures.expect(self.now() == self.before, case,
                        f"before {self.before}, after {self.now()}")


# An ordinary user adding to an existing icon. Each row: the folder's owner and mode,
# the icon's owner and mode, whether the icon has a second name, and whether the user
# may write it. A plain open for writing decides that: the file's own permission,
# never the folder's.
USER_CASES = [
    ("their own icon, read-only", ("user", 0o755), ("user", 0o444), False, False),
    ("root's icon in a folder anyone may write", ("root", 0o777), ("root", 0o644), False, False),
    ("root's icon, writable by a group of theirs", ("root", 0o777), ("shared", 0o664), False, True),
    ("their own icon with a second name", ("user", 0o755), ("user", 0o644), True, True),
    ("their own icon in a folder they cannot write", ("root", 0o755), ("user", 0o644), False, True),
]


def check_user_cases(scene, failures):
    for number, (case, folder, icon, second_name, written) in enumerate(USER_CASES):
        kept = scene.icon(f"user-{number}", folder, icon, second_name)

        run = run_tarve(scene.tarve, kept.folder, ADD_TO_ICON, user=scene.user, umask=UMASK)

        expected = (0, scene.listing) if written else (99, scene.write_error)
        failures.expect((run.status, run.out) == expected, case, f"expected {expected}, got {run}")
        kept.expect_kept(failures, case, scene.new if written else scene.old)


def check_new_file_mode(scene, failures):
    """A new icon gets what a plain create gives: 0666 less the umask, the user's own."""
    for umask in (0o022, 0o027, 0o077, 0o002, 0o000):
        case = f"umask {umask:03o}"
        folder = scene.folder(f"new-{umask:03o}", "user", 0o755)
        names = names_in(folder)

        run = run_tarve(scene.tarve, folder, ["icon.ico", "first.png", "second.bmp"],
                        user=scene.user, umask=umask)

        icon = os.path.join(folder, "icon.ico")
        failures.expect(run.status == 0, case, f"not written: {run}")
        failures.expect(read_file(icon) == scene.old, case, "the new icon is not the one expected")
        expected = {"owner": scene.user[0], "group": scene.user[1], "mode": oct(0o666 & ~umask),
                    "links": 1}
        failures.expect(attributes(icon) == expected, case,
                        f"expected {expected}, got {attributes(icon)}")
        failures.expect(names_in(folder) == sorted(names + ["icon.ico"]), case,
                        f"names {names_in(folder)}")


# Icons that a new file renamed over them would change (their second name, their
# owner), so they are written in place; a file-size limit lets the old icon be
# written but stops the new one half way.
HALF_WRITTEN_CASES = [
    ("their own icon with a second name", ("user", 0o755), ("user", 0o644), True),
    ("root's icon, writable by a group of theirs", ("root", 0o777), ("shared", 0o664), False),
    ("root's icon, writable by a group of theirs, in a folder they may not write",
     ("root", 0o755), ("shared", 0o664), False),
]


def check_half_failed_write(scene, failures):
    limit = (len(scene.old) + len(scene.new)) // 2
    for number, (case, folder, icon, second_name) in enumerate(HALF_WRITTEN_CASES):
        kept = scene.icon(f"half-{number}", folder, icon, second_name)

        run = run_tarve(scene.tarve, kept.folder, ADD_TO_ICON, user=scene.user, umask=UMASK,
                        file_size_limit=limit)

        failures.expect((run.status, run.out) == (99, scene.write_error), case,
                        f"not a write error: {run}")
        kept.expect_kept(failures, case, scene.old)


def replaced_by_root(scene, failures, case, owner, prepare=None, extra=None):
    """Root adds to an icon of `owner` that `prepare(path)` has given something of its
    own, which `extra(path)` reads back."""
    kept = scene.icon(case.replace(" ", "-"), ("root", 0o755), (owner, 0o640))
    if prepare is not None:
        prepare(kept.path)
        kept.remember(extra)

    run = run_tarve(scene.tarve, kept.folder, ADD_TO_ICON, umask=UMASK)

    failures.expect((run.status, run.out) == (0, scene.listing), case, f"not written: {run}")
    kept.expect_kept(failures, case, scene.new)


def check_root_keeps_owner(scene, failures):
    for owner in ("user", "shared"):
        replaced_by_root(scene, failures, f"an icon of {owner}", owner)


def check_extended_attributes(scene, failures):
    probe = os.path.join(scene.work, "probe")
    write_file(probe, b"")
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError as error:
        skip(f"the temporary directory's file system keeps no user attributes: {error}")

    def prepare(path):
        os.setxattr(path, "user.origin", b"drawn by hand")
        os.setxattr(path, "user.empty", b"")

    def extra(path):
        return {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))
                if name.startswith("user.")}

    replaced_by_root(scene, failures, "user attributes", "user", prepare, extra)


def check_access_control_list(scene, failures):
    if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
        skip("setfacl and getfacl are not installed (Debian: acl)")
    entries = f"u:{scene.user[0]}:rw,g:{scene.shared_group}:r"
    probe = os.path.join(scene.work, "probe")
    write_file(probe, b"")
    tried = subprocess.run(["setfacl", "-m", entries, probe], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, check=False)
    if tried.returncode != 0:
        skip(f"the temporary directory's file system keeps no access-control lists: "
             f"{tried.stdout.decode(errors='replace').strip()}")

    def prepare(path):
        subprocess.run(["setfacl", "-m", entries, path], check=True)

    def extra(path):
        listed = subprocess.run(["getfacl", "--absolute-names", "--omit-header", "--numeric", path],
                                stdout=subprocess.PIPE, check=True)
        return listed.stdout.decode()

    replaced_by_root(scene, failures, "access-control list", "root", prepare, extra)


CHECKS = {
    "user_cases": check_user_cases,
    "new_file_mode": check_new_file_mode,
    "half_failed_write": check_half_failed_write,
    "root_keeps_owner": check_root_keeps_owner,
    "extended_attributes": check_extended_attributes,
    "access_control_list": check_access_control_list,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--tarve", required=True)
    parser.add_argument("--check", required=True, choices=sorted(CHECKS))
    args = parser.parse_args()

    if os.geteuid() != 0:
        skip("not root: the files are set up as root and tarve runs as another user")
    failures = Failures()
    work = tempfile.mkdtemp(prefix=f"tarve-permissions-{args.check}-")
    try:
        CHECKS[args.check](Scene(os.path.abspath(args.tarve), work), failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    failures.finish()


if __name__ == "__main__":
    main()
