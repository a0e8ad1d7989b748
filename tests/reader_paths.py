"""The ways the extension's reader can run, for tests that must see them all.

``Coder`` reads with its own decoder object and its own block reader, which
lets the extension take native shortcuts (decoding elements itself, reading
blocks without a block reader generator).  Those shortcuts must not be
visible, so every reader test runs over the class itself and over subclasses
that rule out one shortcut or both:

- ``OwnDecoderCoder`` has a decoder object of its own (a plain subclass of
  ``json.JSONDecoder``, so no test of the decoder's type or identity can take
  it for the class's default);
- ``OwnBlockReaderCoder`` overrides ``io_to_utf8`` with a class method that
  hands back the class's own block reader;
- ``GeneralPathCoder`` does both.

``READER_CLASSES`` is the table of them (the ``reader_class`` fixture runs a
test over each); ``READER_CLASSES_AND_MODEL`` adds the model's reader, for the
tests whose expectations it must meet too.

``recording_gzip`` stands in for the gzip module, so that a test can see the
calls the reader makes on the gzip reader it creates.
"""

import gzip
import json
import types

import pytest

import coder
import model_coder


class PlainDecoder(json.JSONDecoder):
    """A decoder with every default option that is not the class's own."""


def _delegating_block_reader(cls, file_obj):
    return coder.Coder.io_to_utf8(file_obj)


class OwnDecoderCoder(coder.Coder):
    decoder = PlainDecoder()


class OwnBlockReaderCoder(coder.Coder):
    io_to_utf8 = classmethod(_delegating_block_reader)


class GeneralPathCoder(coder.Coder):
    decoder = PlainDecoder()
    io_to_utf8 = classmethod(_delegating_block_reader)


READER_CLASSES = [
    pytest.param(coder.Coder, id="fast"),
    pytest.param(OwnDecoderCoder, id="own-decoder"),
    pytest.param(OwnBlockReaderCoder, id="own-block-reader"),
    pytest.param(GeneralPathCoder, id="general"),
]

READER_CLASSES_AND_MODEL = READER_CLASSES + [pytest.param(model_coder.Coder, id="model")]


def recording_gzip(log):
    """A stand-in for the gzip module whose readers log, in ``log``, how they
    were made and every ``read`` and ``seek`` made on them."""

    class RecordingGzipFile(gzip.GzipFile):
        def __init__(self, *args, **kwargs):
            log.append(("GzipFile", args, kwargs))
            super().__init__(*args, **kwargs)

        def read(self, size=-1):
            log.append(("read", size))
            return super().read(size)

        def seek(self, offset, whence=0):
            log.append(("seek", offset, whence))
            return super().seek(offset, whence)

    return types.SimpleNamespace(GzipFile=RecordingGzipFile)
