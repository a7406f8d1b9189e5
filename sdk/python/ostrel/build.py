"""Local build: `python3 -m ostrel.build PROJECT_DIR ENTRYPOINT OUTPUT_DIR local`.

Packs the entry module and the Python files beside it into OUTPUT_DIR/actors.pyz
(the entry module becomes __main__.py) and prints the project's public actor
contract on standard output: one entry per actor of the bundle's `actors`
mapping, one RPC method per public method, every value typed as any JSON value.
"""

import contextlib
import inspect
import json
import linecache
import os
import sys
import traceback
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
    """The entry module as __main__.py, with every other Python file beside it.
    Returns the archive's members with the source file each was packed from."""
    members = {"__main__.py": entry}
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.write(entry, "__main__.py")
        for path in sorted(entry.parent.rglob("*.py")):
            relative = path.relative_to(entry.parent)
            if path != entry and not any(part.startswith(".") or part == "__pycache__" for part in relative.parts):
                archive.write(path, str(relative))
                members[relative.as_posix()] = path
    return members


class SourceMap:
    """Maps the packed archive's file names back to the project's files, named
    relative to the project as the developer knows them."""

    def __init__(self, project, bundle, members):
        self.project = project
        self.prefix = str(bundle) + os.sep
        self.members = members

    def source(self, filename):
        if filename and filename.startswith(self.prefix):
            return self.members.get(filename[len(self.prefix):].replace(os.sep, "/"))
        return None

    def shown(self, path):
        try:
            return path.relative_to(self.project).as_posix()
        except ValueError:
            return str(path)

    def frames(self, error):
        """The traceback's frames in the project's files: (shown name, line, function, source line)."""
        found = []
        for frame in traceback.extract_tb(error.__traceback__):
            source = self.source(frame.filename)
            if source is not None:
                line = linecache.getline(str(source), frame.lineno).strip() if frame.lineno else ""
                found.append((self.shown(source), frame.lineno, frame.name, line))
        return found

    def describe(self, error):
        """The failure as standard error shows it: where it happened in the
        project's files, then the frames and the offending source line."""
        frames = self.frames(error)
        where = f"{frames[-1][0]}:{frames[-1][1]}" if frames else None
        detail = []
        if isinstance(error, SyntaxError):
            source = self.source(error.filename)
            if source is not None:
                error.filename = self.shown(source)
            if error.filename and error.lineno:
                where = f"{error.filename}:{error.lineno}"
            # Its file and line, the source line and the caret, without the message repeated.
            detail = [line.rstrip("\n") for line in traceback.format_exception_only(type(error), error)[:-1]]
            message = error.msg
        else:
            message = str(error)
            for member, path in self.members.items():
                message = message.replace(self.prefix + member, self.shown(path))
            message = message.replace(self.prefix.rstrip(os.sep), self.shown(self.members["__main__.py"]))
        heading = f"{type(error).__name__}: {message}" if message else type(error).__name__
        lines = [f"{where}: {heading}" if where else heading]
        if frames:
            lines.append("Traceback (most recent call last):")
            for name, lineno, function, line in frames:
                lines.append(f'  File "{name}", line {lineno}, in {function}')
                if line:
                    lines.append(f"    {line}")
        lines.extend(detail)
        return "\n".join(lines)


def main(argv):
    if len(argv) != 4:
        print("usage: python3 -m ostrel.build PROJECT_DIR ENTRYPOINT OUTPUT_DIR MODE", file=sys.stderr)
        return 2
    project, entrypoint, output, _mode = argv
    root = Path(project).resolve()
    entry = (root / entrypoint).resolve()
    bundle = Path(output) / "actors.pyz"
    sources = SourceMap(root, bundle, {"__main__.py": entry})
    try:
        if not entry.is_file():
            raise FileNotFoundError(f"actor entry point {entry} does not exist")
        sources.members = pack(entry, bundle)
        with contextlib.redirect_stdout(sys.stderr):  # standard output carries only the contract
            actors = load_bundle(str(bundle))
        contract = {"version": 1, "actors": [actor_contract(name, cls) for name, cls in actors.items()]}
    except Exception as error:
        print(f"ostrel build: {sources.describe(error)}", file=sys.stderr)
        return 1
    print(json.dumps(contract, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
