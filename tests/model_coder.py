# Reference model of the ``coder`` extension module, written in plain Python.
#
# The module namespace, the class ``Coder`` and its methods mirror the
# extension call for call: the same lookups happen in the same order, so a test
# can run both against recording file objects, decoders or document classes
# and compare what they see.  ``gzip``, ``json`` and ``scanstring`` are module
# globals looked up when used, so rebinding ``model_coder.json`` (and so on)
# changes what later calls use, as it does for the extension.
#
# Each reading function has a twin in the extension, whose file names it in its
# first lines: Coder.io_to_utf8 in src/coder/decoding/block_reader.cpp;
# Coder.io_to_record, _take_piece and _take_more_text in record_parser.cpp;
# Coder._decode_failure and _repair_segment in segment_repair.cpp; _ElementEnd,
# _OpenString and _ValidPrefix in element_scanners.cpp; Coder.parse_content,
# Coder.parse_range and _number_entries in decoding_entry.cpp. So has each
# writing function: Coder.encode, Coder.append_content and _Checkpoints in
# src/coder/encoding/encoder.cpp.
#
# No module docstring on purpose: the extension module's ``__doc__`` is None.

import io
import gzip
import json
import operator
import re
import sys
from _json import scanstring
from typing import List

from tarvo_engine import Document


class Coder:
    """Default data coder

    Using display data:
        * gzip compressed
        * record format (list of dictionary)
    """

    supported_encodes = ["gzip"]
    supported_formats = ["record"]
    default_encode = "gzip"
    default_format = "record"
    decoder = json.JSONDecoder()

    def __init__(self, doc_class, data_encode: str = None, data_format: str = None):
        if not data_encode:
            data_encode = self.default_encode
        if not data_format:
            data_format = self.default_format
        if data_encode not in self.supported_encodes:
            raise TypeError(
                "Encode " + format(data_encode) + " is not supported by "
                + format(self.__class__.__name__)
            )
        if data_format not in self.supported_formats:
            raise TypeError(
                "Format " + format(data_format) + " is not supported by "
                + format(self.__class__.__name__)
            )
        self.doc_class = doc_class
        self.data_encode = data_encode
        self.data_format = data_format
        self.write_io = None
        self.error_log = []

    def encode(self, doc_list: List[Document], file_obj) -> int:
        """Encode the list of document into bytes

        Args:
            doc_list: document list
            file_obj: file-like object to write with

        Returns:
            Encoded data size
        """
        size_counter = 0
        docs = [doc for doc in doc_list if doc]
        checkpoints = _Checkpoints(self)
        for record, doc in enumerate(docs):
            checkpoints.before(record)
            size = self.append_content(doc, file_obj)
            size_counter += size
            checkpoints.after(size)
        if self.write_io:
            self.write_io.write(b"]")
            self.write_io.close()
            size_counter += 1
        return size_counter

    def append_content(self, doc: Document, file_obj) -> int:
        """Append document to content

        Returns:
            Appended data size
        """
        doc._runtime = {}
        dumps = json.dumps
        display_data = doc.get_display_data(show_hidden=True)
        content = dumps(display_data, ensure_ascii=False)
        if self.write_io is None:
            self.write_io = gzip.GzipFile(mode="wb", fileobj=file_obj)
            self.write_io.write(("[" + content).encode())
        else:
            self.write_io.write(("," + content).encode())
        return len(content) + 1

    def parse_content(self, file_obj):
        if not file_obj:
            return
        read_io = gzip.GzipFile(fileobj=file_obj)
        for record in self.io_to_record(read_io):
            yield self._document(record)

    def _document(self, record):
        from_display = self.doc_class.from_display
        if type(record) is dict:
            return from_display(**record)
        # Anything else is read as a mapping, with the messages the
        # interpreter gives for a bad ``**`` argument.
        try:
            keys = record.keys
        except AttributeError:
            if sys.version_info < (3, 15):
                raise TypeError(
                    "%s argument after ** must be a mapping, not %s"
                    % (_function_str(from_display), _type_c_name(type(record)))
                )
            # 3.15 names the type alone, and only when there is no keys.
            if hasattr(record, "keys"):
                raise
            raise TypeError(
                "Value after ** must be a mapping, not %s" % _type_str(type(record))
            ) from None
        kwargs = {}
        for key in keys():
            if key in kwargs:
                if sys.version_info < (3, 15):
                    description = _function_str(from_display)
                else:
                    try:
                        description = _function_str(from_display)
                    except BaseException:  # 3.15 says "function" then
                        description = "function"
                raise TypeError(
                    "%s got multiple values for keyword argument '%s'" % (description, key)
                )
            kwargs[key] = record[key]
        return from_display(**kwargs)

    @classmethod
    def io_to_utf8(cls, file_obj):
        """Read block by block until it is possible to be parsed as a valid

        Args:
            file_obj: python file-like object
        """
        raw_line = b""
        while True:
            data = file_obj.read(4096)
            raw_line += data
            if not raw_line:
                break
            decoded = False
            try:
                decode_line = raw_line.decode()
                decoded = True
                yield decode_line
                raw_line = b""
            except UnicodeDecodeError as exc:
                # A piece already handed out stays in the buffer and reading
                # goes on.  A failed decode only reads on when the buffer ends
                # inside a character and the input has not ended yet; an
                # invalid byte never decodes, however much is read after it.
                if not decoded and not (exc.reason == "unexpected end of data" and data):
                    raise
        yield None

    def io_to_record(self, file_obj):
        """A very special json parser as each segment is in the form of list of dictionary
        """
        file_obj.seek(1)
        remain = ""
        eof = False
        # An input failure met while taking a text piece is held: the text
        # already buffered is read first, and the failure is raised when more
        # text is needed.
        held = None
        open_string = None
        idx = offset = err_pos = limit = cnt = 0
        while True:
            # Keep more than 64 KiB of text ahead of the scan position.
            while not eof and held is None and limit - idx <= 65536:
                line, held = _take_piece(self, file_obj)
                if held is not None:
                    break
                if not line:
                    eof = True
                else:
                    remain = remain[idx:] + line
                    idx = 0
                    err_pos = 0
                    limit = len(remain)

            # Guarded: the end test, one whitespace step or one decode attempt.
            used_up = False
            take_more = False
            try:
                if not remain or (idx < len(remain) and remain[idx] == "]"):
                    if held is None:
                        return
                    used_up = True
                elif idx < len(remain) and remain[idx] in " \n\r":
                    idx += 1
                    continue
                elif idx >= len(remain) and held is not None:
                    used_up = True
                else:
                    start = idx
                    record, offset = self.decoder.raw_decode(remain[idx:], 0)
                    idx += offset
            except json.JSONDecodeError as failure:
                remain, err_pos, take_more, open_string = self._decode_failure(
                    remain, idx, err_pos, cnt, not eof, eof, failure)
                if not take_more:
                    continue

            at_text_end = idx >= len(remain)
            if not used_up and not take_more and at_text_end and not eof:
                if remain[start:start + 1] not in ("{", "[", '"') and not _ElementEnd().feed(
                        remain[start:]):
                    # A bare value (a number or a literal) that runs up to the
                    # end of the buffered text may go on in the next piece: it
                    # is read again with more text.
                    idx = start
                    take_more = True
                elif held is None:
                    # The element ends where the buffered text ends: one more
                    # piece shows what follows it.
                    line, held = _take_piece(self, file_obj)
                    if line:
                        remain = remain[idx:] + line
                        idx = 0
                        err_pos = 0
                        limit = len(remain)
                    elif held is None:
                        eof = True

            if not used_up and not take_more:
                # Guarded: the step past the element and the wait after it.
                try:
                    if idx >= len(remain):
                        remain = ""
                        idx = 1
                    elif remain[idx] == ",":
                        idx += 1
                    elif remain[idx] == "]":
                        yield record
                        cnt += 1
                        used_up = True
                    if not used_up:
                        yield record
                        cnt += 1
                        err_pos = idx
                except json.JSONDecodeError as failure:
                    # Thrown in while the consumer held the record.
                    remain, err_pos, take_more, open_string = self._decode_failure(
                        remain, idx, err_pos, cnt, False, eof, failure)
                if not used_up and not take_more:
                    continue
                if used_up and held is None:
                    return

            if held is not None:
                raise held
            remain, idx, err_pos, limit, eof, held = _take_more_text(
                self, file_obj, remain, idx, err_pos, limit, eof, open_string)
            open_string = None

    def _decode_failure(self, remain, idx, err_pos, cnt, more_may_come, eof, failure):
        """Handles a decode failure at the scan position: returns the buffered
        text, the remembered failure position, whether more text is to be
        taken before the failure counts, and the position of the opening quote
        of a string that runs on to the end of the buffered text (or None)."""
        position = idx + failure.pos
        # More text can change a failed decode only when the failure lies
        # within the last 9 characters (the longest literal) of the buffered
        # text, or is a string that runs on to its end.
        if more_may_come:
            if len(remain) - position <= 9:
                return remain, err_pos, True, None
            if failure.msg == "Unterminated string starting at":
                if type(position) is int and 0 <= position < len(remain):
                    return remain, err_pos, True, position
                return remain, err_pos, True, None
        if err_pos != position:
            # The first sighting of a failure position only remembers it; the
            # same failure on the next attempt is repaired.
            return remain, position, False, None
        return _repair_segment(self, remain, err_pos, cnt, eof, failure) + (None,)


    def parse_range(self, file_obj, part):
        """Read one part of a stored stream

        Args:
            file_obj: seekable binary file-like object holding the stream
            part: where to read (a part planned by coder_ranges): part.open_text(file_obj)
                gives the text from a checkpoint on, holding the records from part.first on;
                the documents of records part.start to part.stop are produced
        """
        first = _record_number(part.first)
        start = first if part.start is None else _record_number(part.start)
        stop = None if part.stop is None else _record_number(part.stop)
        if start < first:
            raise ValueError(f"start ({start}) lies before the part's first record ({first})")
        if stop is not None and stop <= start:
            return
        records = iter(self.io_to_record(part.open_text(file_obj)))
        number = first
        while stop is None or number < stop:
            before = len(self.error_log) if type(self.error_log) is list else 0
            try:
                record = next(records)
            except StopIteration:
                _number_entries(self, before, first, start)
                return
            except BaseException:
                _number_entries(self, before, first, start)
                raise
            _number_entries(self, before, first, start)
            if number >= start:
                yield self._document(record)
            number += 1

    checkpoint_every = None


def _record_number(value):
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"record numbers must not be negative, not {value}")
    return value


def _number_entries(coder, before, first, start):
    """Numbers the entries appended since `before` as in the whole stream, and
    takes out those of records before `start`."""
    log = coder.error_log
    if (first == 0 and start == 0) or type(log) is not list:
        return
    i = before
    while i < len(log):
        entry = log[i]
        no = entry.get("no") if type(entry) is dict else None
        if type(no) is not int:
            i += 1
            continue
        if no + first <= start:
            del log[i]
            continue
        entry["no"] = no + first
        i += 1


class _Checkpoints:
    """encode's checkpoints: a full flush of the gzip writer where the
    writers' one rule puts them (coder_ranges' CheckpointPlacer: before the
    separator of the first record past every `checkpoint_every` characters)."""

    def __init__(self, coder):
        self.coder = coder
        self.placer = None
        every = getattr(coder, "checkpoint_every", None)
        if every is None:
            return
        if type(every) is bool or not isinstance(every, int):
            raise TypeError(f"checkpoint_every must be None or an int, not {type(every).__name__}")
        if every <= 0:
            raise ValueError(f"checkpoint_every must be positive, not {every!r}")
        if coder.write_io is not None:
            return
        from coder_ranges.index import CheckpointPlacer

        self.placer = CheckpointPlacer(every)
        coder.checkpoints = []

    def before(self, record):
        if self.placer is None or not self.placer.due(record):
            return
        self.coder.write_io.flush(3)
        self.coder.checkpoints.append((record, self.coder.write_io.tell()))

    def after(self, size):
        if self.placer is not None and isinstance(size, int):
            self.placer.wrote(size)

def _take_piece(coder, file_obj):
    """The first value of a fresh block reader, and None; or None and the input
    failure met while taking it. Every Exception but MemoryError is an input
    failure, which the record parser holds until it needs more text; anything
    else (MemoryError, an interrupt, an exit) is raised at once."""
    try:
        return next(coder.io_to_utf8(file_obj)), None
    except MemoryError:
        raise
    except Exception as exc:
        return None, exc


def _repair_segment(coder, remain, err_pos, cnt, eof, failure):
    """The segment repair at the failure position `err_pos`, seen a second
    time: returns the buffered text, the failure position and whether more text
    is to be taken before the repair can be made."""
    # Segment repair: only a member value (right after a colon) is
    # replaced, by null, up to the next double quote.
    stripped = remain[:err_pos].strip()
    if not stripped or stripped[-1] != ":":
        raise failure
    try:
        err_seg, err_offset = scanstring(remain[err_pos:], 0, True)
    except json.JSONDecodeError as exc:
        # No double quote follows: the bad value is the last one in the
        # buffered text. With more input to come, more text first; at the
        # end of the input the segment runs to the end of the text.
        if exc.msg != "Unterminated string starting at":
            raise
        if not eof:
            return remain, err_pos, True
        err_seg = remain[err_pos:]
        err_offset = len(err_seg) + 1
    err_seg_o = err_seg.rstrip(",]}{ ")
    correction = "null"
    prefix = remain[:err_pos]
    suffix = remain[err_pos + err_offset - len(err_seg) + len(err_seg_o) - 1:]
    append = coder.error_log.append
    append({
        "no": cnt + 1,
        "info_1": str(failure),
        "info_2": err_seg,
        "info_3": correction,
        "info_4": prefix + err_seg + suffix[:64],
    })
    return prefix + correction + suffix, err_pos, False


def _take_more_text(coder, file_obj, remain, idx, err_pos, limit, eof, open_string):
    """More text for the element at the scan position, after a decode attempt
    that failed in a way more text could change: returns the buffered text, the
    scan position, the remembered failure position, the refill limit, whether
    the input has ended and the input failure met (or None)."""
    held = None
    # Outside the guarded region: one piece per decode attempt that failed in
    # a way more text could change. When that attempt found a string running
    # on to the end of the buffered text and the new piece keeps it running
    # on, the next attempt would fail the same way: the next piece is taken at
    # once (the extension decodes a long string once). So, too, while an array
    # or object is valid JSON cut off by the end of the buffered text.
    string = None
    if open_string is not None and idx <= open_string < len(remain):
        string = _OpenString()
        if not string.feed(remain[open_string + 1:]):
            string = None
    valid = None
    if remain[idx:idx + 1] in ("{", "[") and idx >= 0:
        valid = _ValidPrefix()
        if valid.feed(remain[idx:]) != "needs_more":
            valid = None
    while True:
        line, held = _take_piece(coder, file_obj)
        if held is not None:
            break
        if not line:
            eof = True
            break
        kept = len(remain[idx:])
        remain = remain[idx:] + line
        idx = 0
        err_pos = 0
        limit = len(remain)
        fresh = remain[kept:]
        if string is not None and not string.feed(fresh):
            string = None
        if valid is not None and valid.feed(fresh) != "needs_more":
            valid = None
        if string is None and valid is None:
            break
    return remain, idx, err_pos, limit, eof, held


# The inside of a JSON string as the decoder reads it, and an escape that the
# end of the text cuts short.
_STRING_BODY = re.compile(r'[^"\\\x00-\x1f]*(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*)*')
_CUT_ESCAPE = re.compile(r"\\(?:u[0-9a-fA-F]{0,3})?")


class _ValidPrefix:
    """Reads an element's text as JSON, fed piece by piece: "needs_more" while
    everything so far is valid and the element goes on past the end of the
    text (the decoder then fails on it within the last few characters, or on a
    string that runs on to the end); "declined" where the decoder might fail
    otherwise (nesting deeper than 100 levels, an integer of more than 640
    digits); "complete" or "rejected" once the text is complete or invalid.
    Its twin is ValidPrefix in src/coder/decoding/element_scanners.cpp."""

    MAX_NESTING = 100
    DIGIT_LIMIT = 640
    DIGITS = "0123456789"
    SPACE = " \t\n\r"
    HEX = "0123456789abcdefABCDEF"
    STRING_RUN = re.compile(r'[^"\\\x00-\x1f]*')

    def __init__(self):
        self.state = "top"
        self.open = []
        self.answer = "needs_more"
        self.literal = ""
        self.hex_left = 0
        self.digits = 0
        self.key = False

    def feed(self, text):
        i = 0
        n = len(text)
        while i < n and self.answer == "needs_more":
            if self.state == "string":
                i = self.STRING_RUN.match(text, i).end()
                if i >= n:
                    break
            self._step(text[i])
            i += 1
        return self.answer

    def _value_done(self):
        self.state = "after_value"
        if not self.open:
            self.answer = "complete"

    def _start_value(self, c):
        if c == '"':
            self.key = False
            self.state = "string"
        elif c in "{[":
            if len(self.open) >= self.MAX_NESTING:
                self.answer = "declined"
                return
            self.open.append(c)
            self.state = "first_key" if c == "{" else "first_item"
        elif c == "-":
            self.digits = 0
            self.state = "number_sign"
        elif c == "0":
            self.state = "number_zero"
        elif c in "123456789":
            self.digits = 1
            self.state = "number_digits"
        elif c in "ntfNI":
            self.literal = {"n": "ull", "t": "rue", "f": "alse", "N": "aN", "I": "nfinity"}[c]
            self.state = "literal"
        else:
            self.answer = "rejected"

    def _after_number(self, c):
        self._value_done()
        if self.answer == "needs_more":
            self._step(c)

    def _step(self, c):
        state = self.state
        if state == "top":
            self._start_value(c)
        elif state == "value":
            if c not in self.SPACE:
                self._start_value(c)
        elif state == "first_item":
            if c in self.SPACE:
                return
            if c == "]":
                self.open.pop()
                self._value_done()
            else:
                self._start_value(c)
        elif state in ("first_key", "key"):
            if c in self.SPACE:
                return
            if c == "}" and state == "first_key":
                self.open.pop()
                self._value_done()
            elif c == '"':
                self.key = True
                self.state = "string"
            else:
                self.answer = "rejected"
        elif state == "colon":
            if c in self.SPACE:
                return
            if c == ":":
                self.state = "value"
            else:
                self.answer = "rejected"
        elif state == "after_value":
            if c in self.SPACE:
                return
            if c == ",":
                self.state = "key" if self.open[-1] == "{" else "value"
            elif (c == "}" and self.open[-1] == "{") or (c == "]" and self.open[-1] == "["):
                self.open.pop()
                self._value_done()
            else:
                self.answer = "rejected"
        elif state == "string":
            if c == '"':
                if self.key:
                    self.state = "colon"
                else:
                    self._value_done()
            elif c == "\\":
                self.state = "escape"
            elif c < " ":
                self.answer = "rejected"
        elif state == "escape":
            if c == "u":
                self.hex_left = 4
                self.state = "hex"
            elif c in '"\\/bfnrt':
                self.state = "string"
            else:
                self.answer = "rejected"
        elif state == "hex":
            if c not in self.HEX:
                self.answer = "rejected"
            else:
                self.hex_left -= 1
                if self.hex_left == 0:
                    self.state = "string"
        elif state == "number_sign":
            if c == "I":
                self.literal = "nfinity"
                self.state = "literal"
            elif c == "0":
                self.state = "number_zero"
            elif c in "123456789":
                self.digits = 1
                self.state = "number_digits"
            else:
                self.answer = "rejected"
        elif state in ("number_digits", "number_zero"):
            if state == "number_digits" and c in self.DIGITS:
                self.digits += 1
                if self.digits > self.DIGIT_LIMIT:
                    self.answer = "declined"
            elif c == ".":
                self.state = "number_point"
            elif c in "eE":
                self.state = "number_e"
            else:
                self._after_number(c)
        elif state == "number_point":
            # "1." goes on only as a fraction; anything else ends the number
            # before the point, which then fails.
            if c in self.DIGITS:
                self.state = "number_fraction"
            else:
                self.answer = "rejected"
        elif state == "number_fraction":
            if c in self.DIGITS:
                return
            if c in "eE":
                self.state = "number_e"
            else:
                self._after_number(c)
        elif state in ("number_e", "number_e_sign"):
            if state == "number_e" and c in "+-":
                self.state = "number_e_sign"
            elif c in self.DIGITS:
                self.state = "number_exponent"
            else:
                self.answer = "rejected"
        elif state == "number_exponent":
            if c not in self.DIGITS:
                self._after_number(c)
        else:  # a literal
            if c != self.literal[0]:
                self.answer = "rejected"
            else:
                self.literal = self.literal[1:]
                if not self.literal:
                    self._value_done()


class _OpenString:
    """Follows the inside of a JSON string, from just past its opening quote,
    through text fed piece by piece: whether the decoder would still read it as
    a string that runs on to the end of the text (no closing quote, no control
    character, no bad escape so far)."""

    def __init__(self):
        self.carry = ""
        self.open = True

    def feed(self, text):
        if self.open:
            text = self.carry + text
            rest = text[_STRING_BODY.match(text).end():]
            self.open = not rest or _CUT_ESCAPE.fullmatch(rest) is not None
            self.carry = rest
        return self.open


def _keep_indentation(doc, indent):
    """A docstring as written in the source, from the compiler's dedented copy:
    3.13 strips the common indentation of the lines after the first (and blanks
    the whitespace-only ones) when any of them has text; the coder's own texts
    stay as written on every version."""
    lines = doc.split("\n")
    if not any(line.strip() for line in lines[1:]):
        return doc
    last = len(lines) - 1
    return "\n".join(
        [lines[0]] + [indent + line if line or i == last else line for i, line in enumerate(lines[1:], 1)]
    )


if sys.version_info >= (3, 13):
    Coder.__doc__ = _keep_indentation(Coder.__doc__, " " * 4)
    for _name in ("encode", "append_content", "io_to_utf8", "io_to_record"):
        _entry = vars(Coder)[_name]
        _function = getattr(_entry, "__func__", _entry)
        _function.__doc__ = _keep_indentation(_function.__doc__, " " * 8)
        _entry.__doc__ = _function.__doc__
    del _name, _entry, _function


def _function_str(func):
    """Describe a callable the way the interpreter's call errors do."""
    try:
        qualname = func.__qualname__
    except AttributeError:
        return str(func)
    try:
        module = func.__module__
    except AttributeError:
        module = None
    if module is not None and module != "builtins":
        return str(module) + "." + str(qualname) + "()"
    return str(qualname) + "()"


def _type_c_name(cls):
    """A class's name as its C structure has it (``tp_name``): a class of a C
    module is named with its module, as ``types.SimpleNamespace``."""
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # a heap type
        return cls.__name__
    return cls.__module__ + "." + cls.__name__


def _type_str(cls):
    """A class's fully qualified name, as the interpreter's messages give it."""
    module = getattr(cls, "__module__", None)
    if isinstance(module, str) and module not in ("builtins", "__main__"):
        return module + "." + cls.__qualname__
    return cls.__qualname__


class _ElementEnd:
    """Tells, fed an element's text piece by piece, whether its end has come.

    The state carries over between feeds, so earlier text is never scanned
    again.  A closing bracket that does not match the innermost open one also
    counts as the end: the decoder fails there anyway.
    """

    SCALAR_CHARS = frozenset(
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-."
    )
    CLOSING = {"}": "{", "]": "["}

    def __init__(self):
        self.kind = None  # "nested", "string" or "scalar", once the first character is seen
        self.open = []
        self.in_string = False
        self.escaped = False
        self.found = False

    def feed(self, text):
        if self.found:
            return True
        start = 0
        if self.kind is None:
            if not text:
                return False
            first = text[0]
            if first in "{[":
                self.kind = "nested"
                self.open.append(first)
                start = 1
            elif first == '"':
                self.kind = "string"
                self.in_string = True
                start = 1
            else:
                self.kind = "scalar"
        for i in range(start, len(text)):
            ch = text[i]
            if self.in_string:
                if self.escaped:
                    self.escaped = False
                elif ch == "\\":
                    self.escaped = True
                elif ch == '"':
                    self.in_string = False
                    if self.kind == "string":
                        self.found = True
            elif self.kind == "scalar":
                if ch not in self.SCALAR_CHARS:
                    self.found = True
            elif ch == '"':
                self.in_string = True
            elif ch in "{[":
                self.open.append(ch)
            elif ch in "}]":
                if self.open[-1] == self.CLOSING[ch]:
                    self.open.pop()
                    if not self.open:
                        self.found = True
                else:
                    self.found = True
            if self.found:
                return True
        return False
