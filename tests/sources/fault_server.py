"""A scripted HTTP range server on 127.0.0.1 for the HTTP source's suites.

usage: fault_server.py SCENARIO SIZE LOG

Serves one resource of SIZE bytes (byte i is (i * 131 + (i >> 8)) & 0xFF)
at any path, prints its port on stdout, writes one line per request to LOG
("METHOD RANGE IF-MATCH STATUS NOTE", the note ending in "extra" when the
request carried X-Velio-Test, then "auth" when it carried credentials) and exits by itself after 60 s.

Scenarios:
  ok          206 answers with the strong tag "v1"
  weak        as ok, with the weak tag W/"v1"
  longtag     as ok, with a strong tag of 200 characters
  probe200    every answer is 200 with the whole resource
  cr=VALUE    the probe's Content-Range is VALUE, as given
  status=N    every answer is status N with an empty body
  503         the probe is answered; every later request gets 503
  cut         the first request after the probe sends half its body and
              drops the connection; later ones are answered in full
  slow        as ok, every answer after the probe waits 300 ms first; the
              note is how many requests were being answered at once
  mute        the probe is never answered (the request waits 30 s, then the
              connection closes)
  retag=N     as ok until request N; from it on the resource has changed:
              the tag is "v2", every byte is inverted, and If-Match is
              ignored
  cutretag    as cut, and the resumed answers (from request 3 on) come
              from the changed resource of retag
  redated     no tag; the probe's Last-Modified is one date, every later
              answer's another, and If-Unmodified-Since is ignored (the
              note is its value)
"""
import http.server
import os
import sys
import threading
import time

SCENARIO, SIZE, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LOCK = threading.Lock()
STATE = {"requests": 0, "active": 0}


def content(first, last, changed=False):
    flip = 0xFF if changed else 0
    return bytes((((i * 131) + (i >> 8)) & 0xFF) ^ flip for i in range(first, last + 1))


def changed(number):
    if SCENARIO.startswith("retag="):
        return number >= int(SCENARIO[6:])
    return SCENARIO == "cutretag" and number >= 3


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status, note=""):
        if self.headers.get("X-Velio-Test"):
            note += " extra"
        if self.headers.get("Authorization"):
            note += " auth"
        with LOCK, open(LOG, "a") as log:
            log.write("%s %s %s %d %s\n" % (self.command, self.headers.get("Range", "-"),
                                            self.headers.get("If-Match", "-"), status, note))

    def tag(self, number):
        if changed(number):
            return '"v2"'
        if SCENARIO == "weak":
            return 'W/"v1"'
        if SCENARIO == "longtag":
            return '"' + "a" * 200 + '"'
        return '"v1"'

    def do_GET(self):
        with LOCK:
            STATE["requests"] += 1
            STATE["active"] += 1
            number = STATE["requests"]
        try:
            self.answer(number)
        finally:
            with LOCK:
                STATE["active"] -= 1

    def answer(self, number):
        at_once = ""
        if SCENARIO == "mute":
            self.record(0, "mute")
            time.sleep(30)
            self.close_connection = True
            return
        if SCENARIO == "slow" and number > 1:
            time.sleep(0.3)
            with LOCK:
                at_once = str(STATE["active"])
        if SCENARIO == "probe200":
            body = content(0, SIZE - 1)
            self.record(200)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if SCENARIO.startswith("status="):
            status = int(SCENARIO[7:])
            self.record(status)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if SCENARIO == "503" and number > 1:
            self.record(503)
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        spec = self.headers.get("Range", "")
        if not spec.startswith("bytes="):
            self.record(416)
            self.send_response(416)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last = (int(x) for x in spec[6:].split("-"))
        last = min(last, SIZE - 1)
        body = content(first, last, changed(number))
        cut = SCENARIO in ("cut", "cutretag") and number == 2
        if SCENARIO == "redated":
            at_once = self.headers.get("If-Unmodified-Since", "-")
        # The line is written before the answer leaves, so a client that has
        # its answer always finds the line.
        self.record(206, "cut %d" % (len(body) // 2) if cut else at_once)
        self.send_response(206)
        if SCENARIO.startswith("cr="):
            self.send_header("Content-Range", SCENARIO[3:])
        else:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, SIZE))
        if SCENARIO == "redated":
            self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:0%d GMT" % (0 if number == 1 else 1))
        else:
            self.send_header("ETag", self.tag(number))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Timer(60.0, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
