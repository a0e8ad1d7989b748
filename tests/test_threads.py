"""Many threads in the module at once. Without the interpreter lock (a
free-threaded build) they really run side by side; with it they take turns at
every switch the interpreter makes. Either way: no crash, every record read is
what was written, a shared generator is resumed by one thread at a time, and
objects changed while others use them stay whole."""

import gzip
import io
import json
import threading
import types

import coder
from coder import Coder
from streams import Display, run_threads
from tarvo_engine import Document

THREADS = 4
ROUNDS = 20


def records(seed, n=300):
    return [{"seed": seed, "i": i, "f": i / 7, "s": "é" * (i % 5), "l": [i, [i, None]], "b": i % 2 == 0}
            for i in range(n)]


def encoded(recs):
    """The stored stream the coder writes of ``recs``, each a Display."""
    data = io.BytesIO()
    Coder(Display).encode([Display(r) for r in recs], data)
    return data.getvalue()


def test_threads_decode_their_own_streams():
    streams = {seed: encoded(records(seed)) for seed in range(THREADS)}

    def reader(seed):
        def run():
            for _ in range(ROUNDS // 2):
                got = [d.get_display_data(show_hidden=True)
                       for d in Coder(Document).parse_content(io.BytesIO(streams[seed]))]
                assert got == records(seed)
        return run

    run_threads(*(reader(seed) for seed in streams), together=True)


def test_threads_encode_their_own_streams():
    def writer(seed):
        def run():
            want = records(seed)
            for _ in range(ROUNDS // 2):
                data = encoded(want)
                assert json.loads(gzip.decompress(data)) == want
        return run

    run_threads(*(writer(seed) for seed in range(THREADS)), together=True)


def test_a_shared_generator_runs_on_one_thread_at_a_time():
    # Many short generators: the moment one ends, while other threads keep
    # asking, is where a second resume would come in.
    want = records(0, 200)
    for _ in range(40):
        gen = Coder(Document).io_to_record(io.BytesIO(json.dumps(want).encode()))
        taken = [[] for _ in range(THREADS)]
        refused = []

        def take(mine):
            def run():
                while True:
                    try:
                        mine.append(next(gen))
                    except StopIteration:
                        return
                    except ValueError as exc:
                        assert str(exc) == "generator already executing"
                        refused.append(exc)
            return run

        run_threads(*(take(mine) for mine in taken), together=True)
        got = sorted((r for mine in taken for r in mine), key=lambda r: r["i"])
        assert got == want  # every record once, none lost


def test_defaults_replaced_while_others_call():
    init = Coder.__init__
    saved = init.__defaults__
    stop = threading.Event()

    def replace():
        try:
            for _ in range(2000):
                init.__defaults__ = (None, None)
                init.__defaults__ = tuple([None, None])
        finally:
            init.__defaults__ = saved
            stop.set()

    def call():
        while not stop.is_set():
            c = Coder(Document)
            assert (c.data_encode, c.data_format) == ("gzip", "record")
            assert init.__defaults__ in ((None, None), saved)

    try:
        run_threads(replace, call, call, call, together=True)
    finally:
        init.__defaults__ = saved


def test_json_and_decoder_rebound_while_others_read_and_write():
    saved_json, saved_decoder = coder.json, Coder.decoder
    stream = encoded(records(1))
    stop = threading.Event()

    def rebind():
        try:
            for i in range(400):
                coder.json = types.SimpleNamespace(dumps=json.dumps, JSONDecodeError=json.JSONDecodeError)
                Coder.decoder = json.JSONDecoder()
                coder.json = saved_json
                Coder.decoder = saved_decoder
        finally:
            coder.json, Coder.decoder = saved_json, saved_decoder
            stop.set()

    def read():
        while not stop.is_set():
            got = [d.get_display_data(show_hidden=True)
                   for d in Coder(Document).parse_content(io.BytesIO(stream))]
            assert got == records(1)

    def write():
        while not stop.is_set():
            assert json.loads(gzip.decompress(encoded(records(2, 50)))) == records(2, 50)

    try:
        run_threads(rebind, read, read, write, together=True)
    finally:
        coder.json, Coder.decoder = saved_json, saved_decoder


def test_one_instance_written_by_two_threads_keeps_records_whole():
    # Sharing an instance's writer between threads is the caller's race, but
    # nothing breaks and every record reaches the writer whole, in one write.
    instance = Coder(Display)
    pieces = []
    instance.write_io = types.SimpleNamespace(write=pieces.append)
    rec = records(3, 200)

    def write():
        for r in rec:
            instance.append_content(Display(r), None)

    run_threads(write, write, together=True)
    assert len(pieces) == 2 * len(rec)
    for piece in pieces:
        assert piece[:1] == b","
        assert json.loads(piece[1:]) in rec


def test_display_data_changed_by_another_thread_while_written():
    # Display data that another thread changes while it is written is the
    # caller's race, but the native record writer reads each container under
    # its lock: every record still reaches the stream whole, as valid JSON
    # holding one of the states the data went through. One writing thread: with
    # two, one may meet the other's check of the shortcut and take the
    # interpreter's own encoder, which is not safe against such a change on a
    # free-threaded build (json.dumps itself crashes there).
    shared = {"k%d" % i: [i, {"n": i}] for i in range(50)}
    items = shared["k1"]
    done = threading.Event()

    def change():
        n = 0
        while not done.is_set():
            n += 1
            shared["extra%d" % (n % 7)] = [n] * (n % 5)
            shared.pop("extra%d" % ((n + 3) % 7), None)
            items.append({"n": n})
            if len(items) > 20:
                del items[2:]

    def write():
        try:
            for _ in range(ROUNDS * 5):
                data = encoded([shared] * 20)
                for rec in json.loads(gzip.decompress(data)):
                    assert rec["k0"] == [0, {"n": 0}] and rec["k1"][:2] == [1, {"n": 1}]
        finally:
            done.set()

    run_threads(change, write, together=True)
