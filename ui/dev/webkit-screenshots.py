#!/usr/bin/python3
"""One screenshot per scene of the page in WebKitGTK, the window's own engine.

Needs a display (Xvfb), WebKitWebDriver, python3-selenium and a running
`node dev/preview.mjs PORT`. Usage: dev/webkit-screenshots.py PORT OUT_DIR [WxH]
(the window's usual 1200x820 unless given). Prints each scene's log lines as
the page sent them.
"""
import json
import pathlib
import sys
import time

from selenium import webdriver

SCENES = ['no-folder', 'no-folder-error', 'folder', 'starting', 'running', 'start-error',
          'library', 'low-disk', 'empty-library']
BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'

port, out = sys.argv[1], pathlib.Path(sys.argv[2])
width, height = (int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else '1200x820').split('x'))
out.mkdir(parents=True, exist_ok=True)
options = webdriver.WebKitGTKOptions()
options.binary_location = BROWSER
options.add_argument('--automation')
options.set_capability('browserName', 'MiniBrowser')
driver = webdriver.WebKitGTK(options=options)
try:
    # The window's frame takes part of its size: make the page's own area the size asked.
    driver.set_window_size(width, height)
    driver.get(f'http://127.0.0.1:{port}/?scene=no-folder')
    inner_w, inner_h = driver.execute_script('return [innerWidth, innerHeight]')
    driver.set_window_size(2 * width - inner_w, 2 * height - inner_h)
    for scene in SCENES:
        driver.get(f'http://127.0.0.1:{port}/?scene={scene}')
        time.sleep(3)  # the scenes press their buttons after load; two polls pass
        driver.save_screenshot(str(out / f'{scene}.png'))
        logs = driver.execute_script('return window.vantrel.logs()')
        print(scene, json.dumps(logs, ensure_ascii=False))
finally:
    driver.quit()
