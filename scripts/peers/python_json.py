#!/usr/bin/env python3
"""merge's comparison as an admin would script it: Python's json on every
CPU (multiprocessing), then each group's figures judged by merge's rule.
Prints the outlier hosts, one a line, sorted.

  python_json.py LIST   (one document path a line)
"""
import multiprocessing
import sys

from common import outliers, paths, read


def main():
    with multiprocessing.Pool() as pool:
        docs = pool.map(read, paths(sys.argv[1]), chunksize=256)
    byfigure = {}
    for host, figures in docs:
        for group, name, median in figures:
            byfigure.setdefault((group, name), []).append((host, median))
    odd = set()
    for hostvalues in byfigure.values():
        odd.update(outliers(hostvalues))
    print("\n".join(sorted(odd)))


if __name__ == "__main__":
    main()
