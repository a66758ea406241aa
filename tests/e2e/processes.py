"""What the tests and benchmarks read about a running client process."""
import os


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])  # (the name may hold spaces and parentheses)


def client_pid(binary, driver):
    """The id of the process of `binary` that `driver` (a webdriver.Driver)
    started: another instance of the same executable may be running."""
    real = os.path.realpath(binary)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") != real:
                continue
            ancestor = int(pid)
            while ancestor > 1:
                ancestor = parent_of(ancestor)
                if ancestor == driver.process.pid:
                    return int(pid)
        except OSError:
            continue
    raise AssertionError(f"no {binary} started by the WebDriver process {driver.process.pid}")


def rss_mib(pid, field="VmRSS"):
    """The process's resident memory (or, with VmHWM, its peak) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no " + field)


def children(pid):
    """The ids of `pid`'s child processes, by name as the kernel keeps it (its first 15 bytes:
    "WebKitWebProces")."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.setdefault(name, []).append(int(entry))
    return found


def cpu_seconds(pid):
    """The CPU time (user + system) the process has used so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
