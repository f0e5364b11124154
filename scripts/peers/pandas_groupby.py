#!/usr/bin/env python3
"""The same with pandas: the documents parsed on every CPU, one row per
host and figure, medians and median absolute deviations by groupby.

  pandas_groupby.py LIST
"""
import multiprocessing
import sys

import pandas as pd

from common import paths, read


def main():
    with multiprocessing.Pool() as pool:
        docs = pool.map(read, paths(sys.argv[1]), chunksize=256)
    rows = [(host, group, name, median) for host, figures in docs for group, name, median in figures]
    df = pd.DataFrame(rows, columns=["host", "group", "figure", "median"])
    df["group"] = df["group"].fillna("")
    by = df.groupby(["group", "figure"])["median"]
    df["centre"] = by.transform("median")
    df["n"] = by.transform("size")
    df["dev"] = (df["median"] - df["centre"]).abs()
    df["mad"] = df.groupby(["group", "figure"])["dev"].transform("median")
    bound = (6 * df["mad"]).combine(0.05 * df["centre"].abs(), max)
    odd = df[(df["n"] >= 3) & (df["dev"] > bound)]["host"].unique()
    print("\n".join(sorted(odd)))


if __name__ == "__main__":
    main()
