"""The argument types and the parser of the ``zorline`` command line: numbers in ASCII decimal
digits only, shown as the user wrote them, and negative numbers taken as values."""
from __future__ import annotations

import argparse
import re
from typing import Any


class GivenNumber(float):
    """A number from the command line that shows itself as the user wrote it."""

    text: str

    def __new__(cls, text: str) -> "GivenNumber":
        number = super().__new__(cls, text)
        number.text = text
        return number

    def __str__(self) -> str:
        return self.text


# ASCII decimal numbers only: int() and float() also take "1_0" and other scripts' digits. inf and
# nan stay values, which the range check then refuses as the tester does.
_INTEGER = re.compile(r"[-+]?[0-9]+", re.ASCII)
_DECIMAL = re.compile(r"[-+]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|inf|infinity|nan)",
                      re.ASCII | re.IGNORECASE)


def integer(text: str) -> int:
    """An argument that must be a whole decimal number in ASCII digits."""
    if not _INTEGER.fullmatch(text):
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r} (digits 0-9 only)")
    return int(text)


def decimal(text: str) -> GivenNumber:
    """An argument that must be a decimal number in ASCII digits (an exponent allowed), or inf or
    nan."""
    if not _DECIMAL.fullmatch(text):
        raise argparse.ArgumentTypeError(f"not a decimal number: {text!r} (digits 0-9, '.', an exponent)")
    return GivenNumber(text)


class ArgumentParser(argparse.ArgumentParser):
    """argparse that takes every argument that starts as a negative number ("-1e300", "-inf", "-.5")
    for a value, for its type to accept or refuse, not for an unknown option."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]
        self._negative_number_matcher = re.compile(r"^-(?:\.?\d|inf|nan)", re.IGNORECASE)


def device_command(commands: "argparse._SubParsersAction", name: str, **options: Any) -> argparse.ArgumentParser:
    """Adds the subcommand ``name`` that reaches one device; its parser, with PORT (a COM number, a
    device path or rfc2217://HOST:PORT) as its first argument."""
    parser = commands.add_parser(name, **options)
    parser.add_argument("port", metavar="PORT")
    return parser
