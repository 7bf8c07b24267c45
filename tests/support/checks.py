"""The findings of a test script that checks from the outside: each check printed as it is made,
and the closing count ("N passed, N failed") that the script's status follows."""

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print("%s: %s%s" % ("ok" if ok else "FAIL", name, "" if ok or not detail else " -- " + str(detail)), flush=True)
    return ok


def finish():
    """Prints the count; the script's exit status: 1 when a check failed or none was made."""
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed or not results else 0
