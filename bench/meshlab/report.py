"""What a lab run comes to: figures from its records, a text table, and PNG charts."""

import collections
import os
import statistics

WINDOWS = (10, 30, 60)
STEADY_AFTER = 600  # seconds into the scenario: the mesh has filled its tables by then


def percentile(values, share):
    if not values:
        return None
    values = sorted(values)
    index = min(len(values) - 1, max(0, round(share * (len(values) - 1))))
    return values[index]


def share(part, whole):
    return round(100.0 * part / whole, 1) if whole else None


def distance_label(d):
    if d is None:
        return "none"
    return str(d) if d < 5 else "5+"


def counted(search):
    """A search counts once it ran: one whose searcher vanished or that failed to start does
    not say anything about the mesh."""
    return "error" not in search and search.get("start") is not None


def search_table(searches):
    groups = collections.OrderedDict()
    for label in ("0", "1", "2", "3", "4", "5+", "none"):
        groups[label] = []
    for s in searches:
        groups[distance_label(s.get("distance"))].append(s)
    table = []
    for label, group in groups.items():
        if not group:
            continue
        hits = [s["first_hit"] for s in group if s["first_hit"] is not None]
        row = {"distance": label, "searches": len(group), "found": len(hits)}
        for w in WINDOWS:
            row[f"within_{w}s"] = share(sum(1 for h in hits if h <= w), len(group))
        row["p50"] = percentile(hits, 0.5)
        row["p90"] = percentile(hits, 0.9)
        table.append(row)
    return table


def deltas(samples, scenario_start):
    """Per node life, the change between consecutive samples: per second figures."""
    by_life = collections.defaultdict(list)
    for s in samples:
        by_life[(s["node"], s["life"])].append(s)
    rows = []
    for life in by_life.values():
        life.sort(key=lambda s: s["t"])
        for a, b in zip(life, life[1:]):
            span = b["t"] - a["t"]
            if span <= 0:
                continue
            sent = sum(v[0] for v in b["traffic"].values()) - sum(
                v[0] for v in a["traffic"].values())
            by_code = {}
            for code, v in b["traffic"].items():
                before = a["traffic"].get(code, [0, 0, 0, 0])
                by_code[code] = (v[0] - before[0]) / span
            rows.append({
                "t": b["t"] - scenario_start, "node": b["node"],
                "commands": sent / span,
                "sent_bytes": sum((v[1] or 0) - (a["traffic"].get(c, [0, 0])[1] or 0)
                                  for c, v in b["traffic"].items()) / span,
                "received_bytes": sum((v[3] or 0) - (a["traffic"].get(c, [0, 0, 0, 0])[3] or 0)
                                      for c, v in b["traffic"].items()) / span,
                "cpu": (b["cpu_s"] - a["cpu_s"]) / span,
                "wakeups": (b["wakeups"] - a["wakeups"]) / span,
                "by_code": by_code,
            })
    return rows


def rss_growth(samples, scenario_start, end):
    """Growth of each node life that ran from the first ten minutes to the end: last sample
    against the first one taken after ten minutes."""
    by_life = collections.defaultdict(list)
    for s in samples:
        by_life[(s["node"], s["life"])].append(s)
    growth = []
    for life in by_life.values():
        life.sort(key=lambda s: s["t"])
        after = [s for s in life if s["t"] - scenario_start >= STEADY_AFTER]
        if len(after) < 2 or after[-1]["t"] < end - 90:
            continue
        if life[0]["t"] - scenario_start > STEADY_AFTER:
            continue
        growth.append(100.0 * (after[-1]["rss_kb"] - after[0]["rss_kb"]) / after[0]["rss_kb"])
    return growth


def median(values):
    return round(statistics.median(values), 2) if values else None


def summarise(data):
    start = data.get("scenario_start") or 0
    minutes = data["options"]["minutes"]
    end = start + minutes * 60
    searches = [s for s in data["searches"] if counted(s)]
    shared = [s for s in searches if s["kind"] == "shared"]
    near = [s for s in shared if s.get("distance") is not None and s["distance"] <= 4]
    absent = [s for s in searches if s["kind"] == "absent"]
    fresh = [s for s in searches if s["kind"] == "fresh"]
    fresh_by = collections.defaultdict(list)
    for s in fresh:
        fresh_by[distance_label(s.get("distance"))].append(s)

    rows = deltas(data["samples"], start)
    steady = [r for r in rows if r["t"] >= STEADY_AFTER] or rows
    by_code = collections.defaultdict(list)
    for r in steady:
        for code, v in r["by_code"].items():
            by_code[code].append(v)
    nodes_per_sample = len(steady) or 1
    growth = rss_growth(data["samples"], start, end)
    last = {}
    for s in data["samples"]:
        last[s["node"]] = s
    loads = [l[1] for l in data["load"]]

    downloads = [d for d in data["downloads"] if d["kind"] == "found"]
    crowd = data.get("crowd") or {}
    crowd_times = [d["seconds"] for d in crowd.get("crowd", [])]
    solo = (crowd.get("solo") or {}).get("seconds")
    lives = [l for n in data["nodes"] for l in n["lifetimes"]]

    alone = isolated(data, start)
    alone_steady = [100.0 * a / n for t, a, n in alone if t >= STEADY_AFTER and n] or [
        100.0 * a / n for t, a, n in alone if n]

    return {
        "isolated_nodes": {
            "percent_after_10min": {"median": median(alone_steady),
                                    "max": round(max(alone_steady), 1) if alone_steady else None},
            "by_sample": [[round(t), a, n] for t, a, n in alone]},
        "run": {
            "nodes": data["options"]["nodes"], "minutes": minutes,
            "churn_percent_per_minute": data["options"]["churn"],
            "key_limit": data["key_limit"], "files_in_mesh": data["files_in_mesh"],
            "files_per_key_place": round(data["files_in_mesh"] / data["key_limit"], 1)
            if data["key_limit"] else None,
            "node_folders": len(data["nodes"]), "starts": len(lives),
            "quits": sum(1 for l in lives if l[2] == "quit"),
            "kills": sum(1 for l in lives if l[2] == "SIGKILL"),
            "load_average_1min": {"mean": round(statistics.mean(loads), 2) if loads else None,
                                  "max": max(loads) if loads else None},
        },
        "searches_by_distance": search_table(shared),
        "goal_near_within_30s": {"searches": len(near), "percent": share(
            sum(1 for s in near if s["first_hit"] is not None and s["first_hit"] <= 30),
            len(near))},
        "goal_all_within_60s": {"searches": len(shared), "percent": share(
            sum(1 for s in shared if s["first_hit"] is not None and s["first_hit"] <= 60),
            len(shared))},
        "absent": {"searches": len(absent),
                   "answered": sum(1 for s in absent if s["first_hit"] is not None)},
        "fresh_by_distance": [
            {"distance": k, "searches": len(v),
             "found": sum(1 for s in v if s["first_hit"] is not None),
             "p50": percentile([s["first_hit"] for s in v if s["first_hit"] is not None], 0.5),
             "median_counting_misses_as_timeout": median(
                 [s["first_hit"] if s["first_hit"] is not None else data["options"]["search_timeout"]
                  for s in v])}
            for k, v in sorted(fresh_by.items())],
        "searches_not_counted": len(data["searches"]) - len(searches),
        "per_node_steady": {
            "commands_sent_per_s": median([r["commands"] for r in steady]),
            "commands_sent_per_s_mean": round(statistics.mean([r["commands"] for r in steady]), 2)
            if steady else None,
            "bytes_sent_per_s": median([r["sent_bytes"] for r in steady]),
            "bytes_received_per_s": median([r["received_bytes"] for r in steady]),
            "cpu_percent": median([100 * r["cpu"] for r in steady]),
            "wakeups_per_s": median([r["wakeups"] for r in steady]),
            "commands_by_code_per_s": {
                str(code): round(sum(v) / nodes_per_sample, 3)
                for code, v in sorted(by_code.items(), key=lambda kv: int(kv[0]))},
        },
        "rss": {
            "growth_percent_after_10min": {"lives": len(growth), "median": median(growth),
                                           "max": round(max(growth), 1) if growth else None},
            "last_mb": {"median": median([s["rss_kb"] / 1024 for s in last.values()]),
                        "max": round(max(s["rss_kb"] for s in last.values()) / 1024, 1)
                        if last else None},
        },
        "threads": {"median": median([s["threads"] for s in data["samples"]]),
                    "max": max((s["threads"] for s in data["samples"]), default=None)},
        "key_table": {"median": median([s.get("keys", 0) for s in last.values()])},
        "downloads": {"started": len(downloads),
                      "done": sum(1 for d in downloads if d["seconds"] is not None),
                      "median_s": median([d["seconds"] for d in downloads
                                          if d["seconds"] is not None])},
        "crowd": {"size": crowd.get("size"), "solo_s": solo,
                  "crowd": len(crowd_times),
                  "done": sum(1 for t in crowd_times if t is not None),
                  "slowest_s": max((t for t in crowd_times if t is not None), default=None),
                  "slowest_over_solo": round(max(t for t in crowd_times if t is not None) / solo, 2)
                  if solo and any(t is not None for t in crowd_times) else None},
        "unbidden_exits": sum(1 for e in data["events"] if e["kind"] == "exited unbidden"),
        "start_failures": sum(1 for e in data["events"] if e["kind"] == "start failed"),
        "unanswered": sum(1 for e in data["events"] if e["kind"] == "no answer"),
        "downloads_not_done": sum(1 for e in data["events"] if e["kind"] == "download not done"),
    }


def text(summary):
    lines = []
    run = summary["run"]
    lines.append(f"{run['nodes']} nodes, {run['minutes']} min, churn {run['churn_percent_per_minute']} %/min, "
                 f"{run['files_in_mesh']} files, key limit {run['key_limit']}, "
                 f"load {run['load_average_1min']}")
    lines.append("distance  searches  found  <=10s  <=30s  <=60s  p50  p90")
    for r in summary["searches_by_distance"]:
        lines.append(f"{r['distance']:>8}  {r['searches']:>8}  {r['found']:>5}  "
                     f"{fmt(r['within_10s'])}  {fmt(r['within_30s'])}  {fmt(r['within_60s'])}  "
                     f"{r['p50']}  {r['p90']}")
    lines.append(f"isolated nodes (no mesh link), % of live nodes: "
                 f"{summary['isolated_nodes']['percent_after_10min']}")
    for key in ("goal_near_within_30s", "goal_all_within_60s", "absent", "fresh_by_distance",
                "per_node_steady", "rss", "threads", "key_table", "downloads", "crowd",
                "unbidden_exits", "start_failures", "unanswered", "downloads_not_done"):
        lines.append(f"{key}: {summary[key]}")
    return "\n".join(lines)


def markdown(data):
    """The run's tables for a page."""
    summary = data["summary"]
    run = summary["run"]
    load = run["load_average_1min"]
    out = [f"{run['nodes']} nodes, {run['minutes']:g} minutes, {run['churn_percent_per_minute']:g} % "
           f"churn per minute ({run['quits']} quit, {run['kills']} killed, {run['starts']} starts "
           f"of {run['node_folders']} node folders); {run['files_in_mesh']} files in the mesh, key "
           f"tables of at most {run['key_limit']} keys ({run['files_per_key_place']} files per "
           f"place); settled in {data.get('settle_seconds')} s; load average (1 min) "
           f"{load['mean']} mean, {load['max']} max; started {data.get('started')}.", "",
           "| links to nearest holder | searches | found | within 10 s | within 30 s "
           "| within 60 s | first hit p50 | p90 |",
           "|---|---|---|---|---|---|---|---|"]
    for r in summary["searches_by_distance"]:
        out.append(f"| {r['distance']} | {r['searches']} | {r['found']} | {pct(r['within_10s'])} "
                   f"| {pct(r['within_30s'])} | {pct(r['within_60s'])} | {secs(r['p50'])} "
                   f"| {secs(r['p90'])} |")
    out.append("")
    g30 = summary["goal_near_within_30s"]
    g60 = summary["goal_all_within_60s"]
    out.append(f"- Found within 30 s, nearest holder at most 4 links away: {pct(g30['percent'])} "
               f"of {g30['searches']}; within 60 s, all searches with a live holder: "
               f"{pct(g60['percent'])} of {g60['searches']}.")
    a = summary["absent"]
    out.append(f"- Searches for words no file has: {a['searches']}, answered {a['answered']}.")
    for r in summary["fresh_by_distance"]:
        out.append(f"- File shared as the search starts, {r['distance']} links away: "
                   f"{r['found']} of {r['searches']} found, median {secs(r['p50'])} of those "
                   f"found ({secs(r['median_counting_misses_as_timeout'])} counting misses as "
                   f"{data['options']['search_timeout']:g} s).")
    t = summary["per_node_steady"]
    out.append(f"- Per node after the first 10 minutes: {t['commands_sent_per_s']} commands sent "
               f"per second (median; mean {t['commands_sent_per_s_mean']}), "
               f"{t['bytes_sent_per_s']} bytes/s sent, {t['bytes_received_per_s']} received, "
               f"{t['cpu_percent']} % of a core, {t['wakeups_per_s']} wake-ups/s. By command "
               f"code, per node per second: " + ", ".join(
                   f"{code}: {v}" for code, v in t["commands_by_code_per_s"].items() if v >= 0.001)
               + ".")
    r = summary["rss"]
    out.append(f"- Resident memory: growth after the first 10 minutes median "
               f"{r['growth_percent_after_10min']['median']} %, max "
               f"{r['growth_percent_after_10min']['max']} % ({r['growth_percent_after_10min']['lives']} "
               f"nodes that ran throughout); at the end median {r['last_mb']['median']} MB, max "
               f"{r['last_mb']['max']} MB. Threads: median {summary['threads']['median']}, max "
               f"{summary['threads']['max']}. Key table at the end: median "
               f"{summary['key_table']['median']} keys.")
    d = summary["downloads"]
    out.append(f"- Downloads of found files: {d['done']} of {d['started']} done, median "
               f"{secs(d['median_s'])}.")
    c = summary["crowd"]
    out.append(f"- Crowd ({c['size']} bytes, one holder, unpaced): alone {secs(c['solo_s'])}; "
               f"{c['done']} of {c['crowd']} at once, the slowest {secs(c['slowest_s'])} "
               f"({c['slowest_over_solo']}× alone).")
    iso = summary["isolated_nodes"]["percent_after_10min"]
    out.append(f"- Live nodes without any mesh link after the first 10 minutes: median {iso['median']} "
               f"%, at most {iso['max']} % of the live nodes at a sample.")
    out.append(f"- Nodes that exited unbidden: {summary['unbidden_exits']}; starts that failed: "
               f"{summary.get('start_failures', 0)}; control requests "
               f"unanswered: {summary['unanswered']}; downloads not done: "
               f"{summary['downloads_not_done']}.")
    return "\n".join(out)


def pct(value):
    return f"{value:.0f} %" if value is not None else "-"


def secs(value):
    return f"{value:g} s" if value is not None else "-"


def fmt(value):
    return f"{value:5.1f}" if value is not None else "    -"


def isolated(data, start):
    """At each sample: (seconds into the scenario, live nodes without a mesh link, nodes)."""
    by_time = collections.defaultdict(list)
    for s in data["samples"]:
        by_time[s["t"]].append(s)
    return [(t - start, sum(1 for s in g if s.get("upstream", 0) + s.get("downstream", 0) == 0),
             len(g)) for t, g in sorted(by_time.items())]


def charts(data, out):
    """Draws the run's charts into out; None when matplotlib is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    start = data.get("scenario_start") or 0
    searches = [s for s in data["searches"] if counted(s) and s["kind"] == "shared"]
    drawn = []
    title = (f"{data['options']['nodes']} nodes, {data['options']['churn']} % churn/min, "
             f"{data['options']['minutes']:g} min")

    def save(fig, name):
        fig.tight_layout()
        fig.savefig(os.path.join(out, name), dpi=90)
        plt.close(fig)
        drawn.append(name)

    table = search_table(searches)
    fig, ax = plt.subplots(figsize=(7, 4))
    labels = [f"{r['distance']}\n({r['searches']})" for r in table]
    width = 0.25
    for i, w in enumerate(WINDOWS):
        ax.bar([x + (i - 1) * width for x in range(len(table))],
               [r[f"within_{w}s"] or 0 for r in table], width, label=f"within {w} s")
    ax.set_xticks(range(len(table)))
    ax.set_xticklabels(labels)
    ax.set_xlabel("links to the nearest holder (searches)")
    ax.set_ylabel("% of searches")
    ax.set_ylim(0, 100)
    ax.legend()
    ax.set_title("Searches answered, " + title)
    save(fig, "success_by_distance.png")

    fig, ax = plt.subplots(figsize=(7, 4))
    timeout = data["options"]["search_timeout"]
    for r in table:
        group = [s for s in searches if distance_label(s.get("distance")) == r["distance"]]
        hits = sorted(s["first_hit"] for s in group if s["first_hit"] is not None)
        if not group:
            continue
        xs = [0] + hits + [timeout]
        ys = [0] + [100.0 * (i + 1) / len(group) for i in range(len(hits))] + [
            100.0 * len(hits) / len(group)]
        ax.step(xs, ys, where="post", label=f"{r['distance']} links (p50 {r['p50']} s)")
    ax.set_xscale("symlog", linthresh=1)
    ax.set_xlabel("seconds to the first hit")
    ax.set_ylabel("% of searches found")
    ax.set_ylim(0, 100)
    ax.legend(fontsize=8)
    ax.set_title("First hit, " + title)
    save(fig, "first_hit.png")

    rows = deltas(data["samples"], start)
    by_t = collections.defaultdict(list)
    for r in rows:
        by_t[round(r["t"] / 10) * 10].append(r)
    ts = sorted(by_t)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot([t / 60 for t in ts], [statistics.median(x["commands"] for x in by_t[t]) for t in ts],
            label="median node")
    ax.plot([t / 60 for t in ts], [percentile([x["commands"] for x in by_t[t]], 0.9) for t in ts],
            label="90th percentile")
    ax.plot([t / 60 for t in ts], [max(x["commands"] for x in by_t[t]) for t in ts],
            label="busiest node", alpha=0.5)
    ax2 = ax.twinx()
    ax2.plot([(l[0] - start) / 60 for l in data["load"]], [l[1] for l in data["load"]],
             color="grey", linestyle=":", label="load average")
    ax2.set_ylabel("load average (1 min)")
    ax.set_xlabel("minutes")
    ax.set_ylabel("commands sent per node per second")
    ax.legend(loc="upper left", fontsize=8)
    ax.set_title("Traffic, " + title)
    save(fig, "commands.png")

    fig, ax = plt.subplots(figsize=(7, 4))
    by_life = collections.defaultdict(list)
    for s in data["samples"]:
        by_life[(s["node"], s["life"])].append(s)
    for life in by_life.values():
        ax.plot([(s["t"] - start) / 60 for s in life], [s["rss_kb"] / 1024 for s in life],
                color="tab:blue", alpha=0.15, linewidth=0.8)
    by_t = collections.defaultdict(list)
    for s in data["samples"]:
        by_t[s["t"]].append(s["rss_kb"] / 1024)
    ts = sorted(by_t)
    ax.plot([(t - start) / 60 for t in ts], [statistics.median(by_t[t]) for t in ts],
            color="black", label="median")
    ax.set_xlabel("minutes")
    ax.set_ylabel("resident memory per node (MB)")
    ax.legend()
    ax.set_title("RSS, " + title)
    save(fig, "rss.png")

    fig, ax = plt.subplots(figsize=(7, 4))
    for field, label in (("keys", "keys"), ("nodes", "known nodes")):
        ax.plot([(t - start) / 60 for t in ts],
                [statistics.median(s.get(field, 0) for s in data["samples"] if s["t"] == t)
                 for t in ts], label=f"{label} (median)")
    ax.plot([(t - start) / 60 for t in ts],
            [statistics.median(s.get("upstream", 0) + s.get("downstream", 0)
                               for s in data["samples"] if s["t"] == t) * 10 for t in ts],
            label="mesh links ×10 (median)")
    iso = isolated(data, start)
    ax.plot([t / 60 for t, _, _ in iso], [a for _, a, _ in iso], label="nodes without a mesh link")
    ax.set_xlabel("minutes")
    ax.legend(fontsize=8)
    ax.set_title("Tables, " + title)
    save(fig, "tables.png")
    return drawn
