"""Makes a zip of a folder that rebuilds to the same bytes: its entries in
name order, each dated SOURCE_DATE_EPOCH (given), with its mode (0755 for a
program, 0644 otherwise) and no owner, extra field or comment.

    make_zip.py FOLDER OUT.zip

FOLDER goes in under its own name, as one folder.
"""
import os
import stat
import sys
import time
import zipfile

folder, out = sys.argv[1], sys.argv[2]
epoch = int(os.environ["SOURCE_DATE_EPOCH"])
# A zip's dates are local ones of two-second steps, from 1980 on.
when = time.gmtime(max(epoch, 315532800))[:6]
top = os.path.basename(os.path.normpath(folder))
paths = []
for root, dirs, files in os.walk(folder):
    for name in dirs + files:
        paths.append(os.path.join(root, name))
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    names = [(top + "/", folder)] + sorted(
        (top + "/" + os.path.relpath(p, folder).replace(os.sep, "/") + ("/" if os.path.isdir(p) else ""), p)
        for p in paths)
    for name, path in names:
        entry = zipfile.ZipInfo(name, date_time=when)
        entry.create_system = 3  # Unix, so that the mode below holds
        if name.endswith("/"):
            entry.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
            archive.writestr(entry, b"")
            continue
        mode = 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644
        entry.external_attr = (stat.S_IFREG | mode) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            archive.writestr(entry, f.read(), compresslevel=9)
