"""The game of the all-or-nothing cases: version 1 ships in the assets, packages 1 -> 2 and
2 -> 3 change, add and keep files; big.lua is large so that a cut-off copy fails to parse."""
import hashlib
import os

BIG = 600 * 1024


def big(tag):
    return 'return ("%s" .. "%s"):sub(1, %d)\n' % (tag, "x" * BIG, len(tag))


# What each package installs into storage (the directory entry first).
PACKAGES = {
    (1, 2): {"script/": "", "script/a.lua": "return 'a2'\n", "script/c.lua": "return 'c2'\n",
             "script/big.lua": big("big2")},
    (2, 3): {"script/": "", "script/b.lua": "return 'b3'\n", "script/c.lua": "return 'c3'\n",
             "script/d.lua": "return 'd3'\n", "script/big.lua": big("big3")},
}
PACKAGED = {"script/a.lua": "return 'a1'\n", "script/b.lua": "return 'b1'\n", "script/big.lua": big("big1")}

# What the game reads at each version.
VIEW = {
    "1": {"a": "a1", "b": "b1", "c": "(none)", "d": "(none)", "big": "big1"},
    "2": {"a": "a2", "b": "b1", "c": "c2", "d": "(none)", "big": "big2"},
    "3": {"a": "a2", "b": "b3", "c": "c3", "d": "d3", "big": "big3"},
}


def storage_files(version):
    """The update files storage holds at a version: {relative path: md5}."""
    files = {}
    for (frm, to), content in sorted(PACKAGES.items()):
        if to > int(version):
            continue
        for rel, text in content.items():
            if not rel.endswith("/"):
                files[rel] = hashlib.md5(text.encode()).hexdigest()
    return files


def read_storage(writable):
    """Update files found in storage (the updater's own files left out): {path: md5}."""
    own = {"UserDefault.dat", "UserDefault.dat.tmp", "serverlist.lua", ".update-package.zip"}
    found = {}
    for dirpath, dirs, names in os.walk(writable):
        for n in names:
            rel = os.path.relpath(os.path.join(dirpath, n), writable)
            if rel in own:
                continue
            with open(os.path.join(dirpath, n), "rb") as f:
                found[rel] = hashlib.md5(f.read()).hexdigest()
    return found
