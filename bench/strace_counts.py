#!/usr/bin/env python3
"""System calls per stored file, per thread, from `strace -ff -o PREFIX` output.

    BENCH_STRACE=/tmp/st/run ./build/bench/bench_download small-fast
    bench/strace_counts.py /tmp/st/run 2000

For each process (launcher, curl, fsync) prints every thread's calls, each count divided by
FILES, and the process's total. Threads are named by their largest call counts, not by id."""
import collections
import glob
import re
import sys

CALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


def counts(path):
    c = collections.Counter()
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if m:
                c[m.group(1)] += 1
    return c


def main():
    prefix, files = sys.argv[1], int(sys.argv[2])
    shown = ("openat", "open", "close", "write", "writev", "pwrite64", "read", "recvfrom", "sendto", "renameat",
             "renameat2", "fdatasync", "fsync", "sync_file_range", "newfstatat", "fstat", "statx", "fcntl", "dup",
             "mkdir", "mkdirat", "unlinkat", "futex", "poll", "ppoll", "epoll_wait", "epoll_pwait")
    for who in ("launcher", "curl", "fsync"):
        paths = sorted(glob.glob(f"{prefix}.{who}.*"))
        if not paths:
            continue
        total = collections.Counter()
        print(f"== {who}: {len(paths)} threads, per stored file ({files})")
        for p in paths:
            c = counts(p)
            total += c
            if sum(c.values()) < files / 10:
                continue  # a thread that made a handful of calls (start-up, a timer)
            row = ", ".join(f"{k} {c[k] / files:.2f}" for k in shown if c[k])
            print(f"  thread {p.rsplit('.', 1)[1]}: {sum(c.values()) / files:.2f} calls: {row}")
        row = ", ".join(f"{k} {total[k] / files:.2f}" for k in shown if total[k])
        print(f"  all threads: {sum(total.values()) / files:.2f} calls: {row}")


if __name__ == "__main__":
    main()
