#!/usr/bin/env python3
"""Fleet benchmark: N simulated devices updated at once, beside one device alone, in one run.

The fleet is half UDP devices on 127.x addresses and half serial devices on pseudo-terminals
that deliver every byte at the wire rate (zqsim --pace). Every measurement is the median of
--repeats runs; each run writes the other of two firmware versions, so every run is a whole
update (erase, program, verify). Measured:

  one device alone     a UDP and a paced serial device, one zqbootloader process each
  processes            the N devices at once, one zqbootloader process per device
  playbook             the N devices at once through ansible-playbook and zq.bootloader.firmware
                       (one wave, forks = N), and one device alone the same way; beside them
                       ansible.builtin.ping on the same N hosts, Ansible's own floor

The ratios set the fleet beside the slower single device (the paced serial one); the goal is
N = 100 devices in at most 1.5 x the time of one device. Peak resident memory per tool process
is GNU time's figure for each process (processes) and the module's (playbook: the high-water
mark it reads from /proc while the tool runs).

Run it from a build: build/plain/bench/fleet_bench [--devices 100] [--repeats 3] [--no-playbook]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("ZQ_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))

import fleet_sim  # noqa: E402

ZQSIM = os.environ.get("ZQSIM_EXE") or fleet_sim.default_programs()[0]
ZQBOOTLOADER = os.environ.get("ZQBOOTLOADER_EXE") or fleet_sim.default_programs()[1]
PLAYBOOK = os.path.join(SOURCE, "ansible", "example", "rollout.yml")

SERIAL_MODEL = "kardo1-12"
UDP_MODEL = "kardo1-16-3"


def fleet_hosts(n, prefix):
    hosts = []
    for i in range(n):
        if i % 2 == 0:
            hosts.append(("udp%03d" % i, {"zq_link": "eth", "zq_ip": "%s%d.%d" % (prefix, 1 + i // 200, 1 + i % 200),
                                          "zq_device": UDP_MODEL, "zq_password": "plumb",
                                          "zq_firmware": "eth/%s.mhx" % UDP_MODEL}))
        else:
            hosts.append(("com%03d" % i, {"zq_link": "com%d" % (100 + i), "zq_device": SERIAL_MODEL,
                                          "zq_firmware": "com/%s.mhx" % SERIAL_MODEL, "sim_args": ["--pace"]}))
    return hosts


def tool_argv(fleet, host, firmware_dir):
    d = fleet.devices[host]
    argv = [ZQBOOTLOADER, "-f", os.path.join(firmware_dir, d["firmware"]), "-c", d["link"], "-d", d["device"]]
    if d["link"] == "eth":
        argv += ["-i", d["ip"], "-p", "plumb"]
    return argv


def run_processes(fleet, hosts, firmware_dir, workdir):
    """All hosts at once, one process each: (seconds, peak RSS KiB of each process). Each tool runs
    under GNU time, whose figure is the tool's own (the kernel's figure for a child of this Python
    process would count the copy of Python it was forked from)."""
    env = dict(os.environ, **fleet.environment())
    timing = shutil.which("time") and os.path.exists("/usr/bin/time")
    outs = [os.path.join(workdir, "rss-%s" % h) for h in hosts]
    start = time.monotonic()
    procs = []
    for h, out in zip(hosts, outs):
        argv = tool_argv(fleet, h, firmware_dir)
        if timing:
            argv = ["/usr/bin/time", "-f", "%M", "-o", out] + argv
        procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    rss, failed = [], []
    for h, p, out in zip(hosts, procs, outs):
        if p.wait() != 0:
            failed.append(h)
    seconds = time.monotonic() - start
    for out in outs:
        try:
            with open(out) as f:
                rss.append(int(f.read().split()[-1]))
        except (OSError, ValueError, IndexError):
            pass
    if failed:
        raise SystemExit("fleet_bench: the update failed for %s" % ", ".join(failed[:10]))
    return seconds, rss


def run_playbook(fleet, workdir, inventory, limit, firmware_dir, forks):
    summary_file = os.path.join(workdir, "summary.json")
    env = dict(os.environ, **fleet.environment())
    env.update({"ANSIBLE_CONFIG": os.path.join(SOURCE, "ansible", "ansible.cfg"),
                "ANSIBLE_COLLECTIONS_PATH": os.path.join(SOURCE, "ansible"),
                "ANSIBLE_HOME": os.path.join(workdir, "ansible-home"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(workdir, "ansible-tmp"),
                "ZQ_FLEET_SUMMARY": summary_file, "ANSIBLE_NOCOLOR": "1"})
    extra = json.dumps({"zq_firmware_dir": firmware_dir, "zq_executable": ZQBOOTLOADER, "zq_waves": ["100%"]})
    argv = ["ansible-playbook", "-i", inventory, "-e", extra, "--forks", str(forks), "--limit", ",".join(limit),
            PLAYBOOK]
    start = time.monotonic()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    seconds = time.monotonic() - start
    with open(summary_file) as f:
        summary = json.load(f)
    bad = [d["host"] for d in summary["devices"] if d["outcome"] != "updated"]
    if r.returncode != 0 or bad:
        raise SystemExit("fleet_bench: the playbook failed (%s):\n%s" % (", ".join(bad[:10]), r.stdout[-3000:]))
    return seconds, [d.get("max_rss_kib") or 0 for d in summary["devices"]]


def run_ping(fleet, workdir, inventory, limit, forks):
    """Ansible's own floor: ansible.builtin.ping on the same hosts in one wave."""
    play = os.path.join(workdir, "ping.yml")
    with open(play, "w") as f:
        f.write("- hosts: zq_devices\n  gather_facts: false\n  tasks:\n    - ansible.builtin.ping:\n")
    env = dict(os.environ, ANSIBLE_CONFIG=os.path.join(SOURCE, "ansible", "ansible.cfg"),
               ANSIBLE_HOME=os.path.join(workdir, "ansible-home"), ANSIBLE_CALLBACKS_ENABLED="",
               ANSIBLE_LOCAL_TEMP=os.path.join(workdir, "ansible-tmp"))
    start = time.monotonic()
    r = subprocess.run(["ansible-playbook", "-i", inventory, "--forks", str(forks), "--limit", ",".join(limit), play],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if r.returncode != 0:
        raise SystemExit("fleet_bench: ping failed:\n" + r.stdout[-2000:])
    return time.monotonic() - start, []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--devices", type=int, default=100, help="devices of the fleet (default 100)")
    ap.add_argument("--repeats", type=int, default=3, help="runs per measurement (default 3)")
    ap.add_argument("--no-playbook", action="store_true", help="leave out the runs through ansible-playbook")
    args = ap.parse_args()
    n = max(2, args.devices)

    workdir = tempfile.mkdtemp(prefix="zq-fleet-bench-")
    hosts = fleet_hosts(n, "127.%d." % (150 + os.getpid() % 50))
    inventory = os.path.join(workdir, "inventory.json")
    with open(inventory, "w") as f:
        json.dump({"all": {"children": {"zq_devices": {
            "vars": {"ansible_connection": "local", "ansible_python_interpreter": "{{ ansible_playbook_python }}"},
            "hosts": dict(hosts)}}}}, f)
    fleet = fleet_sim.Fleet(os.path.join(workdir, "fleet"), zqsim=ZQSIM)
    print("fleet_bench: starting %d simulated devices (%d UDP, %d paced serial)" % (n, (n + 1) // 2, n // 2))
    fleet.start(inventory, tie_to_parent=True, ready_timeout=120)
    try:
        versions = [fleet.firmware_dir, os.path.join(workdir, "firmware-b")]
        fleet.write_firmware(version="2.0.0", seed=5, folder=versions[1])
        names = [h for h, _ in hosts]
        one_udp, one_serial = names[0], names[1]
        runs = {}
        rss = {}
        holds = dict((h, None) for h in names)  # which of the two versions each device holds

        def measure(label, targets, fn):
            # Each run writes the version the devices do not hold, so that --if-changed (the
            # playbook) updates them all; devices that hold another one are aligned first.
            base = holds[targets[0]]
            behind = [h for h in targets if holds[h] != base]
            if base is not None and behind:
                run_processes(fleet, behind, versions[base], workdir)
                for h in behind:
                    holds[h] = base
            times = []
            for _ in range(args.repeats):
                v = 0 if holds[targets[0]] != 0 else 1
                seconds, used = fn(targets, versions[v])
                for h in targets:
                    holds[h] = v
                times.append(seconds)
                rss.setdefault(label, []).extend(used)
            runs[label] = statistics.median(times)
            print("  %-34s %8.3f s  (runs: %s)" % (label, runs[label], ", ".join("%.3f" % t for t in times)))
            sys.stdout.flush()

        processes = lambda targets, fw: run_processes(fleet, targets, fw, workdir)
        playbook = lambda targets, fw: run_playbook(fleet, workdir, inventory, targets, fw, len(targets))
        measure("one UDP device, process", [one_udp], processes)
        measure("one paced serial device, process", [one_serial], processes)
        measure("%d devices, processes" % n, names, processes)
        if not args.no_playbook:
            measure("one paced serial device, playbook", [one_serial], playbook)
            measure("%d devices, playbook" % n, names, playbook)
            measure("%d hosts, ansible.builtin.ping" % n, names,
                    lambda targets, fw: run_ping(fleet, workdir, inventory, targets, len(targets)))

        single = max(runs["one UDP device, process"], runs["one paced serial device, process"])
        print("ratios (goal: %d devices <= 1.5 x one device):" % n)
        print("  processes: %d devices / one device alone            %.2f" % (n, runs["%d devices, processes" % n] / single))
        if not args.no_playbook:
            print("  playbook:  %d devices / one device alone (process)  %.2f"
                  % (n, runs["%d devices, playbook" % n] / single))
            print("  playbook:  %d devices / one device alone (playbook) %.2f"
                  % (n, runs["%d devices, playbook" % n] / runs["one paced serial device, playbook"]))
            print("  playbook:  %d devices / ansible.builtin.ping on them   %.2f"
                  % (n, runs["%d devices, playbook" % n] / runs["%d hosts, ansible.builtin.ping" % n]))
        print("load average at the end: %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count(),)))
        print("peak resident memory per zqbootloader process (KiB):")
        for label, used in rss.items():
            used = [u for u in used if u]
            if used:
                print("  %-34s median %6d, max %6d" % (label, statistics.median(used), max(used)))
    finally:
        fleet.stop()
        subprocess.run(["rm", "-rf", workdir], check=False)


if __name__ == "__main__":
    main()
