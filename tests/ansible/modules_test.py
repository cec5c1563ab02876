"""The modules of zq.bootloader one task at a time, run the way Ansible runs them (the module file
with its arguments in a JSON file), against simulated devices."""

import fcntl
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import fleet_support as fs

MODULES = os.path.join(fs.COLLECTIONS, "ansible_collections", "zq", "bootloader", "plugins", "modules")


def run_module(name, args, env, check_mode=False):
    path = os.path.join(env["_dir"], "args-%s-%d.json" % (name, time.monotonic_ns()))
    payload = dict(args)
    payload["_ansible_check_mode"] = check_mode
    with open(path, "w") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": payload}, f)
    child_env = dict(os.environ, PYTHONPATH=fs.COLLECTIONS)
    child_env.update((k, v) for k, v in env.items() if not k.startswith("_"))
    r = subprocess.run([sys.executable, os.path.join(MODULES, name + ".py"), path], env=child_env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, check=False)
    try:
        return json.loads(r.stdout)
    except ValueError:
        raise AssertionError("module %s printed no JSON: %s %s" % (name, r.stdout, r.stderr))


@unittest.skipIf(fs.ansible_missing(), "ansible-core is not installed (scripts/setup installs it)")
class Documentation(unittest.TestCase):
    def test_every_plugin_documents_itself(self):
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=fs.COLLECTIONS, ANSIBLE_NOCOLOR="1")
        for kind, name, words in (("module", "zq.bootloader.firmware", ["password", "lock_timeout", "RETURN", "outcome"]),
                                  ("module", "zq.bootloader.devices", ["zq_hid_devices"]),
                                  ("callback", "zq.bootloader.fleet_summary", ["summary_file"])):
            with self.subTest(plugin=name):
                r = subprocess.run(["ansible-doc", "-t", kind, name], env=env, capture_output=True, text=True,
                                   check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("WARNING", r.stderr)
                for w in words:
                    self.assertIn(w.replace("RETURN", "RETURN VALUES"), r.stdout)


    def test_documented_options_are_the_options_taken(self):
        # What validate-modules checks, without the environment it installs from the network:
        # every option of the argument_spec documented with its type, default and required flag,
        # no documented option that the module does not take, and the password kept out of logs.
        import yaml
        for name in ("firmware", "devices"):
            with self.subTest(module=name):
                mod, taken = argument_spec_of(name)
                documented = yaml.safe_load(mod.DOCUMENTATION)["options"]
                self.assertEqual(sorted(documented), sorted(taken))
                for option, given in taken.items():
                    doc = documented[option]
                    self.assertEqual(doc.get("type", "str"), given.get("type", "str"), option)
                    self.assertEqual(doc.get("default"), given.get("default"), option)
                    self.assertEqual(bool(doc.get("required")), bool(given.get("required")), option)
                yaml.safe_load(mod.EXAMPLES)
                yaml.safe_load(mod.RETURN)
        self.assertIs(argument_spec_of("firmware")[1]["password"].get("no_log"), True)


def argument_spec_of(name):
    """The module and the argument_spec its main() gives AnsibleModule."""
    import importlib
    if fs.COLLECTIONS not in sys.path:
        sys.path.insert(0, fs.COLLECTIONS)
    mod = importlib.import_module("ansible_collections.zq.bootloader.plugins.modules." + name)
    taken = {}

    class Taken(Exception):
        pass

    def capture(argument_spec, **kwargs):
        taken.update(argument_spec)
        raise Taken()

    real = mod.AnsibleModule
    mod.AnsibleModule = capture
    try:
        mod.main()
    except Taken:
        pass
    finally:
        mod.AnsibleModule = real
    return mod, taken


@unittest.skipIf(fs.ansible_missing(), "ansible-core is not installed (scripts/setup installs it)")
class FirmwareModule(unittest.TestCase):
    PASSWORD = "Mod-pw-4412"

    @classmethod
    def setUpClass(cls):
        net = fs.network()
        cls.under = fs.FleetUnderTest([
            ("tcp1", {"zq_link": "eth", "zq_ip": net + "5", "zq_device": "kardo1-12", "sim_ethernet": "tcp",
                      "zq_password": cls.PASSWORD, "zq_firmware": "eth/kardo1-12.mhx"}),
            ("usb1", {"zq_link": "usb", "zq_serial": 3301, "zq_device": "orvel2m", "zq_firmware": "usb/orvel2m.mhx"}),
            ("usb2", {"zq_link": "usb", "zq_serial": 3302, "zq_device": "orvel2m", "zq_firmware": "usb/orvel2m.mhx"}),
        ]).start()
        cls.env = dict(cls.under.fleet.environment(), _dir=cls.under.dir)

    @classmethod
    def tearDownClass(cls):
        cls.under.close()

    def args(self, host, **more):
        d = self.under.fleet.devices[host]
        a = {"link": d["link"], "device": d["device"], "file": self.under.firmware_file(host),
             "executable": fs.ZQBOOTLOADER, "timeout": fs.DEVICE_TIMEOUT}
        if d["link"] == "eth":
            a.update(ip=d["ip"], password=self.PASSWORD)
        if d["link"] == "usb":
            a.update(serial_number=d["serial"])
        a.update(more)
        return a

    def test_arguments_that_cannot_work_fail_before_the_tool_runs(self):
        for case, changes, text in (
                ("Ethernet without a password", {"password": None}, "needs password"),
                ("Ethernet without an address", {"ip": None}, "needs ip"),
                ("a link the tool has no word for", {"link": "serial"}, "link must be"),
                ("an address beyond the serial line's", {"link": "com3", "address": 300}, "address must be"),
                ("a negative timeout", {"timeout": -1}, "timeout must not be negative")):
            with self.subTest(case=case):
                args = self.args("tcp1")
                for k, v in changes.items():
                    if v is None:
                        args.pop(k)
                    else:
                        args[k] = v
                mark = self.under.trace_marks()["tcp1"]
                r = run_module("firmware", args, self.env)
                self.assertTrue(r.get("failed"), r)
                self.assertIn(text, r["msg"])
                self.assertEqual(self.under.trace_marks()["tcp1"], mark)

    def test_the_password_reaches_the_device_and_nothing_else(self):
        for case, password, outcomes in (("the device's password", self.PASSWORD, ("updated", "unchanged")),
                                         ("a wrong password", "not-" + self.PASSWORD, ("failed",))):
            with self.subTest(case=case):
                r = run_module("firmware", self.args("tcp1", password=password), self.env)
                self.assertIn(r["outcome"], outcomes, r)
                outcome = r["outcome"]
                self.assertEqual(bool(r.get("failed")), outcome == "failed")
                if outcome == "failed":
                    self.assertIsNotNone(r["error_class"])
                self.assertNotIn(password, json.dumps(r))
                self.assertNotIn(password, " ".join(r["cmd"]))

    def test_check_mode_compares_and_a_second_update_leaves_the_device_alone(self):
        before = self.under.trace_marks()["usb2"]
        check = run_module("firmware", self.args("usb2"), self.env, check_mode=True)
        self.assertEqual((check["outcome"], check["changed"]), ("differs", True), check)
        self.assertEqual(self.under.writes_since("usb2", before), [])
        first = run_module("firmware", self.args("usb2"), self.env)
        self.assertEqual((first["outcome"], first["changed"]), ("updated", True), first)
        mark = self.under.trace_marks()["usb2"]
        again = run_module("firmware", self.args("usb2"), self.env)
        self.assertEqual((again["outcome"], again["changed"]), ("unchanged", False), again)
        self.assertEqual(self.under.writes_since("usb2", mark), [])
        self.assertGreater(first["max_rss_kib"], 0)

    def test_an_update_with_a_backup_folder_keeps_the_old_image_first(self):
        first = run_module("firmware", self.args("tcp1"), self.env)
        self.assertFalse(first.get("failed"), first)
        new_dir = os.path.join(self.under.dir, "firmware-backup-case")
        self.under.fleet.write_firmware(version="3.0.0", seed=11, folder=new_dir, only={"eth/kardo1-12.mhx"})
        backups = os.path.join(self.under.dir, "backups")
        os.makedirs(backups)
        for check_mode, outcome, files in ((True, "differs", 0), (False, "updated", 1)):
            with self.subTest(check_mode=check_mode):
                r = run_module("firmware", self.args("tcp1", file=self.under.firmware_file("tcp1", new_dir),
                                                     backup_dir=backups), self.env, check_mode=check_mode)
                self.assertEqual(r["outcome"], outcome, r)
                self.assertEqual(len(os.listdir(backups)), files, r)
        # The backup holds what the device had: the first file's image.
        backup = os.path.join(backups, os.listdir(backups)[0])
        original = fs.fleet_sim.firmware_bytes(self.under.firmware_file("tcp1"))
        kept = fs.fleet_sim.firmware_bytes(backup)
        self.assertTrue(all(kept.get(a) == b for a, b in original.items()))

    def test_a_usb_run_waits_for_the_hosts_usb_lock(self):
        lock_file = os.path.join(self.env["XDG_RUNTIME_DIR"], "zq-ZQGLOBALUSBMUTEX.lock")
        for case, lock_timeout, outcome in (("waiting", 120, "updated"), ("not waiting", 0, "failed")):
            with self.subTest(case=case):
                mark = self.under.trace_marks()["usb1"]
                fd = os.open(lock_file, os.O_RDWR | os.O_CREAT, 0o600)
                fcntl.flock(fd, fcntl.LOCK_EX)
                # Another program holds USB; it lets go a little later.
                release = threading.Timer(1.5, lambda: (fcntl.flock(fd, fcntl.LOCK_UN), os.close(fd)))
                release.start()
                try:
                    r = run_module("firmware", self.args("usb1", lock_timeout=lock_timeout), self.env)
                finally:
                    release.join()
                self.assertEqual(r["outcome"], outcome, r)
                if outcome == "updated":
                    self.assertGreater(r["attempts"], 1)
                    self.assertEqual(fs.fleet_sim.flash_differences(self.under.fleet.flash("usb1"),
                                                                    self.under.firmware_file("usb1")), 0)
                else:
                    self.assertEqual(r["error_class"], "busy")
                    self.assertEqual(r["attempts"], 1)
                    self.assertEqual(self.under.fleet.commands_seen("usb1", mark), [])

    def test_devices_lists_the_usb_devices_of_the_bus(self):
        r = run_module("devices", {"executable": fs.ZQBOOTLOADER}, self.env)
        self.assertFalse(r.get("failed"), r)
        hid = r["ansible_facts"]["zq_hid_devices"]
        self.assertEqual(sorted(int(d["serial"]) for d in hid), [3301, 3302], r)
        self.assertTrue(all(d["busy"] is False for d in hid), r)
        self.assertIsInstance(r["ansible_facts"]["zq_serial_ports"], list)


if __name__ == "__main__":
    unittest.main()
