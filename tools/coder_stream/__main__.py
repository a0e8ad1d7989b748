"""``python -m coder_stream``: the command line, as the ``coder-stream`` command."""

import sys

from .cli import main

sys.exit(main())
