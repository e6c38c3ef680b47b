"""How the drills weigh answers against what the database holds (python3 -m unittest)."""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from drill import Booking, judge  # noqa: E402


def booking(instant: str, sent: float, answered: float, status: int) -> Booking:
    return Booking("p@example.com", instant, sent, answered, status)


class JudgeTest(unittest.TestCase):
    def test_counts_each_kind_of_outcome(self):
        bookings = [
            booking("i1", 0.0, 0.1, 201),   # acknowledged, stored
            booking("i2", 0.2, 0.3, 201),   # acknowledged, lost
            booking("i3", 0.4, 0.5, 500),   # error, yet stored
            booking("i4", 0.6, 0.7, 0),     # no answer, not stored
            booking("i5", 0.8, 0.9, 201),   # acknowledged, stored twice
        ]
        stored = {("p@example.com", "i1"): 1, ("p@example.com", "i3"): 1,
                  ("p@example.com", "i5"): 2, ("other@example.com", "i1"): 1}
        figures = judge(bookings, stored, since=0.0, fault_at=None)
        self.assertEqual(figures["acknowledged"], 3)
        self.assertEqual(figures["missing"], 1)
        self.assertEqual(figures["duplicated"], 1)
        self.assertEqual(figures["error_but_stored"], 1)
        self.assertEqual(figures["stored"], 4)  # another patient's row is not the run's
        self.assertEqual(figures["error_statuses"], {"500": 1, "0": 1})

    def test_outage_is_the_longest_pause_ending_after_the_fault(self):
        bookings = [
            booking("a", 0.0, 1.0, 201),
            booking("b", 1.1, 1.2, 500),   # a lone error before the outage
            booking("c", 1.3, 1.5, 201),
            booking("d", 1.6, 2.0, 201),
            booking("e", 2.1, 7.0, 201),   # the first success after the outage
            booking("f", 7.1, 7.2, 201),
        ]
        stored = {("p@example.com", x): 1 for x in "acdef"}
        figures = judge(bookings, stored, since=0.0, fault_at=1.1)
        self.assertAlmostEqual(figures["longest_without_booking_s"], 5.0)
        self.assertAlmostEqual(figures["bookings_again_after_s"], 5.9)


if __name__ == "__main__":
    unittest.main()
