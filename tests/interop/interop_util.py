"""Shared helpers of the interoperability checks: bounded process handling on loopback (the
loopback ports themselves come from tests/support/zor_sim.py)."""
import signal
import subprocess
import sys

SKIP = 77


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def skip(message):
    print("SKIP: " + message, flush=True)
    sys.exit(SKIP)


def import_serial():
    try:
        import serial  # noqa: F401
        import serial.rfc2217  # noqa: F401
    except ImportError:
        skip("python3-serial is not installed for " + sys.executable)
    return serial


def watchdog(seconds):
    """Ends the whole check if anything hangs."""
    def expired(signum, frame):
        fail("timed out after %d s" % seconds)
    signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)


class Processes:
    """Starts children and ends every one of them, whatever happens."""

    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        child = subprocess.Popen(args, **kwargs)
        self.children.append(child)
        return child

    def stop(self, child, seconds=3):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(seconds)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        return child.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for child in reversed(self.children):
            self.stop(child)
