#!/usr/bin/python3
"""One screenshot per scene of the page in WebKitGTK, the window's own engine.

Needs a display (Xvfb), WebKitWebDriver, python3-selenium and a running
`node dev/preview.mjs PORT`. Usage: dev/webkit-screenshots.py PORT OUT_DIR
Prints each scene's log lines as the page sent them.
"""
import json
import pathlib
import sys
import time

from selenium import webdriver

SCENES = ['no-folder', 'no-folder-error', 'folder', 'starting', 'running', 'start-error']
BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'

port, out = sys.argv[1], pathlib.Path(sys.argv[2])
out.mkdir(parents=True, exist_ok=True)
options = webdriver.WebKitGTKOptions()
options.binary_location = BROWSER
options.add_argument('--automation')
options.set_capability('browserName', 'MiniBrowser')
driver = webdriver.WebKitGTK(options=options)
try:
    driver.set_window_size(1200, 820)
    for scene in SCENES:
        driver.get(f'http://127.0.0.1:{port}/?scene={scene}')
        time.sleep(3)  # the scenes press their buttons after load; two polls pass
        driver.save_screenshot(str(out / f'{scene}.png'))
        logs = driver.execute_script('return window.vantrel.logs()')
        print(scene, json.dumps(logs, ensure_ascii=False))
finally:
    driver.quit()
