#!/usr/bin/env python3
"""A simulated fleet of ZQ devices, made from an Ansible inventory.

Every host of the inventory's `zq_devices` group is one device; its variables say how the tool
reaches it and the `sim_*` variables how the simulator plays it:

  zq_link      com<N> (a serial line), eth (Ethernet) or usb
  zq_device    the device key (as for `zqbootloader -d`)
  zq_ip        eth: the device's address (a 127.x.y.z address here)
  zq_serial    the device's serial number (required for usb: it picks the device on the bus)
  zq_password  eth: the device's password
  zq_firmware  the firmware file, relative to the firmware folder: <com|eth|usb>/<key>.<ext>;
               every file named this way is written for that model and link
  sim_ethernet udp or tcp: which bootloader the Ethernet model has (default udp)
  sim_model    the model the simulator plays (default zq_device)
  sim_fault    a fault rule of `zqsim --fault` (or a list of them), e.g. silent
  sim_args     more zqsim options (a list), e.g. [--pace]

`start` writes the fleet folder: the device settings the tool needs (serial lines mapped to the
simulators' pseudo-terminals, the loopback ports, the simulated USB bus), the firmware files, one
simulator per serial or Ethernet device, one simulated USB bus for all USB devices, and
fleet.json (what runs where); `env` prints the environment for the tool; `stop` ends the
simulators that `start` started. Used by scripts/fleet-start, scripts/fleet-stop, the fleet
tests and the fleet benchmark.
"""

import argparse
import ctypes
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE_GROUP = "zq_devices"
READY = "zqsim: ready"


class FleetError(Exception):
    pass


def default_programs():
    build = os.environ.get("ZQ_BUILD_DIR", os.path.join(ROOT, "build", "plain"))
    return (os.environ.get("ZQSIM_EXE", os.path.join(build, "sim", "zqsim")),
            os.environ.get("ZQBOOTLOADER_EXE", os.path.join(build, "app", "zqbootloader")))


def inventory_hosts(inventory):
    """Host name -> merged variables of every host in the device group, in inventory order."""
    out = subprocess.run(["ansible-inventory", "-i", inventory, "--list"], check=False,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise FleetError("ansible-inventory failed: " + out.stderr.strip())
    data = json.loads(out.stdout)
    hostvars = data.get("_meta", {}).get("hostvars", {})

    def members(group, seen):
        if group in seen:
            return []
        seen.add(group)
        entry = data.get(group, {})
        names = list(entry.get("hosts", []))
        for child in entry.get("children", []):
            names += members(child, seen)
        return names

    ordered = []
    for name in members(DEVICE_GROUP, set()):
        if name not in ordered:
            ordered.append(name)
    if not ordered:
        raise FleetError("the inventory has no hosts in the group " + DEVICE_GROUP)
    return [(name, hostvars.get(name, {})) for name in ordered]


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _die_with_parent():
    # For children of a test: the kernel ends them when the test process dies.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _as_list(value):
    if value is None or value == "":
        return []
    if isinstance(value, (list, tuple)):
        return [str(v) for v in value]
    return [str(value)]


def firmware_target(relative):
    """(link family, model key) of a firmware file named <com|eth|usb>/<key>.<ext>."""
    m = re.fullmatch(r"(com|eth|usb)/([^/]+)\.(mhx|qor|hex)", relative)
    if not m:
        raise FleetError("firmware file %r is not named <com|eth|usb>/<key>.<ext>" % relative)
    return m.group(1), m.group(2)


class Fleet:
    """A fleet folder: its devices, their simulators and the device settings of the tool."""

    def __init__(self, folder, zqsim=None):
        self.folder = os.path.abspath(folder)
        self.zqsim = zqsim or default_programs()[0]
        self.sim_dir = os.path.join(self.folder, "sim")
        self.firmware_dir = os.path.join(self.folder, "firmware")
        self.settings_file = os.path.join(self.folder, "devices.toml")
        self.manifest_file = os.path.join(self.folder, "fleet.json")
        self.devices = {}   # host -> dict (see _plan)
        self.processes = []  # dicts: pid, hosts, out
        self._children = []
        if os.path.exists(self.manifest_file):
            with open(self.manifest_file) as f:
                m = json.load(f)
            self.devices = m["devices"]
            self.processes = m["processes"]

    # -- environment of the tool ---------------------------------------------------------------
    def environment(self):
        return {
            "ZQBOOTLOADER_DEVICES": self.settings_file,
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.folder, "run"),
        }

    # -- start ---------------------------------------------------------------------------------
    def _plan(self, hosts):
        devices = {}
        for name, v in hosts:
            link = str(v.get("zq_link", "")).lower()
            key = v.get("zq_device")
            if not key:
                raise FleetError("%s: zq_device is not set" % name)
            d = {"host": name, "link": link, "device": key,
                 "model": v.get("sim_model", key), "state": os.path.join(self.sim_dir, name + ".state"),
                 "trace": os.path.join(self.sim_dir, name + ".trace"),
                 "faults": _as_list(v.get("sim_fault")), "args": _as_list(v.get("sim_args")),
                 "serial": v.get("zq_serial"), "firmware": v.get("zq_firmware")}
            if re.fullmatch(r"com[0-9]+", link):
                d["kind"] = "serial"
                d["port"] = int(link[3:])
                d["path"] = os.path.join(self.sim_dir, link)
            elif link == "eth":
                d["kind"] = str(v.get("sim_ethernet", "udp")).lower()
                if d["kind"] not in ("udp", "tcp"):
                    raise FleetError("%s: sim_ethernet is udp or tcp" % name)
                d["ip"] = v.get("zq_ip")
                if not d["ip"] or not str(d["ip"]).startswith("127."):
                    raise FleetError("%s: zq_ip must be a 127.x.y.z address" % name)
                d["password"] = v.get("zq_password")
            elif link == "usb":
                d["kind"] = "usb"
                if d["serial"] is None:
                    raise FleetError("%s: a USB device needs zq_serial" % name)
            else:
                raise FleetError("%s: zq_link %r is not com<N>, eth or usb" % (name, link))
            devices[name] = d
        ports = [d["port"] for d in devices.values() if d["kind"] == "serial"]
        if len(ports) != len(set(ports)):
            raise FleetError("two serial devices on one COM port")
        ips = [d["ip"] for d in devices.values() if d["kind"] in ("udp", "tcp")]
        if len(ips) != len(set(ips)):
            raise FleetError("two Ethernet devices at one address")
        return devices

    def write_firmware(self, version="1.0.0", seed=None, folder=None, only=None):
        """Writes every firmware file the devices name (those in `only`, when given)."""
        folder = folder or self.firmware_dir
        for rel in sorted({d["firmware"] for d in self.devices.values() if d.get("firmware")}):
            if only is not None and rel not in only:
                continue
            family, key = firmware_target(rel)
            out = os.path.join(folder, rel)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            cmd = [self.zqsim, "make-firmware", "--model", key, "--link", family,
                   "--version", version, "-o", out]
            if seed is not None:
                cmd += ["--seed", str(seed)]
            r = subprocess.run(cmd, capture_output=True, text=True, check=False)
            if r.returncode != 0 or "files end in" in r.stderr:
                # A file named with another extension than the model's would be refused by the tool.
                raise FleetError("zqsim make-firmware for %s: %s" % (rel, (r.stderr or r.stdout).strip()))

    def _spawn(self, argv, out, tie_to_parent):
        with open(out, "wb") as f:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                 start_new_session=True, close_fds=True,
                                 env=dict(os.environ, **self.environment()),
                                 preexec_fn=_die_with_parent if tie_to_parent else None)
        self._children.append(p)
        return p

    def start(self, inventory, version="1.0.0", tie_to_parent=False, ready_timeout=30.0):
        if self.processes:
            raise FleetError("a fleet runs in %s already (scripts/fleet-stop first)" % self.folder)
        self.devices = self._plan(inventory_hosts(inventory))
        for sub in ("sim", "config", "run", "firmware"):
            os.makedirs(os.path.join(self.folder, sub), exist_ok=True)
        os.chmod(os.path.join(self.folder, "run"), 0o700)
        for d in self.devices.values():
            for path in (d["state"], d["trace"]):
                if os.path.exists(path):
                    os.remove(path)
        self.write_firmware(version)
        udp_port, tcp_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
        usb_port = free_port(socket.SOCK_STREAM)
        lines = ["# Written by scripts/fleet-start for the simulated fleet.", "[ports]"]
        for d in sorted(self.devices.values(), key=lambda d: d.get("port", 0)):
            if d["kind"] == "serial":
                lines.append('COM%d = "%s"' % (d["port"], d["path"]))
        lines += ["", "[ethernet]", "udp_port = %d" % udp_port, "tcp_port = %d" % tcp_port,
                  'broadcast = "127.255.255.255"', "", "[usb]",
                  'backend = "sim:127.0.0.1:%d"' % usb_port, ""]
        with open(self.settings_file, "w") as f:
            f.write("\n".join(lines))

        started = []
        try:
            usb = []
            for name, d in self.devices.items():
                common = ["--state", d["state"], "--trace", d["trace"]]
                for rule in d["faults"]:
                    common += ["--fault", rule]
                if d["kind"] == "serial":
                    argv = [self.zqsim, "serial", "--model", d["model"], "--link", d["path"]] + common
                    if d["serial"] is not None:
                        argv += ["--serial", str(d["serial"])]
                elif d["kind"] in ("udp", "tcp"):
                    argv = [self.zqsim, d["kind"], "--model", d["model"], "--address", d["ip"]] + common
                    if d["serial"] is not None:
                        argv += ["--serial", str(d["serial"])]
                    if d.get("password"):
                        argv += ["--password", str(d["password"])]
                else:
                    usb.append(d)
                    continue
                out = os.path.join(self.sim_dir, name + ".out")
                p = self._spawn(argv + d["args"], out, tie_to_parent)
                started.append({"pid": p.pid, "hosts": [name], "out": out})
            if usb:
                specs = []
                extra = []
                for i, d in enumerate(usb, start=1):
                    if d["faults"]:
                        raise FleetError("%s: the simulated USB bus takes faults for all its devices, not one"
                                         % d["host"])
                    specs.append("%s,serial=%s,state=%s" % (d["model"], d["serial"], d["state"]))
                    d["usb_index"] = i
                    d["trace"] = os.path.join(self.sim_dir, "usb.trace")
                    for a in d["args"]:
                        if a not in extra:
                            extra.append(a)
                trace = os.path.join(self.sim_dir, "usb.trace")
                if os.path.exists(trace):
                    os.remove(trace)
                out = os.path.join(self.sim_dir, "usb.out")
                argv = [self.zqsim, "usb", "--devices"] + specs + ["--port", str(usb_port), "--trace", trace]
                p = self._spawn(argv + extra, out, tie_to_parent)
                started.append({"pid": p.pid, "hosts": [d["host"] for d in usb], "out": out})
            self.processes = started
            self._wait_ready(ready_timeout)
        except BaseException:
            self.processes = started
            self.stop()
            raise
        with open(self.manifest_file, "w") as f:
            json.dump({"devices": self.devices, "processes": self.processes}, f, indent=1)

    def _wait_ready(self, timeout):
        end = time.monotonic() + timeout
        waiting = list(self.processes)
        while waiting:
            for p in list(waiting):
                with open(p["out"], errors="replace") as f:
                    text = f.read()
                if READY in text:
                    waiting.remove(p)
                elif not _alive(p["pid"]) or time.monotonic() > end:
                    raise FleetError("the simulator of %s did not start: %s" % (", ".join(p["hosts"]), text.strip()))
            time.sleep(0.02)

    # -- stop ----------------------------------------------------------------------------------
    def stop(self, grace=10.0):
        """Ends the simulators of this fleet (by their process ids); True when all ended cleanly."""
        clean = True
        own = {c.pid: c for c in self._children}
        mine = [p["pid"] for p in self.processes if _is_simulator(p["pid"], self.zqsim)]
        for pid in mine:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        end = time.monotonic() + grace
        for pid in mine:
            if pid in own:
                try:
                    clean &= own[pid].wait(max(0.1, end - time.monotonic())) == 0
                    continue
                except subprocess.TimeoutExpired:
                    pass
            while _alive(pid) and time.monotonic() < end:
                time.sleep(0.02)
            if _alive(pid):
                clean = False
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                if pid in own:
                    own[pid].wait()
        for child in self._children:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.processes = []
        self._children = []
        if os.path.exists(self.manifest_file):
            os.remove(self.manifest_file)
        return clean

    # -- what the devices saw ------------------------------------------------------------------
    def flash(self, host):
        d = self.devices[host]
        out = d["state"] + ".flash"
        r = subprocess.run([self.zqsim, "dump", "--state", d["state"], "--flash", out],
                           capture_output=True, text=True, check=False)
        if r.returncode != 0:
            return None
        with open(out, "rb") as f:
            return f.read()

    def trace_lines(self, host):
        d = self.devices[host]
        if not os.path.exists(d["trace"]):
            return []
        with open(d["trace"], errors="replace") as f:
            lines = f.read().splitlines()
        if d["kind"] == "usb":
            tag = "dev%d " % d["usb_index"]
            lines = [l for l in lines if (" -- " + tag) in l]
        return lines

    def commands_seen(self, host, since=0):
        """Command codes of the bootloader frames the device took (trace lines from `since` on)."""
        return frame_commands(self.trace_lines(host)[since:])


ERASE, PROGRAM, VERIFY = 0x21, 0x03, 0x02


def frame_commands(lines):
    """Command codes of the frames that the tool sent, read from simulator trace lines."""
    codes = []
    for line in lines:
        m = re.search(r"\brx\b.*?\bframe ([0-9A-Fa-f ]+)$", line)
        if not m:
            continue
        raw = bytes.fromhex(m.group(1).replace(" ", ""))
        if raw[:2] == b"\x48\x6a" and len(raw) > 4:   # serial, TCP and USB form
            codes.append(raw[4])
        elif raw[:4] == b"work" and len(raw) > 10:      # UDP form
            codes.append(raw[10])
    return codes


def firmware_bytes(path):
    """Address -> byte of a Motorola S-record or Intel HEX file."""
    data = {}
    base = 0
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("S") and line[1:2] in ("1", "2", "3"):
                width = {"1": 2, "2": 3, "3": 4}[line[1]]
                raw = bytes.fromhex(line[2:])
                address = int.from_bytes(raw[1:1 + width], "big")
                for i, b in enumerate(raw[1 + width:-1]):
                    data[address + i] = b
            elif line.startswith(":"):
                raw = bytes.fromhex(line[1:])
                count, address, kind = raw[0], int.from_bytes(raw[1:3], "big"), raw[3]
                if kind == 0:
                    for i, b in enumerate(raw[4:4 + count]):
                        data[base + address + i] = b
                elif kind == 2:
                    base = int.from_bytes(raw[4:6], "big") << 4
                elif kind == 4:
                    base = int.from_bytes(raw[4:6], "big") << 16
    return data


def flash_differences(flash, path):
    """How many bytes of the file the flash does not hold (None: no flash)."""
    if flash is None:
        return None
    return sum(1 for a, b in firmware_bytes(path).items() if a >= len(flash) or flash[a] != b)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _is_simulator(pid, zqsim):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return False
    return os.path.basename(argv0) == os.path.basename(zqsim)


def main(argv):
    ap = argparse.ArgumentParser(prog="fleet_sim.py", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("start", help="start the simulated fleet of an inventory")
    s.add_argument("-i", "--inventory", default=os.path.join(ROOT, "ansible", "example", "inventory.yml"))
    s.add_argument("-d", "--dir", default=os.environ.get("ZQ_FLEET_DIR", os.path.join(ROOT, "build", "fleet")))
    s.add_argument("--version", default="1.0.0", help="version of the firmware files written")
    t = sub.add_parser("stop", help="stop the simulated fleet")
    t.add_argument("-d", "--dir", default=os.environ.get("ZQ_FLEET_DIR", os.path.join(ROOT, "build", "fleet")))
    e = sub.add_parser("env", help="print the environment of the tool for this fleet (shell)")
    e.add_argument("-d", "--dir", default=os.environ.get("ZQ_FLEET_DIR", os.path.join(ROOT, "build", "fleet")))
    args = ap.parse_args(argv)
    fleet = Fleet(args.dir)
    try:
        if args.command == "start":
            fleet.start(args.inventory, version=args.version)
            kinds = {}
            for d in fleet.devices.values():
                kinds[d["kind"]] = kinds.get(d["kind"], 0) + 1
            print("fleet: %d simulated devices (%s) in %s" % (
                len(fleet.devices), ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())), fleet.folder))
        elif args.command == "stop":
            if not fleet.processes:
                print("fleet: nothing runs in %s" % fleet.folder)
                return 0
            clean = fleet.stop()
            print("fleet: stopped" + ("" if clean else " (a simulator had to be killed or ended with an error)"))
            return 0 if clean else 1
        else:
            for k, v in fleet.environment().items():
                print("export %s=%s" % (k, shlex.quote(v)))
            print("export ZQ_FIRMWARE_DIR=%s" % shlex.quote(fleet.firmware_dir))
    except FleetError as err:
        print("fleet: " + str(err), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
