"""``python3 -m zorline``: the command line."""
import sys

from .cli import main

sys.exit(main())
