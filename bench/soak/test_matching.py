"""How the soak pairs answers with committed changes (python3 -m unittest discover -s bench/soak)."""
import sys
import unittest
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from soak import explain  # noqa: E402

NEVER = float("inf")


class ExplainTest(unittest.TestCase):
    # (what happened, acknowledged (start, end), others (start, end, status), commits,
    #  missing acknowledgements, stored after an error by status, unexplained commits)
    CASES = [
        ("booked, cancelled, booked again", [(0, 1), (5, 6)], [], [0.5, 5.5], 0, {}, 0),
        ("two in flight: one 201, one 409", [(0, 1)], [(0.1, 1.1, 409)], [0.5], 0, {}, 0),
        ("the 201's change lies only inside the 409's interval", [(0, 1)], [(0.2, 1.2, 409)], [1.1], 1, {409: 1}, 0),
        ("acknowledged, nothing committed", [(0, 1)], [], [], 1, {}, 0),
        ("acknowledged, committed after the answer", [(0, 1)], [], [1.5], 1, {}, 1),
        ("one acknowledgement stored twice", [(0, 1)], [], [0.3, 0.6], 0, {}, 1),
        ("a 500 that was stored", [], [(0, 1, 500)], [0.5], 0, {500: 1}, 0),
        ("no answer, stored long after", [], [(0, NEVER, 0)], [50], 0, {0: 1}, 0),
        ("a 409 and a request without an answer: put down to the latter", [], [(0, 1, 409), (0, NEVER, 0)],
         [0.5], 0, {0: 1}, 0),
        ("a 409 and a 500", [], [(0, 1, 409), (0, 2, 500)], [0.5], 0, {500: 1}, 0),
        ("a change while nothing of its key was in flight", [(0, 1)], [(2, 3, 409)], [0.5, 4], 0, {}, 1),
        # The greedy order matters: the short interval must take the early change, leaving the
        # late one to the long interval.
        ("overlapping acknowledgements", [(0, 10), (0, 1)], [], [0.5, 9], 0, {}, 0),
    ]

    def test_cases(self):
        for name, acks, others, commits, missing, after_error, unexplained in self.CASES:
            with self.subTest(name):
                found = explain(acks, others, commits)
                self.assertEqual(len(found["missing"]), missing)
                self.assertEqual(found["after_error"], Counter(after_error))
                self.assertEqual(found["unexplained"], unexplained)


if __name__ == "__main__":
    unittest.main()
