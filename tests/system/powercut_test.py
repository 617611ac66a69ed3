#!/usr/bin/python3
"""A power cut right after tarve wrote an icon: once tarve has said it is done, the
new icon is on the disk, byte for byte, whether it replaced an icon, added to one or
was a new file.

    /usr/bin/python3 powercut_test.py --tarve path/to/tarve --fs xfs|ext4|btrfs

A small file system is made in a sparse image file and mounted through a loop
device. For each try an icon is written and made durable (or none, for a new
output), tarve writes it, and the moment tarve returns the file system is shut down
the way a power cut leaves it: what was not yet on the disk is lost, the journal's
last entries still in memory and file data that was only cached alike (`xfs_io -x
-c shutdown`, without -f, the method xfstests uses; ext4 answers the same ioctl,
btrfs on recent kernels). It is then mounted again, which replays the journal, and
the icon is compared with the new one (and, to say what went wrong, the old one).
Only what tarve flushed itself, the file and its folder, can be there.

It needs root, loop devices and the file system's tools; where any is missing it
says why and exits with status 77. It runs in a mount namespace of its own, with
the image on a file system in memory mounted there: when the run ends, however it
ends, the mounts go with the namespace, mount detaches the loop devices it attached
once their file system is gone, and the image goes with the memory.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from system_support import (  # noqa: E402 pylint: disable=wrong-import-position
    Failures,
    bitmap_32,
    in_own_mount_namespace,
    names_in,
    png_image,
    read_file,
    run_tarve,
    skip,
    write_file,
)

# Sparse image sizes: mkfs.xfs refuses less than 300 MB, mkfs.btrfs less than about
# 110 MB. Only what is written takes room.
FILE_SYSTEMS = {
    "xfs": (300 << 20, ["mkfs.xfs", "-q", "-f"]),
    # Inode tables and journal made now, not by a kernel thread while the tries run.
    "ext4": (64 << 20, ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]),
    "btrfs": (256 << 20, ["mkfs.btrfs", "-q", "-f"]),
}

# The ways an icon is written: images added to it (it is input and output at once),
# an icon built anew over it from other inputs, images added to an icon that has a
# second name, a hard link, which only a write into the file itself keeps, and a new
# icon where there was none. Each: tarve's arguments, whether icon.ico is also
# other.ico, and whether there is an icon before.
CASES = {
    "add-to-self": (["icon.ico", "icon.ico", "new.png"], False, True),
    "rebuild": (["icon.ico", "a.png", "b.bmp"], False, True),
    "add-to-linked": (["icon.ico", "icon.ico", "new.png"], True, True),
    "new-output": (["icon.ico", "a.png", "b.bmp"], False, False),
}



def inputs():
    """The files each try starts from; the old icon is made from the first two."""
    return {
        "old.png": png_image(256, 256, 150_000, seed=1),
        "old.bmp": bitmap_32(64, seed=2),
        "new.png": png_image(128, 128, 90_000, seed=3),
        "a.png": png_image(48, 48, 60_000, seed=4),
        "b.bmp": bitmap_32(96, seed=5),
    }


def command(args, what):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        output = done.stdout.decode(errors="replace").strip()
        raise RuntimeError(f"{what} failed ({' '.join(args)}): {output}")


def make_durable(directory):
    """Makes every file of `directory` and the directory itself reach the disk."""
    for name in [*os.listdir(directory), "."]:
        fd = os.open(os.path.join(directory, name), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def expected_icons(tarve, work):
    """Runs every case in an ordinary directory: the old icon and, for each case, the
    new one that a completed run writes."""
    reference = os.path.join(work, "reference")
    os.mkdir(reference)
    for name, data in inputs().items():
        write_file(os.path.join(reference, name), data)
    made = run_tarve(tarve, reference, ["icon.ico", "old.png", "old.bmp"])
    if made.status != 0:
        raise RuntimeError(f"making the old icon: {made}")
    old = read_file(os.path.join(reference, "icon.ico"))
    new = {}
    for case, (args, _, exists) in CASES.items():
        if exists:
            write_file(os.path.join(reference, "icon.ico"), old)
        else:
            os.unlink(os.path.join(reference, "icon.ico"))
        done = run_tarve(tarve, reference, args)
        if done.status != 0:
            raise RuntimeError(f"{case} in an ordinary directory: {done}")
        new[case] = read_file(os.path.join(reference, "icon.ico"))
    return old, new


class Disk:
    """The image, mounted on `mountpoint` through a loop device that mount attaches
    and detaches by itself."""

    def __init__(self, image, mountpoint):
        self.image = image
        self.mountpoint = mountpoint

    def mount(self):
        command(["mount", "-o", "loop", self.image, self.mountpoint], "mount")

    def unmount(self):
        command(["umount", self.mountpoint], "umount")

    def cut_power(self):
        command(["xfs_io", "-x", "-c", "shutdown", self.mountpoint], "shutdown")

    def clean_up(self):
        """Leaves nothing mounted or attached, whatever state a failure left."""
        while os.path.ismount(self.mountpoint):
            if subprocess.run(["umount", self.mountpoint], check=False).returncode != 0:
                subprocess.run(["umount", "-l", self.mountpoint], check=False)
                break
        listed = subprocess.run(["losetup", "-j", self.image], stdout=subprocess.PIPE,
                                check=False)
        for line in listed.stdout.decode().splitlines():
            subprocess.run(["losetup", "-d", line.split(":", 1)[0]], check=False)


def describe(icon, old, new):
    """How an icon that is neither the old nor the new one looks."""
    if icon is None:
        return "it is gone"
    text = f"{len(icon)} bytes (old {len(old)}, new {len(new)})"
    if icon:
        like, name = (new, "new") if len(icon) == len(new) else (old, "old")
        first = next((i for i, (a, b) in enumerate(zip(icon, like)) if a != b),
                     min(len(icon), len(like)))
        text += f", unlike the {name} one from byte {first}, {icon.count(0)} zero bytes"
    return text


def one_try(tarve, disk, case, attempt, old, new, failures):
    """Returns what the icon was after the cut: "new", "old", "gone" or "neither"."""
    label = f"{case}, try {attempt}"
    args, linked, exists = CASES[case]
    directory = os.path.join(disk.mountpoint, f"{case}-{attempt}")
    icon = os.path.join(directory, "icon.ico")
    other = os.path.join(directory, "other.ico")
    disk.mount()
    try:
        os.mkdir(directory)
        for name, data in inputs().items():
            write_file(os.path.join(directory, name), data)
        if exists:
            write_file(icon, old)
        if linked:
            os.link(icon, other)
        make_durable(directory)
        make_durable(disk.mountpoint)
        before = names_in(directory)

        done = run_tarve(tarve, directory, args)
        disk.cut_power()
    finally:
        disk.unmount()
    failures.expect(done.status == 0, label, f"tarve: {done}")

    disk.mount()
    try:
        after = read_file(icon) if os.path.exists(icon) else None
        names = names_in(directory)
        if linked:
            failures.expect(os.path.exists(other) and read_file(other) == after, label,
                            "after the power cut the second name shows another icon")
    finally:
        disk.unmount()
    verdict = ("new" if after == new[case] else "old" if after == old
               else "gone" if after is None else "neither")
    if done.status == 0:
        found = {"old": "the old one", "gone": "gone"}.get(
            verdict, f"neither the old nor the new one: {describe(after, old, new[case])}")
        failures.expect(verdict == "new", label,
                        f"tarve said it was done, but after the power cut the icon is {found}")
    expected_names = sorted({*before, "icon.ico"})
    failures.expect(names == expected_names, label,
                    f"names after the power cut {names}, before {before}")
    return verdict


def check(tarve, file_system, tries):
    size, mkfs = FILE_SYSTEMS[file_system]
    failures = Failures()
    work = tempfile.mkdtemp(prefix=f"tarve-powercut-{file_system}-")
    in_memory = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tarve-powercut", work],
                               stderr=subprocess.DEVNULL, check=False).returncode == 0
    disk = Disk(os.path.join(work, f"{file_system}.img"), os.path.join(work, "mnt"))
    try:
        old, new = expected_icons(tarve, work)
        with open(disk.image, "wb") as image:
            image.truncate(size)
        command([*mkfs, disk.image], "mkfs")
        os.mkdir(disk.mountpoint)
        try:
            disk.mount()
        except RuntimeError as error:
            skip(f"cannot mount a {file_system} image through a loop device: {error}")
        try:
            disk.cut_power()
        except RuntimeError as error:
            skip(f"this kernel cannot shut {file_system} down as a power cut would: {error}")
        disk.unmount()  # the next mount recovers from this trial cut

        for case in CASES:
            started = time.monotonic()
            verdicts = [one_try(tarve, disk, case, attempt, old, new, failures)
                        for attempt in range(1, tries + 1)]
            counts = ", ".join(f"{verdicts.count(v)} {v}"
                               for v in ("new", "old", "gone", "neither") if v in verdicts)
            print(f"{file_system} {case}: after {tries} cuts the icon was {counts} "
                  f"({time.monotonic() - started:.1f} s)")
    finally:
        disk.clean_up()
        if in_memory:
            subprocess.run(["umount", work], check=False)
        shutil.rmtree(work, ignore_errors=True)
    failures.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--tarve", required=True)
    parser.add_argument("--fs", required=True, choices=sorted(FILE_SYSTEMS))
    parser.add_argument("--tries", type=int, default=10, help="cuts for each case")
    args = parser.parse_args()

    if os.geteuid() != 0:
        skip("not root: loop devices and mounts need root")
    needed = [FILE_SYSTEMS[args.fs][1][0], "xfs_io", "mount", "umount", "losetup", "unshare"]
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if missing:
        skip(f"missing {', '.join(missing)}")
    in_own_mount_namespace()
    check(os.path.abspath(args.tarve), args.fs, args.tries)


if __name__ == "__main__":
    main()
