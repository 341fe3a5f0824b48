"""The mesh lab's plumbing on a small, short run: the nodes start, churn stops and starts them,
searches and samples are recorded, the results are written. Times are the mesh's business, not
this test's: none is asserted."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NODE = None
NODES = 8


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
        return True
    except ImportError:
        return False


class MeshLabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="meshlab-test-")
        command = [sys.executable, os.path.join(TOP, "bench", "mesh_lab"),
                   "--nodes", str(NODES), "--minutes", "1", "--files", "10", "--churn", "25",
                   "--share-age", "10", "--search-timeout", "20", "--batch-seconds", "10",
                   "--sample-seconds", "15", "--searches", "12", "--crowd", "2",
                   "--crowd-mib", "0.25", "--crowd-at", "0.2", "--node", NODE,
                   "--out", cls.out]
        cls.finished = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=170)
        cls.output = cls.finished.stdout.decode("utf-8", errors="replace")
        path = os.path.join(cls.out, "results.json")
        cls.data = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                cls.data = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.data, "no results.json; the lab said:\n" + self.output)

    def test_run_ends_well_and_writes_its_results(self):
        self.assertEqual(self.finished.returncode, 0, self.output)
        self.assertEqual([e for e in self.data["events"] if e["kind"] != "no answer"], [],
                         self.output)
        for key in ("searches_by_distance", "per_node_steady", "rss", "crowd"):
            self.assertIn(key, self.data["summary"])
        self.assertEqual(len(self.data["load"][0]), 4)

    def test_every_node_started_and_churn_stopped_some_both_ways(self):
        first = self.data["nodes"][:NODES]
        self.assertTrue(all(n["lifetimes"] for n in first))
        ends = [life[2] for n in self.data["nodes"] for life in n["lifetimes"]]
        self.assertIn("SIGKILL", ends)
        # Quit by churn and by the end of the run; every life ended, none unbidden.
        self.assertIn("quit", ends)
        self.assertNotIn(None, ends)
        self.assertGreater(sum(len(n["lifetimes"]) for n in self.data["nodes"]), NODES)

    def test_samples_cover_every_node_with_its_figures(self):
        sampled = {s["node"] for s in self.data["samples"]}
        self.assertTrue(set(range(NODES)) <= sampled)
        for s in self.data["samples"]:
            self.assertGreater(s["rss_kb"], 0)
            self.assertGreater(s["threads"], 0)
            self.assertIn("keys", s)
            self.assertIn("upstream", s)
        # Every node talked to the mesh: it sent commands and got some.
        last = {}
        for s in self.data["samples"]:
            last[s["node"]] = s
        for s in last.values():
            self.assertGreater(sum(v[0] for v in s["traffic"].values()), 0)
            self.assertGreater(sum(v[2] for v in s["traffic"].values()), 0)

    def test_searches_are_recorded_with_distance_and_outcome(self):
        ran = [s for s in self.data["searches"] if "start" in s]
        self.assertTrue(ran, self.output)
        for s in ran:
            self.assertIn(s["kind"], ("shared", "absent", "fresh"))
            self.assertIn("first_hit", s)
            self.assertIn("distance", s)
            if s["kind"] != "absent":
                self.assertEqual(len(s["hash"]), 32)

    def test_charts_are_drawn(self):
        if not has_matplotlib():
            self.skipTest("python3-matplotlib is not installed: charts not checked")
        for name in ("success_by_distance.png", "first_hit.png", "commands.png", "rss.png"):
            path = os.path.join(self.out, name)
            self.assertTrue(os.path.exists(path), name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    NODE = sys.argv.pop(1)
    unittest.main(verbosity=2)
