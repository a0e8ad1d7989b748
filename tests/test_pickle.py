"""Instances pickle with the default object pickling: the class is found by
its module and name, the state is the instance dictionary."""

import copy
import io
import pickle
import pickletools
import re

import pytest

import coder
import model_coder
from tarvo_engine import Document


class ReadingCoder(coder.Coder):
    """A subclass of this module: pickled by reference like the class itself."""


class OtherDocument(Document):
    pass


def state(instance):
    return type(instance), vars(instance)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("coder_class", [coder.Coder, ReadingCoder])
def test_new_instance_round_trips(coder_class, protocol):
    original = coder_class(Document)
    copied = pickle.loads(pickle.dumps(original, protocol))
    assert copied is not original
    assert type(copied) is coder_class
    assert vars(copied) == {
        "doc_class": Document,
        "data_encode": "gzip",
        "data_format": "record",
        "write_io": None,
        "error_log": [],
    }
    assert list(vars(copied)) == list(vars(original))
    assert copied.error_log is not original.error_log
    assert copied.decoder is coder.Coder.decoder


def test_error_log_and_rebound_fields_travel_with_the_instance():
    original = coder.Coder(Document)
    stored = io.BytesIO()
    coder.Coder(Document).encode([Document(a=1)], stored)
    raw = b'[{"a": bad, "b": 1}]'
    assert list(original.io_to_record(io.BytesIO(raw))) == [{"a": None, "b": 1}]
    original.doc_class = OtherDocument
    copied = pickle.loads(pickle.dumps(original))
    assert state(copied) == state(original)
    assert copied.error_log[0]["info_2"] == "bad, "
    # the copy reads like the original
    assert list(copied.parse_content(io.BytesIO(stored.getvalue()))) == [OtherDocument(a=1)]


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_instances_with_the_same_state(duplicate):
    original = coder.Coder(Document)
    copied = duplicate(original)
    assert state(copied) == state(original)
    assert (copied.error_log is original.error_log) == (duplicate is copy.copy)


def test_instance_holding_a_writer_refuses_like_the_reference():
    # The gzip writer is not picklable: the same refusal as for the reference class.
    def refusal(coder_class):
        instance = coder_class(Document)
        instance.append_content(Document(a=1), io.BytesIO())
        with pytest.raises(TypeError) as info:
            pickle.dumps(instance)
        instance.write_io.close()  # not left to the collector, which may close the file first
        return str(info.value)

    assert refusal(coder.Coder) == refusal(model_coder.Coder)


# The methods pickle, copy and deep-copy by reference, found again by their
# qualified name in their module, as the functions of the Python model do.

METHOD_NAMES = ["__init__", "encode", "append_content", "parse_content", "io_to_utf8", "io_to_record",
                "parse_range"]


def plain_function(cls, name):
    entry = vars(cls)[name]
    return entry.__func__ if isinstance(entry, classmethod) else entry


METHOD_OBJECTS = [
    pytest.param(lambda cls, name: plain_function(cls, name), id="function"),
    pytest.param(lambda cls, name: getattr(cls, name), id="through-the-class"),
]


def pickled(obj, protocol):
    """The opcodes and arguments of obj's pickle (frame sizes left out), or the
    refusal, with the model's module name and any address left out."""
    try:
        data = pickle.dumps(obj, protocol)
    except Exception as exc:
        return type(exc), re.sub(r" at 0x[0-9a-f]+", "", str(exc)).replace("model_coder", "coder")
    return [(op.name, arg.replace("model_coder", "coder") if isinstance(arg, str) else arg)
            for op, arg, _ in pickletools.genops(data) if op.name != "FRAME"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("get", METHOD_OBJECTS)
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_pickle_like_python_functions(name, get, protocol):
    method, model_method = get(coder.Coder, name), get(model_coder.Coder, name)
    assert pickled(method, protocol) == pickled(model_method, protocol)
    try:
        restored = pickle.loads(pickle.dumps(method, protocol))
    except pickle.PicklingError:
        return
    model_restored = pickle.loads(pickle.dumps(model_method, protocol))
    assert restored == method
    assert (restored is method) == (model_restored is model_method)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
@pytest.mark.parametrize("get", METHOD_OBJECTS)
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_copy_like_python_functions(name, get, duplicate):
    method, model_method = get(coder.Coder, name), get(model_coder.Coder, name)
    copied, model_copied = duplicate(method), duplicate(model_method)
    assert copied == method
    assert (copied is method) == (model_copied is model_method)
    assert type(copied) is type(method)
