#!/usr/bin/env python3
"""A drag source for window tests: a small undecorated window in the screen's top-left corner
whose drags offer the URIs given as arguments (text/uri-list), the way a file manager or a
browser offers files and links. The test drives the pointer (xdotool); this window reports what
the drag went through on stdout, one line each:

  ready X Y      shown; press at X Y (screen coordinates) to start a drag
  begin          a drag has started
  accepted       the window under the pointer will take the drop
  end ok|failed  the drag is over, dropped and read or not
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

WIDTH, HEIGHT = 160, 120


def say(line):
    print(line, flush=True)


def main(uris):
    window = Gtk.Window(title="drag source")
    window.set_decorated(False)
    window.set_default_size(WIDTH, HEIGHT)
    window.move(0, 0)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drag me"))
    window.add(area)

    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
    area.drag_source_add_uri_targets()
    outcome = {"dropped": False}

    def on_begin(_widget, context):
        say("begin")
        context.connect("action-changed", lambda _context, action: say("accepted") if action else None)
        context.connect("dnd-finished", lambda _context: outcome.update(dropped=True))

    area.connect("drag-begin", on_begin)
    area.connect("drag-data-get", lambda _widget, _context, data, _info, _time: data.set_uris(uris))
    area.connect("drag-end", lambda _widget, _context: say("end ok" if outcome["dropped"] else "end failed"))
    window.connect("map-event", lambda *_: say(f"ready {WIDTH // 2} {HEIGHT // 2}") or False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main(sys.argv[1:])
