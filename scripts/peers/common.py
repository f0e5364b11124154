"""What every Python peer of papiprobes merge shares: reading one run
document into (host, [(group, figure, median)]), and merge's outlier rule
(a host further from its group's median than six median absolute
deviations and 5 % of the median; the counting noise, which only widens
the band of tiny counts, is left out)."""
import json
import statistics


def read(path):
    with open(path) as f:
        d = json.load(f)
    group = d.get("cpu_model")
    figures = []
    for p in d["programs"]:
        if p.get("failure"):
            continue
        for part in ("figures", "derived"):
            for key, entry in p[part].items():
                if entry.get("median") is not None:
                    figures.append((group, p["program"] + "." + key, entry["median"]))
    return d["host"], figures


def outliers(hostvalues):
    """The outlier hosts of one group's figure, [(host, median)]."""
    if len(hostvalues) < 3:
        return []
    values = [v for _, v in hostvalues]
    m = statistics.median(values)
    mad = statistics.median([abs(v - m) for v in values])
    bound = max(6 * mad, 0.05 * abs(m))
    return [h for h, v in hostvalues if abs(v - m) > bound]


def paths(listfile):
    with open(listfile) as f:
        return [line.rstrip("\n") for line in f if line.strip()]
