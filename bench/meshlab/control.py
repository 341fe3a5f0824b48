"""Talking to a running node through its control socket, and reading its process figures."""

import os
import socket
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


class ControlError(Exception):
    pass


def ask(folder, line, timeout=10.0, busy_tries=20):
    """Sends one console line to the node in folder; returns (status, text).

    Status is the node's first answer line: "0" done, "1" failed. A node busy with other
    clients ("5") is asked again a moment later."""
    path = os.path.join(folder, "mivel.sock")
    for _ in range(busy_tries):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.settimeout(timeout)
        try:
            client.connect(path)
            client.sendall(line.encode("utf-8") + b"\n")
            chunks = []
            while True:
                chunk = client.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except OSError as e:
            raise ControlError(f"{path}: {line}: {e}") from e
        finally:
            client.close()
        answer = b"".join(chunks).decode("utf-8", errors="replace")
        status, _, text = answer.partition("\n")
        if status == "5":
            time.sleep(0.2)
            continue
        if status not in ("0", "1"):
            raise ControlError(f"{path}: {line}: no answer")
        return status, text
    raise ControlError(f"{path}: {line}: busy")


def rows(text):
    """The rows of a listing: its header line and count line left out, cells split at tabs."""
    lines = [line for line in text.split("\n") if line]
    return [line.split("\t") for line in lines[1:-1]]


def parse_traffic(text):
    """{code: [sent, sent bytes, received, received bytes]} from the traffic listing. A node
    that lists only what it sent gives None for the other three."""
    result = {}
    for cells in rows(text):
        try:
            numbers = [int(c) for c in cells]
        except ValueError:
            continue
        if len(numbers) >= 5:
            result[numbers[0]] = numbers[1:5]
        elif len(numbers) == 2:
            result[numbers[0]] = [numbers[1], None, None, None]
    return result


def parse_status(text):
    """{"nodes": .., "keys": .., "upstream": .., ...} from the status line."""
    result = {}
    for part in text.strip().split("\t"):
        name, _, value = part.partition(":")
        try:
            result[name.strip()] = int(value)
        except ValueError:
            pass
    return result


def parse_links(text):
    """The addresses ("IP:PORT") of the node's mesh links, from the nodes listing."""
    links = []
    for cells in rows(text):
        if len(cells) >= 2 and cells[0] in ("UP", "DOWN"):
            links.append((cells[0], cells[1]))
    return links


def process_figures(pid):
    """Resident memory (KB), processor time (s), threads and voluntary context switches of a
    process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields after the name: state is [0], utime [11], stime [12], threads [17], rss [21].
        cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
        threads = int(fields[17])
        rss_kb = int(fields[21]) * PAGE_KB
        switches = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            switches += int(line.split()[1])
            except OSError:
                pass
        return {"rss_kb": rss_kb, "cpu_s": cpu, "threads": threads, "wakeups": switches}
    except (OSError, IndexError, ValueError):
        return None


def load_average():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return [float(one), float(five), float(fifteen)]
