"""Prints a command block of the administrator's guide as it stands there:
the first indented block after the first line that holds MARKER, without its
indent, each line ended as a Windows script's line is (CR LF) when asked.

    guide_block.py GUIDE MARKER [--crlf]
"""
import sys

guide, marker = sys.argv[1], sys.argv[2]
lines = open(guide, encoding="utf-8").read().splitlines()
start = next((i for i, line in enumerate(lines) if marker in line), None)
if start is None:
    sys.exit(f"guide_block.py: no line of {guide} holds {marker!r}")
block = []
for line in lines[start + 1:]:
    if line.startswith("    "):
        block.append(line[4:])
    elif block:
        break
if not block:
    sys.exit(f"guide_block.py: no command block after {marker!r} in {guide}")
end = "\r\n" if "--crlf" in sys.argv[3:] else "\n"
sys.stdout.buffer.write(end.join(block).encode() + end.encode())
