"""A Tango database of the tests' own: MariaDB on a data folder in a temporary folder, and Tango's
DataBaseds (Debian's tango-db) on it, both on loopback ports of their own; no system service is
touched. Everything started is ended by ``stop``, also after a failure."""
from __future__ import annotations

import getpass
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

MARIADBD = shutil.which("mariadbd", path="/usr/sbin:/usr/bin") or ""
INSTALL_DB = shutil.which("mariadb-install-db", path="/usr/bin:/usr/sbin") or ""
MARIADB = shutil.which("mariadb", path="/usr/bin") or ""
DATABASEDS = "/usr/lib/tango/DataBaseds"
TANGO_SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
ACCESS_CONTROL = "/usr/lib/tango/TangoAccessControl"

#: Seconds each part may take to come up on a loaded machine.
START_S = 30.0


def missing() -> str:
    """What is missing to run a database here ("" when nothing)."""
    for path, package in ((MARIADBD, "mariadb-server"), (INSTALL_DB, "mariadb-server"),
                          (MARIADB, "mariadb-client"), (DATABASEDS, "tango-db"),
                          (TANGO_SCHEMA, "tango-db"),
                          (shutil.which("tango_admin") or "", "libtango-tools")):
        if not path or not os.path.exists(path):
            return f"{package} is not installed"
    return ""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition: Callable[[], bool], timeout: float, what: str,
             process: Optional[subprocess.Popen] = None) -> None:
    """Polls condition until it holds; fails with what did not come up (or ended)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what} ended with {process.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} did not come up within {timeout} s")
        time.sleep(0.05)


def listening_addresses(pid: int) -> List[str]:
    """The local addresses ("127.0.0.1:40213") of the TCP sockets a process listens on."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    addresses = []
    for table, width in (("tcp", 8), ("tcp6", 32)):
        for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                address, port = fields[1].split(":")
                raw = bytes.fromhex(address)
                if width == 8:
                    host = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:  # four host-order words
                    host = socket.inet_ntop(socket.AF_INET6, b"".join(
                        raw[i:i + 4][::-1] for i in range(0, 16, 4)))
                addresses.append(f"{host}:{int(port, 16)}")
    return addresses


class TangoDatabase:
    """MariaDB and DataBaseds; ``tango_host`` is "127.0.0.1:PORT" for clients and servers."""

    def __init__(self) -> None:
        self.folder = Path(tempfile.mkdtemp(prefix="zorline-tango-db-"))
        self.processes: List[subprocess.Popen] = []
        self.mysql_port = 0
        self.tango_host = ""
        self.timings: Dict[str, float] = {}

    def start(self) -> "TangoDatabase":
        try:
            self._timed("mariadb", self._start_mariadb)
            self._timed("schema", self._load_schema)
            self._timed("databaseds", self._start_databaseds)
        except BaseException:
            self.stop()
            raise
        return self

    def _timed(self, part: str, action: Callable[[], None]) -> None:
        start = time.monotonic()
        action()
        self.timings[part] = time.monotonic() - start

    def _log(self, name: str):  # noqa: ANN202 - a file object
        return open(self.folder / f"{name}.log", "w")

    def _spawn(self, name: str, args: List[str], env: Optional[Dict[str, str]] = None) -> subprocess.Popen:
        with self._log(name) as log:
            process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env,
                                       stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def _start_mariadb(self) -> None:
        data = self.folder / "data"
        user = getpass.getuser()
        # Temporary tables of its own: two databases set up at once collide in a shared /tmp.
        tmp = self.folder / "tmp"
        tmp.mkdir()
        with self._log("install") as log:
            installed = subprocess.run(
                [INSTALL_DB, "--no-defaults", f"--datadir={data}", f"--user={user}",
                 "--auth-root-authentication-method=normal", "--skip-test-db"],
                stdout=log, stderr=subprocess.STDOUT, timeout=START_S, env=dict(os.environ, TMPDIR=str(tmp)))
        if installed.returncode != 0:
            raise RuntimeError("mariadb-install-db failed: " + (self.folder / "install.log").read_text()[-2000:])
        self.mysql_port = free_port()
        self.socket = self.folder / "mysqld.sock"
        server = self._spawn("mariadbd", [
            MARIADBD, "--no-defaults", f"--datadir={data}", f"--socket={self.socket}",
            f"--port={self.mysql_port}", "--bind-address=127.0.0.1", f"--user={user}",
            "--skip-grant-tables", "--skip-log-bin", f"--tmpdir={tmp}",
            # TangoAccessControl's inserts leave columns to their defaults, which MariaDB's
            # strict mode refuses.
            "--sql-mode=NO_ENGINE_SUBSTITUTION", f"--pid-file={self.folder / 'mysqld.pid'}"])
        wait_for(lambda: self.sql("SELECT 1").returncode == 0, START_S, "MariaDB", server)

    def sql(self, text: str) -> subprocess.CompletedProcess:
        """Runs SQL (also the client's ``source``) through the socket."""
        return subprocess.run([MARIADB, "--no-defaults", f"--socket={self.socket}", "-u", "root"],
                              input=text, text=True, capture_output=True, timeout=START_S)

    def _load_schema(self) -> None:
        result = self.sql(f"CREATE DATABASE tango; USE tango;\n{Path(TANGO_SCHEMA).read_text()}")
        if result.returncode != 0:
            raise RuntimeError(f"the Tango schema did not load: {result.stderr}")

    def mysql_environment(self) -> Dict[str, str]:
        """What Tango's database servers read to reach MariaDB."""
        return dict(os.environ, HOME=str(self.folder), MYSQL_USER="root", MYSQL_PASSWORD="",
                    MYSQL_HOST=f"127.0.0.1:{self.mysql_port}", MYSQL_DATABASE="tango")

    def _start_databaseds(self) -> None:
        port = free_port()
        self.tango_host = f"127.0.0.1:{port}"
        server = self._spawn("databaseds", [DATABASEDS, "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"],
                             self.mysql_environment())
        wait_for(lambda: self._answers(), START_S, "DataBaseds", server)

    def _answers(self) -> bool:
        result = subprocess.run(["tango_admin", "--ping-database", "1"], capture_output=True,
                                env=dict(os.environ, TANGO_HOST=self.tango_host), timeout=START_S)
        return result.returncode == 0

    def start_server(self, name: str, args: List[str], env: Dict[str, str]) -> subprocess.Popen:
        """A process that ends with the database (a device server, the access control)."""
        return self._spawn(name, args, dict(env, TANGO_HOST=self.tango_host))

    def stop(self) -> None:
        """Ends every process started here, last first, and removes the folder."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes.clear()
        shutil.rmtree(self.folder, ignore_errors=True)
