"""The X server of the end-to-end player runs, as a ctest fixture.

  xvfb_fixture.py start STATE   starts Xvfb on a free display (-displayfd),
                                1920x1080x24, and writes "DISPLAY PID" to STATE
  xvfb_fixture.py stop STATE    stops that Xvfb by its pid and removes STATE

The server outlives the setup test: it runs in a session of its own with its
output sent to a log file beside STATE, so ctest, which reads the test's
output to its end, does not wait for it.
"""
import os
import signal
import subprocess
import sys
import time


def start(state):
    os.makedirs(os.path.dirname(os.path.abspath(state)), exist_ok=True)
    stop(state, quiet=True)
    read_end, write_end = os.pipe()
    log = open(state + ".log", "wb")
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,), start_new_session=True)
    os.close(write_end)
    # -displayfd writes the display number and a line feed once the server
    # accepts connections; a server that dies first closes the pipe.
    text = b""
    deadline = time.monotonic() + 30
    os.set_blocking(read_end, False)
    while not text.endswith(b"\n") and time.monotonic() < deadline:
        try:
            chunk = os.read(read_end, 16)
        except BlockingIOError:
            if server.poll() is not None:
                break
            time.sleep(0.02)
            continue
        if not chunk:
            break
        text += chunk
    os.close(read_end)
    if not text.strip().isdigit():
        if server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        sys.exit("Xvfb did not announce a display (see %s.log)" % state)
    with open(state, "w") as f:
        f.write(":%s %d\n" % (text.strip().decode(), server.pid))
    print("Xvfb :%s pid %d" % (text.strip().decode(), server.pid))


def is_xvfb(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]) == b"Xvfb"
    except OSError:
        return False


def stop(state, quiet=False):
    try:
        with open(state) as f:
            display, pid = f.read().split()
        pid = int(pid)
    except (OSError, ValueError):
        if not quiet:
            print("no Xvfb recorded in %s" % state)
        return
    # A pid recorded by an earlier run may belong to another process by now.
    if is_xvfb(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while is_xvfb(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if is_xvfb(pid):
            os.kill(pid, signal.SIGKILL)
    os.remove(state)
    if not quiet:
        print("Xvfb %s (pid %d) stopped" % (display, pid))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: xvfb_fixture.py start|stop STATE")
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
