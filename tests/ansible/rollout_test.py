"""The rollout playbook against a simulated fleet of 24 devices on all four links, two of which
fail: a device that never answers and a device given another model's file. Three runs of one
fleet: the rollout, the same rollout again, and check mode with new files for some models."""

import os
import shutil
import unittest

import fleet_support as fs
from fleet_support import fleet_sim

PASSWORD = "Fl33t-pw-7Qx"


def mixed_fleet():
    net = fs.network()
    hosts = []
    serial = ["kardo1-12", "kardo1-12", "kardo1-16-3", "kardo1-18", "kardo1-24", "lomar3m", "orvel2m"]
    for i, key in enumerate(serial):
        hosts.append(("line-s%02d" % (i + 1), {"zq_link": "com%d" % (21 + i), "zq_device": key,
                                               "zq_firmware": "com/%s.mhx" % key}))
    udp = ["kardo1-16-3", "kardo1-16-6", "kardo1-24m", "kardo3", "lomar3m", "orvel2m", "ravia"]
    for i, key in enumerate(udp):
        hosts.append(("net-u%02d" % (i + 1), {"zq_link": "eth", "zq_ip": net + str(11 + i), "zq_device": key,
                                              "zq_firmware": "eth/%s.mhx" % key, "zq_password": PASSWORD}))
    for i, key in enumerate(["kardo1-12", "kardo1-18", "kardo1-24", "kardo1-12"]):
        hosts.append(("net-t%02d" % (i + 1), {"zq_link": "eth", "zq_ip": net + str(41 + i), "zq_device": key,
                                              "sim_ethernet": "tcp", "zq_firmware": "eth/%s.mhx" % key,
                                              "zq_password": PASSWORD}))
    for i, key in enumerate(["orvel2m", "orvel2m", "lomar3m", "kardo1-24m"]):
        hosts.append(("usb-h%02d" % (i + 1), {"zq_link": "usb", "zq_serial": 7100 + i, "zq_device": key,
                                              "zq_firmware": "usb/%s.mhx" % key}))
    # The two that fail, late in the order (the last wave): a UDP device that answers nothing,
    # and a serial KARDO-1-12/6 given the file of a KARDO-1-18/3.
    hosts.append(("net-silent", {"zq_link": "eth", "zq_ip": net + "61", "zq_device": "kardo1-16-3",
                                 "zq_firmware": "eth/kardo1-16-3.mhx", "zq_password": PASSWORD,
                                 "sim_fault": "silent", "zq_timeout": fs.SILENT_TIMEOUT}))
    hosts.append(("line-wrong", {"zq_link": "com29", "zq_device": "kardo1-12", "zq_firmware": "com/kardo1-18.mhx"}))
    return hosts


FAILING = {"net-silent", "line-wrong"}
# The models whose files are new in the check-mode run.
NEW_FILES = {"com/kardo1-12.mhx", "usb/orvel2m.mhx", "eth/kardo1-24m.mhx"}


@unittest.skipIf(fs.ansible_missing(), "ansible-playbook is not installed (scripts/setup installs it)")
class Rollout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.under = fs.FleetUnderTest(mixed_fleet()).start()
        try:
            cls.devices = cls.under.fleet.devices
            cls.good = sorted(set(cls.devices) - FAILING)
            cls.first = cls.under.run_playbook()
            cls.flash_first = dict((h, cls.under.fleet.flash(h)) for h in cls.devices)
            cls.mark_first = cls.under.trace_marks()
            cls.second = cls.under.run_playbook()
            cls.mark_second = cls.under.trace_marks()
            cls.flash_second = dict((h, cls.under.fleet.flash(h)) for h in cls.devices)
            # Check mode against a firmware folder where three models have a new version.
            cls.new_dir = os.path.join(cls.under.dir, "firmware-new")
            shutil.copytree(cls.under.fleet.firmware_dir, cls.new_dir)
            cls.under.fleet.write_firmware(version="2.1.0", seed=77, folder=cls.new_dir, only=NEW_FILES)
            cls.check = cls.under.run_playbook(check=True, firmware_dir=cls.new_dir)
            cls.flash_check = dict((h, cls.under.fleet.flash(h)) for h in cls.devices)
        except BaseException:
            cls.under.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.under.close()

    def test_the_recap_names_exactly_the_two_failing_devices(self):
        for name, run in (("rollout", self.first), ("second run", self.second), ("check mode", self.check)):
            with self.subTest(run=name):
                self.assertEqual(set(run.recap), set(self.devices), run.output[-3000:])
                self.assertEqual(run.failed_hosts(), FAILING, run.output[-3000:])
                self.assertNotEqual(run.rc, 0)
        outcomes = self.first.outcomes()
        self.assertEqual(set(outcomes), set(self.devices))
        for h in self.good:
            self.assertEqual(outcomes[h], "updated", h)
        rows = dict((d["host"], d) for d in self.first.summary["devices"])
        # The wrong file is refused before the device is touched; the silent device is given up
        # at its timeout.
        self.assertEqual(rows["line-wrong"]["outcome"], "refused")
        self.assertEqual(rows["line-wrong"]["error_class"], "file")
        self.assertIn("timeout", rows["net-silent"]["msg"])

    def test_every_other_device_holds_its_file(self):
        for h in self.good:
            with self.subTest(device=h):
                diff = fleet_sim.flash_differences(self.flash_first[h], self.under.firmware_file(h))
                self.assertEqual(diff, 0)
        for h in FAILING:
            with self.subTest(device=h):
                flash = self.flash_first[h]
                self.assertTrue(flash is None or set(flash) <= {0xFF}, "%s was written" % h)
                self.assertEqual(self.under.writes_since(h, 0), [])

    def test_a_second_run_changes_nothing_and_writes_nothing(self):
        self.assertEqual(self.second.changed_hosts(), set(), self.second.output[-3000:])
        outcomes = self.second.outcomes()
        for h in self.good:
            with self.subTest(device=h):
                self.assertEqual(outcomes[h], "unchanged")
                self.assertEqual(self.under.writes_since(h, self.mark_first[h])[:5], [])
                # It was asked: the device took frames in the second run.
                self.assertGreater(self.mark_second[h], self.mark_first[h])
                self.assertEqual(self.flash_second[h], self.flash_first[h])

    def test_check_mode_names_the_devices_that_would_change_and_writes_nothing(self):
        would = set(h for h in self.good if self.devices[h]["firmware"] in NEW_FILES)
        self.assertGreaterEqual(len(would), 4)
        self.assertEqual(self.check.changed_hosts(), would, self.check.output[-3000:])
        self.assertTrue(self.check.summary.get("check_mode"))
        outcomes = self.check.outcomes()
        for h in self.good:
            with self.subTest(device=h):
                self.assertEqual(outcomes[h], "differs" if h in would else "unchanged")
                self.assertEqual(self.under.writes_since(h, self.mark_second[h])[:5], [])
                self.assertEqual(self.flash_check[h], self.flash_second[h])

    def test_no_output_shows_the_password(self):
        for name, run in (("rollout", self.first), ("second run", self.second), ("check mode", self.check)):
            with self.subTest(run=name):
                self.assertIn("net-u01", run.output)
                self.assertNotIn(PASSWORD, run.output)
        for f in os.listdir(self.under.dir):
            if f.startswith("summary-"):
                with open(os.path.join(self.under.dir, f)) as text:
                    self.assertNotIn(PASSWORD, text.read())


if __name__ == "__main__":
    unittest.main()
