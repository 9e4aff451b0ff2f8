#!/usr/bin/env python3
"""Times lark-standin from exec to its start line, with a fresh certificate
directory (certificates made) and with a reused one, and prints the medians.

usage: standin/time_startup.py [path/to/lark-standin] [runs]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/standin/lark-standin"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def start_once(cert_dir):
    began = time.monotonic()
    process = subprocess.Popen([binary, "--cert-dir", cert_dir], stdout=subprocess.PIPE)
    line = process.stdout.readline()
    elapsed = time.monotonic() - began
    process.terminate()
    status = process.wait()
    json.loads(line)  # a start line, or this fails loudly
    if status != 0:
        sys.exit(f"lark-standin exited with {status} on SIGTERM")
    return elapsed * 1000


with tempfile.TemporaryDirectory() as scratch:
    fresh = [start_once(os.path.join(scratch, f"fresh-{i}")) for i in range(runs)]
    reused_dir = os.path.join(scratch, "reused")
    start_once(reused_dir)
    reused = [start_once(reused_dir) for _ in range(runs)]

print(f"start line after (median of {runs}): "
      f"{statistics.median(fresh):.1f} ms with new certificates, "
      f"{statistics.median(reused):.1f} ms with reused ones")
