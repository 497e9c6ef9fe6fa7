"""Running ZorTester against zor-sim: the simulator (tests/support/zor_sim.py, on PYTHONPATH), the
program, and the relay that notes when every command reaches zor-sim."""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

import zor_sim
from zor_sim import CommandRelay  # noqa: F401  (the drivers take it from here beside Simulator)

ZORTESTER = os.environ.get("ZORTESTER", "")
ZORSIM = os.environ.get("ZORSIM", "")
CONSOLE_PROBE = os.environ.get("CONSOLE_PROBE", "")
# What starts the program, such as Wine for ZorTester.exe: words put before its path.
RUNNER = shlex.split(os.environ.get("ZORTESTER_RUNNER", ""))
# A Windows program writes text mode: every line end is CR LF.
WINDOWS = ZORTESTER.lower().endswith(".exe")

# Wine's own notice when a process's connection to the Wine server is reset while it starts or
# ends; the program itself never prints it. The Windows runs keep one server for the whole run,
# which removes the known cause (a server ending by its time-out while a program connects); the
# notice is still dropped so that Wine's infrastructure cannot fail a test of our program.
WINE_NOTICE = re.compile(rb"^wine client error:[0-9a-f]+: recvmsg: Connection reset by peer\r?\n", re.M)


def program_errors(errors):
    """A program's standard error, without Wine's notice about its server connection."""
    return WINE_NOTICE.sub(b"", errors) if RUNNER else errors


def run_program(args, writes=True, **options):
    """subprocess.run of a program of ours (output and errors captured as bytes). Under Wine, a run
    that wrote nothing at all, or nothing but Wine's notice, is one whose process Wine never got
    going (seen a few times in a hundred runs, early in a fresh prefix): it is started again, twice
    at most, and said on standard error. For a run that should write nothing (`writes` false), only
    a failed one (status not 0) is started again."""
    for attempt in range(3):
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
        silent = not result.stdout and not program_errors(result.stderr)
        if not (RUNNER and silent and (writes or result.returncode != 0)):
            break
        if attempt < 2:
            print(f"Wine: a run wrote nothing (status {result.returncode}): started again",
                  file=sys.stderr, flush=True)
    return result


# Seconds for any one program run; under Wine the first program of a Wine server waits for its
# services to start.
TIMEOUT = 30 if WINDOWS else 10

# The build date as the compiler writes it.
BUILD_DATE = r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{4}"

USAGE_REST = (
    "\n"
    "Test utility for ZORLINE devices\n"
    "\n"
    "Usage: {name} COMNumber [switches]\n"
    "  switch: { -option, /option }\n"
    "    options:\n"
    "      Q/q:  quiet mode,\n"
    "      G/g:  debug mode, G: additional I/O debug into Debug.txt,\n"
    "      B/b:  get device buffer status,     Z/z: purge communication,\n"
    "      U/u:  get uptime,                   K/k: simulate the keypad,\n"
    "      L/l:  get display data, L: whole display at once,\n"
    "      D/d:  get firmware date,            V/v: get firmware version,\n"
    "      P/p:  get product identification,   N/n: get product number,\n"
    "      H/h:  get housekeeping data,        S/s: get HV supply data,\n"
    "      I/i:  get interlock state,          R/r: get sensor current,\n"
    "      C/c:  get hardware capabilities,\n"
    "      On f: set output voltage,           o:   get output voltages,\n"
    "      En b: set output state,             e:   get output state,\n"
    "      M/m:  get measured output voltages,\n"
    "      W/wn f f n: cycle the output voltages,\n"
    "      X/x s f n: create test protocol, X: pause after each voltage step,\n"
    "      T/t:  terminate the program,          ?: get this help\n"
    "    parameters: n=integer, f=float, b=Boolean (Y/N), s=string\n")


def usage(name="ZorTester"):
    """The usage text, its first line as a pattern (the build date varies)."""
    first = re.compile(re.escape(name) + r" ver\. 1\.00, compilation date: " + BUILD_DATE)
    return [first] + USAGE_REST.replace("{name}", name).split("\n")[:-1]


def tester_command(argv0=None):
    """The words that start ZorTester, through the runner when there is one, and the program that
    is executed; `argv0` is the name the program is given, which a runner cannot pass on."""
    if RUNNER:
        if argv0 is not None:
            raise unittest.SkipTest("a program started by a runner has its own name")
        return RUNNER + [ZORTESTER], RUNNER[0]
    return [argv0 or ZORTESTER], ZORTESTER


def text_mode_output(test, output):
    """The program's output with LF line ends; on Windows each must have come as CR LF."""
    if not WINDOWS:
        return output
    test.assertNotRegex(output, r"(?<!\r)\n", "a line end without CR")
    return output.replace("\r\n", "\n")


def assert_lines(test, output, expected):
    """`output` is exactly the lines `expected`: texts, or patterns that must match a whole line."""
    test.assertTrue(output == "" or output.endswith("\n"), repr(output))
    lines = output.split("\n")[:-1] if output else []
    test.assertEqual(len(lines), len(expected), "\n" + output)
    for got, want in zip(lines, expected):
        if isinstance(want, re.Pattern):
            test.assertRegex(got, "^" + want.pattern + "$")
        else:
            test.assertEqual(got, want)


# Device texts with control bytes (an escape sequence, a bell, a line feed, DEL, a C1 control) and
# a Latin-1 letter, as zor-sim's options give them, and as the programs must show them.
HOSTILE_ID = b"HV\x1b[2J\x07\nline2\x7f\x9b\xe9 ok\\x"
HOSTILE_ID_SHOWN = "HV\\x1b[2J\\x07\\x0aline2\\x7f\\x9b\xe9 ok\\x"
HOSTILE_DATE = b"Dec\x1b11\n2026"
HOSTILE_DATE_SHOWN = "Dec\\x1b11\\x0a2026"
HOSTILE_TEXTS = ("--product-id", HOSTILE_ID, "--firmware-date", HOSTILE_DATE)


def assert_no_control_bytes(test, data):
    """Nothing but line feeds and tabs below 0x20, no DEL, no C1 control."""
    test.assertIsNone(re.search(rb"[\x00-\x08\x0b-\x1f\x7f-\x9f]", data), data[-500:])


class Simulator(zor_sim.Simulator):
    """zor-sim on a free loopback port without noise, with its control input."""

    def __init__(self, *options, listen="127.0.0.1:0"):
        super().__init__(ZORSIM, "--noise", "0", *options, listen=listen, timeout=TIMEOUT)


class TmuxTestCase(unittest.TestCase):
    """A test with a tmux server of its own (its configuration in a temporary folder, no status
    line), that folder, and zor-sim (unless `with_simulator` is false); the test starts the
    session "t" and reads its pane."""

    with_simulator = True
    # Seconds between two keys sent: longer than a program's wait after ESC, so every key arrives
    # on its own.
    key_gap = 0.06

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        # A socket of this test's own: a server killed by the previous test may still be ending
        # on a socket that the next one would share ("server exited unexpectedly").
        self.server = ["tmux", "-S", os.path.join(self.folder, "tmux.socket"), "-f", os.path.join(self.folder, "tmux.conf")]
        with open(os.path.join(self.folder, "tmux.conf"), "w") as conf:
            conf.write("set -g status off\n")
        if self.with_simulator:
            self.simulator = Simulator()
            self.addCleanup(self.simulator.stop)

    def tmux(self, *arguments):
        return subprocess.run(self.server + list(arguments), check=True, capture_output=True, text=True,
                              timeout=TIMEOUT).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").rstrip("\n").split("\n")

    def wait_for(self, text):
        """The pane's lines once one of them holds `text`; the test fails when none does in time."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            lines = self.screen()
            if any(text in line for line in lines):
                return lines
            time.sleep(0.02)
        self.fail(f"{text!r} not on the screen:\n" + "\n".join(self.screen()))

    def send(self, *keys):
        """Sends tmux key names to the pane, each on its own."""
        for key in keys:
            self.tmux("send-keys", "-t", "t", key)
            time.sleep(self.key_gap)

    def type_line(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)
        self.tmux("send-keys", "-t", "t", "Enter")


class TesterCase(unittest.TestCase):
    """A case with a fresh simulator (options from `simulator_options`) and its own folder."""

    simulator_options = ()

    def setUp(self):
        self.simulator = Simulator(*self.simulator_options)
        self.addCleanup(self.simulator.stop)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def run_tester(self, *arguments, keys=b"", argv0=None, writes=True):
        """Runs ZorTester with `keys` on standard input; gives its output and exit status."""
        started = time.monotonic()
        command, executable = tester_command(argv0)
        result = run_program([*command, *arguments], writes=writes, executable=executable, input=keys,
                             cwd=self.folder, timeout=TIMEOUT)
        self.assertEqual(program_errors(result.stderr), b"")
        self.elapsed = time.monotonic() - started
        return text_mode_output(self, result.stdout.decode("latin-1")), result.returncode

    def check(self, arguments, expected, status=0, keys=b""):
        output, code = self.run_tester(*arguments, keys=keys, writes=bool(expected))
        assert_lines(self, output, expected)
        self.assertEqual(code, status, output)
