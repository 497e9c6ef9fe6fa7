"""``zorline web-user`` and ``zorline web`` as users run them: the users file, passwords from
standard input, tokens, the listening rules, TLS, and a clean end on SIGTERM."""
from __future__ import annotations

import datetime
import json
import os
import select
import signal
import ssl
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path
from typing import Callable, List, Optional

import pytest

pytest.importorskip("aiohttp")
pytest.importorskip("aiohttp_session")
pytest.importorskip("argon2")

from conftest import PYTHON_DIR, Simulator  # noqa: E402
from web_fixtures import write_lab  # noqa: E402


def zorline(*args: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zorline", *args], input=stdin, capture_output=True,
                          text=True, timeout=60, cwd=PYTHON_DIR)


def test_web_user_keeps_the_users_file(tmp_path: Path) -> None:
    users = str(tmp_path / "users.json")
    added = zorline("web-user", "--users", users, "add", "otto", "--role", "operator", stdin="secret-pass-1\n")
    assert added.returncode == 0, added.stderr
    assert "otto added as operator" in added.stdout
    data = json.loads(Path(users).read_text())
    assert data["users"]["otto"]["role"] == "operator"
    assert data["users"]["otto"]["password"].startswith("$argon2") and "secret-pass-1" not in Path(users).read_text()
    assert os.stat(users).st_mode & 0o777 == 0o600
    token = zorline("web-user", "--users", users, "token", "otto")
    assert token.returncode == 0 and len(token.stdout.strip()) >= 40
    assert token.stdout.strip() not in Path(users).read_text()  # only its hash is kept
    assert zorline("web-user", "--users", users, "passwd", "otto", "--role", "admin",
                   stdin="other-pass-2\n").returncode == 0
    assert zorline("web-user", "--users", users, "list").stdout == "otto\tadmin\n"
    for args, stdin, message in (
            (["add", "otto"], "another-pass\n", "already a user"),
            (["add", "x y"], "another-pass\n", "not a user name"),
            (["add", "eve"], "short\n", "at least 8"),
            (["remove", "nobody"], "", "no user 'nobody'"),
            (["token"], "", "needs a NAME")):
        refused = zorline("web-user", "--users", users, *args, stdin=stdin)
        assert refused.returncode == 1 and message in refused.stderr, refused.stderr
        assert "Traceback" not in refused.stderr
    assert zorline("web-user", "--users", users, "remove", "otto").returncode == 0
    assert json.loads(Path(users).read_text()) == {"users": {}}


def test_a_broken_users_file_is_said_plainly(tmp_path: Path) -> None:
    users = tmp_path / "users.json"
    users.write_text("{not json")
    result = zorline("web-user", "--users", str(users), "list")
    assert result.returncode == 1 and "not a users file" in result.stderr and "Traceback" not in result.stderr


class Server:
    """``zorline web`` in a process of its own; its first line tells where it listens."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([sys.executable, "-m", "zorline", "web", *args], cwd=PYTHON_DIR,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def line(self, stream: str = "stdout", timeout: float = 30.0) -> str:
        pipe = getattr(self.process, stream)
        ready, _, _ = select.select([pipe], [], [], timeout)
        assert ready, f"zorline web said nothing on {stream}"
        return pipe.readline().strip()

    def stop(self) -> str:
        """Ends the server with SIGTERM; what it wrote on standard output (standard error is
        kept in ``errors``)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        out, self.errors = self.process.communicate(timeout=30)
        return out


@pytest.fixture
def serve() -> Callable[..., Server]:
    started: List[Server] = []

    def start(*args: str) -> Server:
        started.append(Server(*args))
        return started[-1]
    yield start
    for server in started:
        if server.process.poll() is None:
            server.process.kill()
            server.process.communicate()


@pytest.fixture
def lab(tmp_path: Path, start_sim: Callable[..., Simulator], refused_url: str) -> Path:
    path = write_lab(tmp_path, start_sim(), refused_url)
    added = zorline("web-user", "--config", str(path), "add", "vera", stdin="viewer-pass-1\n")
    assert added.returncode == 0, added.stderr
    return path


def _get(url: str, context: Optional[ssl.SSLContext] = None, data: Optional[bytes] = None) -> int:
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def test_serves_on_loopback_and_ends_cleanly_on_sigterm(serve: Callable[..., Server], lab: Path) -> None:
    server = serve("--config", str(lab), "--listen", "127.0.0.1:0")
    first = server.line()
    assert first.startswith("zorline web: 2 device(s) of ") and "http://127.0.0.1:" in first
    url = first.split()[-1]
    assert _get(url) == 200
    assert _get(url + "api/devices") == 401
    login = json.dumps({"name": "vera", "password": "viewer-pass-1"}).encode()
    assert _get(url + "api/login", data=login) == 200  # the users file beside the lab file
    assert server.stop().strip().endswith("zorline web: stopped")
    assert server.process.returncode == 0


@pytest.mark.parametrize("args,message", [
    (["--listen", "0.0.0.0:0"], "give --tls-cert and --tls-key, or --insecure"),
    (["--listen", "nonsense"], "--listen takes HOST:PORT"),
    (["--listen", "127.0.0.1:0", "--tls-cert", "x.pem"], "go together"),
])
def test_refused_listening(serve: Callable[..., Server], lab: Path, args: List[str], message: str) -> None:
    server = serve("--config", str(lab), *args)
    error = server.line("stderr")
    assert message in error and error.startswith("zorline web: ")
    assert server.process.wait(30) == 1


def test_another_address_says_so(serve: Callable[..., Server], lab: Path) -> None:
    server = serve("--config", str(lab), "--listen", "0.0.0.0:0", "--insecure")
    assert "WITHOUT TLS" in server.line("stderr")
    assert server.line().split()[-1].startswith("http://0.0.0.0:")
    server.stop()


def test_tls(serve: Callable[..., Server], lab: Path, tmp_path: Path) -> None:
    cert, key = _self_signed(tmp_path)
    server = serve("--config", str(lab), "--listen", "0.0.0.0:0", "--tls-cert", str(cert), "--tls-key", str(key))
    assert "with TLS" in server.line("stderr")
    url = server.line().split()[-1]
    assert url.startswith("https://")
    context = ssl.create_default_context(cafile=str(cert))
    context.check_hostname = False
    assert _get(url.replace("0.0.0.0", "127.0.0.1"), context) == 200
    server.stop()


def _self_signed(folder: Path) -> tuple:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = folder / "cert.pem", folder / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def test_a_request_that_is_not_http_is_one_line_not_a_traceback(serve: Callable[..., Server], lab: Path) -> None:
    import socket
    server = serve("--config", str(lab), "--listen", "127.0.0.1:0")
    host, port = server.line().split()[-1].split("//")[1].rstrip("/").split(":")
    with socket.create_connection((host, int(port)), timeout=10) as connection:
        connection.sendall(b"\x16\x03\x01 not http\r\n\r\n")
        connection.recv(1024)
    server.stop()
    errors = server.errors
    assert "Traceback" not in errors and "zorline web: " in errors
