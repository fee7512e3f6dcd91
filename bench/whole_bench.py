#!/usr/bin/env python3
"""Whole-program figures beside their floors, in one run, as one table.

    bench/whole_bench.py [BUILD_DIR] [RUNS]      (default build/release 15)

Generates the large configuration (six files just under 1 MiB) and the same shape at
half the size, then times whole processes, each command and its floor side by side:

  snapshot          against sha256sum of the six files (reading them once)
  apply, one field  against sha256sum of the six files plus one file of 1 MB written
                    durably twice with its directory (write_floor.c)
  apply --result v1 the same apply in result mode with a fresh operation id each run (as
                    the settings application runs it), against the plain apply
  version           against /bin/true

Every time is the median of RUNS runs, taken round robin (each command beside its floor,
the full size beside the half) so that a drifting load weighs on both. Peak resident
memory and minor page faults are taken in separate runs under /usr/bin/time (a child of
this script would start with the interpreter's memory counted). The last two columns
tell how time and memory grow when every file doubles (full size over half size, and
the peak at half size). Nothing outside a throwaway directory is read or written, and
no test depends on this script.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ("wm", "layout", "input", "outputs", "rules", "appearance")
VARS = ("LUMAREN_CONFIG", "LUMAREN_LAYOUT", "LUMAREN_INPUT", "LUMAREN_OUTPUTS",
        "LUMAREN_RULES", "LUMAREN_APPEARANCE")


def spawn(argv, env=None, stdin=None):
    """Runs one process; returns (seconds, peak KiB, minor faults, exit status)."""
    out = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else {},
                         file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)] +
                         ([(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0)] if stdin else []))
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out)
    return elapsed, usage.ru_maxrss, usage.ru_minflt, os.waitstatus_to_exitcode(status)


class Setup:
    def __init__(self, work, name, fraction, program):
        self.dir = os.path.join(work, name)
        self.cfg = os.path.join(self.dir, "config")
        self.pristine = os.path.join(self.dir, "pristine")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench/gen_large_config.py"),
                        self.cfg, str(fraction)], check=True)
        shutil.copytree(self.cfg, self.pristine)
        # No desktop tools and no compositor: the figures are the program's own.
        for d in ("home", "state", "scratch", "nobin"):
            os.makedirs(os.path.join(self.dir, d))
        self.files = [os.path.join(self.cfg, n + ".toml") for n in NAMES]
        self.env = {"HOME": os.path.join(self.dir, "home"), "PATH": os.path.join(self.dir, "nobin"),
                    "XDG_STATE_HOME": os.path.join(self.dir, "state")}
        self.env.update(dict(zip(VARS, self.files)))
        self.program = program
        self.bytes = sum(os.path.getsize(f) for f in self.files)

    def restore(self):
        for n in NAMES:
            shutil.copyfile(os.path.join(self.pristine, n + ".toml"), os.path.join(self.cfg, n + ".toml"))

    def restore_receipts(self):
        """Also forgets the receipts: every result receipt holds a whole snapshot, and
        a few of them would reach the capacity that refuses new operations."""
        self.restore()
        shutil.rmtree(os.path.join(self.dir, "state", "lumaren", "config-writer", "receipts"), ignore_errors=True)

    def request(self):
        raw = subprocess.run([self.program, "raw", "--file", "wm"], env=self.env,
                             capture_output=True, check=True).stdout.decode()
        generation = raw.split('"generation":"', 1)[1][:16]
        path = os.path.join(self.dir, "request.json")
        with open(path, "w") as fh:
            fh.write('{"protocol":1,"expected_generation":"%s",'
                     '"changes":[{"id":"layout.gaps_inner","value":7}]}' % generation)
        return path


class Job:
    """One command to time: its argv, environment and what to do before each run.
    A callable argv is called before each run for that run's arguments."""

    def __init__(self, argv, env=None, before=None):
        self.argv_source, self.env, self.before = argv, env, before
        self.times = []

    @property
    def argv(self):
        return self.argv_source() if callable(self.argv_source) else self.argv_source

    def run(self):
        if self.before:
            self.before()
        seconds, _, _, status = spawn(self.argv, self.env)
        if status != 0:
            sys.exit(f"a timed command failed: {self.argv}")
        self.times.append(seconds)

    def median_ms(self):
        return statistics.median(self.times) * 1000

    def memory(self):
        """(peak MB, median minor faults) over three runs under /usr/bin/time."""
        peaks, faults = [], []
        for _ in range(3):
            if self.before:
                self.before()
            with tempfile.NamedTemporaryFile("r") as report:
                spawn(["/usr/bin/time", "-f", "%M %R", "-o", report.name] + self.argv, self.env)
                peak, minflt = report.read().split()[-2:]
            peaks.append(int(peak))
            faults.append(int(minflt))
        return max(peaks) / 1024, statistics.median(faults)


def round_robin(runs, jobs):
    """Runs every job once per round: a machine whose load drifts during the
    measurement weighs on a command and its floor alike."""
    for _ in range(runs):
        for job in jobs:
            job.run()


def operation_ids():
    """Fresh ids that carry their issue time (ten digits, "-", then enough to reach 32
    bytes), as a repeated id would only return the stored result."""
    count = 0

    def next_id():
        nonlocal count
        count += 1
        return "%010d-bench-%021d" % (int(time.time()), count)
    return next_id


def jobs_for(s, floor_bin):
    req = s.request()
    next_id = operation_ids()
    return {
        "snapshot": Job([s.program, "snapshot"], s.env),
        "sha": Job(["/usr/bin/sha256sum"] + s.files),
        "apply": Job([s.program, "apply", "--request", req], s.env, s.restore),
        "result": Job(lambda: [s.program, "apply", "--request", req, "--result", "v1",
                               "--operation-id", next_id()], s.env, s.restore_receipts),
        "write": Job([floor_bin, s.files[1], os.path.join(s.dir, "scratch")]),
    }


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    program = os.path.join(ROOT, build, "lumaren-config")
    if not os.access(program, os.X_OK):
        sys.exit(f"no program at {program} (build first)")
    work = tempfile.mkdtemp(prefix="lm-bench.")
    try:
        floor_bin = os.path.join(work, "write_floor")
        subprocess.run(["cc", "-O2", "-o", floor_bin, os.path.join(ROOT, "bench/write_floor.c")], check=True)
        full = Setup(work, "full", 1.0, program)
        half = Setup(work, "half", 0.5, program)
        f, h = jobs_for(full, floor_bin), jobs_for(half, floor_bin)
        version, true = Job([program, "version"], {}), Job(["/bin/true"], {})
        round_robin(runs, [f["snapshot"], f["sha"], h["snapshot"], f["apply"], f["write"], h["apply"],
                           f["result"], h["result"]])
        round_robin(runs * 4, [version, true])
        full.restore()

        print(f"input: {full.bytes} bytes in six files (half shape: {half.bytes}); median of {runs} runs")
        print()
        print("| command | time | floor | floor time | ratio | peak memory | minor faults | full / half time "
              "| peak at half size |")
        print("|---|---|---|---|---|---|---|---|---|")
        rows = [
            ("snapshot", f["snapshot"], "sha256sum of the six files", f["sha"].median_ms(), h["snapshot"]),
            ("apply, one field", f["apply"], "six files hashed + 1 MB written durably twice",
             f["sha"].median_ms() + f["write"].median_ms(), h["apply"]),
            ("apply --result v1, operation id", f["result"], "the plain apply, one field",
             f["apply"].median_ms(), h["result"]),
        ]
        for name, job, floor, floor_ms, half in rows:
            ms = job.median_ms()
            peak, faults = job.memory()
            half_peak, _ = half.memory()
            print(f"| {name} | {ms:.1f} ms | {floor} | {floor_ms:.1f} ms | {ms / floor_ms:.2f} | "
                  f"{peak:.1f} MB | {faults:.0f} | {ms / half.median_ms():.2f} | {half_peak:.1f} MB |")
        ratios = sorted(r / a for r, a in zip(f["result"].times, f["apply"].times))
        print(f"| result / plain apply, per round | median {statistics.median(ratios):.2f} | "
              f"range {ratios[0]:.2f} to {ratios[-1]:.2f} | | | | | | |")
        peak, faults = version.memory()
        print(f"| version | {version.median_ms():.2f} ms | /bin/true | {true.median_ms():.2f} ms | "
              f"{version.median_ms() / true.median_ms():.2f} | {peak:.1f} MB | {faults:.0f} | | |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
