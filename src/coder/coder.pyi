import gzip as gzip
import io as io
import json as json
from collections.abc import Generator
from typing import Any, List as List

from tarvo_engine import Document as Document

__version__: str

def scanstring(s: str, end: int, strict: bool = ..., /) -> tuple[str, int]: ...

class Coder:
    supported_encodes: list[str]
    supported_formats: list[str]
    default_encode: str
    default_format: str
    decoder: json.JSONDecoder
    doc_class: Any
    data_encode: str
    data_format: str
    write_io: gzip.GzipFile | None
    error_log: list[dict[str, Any]]
    checkpoint_every: int | None
    checkpoints: list[tuple[int, int]]
    def __init__(self, doc_class: Any, data_encode: str = ..., data_format: str = ...) -> None: ...
    def encode(self, doc_list: List[Document], file_obj: Any) -> int: ...
    def append_content(self, doc: Document, file_obj: Any) -> int: ...
    def parse_content(self, file_obj: Any) -> Generator[Any, Any, None]: ...
    @classmethod
    def io_to_utf8(cls, file_obj: Any) -> Generator[str | None, Any, None]: ...
    def io_to_record(self, file_obj: Any) -> Generator[Any, Any, None]: ...
    def parse_range(self, file_obj: Any, part: Any) -> Generator[Any, Any, None]: ...

class _GzipMemberReader:
    def read(self, size: int, /) -> bytes: ...
    def seek(self, offset: int, whence: int = 0, /) -> int: ...

# For the differential tests: the native reader that stands in for gzip.GzipFile(fileobj=file_obj).
def _gzip_member(file_obj: Any, /) -> _GzipMemberReader: ...
