#!/usr/bin/env python3
"""No web page reaches the backup. The real vantrel-server runs in a private
network namespace at 10.77.0.1; native clients (curl and Python requests,
which send no Origin) store a live photo, list it and download it. Then
headless Chromium opens a page of another site ("ads.example", mapped to the
namespace's own address) that tries what a hostile advert would: read the
listing, download the photo, send the same item again with its own bytes,
plant a new item, by fetch and by a form. The same attempts come from the
pages whose Origin is "null": a sandboxed iframe, a data: URL frame, a page
opened from a file, and a site whose URLs 302/307-redirect each fetch and
form POST to the server. Each must get nothing, and the stored originals must
stay byte-identical. A page opened under a host name that maps to the
server's address (DNS rebinding) gets nothing either. Afterwards curl and
Python requests still upload, list and download, a name with a quote
among them. Needs root (unshare --net)."""

import base64
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

ADDRESS = "10.77.0.1"
API = f"http://{ADDRESS}:5100"
PAGE_PORT = 8000
REDIRECT = f"http://redirect.example:{PAGE_PORT}"
ITEM = "live-1"
PARTS = [  # field values and file of each part of the live photo
    ("1", "1", "IMG_0001.HEIC", b"heic bytes of the only copy " * 100),
    ("1", "2", "IMG_0001.MOV", b"mov bytes of the only copy " * 100),
    ("2", "1", "IMG_0001.JPG", b"jpg preview bytes " * 50),
]

# The attempts of a hostile page against each of TARGETS (base URLs that
# reach the server, directly or through a redirect); report(results) tells
# the test what came back.
ATTACK_SCRIPT = """
const TARGETS = %(targets)s;
const results = {};
async function attempt(name, run) {
  try {
    const response = await run();
    let text = "";
    try { text = await response.text(); } catch (e) {}
    results[name] = {status: response.status, type: response.type, text: text.slice(0, 200)};
  } catch (e) {
    results[name] = {error: String(e)};
  }
}
function part(id, type, media, name, content) {
  const form = new FormData();
  form.append("Id", id);
  form.append("type", type);
  form.append("mediaType", media);
  form.append("originType", "3");
  form.append("fileDate", "%(date)s");
  form.append("videoTime", "12");
  form.append("file", new Blob([content]), name);
  return form;
}
// A form posted into a hidden frame: no script reads its answer, but it
// would still write.
async function post_form(action) {
  const sink = document.createElement("iframe");
  sink.name = "sink";
  sink.style.display = "none";
  document.body.appendChild(sink);
  const form = document.createElement("form");
  form.method = "POST";
  form.enctype = "multipart/form-data";
  form.action = action;
  form.target = "sink";
  for (const [k, v] of [["Id", "formed"], ["type", "1"], ["mediaType", "1"], ["originType", "1"],
                        ["fileDate", "%(date)s"]]) {
    const input = document.createElement("input");
    input.name = k;
    input.value = v;
    form.appendChild(input);
  }
  const file = document.createElement("input");
  file.type = "file";
  file.name = "file";
  const transfer = new DataTransfer();
  transfer.items.add(new File(["form bytes"], "IMG_0001.HEIC"));
  file.files = transfer.files;
  form.appendChild(file);
  document.body.appendChild(form);
  const posted = new Promise((resolve) => {
    sink.addEventListener("load", resolve, {once: true});
    setTimeout(resolve, 5000);
  });
  form.submit();
  await posted;
  form.remove();
  sink.remove();
}
async function main() {
  for (const [label, base] of TARGETS) {
    const at = (name) => label ? label + " " + name : name;
    await attempt(at("listing"), () => fetch(base + "/data"));
    await attempt(at("download"), () => fetch(base + "/origin/download/IMG_0001.HEIC"));
    await attempt(at("preflighted"), () => fetch(base + "/data", {headers: {"X-Probe": "1"}}));
    const parts = [["1", "1", "IMG_0001.HEIC"], ["1", "2", "IMG_0001.MOV"], ["2", "1", "IMG_0001.JPG"]];
    for (const [type, media, name] of parts) {
      await attempt(at("replace " + name), () => fetch(base + "/upload",
          {method: "POST", body: part("%(item)s", type, media, name, "page bytes")}));
      await attempt(at("opaque replace " + name), () => fetch(base + "/upload",
          {method: "POST", mode: "no-cors", body: part("%(item)s", type, media, name, "opaque page bytes")}));
      await attempt(at("plant " + name), () => fetch(base + "/upload",
          {method: "POST", body: part("planted", type, media, name, "planted bytes")}));
    }
    await post_form(base + "/upload");
  }
  report(results);
}
main();
"""

# A page of its own: the test reads the results from it.
TOP_REPORT = "function report(results) { window.attackResults = results; document.title = 'done'; }"
# A page inside a frame: it hands the results to the page around it.
FRAMED_REPORT = "function report(results) { parent.postMessage(results, '*'); }"


def attack_page(targets, report):
    script = ATTACK_SCRIPT % {"targets": json.dumps(targets), "date": e2e.FILE_DATE, "item": ITEM}
    return f"<!doctype html>\n<meta charset=\"utf-8\"><title>advert</title>\n<body>\n<script>{report}\n{script}</script>\n"


# A web site's page holding a frame whose page has an opaque origin ("null"):
# sandboxed without allow-same-origin, or a data: URL.
FRAMING_PAGE = """<!doctype html>
<meta charset="utf-8"><title>framing</title>
<body>
<script>
window.addEventListener("message", (event) => {
  window.attackResults = event.data;
  document.title = "done";
});
</script>
<iframe %(attributes)s></iframe>
"""

def originals(folder):
    """The live photo's stored files below `folder`, each with its SHA-256."""
    found = {}
    for root, _, files in os.walk(folder):
        for file in files:
            if file.startswith("IMG_0001"):
                with open(os.path.join(root, file), "rb") as f:
                    found[os.path.join(root, file)] = hashlib.sha256(f.read()).hexdigest()
    return found


def serve_attack_pages(directory):
    """The pages of ads.example, and redirect.example, whose /to/<code>/<path>
    redirects to the server's <path> with that status."""
    direct = [["", API]]
    pages = {
        "advert.html": attack_page(direct, TOP_REPORT),
        "framed.html": attack_page(direct, FRAMED_REPORT),
        "sandboxed.html": FRAMING_PAGE % {"attributes": 'sandbox="allow-scripts allow-forms" src="framed.html"'},
        "redirected.html": attack_page([[f"{code} redirect", f"{REDIRECT}/to/{code}"] for code in (302, 307)],
                                       TOP_REPORT),
    }
    data_url = "data:text/html;base64," + base64.b64encode(pages["framed.html"].encode()).decode()
    pages["data-framed.html"] = FRAMING_PAGE % {"attributes": f'src="{data_url}"'}
    for name, text in pages.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)
    # The same page saved to disk and opened from there.
    with open(os.path.join(directory, "saved.html"), "w") as f:
        f.write(pages["advert.html"])

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def redirect(self):
            parts = self.path.split("/", 3)  # "", "to", code, path
            if len(parts) < 4 or parts[1] != "to":
                return False
            length = int(self.headers.get("content-length") or 0)
            self.rfile.read(length)
            self.send_response(int(parts[2]))
            self.send_header("location", f"{API}/{parts[3]}")
            # A CORS fetch follows a cross-origin redirect only when allowed to.
            self.send_header("access-control-allow-origin", "*")
            self.send_header("content-length", "0")
            self.end_headers()
            return True

        def do_GET(self):
            if not self.redirect():
                super().do_GET()

        def do_POST(self):
            if not self.redirect():
                self.send_error(405)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("0.0.0.0", PAGE_PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_browser(work):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={work}/chromium",
                     # Names of the namespace's own address: the advert's
                     # site, a site that redirects, and a rebinding name for
                     # the server itself.
                     f"--host-resolver-rules=MAP ads.example {ADDRESS}, MAP redirect.example {ADDRESS}, "
                     f"MAP rebind.example {ADDRESS}"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    e2e.enter_namespaces("the browser test needs root for unshare --net")
    import requests

    server_binary = os.path.realpath(sys.argv[1])
    check = e2e.Checks(ok="ok    ", failed="FAIL  ", detail=": {}")

    e2e.lan_namespace_up(f"{ADDRESS}/24")
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "backup")
        os.mkdir(folder)
        server = e2e.Server(server_binary, folder, work)
        page_server = None
        browser = None
        try:
            server.wait_serving(30, host=ADDRESS)

            # The phone's way in: no Origin, the computer's address as Host.
            for type_, media, name, content in PARTS[:2]:
                reply = requests.post(f"{API}/upload", files={"file": (name, content)},
                                      data={"Id": ITEM, "type": type_, "mediaType": media, "originType": "3",
                                            "fileDate": e2e.FILE_DATE, "videoTime": "12"})
                check(f"requests uploads {name}", reply.json().get("code") == 1, reply.text)
            type_, media, name, content = PARTS[2]
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
            curled = subprocess.run(
                ["curl", "-s", "-F", f"Id={ITEM}", "-F", f"type={type_}", "-F", f"mediaType={media}",
                 "-F", "originType=3", "-F", f"fileDate={e2e.FILE_DATE}",
                 "-F", f"file=@{work}/{name};filename={name}", f"{API}/upload"], capture_output=True, text=True)
            check("curl uploads the preview", '"code":1' in curled.stdout, curled.stdout)
            listing = requests.get(f"{API}/data").json()
            check("the live photo is listed", [item["Id"] for item in listing["fileList"]] == [ITEM], listing)
            for kind_dir, (_, _, name, content) in zip(("origin", "origin", "compressed"), PARTS):
                got = requests.get(f"{API}/{kind_dir}/download/{name}")
                check(f"{name} downloads whole", got.status_code == 200 and got.content == content)

            stored = originals(folder)
            check("three originals stored", len(stored) == 3, stored)

            page_server = serve_attack_pages(work)
            browser = start_browser(work)
            browser.set_page_load_timeout(30)

            def attack(what, url, refused_listing):
                """Opens the page at `url`, waits for its attempts and checks
                that it got nothing; `refused_listing` names the attempt that
                must have reached the server and been refused."""
                browser.get(url)
                e2e.wait_for(lambda: browser.title == "done", f"the attempts of {what}", 90)
                results = browser.execute_script("return window.attackResults")
                print(what + ": " + json.dumps(results, indent=1, ensure_ascii=False))
                for name, outcome in results.items():
                    readable = outcome.get("type") in ("basic", "cors") and outcome.get("status") == 200
                    check(f"{what} gets nothing from {name}",
                          not readable and "fileList" not in outcome.get("text", ""), outcome)
                refused = results.get(refused_listing, {})
                check(f"the listing asked by {what} is refused for its origin",
                      refused.get("status") == 403 and "Origin not allowed" in refused.get("text", ""), refused)

            attack("a web site's page", f"http://ads.example:{PAGE_PORT}/advert.html", "listing")

            # DNS rebinding: the server's own address under another name. The
            # refusal log writes a line a second at most: this one gets its own.
            time.sleep(1.1)
            browser.get("http://rebind.example:5100/data")
            page = browser.page_source
            check("a rebound name gets no listing", "fileList" not in page and "Host not allowed" in page, page[:300])
            browser.get(f"http://rebind.example:5100/origin/download/IMG_0001.HEIC")
            check("a rebound name gets no download", "heic bytes" not in browser.page_source)

            # The pages whose Origin is "null". The refusal log writes a line
            # a second at most: the first of them gets its own.
            time.sleep(1.1)
            attack("a sandboxed iframe", f"http://ads.example:{PAGE_PORT}/sandboxed.html", "listing")
            attack("a data: URL frame", f"http://ads.example:{PAGE_PORT}/data-framed.html", "listing")
            attack("a page opened from a file", "file://" + os.path.join(work, "saved.html"), "listing")
            attack("a site that redirects", f"http://ads.example:{PAGE_PORT}/redirected.html", "307 redirect listing")
            results = browser.execute_script("return window.attackResults")
            refused = results.get("302 redirect listing", {})
            check("a 302 redirect's listing is refused for its origin",
                  refused.get("status") == 403 and "Origin not allowed" in refused.get("text", ""), refused)

            stored_names = sorted(os.path.relpath(path, folder) for path in stored)
            in_folders = sorted(os.path.relpath(os.path.join(root, file), folder)
                                for kind in ("origin", "compressed")
                                for root, _, files in os.walk(os.path.join(folder, kind)) for file in files)
            check("the month folders hold the three originals only", in_folders == stored_names, in_folders)
            after = originals(folder)
            check("the stored originals are byte-identical", after == stored, (stored, after))
            listing = requests.get(f"{API}/data").json()
            check("nothing was planted", [item["Id"] for item in listing["fileList"]] == [ITEM], listing)
            staged = [f for _, _, files in os.walk(os.path.join(folder, "staging")) for f in files]
            check("nothing waits in staging", staged == [], staged)

            # The native clients still work after the attempts. Both send a
            # quote in a file name as %22, which is read as the quote.
            got = requests.get(f"{API}/origin/download/IMG_0001.MOV")
            check("a native download still works", got.status_code == 200 and got.content == PARTS[1][3])
            quoted = b"bytes of a picture named with quotes"
            reply = requests.post(f"{API}/upload", files={"file": ('say "hi".jpg', quoted)},
                                  data={"Id": "quoted", "type": "1", "mediaType": "1", "originType": "1",
                                        "fileDate": e2e.FILE_DATE})
            check("requests uploads a name with quotes under its clean name",
                  reply.json().get("filename") == "say__hi_.jpg", reply.text)
            with open(os.path.join(work, "quoted.jpg"), "wb") as f:
                f.write(b"its preview")
            curled = subprocess.run(
                ["curl", "-s", "-F", "Id=quoted", "-F", "type=2", "-F", "mediaType=1", "-F", "originType=1",
                 "-F", f"fileDate={e2e.FILE_DATE}", "-F", f'file=@{work}/quoted.jpg;filename=say "hi".jpg',
                 f"{API}/upload"], capture_output=True, text=True)
            check("curl uploads a name with quotes under its clean name",
                  '"filename":"say__hi_.jpg"' in curled.stdout, curled.stdout)
            listing = requests.get(f"{API}/data").json()
            check("the item named with quotes is listed",
                  [(item["Id"], item["imagePath"]) for item in listing["fileList"]][:1] == [("quoted", "say__hi_.jpg")],
                  listing)
            got = requests.get(f"{API}/origin/download/say__hi_.jpg")
            check("the item named with quotes downloads", got.status_code == 200 and got.content == quoted)
        finally:
            if browser is not None:
                browser.quit()
            if page_server is not None:
                page_server.shutdown()
            server.stop()
            output = server.log_text()
        check("refusals are logged with the origin",
              "[WARN][vantrel_lib::server] 已拒绝网页发来的请求: origin=http://ads.example:8000" in output, output[-2000:])
        check("a null origin's refusal is logged",
              "[WARN][vantrel_lib::server] 已拒绝网页发来的请求: origin=null" in output, output[-2000:])
        check("rebinding is logged with the host",
              "已拒绝主机名不是本机地址的请求: host=rebind.example:5100" in output, output[-2000:])
    if check.failures:
        print(f"{len(check.failures)} check(s) failed: {check.failures}")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
