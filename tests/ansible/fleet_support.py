"""Shared parts of the fleet tests: simulated fleets from a host table, runs of the rollout
playbook with ansible-playbook, and what the recap and the summary say."""

import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("ZQ_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

import fleet_sim  # noqa: E402

ZQSIM = os.environ.get("ZQSIM_EXE") or fleet_sim.default_programs()[0]
ZQBOOTLOADER = os.environ.get("ZQBOOTLOADER_EXE") or fleet_sim.default_programs()[1]
PLAYBOOK = os.path.join(SOURCE, "ansible", "example", "rollout.yml")
COLLECTIONS = os.path.join(SOURCE, "ansible")
# Long enough for any device of these fleets (a few seconds each), also in a sanitizer build on
# a busy machine; a silent device is given a short timeout of its own.
DEVICE_TIMEOUT = 300
SILENT_TIMEOUT = 10

_networks = itertools.count()


def network():
    """A loopback prefix 127.A.B. of this test process's own."""
    n = next(_networks)
    return "127.%d.%d." % (220 + os.getpid() % 30, 1 + (os.getpid() // 30 * 7 + n) % 250)


def write_inventory(path, hosts):
    """hosts: (name, variables) in rollout order; all in zq_devices, run on this machine."""
    data = {"all": {"children": {"zq_devices": {
        "vars": {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                 "zq_timeout": DEVICE_TIMEOUT},
        "hosts": dict((name, v) for name, v in hosts)}}}}
    with open(path, "w") as f:
        json.dump(data, f, indent=1)  # JSON is YAML
    return path


class PlaybookRun(object):
    def __init__(self, rc, output, summary):
        self.rc = rc
        self.output = output
        self.summary = summary
        self.recap = parse_recap(output)

    def outcomes(self):
        return dict((d["host"], d["outcome"]) for d in self.summary.get("devices", []))

    def failed_hosts(self):
        return set(h for h, c in self.recap.items() if c["failed"] or c["unreachable"])

    def changed_hosts(self):
        return set(h for h, c in self.recap.items() if c["changed"])


def parse_recap(output):
    recap = {}
    text = output.split("PLAY RECAP")[-1] if "PLAY RECAP" in output else ""
    for m in re.finditer(r"^(\S+)\s+:\s+((?:\w+=\d+\s*)+)$", text, re.M):
        recap[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2)))
    return recap


class FleetUnderTest(object):
    """A fleet folder in a temporary directory, its simulators and its inventory."""

    def __init__(self, hosts):
        self.dir = tempfile.mkdtemp(prefix="zq-fleet-test-")
        self.hosts = hosts
        self.inventory = write_inventory(os.path.join(self.dir, "inventory.json"), hosts)
        self.fleet = fleet_sim.Fleet(os.path.join(self.dir, "fleet"), zqsim=ZQSIM)
        self._runs = itertools.count(1)

    def start(self):
        self.fleet.start(self.inventory, tie_to_parent=True)
        return self

    def close(self):
        clean = self.fleet.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        return clean

    def run_playbook(self, extra_vars=None, check=False, firmware_dir=None):
        n = next(self._runs)
        summary_file = os.path.join(self.dir, "summary-%d.json" % n)
        variables = {"zq_firmware_dir": firmware_dir or self.fleet.firmware_dir, "zq_executable": ZQBOOTLOADER}
        variables.update(extra_vars or {})
        vars_file = os.path.join(self.dir, "vars-%d.json" % n)
        with open(vars_file, "w") as f:
            json.dump(variables, f)
        env = dict(os.environ)
        env.update(self.fleet.environment())
        env.update({
            "ANSIBLE_CONFIG": os.path.join(SOURCE, "ansible", "ansible.cfg"),
            "ANSIBLE_COLLECTIONS_PATH": COLLECTIONS,
            "ANSIBLE_HOME": os.path.join(self.dir, "ansible-home"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(self.dir, "ansible-tmp"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORKS": "50",
            "ZQ_FLEET_SUMMARY": summary_file,
        })
        argv = ["ansible-playbook", "-v", "-i", self.inventory, "-e", "@" + vars_file, PLAYBOOK]
        if check:
            argv.append("--check")
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=1800, check=False)
        summary = {}
        if os.path.exists(summary_file):
            with open(summary_file) as f:
                summary = json.load(f)
        with open(os.path.join(self.dir, "playbook-%d.out" % n), "w") as f:
            f.write(r.stdout)
        return PlaybookRun(r.returncode, r.stdout, summary)

    def firmware_file(self, host, folder=None):
        return os.path.join(folder or self.fleet.firmware_dir, self.fleet.devices[host]["firmware"])

    def trace_marks(self, quiet=0.5, limit=10.0):
        """How many trace lines each device has, once the traces have stopped growing: a
        simulator traces the end of the last connection after the tool has gone, so a mark
        taken at once could count that late line as the next run's."""
        def counts():
            return dict((h, len(self.fleet.trace_lines(h))) for h in self.fleet.devices)
        marks = counts()
        deadline = time.monotonic() + limit
        steady_since = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - steady_since < quiet:
            time.sleep(0.1)
            now = counts()
            if now != marks:
                marks, steady_since = now, time.monotonic()
        return marks

    def writes_since(self, host, mark):
        """Erase and program frames the device took since the mark."""
        return [c for c in self.fleet.commands_seen(host, mark) if c in (fleet_sim.ERASE, fleet_sim.PROGRAM)]


def ansible_missing():
    return shutil.which("ansible-playbook") is None
