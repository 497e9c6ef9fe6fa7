"""``zorline web`` (the server) and ``zorline web-user`` (its users file) on the command line."""
from __future__ import annotations

import argparse
import asyncio
import getpass
import ipaddress
import logging
import os
import signal
import sys
from typing import List, Optional, Sequence, Tuple

COMMANDS = ("web", "web-user")
DEFAULT_LISTEN = "127.0.0.1:8470"


def add_commands(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """The two subcommands on the command line's parser."""
    p = commands.add_parser("web", help="the lab's devices in a browser (zorline-web(1))")
    p.add_argument("--config", metavar="LAB.toml", help="the lab file (zorline-lab(5))")
    p.add_argument("--listen", metavar="HOST:PORT", default=DEFAULT_LISTEN,
                   help=f"address to listen on (default {DEFAULT_LISTEN}); port 0 picks a free one")
    p.add_argument("--users", metavar="FILE", help="the users file (default: beside the lab file)")
    p.add_argument("--tls-cert", metavar="FILE", help="certificate chain for HTTPS")
    p.add_argument("--tls-key", metavar="FILE", help="private key for HTTPS")
    p.add_argument("--insecure", action="store_true",
                   help="allow plain HTTP on an address other than loopback")
    p.add_argument("--confirm-above", metavar="VOLTS", type=float, default=None,
                   help="set voltages above this magnitude ask for a confirmation (default 500)")
    p = commands.add_parser("web-user", help="add, remove or change the users of zorline web")
    p.add_argument("--users", metavar="FILE", help="the users file (default: beside the lab file)")
    p.add_argument("--config", metavar="LAB.toml", help="the lab file whose folder holds the users file")
    p.add_argument("action", choices=["add", "remove", "passwd", "token", "list"])
    p.add_argument("name", metavar="NAME", nargs="?")
    p.add_argument("--role", choices=["viewer", "operator", "admin"])


def _parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="zorline")
    add_commands(top.add_subparsers(dest="command", required=True))
    return top


def main(argv: Sequence[str]) -> int:
    """Runs ``zorline web ...`` or ``zorline web-user ...``: 0 on success, 1 with a one-line error."""
    args = _parser().parse_args(list(argv))
    from ..errors import ZorlineError  # pylint: disable=import-outside-toplevel
    try:
        from .accounts import AccountError  # pylint: disable=import-outside-toplevel
        if args.command == "web-user":
            return _web_user(args)
        return _web(args)
    except ImportError as error:
        print(f"zorline {args.command}: {error} (Debian: python3-aiohttp, python3-aiohttp-session, "
              "python3-argon2, python3-cryptography)", file=sys.stderr)
    except (AccountError, ZorlineError, OSError, ValueError) as error:
        print(f"zorline {args.command}: {error}", file=sys.stderr)
    return 1


def users_path(users: Optional[str], config: Optional[str]) -> str:
    """The users file: the one given, else ``zorline-web-users.json`` beside the lab file."""
    if users:
        return users
    from ..lab_file import find  # pylint: disable=import-outside-toplevel
    from .accounts import USERS_FILE  # pylint: disable=import-outside-toplevel
    return os.path.join(os.path.dirname(os.path.abspath(find(config))), USERS_FILE)


def _password(prompt: str) -> str:
    """A password from the terminal (asked twice), or the first line of standard input."""
    if sys.stdin.isatty():
        first = getpass.getpass(prompt)
        if getpass.getpass("Again: ") != first:
            raise ValueError("the two passwords differ; nothing was changed")
        return first
    return sys.stdin.readline().rstrip("\r\n")


def _web_user(args: argparse.Namespace) -> int:
    from .accounts import Users, check_name  # pylint: disable=import-outside-toplevel
    users = Users(users_path(args.users, args.config))
    if args.action == "list":
        for name, role in users.names().items():
            print(f"{name}\t{role}")
        return 0
    if not args.name:
        raise ValueError(f"{args.action} needs a NAME")
    name = check_name(args.name)
    if args.action == "add":
        users.add(name, args.role or "viewer", _password(f"Password for {name}: "))
        print(f"{name} added as {args.role or 'viewer'} to {users.path}")
    elif args.action == "remove":
        users.remove(name)
        print(f"{name} removed from {users.path}")
    elif args.action == "passwd":
        users.change(name, _password(f"New password for {name}: "), args.role)
        print(f"password of {name} changed" + (f", role {args.role}" if args.role else ""))
    else:
        # Shown once: the file keeps only its hash.
        print(users.new_token(name))
    return 0


def parse_listen(text: str) -> Tuple[str, int]:
    """``HOST:PORT`` (``[V6]:PORT`` for IPv6) as a host and a port number."""
    host, _, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not host or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"--listen takes HOST:PORT, not {text!r}")
    return host, int(port)


def is_loopback(host: str) -> bool:
    """Whether ``host`` is reached only from this computer."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _OneLine(logging.Formatter):
    """Log records as lines of their own: a failed request from a browser or a scanner is a line,
    not a traceback."""

    def formatException(self, ei) -> str:  # type: ignore[no-untyped-def]
        return f"{ei[0].__name__ if ei[0] else 'error'}: {ei[1]}"


def _log_in_lines() -> None:
    """aiohttp's messages and the package's warnings (a device found changed after a lost line)
    as one-line messages on standard error."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_OneLine("zorline web: %(message)s"))
    logging.captureWarnings(True)
    for name in ("aiohttp", "py.warnings"):
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(logging.WARNING)
        logger.propagate = False


def _web(args: argparse.Namespace) -> int:
    host, port = parse_listen(args.listen)
    if bool(args.tls_cert) != bool(args.tls_key):
        raise ValueError("--tls-cert and --tls-key go together")
    tls = bool(args.tls_cert)
    if not is_loopback(host) and not tls and not args.insecure:
        raise ValueError(f"{host} is reachable from other computers: give --tls-cert and --tls-key, "
                         "or --insecure to send passwords and sessions in clear")
    from ..lab import Lab  # pylint: disable=import-outside-toplevel
    from .accounts import Users  # pylint: disable=import-outside-toplevel
    lab = Lab.load(args.config)
    users = Users(users_path(args.users, args.config))
    notes: List[str] = []
    if not users.names():
        notes.append(f"no users in {users.path} yet: add one with zorline web-user add NAME --role admin")
    if not is_loopback(host):
        notes.append(f"listening on {host}, reachable from other computers, "
                     + ("with TLS" if tls else "WITHOUT TLS (--insecure): passwords and sessions cross the network in clear"))
    _log_in_lines()
    return asyncio.run(_serve(lab, users, host, port, args, notes))


async def _serve(lab, users, host: str, port: int, args: argparse.Namespace,  # type: ignore[no-untyped-def]
                 notes: List[str]) -> int:
    from aiohttp import web  # pylint: disable=import-outside-toplevel
    from .app import CONFIRM_ABOVE_V, make_app, tls_context  # pylint: disable=import-outside-toplevel
    context = tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
    app = make_app(lab, users, secure=context is not None,
                   confirm_above_v=CONFIRM_ABOVE_V if args.confirm_above is None else args.confirm_above)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    try:
        site = web.TCPSite(runner, host, port, ssl_context=context, shutdown_timeout=5.0)
        await site.start()
        bound = runner.addresses[0]
        scheme = "https" if context else "http"
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        for note in notes:
            print(f"zorline web: {note}", file=sys.stderr, flush=True)
        print(f"zorline web: {len(lab.config.devices)} device(s) of {lab.config.path} on "
              f"{scheme}://{shown}:{bound[1]}/", flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for number in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(number, stop.set)
        await stop.wait()
    finally:
        await runner.cleanup()  # the reader loops end, running ramps stop, the ports close
    print("zorline web: stopped", flush=True)
    return 0
