"""The lab's run: starts the mesh, plays the scenario (churn, shares, searches, downloads, a
crowd on one file), samples every node, and writes what it saw."""

import argparse
import concurrent.futures
import datetime
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time

from . import control, library, mesh, report

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
DEFAULT_NODE = os.path.join(TOP, "build", "release", "app", "mivel-node")


def parse_options(argv):
    p = argparse.ArgumentParser(
        prog="mesh_lab",
        description="Runs a loopback mesh of mivel-node processes with churn, searches and "
                    "downloads; writes results.json and PNG charts.")
    p.add_argument("--nodes", type=int, default=20, help="live nodes (default 20)")
    p.add_argument("--minutes", type=float, default=30, help="length of the scenario")
    p.add_argument("--churn", type=float, default=5,
                   help="percent of the nodes that leave per minute, as many join (default 5)")
    p.add_argument("--files", type=int, default=60, help="rare files per node (default 60)")
    p.add_argument("--ratio", type=float, default=10,
                   help="files in the mesh per key table place: sets the nodes' lab key limit "
                        "(default 10; 0 keeps the node's own limit)")
    p.add_argument("--searches", type=float, default=0,
                   help="searches per minute (default: a fifth of the nodes, at least 4)")
    p.add_argument("--absent", type=float, default=0.1,
                   help="share of searches for words no file has (default 0.1)")
    p.add_argument("--share-age", type=float, default=120,
                   help="seconds a file is shared before it is searched for (default 120)")
    p.add_argument("--search-timeout", type=float, default=120,
                   help="seconds a search is followed (default 120)")
    p.add_argument("--batch-seconds", type=float, default=30,
                   help="seconds between batches of searches (default 30)")
    p.add_argument("--sample-seconds", type=float, default=60,
                   help="seconds between samples of every node (default 60)")
    p.add_argument("--downloads", type=float, default=0.2,
                   help="share of found files that the searcher downloads (default 0.2)")
    p.add_argument("--crowd", type=int, default=10,
                   help="nodes downloading one popular file at once (default 10; 0: none)")
    p.add_argument("--crowd-mib", type=float, default=64, help="its size (default 64 MiB)")
    p.add_argument("--crowd-at", type=float, default=0.4,
                   help="when the crowd starts, as a share of the run (default 0.4)")
    p.add_argument("--long-lived", type=float, default=0.1,
                   help="share of nodes that never leave (default 0.1, at least 2)")
    p.add_argument("--settle-max", type=float, default=600,
                   help="seconds the first nodes get to encode their files before the "
                        "scenario starts (default 600)")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="a line for every node's mivel.stt, such as QueryLinks=4 (repeatable)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--node", default=DEFAULT_NODE, help="the mivel-node to run")
    p.add_argument("--out", help="folder for results.json and the charts "
                                 "(default build/meshlab/run-TIME)")
    p.add_argument("--work", help="folder for the nodes' folders (default: a temporary one, "
                                  "removed at the end)")
    p.add_argument("--keep", action="store_true", help="keep the nodes' folders")
    p.add_argument("--no-charts", action="store_true")
    p.add_argument("--label", default="", help="a note kept in the results")
    p.add_argument("--report", metavar="FOLDER",
                   help="run nothing: summarise FOLDER/results.json again, as text and "
                        "Markdown, and draw its charts there")
    options = p.parse_args(argv)
    if options.nodes < 2:
        p.error("--nodes must be at least 2")
    for line in options.set:
        if "=" not in line:
            p.error(f"--set {line}: NAME=VALUE expected")
    if options.searches <= 0:
        options.searches = max(4.0, options.nodes / 5)
    return options


class Lab:
    def __init__(self, options):
        self.o = options
        self.rng = random.Random(options.seed)
        self.namer = library.Namer(self.rng)
        # Ports from a source of their own: labs with the same seed may run side by side.
        self.ports = mesh.PortPool(random.Random())
        self.lock = threading.RLock()
        self.nodes = []
        self.files = {}          # hash -> LibraryFile
        self.shared_at = {}      # (node ident, hash) -> time its encoding was seen complete
        self.placed_at = {}      # (node ident, hash) -> time it was put in the upload folder
        self.searches = []
        self.downloads = []
        self.samples = []
        self.events = []
        self.loads = []
        self.graph = {}
        self.graph_at = None
        self.crowd = None
        self.stopping = False
        self.followers = []
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)
        self.start_time = None
        self.scenario_start = None
        self.settled = None
        self.key_limit = 0
        self.work = None
        self.env = dict(os.environ)

    # --- time and log -----------------------------------------------------------------------

    def now(self):
        return time.monotonic() - self.start_time

    def log(self, text):
        print(f"[{self.now():7.1f}s] {text}", flush=True)

    def event(self, kind, **fields):
        record = {"t": round(self.now(), 2), "kind": kind, **fields}
        with self.lock:
            self.events.append(record)
        self.log(f"{kind}: {fields}")

    # --- nodes and their files --------------------------------------------------------------

    def new_node(self, long_lived=False):
        ident = len(self.nodes)
        folder = os.path.join(self.work, f"n{ident:03d}")
        os.makedirs(os.path.join(folder, "up"))
        node = mesh.Node(ident, folder, self.ports.take(), long_lived)
        node.write_settings(self.key_limit, 120,
                            [tuple(x.strip() for x in line.split("=", 1)) for line in self.o.set])
        self.nodes.append(node)
        return node

    def place(self, node, library_file):
        path = library_file.write(os.path.join(node.folder, "up"))
        with self.lock:
            self.files[library_file.hash] = library_file
            node.pending[library_file.hash] = path
            self.placed_at[(node.ident, library_file.hash)] = self.now()

    def give_files(self, node, count):
        for _ in range(count):
            self.place(node, library.small_file(self.namer, self.rng))

    def note_encoded(self):
        """Moves the files that left the upload folders (encoded) to their nodes' cache."""
        with self.lock:
            for node in self.nodes:
                for h, path in list(node.pending.items()):
                    if not os.path.exists(path):
                        del node.pending[h]
                        node.encoded.add(h)
                        self.shared_at[(node.ident, h)] = self.now()

    def seeds_for(self, node, candidates):
        long_lived = [n for n in candidates if n.long_lived and n is not node]
        others = [n for n in candidates if not n.long_lived and n is not node]
        seeds = self.rng.sample(others, min(3, len(others)))
        seeds += self.rng.sample(long_lived, min(2, len(long_lived)))
        return seeds

    def start_node(self, node):
        if node.lifetimes and not self.ports.free(node.port):
            # Taken while the node was away (by a lab running beside this one): it comes back
            # on another port, as a real node whose port was taken would.
            node.port = self.ports.take()
            self.log(f"node {node.ident} moves to port {node.port}")
        node.start(self.o.node, self.now(), self.env)
        if not node.wait_started(60):
            process = node.process
            code = process.poll() if process else None
            self.event("start failed", node=node.ident, status=code, tail=node.output_tail())
            if process and process.poll() is None:
                node.kill(self.now())
            node.ended(self.now(), "did not start")
            return False
        return True

    def live_nodes(self):
        return [n for n in self.nodes if n.live]

    # --- the mesh ---------------------------------------------------------------------------

    def build(self):
        o = self.o
        long_lived = max(2, round(o.nodes * o.long_lived))
        popular = max(2, o.nodes // 2)
        total_files = o.nodes * o.files + popular
        if o.ratio > 0:
            # A table trims its own keys last, but trims them: it must hold a node's own files
            # several times over, or holders forget what they share.
            self.key_limit = max(10, int(total_files / o.ratio), 5 * (o.files + 10))
        for i in range(o.nodes):
            self.new_node(long_lived=i < long_lived)
        for node in self.nodes:
            self.give_files(node, o.files)
        for _ in range(popular):
            f = library.small_file(self.namer, self.rng, popular=True)
            for node in self.rng.sample(self.nodes, min(len(self.nodes), self.rng.randint(3, 8))):
                self.place(node, f)
        if o.crowd > 0:
            self.crowd_file = library.large_file(self.namer, self.rng, o.crowd_mib)
            self.crowd_holder = self.nodes[0]
            self.place(self.crowd_holder, self.crowd_file)
        self.log(f"{o.nodes} nodes, {total_files} files, key limit "
                 f"{self.key_limit or 'the node default'}")
        for i, node in enumerate(self.nodes):
            node.write_node_list(self.seeds_for(node, self.nodes[:i]))
        # Started a few at a time, as a mesh grows.
        batch = 10
        for i in range(0, len(self.nodes), batch):
            group = self.nodes[i:i + batch]
            for node in group:
                node.start(self.o.node, self.now(), self.env)
            for node in group:
                if not node.wait_started(60):
                    self.event("start failed", node=node.ident, status=node.process.poll(),
                               tail=node.output_tail())
                    if node.process.poll() is None:
                        node.kill(self.now())
                    node.ended(self.now(), "did not start")
        self.log(f"{len(self.live_nodes())} nodes started")

    def snapshot(self):
        graph = mesh.link_graph(self.nodes, self.pool)
        with self.lock:
            self.graph = graph
            self.graph_at = self.now()
        return graph

    # --- churn ------------------------------------------------------------------------------

    def churn(self, count, minute):
        with self.lock:
            candidates = [n for n in self.live_nodes() if not n.long_lived and n.protected == 0]
            leaving = self.rng.sample(candidates, min(count, len(candidates)))
            for node in leaving:
                node.protected += 1  # not picked by trials while it goes
        done = []
        for i, node in enumerate(leaving):
            if (minute + i) % 2 == 0:
                done.append(self.pool.submit(self.leave, node, "quit"))
            else:
                done.append(self.pool.submit(self.leave, node, "kill"))
        for f in done:
            f.result()
        for _ in range(len(leaving)):
            self.join(leaving)

    def leave(self, node, how):
        node.bidden = True
        if how == "quit":
            result = node.quit(self.now())
            if result != "quit":
                self.event("quit trouble", node=node.ident, how=result, tail=node.output_tail())
        else:
            node.kill(self.now())
        with self.lock:
            node.protected -= 1

    def join(self, just_left):
        with self.lock:
            stopped = [n for n in self.nodes
                       if not n.live and n.lifetimes and n not in just_left]
            if stopped and self.rng.random() < 0.5:
                node = self.rng.choice(stopped)
                how = "back"
            else:
                node = self.new_node()
                self.give_files(node, self.o.files)
                node.write_node_list(self.seeds_for(node, self.live_nodes()))
                how = "new"
        if self.start_node(node):
            self.log(f"node {node.ident} joined ({how})")

    # --- sampling ---------------------------------------------------------------------------

    def sample_node(self, node, at):
        process = node.process
        if process is None:
            return None
        figures = control.process_figures(process.pid)
        row = {"t": at, "node": node.ident, "life": node.incarnation}
        try:
            _, traffic = control.ask(node.folder, "traffic", timeout=10)
            _, status = control.ask(node.folder, "status", timeout=10)
        except control.ControlError as e:
            if not node.bidden and node.process is process and process.poll() is None:
                self.event("no answer", node=node.ident, error=str(e))
            return None
        if figures is None:
            return None
        row.update(figures)
        row.update(control.parse_status(status))
        row["traffic"] = control.parse_traffic(traffic)
        return row

    def sample(self):
        at = round(self.now(), 1)
        rows = [r for r in self.pool.map(lambda n: self.sample_node(n, at), self.live_nodes())
                if r]
        load = control.load_average()
        with self.lock:
            self.samples.extend(rows)
            self.loads.append([at] + load)
        live = len(self.live_nodes())
        rss = sorted(r["rss_kb"] for r in rows) or [0]
        self.log(f"sampled {len(rows)}/{live} nodes; RSS median {rss[len(rss) // 2] // 1024} MB; "
                 f"load {load[0]:.1f}")

    def watch(self):
        """Notes nodes that exit without being asked to."""
        while not self.stopping:
            for node in list(self.nodes):
                with self.lock:
                    status = None if node.bidden else node.exited_unbidden()
                    if status is None:
                        continue
                    tail = node.output_tail()
                    node.ended(self.now(), f"exited unbidden, status {status}")
                self.event("exited unbidden", node=node.ident, status=status, tail=tail)
            time.sleep(1)

    # --- searches ---------------------------------------------------------------------------

    def old_enough(self, min_age):
        """The files some live node has shared for at least min_age seconds."""
        now = self.now()
        found = set()
        for n in self.live_nodes():
            for h in n.encoded:
                if now - self.shared_at.get((n.ident, h), now) >= min_age:
                    found.add(h)
        return found

    def pick_searcher(self, exclude):
        live = [n for n in self.live_nodes() if n not in exclude and n.process is not None]
        return self.rng.choice(live) if live else None

    def batch(self, count):
        self.note_encoded()
        graph = self.snapshot()
        with self.lock:
            old_enough = sorted(self.old_enough(self.o.share_age) - {self.crowd_hash()})
            trials = []
            for i in range(count):
                if self.rng.random() < self.o.absent:
                    searcher = self.pick_searcher(())
                    if searcher:
                        trials.append(("absent", searcher, None, self.namer.absent_words(), []))
                    continue
                if not old_enough:
                    break
                target = self.files[self.rng.choice(old_enough)]
                holders = [n for n in self.live_nodes() if target.hash in n.encoded]
                # A node leaves out the keys of files in its own download list.
                searcher = self.pick_searcher(
                    holders + [n for n in self.nodes if target.hash in n.fetched])
                if searcher:
                    trials.append(("shared", searcher, target,
                                   library.search_words(target, self.rng), holders))
            fresh = self.fresh_pair(graph)
            if fresh:
                trials.append(fresh)
            for trial in trials:
                trial[1].protected += 1
                if trial[0] == "fresh":
                    for h in trial[4]:
                        h.protected += 1
        for trial in trials:
            follower = threading.Thread(target=self.follow, args=(trial, graph), daemon=True)
            follower.start()
            self.followers.append(follower)

    def fresh_pair(self, graph):
        """A searcher and a node a few links from it that shares a new file as the search
        starts: how fast a fresh file is found."""
        live = {n.ident: n for n in self.live_nodes() if n.protected == 0}
        idents = list(live)
        self.rng.shuffle(idents)
        want = self.rng.choice((2, 3, 3, 4))
        for s in idents[:30]:
            far = [i for i, d in mesh.distances(graph, s).items() if d == want and i in live]
            if far:
                holder = live[self.rng.choice(far)]
                f = library.small_file(self.namer, self.rng)
                return ("fresh", live[s], f, library.search_words(f, self.rng), [holder])
        return None

    def crowd_hash(self):
        return self.crowd_file.hash if self.o.crowd > 0 else None

    def follow(self, trial, graph):
        kind, searcher, target, words, holders = trial
        record = {"kind": kind, "searcher": searcher.ident, "words": words,
                  "hash": target.hash if target else None,
                  "name": target.name if target else None,
                  "popular": bool(target and target.popular),
                  "graph_age": round(self.now() - (self.graph_at or 0), 1)}
        try:
            if kind == "fresh":
                self.place(holders[0], target)
            dist = mesh.distances(graph, searcher.ident)
            holder_distances = sorted(dist.get(h.ident, -1) for h in holders)
            reachable = [d for d in holder_distances if d >= 0]
            record["holders"] = len(holders)
            record["holder_distances"] = holder_distances
            record["distance"] = min(reachable) if reachable else None
            record["start"] = round(self.now(), 2)
            started = time.monotonic()
            quoted = " ".join(quote(w) for w in words)
            record["first_hit"] = None
            record["keys_at_end"] = 0
            status, text = control.ask(searcher.folder, f"search {quoted}", timeout=15)
            if status != "0":
                record["error"] = text.strip()
                return
            if hit(text, target):
                record["first_hit"] = round(time.monotonic() - started, 2)
            while record["first_hit"] is None and time.monotonic() - started < self.o.search_timeout:
                if not searcher.live or self.stopping:
                    record["error"] = "searcher gone"
                    break
                time.sleep(0.5)
                status, text = control.ask(searcher.folder, f"keys {quoted}", timeout=15)
                if hit(text, target):
                    record["first_hit"] = round(time.monotonic() - started, 2)
            record["keys_at_end"] = len(control.rows(text))
            if searcher.live:
                control.ask(searcher.folder, f"unsearch {quoted}", timeout=15)
            record["live_holders_at_end"] = sum(1 for h in holders if h.live)
            if (kind == "shared" and record["first_hit"] is not None and
                    self.rng.random() < self.o.downloads):
                self.download(searcher, target, "found")
        except control.ControlError as e:
            record["error"] = str(e)
        finally:
            with self.lock:
                self.searches.append(record)
                searcher.protected -= 1
                if kind == "fresh":
                    for h in holders:
                        h.protected -= 1
            tag = f"{record['first_hit']} s" if record.get("first_hit") is not None else "none"
            self.log(f"search {kind} d={record.get('distance')} from {searcher.ident}: {tag}")

    # --- downloads --------------------------------------------------------------------------

    def download(self, node, target, why, started=None, timeout=600):
        """Downloads target on node (its key is known there) and waits for the decoded file."""
        record = {"kind": why, "node": node.ident, "hash": target.hash, "size": target.size,
                  "start": round(self.now(), 2), "seconds": None}
        began = started or time.monotonic()
        node.fetched.add(target.hash)
        try:
            status, text = control.ask(node.folder, f"download {target.hash}", timeout=15)
            if status != "0":
                record["error"] = text.strip()
                return record
            while time.monotonic() - began < timeout and not self.stopping:
                if not node.live:
                    record["error"] = "downloader gone"
                    break
                _, text = control.ask(node.folder, "downloads", timeout=15)
                row = [r for r in control.rows(text) if r and r[0] == target.hash]
                if row and row[0][-1] == "完了":
                    record["seconds"] = round(time.monotonic() - began, 2)
                    with self.lock:
                        node.encoded.add(target.hash)
                        self.shared_at[(node.ident, target.hash)] = self.now()
                    break
                time.sleep(0.5)
            record["holders_live"] = sum(1 for n in self.live_nodes()
                                         if target.hash in n.encoded)
        except control.ControlError as e:
            record["error"] = str(e)
        finally:
            with self.lock:
                self.downloads.append(record)
        if record["seconds"] is None and "error" not in record:
            self.event("download not done", node=node.ident, hash=target.hash,
                       holders_live=record.get("holders_live"))
        return record

    def find_key(self, node, h, timeout=120):
        control.ask(node.folder, f"search %{h}", timeout=15)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.stopping:
            _, text = control.ask(node.folder, f"keys %{h}", timeout=15)
            if any(r and r[0] == h for r in control.rows(text)):
                return True
            time.sleep(0.5)
        return False

    def run_crowd(self):
        """One download of the popular large file alone, then the crowd on it at once; all
        unpaced, from its one holder."""
        f = self.crowd_file
        holder = self.crowd_holder
        result = {"hash": f.hash, "size": f.size, "holder": holder.ident, "solo": None,
                  "crowd": []}
        with self.lock:
            picks = [n for n in self.live_nodes()
                     if n is not holder and n.protected == 0 and not n.long_lived]
            picks = self.rng.sample(picks, min(len(picks), self.o.crowd + 1))
            for n in picks:
                n.protected += 1
            holder.protected += 1
        self.log(f"crowd: {len(picks)} nodes on {f.name} ({f.size} bytes)")
        try:
            for n in [holder] + picks:
                for line in ("set upcap 0", "set downcap 0", "set pace 0"):
                    control.ask(n.folder, line, timeout=15)
            found = list(self.pool.map(lambda n: self.find_key(n, f.hash), picks))
            result["keys_found"] = sum(found)
            # A node that did not find the key links to the holder and asks again: the crowd
            # measures the download, and a search that failed is counted among the searches.
            missed = [n for n, ok in zip(picks, found) if not ok]
            result["linked_to_holder"] = len(missed)
            for n in missed:
                control.ask(n.folder, f"connect {holder.address}", timeout=15)
            again = list(self.pool.map(lambda n: self.find_key(n, f.hash), missed))
            found = [ok or (n in missed and again[missed.index(n)]) for n, ok in zip(picks, found)]
            ready = [n for n, ok in zip(picks, found) if ok]
            if not ready:
                return result
            solo, crowd = ready[0], ready[1:]
            result["solo"] = self.download(solo, f, "solo")
            # The solo downloader lets go of its copy, so that the crowd has one holder.
            control.ask(solo.folder, f"purge {f.hash} --yes", timeout=30)
            with self.lock:
                solo.encoded.discard(f.hash)
            began = time.monotonic()
            result["start"] = round(self.now(), 2)
            result["crowd"] = list(self.pool.map(
                lambda n: self.download(n, f, "crowd", started=began), crowd))
        except control.ControlError as e:
            result["error"] = str(e)
        finally:
            with self.lock:
                for n in picks:
                    n.protected -= 1
                holder.protected -= 1
            self.crowd = result
            times = [d["seconds"] for d in result["crowd"]]
            solo_time = result["solo"]["seconds"] if result["solo"] else None
            self.log(f"crowd done: solo {solo_time} s, crowd {times}")

    # --- the run ----------------------------------------------------------------------------

    def run(self):
        o = self.o
        self.start_time = time.monotonic()
        self.work = o.work or tempfile.mkdtemp(prefix="meshlab-")
        os.makedirs(self.work, exist_ok=True)
        started_wall = datetime.datetime.now(datetime.timezone.utc)
        self.build()
        watcher = threading.Thread(target=self.watch, daemon=True)
        watcher.start()
        self.settle()
        scenario_start = self.scenario_start = round(self.now(), 1)
        end = scenario_start + o.minutes * 60
        next_sample = scenario_start
        next_batch = scenario_start + min(o.share_age, o.minutes * 60 / 3)
        # A short run gets its first churn half-way, so that it has one.
        next_churn = scenario_start + min(60, o.minutes * 30)
        churn_debt = 0.0
        minute = 0
        crowd_thread = None
        crowd_at = scenario_start + o.minutes * 60 * o.crowd_at
        per_batch = o.searches * o.batch_seconds / 60
        batch_debt = 0.0
        try:
            while self.now() < end:
                t = self.now()
                if t >= next_sample:
                    self.note_encoded()
                    self.sample()
                    next_sample += o.sample_seconds
                if t >= next_churn:
                    minute += 1
                    churn_debt += len(self.live_nodes()) * o.churn / 100
                    count = int(churn_debt)
                    churn_debt -= count
                    if count:
                        self.churn(count, minute)
                    next_churn += 60
                if t >= next_batch and t + o.search_timeout <= end + 1:
                    batch_debt += per_batch
                    count = int(batch_debt)
                    batch_debt -= count
                    self.batch(count)
                    next_batch += o.batch_seconds
                if o.crowd > 0 and crowd_thread is None and t >= crowd_at:
                    crowd_thread = threading.Thread(target=self.run_crowd, daemon=True)
                    crowd_thread.start()
                time.sleep(0.2)
            self.note_encoded()
            self.sample()
            # Searches and downloads still followed get their time, then everything stops.
            deadline = time.monotonic() + o.search_timeout + 30
            for follower in self.followers + ([crowd_thread] if crowd_thread else []):
                follower.join(max(0.0, deadline - time.monotonic()))
        finally:
            self.stopping = True
            self.shutdown()
        if crowd_thread:
            crowd_thread.join(60)
        return started_wall

    def settle(self):
        """Waits until the first nodes have encoded their files: the encoding of thousands of
        files at once takes the machine for minutes, and the scenario is about the mesh."""
        began = self.now()
        next_sample = began
        while self.now() - began < self.o.settle_max:
            self.note_encoded()
            with self.lock:
                left = sum(len(n.pending) for n in self.live_nodes())
            if left == 0:
                break
            if self.now() >= next_sample:
                self.sample()
                self.log(f"settling: {left} files to encode")
                next_sample += self.o.sample_seconds
            time.sleep(1)
        self.settled = round(self.now() - began, 1)
        self.log(f"settled in {self.settled} s")

    def shutdown(self):
        def stop(node):
            node.bidden = True
            if node.live:
                how = node.quit(self.now())
                if how != "quit":
                    self.event("quit trouble", node=node.ident, how=how,
                               tail=node.output_tail())
        list(self.pool.map(stop, [n for n in self.nodes if n.live]))

    def results(self, started_wall):
        o = self.o
        return {
            "options": {k: v for k, v in vars(o).items()},
            "started": started_wall.isoformat(timespec="seconds"),
            "machine": {"cpus": os.cpu_count(),
                        "memory_kb": meminfo_total()},
            "scenario_start": self.scenario_start,
            "settle_seconds": self.settled,
            "key_limit": self.key_limit,
            "files_in_mesh": len(self.files),
            "load": self.loads,
            "nodes": [{"node": n.ident, "port": n.port, "long_lived": n.long_lived,
                       "lifetimes": n.lifetimes} for n in self.nodes],
            "samples": self.samples,
            "searches": sorted(self.searches, key=lambda s: s.get("start", 0)),
            "downloads": self.downloads,
            "crowd": self.crowd,
            "events": self.events,
        }


def quote(word):
    return "'" + word.replace("'", "''") + "'"


def hit(text, target):
    rows = control.rows(text)
    if target is None:
        return bool(rows)
    return any(r and r[0] == target.hash for r in rows)


def meminfo_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                return int(line.split()[1])
    return None


def main(argv=None):
    o = parse_options(sys.argv[1:] if argv is None else argv)
    if o.report:
        with open(os.path.join(o.report, "results.json"), encoding="utf-8") as f:
            data = json.load(f)
        data["summary"] = report.summarise(data)
        print(report.text(data["summary"]))
        print()
        print(report.markdown(data))
        if not o.no_charts and report.charts(data, o.report) is None:
            print("charts skipped: python3-matplotlib is not installed")
        return 0
    if not os.access(o.node, os.X_OK):
        print(f"mesh_lab: no mivel-node at {o.node} (build it, or give --node)", file=sys.stderr)
        return 2
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    out = o.out or os.path.join(TOP, "build", "meshlab", f"run-{stamp}")
    os.makedirs(out, exist_ok=True)
    lab = Lab(o)
    started = None
    try:
        started = lab.run()
    finally:
        data = lab.results(started or datetime.datetime.now(datetime.timezone.utc))
        data["summary"] = report.summarise(data)
        path = os.path.join(out, "results.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False, indent=1)
        os.replace(path + ".tmp", path)
        print(f"wrote {path}")
        print(report.text(data["summary"]))
        if not o.no_charts:
            drawn = report.charts(data, out)
            if drawn is None:
                print("charts skipped: python3-matplotlib is not installed")
            else:
                print("charts: " + ", ".join(drawn))
        if lab.work and not o.keep and not o.work:
            shutil.rmtree(lab.work, ignore_errors=True)
    unbidden = [e for e in data["events"] if e["kind"] == "exited unbidden"]
    return 1 if unbidden else 0
