"""zor-sim for every Python test and benchmark: the simulator started on a loopback port, its
start-up line read, its control input (one command a line, answered), a free loopback port, and a
relay between a client and zor-sim that notes when every command arrives and arms a fault or changes
the device exactly when a chosen one passes.

The tests find this module through PYTHONPATH, which CTest (and bench/run) set to this folder.
"""
from __future__ import annotations

import os
import re
import select
import socket
import subprocess
import threading
import time
from typing import Callable, Dict, IO, List, Optional, Tuple, Union

# zor-sim's first line on standard output once it listens.
START_LINE = re.compile(r"zor-sim listening on (rfc2217://(\S+):(\d+))")


class SimulatorError(RuntimeError):
    """zor-sim did not start, did not answer in time, or refused a control command."""


def parse_start_line(line: str) -> Optional[Tuple[str, str, int]]:
    """The URL, host and port of zor-sim's start-up line; None for any other line."""
    match = START_LINE.fullmatch(line.rstrip("\r\n"))
    if not match:
        return None
    return match.group(1), match.group(2), int(match.group(3))


def free_port(host: str = "127.0.0.1") -> int:
    """A loopback port that nobody listened on a moment ago (the system picks it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(port: int, seconds: float, host: str = "127.0.0.1") -> bool:
    """Whether something accepts connections on the port within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def read_line(stream: IO[bytes], seconds: float) -> Optional[str]:
    """One line of a child's output without its line end, or None when none came in time (or the
    output ended first). Reads byte by byte from the descriptor, so nothing after the line is taken
    from the pipe."""
    deadline = time.monotonic() + seconds
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode("utf-8", errors="replace").rstrip("\r\n")


class Simulator:
    """One zor-sim process listening on `listen` (a free loopback port by default): its URL, host
    and port, and its control input. `timeout` bounds the start and every answer."""

    def __init__(self, program: str, *options: str, listen: str = "127.0.0.1:0", timeout: float = 10.0,
                 stderr: Union[int, IO[str], None] = subprocess.DEVNULL,
                 preexec_fn: Optional[Callable[[], None]] = None) -> None:
        self.timeout = timeout
        self.process = subprocess.Popen([program, "--listen", listen, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr, preexec_fn=preexec_fn)
        first = read_line(self.process.stdout, timeout)
        started = parse_start_line(first) if first is not None else None
        if started is None:
            self.stop()
            raise SimulatorError(f"zor-sim did not start: {first!r}")
        self.url, self.host, self.port = started

    def line(self, timeout: Optional[float] = None) -> str:
        """The next line zor-sim writes, within `timeout` (the simulator's own by default)."""
        line = read_line(self.process.stdout, self.timeout if timeout is None else timeout)
        if line is None:
            raise SimulatorError("zor-sim did not answer")
        return line

    def ask(self, command: str) -> str:
        """Sends a control command and gives the first line of zor-sim's answer."""
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        return self.line()

    def control(self, command: str) -> None:
        """Sends a control command that zor-sim must answer with "ok"."""
        answer = self.ask(command)
        if answer != "ok":
            raise SimulatorError(f"zor-sim refused {command!r}: {answer}")

    def stop(self, seconds: float = 5.0) -> Optional[int]:
        """Ends the simulator (SIGTERM, then SIGKILL after `seconds`); its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()
        return self.process.returncode

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class CommandRelay:
    """A TCP relay between a client and zor-sim that logs every command line with the monotonic
    time it arrived. `actions` maps (letter, n) to what zor-sim is told when the nth command with
    that letter (repeats included) passes, before it is handed on: a fault kind for that reply, or
    a whole control line such as "interlock open". The client must connect within `timeout`
    (the simulator's own by default)."""

    def __init__(self, simulator: Simulator, actions: Optional[Dict[Tuple[str, int], str]] = None,
                 timeout: Optional[float] = None) -> None:
        self.simulator = simulator
        self.timeout = simulator.timeout if timeout is None else timeout
        self.actions = dict(actions or {})
        self.counts: Dict[str, int] = {}
        self.log: List[Tuple[float, str]] = []  # (time, command text without its CR)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "rfc2217://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        self.listener.settimeout(self.timeout)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        device = socket.create_connection(("127.0.0.1", self.simulator.port))
        telnet = _TelnetData()
        with client, device:
            peers = {client: device, device: client}
            while True:
                ready, _, _ = select.select(list(peers), [], [], 60)
                if not ready:
                    return
                for source in ready:
                    data = source.recv(4096)
                    if not data:
                        return
                    if source is client:
                        arrived = time.monotonic()
                        for line in telnet.lines(data):
                            self._command(arrived, line.decode("latin-1"))
                    peers[source].sendall(data)

    def _command(self, arrived: float, line: str) -> None:
        if not line:
            return
        self.log.append((arrived, line))
        letter = line[0]
        self.counts[letter] = self.counts.get(letter, 0) + 1
        action = self.actions.get((letter, self.counts[letter]))
        if action:
            self.simulator.control(action if " " in action else f"fault {action} 1 {letter}")

    def times(self, pattern: str) -> List[float]:
        """The arrival times of the commands that match `pattern` as a whole."""
        return [at for at, line in self.log if re.fullmatch(pattern, line)]

    def close(self) -> None:
        self.listener.close()
        self.thread.join(timeout=self.timeout)


class _TelnetData:
    """The command lines in the client's Telnet stream (negotiation and escapes left out)."""

    IAC, SB, SE = 255, 250, 240

    def __init__(self) -> None:
        self.state = "data"
        self.line = bytearray()

    def lines(self, data: bytes) -> List[bytes]:
        done = []
        for byte in data:
            if self.state == "data":
                if byte == self.IAC:
                    self.state = "iac"
                elif byte == 0x0D:
                    done.append(bytes(self.line))
                    self.line.clear()
                else:
                    self.line.append(byte)
            elif self.state == "iac":
                if byte == self.IAC:
                    self.line.append(byte)
                    self.state = "data"
                elif byte == self.SB:
                    self.state = "sb"
                elif 251 <= byte <= 254:
                    self.state = "option"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.state = "data"
            elif self.state == "sb":
                if byte == self.IAC:
                    self.state = "sb-iac"
            elif self.state == "sb-iac":
                self.state = "data" if byte == self.SE else "sb"
        return done
