"""Request framing on the running mirvakd's HTTP listener, over raw sockets:
a request whose body length two hops could read differently (a
Transfer-Encoding that does not end in chunked, or one beside a
Content-Length, or two different lengths) is answered 400 and the
connection closed, so the bytes after it are never served as a request of
their own; a plain chunked request, one giving the same length twice, and a
pipelined one after each are all answered."""

import socket

import pytest


@pytest.fixture
def daemon(mirvakd):
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    yield d
    assert d.stop() == 0


def exchange(d, data):
    """Sends the bytes and reads until the daemon closes the connection."""
    host, port = d.addr("jmap_addr").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(data)
        got = b""
        while True:
            received = s.recv(65536)
            if not received:
                return got
            got += received


SMUGGLED = b"GET /.well-known/jmap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize(
    "framing, statuses",
    [
        (b"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", [b"400"]),
        (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", [b"400"]),
        (b"Transfer-Encoding: chunked, gzip\r\n", [b"400"]),
        (b"Transfer-Encoding: gzip\r\n", [b"400"]),
        (b"Transfer-Encoding: chunked\r\n", None),
        (b"Content-Length: 5\r\nContent-Length: 4\r\n", [b"400"]),
        (b"Content-Length: 05\r\nContent-Length: 5\r\n", None),
    ],
    ids=["te-and-length", "length-and-te", "chunked-not-last", "no-chunked", "chunked", "two-lengths",
         "one-length-twice"],
)
def test_ambiguous_body_length_is_refused(daemon, framing, statuses):
    head = b"POST /jmap/api/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + framing + b"\r\n"
    got = exchange(daemon, head + b"0\r\n\r\n" + SMUGGLED)
    answered = [line.split(b" ")[1] for line in got.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]
    if statuses is not None:
        assert answered == statuses, got
    else:
        # Both requests were read and answered, the second one as itself.
        assert len(answered) == 2 and answered[0] != b"400", got
