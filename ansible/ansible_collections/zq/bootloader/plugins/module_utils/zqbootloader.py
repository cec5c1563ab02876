# -*- coding: utf-8 -*-
# Running the zqbootloader console command for a module: its JSON Lines events, the end of a run
# that takes too long, and the password kept off the command line.
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import signal
import subprocess
import threading
import time

# How long a tool that was asked to stop (SIGTERM: it cancels the session and releases its port)
# may take before it is killed.
STOP_GRACE_S = 10


class ToolRun(object):
    """What one run of the tool left: exit code, events, the result event and its resources."""

    def __init__(self):
        self.rc = None
        self.events = []
        self.unparsed = []
        self.stderr = ""
        self.timed_out = False
        self.elapsed_s = 0.0
        self.max_rss_kib = None

    def first(self, kind):
        for e in self.events:
            if e.get("event") == kind:
                return e
        return None

    @property
    def result(self):
        found = None
        for e in self.events:
            if e.get("event") == "result":
                found = e
        return found

    def of_kind(self, kind):
        return [e for e in self.events if e.get("event") == kind]

    def last_text(self):
        """The most telling text when there is no result event."""
        for e in reversed(self.events):
            if e.get("event") == "message" and e.get("text"):
                return e["text"]
        for text in (self.stderr.strip(), "\n".join(self.unparsed).strip()):
            if text:
                return text.splitlines()[-1]
        return ""


def _drain(stream, sink):
    for raw in iter(stream.readline, b""):
        sink.append(raw)
    stream.close()


def run_tool(argv, env_update=None, stdin_text=None, timeout=None):
    """Runs the tool to its end (or until `timeout` seconds have passed: then it is asked to
    stop, and killed after STOP_GRACE_S). stdout is read as JSON Lines."""
    env = dict(os.environ)
    env.update(env_update or {})
    run = ToolRun()
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, close_fds=True)
    out, err = [], []
    readers = [threading.Thread(target=_drain, args=(proc.stdout, out)),
               threading.Thread(target=_drain, args=(proc.stderr, err))]
    for t in readers:
        t.daemon = True
        t.start()
    if stdin_text is not None:
        try:
            proc.stdin.write((stdin_text + "\n").encode("utf-8"))
            proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass
    deadline = None if timeout is None or timeout <= 0 else started + timeout
    stop_sent_at = None
    status = None
    rusage = None
    peak_kib = None
    while status is None:
        pid, st, ru = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            status, rusage = st, ru
            break
        peak_kib = max(peak_kib or 0, _high_water_kib(proc.pid) or 0) or None
        now = time.monotonic()
        if deadline is not None and now > deadline and stop_sent_at is None:
            run.timed_out = True
            stop_sent_at = now
            _signal(proc.pid, signal.SIGTERM)
        elif stop_sent_at is not None and now > stop_sent_at + STOP_GRACE_S:
            _signal(proc.pid, signal.SIGKILL)
            stop_sent_at = float("inf")
        time.sleep(0.02)
    # Reaped here, with its resource use; the Popen object must not wait for it again.
    proc.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") \
        else (os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status))
    for t in readers:
        t.join(5)
    run.rc = proc.returncode
    run.elapsed_s = round(time.monotonic() - started, 3)
    # The tool's own high-water mark, read while it ran. The kernel's figure for the child also
    # counts the copy of this (larger) Python process that it was forked from, so it serves only
    # where /proc cannot be read.
    run.max_rss_kib = peak_kib or (int(rusage.ru_maxrss) if rusage is not None else None)
    run.stderr = b"".join(err).decode("utf-8", "replace")
    for raw in out:
        line = raw.decode("utf-8", "replace").strip()
        if not line:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            run.unparsed.append(line)
            continue
        if isinstance(event, dict):
            run.events.append(event)
        else:
            run.unparsed.append(line)
    return run


def _high_water_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def _signal(pid, sig):
    # The tool stays in the task's process group, so that an interrupted ansible-playbook
    # (Ctrl-C) cancels it as well.
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def tool_path(module, executable):
    if executable:
        if not os.access(executable, os.X_OK):
            module.fail_json(msg="zqbootloader not found or not executable: %s" % executable)
        return executable
    return module.get_bin_path("zqbootloader", required=True)


_password_modes = {}


def password_mode(executable):
    """How this build of the tool takes a password off the command line: "env" (ZQ_PASSWORD),
    "stdin" (-p - and one line on standard input) or, for a build that knows neither, "argv"."""
    if executable in _password_modes:
        return _password_modes[executable]
    mode = "argv"
    try:
        text = subprocess.run([executable, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30, check=False).stdout.decode("utf-8", "replace")
    except (OSError, subprocess.SubprocessError):
        text = ""
    if "ZQ_PASSWORD" in text:
        mode = "env"
    elif "-p -" in text:
        mode = "stdin"
    _password_modes[executable] = mode
    return mode


def settings_environment(device_settings):
    return {"ZQBOOTLOADER_DEVICES": device_settings} if device_settings else {}
