#!/usr/bin/python3
"""tarve writes its output where a plain write would write it, and gives no more.

    /usr/bin/python3 plain_write_test.py --tarve path/to/tarve --group NAME

Each case is set up twice, the same way: in one tree tarve writes the icon, in the
other a plain write (`sh -c 'cat new.ico > "$path"'`, or open, write and close, as
the same user with the same umask) writes the very bytes tarve writes. The trees must
then be alike: refused in both or done in both, with the same names, bytes, owners,
modes, extended attributes (access-control lists among them) and inode flags. A
refusal by tarve is "file write error: <path>" with status 99.

Races are made deterministic with strace: tarve is held at the entry of one system
call (`-e inject=CALL:delay_enter=60s:when=N`) while the test changes the tree as
another user would, or sends a signal, and then let go (strace, told to end, detaches
and tarve runs on). The calls tried are those an untouched run makes after it opened
the output, each in turn. Some are also tried as on a file system without unnamed
files, or one that cannot exchange two names: a seccomp filter in tarve's process
makes every O_TMPFILE open fail with EOPNOTSUPP, or renameat2's RENAME_EXCHANGE with
EINVAL.

tarve runs as root: the cases are those where root's write may be turned against it;
`nobody` is the other user. The groups need Linux and root, and some need strace,
acl, e2fsprogs, xfsprogs, btrfs-progs or python3-seccomp; a group that cannot run
says why and exits with status 77. Each runs in a mount namespace of its own, so the
small file systems it mounts (tmpfs, and XFS, ext4 and btrfs images on loop devices)
go with it.
"""

import argparse
import contextlib
import errno
import fcntl
import hashlib
import os
import pwd
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from system_support import (  # noqa: E402 pylint: disable=wrong-import-position
    Failures,
    Run,
    bitmap_32,
    in_own_mount_namespace,
    png_image,
    read_file,
    skip,
    write_file,
)

try:
    import seccomp  # Debian: python3-seccomp
except ImportError:
    seccomp = None

UMASK = 0o022
WRITE_FAILED = 99
STRACE = ["strace", "-D", "-I1", "-f", "-qq"]  # tarve stays the test's child; ends on SIGTERM
# LeakSanitizer checks at exit through ptrace, which a traced process cannot: in a
# sanitizer build, the traced runs leave the leak check out.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"])))
LONGEST_RUN = 30  # seconds; a run that takes longer is stuck


# ---- Who does what


def nobody():
    try:
        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        return 65534, 65534


@contextlib.contextmanager
def as_user(uid, gid):
    """The block runs with another user's file-system identity (and no extra group)."""
    groups = os.getgroups()
    os.setgroups([])
    os.setegid(gid)
    os.seteuid(uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)
        os.setgroups(groups)


RENAME_EXCHANGE = 2


def limits(address_space=None, file_size=None, unnamed_files=True, exchange=True):
    """What a run of tarve starts with: no core file ever (a limit of one byte stops
    piped core dumps too), and the limits asked for. Without `unnamed_files`, every
    open of a file without a name (O_TMPFILE) fails with EOPNOTSUPP, and without
    `exchange` every exchange of two names (renameat2 RENAME_EXCHANGE) fails with
    EINVAL, as on a file system that has none (a seccomp filter, which the run keeps
    across exec)."""

    def apply():
        resource.setrlimit(resource.RLIMIT_CORE, (1, 1))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if unnamed_files and exchange:
            return
        refuse = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        if not unnamed_files:
            unnamed = os.O_TMPFILE & ~os.O_DIRECTORY
            for call, flags in (("open", 1), ("openat", 2)):
                refuse.add_rule(seccomp.ERRNO(errno.EOPNOTSUPP), call,
                                seccomp.Arg(flags, seccomp.MASKED_EQ, unnamed, unnamed))
        if not exchange:
            refuse.add_rule(seccomp.ERRNO(errno.EINVAL), "renameat2",
                            seccomp.Arg(4, seccomp.MASKED_EQ, RENAME_EXCHANGE, RENAME_EXCHANGE))
        refuse.load()

    return apply


def ways_of_replacing():
    """The file systems tried, as (unnamed files, exchange of names): one with both,
    and where a seccomp filter can be had, one without unnamed files (O_TMPFILE) and
    one that cannot exchange names."""
    if seccomp is None:
        print("note: python3-seccomp is missing; file systems without unnamed files or "
              "without the exchange of names are not tried")
        return [(True, True)]
    return [(True, True), (False, True), (True, False)]


def finished(process, stdout=b""):
    status = process.returncode if process.returncode >= 0 else 128 - process.returncode
    return Run(status, stdout.decode("utf-8", "replace"))


def run_tarve(tarve, cwd, args, preexec=None, **popen):
    """tarve run as root in `cwd`; standard error is left out of the output."""
    done = subprocess.run([tarve, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, umask=UMASK, preexec_fn=preexec or limits(),
                          timeout=LONGEST_RUN, check=False, **popen)
    return finished(done, done.stdout)


def plain_write(source, path, cwd, **popen):
    """What a plain write of `source`'s bytes to `path` does: True if done."""
    done = subprocess.run(["sh", "-c", 'cat "$1" > "$2"', "sh", source, path], cwd=cwd,
                          stderr=subprocess.DEVNULL, umask=UMASK, timeout=LONGEST_RUN,
                          check=False, **popen)
    return done.returncode == 0


def command(args, what):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{what} failed ({' '.join(args)}): "
                           f"{done.stdout.decode(errors='replace').strip()}")


# ---- What a tree holds

FS_IOC_GETFLAGS = 0x80086601
FLAG_LETTERS = {0x8: "S", 0x10: "i", 0x20: "a", 0x40: "d", 0x80: "A", 0x10000: "D",
                0x800: "c", 0x800000: "C", 0x4000: "j", 0x80000: "e"}
ACL_TAGS = {1: "user:", 2: "user:", 4: "group:", 8: "group:", 0x10: "mask:", 0x20: "other:"}


def inode_flags(path):
    """The flags lsattr shows, as its letters; None where the file system has none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
    except OSError:
        return None
    try:
        flags = struct.unpack("=i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(8))[:4])[0]
    except OSError:
        return None
    finally:
        os.close(fd)
    letters = "".join(letter for bit, letter in sorted(FLAG_LETTERS.items()) if flags & bit)
    rest = flags & ~sum(FLAG_LETTERS)
    return letters + (f"+{rest:#x}" if rest else "")


def acl_text(value):
    """An access-control list as stored (system.posix_acl_*), in getfacl's words."""
    entries = []
    for at in range(4, len(value) - 7, 8):
        tag, permissions, ident = struct.unpack_from("<HHI", value, at)
        who = ACL_TAGS.get(tag, f"tag {tag}:") + (str(ident) if tag in (2, 8) else "")
        entries.append(who + ":" + "".join(letter if permissions & bit else "-"
                                           for letter, bit in (("r", 4), ("w", 2), ("x", 1))))
    return ",".join(entries)


class Contents:
    """Names for the contents that the cases expect, so that a difference reads as
    "the old icon" rather than as a hash."""

    def __init__(self):
        self.names = {}

    def add(self, name, data):
        self.names[hashlib.sha256(data).hexdigest()] = name

    def label(self, path, size):
        if size > 64 << 20:
            return f"{size} bytes (not read)"
        digest = hashlib.sha256(read_file(path)).hexdigest()
        return self.names.get(digest, f"{size} other bytes, sha256 {digest[:12]}")


def describe(path, contents):
    status = os.lstat(path)
    item = {"owner": f"{status.st_uid}:{status.st_gid}", "mode": oct(stat.S_IMODE(status.st_mode))}
    if stat.S_ISLNK(status.st_mode):
        item["link to"] = os.readlink(path)
    elif stat.S_ISREG(status.st_mode):
        item["content"] = contents.label(path, status.st_size)
        item["names"] = status.st_nlink
    elif not stat.S_ISDIR(status.st_mode):
        item["kind"] = oct(stat.S_IFMT(status.st_mode))
    try:
        for name in sorted(os.listxattr(path, follow_symlinks=False)):
            value = os.getxattr(path, name, follow_symlinks=False)
            item[name] = acl_text(value) if name.startswith("system.posix_acl_") else value
    except OSError:
        pass
    if not stat.S_ISLNK(status.st_mode):
        flags = inode_flags(path)
        if flags:
            item["flags"] = flags
    return item


def snapshot(root, contents):
    """Every name under `root` (links not followed) and what it is."""
    tree = {".": describe(root, contents)}
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(directory, name)
            tree[os.path.relpath(path, root)] = describe(path, contents)
    return tree


def expect_alike(failures, case, got, want, who="the plain write"):
    """Every name, with what it is, as `want` has it."""
    for name in sorted(set(got) | set(want)):
        failures.expect(got.get(name) == want.get(name), case,
                        f"{name}: after tarve {got.get(name, 'absent')}, "
                        f"after {who} {want.get(name, 'absent')}")


def expect_outcome(failures, case, run, output, done):
    """tarve done where the plain write was done, refused with its message where not."""
    if done:
        failures.expect(run.status == 0, case, f"a plain write is done, tarve: {run}")
    else:
        failures.expect(run.status == WRITE_FAILED and
                        run.out.endswith(f"file write error: {output}\n"), case,
                        f"a plain write is refused, tarve: {run}")


# ---- The scene: inputs and the icons tarve makes of them


class Scene:
    """The inputs, the icons made of them by a run in an ordinary folder, and the
    folders of the cases."""

    def __init__(self, tarve, work):
        self.tarve = tarve
        self.work = work
        self.user = nobody()
        self.contents = Contents()
        self.inputs = os.path.join(work, "inputs")
        os.mkdir(self.inputs)
        for name, data in {"first.png": png_image(64, 64, 20_000, seed=31),
                           "second.bmp": bitmap_32(32, seed=32),
                           "new.png": png_image(128, 128, 30_000, seed=33)}.items():
            write_file(self.input(name), data, 0o644)
        self.old = self.reference("old.ico", ["first.png", "second.bmp"])
        self.other = self.reference("other.ico", ["second.bmp"])
        shutil.copy(self.input("old.ico"), self.input("added.ico"))
        self.added = self.reference("added.ico", ["added.ico", "new.png"])
        self.built = self.reference("built.ico", ["new.png"])
        for name, data in (("the old icon", self.old), ("another icon", self.other),
                           ("the old icon with new.png added", self.added),
                           ("the icon built from new.png", self.built), ("nothing", b"")):
            self.contents.add(name, data)
        self.cases = os.path.join(work, "cases")
        os.mkdir(self.cases)
        self.count = 0
        self.cleanups = contextlib.ExitStack()

    def input(self, name):
        return os.path.join(self.inputs, name)

    def reference(self, name, inputs):
        made = run_tarve(self.tarve, self.inputs, [name, *inputs])
        if made.status != 0:
            raise RuntimeError(f"making {name} in an ordinary folder: {made}")
        return read_file(self.input(name))

    # Two ways of writing: images added to the output, or an icon built over it.
    def args(self, how, output):
        if how == "add":
            return [output, output, self.input("new.png")]
        return [output, self.input("new.png")]

    def result(self, how):
        return self.input("added.ico" if how == "add" else "built.ico")

    def folder(self, where=None):
        """A new empty folder for one tree of one case, root's, open to all."""
        self.count += 1
        path = os.path.join(where or self.cases, f"case-{self.count}")
        os.mkdir(path)
        os.chmod(path, 0o755)
        return path

    def snapshot(self, root):
        return snapshot(root, self.contents)

    def file(self, path, data, owner=(0, 0), mode=0o644):
        write_file(path, data, mode)
        os.chown(path, *owner)
        os.chmod(path, mode)

    def against_plain_write(self, failures, case, setup, how, done, where=None, preexec=None):
        """Sets the case up twice with `setup(root)`, which gives the output's path from
        root; tarve writes in one tree, a plain write in the other; both must agree."""
        tarve_root, plain_root = self.folder(where), self.folder(where)
        output = setup(tarve_root)
        setup(plain_root)
        run = run_tarve(self.tarve, tarve_root, self.args(how, output), preexec)
        written = plain_write(self.result(how), output, plain_root, preexec_fn=preexec)
        failures.expect(written == done, case, "the case is not what it should be: a plain write "
                        f"is {'done' if written else 'refused'}")
        expect_outcome(failures, case, run, output, written)
        expect_alike(failures, case, self.snapshot(tarve_root), self.snapshot(plain_root))


# ---- tarve held at a system call


class Trace:
    """The system calls of an untouched run, from the open of the output on."""

    def __init__(self, scene, setup, how, preexec=None, where=None):
        root = scene.folder(where)
        output = setup(root)
        log = os.path.join(scene.work, "trace.log")
        # Standard output a pipe, as in the held runs: a terminal or a device would add
        # a call (glibc asks a character device whether it is a terminal).
        subprocess.run([*STRACE, "-o", log, scene.tarve, *scene.args(how, output)], cwd=root,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, umask=UMASK,
                       preexec_fn=preexec or limits(), env=TRACED_ENV, timeout=LONGEST_RUN,
                       check=False)
        counts = {}
        calls = []  # (name, its number among the calls of that name, the line)
        opened = None
        with open(log, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                match = re.match(r"\d+\s+(\w+)\((.*)", line)
                if not match:
                    continue
                name = match.group(1)
                counts[name] = counts.get(name, 0) + 1
                calls.append((name, counts[name], line.strip()))
                if (name.startswith("open") and f'"{output}", ' in match.group(2)
                        and "O_WRONLY" in match.group(2)):
                    opened = len(calls) - 1
        if opened is None:
            raise RuntimeError(f"tarve never opened {output} for writing: {log}")
        self.open = calls[opened][:2]
        # Each call after the open, where a race or a signal may come.
        self.after_open = [call[:2] for call in calls[opened + 1:]
                           if call[0] not in ("exit_group", "exit")]
        # The last write of the new content (not the listing on standard output).
        writes = [call[:2] for call in calls[opened:]
                  if call[0] in ("write", "pwrite64", "pwritev", "pwritev2")
                  and not re.search(r"\((1|2), ", call[2])]
        self.last_write = writes[-1] if writes else self.open


def describe_point(point):
    return f"held at {point[0]} #{point[1]}"


def release(pid):
    """Ends the strace that holds `pid`, which lets it go on."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            tracer = int(re.search(r"TracerPid:\s+(\d+)", status.read()).group(1))
        if tracer:
            os.kill(tracer, signal.SIGTERM)
    except (OSError, AttributeError):
        pass


def start_held(scene, cwd, args, point, preexec=None):
    """Starts tarve held at the entry of call `point`; returns the process once it is
    held there, or once it has ended without reaching it."""
    name, number = point
    log = os.path.join(scene.work, f"held-{time.monotonic_ns()}.log")
    write_file(log, b"")
    process = subprocess.Popen(
        [*STRACE, "-o", log, "-e", f"trace={name}",
         "-e", f"inject={name}:delay_enter=60s:when={number}", scene.tarve, *args],
        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, umask=UMASK,
        preexec_fn=preexec or limits(), env=TRACED_ENV)
    entered = re.compile(rf"^\d+\s+{name}\(", re.M)
    deadline = time.monotonic() + LONGEST_RUN
    while process.poll() is None:
        if len(entered.findall(read_file(log).decode(errors="replace"))) >= number:
            return process
        if time.monotonic() > deadline:
            process.kill()
            raise RuntimeError(f"tarve never reached {name} #{number}")
        time.sleep(0.001)
    return process


def end_held(process):
    """Lets the held run go on, and gives how it ended (and its process id)."""
    release(process.pid)
    out, _ = process.communicate(timeout=LONGEST_RUN)
    run = finished(process, out)
    run.pid = process.pid
    return run


def run_held(scene, failures, case, cwd, args, point, action, preexec=None):
    """tarve held at `point` while `action(pid)` runs, then let go. A run that ends
    before it reaches that call fails the case (the action is not taken)."""
    process = start_held(scene, cwd, args, point, preexec)
    if process.poll() is None:
        action(process.pid)
    else:
        failures.expect(False, case, f"tarve ended before it reached that call: "
                        f"{finished(process)}")
    return end_held(process)


# ---- File systems mounted for a group


class Mounts:
    """File systems mounted in the group's own namespace, unmounted at the end (the
    loop devices that mount attached go with them)."""

    def __init__(self, scene):
        self.scene = scene
        self.images = None
        self.points = []
        scene.cleanups.callback(self.unmount_all)

    def unmount_all(self):
        for point in reversed(self.points):
            if subprocess.run(["umount", point], stderr=subprocess.DEVNULL,
                              check=False).returncode != 0:
                subprocess.run(["umount", "-l", point], check=False)

    def tmpfs(self, size, name="tmpfs"):
        point = os.path.join(self.scene.work, f"{name}-{len(self.points)}")
        os.mkdir(point)
        command(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tarve-plain-write",
                 point], "mount tmpfs")
        self.points.append(point)
        return point

    # Sparse image sizes: mkfs.xfs refuses less than 300 MB, mkfs.btrfs less than
    # about 110 MB. Only what is written takes room, in memory.
    IMAGES = {
        "xfs": (300 << 20, ["mkfs.xfs", "-q", "-f"]),
        "ext4": (64 << 20, ["mkfs.ext4", "-q", "-F", "-E",
                            "lazy_itable_init=0,lazy_journal_init=0"]),
        "btrfs": (256 << 20, ["mkfs.btrfs", "-q", "-f"]),
    }

    def file_system(self, kind):
        """A fresh file system of `kind` mounted, its root open to all."""
        if kind == "tmpfs":
            return self.tmpfs("64m")
        if self.images is None:
            self.images = self.tmpfs("1g", "images")
        size, mkfs = self.IMAGES[kind]
        image = os.path.join(self.images, f"{kind}-{len(self.points)}.img")
        with open(image, "wb") as blank:
            blank.truncate(size)
        command([*mkfs, image], f"mkfs for {kind}")
        point = os.path.join(self.scene.work, f"{kind}-{len(self.points)}")
        os.mkdir(point)
        command(["mount", "-o", "loop", image, point], f"mount {kind}")
        self.points.append(point)
        os.chmod(point, 0o755)
        return point


# ---- Links and the kernel's protections

def sticky_folder(root):
    """A folder anyone may write, sticky, as /tmp is, and a private folder of root's."""
    shared = os.path.join(root, "d")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    private = os.path.join(root, "private")
    os.mkdir(private)
    os.chmod(private, 0o700)
    return shared, private


def link_in_sticky_folder(scene, owner, target_exists):
    """d/link.ico, a link of `owner`'s to private/target.ico of root's."""

    def setup(root):
        shared, private = sticky_folder(root)
        if target_exists:
            scene.file(os.path.join(private, "target.ico"), scene.old)
        link = os.path.join(shared, "link.ico")
        os.symlink("../private/target.ico", link)
        os.lchown(link, *owner)
        return "d/link.ico"

    return setup


def file_in_sticky_folder(scene, owner):
    """d/file.ico of `owner`'s, mode 0666."""

    def setup(root):
        shared, _ = sticky_folder(root)
        scene.file(os.path.join(shared, "file.ico"), scene.old, owner, 0o666)
        return "d/file.ico"

    return setup


def fifo_in_sticky_folder(scene, owner):
    """d/fifo.ico, a named pipe of `owner`'s, mode 0666."""

    def setup(root):
        shared, _ = sticky_folder(root)
        path = os.path.join(shared, "fifo.ico")
        os.mkfifo(path)
        os.chown(path, *owner)
        os.chmod(path, 0o666)
        return "d/fifo.ico"

    return setup


@contextlib.contextmanager
def sysctl(name, value):
    path = "/proc/sys/" + name.replace(".", "/")
    with open(path, encoding="ascii") as current:
        before = current.read().strip()
    try:
        with open(path, "w", encoding="ascii") as setting:
            setting.write(str(value))
    except OSError as error:
        skip(f"{name} cannot be set here: {error}")
    try:
        yield
    finally:
        with open(path, "w", encoding="ascii") as setting:
            setting.write(before)


def check_protections(scene, failures):
    other, root_user = scene.user, (0, 0)
    cases = [
        # (case, the setting, the setup, whether a plain write is done)
        ("root through another user's link in a sticky folder", "fs.protected_symlinks",
         link_in_sticky_folder(scene, other, True), False),
        ("root through another user's dangling link in a sticky folder",
         "fs.protected_symlinks", link_in_sticky_folder(scene, other, False), False),
        ("root through its own link in a sticky folder", "fs.protected_symlinks",
         link_in_sticky_folder(scene, root_user, True), True),
        ("root on another user's 0666 file in a sticky folder", "fs.protected_regular",
         file_in_sticky_folder(scene, other), False),
        ("root on its own 0666 file in a sticky folder", "fs.protected_regular",
         file_in_sticky_folder(scene, root_user), True),
        ("root on another user's named pipe in a sticky folder", "fs.protected_fifos",
         fifo_in_sticky_folder(scene, other), False),
    ]
    for case, setting, setup, done in cases:
        with sysctl(setting, 1):
            scene.against_plain_write(failures, f"{case} ({setting}=1)", setup, "build", done)


# ---- Special paths


def check_special_paths(scene, failures):
    built = scene.built

    # /dev/stdout into a pipe: the icon goes down the pipe, the listing after it.
    case = "/dev/stdout into a pipe"
    root = scene.folder()
    for who, argv in (("tarve", [scene.tarve, *scene.args("build", "/dev/stdout")]),
                      ("plain write", ["sh", "-c", 'cat "$1" > /dev/stdout', "sh",
                                       scene.result("build")])):
        done = subprocess.run(argv, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=LONGEST_RUN, check=False)
        failures.expect(done.returncode == 0 and built in done.stdout, case,
                        f"{who}: status {done.returncode}, the icon "
                        f"{'in' if built in done.stdout else 'not in'} the pipe")
    failures.expect(os.listdir(root) == [], case, f"names made: {os.listdir(root)}")

    # /dev/fd/N, a pipe: exactly the icon comes out of it.
    case = "/dev/fd/N, a pipe"
    for who in ("tarve", "plain write"):
        reader, writer = os.pipe()
        output = f"/dev/fd/{writer}"
        if who == "tarve":
            run = run_tarve(scene.tarve, root, scene.args("build", output), pass_fds=(writer,))
            failures.expect(run.status == 0, case, f"tarve: {run}")
        else:
            plain_write(scene.result("build"), output, root, pass_fds=(writer,))
        os.close(writer)
        with os.fdopen(reader, "rb") as pipe:
            failures.expect(pipe.read() == built, case, f"{who}: other bytes came out")

    # /dev/fd/N, an open file that no longer has a name: written, no name made.
    case = "/dev/fd/N, a deleted file"
    for who in ("tarve", "plain write"):
        gone = os.path.join(root, "gone.ico")
        write_file(gone, scene.old)
        fd = os.open(gone, os.O_RDWR)
        os.unlink(gone)
        output = f"/dev/fd/{fd}"
        if who == "tarve":
            run = run_tarve(scene.tarve, root, scene.args("build", output), pass_fds=(fd,))
            failures.expect(run.status == 0, case, f"tarve: {run}")
        else:
            plain_write(scene.result("build"), output, root, pass_fds=(fd,))
        size = os.fstat(fd).st_size
        failures.expect(os.pread(fd, size, 0) == built, case, f"{who}: other bytes in the file")
        os.close(fd)
        failures.expect(os.listdir(root) == [], case, f"names made: {os.listdir(root)}")

    # Chains of links: the kernel follows 40, and no more.
    def chain(links, target_exists):
        def setup(root):
            if target_exists:
                scene.file(os.path.join(root, "icon.ico"), scene.old)
            for number in range(1, links + 1):
                target = "icon.ico" if number == links else f"link-{number + 1}"
                os.symlink(target, os.path.join(root, f"link-{number}"))
            return "link-1"

        return setup

    for case, setup, done in (("a chain of 40 links", chain(40, True), True),
                              ("a chain of 41 links", chain(41, True), False),
                              ("a chain of 40 links to no file yet", chain(40, False), True)):
        scene.against_plain_write(failures, case, setup, "build", done)


# ---- Races: what is replaced is what was opened


def folder_swap(scene, linked):
    """Root's srv/web/favicon.ico, in srv of nobody's; root's www/favicon.ico beside."""

    def setup(root):
        srv, web, www = (os.path.join(root, name) for name in ("srv", "srv/web", "www"))
        for folder in (srv, web, www):
            os.mkdir(folder)
            os.chmod(folder, 0o755)
        os.chown(srv, *scene.user)
        scene.file(os.path.join(web, "favicon.ico"), scene.old)
        if linked:
            os.link(os.path.join(web, "favicon.ico"), os.path.join(web, "favicon-2.ico"))
        scene.file(os.path.join(www, "favicon.ico"), scene.other)
        return "srv/web/favicon.ico"

    def attack(root):
        """mv web web.old; ln -s ../www web, by nobody in srv."""
        with as_user(*scene.user):
            os.rename(os.path.join(root, "srv/web"), os.path.join(root, "srv/web.old"))
            os.symlink("../www", os.path.join(root, "srv/web"))

    return setup, attack


def name_swap(scene, linked):
    """Nobody's att/o.ico, which root adds to; a file only root may read beside."""

    def setup(root):
        attacker = os.path.join(root, "att")
        os.mkdir(attacker)
        os.chmod(attacker, 0o755)
        os.chown(attacker, *scene.user)
        scene.file(os.path.join(attacker, "o.ico"), scene.old, scene.user)
        if linked:
            os.link(os.path.join(attacker, "o.ico"), os.path.join(attacker, "o-2.ico"))
        scene.file(os.path.join(root, "secret"), scene.secret, mode=0o600)
        return "att/o.ico"

    def attack(root):
        """mv o.ico o.old; ln -s ../secret o.ico, by nobody in att."""
        with as_user(*scene.user):
            os.rename(os.path.join(root, "att/o.ico"), os.path.join(root, "att/o.old"))
            os.symlink("../secret", os.path.join(root, "att/o.ico"))

    return setup, attack


def plain_write_racing(path, data, attack):
    """A plain write raced the same way: opened, then the attack, then written."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
    attack()
    with os.fdopen(fd, "wb") as out:
        out.write(data)


def secret_copies(root, secret):
    """Files under `root`, other than the secret itself, holding a piece of it."""
    pieces = [secret[at:at + 32] for at in range(0, len(secret) - 32, 1024)]
    found = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            if name == "secret" or os.path.islink(path):
                continue
            data = read_file(path)
            if any(piece in data for piece in pieces):
                found.append(os.path.relpath(path, root))
    return found


def check_races(scene, failures):
    scene.secret = os.urandom(80_000)  # larger than any icon here
    scene.contents.add("the root-only file", scene.secret)
    ways = [(False, *way) for way in ways_of_replacing()] + [(True, True, True)]
    for attack_name, scenario in (("a folder on the path swapped for a link", folder_swap),
                                  ("the name swapped for a link to a root-only file", name_swap)):
        for linked, unnamed, exchange in ways:
            failures.run_case(f"{attack_name} (linked: {linked}, unnamed files: {unnamed}, "
                              f"exchange: {exchange})", raced, scene, failures, attack_name,
                              scenario, linked, unnamed, exchange)


def renamed_over_the_link(got, expected):
    """The one window left where names cannot be exchanged: the name swapped between
    the check that it holds the opened file and the rename. The new icon then takes
    the place of the attacker's link; the opened file, the root-only file and all else
    stay as they were."""
    window = dict(expected)
    window["att/o.ico"] = dict(expected["att/o.old"], content="the old icon with new.png added")
    window["att/o.old"] = dict(expected["att/o.old"], content="the old icon")
    return got == window


def raced(scene, failures, attack_name, scenario, linked, unnamed, exchange):
    """Every call after the open of the output, in turn, with the attack made while
    tarve is held there; the tree must be what a plain write raced the same way
    leaves."""
    setup, attack = scenario(scene, linked)
    way = "hard-linked, written in place" if linked else "one name"
    if not unnamed:
        way += ", no unnamed files"
    if not exchange:
        way += ", no exchange of names"
    plain_root = scene.folder()
    output = setup(plain_root)
    plain_write_racing(os.path.join(plain_root, output), scene.added,
                       lambda root=plain_root, attack=attack: attack(root))
    expected = scene.snapshot(plain_root)
    start = limits(unnamed_files=unnamed, exchange=exchange)
    trace = Trace(scene, setup, "add", start)
    for point in trace.after_open:
        case = f"{attack_name} ({way}), {describe_point(point)}"
        root = scene.folder()
        setup(root)
        run = run_held(scene, failures, case, root, scene.args("add", output), point,
                       lambda _pid, root=root, attack=attack: attack(root), start)
        failures.expect(run.status == 0, case, f"tarve: {run}")
        got = scene.snapshot(root)
        after_the_check = point[0] in ("renameat2", "renameat", "rename")
        if (not exchange and scenario is name_swap and after_the_check
                and renamed_over_the_link(got, expected)):
            continue
        expect_alike(failures, case, got, expected, "a plain write raced the same way")

    # The write then fails half way (a file-size limit between the old size and
    # the new): the old bytes come back from what was opened, never from the
    # name, which now leads to the root-only file.
    if scenario is name_swap:
        limit = limits(file_size=(len(scene.old) + len(scene.added)) // 2, unnamed_files=unnamed,
                       exchange=exchange)
        trace = Trace(scene, setup, "add", limit)
        for point in trace.after_open:
            case = f"{attack_name} ({way}) and a failing write, {describe_point(point)}"
            root = scene.folder()
            setup(root)
            run = run_held(scene, failures, case, root, scene.args("add", output), point,
                           lambda _pid, root=root, attack=attack: attack(root), limit)
            expect_outcome(failures, case, run, output, False)
            got = scene.snapshot(root)
            for name in ["att/o.old", "att/o-2.ico"][:2 if linked else 1]:
                failures.expect(got.get(name, {}).get("content") == "the old icon", case,
                                f"{name}: {got.get(name)}")
            failures.expect(got.get("secret") == expected.get("secret"), case,
                            f"the root-only file: {got.get('secret')}")
            copies = secret_copies(root, scene.secret)
            failures.expect(not copies, case, f"the root-only file's bytes are in {copies}")


# ---- Permissions: a default ACL on the folder


def check_access_control_lists(scene, failures):
    uid = scene.user[0]

    def folder_with_default_acl(root):
        shared = os.path.join(root, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o755)
        return shared

    def existing(own_acl):
        def setup(root):
            shared = folder_with_default_acl(root)
            path = os.path.join(shared, "icon.ico")
            scene.file(path, scene.old, mode=0o640)
            if own_acl:
                command(["setfacl", "-m", f"g:{uid}:r", path], "setfacl")
            command(["setfacl", "-d", "-m", f"u:{uid}:rw", shared], "setfacl -d")
            return "shared/icon.ico"

        return setup

    def new(root):
        command(["setfacl", "-d", "-m", f"u:{uid}:rw", folder_with_default_acl(root)],
                "setfacl -d")
        return "shared/icon.ico"

    probe = scene.folder()
    tried = subprocess.run(["setfacl", "-d", "-m", f"u:{uid}:rw", probe], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, check=False)
    if tried.returncode != 0:
        skip(f"the temporary folder's file system keeps no access-control lists: "
             f"{tried.stdout.decode(errors='replace').strip()}")
    cases = [
        ("a replaced 0640 file with no ACL, in a folder with a default ACL", existing(False),
         "add"),
        ("a replaced 0640 file with an ACL of its own, in a folder with a default ACL",
         existing(True), "add"),
        ("a new output in a folder with a default ACL", new, "build"),
    ]
    for case, setup, how in cases:
        scene.against_plain_write(failures, case, setup, how, True)


# ---- Unusual places where a plain write succeeds


def check_unusual_places(scene, failures):
    mounts = Mounts(scene)

    def flagged_folder(flag):
        def setup(root):
            folder = os.path.join(root, "f")
            os.mkdir(folder)
            scene.file(os.path.join(folder, "o.ico"), scene.old)
            command(["chattr", f"+{flag}", folder], f"chattr +{flag}")
            scene.cleanups.callback(subprocess.run, ["chattr", f"-{flag}", folder], check=False)
            return "f/o.ico"

        return setup

    probe = os.path.join(scene.folder(), "probe")
    os.mkdir(probe)
    if subprocess.run(["chattr", "+a", probe], stderr=subprocess.DEVNULL,
                      check=False).returncode == 0:
        subprocess.run(["chattr", "-a", probe], check=True)
        for case, flag in (("an append-only folder (chattr +a)", "a"),
                           ("an immutable folder (chattr +i)", "i")):
            scene.against_plain_write(failures, case, flagged_folder(flag), "add", True)
    else:
        print("note: the temporary folder's file system takes no chattr +a; "
              "the append-only folder is not tried")

    def bind_mounted(root):
        source, target = os.path.join(root, "source"), os.path.join(root, "container")
        os.mkdir(source)
        os.mkdir(target)
        scene.file(os.path.join(source, "o.ico"), scene.old)
        write_file(os.path.join(target, "o.ico"), b"")
        command(["mount", "--bind", os.path.join(source, "o.ico"), os.path.join(target, "o.ico")],
                "mount --bind")
        mounts.points.append(os.path.join(target, "o.ico"))
        return "container/o.ico"

    scene.against_plain_write(failures, "a single file bind-mounted", bind_mounted, "add", True)

    # Room for the new icon in place of the old one, but not for a second copy of it.
    def pages(size):
        return -(-size // 4096)

    room = (pages(len(scene.added)) - pages(len(scene.old)) + 1) * 4096
    assert room < len(scene.added)

    def nearly_full(root):
        scene.file(os.path.join(root, "o.ico"), scene.old)
        space = os.statvfs(root)
        free = space.f_bavail * space.f_frsize
        filler = os.open(os.path.join(root, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        os.posix_fallocate(filler, 0, free - room)
        os.close(filler)
        return "o.ico"

    case = "a file system with room for the new icon in place only"
    tarve_root, plain_root = mounts.tmpfs("2m"), mounts.tmpfs("2m")
    nearly_full(tarve_root)
    nearly_full(plain_root)
    run = run_tarve(scene.tarve, tarve_root, scene.args("add", "o.ico"))
    written = plain_write(scene.result("add"), "o.ico", plain_root)
    failures.expect(written, case, "the plain write is refused: the case is not set up right")
    expect_outcome(failures, case, run, "o.ico", written)
    expect_alike(failures, case, scene.snapshot(tarve_root), scene.snapshot(plain_root))

    def long_name(length, exists):
        def setup(root):
            name = "n" * (length - 4) + ".ico"
            if exists:
                scene.file(os.path.join(root, name), scene.old)
            return name

        return setup

    for length in (250, 255):
        scene.against_plain_write(failures, f"an existing output with a {length}-character name",
                                  long_name(length, True), "add", True)
        scene.against_plain_write(failures, f"a new output with a {length}-character name",
                                  long_name(length, False), "build", True)


# ---- Memory: only the bytes overwritten are kept


def check_memory(scene, failures):
    mounts = Mounts(scene)
    where = mounts.tmpfs("64m")
    address_space = limits(address_space=4_000_000 * 1024)  # ulimit -v 4000000
    tried = run_tarve(scene.tarve, where, ["nul", scene.input("new.png")], address_space)
    if tried.status != 0:
        skip(f"tarve cannot run under ulimit -v 4000000 here, even with no output to "
             f"replace ({tried}): a sanitizer build reserves more address space than that")

    def sparse(names):
        def setup(root):
            path = os.path.join(root, "big.ico")
            with open(path, "wb") as big:
                big.truncate(64 << 30)
            for number in range(2, names + 1):
                os.link(path, os.path.join(root, f"big-{number}.ico"))
            return "big.ico"

        return setup

    for case, names in (("a hard-linked sparse output of 64 GiB, ulimit -v 4000000", 2),
                        ("a sparse output of 64 GiB, ulimit -v 4000000", 1)):
        scene.against_plain_write(failures, case, sparse(names), "build", True, where,
                                  address_space)


# ---- Inode flags


def check_inode_flags(scene, failures):
    mounts = Mounts(scene)

    def flagged(*flags):
        def setup(root):
            path = os.path.join(root, "o.ico")
            scene.file(path, scene.old)
            command(["chattr", *flags, path], f"chattr {' '.join(flags)}")
            return "o.ico"

        return setup

    # Each: the flags, and whether a plain write is done (an immutable or append-only
    # file refuses an open for writing that does not append).
    cases = [(("+A", "+d", "+S"), True), (("+i",), False), (("+a",), False)]

    tried = []
    for kind in ("ext4", "xfs", "btrfs"):
        if shutil.which(Mounts.IMAGES[kind][1][0]) is None:
            print(f"note: {Mounts.IMAGES[kind][1][0]} is missing; {kind} is not tried")
            continue
        try:
            where = mounts.file_system(kind)
        except RuntimeError as error:
            print(f"note: {kind} is not tried: {error}")
            continue
        probe = os.path.join(where, "probe")
        write_file(probe, b"")
        if subprocess.run(["chattr", "+A", "+d", "+S", probe], stderr=subprocess.DEVNULL,
                          check=False).returncode != 0:
            print(f"note: {kind} takes no chattr +A +d +S here; not tried")
            continue
        os.unlink(probe)
        tried.append(kind)
        for flags, done in cases:
            scene.against_plain_write(failures, f"{kind}: a file with chattr {' '.join(flags)}",
                                      flagged(*flags), "add", done, where)
    if not tried:
        skip("no file system here keeps the inode flags A, d and S")


# ---- Leftovers: signals, and names taken in advance

SIGNALS = [signal.SIGUSR1, signal.SIGALRM, signal.SIGXCPU, signal.SIGTERM, signal.SIGINT]


def check_leftovers(scene, failures):
    def icon(linked, exists):
        def setup(root):
            if exists:
                scene.file(os.path.join(root, "o.ico"), scene.old)
            if linked:
                os.link(os.path.join(root, "o.ico"), os.path.join(root, "o-2.ico"))
            return "o.ico"

        return setup

    # Each: the way tarve writes, whether the icon has a second name, whether it
    # exists, the file system (unnamed files, exchange of names), how it is written,
    # and what it may hold afterwards (None: no file).
    old_or_new = {scene.old, scene.added}
    ways = [("replaced", False, True, (True, True), "add", old_or_new),
            ("hard-linked, written in place", True, True, (True, True), "add", old_or_new),
            ("a new output", False, False, (True, True), "build", {None, scene.built})]
    for file_system, named in (((False, True), "no unnamed files"),
                               ((True, False), "no exchange of names")):
        if file_system in ways_of_replacing():
            ways.append((f"replaced, {named}", False, True, file_system, "add", old_or_new))

    def signalled(way, linked, exists, file_system, how, allowed):
        setup = icon(linked, exists)
        start = limits(unnamed_files=file_system[0], exchange=file_system[1])
        trace = Trace(scene, setup, how, start)
        for point in trace.after_open:
            for number in SIGNALS:
                case = f"{signal.Signals(number).name} to a run {describe_point(point)} ({way})"
                root = scene.folder()
                setup(root)
                names = sorted(os.listdir(root))
                run = run_held(scene, failures, case, root, scene.args(how, "o.ico"), point,
                               lambda pid, number=number: os.kill(pid, number), start)
                failures.expect(run.status in (0, 128 + number), case, f"tarve: {run}")
                path = os.path.join(root, "o.ico")
                result = read_file(path) if os.path.exists(path) else None
                failures.expect(result in allowed, case, "o.ico is left empty" if result == b""
                                else "the icon is neither the old one nor the new one: "
                                f"{None if result is None else len(result)} bytes")
                if linked:
                    failures.expect(read_file(os.path.join(root, "o-2.ico")) == result, case,
                                    "the second name shows another icon")
                left = sorted(set(os.listdir(root)) - {"o.ico"} - set(names))
                failures.expect(not left, case, f"left behind: {left}")

    for way, *rest in ways:
        failures.run_case(f"signals ({way})", signalled, way, *rest)

    # Names made of the output's name, the process id and a counter, made in advance by
    # another user in a sticky folder anyone may write: names that can be guessed
    # would let them stop the write.
    def in_sticky_folder(exists):
        def setup(root):
            shared = os.path.join(root, "d")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            if exists:
                scene.file(os.path.join(shared, "o.ico"), scene.old)
            return "d/o.ico"

        return setup

    def take_names(root, pid):
        with as_user(*scene.user):
            for number in range(100):
                write_file(os.path.join(root, "d", f"o.ico.tarve-{pid}-{number}"), b"")

    def names_taken(case, setup, how):
        trace = Trace(scene, setup, how)
        root, plain_root = scene.folder(), scene.folder()
        setup(root)
        output = setup(plain_root)
        run = run_held(scene, failures, case, root, scene.args(how, output), trace.open,
                       lambda pid, root=root: take_names(root, pid))
        take_names(plain_root, run.pid)
        written = plain_write(scene.result(how), output, plain_root)
        expect_outcome(failures, case, run, output, written)
        expect_alike(failures, case, scene.snapshot(root), scene.snapshot(plain_root))

    for way, setup, how in (("an existing output", in_sticky_folder(True), "add"),
                            ("a new output", in_sticky_folder(False), "build")):
        case = f"names taken in advance by another user ({way})"
        failures.run_case(case, names_taken, case, setup, how)


# ---- Locks: concurrent adds, readers, a killed holder


def png_for(number):
    side = 16 + number % 200
    return png_image(side, side, 1_500 + 37 * number, seed=1000 + number)


def icon_images(data):
    """The images of an icon, as stored."""
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for index in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * index + 8)
        images.append(data[offset:offset + size])
    return images


def run_together(program, cwd, argument_lists, logs, timeout=None):
    """Starts the runs at the same moment (each waits on a pipe that is then closed)
    and gives their exit statuses; None for a run still going after `timeout`
    seconds, which is then killed."""
    start_reader, start_writer = os.pipe()
    pids = []
    for args, log in zip(argument_lists, logs):
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            try:
                os.close(start_writer)
                os.chdir(cwd)
                out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(out, 1)
                os.dup2(out, 2)
                os.read(start_reader, 1)
                os.execv(program, [program, *args])
            finally:
                os._exit(127)
        pids.append(pid)
    os.close(start_reader)
    os.close(start_writer)
    deadline = None if timeout is None else time.monotonic() + timeout
    statuses = {}
    while len(statuses) < len(pids):
        for pid in pids:
            if pid in statuses:
                continue
            if deadline is not None and time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses[pid] = None
                continue
            done, status = os.waitpid(pid, os.WNOHANG if deadline is not None else 0)
            if done:
                statuses[pid] = os.waitstatus_to_exitcode(status)
        if deadline is not None and len(statuses) < len(pids):
            time.sleep(0.005)
    return [statuses[pid] for pid in pids]


def adds_at_once(scene, failures, where, label, rounds=10, allowed_leftovers=()):
    """8 adds to where/icon.ico started together, rounds of them: the icon ends with
    every image added, and nothing is left beside it but names that begin with one of
    `allowed_leftovers` (a file system's own)."""
    icon = os.path.join(where, "icon.ico")
    expected = icon_images(scene.old)
    runs = 8
    for round_number in range(rounds):
        names = []
        for run in range(runs):
            number = round_number * runs + run
            name = os.path.join(where, f"new-{number}.png")
            data = png_for(number)
            write_file(name, data)
            names.append(name)
            expected.append(data)
        logs = [os.path.join(scene.work, f"run-{run}.log") for run in range(runs)]
        started = time.monotonic()
        statuses = run_together(scene.tarve, where,
                                [["icon.ico", "icon.ico", name] for name in names], logs,
                                LONGEST_RUN)
        case = f"{label}, round {round_number + 1}"
        for status, log in zip(statuses, logs):
            failures.expect(status == 0, case, f"a run ended with status {status}: "
                            f"{read_file(log).decode(errors='replace')!r}" if status is not None
                            else f"a run was still going after {LONGEST_RUN} s")
        images = icon_images(read_file(icon))
        missing = sum(1 for image in expected if image not in images)
        if not failures.expect(sorted(images) == sorted(expected), case,
                               f"{len(images)} images, {missing} of {len(expected)} missing"):
            break
        print(f"{case}: {len(images)} images ({time.monotonic() - started:.2f} s)")
    left = sorted(name for name in set(os.listdir(where)) - {"icon.ico"} -
                  {f"new-{number}.png" for number in range(runs * rounds)}
                  if not name.startswith(tuple(allowed_leftovers)) or not allowed_leftovers)
    failures.expect(not left, label, f"left behind: {left}")


def check_concurrency(scene, failures, kind):
    """8 adds started together, 10 rounds: the icon ends with every image added."""
    if kind == "local":
        where = os.path.join(scene.work, "local")
        os.mkdir(where)
    else:
        try:
            where = Mounts(scene).file_system(kind)
        except RuntimeError as error:
            skip(f"cannot mount {kind} here: {error}")
    write_file(os.path.join(where, "icon.ico"), scene.old)
    adds_at_once(scene, failures, where, kind)


READER_LOCKS = {
    "a read lock (lockf LOCK_SH, F_RDLCK)": "fcntl.lockf(fd, fcntl.LOCK_SH)",
    "an open file description read lock (F_OFD_SETLK, F_RDLCK)":
        "fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack('hhqqixxxx', fcntl.F_RDLCK, 0, 0, 0, 0))",
    "flock LOCK_SH": "fcntl.flock(fd, fcntl.LOCK_SH)",
    "flock LOCK_EX on a file open for reading": "fcntl.flock(fd, fcntl.LOCK_EX)",
}
READER = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
{lock}
print("locked", flush=True)
sys.stdin.read()
"""


def check_locks(scene, failures):
    # Someone who may only read the icon holds it open and locks it as a reader may:
    # tarve does not wait for them.
    for case, lock in READER_LOCKS.items():
        case = f"a reader holding {case}"
        root = scene.folder()
        scene.file(os.path.join(root, "icon.ico"), scene.old)
        uid, gid = scene.user
        reader = subprocess.Popen([sys.executable, "-c", READER.format(lock=lock), "icon.ico"],
                                  cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  user=uid, group=gid, extra_groups=[])
        try:
            if not failures.expect(reader.stdout.readline() == b"locked\n", case,
                                   "the reader could not take its lock"):
                continue
            started = time.monotonic()
            try:
                run = run_tarve(scene.tarve, root, scene.args("add", "icon.ico"))
            except subprocess.TimeoutExpired:
                failures.expect(False, case, f"tarve waited for the reader ({LONGEST_RUN} s)")
                continue
            took = time.monotonic() - started
            failures.expect(took < 3, case, f"tarve waited for the reader: {took:.1f} s")
            failures.expect(run.status == 0 and read_file(os.path.join(root, "icon.ico")) ==
                            scene.added, case, f"not written: {run}")
        finally:
            reader.stdin.close()
            reader.wait()

    def icon(root):
        scene.file(os.path.join(root, "icon.ico"), scene.old)
        write_file(os.path.join(root, "second.png"), png_for(999))
        return "icon.ico"

    trace = Trace(scene, icon, "add")
    second = ["icon.ico", "icon.ico", "second.png"]
    both = icon_images(scene.added) + [png_for(999)]

    # A run that holds the icon makes the next one wait until it is done. The first is
    # held at its last write, long after it took the lock through its open.
    case = "a second run while the first holds the icon"
    root = scene.folder()
    icon(root)
    first = start_held(scene, root, scene.args("add", "icon.ico"), trace.last_write)
    later = subprocess.Popen([scene.tarve, *second], cwd=root, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, preexec_fn=limits())
    time.sleep(0.5)
    failures.expect(later.poll() is None, case, "the second run did not wait for the first")
    first_run = end_held(first)
    later_out, _ = later.communicate(timeout=LONGEST_RUN)
    failures.expect(first_run.status == 0 and later.returncode == 0, case,
                    f"first: {first_run}, second: {finished(later, later_out)}")
    images = icon_images(read_file(os.path.join(root, "icon.ico")))
    failures.expect(sorted(images) == sorted(both), case,
                    f"{len(images)} images, {len(both)} expected: an addition is lost")

    # A run killed while it holds the icon holds it no more.
    for point, where in ((trace.open, "at the open of the output"),
                         (trace.last_write, "at its last write")):
        case = f"a run killed {where} ({describe_point(point)})"
        root = scene.folder()
        icon(root)
        killed = run_held(scene, failures, case, root, scene.args("add", "icon.ico"), point,
                          lambda pid: os.kill(pid, signal.SIGKILL))
        failures.expect(killed.status == 128 + signal.SIGKILL, case, f"the first run: {killed}")
        started = time.monotonic()
        try:
            run = run_tarve(scene.tarve, root, second)
        except subprocess.TimeoutExpired:
            failures.expect(False, case, f"the next run waited for {LONGEST_RUN} s")
            continue
        took = time.monotonic() - started
        failures.expect(took < 3, case, f"the next run waited {took:.1f} s")
        images = icon_images(read_file(os.path.join(root, "icon.ico")))
        failures.expect(run.status == 0 and sorted(images) in (
            sorted(icon_images(scene.old) + [png_for(999)]), sorted(both)), case,
            f"the next run: {run}, {len(images)} images")


# ---- One open of the output: named pipes, and what a failed run leaves

FIFO_READER = """
import hashlib, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
data = bytearray()
while chunk := os.read(fd, 1 << 20):
    data += chunk
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
"""


def waiting_reader(fifo):
    """A reader started on the named pipe, returned once it waits in its open for a
    writer (as `consumer < fifo &` does)."""
    reader = subprocess.Popen([sys.executable, "-c", FIFO_READER, fifo], stdout=subprocess.PIPE)
    deadline = time.monotonic() + 5  # where the kernel does not say, the reader has had time
    while time.monotonic() < deadline and reader.poll() is None:
        try:
            with open(f"/proc/{reader.pid}/wchan", encoding="ascii") as wchan:
                if wchan.read() in ("wait_for_partner", "fifo_open"):
                    break
        except OSError:
            pass
        time.sleep(0.005)
    return reader


def what_reader_got(reader, timeout=LONGEST_RUN):
    """(bytes, sha256) the reader read, or None if it never ended."""
    try:
        out, _ = reader.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        reader.kill()
        reader.communicate()
        return None
    size, digest = out.decode().split()
    return int(size), digest


def check_one_open(scene, failures):
    big = scene.input("big.png")
    write_file(big, png_image(256, 256, 10 << 20, seed=34))
    big_icon = scene.reference("big.ico", ["big.png"])

    # A named pipe whose reader already waits: the icon goes down the pipe whole, as a
    # plain write sends it, and tarve is done.
    for size, source, icon in (("a small input", "new.png", scene.built),
                               ("a 10 MB input", big, big_icon)):
        case = f"a named pipe with a waiting reader, {size}"
        expected = (len(icon), hashlib.sha256(icon).hexdigest())
        icon_file = scene.input("fifo-expected.ico")
        write_file(icon_file, icon)
        for who in ("tarve", "a plain write"):
            root = scene.folder()
            fifo = os.path.join(root, "fifo.ico")
            os.mkfifo(fifo)
            reader = waiting_reader(fifo)
            try:
                if who == "tarve":
                    run = run_tarve(scene.tarve, root, ["fifo.ico", scene.input(source)])
                    failures.expect(run.status == 0, case, f"tarve: {run}")
                else:
                    plain_write(icon_file, "fifo.ico", root)
            except subprocess.TimeoutExpired:
                failures.expect(False, case, f"{who} was still going after {LONGEST_RUN} s")
            got = what_reader_got(reader, 5)
            failures.expect(got == expected, case, f"after {who} the reader got "
                            + ("nothing, and waits still" if got is None else
                               f"{got[0]} bytes" + (", not the icon" if got[0] == expected[0]
                                                    else f" of {expected[0]}")))

    # A run that fails makes nothing, also where the output is a link to a file that
    # is not there yet (a plain write would leave it empty: the run is not compared).
    def new(root):
        return "made.ico"

    def link_to_nothing(target):
        def setup(root):
            os.makedirs(os.path.join(root, os.path.dirname(target) or "."), exist_ok=True)
            os.symlink(target, os.path.join(root, "link.ico"))
            return "link.ico"

        return setup

    for case, setup in (("a new output", new),
                        ("a link to a file not there yet", link_to_nothing("made.ico")),
                        ("a link to a file not there yet in another folder",
                         link_to_nothing("sub/made.ico"))):
        case = f"a failed write (ulimit -f 0), {case}"
        root = scene.folder()
        output = setup(root)
        before = scene.snapshot(root)
        run = run_tarve(scene.tarve, root, [output, scene.input("new.png")],
                        limits(file_size=0))
        expect_outcome(failures, case, run, output, False)
        expect_alike(failures, case, scene.snapshot(root), before, "the setup alone")

    # An input that fails (missing, or not an image) is reported before the output is
    # touched: a pipe's waiting reader is never let in, an icon keeps its bytes and
    # its times, and no file is made.
    write_file(scene.input("not-an-image.png"), b"not an image\n" * 100)
    for bad in ("missing.png", "not-an-image.png"):
        args = [scene.input("new.png"), scene.input(bad)]

        case = f"an input that fails ({bad}), a named pipe with a waiting reader"
        root = scene.folder()
        fifo = os.path.join(root, "fifo.ico")
        os.mkfifo(fifo)
        reader = waiting_reader(fifo)
        run = run_tarve(scene.tarve, root, ["fifo.ico", *args])
        failures.expect(run.status == WRITE_FAILED and bad in run.out, case, f"tarve: {run}")
        failures.expect(reader.poll() is None, case, "the reader's open was let through: "
                        "tarve opened the pipe")
        try:  # let the reader in, if it still waits
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        what_reader_got(reader, 5)

        for setup, name in ((lambda root: "icon.ico", "a new output"),
                            (link_to_nothing("made.ico"), "a link to a file not there yet")):
            case = f"an input that fails ({bad}), {name}"
            root = scene.folder()
            output = setup(root)
            before = scene.snapshot(root)
            run = run_tarve(scene.tarve, root, [output, *args])
            failures.expect(run.status == WRITE_FAILED and bad in run.out, case, f"tarve: {run}")
            expect_alike(failures, case, scene.snapshot(root), before, "the setup alone")

        case = f"an input that fails ({bad}), an existing icon"
        root = scene.folder()
        icon = os.path.join(root, "icon.ico")
        scene.file(icon, scene.old)
        past = time.time_ns() - 3600 * 10**9  # an hour ago, so that a change shows
        os.utime(icon, ns=(past, past))
        before = os.stat(icon)
        run = run_tarve(scene.tarve, root, ["icon.ico", "icon.ico", *args])
        after = os.stat(icon)
        failures.expect(run.status == WRITE_FAILED and bad in run.out, case, f"tarve: {run}")
        failures.expect(read_file(icon) == scene.old, case, "the icon's bytes changed")
        for what in ("st_ino", "st_mtime_ns", "st_ctime_ns", "st_size"):
            failures.expect(getattr(after, what) == getattr(before, what), case,
                            f"{what} was {getattr(before, what)}, now {getattr(after, what)}")


GROUPS = {
    "protections": (check_protections, []),
    "special_paths": (check_special_paths, []),
    "races": (check_races, ["strace"]),
    "access_control_lists": (check_access_control_lists, ["setfacl"]),
    "unusual_places": (check_unusual_places, ["chattr", "mount", "umount"]),
    "memory": (check_memory, ["mount", "umount"]),
    "inode_flags": (check_inode_flags, ["chattr", "mount", "umount", "losetup"]),
    "leftovers": (check_leftovers, ["strace"]),
    "locks": (check_locks, ["strace"]),
    "one_open": (check_one_open, []),
    "concurrency_local": (lambda scene, failures: check_concurrency(scene, failures, "local"), []),
}
for file_system, tool in (("xfs", "mkfs.xfs"), ("btrfs", "mkfs.btrfs"), ("tmpfs", "mount")):
    GROUPS[f"concurrency_{file_system}"] = (
        lambda scene, failures, kind=file_system: check_concurrency(scene, failures, kind),
        [tool, "mount", "umount", "losetup"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--tarve", required=True)
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    args = parser.parse_args()

    if os.geteuid() != 0:
        skip("not root: tarve runs as root here, and the cases are set up as root and nobody")
    if not sys.platform.startswith("linux"):
        skip("the cases need Linux (its sysctls, /proc, mount namespaces)")
    check, tools = GROUPS[args.group]
    missing = [tool for tool in ["unshare", *tools] if shutil.which(tool) is None]
    if missing:
        skip(f"missing {', '.join(missing)} (Debian: strace, acl, e2fsprogs, xfsprogs, "
             "btrfs-progs, mount, util-linux)")
    in_own_mount_namespace()

    os.umask(UMASK)
    failures = Failures()
    work = tempfile.mkdtemp(prefix=f"tarve-plain-write-{args.group}-")
    os.chmod(work, 0o755)
    started = time.monotonic()
    try:
        scene = Scene(os.path.abspath(args.tarve), work)
        with scene.cleanups:
            check(scene, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.group}: {time.monotonic() - started:.1f} s")
    failures.finish()


if __name__ == "__main__":
    main()
