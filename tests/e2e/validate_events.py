#!/usr/bin/env python3
"""Validates JSON Lines against docs/events.schema.json: every line must be one JSON object that
the schema accepts. Usage: validate_events.py SCHEMA FILE. Prints one line per fault; exit 1 if
there is any."""
import json
import sys

import jsonschema


def main() -> int:
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema)
    faults = 0
    with open(sys.argv[2], encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            try:
                event = json.loads(line)
            except json.JSONDecodeError as e:
                print(f"line {number}: not JSON ({e}): {line[:200]!r}")
                faults += 1
                continue
            for error in validator.iter_errors(event):
                print(f"line {number}: {error.message} at {list(error.absolute_path)}: {line[:300]!r}")
                faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
