"""The web server's accounts: a users file of names, roles, argon2 password hashes and token
hashes, and the key of the session cookies kept beside it.

The users file is JSON, written whole to a temporary file and renamed over the old one, with mode
0600: ``{"users": {"NAME": {"role": "operator", "password": "$argon2id$...", "token": "SHA-256
hex or null"}}}``. A token is shown once when made; the file keeps only its SHA-256.
"""
from __future__ import annotations

import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import tempfile
from typing import Any, Dict, NamedTuple, Optional

from argon2 import PasswordHasher
from argon2.exceptions import InvalidHash, VerificationError

#: The roles, each allowed what the one before it is and more.
ROLES = ("viewer", "operator", "admin")
#: The users file's name when none is given: beside the lab file.
USERS_FILE = "zorline-web-users.json"
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z")
_HASHER = PasswordHasher()
# Checked against when the name is unknown, so that a wrong name costs the time of a wrong password.
_DUMMY_HASH = _HASHER.hash("not a password of anyone")


class AccountError(ValueError):
    """A users file that cannot be read, or a name, role or password that is refused."""


class User(NamedTuple):
    """Who is logged in: the name and the role."""
    name: str
    role: str

    def may(self, role: str) -> bool:
        """Whether this user has ``role`` or a higher one."""
        return ROLES.index(self.role) >= ROLES.index(role)


def check_name(name: str) -> str:
    """``name`` when it is a valid user name (letters, digits, ``.``, ``_``, ``-``; up to 64)."""
    if not isinstance(name, str) or not _NAME.match(name):
        raise AccountError(f"not a user name: {name!r} (letters, digits, '.', '_' and '-', up to 64)")
    return name


def check_role(role: str) -> str:
    """``role`` when it is one of :data:`ROLES`."""
    if role not in ROLES:
        raise AccountError(f"no role {role!r}: the roles are {', '.join(ROLES)}")
    return role


def _token_hash(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def _write_private(path: str, data: bytes) -> None:
    """Writes ``data`` to ``path`` through a temporary file and a rename, mode 0600: a reader
    sees the old file or the new one, never half of one."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".zorline-", dir=folder)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


class Users:
    """The users file: read at once, written again after each change."""

    def __init__(self, path: os.PathLike | str) -> None:
        self.path = os.fspath(path)
        self._users: Dict[str, Dict[str, Any]] = {}
        if os.path.exists(self.path):
            self._users = self._read()

    def _read(self) -> Dict[str, Dict[str, Any]]:
        try:
            with open(self.path, "rb") as file:
                data = json.loads(file.read().decode("utf-8"))
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise AccountError(f"{self.path}: not a users file: {error}") from None
        users = data.get("users") if isinstance(data, dict) else None
        if not isinstance(users, dict) or not all(
                isinstance(u, dict) and u.get("role") in ROLES and isinstance(u.get("password"), str)
                for u in users.values()):
            raise AccountError(f"{self.path}: not a users file: each user needs a role and a password")
        return users

    def _save(self) -> None:
        text = json.dumps({"users": self._users}, indent=2, sort_keys=True) + "\n"
        _write_private(self.path, text.encode("utf-8"))

    def reload(self) -> None:
        """Reads the file again (it may have been changed by ``zorline web-user``)."""
        self._users = self._read() if os.path.exists(self.path) else {}

    def names(self) -> Dict[str, str]:
        """Every user's name and role."""
        return {name: user["role"] for name, user in sorted(self._users.items())}

    def add(self, name: str, role: str, password: str) -> None:
        """Adds a user; an existing name is refused."""
        check_name(name)
        check_role(role)
        if name in self._users:
            raise AccountError(f"{name} is already a user")
        self._users[name] = {"role": role, "password": _checked_hash(password), "token": None}
        self._save()

    def remove(self, name: str) -> None:
        """Removes a user, with the user's token."""
        self._known(name)
        del self._users[name]
        self._save()

    def change(self, name: str, password: Optional[str] = None, role: Optional[str] = None) -> None:
        """Sets a user's password and role, each when given."""
        self._known(name)
        if password is not None:
            self._users[name]["password"] = _checked_hash(password)
        if role is not None:
            self._users[name]["role"] = check_role(role)
        self._save()

    def new_token(self, name: str) -> str:
        """A new token for ``name`` (shown only now); it replaces the user's token before."""
        self._known(name)
        token = secrets.token_urlsafe(32)
        self._users[name]["token"] = _token_hash(token)
        self._save()
        return token

    def _known(self, name: str) -> None:
        if name not in self._users:
            raise AccountError(f"no user {name!r} in {self.path}")

    def check_password(self, name: str, password: str) -> Optional[User]:
        """The user when the password is theirs; ``None`` otherwise (slow on purpose: argon2)."""
        user = self._users.get(name)
        try:
            _HASHER.verify(user["password"] if user else _DUMMY_HASH, password)
        except (VerificationError, InvalidHash):
            return None
        return User(name, user["role"]) if user else None

    def by_token(self, token: str) -> Optional[User]:
        """The user whose token this is; ``None`` otherwise."""
        digest = _token_hash(token)
        for name, user in self._users.items():
            if user.get("token") and hmac.compare_digest(user["token"], digest):
                return User(name, user["role"])
        return None

    def user(self, name: str) -> Optional[User]:
        """The user of this name as the file has it now, ``None`` when removed."""
        user = self._users.get(name)
        return User(name, user["role"]) if user else None


def _checked_hash(password: str) -> str:
    if not isinstance(password, str) or len(password) < 8:
        raise AccountError("a password needs at least 8 characters")
    return _HASHER.hash(password)


def session_key(users_path: os.PathLike | str) -> bytes:
    """The 32-byte key of the session cookies, kept in ``USERS.key`` beside the users file (mode
    0600) and made there the first time. A new key logs everybody out."""
    path = os.fspath(users_path) + ".key"
    try:
        with open(path, "rb") as file:
            key = base64.urlsafe_b64decode(file.read().strip())
    except FileNotFoundError:
        key = b""
    except (OSError, ValueError) as error:
        raise AccountError(f"{path}: not a session key: {error}") from None
    else:
        if len(key) != 32:
            raise AccountError(f"{path}: not a session key (32 bytes in base64); remove it to make a new one")
        return key
    key = secrets.token_bytes(32)
    _write_private(path, base64.urlsafe_b64encode(key) + b"\n")
    return key
