"""Writes ctest's cost data (Testing/Temporary/CTestCostData.txt) from the
output of one ctest run, so a clean build starts its longest tests first.

    from_log.py CTEST_OUTPUT > tests/costs/dev.txt

Each line of the output is "NAME 1 SECONDS", the longest first; ctest reads
the seconds as the test's cost and orders the queue by it. A test missing
from the file costs 0 and runs last, which is harmless for a short one."""
import re
import sys

LINE = re.compile(r"Test +#\d+: (\S+) .*?(\d+\.\d+) sec")
costs = {}
for line in open(sys.argv[1], errors="replace"):
    m = LINE.search(line)
    if m:
        costs[m.group(1)] = max(costs.get(m.group(1), 0.0), float(m.group(2)))
for name, seconds in sorted(costs.items(), key=lambda kv: (-kv[1], kv[0])):
    print("%s 1 %.2f" % (name, seconds))
