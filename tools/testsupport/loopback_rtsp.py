#!/usr/bin/python3
"""An RTSP server on 127.0.0.1 for tests: serves one H.264 stream at /live from a GStreamer
source description, on a free port that it prints as one line once it is listening.

With "--stamped <width> <height> <fps>" in place of a description, it serves frames of its own,
each carrying the moment it was made: the milliseconds of CLOCK_MONOTONIC (which every process
of the machine shares) as 40 black or white squares of 16 pixels, most significant bit first,
20 to a row in the two top rows."""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

# An H.264 tail that ffmpeg reads over "-rtsp_transport tcp"; RTP/JPEG is not read reliably.
H264_TAIL = ("videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast "
             "key-int-max=15 ! rtph264pay name=pay0 pt=96 config-interval=1")

STAMP_BITS = 40
STAMP_BITS_PER_ROW = 20
STAMP_BLOCK = 16


class StampedFrames:
    """Pushes a stamped frame into the media's appsrc at the source's rate, from the moment a
    client made the media until it is let go."""

    def __init__(self, width, height, fps):
        import numpy
        self.numpy = numpy
        self.width, self.height, self.fps = width, height, fps
        self.caps = f"video/x-raw,format=BGR,width={width},height={height},framerate={fps}/1"
        self.source = None
        self.next_due = 0.0

    def launch(self):
        return (f"appsrc name=stamped is-live=true format=time do-timestamp=true block=false caps={self.caps} ! "
                f"{H264_TAIL}")

    def configure(self, _factory, media):
        self.source = media.get_element().get_child_by_name("stamped")
        media.connect("unprepared", self.unprepared)
        self.next_due = time.monotonic()
        GLib.idle_add(self.push)

    def unprepared(self, _media):
        self.source = None

    def frame(self, stamp):
        frame = self.numpy.full((self.height, self.width, 3), 96, dtype=self.numpy.uint8)
        for bit in range(STAMP_BITS):
            on = (stamp >> (STAMP_BITS - 1 - bit)) & 1
            row, column = divmod(bit, STAMP_BITS_PER_ROW)
            y, x = row * STAMP_BLOCK, column * STAMP_BLOCK
            frame[y:y + STAMP_BLOCK, x:x + STAMP_BLOCK] = 255 if on else 0
        return frame

    def push(self):
        if self.source is None:
            return False
        now = time.monotonic()
        stamp = int(now * 1000) & ((1 << STAMP_BITS) - 1)
        self.source.emit("push-buffer", Gst.Buffer.new_wrapped(self.frame(stamp).tobytes()))
        # Due times are kept on the clock, so the rate holds however late one push was.
        self.next_due = max(self.next_due + 1.0 / self.fps, now)
        GLib.timeout_add(max(1, int((self.next_due - time.monotonic()) * 1000)), self.push)
        return False


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    if len(sys.argv) == 5 and sys.argv[1] == "--stamped":
        stamped = StampedFrames(*(int(value) for value in sys.argv[2:]))
        factory.set_launch(f"( {stamped.launch()} )")
        factory.connect("media-configure", stamped.configure)
    else:
        source = sys.argv[1] if len(sys.argv) > 1 else "videotestsrc is-live=true"
        factory.set_launch(f"( {source} ! {H264_TAIL} )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/live", factory)
    if server.attach(None) == 0:
        print("error: could not attach the RTSP server", file=sys.stderr)
        return 1
    print(server.get_bound_port(), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
