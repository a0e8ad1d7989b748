"""coder-stream: checks, salvages, measures and prints stored record streams.

A stored stream is one gzip member holding a one-line JSON array of records,
as ``coder.Coder.encode`` writes it.  ``StreamScan`` reads one with the coder's
own record parser over ``MemberReader``, which inflates the member with zlib
and notes each kind of damage with its offsets; ``cli`` is the command line.
"""

from importlib import metadata as _metadata

from .damage import KINDS, Damage, Findings, Kind
from .reader import MemberReader
from .scan import Record, StreamScan

__all__ = ["KINDS", "Damage", "Findings", "Kind", "MemberReader", "Record", "StreamScan"]
__version__ = _metadata.version("coder-stream")  # the installed distribution's
