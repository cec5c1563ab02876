"""Waves of the rollout: a wave with more failures than max_fail_percentage ends the rollout
before the next wave touches a device; a wave within the limit lets the rollout go on."""

import unittest

import fleet_support as fs

WAVES = [1, 4, "100%"]
MAX_FAIL = 30  # per cent: 1 of 4 (25 %) is within it, 2 of 4 (50 %) is not

# (case, how many devices of the second wave get another model's file, rollout goes on)
CASES = [
    ("too many failures in the second wave", 2, False),
    ("failures within the limit", 1, True),
]


def udp_fleet(failing):
    net = fs.network()
    hosts = []
    for i in range(10):
        wrong = 1 <= i <= failing  # hosts 1.. are the second wave
        hosts.append(("dev%02d" % i, {"zq_link": "eth", "zq_ip": net + str(10 + i), "zq_device": "kardo1-16-3",
                                      "zq_password": "plumb",
                                      "zq_firmware": "eth/kardo1-16-6.mhx" if wrong else "eth/kardo1-16-3.mhx"}))
    return hosts


@unittest.skipIf(fs.ansible_missing(), "ansible-playbook is not installed (scripts/setup installs it)")
class Waves(unittest.TestCase):
    def test_a_wave_over_the_failure_limit_stops_the_rollout(self):
        for case, failing, goes_on in CASES:
            with self.subTest(case=case):
                under = fs.FleetUnderTest(udp_fleet(failing)).start()
                try:
                    run = under.run_playbook({"zq_waves": WAVES, "zq_max_fail_percentage": MAX_FAIL})
                    names = [h for h, _ in under.hosts]
                    first, second, third = names[:1], names[1:5], names[5:]
                    failed = set(names[1:1 + failing])
                    outcomes = run.outcomes()
                    self.assertEqual(run.failed_hosts(), failed, run.output[-3000:])
                    for h in first + second:
                        self.assertEqual(outcomes[h], "refused" if h in failed else "updated", h)
                    for h in third:
                        if goes_on:
                            self.assertEqual(outcomes[h], "updated", h)
                        else:
                            self.assertEqual(outcomes[h], "not reached", h)
                            self.assertNotIn(h, run.recap)
                            # The simulator never heard from the tool.
                            self.assertEqual(under.fleet.commands_seen(h), [], h)
                    self.assertEqual(run.summary["stopped"], not goes_on)
                finally:
                    under.close()


if __name__ == "__main__":
    unittest.main()
