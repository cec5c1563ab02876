#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware
short_description: Puts a firmware file on one ZQ field device
version_added: "1.0.0"
description:
  - Runs one automatic update of one device with the C(zqbootloader) console command on the host
    the task runs on (the gateway that reaches the device's serial line, network or USB bus) and
    reads its JSON Lines events.
  - The update is idempotent. The tool first reads back the sectors the file would program; a
    device that already holds the file is only started again and reported as not changed.
  - In check mode the device is compared with the file and nothing is written. The task then
    reports C(changed) for a device whose flash differs from the file.
  - One run of the tool updates one device. Runs for different devices are separate processes,
    so Ansible's forks update many devices at once.
  - The host's locks keep two runs off one serial port or one USB device. While a USB run goes
    on, the host's USB lock keeps other USB runs from starting, and a serial or Ethernet run holds
    that lock while it lasts. A USB run that finds the lock taken waits for it
    (I(lock_timeout)), because nothing was sent to the device yet.
options:
  link:
    description:
      - How the device is reached, as for C(zqbootloader -c). C(com<N>) is serial port N; the
        device settings map it to a device file. C(eth) is Ethernet, UDP or TCP as the model's
        bootloader needs. C(usb) is USB HID.
      - Not case-sensitive.
    type: str
    required: true
  device:
    description:
      - The model's device key, as for C(zqbootloader -d). C(zqbootloader --help) lists the keys
        of each link.
    type: str
    required: true
  file:
    description:
      - The firmware file (C(.mhx), C(.qor) or C(.hex)) on the host the task runs on.
    type: path
    required: true
  ip:
    description:
      - The device's IP address. Required when I(link=eth).
    type: str
  password:
    description:
      - The device's password. Required when I(link=eth).
      - It is passed to the tool through its environment or its standard input, never on its
        command line. No event of the tool carries it, and Ansible does not log it.
    type: str
  serial_number:
    description:
      - The device's serial number. With I(link=usb) it picks the device among the attached
        devices of the model. With I(link=eth) the tool connects by serial number.
    type: int
  address:
    description:
      - The device's address on its serial line (0 to 255), for C(com<N>).
    type: int
  baud:
    description:
      - The speed of the device's own serial protocol, for C(com<N>). The tool's default is 19200.
    type: int
  backup_dir:
    description:
      - The folder where the tool saves the device's current image before it erases anything.
        An update whose backup fails stops before erasing.
      - Not used in check mode.
    type: path
  strict:
    description:
      - Refuse, before the device is touched, a file that the tool names as another model's, a
        file it cannot name, and a file without its end record.
    type: bool
    default: true
  timeout:
    description:
      - Seconds that one run of the tool may take. When they have passed, the tool is asked to
        cancel (the session ends and the port is released) and the task fails.
      - A device that does not answer keeps the tool trying until it is cancelled, so set this
        a little above the longest update of the model.
      - 0 waits without limit.
    type: int
    default: 900
  lock_timeout:
    description:
      - Seconds that a USB run waits for the host's USB lock when another run holds it.
      - 0 fails at once.
    type: int
    default: 900
  device_settings:
    description:
      - A device settings file of the tool (for example the map of C(COM<N>) to the host's
        device files, or the Ethernet ports). The tool reads it through C(ZQBOOTLOADER_DEVICES).
      - Without it, the tool uses its environment's setting or its built-in values.
    type: path
  executable:
    description:
      - The path of C(zqbootloader). Without it, the program is looked up on the PATH.
    type: path
notes:
  - Check mode is supported. Diff mode is not.
  - One task per device. Name one inventory host per device and run the hosts in waves with the
    play's C(serial) and C(max_fail_percentage). The example playbook in the repository's
    C(ansible/example) does that.
seealso:
  - module: zq.bootloader.devices
author:
  - ZQ BootLoader developers
"""

EXAMPLES = r"""
- name: Update a serial device on COM3
  zq.bootloader.firmware:
    link: com3
    device: kardo1-12
    file: /srv/firmware/com/kardo1-12.mhx

- name: Update an Ethernet device, keeping its old image
  zq.bootloader.firmware:
    link: eth
    device: kardo1-16-3
    ip: 10.20.0.31
    password: "{{ vault_zq_password }}"
    file: /srv/firmware/eth/kardo1-16-3.mhx
    backup_dir: /var/backups/zq
    timeout: 300

- name: Update the USB device with serial number 1234
  zq.bootloader.firmware:
    link: usb
    device: orvel2m
    serial_number: 1234
    file: /srv/firmware/usb/orvel2m.mhx
  register: update

- name: Which devices would change (no write)
  zq.bootloader.firmware:
    link: com5
    device: lomar3m
    file: /srv/firmware/com/lomar3m.mhx
  check_mode: true
"""

RETURN = r"""
msg:
  description: The device's own message at the end of the run (the tool's text, unchanged).
  returned: always
  type: str
  sample: Firmware updated
outcome:
  description:
    - What happened to the device. C(updated) the file was written and verified; C(unchanged)
      the device already held it; C(differs) (check mode) it does not hold it; C(failed),
      C(cancelled) or C(refused) the run did not end well.
  returned: always
  type: str
  sample: updated
error_class:
  description:
    - The tool's class of the error, or null. One of usage, file, port-missing, port-busy,
      device-silent, device-refused, login, transfer, verify-mismatch, not-found, busy, cancelled.
  returned: always
  type: str
  sample: null
exit_code:
  description:
    - The tool's exit code (11 in check mode for a device that differs from the file).
    - Not named C(rc), which Ansible would take as a failure whenever it is not 0.
  returned: always
  type: int
  sample: 0
result:
  description:
    - The tool's C(result) event as it printed it, with the outcome, the error class, the exit
      code, the time taken, the sectors erased, written and verified and the first differing
      address of a verify mismatch. Empty when the tool printed none.
  returned: always
  type: dict
  sample:
    v: 1
    event: result
    outcome: updated
    error_class: null
    exit_code: 0
    message: Firmware updated
    elapsed_s: 2.4
    sectors_erased: 4
    sectors_written: 4
    sectors_verified: 4
    first_mismatch: null
start:
  description: The tool's C(start) event (tool version, link, model, file and its SHA-256, the file's identification).
  returned: when the tool printed one
  type: dict
timed_out:
  description: The run took longer than I(timeout) and was cancelled.
  returned: always
  type: bool
  sample: false
elapsed_s:
  description: Seconds the task's runs of the tool took, waits for the USB lock included.
  returned: always
  type: float
  sample: 2.41
max_rss_kib:
  description: Peak resident memory of the tool's process, in KiB.
  returned: always
  type: int
  sample: 6120
attempts:
  description: Runs of the tool; more than 1 when a USB run waited for the host's USB lock.
  returned: always
  type: int
  sample: 1
cmd:
  description: The tool's command line. The password is not on it.
  returned: always
  type: list
  elements: str
"""

import random
import re
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zq.bootloader.plugins.module_utils.zqbootloader import (
    password_mode,
    run_tool,
    settings_environment,
    tool_path,
)

# Outcomes of a run that ended well, and whether the device changed.
_GOOD = {"updated": True, "unchanged": False, "differs": True}
# --compare found a difference.
_DIFFERS_EXIT = 11


def command_line(exe, p, link, check_mode, mode):
    argv = [exe, "-f", p["file"], "-c", link, "-d", p["device"]]
    if p["ip"] is not None:
        argv += ["-i", p["ip"]]
    if p["password"] is not None:
        if mode == "stdin":
            argv += ["-p", "-"]
        elif mode == "argv":
            argv += ["-p", p["password"]]
    if p["baud"] is not None:
        argv += ["-b", str(p["baud"])]
    if p["address"] is not None:
        argv += ["-a", str(p["address"])]
    if p["serial_number"] is not None:
        argv += ["-s", str(p["serial_number"])]
    argv.append("--compare" if check_mode else "--if-changed")
    if p["strict"]:
        argv.append("--strict")
    if p["backup_dir"] and not check_mode:
        argv += ["--backup", p["backup_dir"]]
    argv.append("--json")
    return argv


def lock_taken(link, run):
    """A USB run stopped by the host's USB lock before anything went to the device."""
    r = run.result or {}
    return (link == "usb" and r.get("error_class") == "busy" and not r.get("sectors_erased")
            and not r.get("sectors_written"))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            link=dict(type="str", required=True),
            device=dict(type="str", required=True),
            file=dict(type="path", required=True),
            ip=dict(type="str"),
            password=dict(type="str", no_log=True),
            serial_number=dict(type="int"),
            address=dict(type="int"),
            baud=dict(type="int"),
            backup_dir=dict(type="path"),
            strict=dict(type="bool", default=True),
            timeout=dict(type="int", default=900),
            lock_timeout=dict(type="int", default=900),
            device_settings=dict(type="path"),
            executable=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    link = p["link"].strip().lower()
    if not re.match(r"^(com[0-9]+|eth|usb)$", link):
        module.fail_json(msg="link must be com<N>, eth or usb, not %r" % p["link"])
    if link == "eth":
        missing = [name for name in ("ip", "password") if not p[name]]
        if missing:
            module.fail_json(msg="link eth needs %s" % " and ".join(missing))
    if p["address"] is not None and not 0 <= p["address"] <= 255:
        module.fail_json(msg="address must be 0 to 255")
    if p["serial_number"] is not None and p["serial_number"] < 0:
        module.fail_json(msg="serial_number must not be negative")
    for name in ("timeout", "lock_timeout"):
        if p[name] < 0:
            module.fail_json(msg="%s must not be negative" % name)

    exe = tool_path(module, p["executable"])
    mode = password_mode(exe) if p["password"] is not None else "argv"
    argv = command_line(exe, p, link, module.check_mode, mode)
    env = settings_environment(p["device_settings"])
    stdin_text = None
    if p["password"] is not None:
        if mode == "env":
            env["ZQ_PASSWORD"] = p["password"]
        elif mode == "stdin":
            stdin_text = p["password"]
    shown = [("********" if (mode == "argv" and a == p["password"]) else a) for a in argv]

    started = time.monotonic()
    lock_deadline = started + p["lock_timeout"]
    attempts = 0
    while True:
        attempts += 1
        run = run_tool(argv, env, stdin_text, p["timeout"])
        if lock_taken(link, run) and time.monotonic() < lock_deadline:
            time.sleep(0.3 + random.random() * 0.4)
            continue
        break

    result = run.result or {}
    outcome = result.get("outcome")
    ret = dict(
        changed=False,
        msg=result.get("message") or run.last_text(),
        outcome=outcome or "failed",
        error_class=result.get("error_class"),
        exit_code=run.rc,
        result=result,
        timed_out=run.timed_out,
        elapsed_s=round(time.monotonic() - started, 3),
        max_rss_kib=run.max_rss_kib,
        attempts=attempts,
        cmd=shown,
    )
    start = run.first("start")
    if start is not None:
        ret["start"] = start
    for w in run.of_kind("warning"):
        module.warn(str(w.get("text") or w.get("message") or w))

    good_exit = run.rc == 0 or (module.check_mode and run.rc == _DIFFERS_EXIT)
    if outcome in _GOOD and good_exit and not run.timed_out and (outcome != "differs" or module.check_mode):
        ret["changed"] = _GOOD[outcome]
        module.exit_json(**ret)

    if run.timed_out:
        ret["msg"] = "%s (stopped after the task's timeout of %d s)" % (ret["msg"] or "no result", p["timeout"])
    elif not result:
        ret["msg"] = "zqbootloader gave no result (exit code %s): %s" % (run.rc, ret["msg"] or "no output")
    elif lock_taken(link, run):
        ret["msg"] = "%s (the host's USB lock stayed taken for %d s)" % (ret["msg"], p["lock_timeout"])
    module.fail_json(**ret)


if __name__ == "__main__":
    main()
