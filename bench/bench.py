#!/usr/bin/python3
"""Speed and memory benchmark for tarve: the runs people make, each against a yardstick.

    /usr/bin/python3 bench/bench.py                      # builds its own Release tarve
    /usr/bin/python3 bench/bench.py --tarve build/tarve  # measures a given build

The jobs, each timed against its yardstick in alternating turns:
  - favicon: four PNG images (16, 32, 48 and 256 pixels) into one icon written to
    /dev/shm, against `icotool -c -r ...` on the same files and against `true` (the
    cost of starting a process at all);
  - bulk job: 120 bitmaps of 256 x 256 at 32 bits, 120 PNG images of 256 x 256 noise
    and 40 icon files of three PNG images each, against `cat` of the same files into
    one new file made durable as tarve makes its output (`sync` of the file and its
    folder); and its PNG half alone against the same of those files;
  - 24-bit bitmaps: 120 bitmaps of 256 x 256 at 24 bits (tarve widens them to 32)
    against the same;
  - in-place add: one image added to an icon of 1.5 MB with the icon named as both
    output and input, against `cat old new > tmp && sync tmp && mv tmp old`;
  - peak memory of the bulk and 24-bit jobs (/usr/bin/time -v) against every input's
    bytes, every bitmap image built from them and the output, plus 8 MiB.

In each repetition every command of a job runs once, the one that goes first
rotating, and the ratio is taken within the repetition, so that a burst of load from
elsewhere tends to hit both sides of it. Reported: median and spread (min .. max) of
each command's wall time, and the median ratio with a 95 % confidence interval (from
the order statistics of the ratios) and its spread. A target is met (PASS) when the
median ratio is within it; "sure" says that the whole confidence interval is.

--smoke runs tiny jobs once each, checks that every command works and that tarve's
outputs are complete, prints the figures without judging them, and exits 0 unless
something broke.
"""

import argparse
import math
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME = "/usr/bin/time"
MIB = 1024 * 1024
SLACK = 8 * MIB

# The bulk job.
BITMAPS = 120
PNGS = 120
ICONS = 40
SIDE = 256
ICON_SIDES = (16, 32, 48)
FAVICON_SIDES = (16, 32, 48, 256)
IN_PLACE_IMAGES = 6  # PNG images of 256 x 256 noise in the icon that grows: 1.5 MB

TARGETS = {
    "favicon / icotool": 0.7,
    "favicon / true": 1.1,
    "bulk / cat+sync": 1.3,
    "PNG half / cat+sync": 1.2,
    "24-bit / cat+sync": 1.5,
    "in-place add / cat+sync+mv": 1.3,
}
OPTIMISED_TYPES = ("Release", "RelWithDebInfo", "MinSizeRel")


# ---------------------------------------------------------------------------------
# The jobs' files


def bitmap_file(rng, side, bits):
    """A bottom-up Windows bitmap of noise with a 40-byte header."""
    stride = (bits * side + 31) // 32 * 4
    pixels = rng.randbytes(stride * side)
    off_bits = 14 + 40
    file_header = b"BM" + struct.pack("<IHHI", off_bits + len(pixels), 0, 0, off_bits)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, bits, 0, len(pixels), 2835, 2835, 0, 0)
    return file_header + info + pixels


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_from_rows(side, rows, level):
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(rows, level)) + png_chunk(b"IEND", b""))


def noise_png(rng, side):
    """An RGBA PNG of noise. Noise does not compress, so the image data is stored in
    deflate's stored blocks, about 4 bytes a pixel."""
    rows = b"".join(b"\x00" + rng.randbytes(4 * side) for _ in range(side))
    return png_from_rows(side, rows, 0)


def drawn_png(side):
    """An RGBA PNG like a real icon: a shaded disc on a transparent ground, compressed
    (a 256-pixel one is about 90 KB)."""
    rows = bytearray()
    centre = (side - 1) / 2
    for y in range(side):
        rows.append(0)
        for x in range(side):
            inside = (x - centre) ** 2 + (y - centre) ** 2 <= (side / 2) ** 2
            rows += bytes((x * 255 // side, y * 255 // side, 128, 255 if inside else 0))
    return png_from_rows(side, bytes(rows), 9)


def icon_file(images):
    """An icon file holding the given PNG images, [(side, bytes)]."""
    header = struct.pack("<HHH", 0, 1, len(images))
    directory = b""
    offset = 6 + 16 * len(images)
    for side, data in images:
        directory += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data),
                                 offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in images)


def bitmap_image_size(side, bits):
    """The icon image tarve builds from a bitmap without a colour table: the header,
    the colour rows (24 bits widened to 32) and the 1-bit mask rows."""
    out_bits = 32 if bits == 24 else bits
    return 40 + side * ((out_bits * side + 31) // 32 * 4 + (side + 31) // 32 * 4)


class Job:
    """Input files and what tarve must make of them: each input's size, the bytes of
    its images in the output, and the bytes of bitmap images built along the way."""

    def __init__(self):
        self.names, self.sizes, self.images, self.built = [], [], [], 0

    def add(self, directory, name, data, images, built=0):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
        self.names.append(name)
        self.sizes.append(len(data))
        self.images += images
        self.built += built

    def output_bytes(self):
        return 6 + 16 * len(self.images) + sum(self.images)

    def memory_budget(self):
        """What a run must hold at once: its inputs, the bitmap images built from
        them and the output buffer."""
        return sum(self.sizes) + self.built + self.output_bytes()

    def describe(self):
        return (f"{len(self.names)} inputs, {len(self.images)} images, "
                f"{sum(self.sizes) / 1e6:.1f} MB in, {self.output_bytes() / 1e6:.1f} MB out")


def make_jobs(directory, seed, smoke):
    """Writes every job's files and returns the jobs by name."""
    rng = random.Random(seed)
    scale = (lambda n: max(1, n // 40)) if smoke else (lambda n: n)
    favicon, bulk, png_half, bits24, in_place = Job(), Job(), Job(), Job(), Job()
    for side in FAVICON_SIDES:
        data = drawn_png(side)
        favicon.add(directory, f"f{side}.png", data, [len(data)])
    for i in range(scale(BITMAPS)):
        size = bitmap_image_size(SIDE, 32)
        bulk.add(directory, f"b{i:04d}.bmp", bitmap_file(rng, SIDE, 32), [size], size)
    for i in range(scale(PNGS)):
        data = noise_png(rng, SIDE)
        bulk.add(directory, f"p{i:04d}.png", data, [len(data)])
        png_half.add(directory, f"p{i:04d}.png", data, [len(data)])
    for i in range(scale(ICONS)):
        images = [(side, noise_png(rng, side)) for side in ICON_SIDES]
        bulk.add(directory, f"i{i:04d}.ico", icon_file(images), [len(d) for _, d in images])
    for i in range(scale(BITMAPS)):
        size = bitmap_image_size(SIDE, 24)
        bits24.add(directory, f"c{i:04d}.bmp", bitmap_file(rng, SIDE, 24), [size], size)
    images = [(SIDE, noise_png(rng, SIDE)) for _ in range(IN_PLACE_IMAGES)]
    in_place.add(directory, "grow.ico", icon_file(images), [len(d) for _, d in images])
    new = drawn_png(SIDE)
    in_place.add(directory, "new.png", new, [len(new)])
    return {"favicon": favicon, "bulk": bulk, "png": png_half, "24": bits24,
            "in-place": in_place}


# ---------------------------------------------------------------------------------
# Building and finding the programs


def build_type_of(tarve):
    """The CMAKE_BUILD_TYPE and CMAKE_CXX_FLAGS in the CMakeCache.txt of the build
    tree that holds `tarve` (empty where unset), or None if there is no cache beside
    it or above it."""
    directory = os.path.dirname(tarve)
    while True:
        cache = os.path.join(directory, "CMakeCache.txt")
        if os.path.exists(cache):
            found = {"CMAKE_BUILD_TYPE": "", "CMAKE_CXX_FLAGS": ""}
            with open(cache, errors="replace") as f:
                for line in f:
                    name = line.split(":", 1)[0]
                    if name in found and "=" in line:
                        found[name] = line.split("=", 1)[1].strip()
            return found["CMAKE_BUILD_TYPE"], found["CMAKE_CXX_FLAGS"]
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


def optimised(build):
    """Whether a build's cache says that it is optimised: an optimised build type,
    or no build type and an optimisation level in the compiler flags."""
    build_type, flags = build
    if build_type:
        return build_type in OPTIMISED_TYPES
    return re.search(r"(^|\s)-O[1-3sfz]", flags) is not None


def build_own(build_dir):
    """Configures (once) and builds an optimised tarve in a directory of its own."""
    print(f"building an optimised tarve in {build_dir}")
    steps = []
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        steps.append(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                      "-DTARVE_BUILD_TESTS=OFF"])
    steps.append(["cmake", "--build", build_dir, "-j2", "--target", "tarve"])
    for step in steps:
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.exit(f"bench: {' '.join(step)} failed:\n{result.stdout}")
    return os.path.join(build_dir, "tarve")


# ---------------------------------------------------------------------------------
# Running and timing


class Runner:
    def __init__(self, directory):
        self.directory = directory
        self.errors = os.path.join(directory, "stderr.txt")

    def run(self, argv, stdout_path):
        """Wall time and CPU time (user and system, its own and its children's) in
        seconds of one run of argv in the job directory, with its standard output
        going to a new file. Fails loudly if the command fails. The process is
        started with posix_spawn and reaped with wait4, so that the timing holds
        little besides the command itself."""
        actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o644),
                   (os.POSIX_SPAWN_OPEN, 2, self.errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                    0o644)]
        path = argv[0] if os.sep in argv[0] else shutil.which(argv[0])
        cwd = os.getcwd()
        os.chdir(self.directory)
        try:
            start = time.perf_counter()
            pid = os.posix_spawn(path, argv, os.environ, file_actions=actions)
            _, status, usage = os.wait4(pid, 0)
            elapsed = time.perf_counter() - start
        finally:
            os.chdir(cwd)
        if os.waitstatus_to_exitcode(status) != 0:
            with open(self.errors, errors="replace") as f:
                message = f.read().strip()
            sys.exit(f"bench: {' '.join(argv[:4])} ... failed "
                     f"(status {os.waitstatus_to_exitcode(status)}): {message}")
        return Timing(elapsed, usage.ru_utime + usage.ru_stime)

    def peak_memory(self, argv):
        """Maximum resident set size in bytes of one run, from /usr/bin/time -v."""
        result = subprocess.run([TIME, "-v"] + argv, cwd=self.directory,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit(f"bench: {argv[0]} under {TIME} failed: {result.stderr.strip()}")
        found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
        if not found:
            sys.exit(f"bench: no maximum resident set size in {TIME}'s report")
        return int(found.group(1)) * 1024


def remove(*paths):
    for path in paths:
        if os.path.lexists(path):
            os.unlink(path)


def check_icon(path, job, listing=None):
    """The icon at `path` holds every image of `job`: its count and its size."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        reserved, kind, count = struct.unpack("<HHH", f.read(6))
    expected = (0, 1, len(job.images), job.output_bytes())
    if (reserved, kind, count, size) != expected:
        sys.exit(f"bench: tarve wrote {path} with {count} images in {size} bytes, expected "
                 f"{expected[2]} images in {expected[3]} bytes")
    if listing is not None:
        with open(listing, "rb") as f:
            lines = f.read().count(b"\n")
        if lines != len(job.images):
            sys.exit(f"bench: tarve listed {lines} images, expected {len(job.images)}")


class Timing:
    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu


def alternate(repetitions, commands):
    """Runs each command once per repetition, rotating which goes first, and returns
    each command's list of Timings. A command is (prepare, run): prepare() is called
    before run() outside the timing, run() returns the Timing."""
    times = [[] for _ in commands]
    for repetition in range(repetitions):
        for k in range(len(commands)):
            which = (k + repetition) % len(commands)
            prepare, run = commands[which]
            prepare()
            times[which].append(run())
    return times


# ---------------------------------------------------------------------------------
# Reporting


def median_interval(values):
    """A distribution-free 95 % confidence interval for the median: order statistics
    k and n - k + 1 of the sorted values, with k from the binomial distribution."""
    ordered = sorted(values)
    n = len(ordered)
    cumulative, k = 0.0, 0
    while True:
        step = math.comb(n, k) / 2 ** n
        if cumulative + step > 0.025:
            break
        cumulative += step
        k += 1
    if k == 0:
        return ordered[0], ordered[-1]
    return ordered[k - 1], ordered[n - k]


def ms(timings):
    """Median and spread of the wall times, and the median CPU time."""
    walls = [t.wall for t in timings]
    return (f"{statistics.median(walls) * 1000:8.2f} ms "
            f"[{min(walls) * 1000:.2f} .. {max(walls) * 1000:.2f}]   CPU "
            f"{statistics.median(t.cpu for t in timings) * 1000:.2f} ms")


class Report:
    def __init__(self, judged):
        self.judged = judged
        self.failed = False
        self.rows = []  # (name, median, interval, spread, target, verdict)

    def ratio(self, name, numerators, denominators):
        ratios = [a.wall / b.wall for a, b in zip(numerators, denominators)]
        cpu = statistics.median(a.cpu / max(b.cpu, 1e-6) for a, b in zip(numerators, denominators))
        median = statistics.median(ratios)
        low, high = median_interval(ratios)
        target = TARGETS[name]
        if not self.judged:
            verdict = "(not judged)"
        elif median <= target:
            verdict = "PASS" + (", sure" if high <= target else ", within the noise")
        else:
            verdict = "FAIL" + (", sure" if low > target else ", within the noise")
            self.failed = True
        print(f"  {name:28s} {median:6.3f}  95% [{low:.3f} .. {high:.3f}]  "
              f"spread [{min(ratios):.3f} .. {max(ratios):.3f}]  target <= {target}   {verdict}")
        print(f"  {'':28s} (CPU time: {cpu:.3f})")
        self.rows.append((name, median, (low, high), (min(ratios), max(ratios)), target,
                          verdict))

    def summary(self):
        """The results as a Markdown table, as the README shows them."""
        print("| measure | median | 95% interval | spread | target | |")
        print("|---|---|---|---|---|---|")
        for name, median, interval, spread, target, verdict in self.rows:
            if name == "peak memory":
                value = "not measured" if median is None else f"{median:+.1f} MiB over"
                print(f"| peak memory over what a run must hold | {value} | | | at most "
                      f"+8 MiB | {verdict} |")
            elif median is None:
                print(f"| {name} | not measured | | | at most {target} | {verdict} |")
            else:
                print(f"| {name} | {median:.2f} | {interval[0]:.2f} .. {interval[1]:.2f} | "
                      f"{spread[0]:.2f} .. {spread[1]:.2f} | at most {target} | {verdict} |")

    def missing(self, name, why):
        verdict = "FAIL" if self.judged else "(skipped)"
        self.failed |= self.judged
        print(f"  {name:28s} not measured: {why}   {verdict}")
        self.rows.append((name, None, None, None, TARGETS.get(name), verdict))


def machine_description(directory):
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                memory = f"{int(line.split()[1]) / MIB:.1f} GiB"
                break
    fs = "?"
    for probe in (["findmnt", "-n", "-o", "FSTYPE", "-T", directory],
                  ["stat", "-f", "-c", "%T", directory]):
        try:
            fs = subprocess.run(probe, capture_output=True, text=True).stdout.strip() or "?"
        except OSError:
            continue
        if fs != "?":
            break
    thp = "?"
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = f.read().strip()
    except OSError:
        pass
    return (f"machine: {model}, {os.cpu_count()} cores, {memory}, Linux {os.uname().release}, "
            f"job files in {directory} ({fs}), transparent huge pages: {thp}, "
            f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


# ---------------------------------------------------------------------------------
# The measurements


def measure(args, tarve, icotool, directory, jobs, report):
    runner = Runner(directory)
    join = lambda name: os.path.join(directory, name)  # noqa: E731
    listing, output = join("listing.txt"), join("out.ico")
    # The favicon is written to memory where the system has /dev/shm.
    shm = tempfile.mkdtemp(prefix="tarve-bench-",
                           dir="/dev/shm" if os.path.isdir("/dev/shm") else directory)
    nothing = lambda: None  # noqa: E731

    def fresh(*paths, sync=True):
        def prepare():
            remove(*paths)
            if sync:
                os.sync()
        return prepare

    try:
        # The favicon, written to memory: mostly the cost of starting a process.
        favicon = jobs["favicon"]
        fav_out, ico_out = os.path.join(shm, "favicon.ico"), os.path.join(shm, "icotool.ico")
        tarve_argv = [tarve, fav_out] + favicon.names
        runner.run(tarve_argv, listing)
        check_icon(fav_out, favicon, listing)
        true = shutil.which("true")
        commands = [(fresh(fav_out, sync=False), lambda: runner.run(tarve_argv, os.devnull)),
                    (nothing, lambda: runner.run([true], os.devnull))]
        if icotool:
            icotool_argv = [icotool, "-c", "-o", ico_out]
            for name in favicon.names:
                icotool_argv += ["-r", name]
            commands.append((fresh(ico_out, sync=False),
                             lambda: runner.run(icotool_argv, os.devnull)))
        times = alternate(args.favicon_pairs, commands)
        print(f"favicon ({favicon.describe()}), written to {shm}, {args.favicon_pairs} turns:")
        print(f"  tarve          {ms(times[0])}")
        print(f"  true           {ms(times[1])}")
        if icotool:
            print(f"  icotool -c -r  {ms(times[2])}")
            report.ratio("favicon / icotool", times[0], times[2])
        else:
            report.missing("favicon / icotool", "icotool not found (Debian package icoutils)")
        report.ratio("favicon / true", times[0], times[1])
        print()

        # The bulk job, its PNG half and the 24-bit bitmaps, each against cat into a new
        # file that is then made durable as tarve makes a new output: the file and the
        # folder that holds its new name flushed to the disk.
        for key, title, name in (("bulk", "bulk job", "bulk / cat+sync"),
                                 ("png", "its PNG half", "PNG half / cat+sync"),
                                 ("24", "24-bit bitmaps", "24-bit / cat+sync")):
            job = jobs[key]
            argv = [tarve, output] + job.names
            runner.run(argv, listing)  # also warms the page cache
            check_icon(output, job, listing)
            yardstick = ["/bin/sh", "-c", 'cat "$@" > out.ico && sync out.ico .', "sh",
                         *job.names]
            times = alternate(args.pairs, [
                (fresh(output, listing), lambda: runner.run(argv, listing)),
                (fresh(output), lambda: runner.run(yardstick, os.devnull))])
            print(f"{title} ({job.describe()}), {args.pairs} pairs:")
            print(f"  tarve          {ms(times[0])}")
            print(f"  cat+sync       {ms(times[1])}")
            report.ratio(name, times[0], times[1])
            print()

        # One image added to an icon in place, against a copy made durable and renamed.
        job = jobs["in-place"]
        icon, new = job.names
        pristine = join("grow.pristine")
        shutil.copyfile(join(icon), pristine)

        def restore():
            remove(join("grow.tmp"))
            shutil.copyfile(pristine, join(icon))
            os.sync()

        argv = [tarve, icon, icon, new]
        yardstick = ["/bin/sh", "-c", f"cat {icon} {new} > grow.tmp && sync grow.tmp && "
                     f"mv grow.tmp {icon}"]
        restore()
        runner.run(argv, listing)
        check_icon(join(icon), job, listing)
        times = alternate(args.pairs, [(restore, lambda: runner.run(argv, os.devnull)),
                                       (restore, lambda: runner.run(yardstick, os.devnull))])
        print(f"in-place add (an icon of {job.sizes[0] / 1e6:.2f} MB and a PNG image of "
              f"{job.sizes[1] / 1e3:.0f} KB), {args.pairs} pairs:")
        print(f"  tarve          {ms(times[0])}")
        print(f"  cat+sync+mv    {ms(times[1])}")
        report.ratio("in-place add / cat+sync+mv", times[0], times[1])
        print()

        # Peak memory.
        print(f"peak memory (maximum resident set size, {TIME} -v):")
        if not os.access(TIME, os.X_OK):
            why = f"{TIME} is missing (Debian package time)"
            print(f"  not measured: {why}   {'FAIL' if report.judged else '(skipped)'}")
            report.failed |= report.judged
            report.rows.append(("peak memory", None, None, None, None,
                                "FAIL" if report.judged else "(skipped)"))
        else:
            worst = None
            for key, title in (("bulk", "bulk job"), ("24", "24-bit bitmaps")):
                job = jobs[key]
                remove(output)
                peaks = [runner.peak_memory([tarve, output] + job.names)
                         for _ in range(3 if report.judged else 1)]
                over = max(peaks) - job.memory_budget()
                worst = over if worst is None else max(worst, over)
                print(f"  {title:14s} {max(peaks) / MIB:7.1f} MiB; must hold "
                      f"{job.memory_budget() / MIB:.1f} (inputs {sum(job.sizes) / MIB:.1f} + "
                      f"bitmap images {job.built / MIB:.1f} + output "
                      f"{job.output_bytes() / MIB:.1f}): {over / MIB:+.1f} MiB")
            ok = worst <= SLACK
            verdict = "(not judged)" if not report.judged else ("PASS" if ok else "FAIL")
            report.failed |= report.judged and not ok
            print(f"  most over what a run must hold: {worst / MIB:+.1f} MiB   target <= +8 MiB   "
                  f"{verdict}")
            report.rows.append(("peak memory", worst / MIB, None, None, 8, verdict))
        print()
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tarve", default=None,
                        help="the tarve program to measure (default: build an optimised one)")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"),
                        help="where to build tarve when --tarve is not given")
    parser.add_argument("--icotool", default="icotool", help="icotool, the favicon's yardstick")
    parser.add_argument("--pairs", type=int, default=41,
                        help="turns of each job against its yardstick (default 41)")
    parser.add_argument("--favicon-pairs", type=int, default=301,
                        help="turns of the favicon against its yardsticks (default 301)")
    parser.add_argument("--tmpdir", default=None, help="where to make the job directory")
    parser.add_argument("--keep", action="store_true", help="keep the generated files")
    parser.add_argument("--seed", type=int, default=2013)
    parser.add_argument("--smoke", action="store_true",
                        help="tiny jobs, run once: checks that everything works")
    args = parser.parse_args()
    judged = not args.smoke
    if args.smoke:
        args.pairs = args.favicon_pairs = 1

    if not os.access(TIME, os.X_OK):
        print(f"bench: {TIME} is missing (Debian package time): peak memory will not be "
              f"measured{' and counts as FAIL' if judged else ''}")
    icotool = shutil.which(args.icotool)
    if icotool is None:
        print(f"bench: {args.icotool} not found (Debian package icoutils): the favicon is not "
              f"compared with it{' and that target counts as FAIL' if judged else ''}")

    if args.tarve is None:
        tarve = build_own(os.path.abspath(args.build_dir))
    else:
        tarve = os.path.abspath(args.tarve)
    if not os.access(tarve, os.X_OK):
        sys.exit(f"bench: no tarve program at {tarve}")
    build = build_type_of(tarve)
    build_type = build[0] if build else None
    if build is None:
        print(f"bench: no CMakeCache.txt above {tarve}: cannot tell whether it is optimised")
    elif not optimised(build):
        kind = f"of type \"{build_type}\"" if build_type else "with no build type"
        message = (f"{tarve} is a build {kind}, not an optimised one; leave out --tarve to "
                   f"have the benchmark build one")
        if judged:
            sys.exit(f"bench: {message}")
        print(f"bench: {message} (a smoke run goes on)")

    directory = tempfile.mkdtemp(prefix="tarve-bench-", dir=args.tmpdir)
    try:
        print(machine_description(directory))
        print(f"tarve: {tarve} (build type {build_type or '?'})")
        started = time.perf_counter()
        jobs = make_jobs(directory, args.seed, args.smoke)
        print(f"generated the jobs' files in {time.perf_counter() - started:.1f} s")
        print()
        report = Report(judged)
        measure(args, tarve, icotool, directory, jobs, report)
        report.summary()
        print()
        print("result:", "smoke run complete" if not judged else
              ("FAIL" if report.failed else "PASS"))
        return 1 if report.failed else 0
    finally:
        if args.keep:
            print(f"kept {directory}")
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
