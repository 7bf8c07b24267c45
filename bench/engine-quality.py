#!/usr/bin/env python3
"""The CPU engine's rows of the quality step: from lensfold-quality's JSON (run with the variants
cpu-engine@fast and cpu-engine@sharp beside the libobs renders shipped@fast and shipped@sharp),
PSNR against the analytic truth at detail "1" and, per level, in the core and the periphery, as a
Markdown table.

usage: engine-quality.py QUALITY_JSON
"""
import json
import sys


def main():
    q = json.load(open(sys.argv[1]))
    d1 = {r["method"].split(":", 1)[-1]: r for r in q["detail1"] if r["method"].startswith("lensfold:")}
    names = [("shipped@fast", "libobs render, Fast"), ("cpu-engine@fast", "CPU engine, Fast"),
             ("shipped@sharp", "libobs render, Sharp"), ("cpu-engine@sharp", "CPU engine, Sharp")]
    levels = q.get("levels", [])
    print("| method | PSNR detail 1 (dB) | " + " | ".join("level %s core / periphery" % l["level"] for l in levels) + " |")
    print("|---|---|" + "---|" * len(levels))
    for key, label in names:
        if key not in d1:
            continue
        cells = ["%.2f / %.2f" % (l["lensfold"][key]["core"], l["lensfold"][key]["periphery"])
                 if key in l["lensfold"] else "" for l in levels]
        print("| %s | %.2f | %s |" % (label, d1[key]["psnr"], " | ".join(cells)))
    if "cpu-engine@sharp" in d1 and "shipped@sharp" in d1:
        a, b = d1["cpu-engine@sharp"]["psnr"], d1["shipped@sharp"]["psnr"]
        print("\n| target | figure | status |\n|---|---|---|")
        print("| CPU engine Sharp PSNR at least the libobs render's (detail 1) | %.2f dB vs %.2f dB | %s |" %
              (a, b, "met" if a >= b - 0.005 else "missed"))


if __name__ == "__main__":
    main()
