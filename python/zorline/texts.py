"""Device texts made safe for a terminal or a file."""
from __future__ import annotations

import re

# C0 controls, DEL and the C1 controls: the bytes that steer a terminal or split a record.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


def visible(text: str) -> str:
    """``text`` with every control character shown as ``\\xHH`` (ESC as ``\\x1b``); a text of
    ordinary characters comes back unchanged."""
    return _CONTROL.sub(lambda match: f"\\x{ord(match.group()):02x}", text)
