#!/bin/bash
# Runs the hardware-counter probes on every node of the allocation, one
# papiprobes per node, then compares the nodes with papiprobes merge.
#
#   sbatch --nodes=16 /usr/share/papiprobes/papiprobes.sbatch
#
# Settings, from the environment sbatch passes on:
#   PROBES_RUNS      runs of each program on each node (default 5)
#   PROBES_PROGRAMS  programs to run, separated by blanks (default: all three)
#   PROBES_OUT       folder for the per-node documents, NODE.json, and their
#                    standard error, NODE.err (default papiprobes-JOBID in the
#                    submit folder); every node must see it
# The merged table goes to the job's output; the job's exit status is
# merge's: 0 nothing flagged, 4 an outlier, a figure outside the model or
# a failure (a node of the allocation that left no readable document
# among them), 2 no node left one.
#
# Counts are only meaningful on an idle node.
#SBATCH --exclusive
#SBATCH --ntasks-per-node=1
#SBATCH --job-name=papiprobes

# The runner: the one of the prefix this script is installed in (the
# install fills it in, as sbatch runs a copy of the script, far from its
# prefix); from the source tree, the one on PATH.
papiprobes=papiprobes
runs=${PROBES_RUNS:-5}
read -r -a programs <<<"${PROBES_PROGRAMS:-colsweep spinprobe spinprobe-small}"
out=${PROBES_OUT:-${SLURM_SUBMIT_DIR:-$PWD}/papiprobes-${SLURM_JOB_ID:?not running under Slurm}}

if ! mkdir -p -- "$out"; then
    echo "papiprobes.sbatch: cannot make $out" >&2
    exit 2
fi

# A node whose probes fail or fall outside their ranges exits non-zero;
# that must neither stop the other nodes nor the merge. papiprobes pins
# each run itself, so Slurm binds nothing.
srun --ntasks-per-node=1 --kill-on-bad-exit=0 --cpu-bind=none \
    --output="$out/%N.json" --error="$out/%N.err" \
    "$papiprobes" run -f json -n "$runs" -- "${programs[@]}"
echo "papiprobes.sbatch: srun exited with status $? ($out)"

# The nodes of this allocation, each by the name srun gave its file: an
# older document left in a reused folder is not merged, and a node that
# wrote none is named by merge.
mapfile -t nodes < <(scontrol show hostnames "$SLURM_JOB_NODELIST")
files=()
for node in "${nodes[@]}"; do
    files+=("$out/$node.json")
done
"$papiprobes" merge "${files[@]}"
