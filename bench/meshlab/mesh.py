"""The lab's nodes: a folder, a port and a mivel-node process each, started, stopped and
killed on the loopback."""

import collections
import os
import signal
import socket
import subprocess
import time

from . import control

LOOPBACK = "127.0.0.1"

SETTINGS = (
    "mivel:\r\n"
    "\tbasic config:\r\n"
    "\t\tport = {port}\r\n"
    "\t\tspeed = {speed}\r\n"
    "\t\tgroup:\r\n"
    "\t\t\t_ = 【もせ】音楽情報交換スレ【アルバム】\r\n"
    "\t\t\t_ = '自主制作映画 '\r\n"
    "\t\t\t_ = 合法\r\n"
    "\t\tDownloadFolder = down\r\n"
    "\t\tUploadFolder = up\r\n"
    "\t\tCacheFolder = cache\r\n"
    "{extra}"
)


class PortPool:
    """Listening ports for the nodes: below the ephemeral range, so that no outgoing link takes
    one, and free when handed out."""

    def __init__(self, rng, low=20000, high=32000):
        self.candidates = list(range(low, high))
        rng.shuffle(self.candidates)
        self.given = set()

    def take(self):
        while self.candidates:
            port = self.candidates.pop()
            if not self.free(port):
                continue
            self.given.add(port)
            return port
        raise RuntimeError("no free port left")

    @staticmethod
    def free(port):
        """Whether a node could listen on the port now (another lab may hold it)."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False
        finally:
            probe.close()


class Node:
    """One folder of the lab and the process running in it, if any."""

    def __init__(self, ident, folder, port, long_lived):
        self.ident = ident
        self.folder = folder
        self.port = port
        self.long_lived = long_lived
        self.process = None
        self.incarnation = 0
        self.encoded = set()    # hashes complete in its cache
        self.pending = {}       # hash -> its file in the upload folder, not encoded yet
        self.fetched = set()    # hashes put in its download list
        self.protected = 0      # trials that need it alive: churn leaves it alone
        self.lifetimes = []     # [start, end or None, how it ended]
        self.out = None
        self.bidden = False     # asked to stop: its exit is no finding

    @property
    def address(self):
        return f"{LOOPBACK}:{self.port}"

    @property
    def live(self):
        return self.process is not None

    def write_settings(self, key_limit, speed, settings):
        extra = ""
        if key_limit:
            extra += f"\t\tLabKeyLimit = {key_limit}\r\n"
        for name, value in settings:
            extra += f"\t\t{name} = {value}\r\n"
        with open(os.path.join(self.folder, "mivel.stt"), "w", encoding="utf-8") as f:
            f.write(SETTINGS.format(port=self.port, speed=speed, extra=extra))

    def write_node_list(self, seeds):
        with open(os.path.join(self.folder, "Noderef.txt"), "w") as f:
            for seed in seeds:
                f.write(seed.address + "\n")

    def start(self, binary, now, env=None):
        self.out = open(os.path.join(self.folder, "node.out"), "ab")
        self.process = subprocess.Popen(
            [binary, "--dir", self.folder, "--address", LOOPBACK, "--port", str(self.port)],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
            start_new_session=True, env=env)
        self.incarnation += 1
        # A start that fails is told by the starter, not as an exit unbidden.
        self.bidden = True
        self.lifetimes.append([now, None, None])

    def wait_started(self, timeout):
        """True once the node answers on its control socket."""
        process = self.process
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process is None or process.poll() is not None:
                return False
            try:
                status, _ = control.ask(self.folder, "self", timeout=5, busy_tries=2)
                if status == "0":
                    self.bidden = False
                    return True
            except control.ControlError:
                pass
            time.sleep(0.2)
        return False

    def ended(self, now, how):
        self.process = None
        if self.out:
            self.out.close()
            self.out = None
        if self.lifetimes and self.lifetimes[-1][1] is None:
            self.lifetimes[-1][1] = now
            self.lifetimes[-1][2] = how

    def quit(self, now, timeout=30):
        """Stops the node with its console's quit; a node that does not stop in time is killed.
        Returns how it ended."""
        process = self.process
        if process is None:
            return "gone already"
        how = "quit"
        try:
            control.ask(self.folder, "quit", timeout=10)
        except control.ControlError:
            how = "quit unanswered"
        try:
            code = process.wait(timeout)
            if code != 0:
                how = f"quit, exit status {code}"
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            how = "did not stop: killed"
        self.ended(now, how)
        return how

    def kill(self, now):
        process = self.process
        if process is None:
            return "gone already"
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.ended(now, "SIGKILL")
        return "SIGKILL"

    def exited_unbidden(self):
        """The exit status of a process that ended without being asked to, or None."""
        if self.process is None:
            return None
        return self.process.poll()

    def output_tail(self, lines=20):
        try:
            with open(os.path.join(self.folder, "node.out"), "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - 8192))
                text = f.read().decode("utf-8", errors="replace")
            return text.split("\n")[-lines:]
        except OSError:
            return []


def link_graph(nodes, pool):
    """The mesh links of every live node, as an undirected graph of node idents; links are taken
    from both ends' listings."""
    by_address = {n.address: n.ident for n in nodes}
    live = [n for n in nodes if n.live]
    graph = collections.defaultdict(set)

    def links_of(node):
        try:
            status, text = control.ask(node.folder, "nodes", timeout=10)
        except control.ControlError:
            return node, []
        return node, control.parse_links(text) if status == "0" else []

    for node, links in pool.map(links_of, live):
        graph[node.ident]
        for _, address in links:
            other = by_address.get(address)
            if other is None or other == node.ident:
                continue
            graph[node.ident].add(other)
            graph[other].add(node.ident)
    return dict(graph)


def distances(graph, start):
    """Link distance from start to every node it reaches."""
    seen = {start: 0}
    queue = collections.deque([start])
    while queue:
        at = queue.popleft()
        for nxt in graph.get(at, ()):
            if nxt not in seen:
                seen[nxt] = seen[at] + 1
                queue.append(nxt)
    return seen
