#!/usr/bin/python3
# A drag source of another X client for the end-to-end drops: a window at X,Y offering the given
# files as text/uri-list. Prints "ready" once it is on the screen and "ended" when a drag from it
# has ended (the files were handed over or the drag was refused).
# Usage: drag_source.py X Y PATH...
import sys
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [Path(p).resolve().as_uri() for p in paths]

window = Gtk.Window(title="kelvad drag source")
window.set_decorated(False)
window.move(x, y)
window.set_default_size(120, 120)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
box.connect("drag-end", lambda *_: print("ended", flush=True))
window.add(box)
window.connect("destroy", Gtk.main_quit)


def announce(*_):
    print("ready", flush=True)
    return GLib.SOURCE_REMOVE


window.connect("map-event", lambda *_: GLib.timeout_add(200, announce))
window.show_all()
Gtk.main()
