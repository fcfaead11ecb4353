#!/usr/bin/env python3
"""A browser plays a stored video and seeks in it: the real vantrel-server in
a private network namespace serves a 20-second WebM from the backup folder,
headless Chromium (through chromedriver) loads it into a <video> element,
jumps to 15 s and to 3 s, and the element must land there, with `seekable`
covering the whole video. A download cut off in the middle and resumed with
Range must join into the file byte for byte. Needs root (unshare --net).
Arguments: the server binary, and optionally a folder for the screenshot."""

import os
import socket
import sys
import tempfile

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

SELENIUM_PYTHON = "/usr/bin/python3"  # Debian's, which has selenium


def make_video(path, seconds=20):
    """A VP8 WebM with a key frame every second, so any second can be reached."""
    e2e.run("gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={seconds * 25}", "pattern=ball", "!",
        "video/x-raw,width=320,height=240,framerate=25/1", "!", "vp8enc", "keyframe-max-dist=25", "deadline=1", "!",
        "webmmux", "!", "filesink", f"location={path}")


def http_get(target, headers="", stop_after=None):
    """Raw GET: the head (lower-cased names) and the body, or the first
    `stop_after` body bytes, after which the connection is dropped."""
    with socket.create_connection(("127.0.0.1", e2e.PORT), timeout=20) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{headers}\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        while stop_after is None or len(body) < stop_after:
            piece = s.recv(1 << 20)
            if not piece:
                break
            body += piece
        return lines[0], fields, body if stop_after is None else body[:stop_after]


SEEK_SCRIPT = """
const [src, target, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
let video = document.querySelector('video');
const report = (error) => done({
  error, currentTime: video.currentTime, duration: video.duration,
  seekable: Array.from({length: video.seekable.length},
                       (_, i) => [video.seekable.start(i), video.seekable.end(i)]),
});
const seek = () => {
  video.addEventListener('seeked', () => report(null), {once: true});
  video.currentTime = target;
};
if (!video) {
  video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  video.width = 320;
  document.body.appendChild(video);
  video.addEventListener('loadedmetadata', seek, {once: true});
  video.addEventListener('error', () => report('media error ' + (video.error && video.error.code)), {once: true});
  video.src = src;
} else {
  seek();
}
setTimeout(() => report('no seeked event'), 20000);
"""


def main():
    e2e.enter_namespaces("the video seek test needs root for unshare", python=SELENIUM_PYTHON)
    # The server wants a private LAN address besides loopback.
    e2e.lan_namespace_up("10.78.0.1/24", "vs0", "vs1")
    server_binary = os.path.realpath(sys.argv[1])
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    check = e2e.Checks()

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "backup")
        os.makedirs(os.path.join(folder, "origin"))
        video_path = os.path.join(folder, "origin", "clip.webm")
        make_video(video_path)
        with open(video_path, "rb") as f:
            video_bytes = f.read()
        server = e2e.Server(server_binary, folder, work)
        driver = None
        crashed = True
        try:
            server.wait_serving(20)

            # Cut off, then resumed from where it stopped.
            cut = len(video_bytes) // 3
            status, fields, first = http_get("/origin/download/clip.webm", stop_after=cut)
            check("the download announces its length",
                  status.endswith("200 OK") and fields.get("content-length") == str(len(video_bytes)), str(fields))
            status, fields, rest = http_get("/origin/download/clip.webm",
                                            f"Range: bytes={cut}-\r\nIf-Range: {fields.get('etag')}\r\n")
            check("the rest comes as a partial reply", status.endswith("206 Partial Content"), status)
            check("cut and rest join into the file byte for byte", first + rest == video_bytes,
                  f"{len(first)} + {len(rest)} bytes of {len(video_bytes)}")

            options = webdriver.ChromeOptions()
            options.binary_location = "/usr/bin/chromium"
            for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
                             f"--user-data-dir={os.path.join(work, 'chromium')}", "--window-size=480,360"):
                options.add_argument(argument)
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
            driver.set_script_timeout(30)
            driver.get(f"{e2e.BASE}/")  # a page of the server itself, like the window's own origin would be
            src = f"{e2e.BASE}/origin/download/clip.webm"
            for target in (15.0, 3.0):
                result = driver.execute_async_script(SEEK_SCRIPT, src, target)
                print(f"seek to {target}: {result}")
                check(f"the seek to {target} s ends without an error", result["error"] is None, str(result["error"]))
                check(f"currentTime is near {target} s after the seek", abs(result["currentTime"] - target) < 0.5,
                      str(result["currentTime"]))
                seekable = result["seekable"]
                covers = (len(seekable) == 1 and seekable[0][0] == 0
                          and abs(seekable[0][1] - result["duration"]) < 0.5 and result["duration"] > 19)
                check(f"seekable covers the whole video after the seek to {target} s", covers,
                      f"{seekable}, duration {result['duration']}")
            if shots:
                os.makedirs(shots, exist_ok=True)
                driver.save_screenshot(os.path.join(shots, "video-seek.png"))
            crashed = False
        finally:
            if driver is not None:
                driver.quit()
            # A server that died (a client's hang-up once raised SIGPIPE)
            # shows up as resets of later requests; name the cause.
            check("the server outlives the cut-off download and the seeks", server.process.poll() is None,
                  f"exit status {server.process.returncode}")
            server.stop(20)
            if check.failures or crashed:
                print(server.log_text()[-4000:])

    if check.failures:
        sys.exit(f"{len(check.failures)} check(s) failed")
    print("all checks passed")


if __name__ == "__main__":
    main()
