# gdb script: stops colsweep at the read of the counters, right after the
# passes, and checks every element of the matrix. Each pass turns x into
# x * 3.0 + x; with a separate multiply and add, both rounded, one third
# becomes exactly four times itself in the first pass and every later pass
# multiplies exactly by 4, so all elements must equal fill * 4^20 = fill * 2^40.
# A missing or extra pass, or an element skipped or visited twice, shows.
#
#   STUB=libpapistub.so gdb -q -batch -nx -x sweepvalues.py colsweep
import os
import struct

import gdb

ROWS, COLS = 1024, 1024
FILL = 1.0 / 3.0
WANT = FILL * 2.0**40

gdb.execute("set pagination off")
gdb.execute("set startup-with-shell off")
gdb.execute("set environment LD_PRELOAD " + os.environ["STUB"])
gdb.execute("break readcounters")
gdb.execute("run")

inferior = gdb.selected_inferior()
table = int(gdb.parse_and_eval("(unsigned long)&ad"))
rows = struct.unpack("%dQ" % ROWS, inferior.read_memory(table, 8 * ROWS).tobytes())
wrong = 0
first = None
for r, address in enumerate(rows):
    values = struct.unpack("%dd" % COLS, inferior.read_memory(address, 8 * COLS).tobytes())
    for c, v in enumerate(values):
        if v != WANT:
            wrong += 1
            if first is None:
                first = (r, c, v)
gdb.execute("kill")
if wrong:
    print("FAIL: %d elements differ from %r; first (%d, %d) = %r" % ((wrong, WANT) + first))
    gdb.execute("quit 1")
print("ok    all %d elements equal fill x 2^40 = %r after the passes" % (ROWS * COLS, WANT))
