"""The ostrel SDK stand-in for Python actors.

`python3 -m ostrel.host` runs an actor bundle for an ostrel host (see
sdk/README.md for the bundle convention); `python3 -m ostrel.build` builds one.
"""

PROTOCOL = 24
