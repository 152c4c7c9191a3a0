"""Prints where this Python reads modules installed under PREFIX.

Usage: python3 python_site_dir.py PREFIX

The first output line is the folder relative to PREFIX; the second is "read"
when the interpreter reads that folder without PYTHONPATH, else "PYTHONPATH".
A folder of the prefix's own lib/ among the interpreter's site folders is
chosen, Debian's version-independent lib/python3/dist-packages first (where
Debian puts the packages of /usr); for a prefix the interpreter does not read
(/opt/x, a home folder), the folder of its posix_prefix scheme, which it
reads through PYTHONPATH.
"""

import os
import site
import sys
import sysconfig

prefix = os.path.normpath(sys.argv[1])
inside = os.path.join(prefix, "")
sites = [os.path.normpath(p) for p in site.getsitepackages()]
own = [os.path.relpath(p, prefix) for p in sites if p.startswith(inside)]
own = [p for p in own if p.split(os.sep)[0] == "lib"]
debian = os.path.join("lib", "python3", "dist-packages")
if own:
    print(debian if debian in own else own[0])
    print("read")
else:
    scheme = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(scheme, prefix))
    print("PYTHONPATH")
