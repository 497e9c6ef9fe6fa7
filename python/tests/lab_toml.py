"""Lab files for the tests that need a lab rather than test its file: each test states the lab as
tables (dicts and lists, as tomllib reads them back) and this writes them as TOML."""
from __future__ import annotations

from pathlib import Path
from typing import Any, Mapping

import tomli_w


def write_lab(path: Path, tables: Mapping[str, Any]) -> Path:
    """Writes ``tables`` (the lab file's keys and tables) to ``path`` as TOML; ``path``."""
    path.write_text(tomli_w.dumps(tables), encoding="utf-8")
    return path
