"""Local build: `python3 -m ostrel.build PROJECT_DIR ENTRYPOINT OUTPUT_DIR local`.

Packs the entry module and the Python files beside it into OUTPUT_DIR/actors.pyz
(the entry module becomes __main__.py) and prints the project's public actor
contract on standard output: one entry per actor of the bundle's `actors`
mapping, one RPC method per public method, every value typed as any JSON value.
"""

import contextlib
import inspect
import json
import sys
import zipfile
from pathlib import Path

from .actors import load_bundle

SOCKET_HANDLERS = {"on_connect", "on_message", "on_disconnect"}
ANY = {"$ref": "#/definitions/Any"}
ANY_LIST = {"$ref": "#/definitions/AnyList"}


def method_contract(name, function):
    parameters = []
    for parameter in list(inspect.signature(function).parameters.values())[1:]:  # skip self
        if parameter.kind in (parameter.POSITIONAL_ONLY, parameter.POSITIONAL_OR_KEYWORD):
            parameters.append({"name": parameter.name, "optional": parameter.default is not parameter.empty,
                               "rest": False, "type": ANY})
        elif parameter.kind == parameter.VAR_POSITIONAL:
            parameters.append({"name": parameter.name, "optional": False, "rest": True, "type": ANY_LIST})
    return {"name": name, "parameters": parameters, "result": {"kind": "value", "type": ANY}}


def actor_contract(name, cls):
    methods = [method_contract(member, function)
               for member, function in inspect.getmembers(cls, inspect.isfunction)
               if not member.startswith("_") and member not in SOCKET_HANDLERS]
    return {
        "actorName": name,
        "socket": {
            "version": 1,
            "actorName": name,
            "schema": {"definitions": {"Metadata": {}, "Incoming": {}, "Outgoing": {},
                                       "State": {"type": "object", "properties": {}}}},
            "emittable": [],
        },
        "rpc": {"schema": {"definitions": {"Any": {}, "AnyList": {"type": "array"}}}, "methods": methods},
    }


def pack(entry, output):
    """The entry module as __main__.py, with every other Python file beside it."""
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(entry, "__main__.py")
        for path in sorted(entry.parent.rglob("*.py")):
            relative = path.relative_to(entry.parent)
            if path != entry and not any(part.startswith(".") or part == "__pycache__" for part in relative.parts):
                archive.write(path, str(relative))


def main(argv):
    if len(argv) != 4:
        print("usage: python3 -m ostrel.build PROJECT_DIR ENTRYPOINT OUTPUT_DIR MODE", file=sys.stderr)
        return 2
    project, entrypoint, output, _mode = argv
    entry = (Path(project) / entrypoint).resolve()
    bundle = Path(output) / "actors.pyz"
    try:
        if not entry.is_file():
            raise FileNotFoundError(f"actor entry point {entry} does not exist")
        pack(entry, bundle)
        with contextlib.redirect_stdout(sys.stderr):  # standard output carries only the contract
            actors = load_bundle(str(bundle))
        contract = {"version": 1, "actors": [actor_contract(name, cls) for name, cls in actors.items()]}
    except Exception as error:
        print(f"ostrel build: {type(error).__name__}: {error}", file=sys.stderr)
        return 1
    print(json.dumps(contract, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
