"""The benchmark scripts' process timer: spawn_timer.c, built on first use,
driven over a pipe. Python decides what runs when and checks outputs and
counters between runs; the timing itself is in the small C process, so the
interpreter's fork is in no figure.

Imported by scripts/bench-inbox and scripts/bench-send, which put their own
directory on sys.path first.
"""
import os
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(HERE, "spawn_timer.c")
BINARY = os.path.join(ROOT, "build", "tools", "spawn_timer")

# Every run starts with this command, timed the same way, so that the cost of
# starting and collecting any process at all can be taken off both sides.
BASELINE = ["/bin/true"]


def built():
    """The driver's path, compiled again when its source is newer."""
    if (not os.path.exists(BINARY)
            or os.path.getmtime(BINARY) < os.path.getmtime(SOURCE)):
        os.makedirs(os.path.dirname(BINARY), exist_ok=True)
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", BINARY, SOURCE], check=True)
    return BINARY


class Run:
    """One timed run: wall and CPU milliseconds, peak RSS in KiB, exit status,
    and what the process printed."""

    def __init__(self, wall_ms, cpu_ms, maxrss_kib, status, out, err):
        self.wall_ms, self.cpu_ms, self.maxrss_kib = wall_ms, cpu_ms, maxrss_kib
        self.status, self.out, self.err = status, out, err


class Timer:
    """A spawn_timer process holding the baseline and `commands` (each an
    argument vector), with `env` as every child's environment. run(i) times
    command i once (0 is the baseline; the given commands are 1, 2, ...)."""

    def __init__(self, commands, env, out_dir):
        self.out_dir = out_dir
        argv = [built(), "--out", out_dir]
        for command in [BASELINE, *commands]:
            argv += ["--", *command]
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def run(self, index):
        self.process.stdin.write(f"{index}\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("spawn_timer ended")
        which, wall, cpu, rss, status = (int(x) for x in line.split())
        assert which == index
        with open(os.path.join(self.out_dir, "out"), errors="replace") as f:
            out = f.read()
        with open(os.path.join(self.out_dir, "err"), errors="replace") as f:
            err = f.read()
        return Run(wall / 1e6, cpu / 1e6, rss, status, out, err)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def medians(runs):
    """(wall, CPU) medians of a list of Runs, in milliseconds."""
    return (statistics.median(r.wall_ms for r in runs),
            statistics.median(r.cpu_ms for r in runs))
