"""What the install tests share: failures gathered to be told together, and the build's settings."""
import os
import re

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def report():
    """Prints every failure; the test's exit status."""
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(rf"^{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                return match.group(1)
    raise SystemExit(f"{name} is not in the build's cache")
