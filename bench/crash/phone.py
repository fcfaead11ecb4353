"""One phone of the crash benchmark: uploads items one after another until
told to stop, and writes to its journal each item the server acknowledged.

An item counts as acknowledged only when every one of its parts got the
reply code 1; that is the moment a phone deletes its own copy. A part that
got no reply (the server was killed) or a server error is sent again once
the server answers, as a phone would; a part that got no reply is never
counted.
"""

import argparse
import http.client
import json
import os
import time

import items

BOUNDARY = "crash-bench-5c1d0b7e"
REPLY_TIMEOUT_S = 60      # a request without a reply for this long is a hang
FINISH_AFTER_STOP_S = 60  # how long the current item may still take after a stop


class Journal:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        self.file.write(json.dumps(event) + "\n")
        self.file.flush()


def multipart_body(item, part, content):
    fields = [("Id", item.id), ("type", part.type), ("mediaType", part.media_type),
              ("originType", item.origin_type), ("videoTime", item.video_time),
              ("fileDate", item.file_date)]
    pieces = []
    for name, value in fields:
        pieces.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    pieces.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="{part.filename}"\r\n'
                  'Content-Type: application/octet-stream\r\n\r\n'.encode())
    pieces.append(content)
    pieces.append(f"\r\n--{BOUNDARY}--\r\n".encode())
    return b"".join(pieces)


def post_upload(port, body):
    """Returns (status, reply text); raises OSError or HTTPException when no reply came."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REPLY_TIMEOUT_S)
    try:
        connection.request("POST", "/upload", body=body,
                           headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        connection.close()


class Phone:
    def __init__(self, args):
        self.args = args
        self.journal = Journal(args.journal)
        self.stop_since = None

    def stopping(self):
        if self.stop_since is None and os.path.exists(self.args.stop):
            self.stop_since = time.monotonic()
        return self.stop_since is not None

    def too_late(self):
        return self.stopping() and time.monotonic() - self.stop_since > FINISH_AFTER_STOP_S

    def send_part(self, item, part, body):
        """Sends one part until it gets code 1. Returns the monotonic time
        (the same clock in every process) at which the answered request was
        sent, or None when the item has to be given up."""
        while not self.too_late():
            sent = time.monotonic()
            try:
                status, text = post_upload(self.args.port, body)
            except TimeoutError:
                self.journal.write(event="no_reply_in_time", id=item.id, part=part.tag)
                continue
            except ConnectionRefusedError:
                time.sleep(0.2)  # the server is down: wait for it, as a phone would
                continue
            except (OSError, http.client.HTTPException):
                self.journal.write(event="cut_off", id=item.id, part=part.tag)  # killed mid-request
                time.sleep(0.2)
                continue
            if status == 200 and reply_code(text) == 1:
                return sent
            if status == 500:
                self.journal.write(event="server_error", id=item.id, part=part.tag, reply=text)
                time.sleep(0.2)
                continue
            self.journal.write(event="refused", id=item.id, part=part.tag, status=status, reply=text)
            return None
        return None

    def back_up(self, item):
        sent_times = []
        for part in item.parts:
            body = multipart_body(item, part, items.part_bytes(self.args.seed, item.id, part))
            sent = self.send_part(item, part, body)
            if sent is None:
                self.journal.write(event="abandoned", id=item.id)
                return
            sent_times.append(sent)
        # When the answered requests of the first and the last part were sent:
        # a request is answered by the server run that was up when it was
        # sent, so a kill between the two means two runs answered the item.
        self.journal.write(event="ack", id=item.id, first_sent=sent_times[0], last_sent=sent_times[-1])

    def run(self):
        sequence = 0
        while not self.stopping():
            self.back_up(items.plan_item(self.args.seed, items.item_id(self.args.client, sequence)))
            sequence += 1


def reply_code(text):
    try:
        return json.loads(text).get("code")
    except (ValueError, AttributeError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", type=int, required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--port", type=int, default=5100)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--stop", required=True, help="the phone stops once this file exists")
    Phone(parser.parse_args()).run()


if __name__ == "__main__":
    main()
