#!/usr/bin/python3
"""tarve on the file systems where icons also live: Windows partitions and USB sticks
mounted on Linux (NTFS through ntfs-3g, exFAT through exfat-fuse, FAT through fusefat),
a remote folder (sshfs, to an sshd of the test's own on 127.0.0.1) and a container's
layers (overlayfs, with icons copied up from the lower layer).

    /usr/bin/python3 file_systems_test.py --tarve path/to/tarve \\
        --fs ntfs|exfat|fat|sshfs|overlay --check plain_write|adds_at_once|driver_killed

- plain_write: a new output, an icon replaced, an icon added to, a link to an icon and
  a link to no file yet, each compared with a plain write (`cat new.ico > path`) in the
  same setup, as plain_write_test.py compares them; a write that fails (a file-size
  limit) changes nothing and creates nothing. A replaced icon is put in place by a
  rename (the old-or-new way), seen in strace's record of the run.
- adds_at_once: eight `tarve icon.ico icon.ico new-N.png` started together, rounds of
  them: every image is kept. Where eight plain programs doing the same (open, lock,
  read, write a new file, flush it, rename it over the icon) fail or leave the driver
  stuck, it is the driver's fault: the check says so, with what the plain programs
  did, and skips. Files that libfuse hid (.fuse_hidden...) and the driver failed to
  remove are the driver's, and are only reported.
- driver_killed: tarve held at each system call of a replacement in turn while the
  file system's driver is killed (SIGKILL), as a crash of the driver or an unplugged
  disk would end it; mounted again, the icon must be the old one or the new one,
  whole. A `.tarve-` file left beside it is allowed, as after a power cut.

It needs root, /dev/fuse and the file system's tools (Debian: ntfs-3g, exfat-fuse,
exfatprogs, fusefat, dosfstools, sshfs, openssh-server, fuse3, strace); where any is
missing it says why and exits with status 77. It runs in a mount namespace of its
own, with the images on a file system in memory mounted there. The drivers and the
sshd run in the foreground as the test's children, and are killed however it ends.
"""

import argparse
import errno
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plain_write_test import (  # noqa: E402 pylint: disable=wrong-import-position
    LONGEST_RUN,
    STRACE,
    TRACED_ENV,
    UMASK,
    Mounts,
    Scene,
    Trace,
    adds_at_once,
    command,
    describe_point,
    end_held,
    expect_alike,
    expect_outcome,
    limits,
    plain_write,
    png_for,
    run_together,
    run_tarve,
    start_held,
)
from system_support import (  # noqa: E402 pylint: disable=wrong-import-position
    Failures,
    in_own_mount_namespace,
    names_in,
    read_file,
    skip,
    write_file,
)

MOUNT_WAIT = 20  # seconds for a driver to mount, or an sshd to listen


def wait_for(condition, what, seconds=MOUNT_WAIT, process=None):
    deadline = time.monotonic() + seconds
    while not condition():
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what}: the process ended with status {process.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not done within {seconds} s")
        time.sleep(0.02)


def stop(process):
    """Ends a child of the test and every process of its session, and reaps it."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        process.kill()
    process.wait(timeout=LONGEST_RUN)


def mounted(point):
    """Whether something is mounted on `point`, also a FUSE file system whose driver is
    gone (where stat fails, so os.path.ismount says no)."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        return any(line.split()[4] == point for line in table)


def unmount(point):
    if not mounted(point):
        return
    if subprocess.run(["umount", point], stderr=subprocess.DEVNULL, check=False).returncode:
        subprocess.run(["umount", "-l", point], check=False)


class ForeignScene(Scene):
    """The scene on file systems that may keep no owners or modes (FAT): where they
    cannot be set, the file system's own stand."""

    @staticmethod
    def tolerant(change, *args):
        try:
            change(*args)
        except OSError as error:
            if error.errno not in (errno.ENOSYS, errno.EPERM, errno.EOPNOTSUPP):
                raise

    def folder(self, where=None):
        self.count += 1
        path = os.path.join(where or self.cases, f"case-{self.count}")
        os.mkdir(path)
        self.tolerant(os.chmod, path, 0o755)
        return path

    def file(self, path, data, owner=(0, 0), mode=0o644):
        write_file(path, data)
        self.tolerant(os.chown, path, *owner)
        self.tolerant(os.chmod, path, mode)


# ---- The sshd on 127.0.0.1


class SshServer:
    """A throw-away sshd of the test's own: its own host key, configuration, port and
    authorized key, all in `folder`, listening on 127.0.0.1 only, for root with that
    key only."""

    def __init__(self, folder):
        self.folder = folder
        os.mkdir(folder, 0o700)
        self.process = None
        self.key = os.path.join(folder, "client-key")
        host_key = os.path.join(folder, "host-key")
        for key in (self.key, host_key):
            command(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], "ssh-keygen")
        shutil.copy(self.key + ".pub", os.path.join(folder, "authorized_keys"))
        with socket.socket() as probe:  # a port free now
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.config = os.path.join(folder, "sshd_config")
        write_file(self.config, "\n".join([
            f"ListenAddress 127.0.0.1:{self.port}",
            f"HostKey {host_key}",
            f"AuthorizedKeysFile {folder}/authorized_keys",
            "PermitRootLogin prohibit-password",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "StrictModes no",
            "PidFile none",
            "Subsystem sftp internal-sftp",
            "LoginGraceTime 20",
            "",
        ]).encode())
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation folder

    def start(self):
        self.process = subprocess.Popen(
            ["/usr/sbin/sshd", "-D", "-e", "-f", self.config], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "sshd.log"), "wb"),
            start_new_session=True)

        def listening():
            with socket.socket() as client:
                return client.connect_ex(("127.0.0.1", self.port)) == 0

        try:
            wait_for(listening, "sshd", process=self.process)
        except RuntimeError as error:
            raise RuntimeError(f"{error}: "
                               f"{read_file(os.path.join(self.folder, 'sshd.log')).decode()}")

    def stop(self):
        stop(self.process)

    def client_options(self):
        return ",".join([f"IdentityFile={self.key}", f"Port={self.port}", "BatchMode=yes",
                         "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                         "ConnectTimeout=10", "ServerAliveInterval=5", "LogLevel=ERROR"])


# ---- The file systems


class FuseDisk:
    """A file system in an image (or, for sshfs, a folder behind the sshd), mounted by
    its FUSE driver, run in the foreground as the test's child so that it can be
    killed."""

    IMAGES = {  # kind: (image size, mkfs, the driver run on image and mount point)
        "ntfs": (32 << 20, ["mkntfs", "-F", "-f", "-Q", "-q"],
                 lambda image, point: ["ntfs-3g", "-o", "no_detach", image, point]),
        # exfat-fuse mounts only a block device (a loop device here), and stays in the
        # foreground only while it debugs; its output is dropped.
        "exfat": (32 << 20, ["mkfs.exfat"],
                  lambda image, point: ["mount.exfat-fuse", "-d", image, point]),
        "fat": (32 << 20, ["mkfs.vfat"],
                lambda image, point: ["fusefat", "-f", "-o", "rw+", image, point]),
    }

    def __init__(self, kind, work, images, server=None):
        self.kind = kind
        self.driver = None
        self.point = os.path.join(work, f"{kind}-mount")
        os.mkdir(self.point)
        self.server = server
        self.loop = None
        self.log = os.path.join(images, f"{kind}-driver.log")
        if kind == "sshfs":
            self.source = os.path.join(images, "remote")
            os.mkdir(self.source)
            os.chmod(self.source, 0o755)
        else:
            size, mkfs, _ = self.IMAGES[kind]
            self.source = os.path.join(images, f"{kind}.img")
            with open(self.source, "wb") as image:
                image.truncate(size)
            command([*mkfs, self.source], f"mkfs for {kind}")
            if kind == "exfat":
                attached = subprocess.run(["losetup", "--find", "--show", self.source],
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          check=False)
                if attached.returncode != 0:
                    raise RuntimeError(f"losetup: {attached.stdout.decode().strip()}")
                self.loop = attached.stdout.decode().strip()

    def mount(self):
        if self.kind == "sshfs":
            argv = ["sshfs", "-f", "-o", self.server.client_options(),
                    f"root@127.0.0.1:{self.source}", self.point]
        else:
            argv = self.IMAGES[self.kind][2](self.loop or self.source, self.point)
        with open(self.log, "wb") as log:
            self.driver = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, start_new_session=True)
        try:
            wait_for(lambda: os.path.ismount(self.point), f"mounting {self.kind}",
                     process=self.driver)
        except RuntimeError as error:
            self.kill()
            said = read_file(self.log).decode(errors="replace").strip().splitlines()[-3:]
            raise RuntimeError(f"{error}: {' / '.join(said)}") from error
        try:
            os.chmod(self.point, 0o755)
        except OSError:
            pass  # FAT keeps no modes

    def kill(self):
        """The driver killed, as a crash ends it; its mount point let go."""
        stop(self.driver)
        unmount(self.point)

    def unmount(self):
        """A clean unmount: the driver writes out what it holds and ends."""
        if mounted(self.point):
            subprocess.run(["umount", self.point], check=False)
        if self.driver is not None:
            try:
                self.driver.wait(timeout=LONGEST_RUN)
            except subprocess.TimeoutExpired:
                pass
        self.kill()

    def detach(self):
        """Leaves nothing running or attached."""
        self.kill()
        if self.loop is not None:
            subprocess.run(["losetup", "-d", self.loop], check=False)
            self.loop = None


class Overlay:
    """An overlay of a lower and an upper folder (both in memory), mounted by the
    kernel. What the lower layer is to hold is put there before the mount."""

    def __init__(self, work, images):
        self.kind = "overlay"
        self.lower, self.upper, self.workdir = (os.path.join(images, name)
                                                for name in ("lower", "upper", "overlay-work"))
        for folder in (self.lower, self.upper, self.workdir):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        self.point = os.path.join(work, "overlay-mount")
        os.mkdir(self.point)

    def mount(self):
        command(["mount", "-t", "overlay", "tarve-overlay", "-o",
                 f"lowerdir={self.lower},upperdir={self.upper},workdir={self.workdir}",
                 self.point], "mount overlay")

    def unmount(self):
        unmount(self.point)

    kill = detach = unmount


# ---- What a run did


RENAMED = re.compile(r'rename\w*\(.*"(?:[^"]*/)?{name}".*\)\s+= 0')


def renamed_into_place(scene, root, args, output):
    """Runs tarve under strace: whether a rename put a file in the output's place."""
    log = os.path.join(scene.work, f"renames-{time.monotonic_ns()}.log")
    subprocess.run([*STRACE, "-o", log, "-e", "trace=rename,renameat,renameat2", scene.tarve,
                    *args], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   umask=UMASK, preexec_fn=limits(), env=TRACED_ENV, timeout=LONGEST_RUN,
                   check=False)
    pattern = re.compile(RENAMED.pattern.format(name=re.escape(os.path.basename(output))))
    return any(pattern.search(line) for line in read_file(log).decode(errors="replace")
               .splitlines())


# ---- plain_write


def against_plain_write(scene, failures, case, setup, how, where):
    """The case set up twice; tarve writes in one tree, a plain write in the other,
    and both must agree. Where the driver refuses the plain write itself (fusefat
    cannot write a file again once it has been truncated), that is shown, and tarve's
    tree is compared with what the plain write should have left."""
    tarve_root, plain_root = scene.folder(where), scene.folder(where)
    output = setup(tarve_root)
    setup(plain_root)
    expected = scene.snapshot(plain_root)
    run = run_tarve(scene.tarve, tarve_root, scene.args(how, output))
    error = subprocess.run(["sh", "-c", 'cat "$1" > "$2"', "sh", scene.result(how), output],
                           cwd=plain_root, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           umask=UMASK, timeout=LONGEST_RUN, check=False)
    expect_outcome(failures, case, run, output, True)
    if error.returncode == 0:
        expect_alike(failures, case, scene.snapshot(tarve_root), scene.snapshot(plain_root))
        return
    print(f"note: {case}: the driver refuses a plain write (cat new.ico > {output}): "
          f"{error.stderr.decode(errors='replace').strip()}")
    target = os.path.realpath(os.path.join(plain_root, output))
    name = os.path.relpath(target, plain_root)
    if name in expected:
        expected[name] = dict(expected[name])
    else:
        expected[name] = dict(expected["."], names=1)
        del expected[name]["mode"]
    expected[name]["content"] = scene.contents.label(scene.result(how),
                                                     len(read_file(scene.result(how))))
    got = scene.snapshot(tarve_root)
    if "mode" not in expected[name] and name in got:
        expected[name]["mode"] = got[name]["mode"]
    expect_alike(failures, case, got, expected, "what a plain write should leave")


def check_plain_write(scene, failures, disk):
    disk.mount()
    where = disk.point

    def icon(root):
        scene.file(os.path.join(root, "icon.ico"), scene.old)
        return "icon.ico"

    def new(root):
        return "icon.ico"

    def link(root):
        icon(root)
        os.symlink("icon.ico", os.path.join(root, "link.ico"))
        return "link.ico"

    def link_to_nothing(root):
        os.symlink("made.ico", os.path.join(root, "link.ico"))
        return "link.ico"

    probe = scene.folder(where)
    try:
        os.symlink("nothing", os.path.join(probe, "link"))
        links = True
    except OSError as error:
        print(f"note: {disk.kind} has no symbolic links ({error.strerror}); "
              "the cases with links are not tried")
        links = False

    cases = [("a new output", new, "build"), ("an icon replaced", icon, "build"),
             ("an icon added to", icon, "add")]
    if links:
        cases += [("a link to an icon", link, "add"),
                  ("a link to no file yet", link_to_nothing, "build")]
    for case, setup, how in cases:
        failures.run_case(case, against_plain_write, scene, failures, case, setup, how, where)

    # A write that fails: nothing changed, nothing created (where a plain write leaves
    # an emptied or a new empty file).
    failing = [("a failing write over an icon", icon, "add"),
               ("a failing write of a new output", new, "build")]
    if links:
        failing.append(("a failing write through a link to no file yet", link_to_nothing,
                        "build"))
    for case, setup, how in failing:
        root, plain_root = scene.folder(where), scene.folder(where)
        output = setup(root)
        setup(plain_root)
        before = scene.snapshot(root)
        no_room = limits(file_size=0)
        run = run_tarve(scene.tarve, root, scene.args(how, output), no_room)
        written = plain_write(scene.result(how), output, plain_root, preexec_fn=no_room)
        failures.expect(not written, case, "a plain write is done: the case is not set up right")
        expect_outcome(failures, case, run, output, False)
        after = scene.snapshot(root)
        for name in sorted(set(before) | set(after)):
            failures.expect(after.get(name) == before.get(name), case,
                            f"{name}: before {before.get(name, 'absent')}, "
                            f"after tarve {after.get(name, 'absent')}")

    # The old-or-new way: the new icon is a new file renamed into the icon's place.
    for case, how in (("an icon replaced", "build"), ("an icon added to", "add")):
        root = scene.folder(where)
        output = icon(root)
        failures.expect(renamed_into_place(scene, root, scene.args(how, output), output),
                        f"{case}, the old-or-new way", "no rename put the new icon in place: "
                        "it was written into the old file")


def check_plain_write_overlay(scene, failures, overlay):
    """On an overlay: icons in the upper layer as elsewhere, and icons in the lower
    layer, which the write copies up."""
    lower_cases = []
    for case, how in (("an icon of the lower layer replaced", "build"),
                      ("an icon of the lower layer added to", "add"),
                      ("an icon of the lower layer, the old-or-new way", "add")):
        roots = []
        for tree in ("tarve", "plain"):
            folder = os.path.join(overlay.lower, f"lower-{len(lower_cases)}-{tree}")
            os.mkdir(folder)
            os.chmod(folder, 0o755)
            scene.file(os.path.join(folder, "icon.ico"), scene.old)
            roots.append(os.path.join(overlay.point, os.path.basename(folder)))
        lower_cases.append((case, how, roots))
    check_plain_write(scene, failures, overlay)
    for case, how, (root, plain_root) in lower_cases:
        args = scene.args(how, "icon.ico")
        if "old-or-new" in case:
            failures.expect(renamed_into_place(scene, root, args, "icon.ico"), case,
                            "no rename put the new icon in place")
            continue
        run = run_tarve(scene.tarve, root, args)
        written = plain_write(scene.result(how), "icon.ico", plain_root)
        failures.expect(written, case, "the plain write is refused")
        expect_outcome(failures, case, run, "icon.ico", written)
        expect_alike(failures, case, scene.snapshot(root), scene.snapshot(plain_root))


# ---- adds_at_once

# The same pattern as tarve's, in a plain program: the icon opened and locked, read,
# a new file written beside it and flushed, and renamed over the icon.
PLAIN_ADDER = """
import fcntl, os, struct, sys
icon, image = sys.argv[1], sys.argv[2]
fd = os.open(icon, os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack("hhqqixxxx", fcntl.F_WRLCK, 0, 0, 0, 0))
old = os.pread(fd, os.fstat(fd).st_size, 0)
new = f"{icon}.plain-{os.getpid()}"
out = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
with open(image, "rb") as source:
    os.write(out, old + source.read())
os.fsync(out)
os.close(out)
os.rename(new, icon)
"""


def plain_adders(scene, disk, runs, rounds):
    """Eight plain programs at once, rounds of them, on a fresh mount: what went
    wrong (or None), and the names they left beside the icon."""
    disk.mount()
    try:
        folder = scene.folder(disk.point)
        write_file(os.path.join(folder, "icon.ico"), scene.old)
        for round_number in range(rounds):
            names = []
            for run in range(runs):
                name = os.path.join(folder, f"plain-{round_number}-{run}.png")
                try:
                    write_file(name, png_for(run))
                except OSError as error:
                    return (f"after round {round_number}, a new file beside the icon could "
                            f"not be made: {error}", [])
                names.append(name)
            logs = [os.path.join(scene.work, f"plain-{run}.log") for run in range(runs)]
            started = time.monotonic()
            statuses = run_together(sys.executable, folder,
                                    [["-c", PLAIN_ADDER, "icon.ico", name] for name in names],
                                    logs, LONGEST_RUN)
            if any(status is None for status in statuses):
                driver = cpu_seconds(disk.driver.pid) if disk.driver else None
                return (f"in round {round_number + 1}, {statuses.count(None)} of {runs} plain "
                        f"programs were still running after {LONGEST_RUN} s"
                        + (f", the driver having used {driver:.1f} s of CPU" if driver else ""),
                        [])
            failed = [read_file(log).decode(errors="replace").strip().splitlines()[-1:]
                      for status, log in zip(statuses, logs) if status != 0]
            if failed:
                return f"in round {round_number + 1}, plain programs failed: {failed}", []
            print(f"{disk.kind}, plain programs, round {round_number + 1}: "
                  f"{time.monotonic() - started:.2f} s")
        return None, sorted(name for name in os.listdir(folder)
                            if name != "icon.ico" and not name.startswith("plain-"))
    finally:
        disk.kill()


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat_file:
            fields = stat_file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def check_adds_at_once(scene, failures, disk, rounds=4):
    """tarve's eight adds at once, and the same by eight plain programs, which show
    what the driver itself cannot do: before tarve's runs, and again (up to three
    times) where tarve's runs failed or left something, so that a fault of the driver
    that shows only now and then is told from one of tarve's."""
    faults = []  # what the plain programs ran into

    def plain_programs():
        stuck, left = plain_adders(scene, disk, 8, rounds)
        if stuck:
            faults.append(stuck)
        faults.extend(f"they left {name}" for name in left if name.startswith(".fuse_hidden"))

    def serious():
        return [fault for fault in faults if not fault.startswith("they left")]

    def left_hidden():
        return len(serious()) < len(faults)

    def driver_fault():
        return (f"{disk.kind}'s driver fails eight plain programs at once that open, lock and "
                f"read an icon, write a new file beside it and rename it over the icon: "
                f"{'; '.join(faults)}")

    if disk.kind == "overlay":
        # The icon starts in the lower layer: the first round copies it up.
        write_file(os.path.join(disk.lower, "icon.ico"), scene.old)
    else:
        plain_programs()
        if serious():
            skip(driver_fault())
    ours = Failures()
    disk.mount()
    try:
        if disk.kind == "overlay":
            where = disk.point
        else:
            where = scene.folder(disk.point)
            write_file(os.path.join(where, "icon.ico"), scene.old)
        # libfuse renames a file removed while still open (an icon renamed over while
        # the next run waits on it) to .fuse_hidden..., and removes it on the last
        # close. Some drivers (fusefat) now and then fail that removal, and the file
        # stays: a name of libfuse's, not tarve's, left for plain programs too.
        adds_at_once(scene, ours, where, disk.kind, rounds, (".fuse_hidden",))
        hidden = sorted(name for name in os.listdir(where) if name.startswith(".fuse_hidden"))
    finally:
        disk.unmount()
    for _ in range(3):
        if not (ours.messages and not serious()) and not (hidden and not left_hidden()):
            break
        plain_programs()
    if ours.messages and serious():
        print("\n".join(f"tarve: {message}" for message in ours.messages))
        skip(driver_fault())
    failures.messages.extend(ours.messages)
    if hidden:
        print(f"note: tarve's runs left libfuse's {hidden}; "
              + (driver_fault() if left_hidden() else
                 "eight plain programs at once did not, this time"))


# ---- driver_killed


def check_driver_killed(scene, failures, disk, tries=16):
    """tarve adding to an icon, held at calls spread over the run from the open of the
    output on, while the driver is killed; mounted again, the icon is old or new."""
    args = ["icon.ico", "icon.ico", scene.input("new.png")]
    old, new = scene.old, scene.added

    def icon(root):
        scene.file(os.path.join(root, "icon.ico"), old)
        return "icon.ico"

    disk.mount()
    try:
        trace = Trace(scene, icon, "add", where=disk.point)
    finally:
        disk.unmount()
    points = trace.after_open
    if len(points) > tries:
        points = [points[round(index * (len(points) - 1) / (tries - 1))]
                  for index in range(tries)]
    verdicts = []
    for point in points:
        case = f"{disk.kind}, the driver killed with tarve {describe_point(point)}"
        disk.mount()
        try:
            root = scene.folder(disk.point)
            icon(root)
            for name in os.listdir(root):
                fd = os.open(os.path.join(root, name), os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
            before = names_in(root)
            process = start_held(scene, root, args, point)
            if process.poll() is None:
                stop(disk.driver)
            else:
                failures.expect(False, case, "tarve ended before it reached that call")
            end_held(process)
        finally:
            disk.kill()
        disk.mount()
        try:
            path = os.path.join(root, "icon.ico")
            after = read_file(path) if os.path.exists(path) else None
            left = sorted(set(names_in(root)) - set(before))
        finally:
            disk.unmount()
        verdict = "new" if after == new else "old" if after == old else "neither"
        verdicts.append(verdict)
        failures.expect(verdict != "neither", case, "mounted again, the icon is neither the old "
                        "nor the new one: " + ("it is gone" if after is None else
                                               f"{len(after)} bytes (old {len(old)}, "
                                               f"new {len(new)})"))
        # Allowed: tarve's new file, not yet in the icon's place, and the name libfuse
        # gives a file removed while still open (the old icon, renamed over), which it
        # removes on the last close: a killed driver never gets there.
        failures.expect(all(name.startswith((".tarve-", ".fuse_hidden")) for name in left),
                        case, f"left behind: {left}")
    counts = ", ".join(f"{verdicts.count(v)} {v}" for v in ("new", "old", "neither")
                       if v in verdicts)
    print(f"{disk.kind}: after {len(verdicts)} kills of the driver the icon was {counts}")


# ---- The checks and what they need

KINDS = {  # kind: the tools it needs, and their Debian packages
    "ntfs": (["mkntfs", "ntfs-3g"], "ntfs-3g"),
    "exfat": (["mkfs.exfat", "mount.exfat-fuse"], "exfatprogs, exfat-fuse"),
    "fat": (["mkfs.vfat", "fusefat"], "dosfstools, fusefat"),
    "sshfs": (["sshfs", "ssh-keygen", "/usr/sbin/sshd"], "sshfs, openssh-server"),
    "overlay": ([], ""),
}
CHECKS = {
    "plain_write": check_plain_write,
    "adds_at_once": check_adds_at_once,
    "driver_killed": check_driver_killed,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--tarve", required=True)
    parser.add_argument("--fs", required=True, choices=sorted(KINDS))
    parser.add_argument("--check", required=True, choices=sorted(CHECKS))
    args = parser.parse_args()

    if os.geteuid() != 0:
        skip("not root: the file systems are mounted, and an sshd started, as root")
    if not sys.platform.startswith("linux"):
        skip("the checks need Linux (FUSE, overlayfs, mount namespaces)")
    tools, packages = KINDS[args.fs]
    missing = [tool for tool in ["unshare", "mount", "umount", "strace", *tools]
               if shutil.which(tool) is None]
    if missing:
        skip(f"missing {', '.join(missing)} (Debian: {packages or 'mount'}, strace)")
    if args.fs != "overlay" and not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse: FUSE file systems cannot be mounted here")
    if args.fs == "overlay" and args.check == "driver_killed":
        skip("overlayfs is the kernel's own: it has no driver process to kill")
    in_own_mount_namespace()

    os.umask(UMASK)
    failures = Failures()
    work = tempfile.mkdtemp(prefix=f"tarve-file-systems-{args.fs}-")
    os.chmod(work, 0o755)
    started = time.monotonic()
    server = disk = None
    try:
        scene = ForeignScene(os.path.abspath(args.tarve), work)
        with scene.cleanups:
            images = Mounts(scene).tmpfs("512m", "images")
            if args.fs == "sshfs":
                server = SshServer(os.path.join(images, "sshd"))
                server.start()
            if args.fs == "overlay":
                disk = Overlay(work, images)
            else:
                try:
                    disk = FuseDisk(args.fs, work, images, server)
                    disk.mount()
                except RuntimeError as error:
                    skip(f"cannot mount {args.fs} here: {error}")
                disk.unmount()
            if args.fs == "overlay" and args.check == "plain_write":
                check_plain_write_overlay(scene, failures, disk)
            else:
                CHECKS[args.check](scene, failures, disk)
    finally:
        if disk is not None:
            disk.detach()
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.fs} {args.check}: {time.monotonic() - started:.1f} s")
    failures.finish()


if __name__ == "__main__":
    main()
