"""ZorTester asked to end from outside (Ctrl+C, SIGTERM, a hang-up) wherever it is: the cycle stops
as with SPACE, the test protocol switches off what it switched on and keeps every record written,
the closing sequence runs (port and debug file closed), and the exit status is the signal's
(128 plus its number). The state of the device afterwards is read back from zor-sim."""
import os
import re
import signal
import sys
import time
import unittest

from live_support import LiveTester
from tester_support import RUNNER, CommandRelay, Simulator, TesterCase, assert_lines

OPENED = "Communication port opened"
CLOSING = ["Communication port closed", "Program finished"]
HINT = "Press '?' for help"
DEBUG_OPENING = ["Checking the DLL Version...", "DLL Version: 1.10", "Opening the communication port...", OPENED]
DEBUG_CLOSED = "File closed by COM_ZOR4_CloseDebugFile"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@unittest.skipIf(RUNNER, "signals are sent to a program of this machine")
class InterruptionCase(TesterCase):
    # A 1 V grid on two channels, the outputs set before the runs.
    simulator_options = ("--channels", "2", "--voltage-min", "-10", "--voltage-max", "10", "--precision", "1")

    def start(self, *arguments, url=None):
        tester = LiveTester([url or self.simulator.url, *arguments], self.folder)
        self.addCleanup(tester.kill)
        return tester

    def interrupt(self, tester, number):
        """Sends the signal; gives the output and checks the exit status it asks for."""
        tester.process.send_signal(number)
        sent = time.monotonic()
        output, status = tester.finish()
        self.assertEqual(status, 128 + number, output)
        # Within the bound of one library call and the clean-up, not after a wait of the run.
        self.assertLess(time.monotonic() - sent, 5, output)
        return output

    def device_state(self):
        """Output states and set voltages, read by a second run."""
        output, status = self.run_tester(self.simulator.url, "-Q", "-e", "-o", "-T")
        self.assertEqual(status, 0, output)
        return output.split("\n")[:-1]

    def debug_file_closed(self):
        with open(os.path.join(self.folder, "Debug.txt"), encoding="latin-1") as file:
            self.assertTrue(file.read().endswith(DEBUG_CLOSED + "\n"))


class Cycle(InterruptionCase):
    def test_signal_stops_the_cycle_as_space_does(self):
        for number in SIGNALS:
            with self.subTest(signal=number):
                relay = CommandRelay(self.simulator)
                self.addCleanup(relay.close)
                tester = self.start("-G", "-W2", "-4.6", "4.6", "200", "-T", url=relay.url)
                first, _ = tester.wait_for("^Output voltage:")
                tester.wait_for("^Output voltage:", after=first + 2)
                output = self.interrupt(tester, number)
                lines = output.split("\n")[:-1]
                levels = [line for line in lines if line.startswith("Output voltage:")]
                setting = [line for level in levels for line in ("Setting the output voltage:", level)]
                self.assertEqual(lines, DEBUG_OPENING + ["Cycling the output voltage, press SPACE to stop..."] +
                                 setting + ["SPACE pressed, cycling the output voltage stopped",
                                            "Closing the communication port..."] + CLOSING)
                # The output keeps the level set last, which the program printed last.
                relay.close()
                last = levels[-1].split(": ")[-1]
                self.assertEqual(len([line for _, line in relay.log if line.startswith("o1")]), len(levels))
                self.assertEqual(self.device_state(), ["Output state:\tCh1: off\tCh2: off",
                                                       "Output voltages:\tCh1: 0.0V\tCh2: " + last])
                self.debug_file_closed()


class Protocol(InterruptionCase):
    def test_signal_during_the_steps_switches_off_and_keeps_every_record(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number):
                tester = self.start("-O1", "5", "-O2", "-2", "-x", "p.txt", "10", "0", "-T")
                # Into the second step's settling, after the first step's record.
                tester.wait_for(r"^Setting output voltages: \+00\.0V", timeout=30)
                output = self.interrupt(tester, number)
                lines = output.split("\n")[:-1]
                self.assertNotIn("Test protocol finished", lines)
                at = lines.index("Setting output voltages: +00.0V")
                self.assertEqual(lines[at + 1:], [
                    "Resetting output state after the interruption:\tCh1: off\tCh2: off",
                    "Restoring output voltages after the interruption:\tCh1: +05.0V\tCh2: -02.0V"] + CLOSING)
                self.assertEqual(self.device_state(), ["Output state:\tCh1: off\tCh2: off",
                                                       "Output voltages:\tCh1: 5.0V\tCh2: -2.0V"])
                with open(os.path.join(self.folder, "p.txt"), "rb") as file:
                    recorded = file.read().decode("latin-1")
                # Every record so far, whole lines, the first step's the last.
                self.assertTrue(recorded.endswith(
                    "Set: -10.0V\tCh1: -10.0000V \xb1 0.00mV (+0.0mV, -0.0mV)"
                    "\tCh2: -10.0000V \xb1 0.00mV (+0.0mV, -0.0mV)\n"), recorded[-300:])
                self.assertIn("\nTesting output voltages:\n", recorded)

    def test_signal_before_the_outputs_are_switched_on_touches_nothing(self):
        tester = self.start("-O1", "5", "-x", "p.txt", "10", "0", "-T")
        tester.wait_for("^Firmware date")  # the ten supply samples take 5 s
        output = self.interrupt(tester, signal.SIGTERM)
        self.assertNotIn("interruption", output)
        self.assertEqual(output.split("\n")[-3:-1], CLOSING)
        self.assertEqual(self.device_state(), ["Output state:\tCh1: off\tCh2: off",
                                               "Output voltages:\tCh1: 5.0V\tCh2: 0.0V"])
        with open(os.path.join(self.folder, "p.txt"), "rb") as file:
            self.assertIn(b"Firmware date: ", file.read())


class Elsewhere(InterruptionCase):
    def test_signal_in_the_key_loop_at_a_prompt_and_in_the_keypad_simulation(self):
        # Where the program waits, what it printed there, and what it prints when it stops.
        cases = [
            ([], b"", re.escape(HINT), []),
            ([], b"O3\n", "^Press", []),   # the voltage prompt, still without an answer
            (["-K"], b"", "^Press 'Esc' to quit", ["Keypad simulation stopped"]),
        ]
        for arguments, keys, waiting, stopping in cases:
            for number in SIGNALS:
                with self.subTest(arguments=arguments, keys=keys, signal=number):
                    tester = self.start("-G", *arguments)
                    tester.wait_for(waiting)
                    if keys:
                        tester.keys(keys)
                        time.sleep(0.2)
                    output = self.interrupt(tester, number)
                    closing = stopping + ["Closing the communication port..."] + CLOSING
                    self.assertTrue(output.endswith("\n".join(closing) + "\n"), output)
                    self.assertNotIn("Invalid answer", output)
                    self.debug_file_closed()

    def test_a_second_signal_without_outputs_on_ends_at_once(self):
        # Nothing of the program's is on: a second Ctrl+C does not wait for the call under way. The
        # device holds CTS for 5 s after its reply to N, so the protocol's first call (N again)
        # waits for it, about a second.
        simulator = Simulator(*self.simulator_options, "--fault-hold", "5000", "--fault", "hold-cts:1:N")
        self.addCleanup(simulator.stop)
        tester = self.start(url=simulator.url)
        tester.keys(b"n")
        tester.wait_for("^Product number")
        tester.keys(b"xp.txt 10 0\n")
        time.sleep(0.2)
        tester.process.send_signal(signal.SIGINT)
        time.sleep(0.2)
        tester.process.send_signal(signal.SIGINT)
        self.assertEqual(tester.process.wait(timeout=2), -signal.SIGINT)


SWITCHING_OFF = "Outputs are being switched off, the program ends when that is done (Ctrl+\\ ends at once)"
WARNING = "Warning: high voltage may still be on at Ch1, Ch2"
NOT_SAFE = 253  # -3


class CleanUp(InterruptionCase):
    """The clean-up after an interruption against a device that holds CTS inactive for 2 s after
    a reply: every call fails for a while (about a second each, the library's wait), then works."""
    simulator_options = InterruptionCase.simulator_options + ("--fault-hold", "2000")

    def interrupted_in_the_steps(self, url=None):
        tester = self.start("-O1", "5", "-O2", "-2", "-x", "p.txt", "10", "0", "-T", url=url)
        tester.wait_for(r"^Setting output voltages: -10\.0V", timeout=30)
        return tester

    def test_clean_up_tries_again_until_the_device_answers(self):
        tester = self.interrupted_in_the_steps()
        self.simulator.control("fault hold-cts 1")  # the reply to the first call of the clean-up
        output = self.interrupt(tester, signal.SIGINT)
        lines = output.split("\n")[:-1]
        self.assertEqual(lines[-4:], [
            "Resetting output state after the interruption:\tCh1: off\tCh2: off",
            "Restoring output voltages after the interruption:\tCh1: +05.0V\tCh2: -02.0V"] + CLOSING)
        self.assertEqual(self.device_state(), ["Output state:\tCh1: off\tCh2: off",
                                               "Output voltages:\tCh1: 5.0V\tCh2: -2.0V"])

    def test_more_signals_during_the_clean_up_are_noted_and_it_completes(self):
        for second in SIGNALS:
            with self.subTest(signal=second):
                tester = self.interrupted_in_the_steps()
                self.simulator.control("fault hold-cts 1")
                tester.process.send_signal(signal.SIGINT)
                time.sleep(0.5)  # the clean-up waits for the device's CTS
                tester.process.send_signal(second)
                tester.process.send_signal(signal.SIGINT)
                output, status = tester.finish()
                self.assertEqual(status, 128 + signal.SIGINT, output)
                lines = output.split("\n")[:-1]
                self.assertIn(SWITCHING_OFF, lines)
                self.assertNotIn("failed", output)
                self.assertEqual(lines[-3:], ["Restoring output voltages after the interruption:"
                                              "\tCh1: +05.0V\tCh2: -02.0V"] + CLOSING)
                self.assertEqual(self.device_state(), ["Output state:\tCh1: off\tCh2: off",
                                                       "Output voltages:\tCh1: 5.0V\tCh2: -2.0V"])

    def test_a_device_that_stays_unready_is_named_on_the_last_line(self):
        simulator = Simulator(*self.simulator_options[:-1], "30000")
        self.addCleanup(simulator.stop)
        tester = self.interrupted_in_the_steps(url=simulator.url)
        simulator.control("fault hold-cts 1")
        tester.process.send_signal(signal.SIGTERM)
        output, status = tester.finish(timeout=30)  # the clean-up's bound of 10 s, and its calls
        lines = output.split("\n")[:-1]
        self.assertEqual(status, NOT_SAFE, output)
        self.assertEqual(lines[-6:], [
            "Resetting output state after the interruption:\tCh1: off\tCh2: failed",
            "Restoring output voltages after the interruption:\tCh1: failed\tCh2: failed",
            WARNING.replace("Ch1, ", ""), *CLOSING, WARNING.replace("Ch1, ", "")])

    def test_ctrl_backslash_ends_at_once_with_the_warning(self):
        tester = self.interrupted_in_the_steps()
        self.simulator.control("fault silent 100")
        tester.process.send_signal(signal.SIGINT)
        time.sleep(0.3)
        tester.process.send_signal(signal.SIGINT)  # noted: the clean-up goes on
        time.sleep(0.3)
        self.assertIsNone(tester.process.poll())
        tester.process.send_signal(signal.SIGQUIT)
        output, status = tester.finish()
        self.assertEqual(status, -signal.SIGQUIT)
        self.assertEqual(output.split("\n")[-2], WARNING, output)


class ComNumber(TesterCase):
    def test_number_out_of_range_never_opens_a_port(self):
        # The library takes 8 bits: 257 would be COM1. Every such number fails as COM0 does.
        for number in ("0", "256", "257", "511", "-255", "2147483647"):
            with self.subTest(number=number):
                output, status = self.run_tester(number, "-G", "-T")
                self.assertEqual(status, 254)
                self.assertTrue(output.startswith(f"Wrong COMNumber specified: {number}, allowed range: 1..255\n"))
                with open(os.path.join(self.folder, "Debug.txt"), encoding="latin-1") as file:
                    self.assertIn("COM_ZOR4_Open: Error opening the port as COM0\n", file.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
