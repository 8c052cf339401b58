"""Reads an audit export with Python's own csv and json modules and prints what a standard
reader makes of it, as one JSON document: {"csv": [[cell, ...], ...]} for a CSV file (after its
byte order mark) or {"json": [[seq, time, ..., device, detail], ...]} for a JSON file."""
import csv
import json
import sys

kind, path = sys.argv[1], sys.argv[2]
if kind == "csv":
    with open(path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    print(json.dumps({"csv": rows}))
else:
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    keys = ["seq", "time", "source", "event", "kind", "tool", "client", "target", "connection", "result", "device"]
    out = []
    for entry in entries:
        assert list(entry.keys()) == keys + ["detail"], list(entry.keys())
        out.append([entry[k] for k in keys] + [json.dumps(entry["detail"])])
    print(json.dumps({"json": out}))
