"""Parts of streams on servers: each part fetches its ranges (no read-ahead),
planning reads each sidecar once, and a stream replaced after planning is
refused by name. Against an HTTP server with range requests and an S3 server
(moto's, through s3fs), both started here on 127.0.0.1; skipped where fsspec's
HTTP filesystem (aiohttp) or s3fs and moto are not installed."""

import hashlib
import http.server
import io
import json
import random
import re
import threading

import pytest

import coder_ranges as cr
from streams import random_record_texts
from tool_streams import checkpointed


def _stream(n=4000, every=8000, seed=4):
    texts = random_record_texts(random.Random(seed), n)
    data, checkpoints = checkpointed(texts, every)
    return data, cr.build_index(io.BytesIO(data), checkpoints), [json.loads(t) for t in texts]


class _RangeServer(http.server.ThreadingHTTPServer):
    """Serves `files` (name -> bytes) with HEAD, GET and single byte ranges, an
    ETag of the content, and counts the bytes of each response body per name."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _RangeHandler)
        self.files = {}
        self.sent = {}
        self.gets = {}
        self.lock = threading.Lock()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _head(self, status, data, length):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"' + hashlib.md5(data).hexdigest() + '"')
        self.send_header("Content-Type", "application/octet-stream")

    def do_HEAD(self):
        data = self.server.files.get(self.path.lstrip("/"))
        if data is None:
            self.send_error(404)
            return
        self._head(200, data, len(data))
        self.end_headers()

    def do_GET(self):
        name = self.path.lstrip("/")
        data = self.server.files.get(name)
        if data is None:
            self.send_error(404)
            return
        wanted = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if wanted:
            first, last = wanted.groups()
            if first == "":
                first, last = max(0, len(data) - int(last)), len(data) - 1
            first, last = int(first), min(int(last) if last else len(data) - 1, len(data) - 1)
            body = data[first:last + 1]
            self._head(206, data, len(body))
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        else:
            body = data
            self._head(200, data, len(body))
        self.end_headers()
        self.wfile.write(body)
        with self.server.lock:
            self.server.sent[name] = self.server.sent.get(name, 0) + len(body)
            self.server.gets[name] = self.server.gets.get(name, 0) + 1


@pytest.fixture
def http_server():
    pytest.importorskip("aiohttp")
    pytest.importorskip("fsspec.implementations.http")
    server = _RangeServer()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def _compressed(part):
    first, last = part.ranges
    return part.index.range_end(last - 1)[0] - part.index.checkpoints[first].offset


def _check_parts_fetch_their_ranges(parts, records, fetched):
    got = []
    for part in parts:
        before = fetched()
        documents, log = cr.read_part(part, cr.DisplayData, on_damage="log")
        assert log == []
        got += documents
        assert fetched() - before <= 1.3 * _compressed(part) + 64 * 1024, part.describe()
    assert got == records


def test_parts_over_http_fetch_their_ranges(http_server):
    data, index, records = _stream()
    http_server.files.update({"s.gz": data, "s.gz.idx": index.to_bytes()})
    url = f"{http_server.url}/s.gz"
    parts = cr.plan(url)
    assert len(parts) == len(index.checkpoints) > 8
    assert http_server.gets["s.gz.idx"] == 1  # the sidecar read once
    assert http_server.sent.get("s.gz", 0) < 64 * 1024  # planning reads no range
    _check_parts_fetch_their_ranges(parts, records, lambda: http_server.sent["s.gz"])
    # the stream replaced after planning: refused by name, not read
    other, _, _ = _stream(seed=5)
    http_server.files["s.gz"] = other
    with pytest.raises(cr.PartFailed, match=re.escape(url) + ".*changed after it was planned"):
        cr.read_part(parts[1], cr.DisplayData)
    documents, log = cr.read_part(parts[1], cr.DisplayData, on_damage="log")
    assert documents == [] and "IndexMismatch" in log[0]["error"]


@pytest.fixture
def s3(monkeypatch):
    s3fs = pytest.importorskip("s3fs")
    pytest.importorskip("moto")
    from moto.server import ThreadedMotoServer

    for name, value in (("AWS_ACCESS_KEY_ID", "testing"), ("AWS_SECRET_ACCESS_KEY", "testing"),
                        ("AWS_DEFAULT_REGION", "us-east-1")):
        monkeypatch.setenv(name, value)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    options = {"client_kwargs": {"endpoint_url": f"http://{host}:{port}"}, "use_listings_cache": False}
    s3fs.S3FileSystem.clear_instance_cache()
    fs = s3fs.S3FileSystem(**options)
    fs.mkdir("streams")
    fetched = [0]
    fetch = s3fs.core.S3File._fetch_range

    def counted(self, start, end):
        block = fetch(self, start, end)
        if not self.path.endswith(".idx"):
            fetched[0] += len(block)
        return block

    monkeypatch.setattr(s3fs.core.S3File, "_fetch_range", counted)
    yield fs, options, fetched
    s3fs.S3FileSystem.clear_instance_cache()
    server.stop()


def test_parts_on_s3_fetch_their_ranges(s3):
    fs, options, fetched = s3
    data, index, records = _stream()
    fs.pipe("streams/s.gz", data)
    fs.pipe("streams/s.gz.idx", index.to_bytes())
    parts = cr.plan("s3://streams/*.gz", storage_options=options)
    assert len(parts) == len(index.checkpoints) > 8 and parts[0].pin
    assert fetched[0] < 64 * 1024  # planning: the header and the trailer
    _check_parts_fetch_their_ranges(parts, records, lambda: fetched[0])
    other, _, _ = _stream(seed=6)
    fs.pipe("streams/s.gz", other)
    with pytest.raises(cr.IndexMismatch, match="s3://streams/s.gz: the stream changed"):
        with parts[2].open():
            pass
