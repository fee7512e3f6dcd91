#!/usr/bin/env python3
"""Writes a large desktop configuration: the six files, each just under the 1 MiB
limit, with tens of thousands of entries, custom keybinds, window rules, snap layouts
and display declarations, plus the comments and unknown tables a real file collects.

    python3 bench/gen_large_config.py DIR [FRACTION]

FRACTION (default 1) scales every file's size: 0.5 gives the same shape at half the
size, the reference for how the time grows with the input. Deterministic: the same DIR content every run. Only the benchmarks use it; the build
and the tests never need Python.
"""
import os
import sys

LIMIT = 1024 * 1024 - 1  # the largest file that still loads
TARGET = LIMIT - 4096    # leave room for the last block; main() may scale it


class File:
    def __init__(self, head):
        self.parts = [head]
        self.size = len(head.encode())

    def add(self, text):
        self.parts.append(text)
        self.size += len(text.encode())

    def full(self):
        return self.size >= TARGET

    def text(self):
        out = "".join(self.parts)
        assert len(out.encode()) <= LIMIT, len(out.encode())
        return out


def wm():
    f = File(
        "# Large window manager configuration for benchmarks.\n\n"
        "[struts]\ntop = 36\nbottom = 0\n\n[blur]\nenabled = true\nradius = 8\nnoise = 0.02\n\n"
        "[bell]\nmode = \"both\"\nsound_file = \"/usr/share/sounds/caf\\u00e9/bell.oga\"\n\n"
        "[keybinds]\nclose_focused = [\"Super+Q\", \"Alt+F4\"]\nscreenshot = 'Print'\n\n"
        "[display]\nidentify_by = \"name\"\n\n"
    )
    i = 0
    while not f.full():
        f.add(f"[keybinds.custom]\n# block {i}\n")
        # 8,000 bindings in all; plugin tables and comments fill the rest.
        for j in range(40 if i < 200 else 0):
            f.add(f"\"Super+Alt+Ctrl+F{j}+K{i}\" = \"notify-send 'binding {i}.{j}' --urgency=low\"\n")
        f.add(f"\n[plugin.p{i}]\nenabled = true\nopacity = 0.{i % 10}\nname = \"plugin {i}\"  # kept\n\n")
        i += 1
    return f.text()


def layout():
    f = File(
        "# Large layout configuration.\n\n"
        "[layout]\ndefault = \"float\"\ngaps_outer = 10\ncenter_single_window = true\n"
        "snap_layout = \"l0\"\n\n[layout.options.stacking]\nplacement = \"center\"\n\n"
        "[layout.options.float]\nsnap_gap = 4\n\n"
    )
    i = 0
    while not f.full():
        f.add(f"[layout.snap-layout.l{i}]\nname = \"Layout {i}\"\npadding = {i % 512}\n\n")
        for z in range(8):
            f.add(
                f"[layout.snap-layout.l{i}.zone.z{z}]\nname = \"Zone {z}\"\n"
                f"x = {z / 8:.3f}\ny = 0\nwidth = 0.125\nheight = 1\n\n"
            )
        i += 1
    return f.text()


def inputs():
    f = File(
        "# Large input configuration.\n\n[input]\nfocus_follows_mouse = true\nrepeat_rate = 1_000\n\n"
        "[input.touchpad]\ntap = true\nclick_method = \"clickfinger\"\n\n"
    )
    i = 0
    while not f.full():
        f.add(f"# device {i}\n[input.device.d{i}]\n")
        for k in range(20):
            f.add(f"option_{k} = \"value {i} {k}\"   # comment {k}\n")
        f.add("\n")
        i += 1
    return f.text()


def outputs():
    f = File("# Large display configuration.\n\n[display]\napply_on_start = true\nrollback_seconds = 15\n\n")
    # 60 outputs and a few profiles, as many as a desk of docks sees; comments and
    # unknown vendor tables fill the rest of the file.
    for i in range(60):
        f.add(
            f"[[output]]\nname = \"DP-{i}\"\nmode = \"2560x1440@143.912\"\nscale = 1.5\n"
            f"position = [{(i % 16) * 2560}, {(i // 16) * 1440}]\nadaptive_sync = true\n\n"
        )
    for p in range(4):
        f.add(f"[[display.profile]]\nname = \"desk {p}\"\n\n")
        for m in range(4):
            f.add(f"[[display.profile.output]]\nname = \"DP-{m}\"\nenabled = true\n\n")
    i = 0
    while not f.full():
        f.add(f"# calibration notes for panel {i}: measured at 120 cd/m2, D65\n"
              f"[vendor.calibration.c{i}]\ngamma = 2.2\nwhite_point = \"D65\"\nnote = \"panel {i}\"\n\n")
        i += 1
    return f.text()


def rules():
    f = File("# Large rules configuration.\n\n[game_mode]\nremainder_layout = \"tile\"\n\n")
    i = 0
    while not f.full():
        f.add(
            f"[[window]]\napp_id = \"org.example.App{i}\"\ntitle = \"Window {i}\"\nfloating = true\n"
            f"width = {400 + i % 1000}\nheight = 300\nopacity = 0.9\ntag = \"group-{i % 17}\"\n\n"
        )
        i += 1
    return f.text()


def appearance():
    f = File(
        "# Large appearance configuration.\n\n[desktop.font]\nfamily = \"Inter\"\nsize_pt = 11\n\n"
        "[desktop.cursor]\nmanaged = true\ntheme = \"Adwaita\"\nsize = 24\n\n"
    )
    i = 0
    while not f.full():
        f.add(f"# palette {i}: colours kept for the shell theme\n[theme.palette.p{i}]\n")
        for k in range(16):
            f.add(f"color{k} = 0xFF{(i * 16 + k) % 0xFFFFFF:06X}\n")
        f.add("\n")
        i += 1
    return f.text()


def main():
    global TARGET
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_large_config.py DIR [FRACTION]")
    out = sys.argv[1]
    if len(sys.argv) == 3:
        TARGET = int((LIMIT - 4096) * float(sys.argv[2]))
    os.makedirs(out, exist_ok=True)
    for name, make in (("wm", wm), ("layout", layout), ("input", inputs),
                       ("outputs", outputs), ("rules", rules), ("appearance", appearance)):
        with open(os.path.join(out, name + ".toml"), "w", encoding="utf-8", newline="\n") as fh:
            fh.write(make())


if __name__ == "__main__":
    main()
