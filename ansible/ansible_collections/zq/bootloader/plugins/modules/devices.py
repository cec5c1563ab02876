#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: devices
short_description: Lists the serial ports and the ZQ USB devices of a host as facts
version_added: "1.0.0"
description:
  - Runs C(zqbootloader list --json) on the host the task runs on and returns what it found as
    facts. The serial ports are given with the COM number the tool uses for them. The attached
    USB HID devices of the family are given with kind, product, serial number, path and whether
    another program holds them.
  - No device is touched beyond the identify report of a USB device.
options:
  device_settings:
    description:
      - A device settings file of the tool, read through C(ZQBOOTLOADER_DEVICES). The simulated
        USB bus of a test is named there, for example.
    type: path
  executable:
    description:
      - The path of C(zqbootloader). Without it, the program is looked up on the PATH.
    type: path
  timeout:
    description: Seconds the listing may take.
    type: int
    default: 60
notes:
  - Check mode is supported; the module never changes anything.
seealso:
  - module: zq.bootloader.firmware
author:
  - ZQ BootLoader developers
"""

EXAMPLES = r"""
- name: What is attached to the gateway
  zq.bootloader.devices:

- name: Show the USB devices found
  ansible.builtin.debug:
    msg: "{{ item.product }} S/N {{ item.serial }}{{ ' (busy)' if item.busy else '' }}"
  loop: "{{ zq_hid_devices }}"
"""

RETURN = r"""
ansible_facts:
  description: The ports and devices found.
  returned: success
  type: complex
  contains:
    zq_serial_ports:
      description: One entry per serial port, with the keys name, com, usb_vid, usb_pid, description and serial.
      type: list
      elements: dict
      sample:
        - {name: /dev/ttyUSB0, com: 1, usb_vid: 1027, usb_pid: 24577, description: FT232R USB UART, serial: A50285BI}
    zq_hid_devices:
      description: One entry per USB device of the family, with the keys kind, product, serial, path and busy.
      type: list
      elements: dict
      sample:
        - {kind: 0, product: ORVEL-2 (V2), serial: 1234, path: "sim#vid_f1a7&pid_e202#1&0", busy: false}
msg:
  description: How many ports and devices were found, or why the listing failed.
  returned: always
  type: str
rc:
  description: The tool's exit code.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zq.bootloader.plugins.module_utils.zqbootloader import (
    run_tool,
    settings_environment,
    tool_path,
)


def _strip(event):
    return dict((k, v) for k, v in event.items() if k not in ("v", "event"))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            device_settings=dict(type="path"),
            executable=dict(type="path"),
            timeout=dict(type="int", default=60),
        ),
        supports_check_mode=True,
    )
    p = module.params
    exe = tool_path(module, p["executable"])
    run = run_tool([exe, "list", "--json"], settings_environment(p["device_settings"]), None, p["timeout"])
    result = run.result or {}
    if run.rc != 0 or not result or run.timed_out:
        module.fail_json(msg=result.get("message") or run.last_text() or "zqbootloader list gave no result",
                         rc=run.rc, timed_out=run.timed_out)
    ports = [_strip(e) for e in run.of_kind("port")]
    hid = [_strip(e) for e in run.of_kind("hid")]
    module.exit_json(changed=False, rc=run.rc,
                     msg="%d serial ports, %d USB devices" % (len(ports), len(hid)),
                     ansible_facts=dict(zq_serial_ports=ports, zq_hid_devices=hid))


if __name__ == "__main__":
    main()
