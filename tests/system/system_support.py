"""What the system tests written in Python share: inputs made on the spot, tarve run
as a given user with given limits, and the way a check reports a skip or its failures.

The inputs are made here rather than read from the fixtures so that they can be as
large as a check needs: an icon spread over many blocks shows a half-written file,
where a tiny one would fit in one.
"""

import os
import random
import resource
import struct
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from check_support import SKIPPED, Failures  # noqa: E402,F401 pylint: disable=wrong-import-position


def skip(reason):
    """Ends the check as one that cannot run here; CTest reports it as skipped."""
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


NAMESPACE_MARK = "TARVE_OWN_MOUNT_NAMESPACE"


def in_own_mount_namespace():
    """Gives the running script a mount namespace of its own, mounts private to it: run
    outside one, the script starts again inside one, with the same arguments, and this
    never returns; inside, it returns at once. Whatever the script mounts there goes
    when it ends, however it ends."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return
    unshare = ["unshare", "--mount", "--propagation", "private"]
    probe = subprocess.run([*unshare, "true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           check=False)
    if probe.returncode != 0:
        skip(f"no mount namespace of its own: {probe.stdout.decode(errors='replace').strip()}")
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    script = os.path.abspath(sys.argv[0])
    os.execvpe(unshare[0], [*unshare, sys.executable, script, *sys.argv[1:]], env)


def png_image(width, height, payload_size, seed):
    """A PNG file of the given size: signature, IHDR, an IDAT of noise, IEND. tarve
    reads only the signature and IHDR and takes the rest as it is."""

    def chunk(kind, data):
        crc = zlib.crc32(kind + data)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    noise = random.Random(seed).randbytes(payload_size)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", noise) + chunk(b"IEND", b"")


def bitmap_32(side, seed):
    """A bottom-up 32-bit bitmap with a 40-byte header, side x side pixels of noise."""
    pixels = random.Random(seed).randbytes(side * side * 4)
    header = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 32, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    return file_header + header + pixels


def write_file(path, data, mode=None):
    with open(path, "wb") as out:
        out.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read_file(path):
    with open(path, "rb") as source:
        return source.read()


def names_in(directory):
    return sorted(os.listdir(directory))


class Run:
    def __init__(self, status, out):
        self.status = status  # the exit status, or 128 + the signal that ended tarve
        self.out = out  # standard output, as text

    def __repr__(self):
        return f"status {self.status}, output {self.out!r}"


def run_tarve(tarve, cwd, args, user=None, umask=0o022, file_size_limit=None):
    """Runs tarve in `cwd` with the umask given. `user` is (uid, gid, groups) to run as
    another user, who then has exactly those groups; `file_size_limit` is the most
    bytes a file may grow to (RLIMIT_FSIZE). tarve ignores SIGXFSZ itself, so a write
    past the limit fails instead of ending it."""

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    identity = {}
    if user is not None:
        uid, gid, groups = user
        identity = {"user": uid, "group": gid, "extra_groups": list(groups)}
    done = subprocess.run(
        [tarve, *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        umask=umask,
        preexec_fn=limit_file_size if file_size_limit is not None else None,
        check=False,
        **identity,
    )
    status = done.returncode if done.returncode >= 0 else 128 - done.returncode
    return Run(status, done.stdout.decode("utf-8", "replace"))
