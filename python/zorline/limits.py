"""Strict values and soft limits: what a write that changes a voltage or an output must pass
before anything is sent.

Voltages travel on the wire as whole tenths of a volt (:data:`WIRE_STEP_V`); the checks here
work on the value as the caller gave it, so that a refusal shows that value, never a rounded one.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional

from .errors import ArgumentError, LimitError

#: The resolution of a set value on the wire, V.
WIRE_STEP_V = 0.1
#: Where a limit comes from when a program sets it.
SET_BY_PROGRAM = "set by the program"


def shown(value: float) -> str:
    """A number as the user gave it: no binary noise, no digits added ("3000.04", "300")."""
    return f"{value:.15g}"


def _is_number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def volts_value(value: object, what: str = "voltage") -> float:
    """``value`` as a finite number of volts; :class:`TypeError` for text, ``bool`` or anything
    else, :class:`ArgumentError` for NaN and infinities."""
    if not _is_number(value):
        raise TypeError(f"{what} must be a number of volts (int or float), not {value!r}")
    number = float(value)  # type: ignore[arg-type]
    if not math.isfinite(number):
        raise ArgumentError(f"{what} {value!r} is not a finite number of volts")
    return number


def state_value(value: object) -> bool:
    """An output state: ``True``/``False``, or the integers 0 and 1; anything else (text, 2,
    None) raises :class:`TypeError` naming it."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    raise TypeError(f"an output state is True or False (or 1 or 0), not {value!r}")


@dataclass(frozen=True)
class Limits:
    """Soft limits of a channel, each optional: the lowest and highest set voltage in V and the
    highest ramp rate in V/s, inside the device's own range. ``source`` says where they came
    from (a program, or a lab file's path and key) and appears in every refusal."""

    min_v: Optional[float] = None
    max_v: Optional[float] = None
    max_rate_v_per_s: Optional[float] = None
    source: str = SET_BY_PROGRAM

    def __post_init__(self) -> None:
        for name in ("min_v", "max_v", "max_rate_v_per_s"):
            value = getattr(self, name)
            if value is not None:
                object.__setattr__(self, name, volts_value(value, name))
        if self.min_v is not None and self.max_v is not None and self.min_v > self.max_v:
            raise ArgumentError(f"min_v {shown(self.min_v)} V is above max_v {shown(self.max_v)} V "
                                f"({self.source})")
        if self.max_rate_v_per_s is not None and self.max_rate_v_per_s <= 0:
            raise ArgumentError(f"max_rate_v_per_s must be above 0, not {shown(self.max_rate_v_per_s)} "
                                f"({self.source})")

    def check_inside(self, low_v: float, high_v: float, port: str = "", channel: int = 0) -> None:
        """Refuses limits outside the device's range ``low_v..high_v``."""
        for name in ("min_v", "max_v"):
            value = getattr(self, name)
            if value is not None and not low_v <= value <= high_v:
                raise ArgumentError(f"Ch{channel}: {name} {shown(value)} V is outside the device's range "
                                    f"{range_text(low_v, high_v)} ({self.source})", port=port)

    def check_voltage(self, volts: float, port: str = "", channel: int = 0) -> None:
        """Refuses a set voltage outside ``min_v..max_v`` with :class:`LimitError`."""
        if self.min_v is not None and volts < self.min_v:
            self._refuse("min_v", self.min_v, volts, "below the lowest voltage", "V", port, channel)
        if self.max_v is not None and volts > self.max_v:
            self._refuse("max_v", self.max_v, volts, "above the highest voltage", "V", port, channel)

    def check_rate(self, rate_v_per_s: float, port: str = "", channel: int = 0) -> None:
        """Refuses a ramp rate above ``max_rate_v_per_s`` with :class:`LimitError`."""
        if self.max_rate_v_per_s is not None and rate_v_per_s > self.max_rate_v_per_s:
            self._refuse("max_rate_v_per_s", self.max_rate_v_per_s, rate_v_per_s,
                         "above the highest ramp rate", "V/s", port, channel)

    def _refuse(self, limit: str, limit_value: float, value: float, relation: str, unit: str,
                port: str, channel: int) -> None:
        raise LimitError(f"Ch{channel}: {shown(value)} {unit} is {relation} {shown(limit_value)} {unit} "
                         f"({limit}, {self.source}); nothing was sent",
                         port=port, channel=channel, limit=limit, limit_value=limit_value,
                         value=value, source=self.source)


#: No limits: the device's range only.
NO_LIMITS = Limits()


def range_text(low_v: float, high_v: float) -> str:
    """The device's range as the messages show it: "-3000..+3000 V"."""
    return f"{low_v:+.0f}..{high_v:+.0f} V".replace("-0..", "0..")


def check_range(volts: float, low_v: float, high_v: float, port: str = "", channel: int = 0) -> None:
    """Refuses a voltage outside the device's range, showing the value as given."""
    if not low_v <= volts <= high_v:
        prefix = f"Ch{channel}: " if channel else ""
        raise ArgumentError(f"{prefix}{shown(volts)} V is outside {range_text(low_v, high_v)}; "
                            "nothing was sent", port=port)


def to_counts(volts: float) -> int:
    """Volts as the wire's tenths, rounded half away from zero as the library rounds them."""
    return int(volts * 10 + (0.5 if volts >= 0 else -0.5))


def from_counts(counts: int) -> float:
    """The wire's tenths as volts without binary noise."""
    return round(counts / 10, 1)


def rate_value(rate_v_per_s: object) -> float:
    """A ramp rate: a finite number above 0, in V/s."""
    rate = volts_value(rate_v_per_s, "rate_v_per_s")
    if rate <= 0:
        raise ArgumentError(f"rate_v_per_s must be above 0, not {shown(rate)}")
    return rate
