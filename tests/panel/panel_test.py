"""zor-panel against zor-sim: the live panel in tmux at two terminal sizes (the screen compared with
golden text after each key, the terminal given back at the end and on a signal), the display
printed once and written as a PNG, and what the simulator's own status shows of the same screen.

Set ZOR_PANEL_UPDATE_GOLDEN=1 to write the golden files from the screens seen instead."""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from tester_support import TIMEOUT, ZORTESTER, Simulator, TmuxTestCase

ZORPANEL = os.environ.get("ZORPANEL", "")
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
UPDATE = os.environ.get("ZOR_PANEL_UPDATE_GOLDEN") == "1"
# How long a key may take to show: the panel's bound is 150 ms; a loaded machine gets slack.
SHOWN_WITHIN = 5.0
# Left after Enter put the device's menu into its edit mode.
EDIT_MODE_LEFT = "zor-panel: the device's menu is left in its edit mode (Enter ends it)"


def status_of(simulator):
    """zor-sim's `status`: its channel lines, its interlock line and its screen's lines."""
    lines = [simulator.ask("status")]
    while lines[-1] != "ok":
        lines.append(simulator.line())
    return lines[:-1]


def screen_in(status):
    """The lines of the screen in zor-sim's status, from the top of its frame."""
    return next(status[i:] for i, line in enumerate(status) if line.startswith("┌"))


def half_blocks_to_pixels(frame):
    """The 128 x 64 pixels of a display drawn in half blocks in a frame, as rows of 0 and 1."""
    top = {" ": (0, 0), "▀": (1, 0), "▄": (0, 1), "█": (1, 1)}
    pixels = []
    for line in frame[1:-1]:
        cells = [top[c] for c in line[1:-1]]
        pixels.append([upper for upper, _ in cells])
        pixels.append([lower for _, lower in cells])
    return pixels


def decode_png(data):
    """Width, height and the rows of a 1-bit grey PNG as 0 and 1; every chunk's CRC checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    position, chunks = 8, {}
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        crc, = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"bad CRC of {kind!r}"
        chunks.setdefault(kind, b"")
        chunks[kind] += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour, interlace) == (1, 0, 0), "not 1-bit grey without interlace"
    raw = zlib.decompress(chunks[b"IDAT"])  # checks the Adler-32 too
    stride = (width + 7) // 8
    assert len(raw) == height * (stride + 1)
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        assert line[0] == 0, "filter type other than none"
        rows.append([(line[1 + x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
    assert b"IEND" in chunks
    return width, height, rows


def run_panel(*arguments, **options):
    return subprocess.run([ZORPANEL, *arguments], capture_output=True, timeout=TIMEOUT, **options)


class Once(unittest.TestCase):
    """--once and --png: the display as the simulator has it, read once."""

    def setUp(self):
        self.simulator = Simulator("--channels", "3", "--time-constant", "0")
        self.addCleanup(self.simulator.stop)
        # Something to see besides the menu: channel 2 at 12.5 V and on.
        subprocess.run([ZORTESTER, self.simulator.url, "-Q", "-O2", "12.5", "-E2", "Y", "-T"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def test_once_prints_the_screen_and_the_channels_the_simulator_has(self):
        result = run_panel(self.simulator.url, "--once")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().split("\n")
        status = status_of(self.simulator)
        self.assertEqual(lines[:34], screen_in(status))
        self.assertEqual(status[:4], ["CH1 set      +0.0V out      +0.00V off", "CH2 set     +12.5V out     +12.50V on",
                                      "CH3 set      +0.0V out      +0.00V off", "Interlock closed"])
        self.assertEqual(lines[34:], ["  ".join(entry.ljust(38) for entry in status[:2]) + "  " + status[2],
                                      "Interlock closed   Last error: none", ""])

    def test_png_holds_the_same_pixels(self):
        for scale in (1, 3):
            with self.subTest(scale=scale):
                name = os.path.join(self.folder, f"display{scale}.png")
                result = run_panel(self.simulator.url, "--png", name, "--scale", str(scale))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                with open(name, "rb") as file:
                    width, height, rows = decode_png(file.read())
                self.assertEqual((width, height), (128 * scale, 64 * scale))
                expected = half_blocks_to_pixels(screen_in(status_of(self.simulator)))
                self.assertGreater(sum(map(sum, expected)), 500)  # a screen, not a blank one
                for dy in range(scale):
                    for dx in range(scale):
                        self.assertEqual([[rows[y * scale + dy][x * scale + dx] for x in range(128)] for y in range(64)],
                                         expected, f"sub-pixel {dx},{dy}")

    def test_command_line_and_port_failures(self):
        cases = [([], 2, "Usage: zor-panel PORT"), ([self.simulator.url, "--cells", "hex"], 2, "Usage: zor-panel PORT"),
                 ([self.simulator.url, "--scale", "17"], 2, "Usage:"), (["rfc2217://127.0.0.1:1", "--once"], 1,
                                                                          "zor-panel: cannot open rfc2217://127.0.0.1:1: "),
                 ([self.simulator.url, "--png", os.path.join(self.folder, "missing", "x.png")], 1, "cannot write"),
                 ([self.simulator.url], 2, "the live panel needs a terminal")]
        for arguments, status, message in cases:
            with self.subTest(arguments=arguments):
                result = run_panel(*arguments, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stdout, b"")


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class Tmux(TmuxTestCase):
    """The live panel in a tmux pane, real keys, the screen read back."""

    def start(self, width, height, options=""):
        # The settings are saved before the status is shown: the tests wait for the status.
        script = (f"echo before\nstty -g >before\n{ZORPANEL} {self.simulator.url} {options}\n"
                  "status=$?; stty -g >after; echo \"exit status $status\"\nexec sleep 60\n")
        with open(os.path.join(self.folder, "run.sh"), "w") as file:
            file.write(script)
        environment = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        subprocess.run(self.server + ["-u", "new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                                      "sh " + os.path.join(self.folder, "run.sh")],
                       check=True, cwd=self.folder, env=environment, timeout=TIMEOUT)
        self.addCleanup(subprocess.run, self.server + ["kill-server"], timeout=TIMEOUT, stderr=subprocess.DEVNULL)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").rstrip("\n").split("\n")

    def wait_for_screen(self, expected, within=SHOWN_WITHIN):
        """Waits until the pane shows `expected`; the screen seen last."""
        deadline = time.monotonic() + within
        lines = self.screen()
        while lines != expected and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = self.screen()
        return lines

    def golden(self, name):
        """Compares the pane with the golden file `name`, once it shows it."""
        path = os.path.join(GOLDEN, name + ".txt")
        if UPDATE:
            time.sleep(1.0)
            os.makedirs(GOLDEN, exist_ok=True)
            with open(path, "w") as file:
                file.write("\n".join(self.screen()) + "\n")
        with open(path) as file:
            expected = file.read().rstrip("\n").split("\n")
        self.assertEqual(self.wait_for_screen(expected), expected, f"screen {name}")

    def settings(self, name):
        with open(os.path.join(self.folder, name)) as file:
            return file.read()

    def run_keys(self, width, height):
        size = f"{width}x{height}"
        self.start(width, height)
        self.golden(f"{size}-start")
        for key, name in [("Down", "down"), ("Enter", "enter"), ("PPage", "pageup")]:
            self.tmux("send-keys", "-t", "t", key)
            self.golden(f"{size}-{name}")
        self.tmux("send-keys", "-t", "t", "q")
        expected = ["before", EDIT_MODE_LEFT, "exit status 0"]
        self.assertEqual(self.wait_for_screen(expected), expected)
        self.assertEqual(self.settings("after"), self.settings("before"))

    def test_80_by_24_braille(self):
        self.run_keys(80, 24)

    def test_160_by_50_half_blocks(self):
        self.run_keys(160, 50)

    def test_timing_of_keys_within_the_bound(self):
        """--timing: every key measured; what a key changed shows within 150 ms (median)."""
        self.start(80, 24, "--timing 2>timing")
        self.golden("80x24-start")
        for key, name in [("Down", "down"), ("Enter", "enter"), ("PPage", "pageup")]:
            self.tmux("send-keys", "-t", "t", key)
            self.golden(f"80x24-{name}")
            time.sleep(0.3)  # the round after the key ends too
        self.tmux("send-keys", "-t", "t", "Escape")
        expected = ["before", EDIT_MODE_LEFT, "exit status 0"]
        self.assertEqual(self.wait_for_screen(expected), expected)
        lines = self.settings("timing").split("\n")
        pattern = r"{}: 3 keys, median ([\d.]+) ms, 99th percentile [\d.]+ ms, longest [\d.]+ ms"
        first = re.fullmatch(pattern.format("key to first change shown"), lines[0])
        whole = re.fullmatch(pattern.format("key to display read again"), lines[1])
        self.assertTrue(first and whole, lines)
        self.assertLess(float(first.group(1)), 150)
        self.assertLess(float(first.group(1)), float(whole.group(1)))

    def test_follows_the_size_of_the_terminal(self):
        self.start(160, 50)
        self.golden("160x50-start")
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "24")
        self.golden("80x24-start")
        self.tmux("resize-window", "-t", "t", "-x", "160", "-y", "50")
        self.golden("160x50-start")

    def test_leaving_says_where_it_leaves_the_menu(self):
        # Enter twice: the edit mode entered and left, nothing to say. The encoder's button also
        # leaves it. Each case runs the panel again in the same pane.
        self.start(80, 24)
        for keys, said in ((["Enter", "Enter"], []), (["Enter", "Space"], []), (["Enter", "Down"], [EDIT_MODE_LEFT])):
            with self.subTest(keys=keys):
                self.golden("80x24-start")
                for key in keys:
                    self.tmux("send-keys", "-t", "t", key)
                    time.sleep(0.2)  # each key sent before the next (a key is sent at once)
                self.tmux("send-keys", "-t", "t", "q")
                expected = ["before", *said, "exit status 0"]
                self.assertEqual(self.wait_for_screen(expected), expected)
                self.tmux("respawn-pane", "-k", "-t", "t", "sh " + os.path.join(self.folder, "run.sh"))

    def test_terminal_too_small_says_so(self):
        # Four channels, a line each at 66 columns: 18 rows of display, 4 of channels, the interlock.
        self.start(50, 15)
        expected = ["Terminal too small: needs 66 x 23, has 50 x 15"]
        self.assertEqual(self.wait_for_screen(expected), expected)
        self.tmux("resize-window", "-t", "t", "-x", "66", "-y", "22")
        expected = ["Terminal too small: needs 66 x 23, has 66 x 22"]
        self.assertEqual(self.wait_for_screen(expected), expected)
        self.tmux("resize-window", "-t", "t", "-x", "80", "-y", "24")
        self.golden("80x24-start")

    def test_ctrl_backslash_names_the_channels_that_are_on(self):
        self.start(80, 24)
        self.golden("80x24-start")
        self.tmux("send-keys", "-t", "t", "Right")  # channel 1 on, from the menu's select mode
        deadline = time.monotonic() + SHOWN_WITHIN
        while not any(re.search(r"CH1 .* on\b", line) for line in self.screen()) and time.monotonic() < deadline:
            time.sleep(0.02)
        # Ctrl+\ as the terminal sends it, to the panel alone: the script around it would end too.
        pid = self.tmux("list-panes", "-t", "t", "-F", "#{pane_pid}").strip()
        panel = subprocess.run(["pgrep", "-P", pid, "-f", "zor-panel"], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(panel), 1)
        os.kill(int(panel[0]), signal.SIGQUIT)
        deadline = time.monotonic() + SHOWN_WITHIN
        lines = self.screen()
        while not any(line.startswith("exit status") for line in lines) and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = self.screen()
        self.assertIn("Warning: high voltage may still be on at Ch1", lines)
        self.assertEqual(lines[-1], "exit status 131")
        self.assertEqual(self.settings("after"), self.settings("before"))

    def test_sigterm_gives_the_terminal_back(self):
        self.start(100, 40)
        self.wait_for_screen([], within=1.0)
        lines = self.screen()
        self.assertTrue(any("Interlock closed" in line for line in lines), "\n".join(lines))
        pid = self.tmux("list-panes", "-t", "t", "-F", "#{pane_pid}").strip()
        panel = subprocess.run(["pgrep", "-P", pid, "-f", "zor-panel"], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(panel), 1)
        os.kill(int(panel[0]), 15)
        expected = ["before", "exit status 143"]
        self.assertEqual(self.wait_for_screen(expected), expected)
        self.assertEqual(self.settings("after"), self.settings("before"))

    def test_stopped_with_ctrl_z_and_drawn_afresh_after_fg(self):
        environment = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        subprocess.run(self.server + ["-u", "new-session", "-d", "-s", "t", "-x", "80", "-y", "24",
                                      "env PS1='$ ' HISTFILE=/dev/null bash --norc --noprofile -i"],
                       check=True, cwd=self.folder, env=environment, timeout=TIMEOUT)
        self.addCleanup(subprocess.run, self.server + ["kill-server"], timeout=TIMEOUT, stderr=subprocess.DEVNULL)
        self.wait_for_screen(["$"])
        self.type_line(f"cd {self.folder}; clear; stty -g >before")
        self.type_line(f"{ZORPANEL} {self.simulator.url}")
        with open(os.path.join(GOLDEN, "80x24-start.txt")) as file:
            start = file.read().rstrip("\n").split("\n")
        self.assertEqual(self.wait_for_screen(start), start)
        self.tmux("send-keys", "-t", "t", "C-z")
        deadline = time.monotonic() + SHOWN_WITHIN
        while not any("Stopped" in line for line in self.screen()) and time.monotonic() < deadline:
            time.sleep(0.02)
        lines = self.screen()
        # The shell's own screen again, not the panel's.
        self.assertTrue(any("Stopped" in line for line in lines), "\n".join(lines))
        self.assertFalse(any("Interlock" in line for line in lines), "\n".join(lines))
        self.type_line("stty -g >stopped; fg")
        self.assertEqual(self.wait_for_screen(start), start)
        self.tmux("send-keys", "-t", "t", "Down")
        with open(os.path.join(GOLDEN, "80x24-down.txt")) as file:
            down = file.read().rstrip("\n").split("\n")
        self.assertEqual(self.wait_for_screen(down), down)
        self.tmux("send-keys", "-t", "t", "q")
        deadline = time.monotonic() + SHOWN_WITHIN  # the shell's prompt once the panel has ended
        while self.screen()[-1] != "$" and time.monotonic() < deadline:
            time.sleep(0.02)
        self.type_line("s=$?; stty -g >after; echo \"exit status $s\"")
        deadline = time.monotonic() + SHOWN_WITHIN
        while not any(line == "exit status 0" for line in self.screen()) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn("exit status 0", self.screen())
        self.assertEqual(self.settings("stopped"), self.settings("before"))
        self.assertEqual(self.settings("after"), self.settings("before"))

    def test_snapshot_saves_png_and_text(self):
        self.start(160, 50, "--cells quadrant")
        self.wait_for_screen([], within=1.0)
        self.tmux("send-keys", "-t", "t", "s")
        deadline = time.monotonic() + SHOWN_WITHIN
        names = []
        while len(names) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
            names = sorted(n for n in os.listdir(self.folder) if n.startswith("zor-panel-"))
        self.assertEqual(len(names), 2, names)
        self.assertRegex(names[0], r"^zor-panel-\d{8}-\d{6}\.png$")
        self.assertEqual(names[1], names[0][:-4] + ".txt")
        lines = self.screen()
        self.assertIn(f"Saved {names[0]} and {names[1]}", lines)
        self.assertEqual(lines[0], "┌" + "─" * 64 + "┐")  # quadrants as asked
        with open(os.path.join(self.folder, names[1])) as file:
            text = file.read().split("\n")
        with open(os.path.join(self.folder, names[0]), "rb") as file:
            _, _, rows = decode_png(file.read())
        pixels = half_blocks_to_pixels(text[:34])
        self.assertEqual([row[::4] for row in rows[::4]], pixels)
        self.assertEqual(pixels, half_blocks_to_pixels(screen_in(status_of(self.simulator))))
        self.tmux("send-keys", "-t", "t", "Escape")
        self.assertEqual(self.wait_for_screen(["before", "exit status 0"]), ["before", "exit status 0"])


if __name__ == "__main__":
    if not ZORPANEL or not ZORTESTER:
        print("ZORPANEL and ZORTESTER must name the programs")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
