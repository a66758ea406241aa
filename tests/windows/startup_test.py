#!/usr/bin/env python3
"""solvane.exe under wine and Xvfb, where no WebView2 runtime is installed: the
real start-up path shows the missing-runtime task dialog (found by its title),
and after OK the process ends with "Failed to setup app: ..." on its error
stream and a failure status. A screenshot of the dialog is kept beside the
test's build folder (never in the repository).
With the test runtime beside a copy of it, the client goes on to its web
view: webview_test.py.

usage: startup_test.py <solvane.exe>   (under an X server: xvfb-run)
"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "wine-run")


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def pixel(x, y):
    out = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8",
                          "txt:-"], check=True, capture_output=True, text=True).stdout
    hex_colour = re.search(r"#([0-9A-Fa-f]{6})", out.splitlines()[-1]).group(1)
    return tuple(int(hex_colour[i:i + 2], 16) for i in (0, 2, 4))


def check_main_window():
    """The main window behind the dialog: 1280 by 840 inside its frame, centred
    on the screen, showing its background colour."""
    window = xdotool("search", "--name", "^Solvane$").split("\n")[0]
    if not window:
        sys.exit("no main window")
    geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", window).split())
    x, y, width, height = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    screen_width, screen_height = (int(v) for v in xdotool("getdisplaygeometry").split())
    print("main window", x, y, width, height, "on", screen_width, screen_height)
    if not (1280 <= width <= 1300 and 840 <= height <= 900):
        sys.exit(f"main window is {width}x{height}, not 1280x840 inside its frame")
    # The frame is centred; without a window manager the X window may hold
    # the client area only, below the caption wine draws.
    if abs(x - (screen_width - width) // 2) > 2 or not 0 <= (screen_height - height) // 2 - y + 40 <= 80:
        sys.exit(f"main window at {x},{y} is not centred")
    corner = pixel(x + width - 20, y + height - 20)
    if corner != (0xFF, 0xFB, 0xEB):
        sys.exit(f"main window shows {corner}, not #FFFBEB")


def main():
    exe = sys.argv[1]
    client = subprocess.Popen([WINE_RUN, exe], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        dialog = ""
        deadline = time.time() + 120
        while not dialog and time.time() < deadline and client.poll() is None:
            dialog = xdotool("search", "--name", "^Error$").split("\n")[0]
            time.sleep(0.5)
        if not dialog:
            sys.exit("no dialog titled Error appeared; the client said: " +
                     (client.communicate(timeout=5)[1].decode(errors="replace") if client.poll() is not None else ""))
        time.sleep(1)  # drawn
        check_main_window()
        shot = os.path.join(os.path.dirname(exe), "missing-runtime-dialog.png")
        subprocess.run(["import", "-window", "root", shot], check=False)
        print("dialog", dialog, "screenshot", shot)
        if client.poll() is not None:
            sys.exit("the client ended while its dialog was open")
        xdotool("windowactivate", "--sync", dialog)
        xdotool("key", "--window", dialog, "Return")
        _, err = client.communicate(timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
    err = err.decode(errors="replace")
    print("exit status", client.returncode, "error stream:", err.strip())
    if client.returncode == 0:
        sys.exit("the client ended with success")
    if "Failed to setup app: " not in err:
        sys.exit("no start-up failure on the error stream")


if __name__ == "__main__":
    main()
