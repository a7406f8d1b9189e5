"""A SQLite writer in its own process, driven line by line over stdin.

Commands: "tx", "run <n>" (n transactions, one image at the end), "image"
(an image of the database as it is now), "vacuum", "spill", "quit". After each commit the writer
stores the database image (every page, as its own connection sees it) in
<images>/<n>.bin and answers "ok <n>"; "spill" leaves an open transaction
whose pages were spilled into the write-ahead log and answers "spilled".
"""
import os
import random
import sqlite3
import sys

path, images, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
con = sqlite3.connect(path, isolation_level=None, timeout=60)
con.execute("PRAGMA journal_mode=WAL")
con.execute("PRAGMA wal_autocheckpoint=0")
con.execute("PRAGMA synchronous=FULL")
con.execute("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB, k TEXT)")
count = len(os.listdir(images))


def image():
    global count
    n = count
    count += 1
    with open(os.path.join(images, f"{n}.bin"), "wb") as f:
        f.write(con.serialize())
    print(f"ok {n}", flush=True)


def transaction():
    # IMMEDIATE: take the write lock up front (waiting out the capture's own
    # writes) instead of failing at once when a read has to become a write.
    con.execute("BEGIN IMMEDIATE")
    for _ in range(rng.randint(1, 8)):
        op = rng.random()
        key = rng.randint(1, 200)
        if op < 0.6:
            size = rng.choice([10, 100, 1000, 5000, 20000])
            con.execute("INSERT OR REPLACE INTO t(id, v, k) VALUES(?, randomblob(?), ?)",
                        (key, size, str(rng.random())))
        elif op < 0.85:
            con.execute("DELETE FROM t WHERE id = ?", (key,))
        elif op < 0.95:
            con.execute("UPDATE t SET k = ? WHERE id % 7 = ?", (str(rng.random()), key % 7))
        else:
            con.execute("CREATE INDEX IF NOT EXISTS t_k ON t(k)")
    con.execute("COMMIT")


for line in sys.stdin:
    cmd = line.strip()
    if cmd == "tx":
        transaction()
        image()
    elif cmd.startswith("run "):
        for _ in range(int(cmd[4:])):
            transaction()
        image()
    elif cmd == "image":
        image()
    elif cmd == "vacuum":
        con.execute("DELETE FROM t WHERE id % 2 = 0")
        con.execute("VACUUM")
        image()
    elif cmd == "spill":
        con.execute("PRAGMA cache_size=2")
        wal = path + "-wal"
        before = os.path.getsize(wal)
        con.execute("BEGIN")
        while os.path.getsize(wal) <= before + 200000:
            con.execute("INSERT INTO t(v, k) VALUES(randomblob(3000), 'spill')")
        print("spilled", flush=True)
    elif cmd == "quit":
        break
