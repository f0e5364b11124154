#!/usr/bin/env python3
"""Writes N run documents of a cluster for merge's benchmark.

  mergedocs.py TEMPLATE DIR N [EVERY UNITS]

TEMPLATE is a real document of papiprobes run -f json (of the three
programs); DIR gets NAME.json for N hosts, node000001 ... in the runner's
own layout, and DIR.list, their paths one a line for --files-from. Every
host is the template with its figures scaled by its own noise (within
1 %); one host in a thousand has colsweep's level-1 misses 30 % higher,
and one in a thousand failed colsweep at its start. One host in EVERY
(default 10; 1: every host, 0: none) ran -c each on UNITS CPUs (default
64): each program then carries a unit per CPU, as run writes them.
"""
import copy
import json
import multiprocessing
import os
import sys

SCALED = ("values", "min", "median", "max", "mean")
FAILURE = {"run": 1, "exit_status": 1, "signal": None,
           "message": "PAPI failed to start counters: Event does not exist\n",
           "hint": "no hardware counters reach this machine (a VM or container without a PMU?)"}


def scale(entry, factor):
    for key in SCALED:
        v = entry.get(key)
        if isinstance(v, list):
            entry[key] = [x * factor if x is not None else None for x in v]
        elif isinstance(v, (int, float)):
            entry[key] = v * factor


def document(template, i):
    doc = copy.deepcopy(template)
    doc["host"] = "node%06d" % i
    noise = 1 + ((i * 7919) % 201 - 100) / 10000
    for prog in doc["programs"]:
        if prog["program"] == "colsweep" and i % 1000 == 500:
            prog.update(runs_completed=0, failure=FAILURE, figures={}, derived={})
            continue
        l1 = 1.3 if prog["program"] == "colsweep" and i % 1000 == 250 else 1
        for group in ("figures", "derived"):
            for key, entry in prog[group].items():
                scale(entry, noise * (l1 if key.startswith("l1_dcm") else 1))
    return doc


def addunits(doc, units):
    doc["cpus"] = "0-%d" % (units - 1)
    for prog in doc["programs"]:
        made = []
        for cpu in range(units):
            unit = {"cpu": cpu, "core": cpu, "cache_domain": cpu // 8}
            for key in ("runs_requested", "runs_completed", "failure", "figures", "derived"):
                unit[key] = copy.deepcopy(prog.get(key))
            for d in (unit["derived"] or {}).values():
                d["outlier"] = False
            made.append(unit)
        prog["units"] = made


def write(args):
    template, out, first, last, every, units = args
    for i in range(first, last):
        doc = document(template, i)
        if every and i % every == 0:
            addunits(doc, units)
        with open("%s/node%06d.json" % (out, i), "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")


def main():
    template = json.load(open(sys.argv[1]))
    out, n = sys.argv[2], int(sys.argv[3])
    every = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    units = int(sys.argv[5]) if len(sys.argv) > 5 else 64
    os.makedirs(out, exist_ok=True)
    lanes = os.cpu_count() or 1
    step = (n + lanes - 1) // lanes
    with multiprocessing.Pool(lanes) as pool:
        pool.map(write, [(template, out, a, min(a + step, n + 1), every, units) for a in range(1, n + 1, step)])
    with open(out.rstrip("/") + ".list", "w") as f:
        for i in range(1, n + 1):
            f.write("%s/node%06d.json\n" % (out, i))


if __name__ == "__main__":
    main()
