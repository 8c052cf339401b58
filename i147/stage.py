#!/usr/bin/env python3
# stage.py FILE IDX,IDX...  : stage chosen hunks (0-based) of `git diff -U1 FILE`
import subprocess, sys
f, picks = sys.argv[1], {int(x) for x in sys.argv[2].split(",")}
d = subprocess.run(["git","diff","-U1",f],capture_output=True,text=True,check=True).stdout
lines = d.splitlines(keepends=True)
head=[];hunks=[];cur=None
for l in lines:
    if l.startswith("@@"):
        cur=[l];hunks.append(cur)
    elif cur is None: head.append(l)
    else: cur.append(l)
out="".join(head)+"".join("".join(h) for i,h in enumerate(hunks) if i in picks)
subprocess.run(["git","apply","--cached","--recount","-"],input=out,text=True,check=True)
