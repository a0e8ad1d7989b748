"""Instances pickle with the default object pickling: the class is found by
its module and name, the state is the instance dictionary."""

import copy
import io
import pickle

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
