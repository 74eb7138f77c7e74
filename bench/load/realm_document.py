#!/usr/bin/env python3
"""Writes a whole-database document of N accounts with two characters each (the realm that
bench/load/pg_realm.sh otherwise writes with SQL), record by record, so any size fits in memory.

    bench/load/realm_document.py N PATH
"""
import json
import sys


def main():
    n = int(sys.argv[1])
    path = sys.argv[2]
    dump = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    with open(path, "w", encoding="utf-8", buffering=1 << 20) as out:
        out.write('{"accounts":{')
        for g in range(1, n + 1):
            record = {"username": f"uye{g}", "pw": None, "created": "2026-01-01 10:00:00", "last_login": "",
                      "characters": [2 * g - 1, 2 * g]}
            out.write(("," if g > 1 else "") + f'"uye{g}":' + dump(record))
        out.write('},"characters":{')
        first = True
        for g in range(1, n + 1):
            for k in (1, 0):
                cid = 2 * g - k
                name = ("Ca" if k == 1 else "Cb") + str(g)
                record = {"id": cid, "name": name, "account": f"uye{g}", "race": g % 2, "class": k, "gender": 0,
                          "level": 1 + g % 20, "xp": 0, "x": float(g % 200), "y": 0.0, "z": float(g % 300),
                          "rot": 0.0, "created": "2026-01-01 10:00:00", "last_seen": ""}
                out.write(("" if first else ",") + f'"{cid}":' + dump(record))
                first = False
        out.write(f'}},"next_char_id":{2 * n + 1},"version":2}}')


if __name__ == "__main__":
    main()
