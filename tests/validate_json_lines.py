"""Validates every line of a file of JSON lines against a JSON Schema.

    validate_json_lines.py SCHEMA LINES

Exits 1 and names each line that does not match, with why.
"""
import json
import sys

import jsonschema


def main():
    schema_path, lines_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    bad = 0
    with open(lines_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for error in validator.iter_errors(json.loads(line)):
                where = "/".join(str(p) for p in error.absolute_path)
                print(f"line {number}: {where}: {error.message}")
                bad += 1
    sys.exit(1 if bad else 0)


main()
