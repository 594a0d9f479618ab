#!/usr/bin/python3
"""Pipelines five requests on one connection to the loopback server and
parses the answers in order with http.client; prints "status body-length"
per answer, then "closed" when the server closed after the last one (it asked
for that). Fails when an answer's body differs from the file's bytes."""
import http.client
import socket
import sys

port, path = int(sys.argv[1]), sys.argv[2]
data = open(path, 'rb').read()
requests = [
    b'GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=100-199\r\n\r\n',
    b'HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n',
    b'POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n',
    b'GET /a HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\n\r\n',
    b'GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
]
expected = [data[100:200], b'', b'', data[1000:], data]
sock = socket.create_connection(('127.0.0.1', port), timeout=10)
sock.sendall(b''.join(requests))
stream = sock.makefile('rb')


class Kept:
    """The one buffered stream, which a finished response may not close:
    bytes read ahead for one answer are there for the next."""

    def __getattr__(self, name):
        return getattr(stream, name)

    def close(self):
        pass


class Shared:
    def makefile(self, *args, **kwargs):
        return Kept()


for number, request in enumerate(requests):
    response = http.client.HTTPResponse(Shared(), method=request.split(b' ')[0].decode())
    response.begin()
    body = response.read()
    if body != expected[number]:
        print('answer', number, 'has other bytes')
        sys.exit(1)
    print(response.status, len(body))
print('closed' if stream.read(1) == b'' else 'open')
