"""What the tests and benchmarks read about a running client process."""
import os


def client_pid(binary):
    """The id of the running process of `binary` (the one WebDriver started)."""
    real = os.path.realpath(binary)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/exe") == real:
                    return int(pid)
            except OSError:
                continue
    raise AssertionError(f"no running {binary}")


def rss_mib(pid, field="VmRSS"):
    """The process's resident memory (or, with VmHWM, its peak) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no " + field)
