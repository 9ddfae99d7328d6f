"""What the measuring scripts under bench/ share about arena-sim: starting it on free ports and
reading its ground truth."""

import os
import re
import subprocess
import sys

PORTS = re.compile(r"tracker on 127\.0\.0\.1:(\d+) \(TCP\), robot link on 127\.0\.0\.1:(\d+)")


def start_arena(build, args, script):
    """arena-sim from build with args (its tracker and robot link on free ports); the process
    and the two ports it names in its first line. script names the caller in the error."""
    command = [os.path.join(build, "bin", "arena-sim"), "--tracker-port", "0", "--link-port", "0",
               *args]
    arena = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = arena.stdout.readline()
    found = PORTS.search(line)
    if not found:
        arena.kill()
        sys.exit(f"{script}: arena-sim did not start: {line.strip()}")
    return arena, found.group(1), found.group(2)


def truth_rows(path):
    """The ground truth's rows as dicts of text by column name; arena-sim's comment lines (#)
    are left out."""
    with open(path) as f:
        header = f.readline().strip().split(",")
        for line in f:
            if not line.startswith("#"):
                yield dict(zip(header, line.strip().split(",")))
