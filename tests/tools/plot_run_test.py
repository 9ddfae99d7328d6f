"""Tests of tools/plot-run: it draws a real recorded run (posctl's trace and arena-sim's ground
truth, in data/) into a well-formed PNG of the asked size, splits the trace into control cycles
as the controller wrote them, finds the stretches in which a robot stood halted, and answers
broken input with one line naming the file and the line, exit status 1 and no picture.

Usage: plot_run_test.py PATH_TO_PLOT_RUN
"""

import importlib.machinery
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = None  # set from the command line
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TRACE = os.path.join(DATA, "logFile.csv")
TRUTH = os.path.join(DATA, "truth.csv")
HEADER = "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r,halted\n"
# The recorded trace in data/ was written before the halted column.
OLD_HEADER = "id,robX,robY,robTheta,targetX,targetY,targetDist,rotToTarget,l,r\n"
TRUTH_HEADER = ("time_s,frame,address,particle,x_cm,y_cm,x_px,y_px,heading_deg,"
                "left_cmd,right_cmd,left_wheel,right_wheel\n")


def png_size(path):
    """(width, height) of a PNG whose signature, IHDR (with its CRC) and IEND are sound."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("no PNG signature")
    length, kind = struct.unpack(">I4s", data[8:16])
    if kind != b"IHDR" or length != 13:
        raise AssertionError("the first chunk is not IHDR")
    body = data[16:16 + length]
    (crc,) = struct.unpack(">I", data[16 + length:20 + length])
    if zlib.crc32(kind + body) != crc:
        raise AssertionError("IHDR checksum does not match")
    if not data.endswith(b"IEND\xaeB`\x82"):
        raise AssertionError("no IEND chunk at the end")
    return struct.unpack(">II", body[:8])


def run_tool(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


def load_tool():
    loader = importlib.machinery.SourceFileLoader("plot_run", TOOL)
    spec = importlib.util.spec_from_loader("plot_run", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Pictures(unittest.TestCase):
    def test_a_recorded_run_becomes_a_png_of_the_asked_size(self):
        cases = [
            ("trace and ground truth, default size", [TRACE, "--truth", TRUTH], (900, 900)),
            ("trace alone, a wide picture", [TRACE, "--size", "1200x700"], (1200, 700)),
            ("trace alone at a higher dpi keeps the pixel size", [TRACE, "--dpi", "150"],
             (900, 900)),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for legend, args, size in cases:
                with self.subTest(legend):
                    out = os.path.join(tmp, "run.png")
                    got = run_tool(*args, "-o", out)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertEqual(got.stderr, "")
                    self.assertEqual(png_size(out), size)
                    os.remove(out)

    def test_the_trace_is_read_from_the_working_directory_by_default(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(TRACE) as src, open(os.path.join(tmp, "logFile.csv"), "w") as dst:
                dst.write(src.read())
            got = run_tool(cwd=tmp)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(png_size(os.path.join(tmp, "run.png")), (900, 900))


class Reading(unittest.TestCase):
    def test_cycles_and_targets_follow_the_trace(self):
        tool = load_tool()
        # Three cycles of two robots: a cycle writes slots 0 and 1, so the third line (slot 0
        # again) opens cycle 1. A cycle where only slot 0 was written (line 6) still counts.
        text = HEADER + (
            "0, 10.00, 20.00, 90.00, 100, 100,  50.00, 10.00,+20,+30,0\n"
            "1, 30.00, 40.00,180.00, 200, 200,  60.00,-10.00, -5, +5,0\n"
            "0, 11.00, 21.00, 90.00, 100, 100,  49.00, 10.00,+20,+30,0\n"
            "1, 31.00, 41.00,180.00, 300, 300,  59.00,-10.00, -5, +5,0\n"
            "0, 12.00, 22.00, 90.00, 100, 100,  48.00, 10.00,+20,+30,0\n"
            "0, 13.00, 23.00, 90.00, 400, 400,  47.00, 10.00, +0, +0,0\n")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "logFile.csv")
            with open(path, "w") as f:
                f.write(text)
            robots = tool.read_trace(path)
        self.assertEqual(sorted(robots), [0, 1])
        self.assertEqual(robots[0]["cycle"], [0, 1, 2, 3])
        self.assertEqual(robots[1]["cycle"], [0, 1])
        self.assertEqual(robots[0]["robX"], [10.0, 11.0, 12.0, 13.0])
        self.assertEqual(robots[1]["l"], [-5, -5])
        # Each target once per stretch it held, in the order set.
        self.assertEqual(tool.targets_of(robots[0]), [(100, 100), (400, 400)])
        self.assertEqual(tool.targets_of(robots[1]), [(200, 200), (300, 300)])

    def test_halted_stretches_follow_the_halted_column(self):
        tool = load_tool()
        line = "0, 10.00, 20.00, 90.00, 100, 100,  50.00, 10.00,{l},{l},{h}\n"
        cases = [
            ("one stretch in the middle", [0, 1, 1, 0], [(1, 2)]),
            ("two stretches, one at each end", [1, 0, 0, 1, 1], [(0, 0), (3, 4)]),
            ("never halted", [0, 0], []),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for legend, marks, stretches in cases:
                with self.subTest(legend):
                    path = os.path.join(tmp, "logFile.csv")
                    with open(path, "w") as f:
                        f.write(HEADER + "".join(
                            line.format(l="+0" if h else "+20", h=h) for h in marks))
                    robot = tool.read_trace(path)[0]
                    self.assertEqual(robot["halted"], marks)
                    self.assertEqual(tool.halted_stretches(robot), stretches)
                    out = os.path.join(tmp, "run.png")
                    got = run_tool(path, "-o", out)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertEqual(png_size(out), (900, 900))

    def test_a_trace_without_the_halted_column_was_never_halted(self):
        tool = load_tool()
        with open(TRACE) as f:
            self.assertEqual(f.readline(), OLD_HEADER)
        robot = tool.read_trace(TRACE)[0]
        self.assertEqual(len(robot["halted"]), len(robot["cycle"]))
        self.assertEqual(tool.halted_stretches(robot), [])

    def test_the_ground_truth_is_split_by_particle_and_skips_comments(self):
        tool = load_tool()
        truth = tool.read_truth(TRUTH)
        self.assertEqual(sorted(truth), [0])
        with open(TRUTH) as f:
            rows = [line for line in f.read().splitlines()[1:] if not line.startswith("#")]
        self.assertEqual(len(truth[0]["x"]), len(rows))


class BrokenInput(unittest.TestCase):
    def test_broken_input_gets_one_line_naming_file_and_line(self):
        good = "0,100.00,200.00, 45.00, 300, 400, 100.00, 10.00,+20,+30,0\n"
        truth_row = "0.0333,1,1,0,40.0,60.0,213.3,320.0,30.0,0,0,0.0,0.0\n"
        cases = [
            # legend, trace text, truth text or None, file at fault, expected message
            ("empty trace", "", None, "trace", "line 1: empty file"),
            ("header only", HEADER, None, "trace", "line 1: no trace lines"),
            ("not a trace", "x,y\n1,2\n", None, "trace", "line 1: not a posctl trace header"),
            ("a field short", HEADER + good + good[:-5] + "\n", None, "trace",
             "line 3: 10 fields"),
            ("halted neither 0 nor 1", HEADER + good.replace("+30,0", "+30,2"), None, "trace",
             "line 2: halted is 0 or 1, not 2"),
            ("a word for a number", HEADER + good.replace("200.00", "abc"), None, "trace",
             "line 2: robY is not a number: 'abc'"),
            ("fraction in an integer column", HEADER + good.replace(" 300", "30.5"), None, "trace",
             "line 2: targetX is not a number"),
            ("bytes that are not text", HEADER + good + "0,\xff\n", None, "trace",
             "line 3: not ASCII text"),
            ("truth row cut short", HEADER + good, TRUTH_HEADER + truth_row + truth_row[:20] + "\n",
             "truth", "line 3: "),
            ("truth of another program", HEADER + good, HEADER + good, "truth",
             "line 1: not an arena-sim ground-truth header"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for legend, trace, truth, culprit, message in cases:
                with self.subTest(legend):
                    paths = {"trace": os.path.join(tmp, "logFile.csv"),
                             "truth": os.path.join(tmp, "truth.csv")}
                    with open(paths["trace"], "w", encoding="latin-1") as f:
                        f.write(trace)
                    args = [paths["trace"]]
                    if truth is not None:
                        with open(paths["truth"], "w") as f:
                            f.write(truth)
                        args += ["--truth", paths["truth"]]
                    out = os.path.join(tmp, "run.png")
                    got = run_tool(*args, "-o", out)
                    self.assertEqual(got.returncode, 1)
                    self.assertEqual(got.stdout, "")
                    self.assertEqual(got.stderr.count("\n"), 1, got.stderr)
                    self.assertNotIn("Traceback", got.stderr)
                    self.assertTrue(got.stderr.startswith(f"plot-run: {paths[culprit]} {message}"),
                                    got.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_files_that_cannot_be_read_or_written_are_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = os.path.join(tmp, "nothing.csv")
            nowhere = os.path.join(tmp, "no-such-dir", "run.png")
            cases = [
                ("missing trace", [missing, "-o", os.path.join(tmp, "run.png")],
                 f"plot-run: {missing}: cannot read: No such file or directory\n"),
                ("missing ground truth", [TRACE, "--truth", missing, "-o",
                                          os.path.join(tmp, "run.png")],
                 f"plot-run: {missing}: cannot read: No such file or directory\n"),
                ("output in a folder that does not exist", [TRACE, "-o", nowhere],
                 f"plot-run: cannot write {nowhere}: No such file or directory\n"),
            ]
            for legend, args, message in cases:
                with self.subTest(legend):
                    got = run_tool(*args)
                    self.assertEqual(got.returncode, 1)
                    self.assertEqual(got.stderr, message)

if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
