"""Writes a few documents as a stored stream, then reads them back.

The stream is one gzip member holding a one-line JSON array of records; the
second part feeds the reader a damaged stream to show a segment repair.
"""

import gzip
import io

from tarvo_engine import Document

from coder import Coder

documents = [
    Document(title="Quarterly report", pages=12, tags=["finance", "q3"]),
    Document(title="Reisebericht über Zürich", pages=3, tags=[]),
    Document(title="Notes", pages=1, draft=True, _owner="ops"),
]

stored = io.BytesIO()
size = Coder(Document).encode(documents, stored)
print(f"encoded {len(documents)} documents: {size} characters of text, "
      f"{len(stored.getvalue())} bytes on file")
print("payload:", gzip.decompress(stored.getvalue()).decode())

stored.seek(0)
coder = Coder(Document)
read_back = list(coder.parse_content(stored))
print("read back:", read_back)
assert read_back == documents

damaged = io.BytesIO(gzip.compress(b'[{"title": "ok", "pages": undefined},{"title": "next"}]'))
coder = Coder(Document)
for document in coder.parse_content(damaged):
    print("repaired:", document)
for entry in coder.error_log:
    print("error log:", entry)
