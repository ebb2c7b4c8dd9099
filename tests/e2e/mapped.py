"""Prints "ready" once it watches the X display, then, when its standard input closes, the
size (WIDTHxHEIGHT) of every top-level window that was mapped meanwhile, one a line.

A check that a window never showed can then wait for a later event, such as the program's
end, instead of looking for a while and hoping it would have shown by then."""
import select
import sys

from Xlib import X, display

screen = display.Display()
root = screen.screen().root
root.change_attributes(event_mask=X.SubstructureNotifyMask)
screen.sync()
print("ready", flush=True)

sizes = {}
mapped = []


def take_events():
    while screen.pending_events():
        event = screen.next_event()
        if event.type in (X.CreateNotify, X.ConfigureNotify):
            sizes[event.window.id] = (event.width, event.height)
        elif event.type == X.MapNotify:
            mapped.append(sizes.get(event.window.id, (0, 0)))


while True:
    ready, _, _ = select.select([screen.fileno(), sys.stdin], [], [])
    take_events()
    if sys.stdin in ready and not sys.stdin.readline():
        break
# A round trip: every event of what happened before the input closed has arrived.
screen.sync()
take_events()
for width, height in mapped:
    print(f"{width}x{height}")
