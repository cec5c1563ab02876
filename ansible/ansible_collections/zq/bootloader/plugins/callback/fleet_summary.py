# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
name: fleet_summary
type: aggregate
short_description: A table of every device's firmware outcome at the end of the run
version_added: "1.0.0"
description:
  - Collects the result of every zq.bootloader.firmware task. At the end of the run it prints one
    line per device of the plays that update firmware, with link, model, outcome and the
    device's message.
  - A device that no task reached is listed as C(not reached). That happens to the devices of
    the later waves when a wave had too many failures and the rollout stopped.
  - It can also write the same table as JSON on the controller, for a report or a ticket.
requirements:
  - enable in configuration (C(callbacks_enabled = zq.bootloader.fleet_summary))
options:
  summary_file:
    description: Where to write the summary as JSON. Not written when empty.
    type: path
    env:
      - name: ZQ_FLEET_SUMMARY
    ini:
      - section: zq_fleet_summary
        key: summary_file
"""

import json
import os

from ansible import context
from ansible.plugins.callback import CallbackBase

_FIRMWARE_ACTIONS = ("zq.bootloader.firmware", "firmware")
_ORDER = ("updated", "unchanged", "differs", "failed", "cancelled", "refused", "unreachable", "not reached")


def _is_firmware(task):
    action = getattr(task, "resolved_action", None) or task.action
    return action in _FIRMWARE_ACTIONS


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "zq.bootloader.fleet_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._play = None
        self._planned = []   # host names, in the order of the plays' host lists
        self._rows = {}
        self._check_mode = False

    def v2_playbook_on_play_start(self, play):
        self._play = play

    def v2_playbook_on_task_start(self, task, is_conditional):
        if not _is_firmware(task) or self._play is None:
            return
        if task.check_mode or (context.CLIARGS or {}).get("check"):
            self._check_mode = True
        inventory = self._play.get_variable_manager()._inventory
        for host in inventory.get_hosts(self._play.hosts, ignore_restrictions=True, order=self._play.order):
            if host.name not in self._planned:
                self._planned.append(host.name)

    def _record(self, result, outcome=None):
        if not _is_firmware(result._task):
            return
        r = result._result
        args = dict(result._task.args or {})
        args.update((r.get("invocation") or {}).get("module_args") or {})
        row = {
            "outcome": outcome or r.get("outcome") or ("failed" if r.get("failed") else "unknown"),
            "changed": bool(r.get("changed")),
            "msg": r.get("msg", ""),
            "error_class": r.get("error_class"),
            "link": str(args.get("link", "")),
            "device": str(args.get("device", "")),
            "elapsed_s": r.get("elapsed_s"),
            "max_rss_kib": r.get("max_rss_kib"),
        }
        self._rows[result._host.get_name()] = row

    def v2_runner_on_ok(self, result):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result)

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_runner_on_skipped(self, result):
        pass

    def v2_playbook_on_stats(self, stats):
        if not self._planned and not self._rows:
            return
        names = list(self._planned) + [h for h in self._rows if h not in self._planned]
        table = []
        for name in names:
            row = dict(self._rows.get(name) or {"outcome": "not reached", "changed": False, "msg": "",
                                                 "error_class": None, "link": "", "device": "",
                                                 "elapsed_s": None, "max_rss_kib": None})
            row["host"] = name
            table.append(row)
        counts = {}
        for row in table:
            counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
        stopped = counts.get("not reached", 0) > 0

        title = "FIRMWARE SUMMARY" + (" (check mode: nothing written)" if self._check_mode else "")
        self._display.banner(title)
        wide = max([len(r["host"]) for r in table] + [4])
        for row in table:
            msg = (row["msg"] or "").replace("\r", " ").replace("\n", " ").strip()
            if len(msg) > 100:
                msg = msg[:97] + "..."
            what = ("%s %s" % (row["link"], row["device"])).strip()
            self._display.display("%-*s  %-22s  %-11s  %s" % (wide, row["host"], what, row["outcome"], msg))
        parts = ["%s %d" % (k, counts[k]) for k in _ORDER if k in counts]
        parts += ["%s %d" % (k, v) for k, v in sorted(counts.items()) if k not in _ORDER]
        self._display.display("devices: %d; %s%s" % (len(table), ", ".join(parts),
                                                      "; the rollout stopped before the later waves" if stopped else ""))

        path = self.get_option("summary_file")
        if path:
            path = os.path.expanduser(path)
            with open(path, "w") as f:
                json.dump({"check_mode": self._check_mode, "stopped": stopped, "counts": counts,
                           "devices": table}, f, indent=1, sort_keys=True)
