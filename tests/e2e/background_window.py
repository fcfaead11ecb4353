"""Drives the real window beside the user's background service, as a family
would meet them (run by background_window.sh: display, window manager, a
real systemd --user with the build's unit, its session bus, a private
network). A close during an upload asks first, and "在后台完成本次备份" lets
the upload finish with the window gone. The switch "后台持续备份（登录后自动
开始）" hands the service to the unit; the window closes and 100 items arrive
with no window open, byte for byte; a new window shows that service, with no
port-taken error; the switch off stops and disables the unit and frees the
port and the folder. Screenshots go to --shots."""

import argparse
import fcntl
import os
import re
import signal
import subprocess
import sys
import time

from selenium.common.exceptions import InvalidSessionIdException, NoSuchWindowException
from selenium.webdriver.common.by import By

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import desktop_window as window  # noqa: E402
import e2e  # noqa: E402

UNIT = "vantrel-server.service"
SWITCH = ".background-switch input"
check = e2e.Checks(ok="ok      ", failed="FAILED  ", detail="  ({})")


def systemctl(*arguments):
    return window.run("systemctl", "--user", *arguments).stdout.strip()


def unit_pid():
    return int(systemctl("show", "-P", "MainPID", UNIT) or 0)


def folder_lock_free(folder):
    """Whether another process could take the folder's lock now."""
    try:
        fd = os.open(os.path.join(folder, ".vantrel-lock"), os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def webkit_processes():
    # This test's own PID namespace: only its processes are seen.
    return window.run("pgrep", "-f", "WebKit(Web|Network)Process").stdout.split()


def close_with_keys(driver):
    """Alt+F4 to the focused window, as a person closes it: the window
    manager asks the window to close."""
    windows = window.visible_windows("^Vantrel$")
    if not windows:
        return False
    window.run("xdotool", "windowactivate", "--sync", windows[0])
    time.sleep(0.3)
    window.run("xdotool", "key", "--clearmodifiers", "alt+F4")
    return True


def click_as_the_window_goes(driver, selector):
    """A click on a button that ends the window: WebDriver may lose the
    window before it answers."""
    try:
        driver.find_element(By.CSS_SELECTOR, selector).click()
    except (NoSuchWindowException, InvalidSessionIdException):
        pass


def shot(driver, shots, name):
    # Let the page paint what it shows now: a shot taken at once may show an older frame.
    driver.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    time.sleep(0.4)
    driver.save_screenshot(os.path.join(shots, name))


def status_title(driver):
    return window.text_of(driver, ".status-title")


def start_here(driver, folder, shots):
    window.wait_for(lambda: status_title(driver), timeout=30)
    if not window.pick_folder_in_dialog(driver, folder, shots, shot_name="9-folder-dialog.png"):
        return False
    driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
    return bool(window.wait_for(lambda: status_title(driver) == "服务运行中", timeout=60))


def close_asks_during_an_upload(arguments, folder):
    payload = os.path.join(arguments.work, "clip.mov")
    with open(payload, "wb") as f:
        f.write(os.urandom(24 * 1024 * 1024))
    with window.automated_window(arguments.binary, arguments.work) as driver:
        check("switch off: the window serves the folder itself", start_here(driver, folder, arguments.shots))
        clip = window.phone_upload({"Id": "close1", "type": "1", "mediaType": "2", "originType": "2",
                                    "videoTime": "3"}, payload, "CLIP.MOV", limit_rate="512K")
        transfers = "const e = document.querySelector('.transfer-list'); return e ? e.textContent : ''"
        in_flight = window.wait_for(lambda: "CLIP.MOV" in driver.execute_script(transfers), timeout=20)
        check("the upload shows in flight", in_flight)
        check("the window is there to close", close_with_keys(driver))
        asked = window.wait_for(lambda: window.text_of(driver, "#close-confirm-text"), timeout=20)
        check("a close during an upload asks first", asked == "正在接收 1 个文件，关闭窗口会中断备份", asked)
        shot(driver, arguments.shots, "9a-close-during-upload.png")
        check("the window stays open while it asks", window.visible_windows("^Vantrel$"))
        owner = window.listener_pid()
        click_as_the_window_goes(driver, ".btn-finish-background")
        gone = window.wait_for(lambda: not window.visible_windows("^Vantrel$"), timeout=20)
        check("\"在后台完成本次备份\" closes the window", gone)
        reply = clip.communicate(timeout=120)[0]
        check("the upload finishes with the window gone, acknowledged", '"code":1' in reply.replace(" ", ""), reply)
        check("the program still serves after the window went", window.listener_pid() == owner)
    # The rest of the session would take 5 quiet minutes: end it now.
    if owner:
        os.kill(owner, signal.SIGTERM)
    check("the program ends on SIGTERM and frees the port",
          window.wait_for(window.port_5100_bindable, timeout=60))


def switch_on_close_and_back_up(arguments, folder, acks):
    with window.automated_window(arguments.binary, arguments.work) as driver:
        check("the window serves again after its program ended", start_here(driver, folder, arguments.shots))
        switch = window.wait_for(lambda: driver.find_element(By.CSS_SELECTOR, SWITCH), timeout=20)
        check("the switch is offered, off", switch and switch.is_enabled() and not switch.is_selected())
        switch.click()
        handed = window.wait_for(lambda: "关闭窗口后备份继续" in window.text_of(driver, ".background-row"),
                                 timeout=90)
        check("the switch hands the service over", handed, window.text_of(driver, ".background-row"))
        check("the unit is enabled and running", systemctl("is-enabled", UNIT) == "enabled"
              and systemctl("is-active", UNIT) == "active")
        check("the unit's process serves the port", window.wait_for(
            lambda: unit_pid() and window.listener_pid() == unit_pid(), timeout=60),
            f"{window.listener_pid()} vs {unit_pid()}")
        check("the window shows the unit's service running",
              window.wait_for(lambda: status_title(driver) == "服务运行中", timeout=60))
        settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "vantrel", "vantrel-server.conf")
        with open(settings) as f:
            remembered = f.read()
        check("the settings file remembers the folder", f"folder={folder}" in remembered, remembered)
        shot(driver, arguments.shots, "9b-background-switch-on.png")
        close_with_keys(driver)
        check("with the switch on, closing ends the window without asking",
              window.wait_for(lambda: not window.visible_windows("^Vantrel$"), timeout=30))
    check("no window process and no WebKit process remain",
          window.wait_for(lambda: not webkit_processes() and not window.run("pgrep", "-x", "vantrel").stdout,
                          timeout=30), " ".join(webkit_processes()))
    check("the unit still serves", e2e.answers_ping())
    phone = subprocess.run([sys.executable, os.path.join(HERE, "background_phone.py"), "upload", "win", "100", acks],
                           capture_output=True, text=True, timeout=600)
    check("100 items backed up with no window open", phone.returncode == 0, phone.stderr[-400:])


def window_shows_the_unit_then_switch_off(arguments, folder):
    with window.automated_window(arguments.binary, arguments.work) as driver:
        running = window.wait_for(lambda: status_title(driver) == "服务运行中", timeout=60)
        check("a new window shows the unit's service running", running, status_title(driver))
        check("no port-taken error", not window.text_of(driver, ".error-box"), window.text_of(driver, ".error-box"))
        check("it shows the served folder", window.text_of(driver, ".folder-path") == folder)
        photos = window.wait_for(lambda: re.search(r"照片\s*100(?!\d)", window.text_of(driver, ".library-figures")),
                                 timeout=60)
        check("its library counts the 100 photos", photos, window.text_of(driver, ".library-figures"))
        check("the switch shows on", driver.find_element(By.CSS_SELECTOR, SWITCH).is_selected())
        check("the unit's process still serves, not the window's", window.listener_pid() == unit_pid())
        shot(driver, arguments.shots, "9c-window-beside-the-unit.png")

        # The unit waits for its folder's disk: the window says so and why,
        # then follows the service once the folder is back.
        systemctl("stop", UNIT)
        away = folder + ".away"
        os.rename(folder, away)
        systemctl("start", UNIT)
        waiting = window.wait_for(lambda: status_title(driver) == "已暂停：等待备份磁盘", timeout=60)
        check("the window shows the unit waiting for its disk", waiting, status_title(driver))
        check("with the reason", f"备份文件夹不存在: {folder}" in window.text_of(driver, ".status-detail"),
              window.text_of(driver, ".status-detail"))
        shot(driver, arguments.shots, "condition-8-paused-waiting-for-disk.png")
        os.rename(away, folder)
        check("the folder back, the window follows the unit serving",
              window.wait_for(lambda: status_title(driver) == "服务运行中", timeout=60), status_title(driver))

        driver.find_element(By.CSS_SELECTOR, SWITCH).click()
        off = window.wait_for(lambda: not driver.find_element(By.CSS_SELECTOR, SWITCH).is_selected()
                              and not driver.find_element(By.CSS_SELECTOR, SWITCH).get_attribute("disabled"),
                              timeout=90)
        check("the switch goes off", off)
        check("the unit is disabled and stopped", systemctl("is-enabled", UNIT) == "disabled"
              and systemctl("is-active", UNIT) in ("inactive", "failed"),
              f"{systemctl('is-enabled', UNIT)} {systemctl('is-active', UNIT)}")
        check("the port is free", window.wait_for(window.port_5100_bindable, timeout=30))
        check("the folder's lock is free", folder_lock_free(folder))
        check("the window shows the folder, stopped",
              window.wait_for(lambda: status_title(driver) == "未启动", timeout=30)
              and window.text_of(driver, ".folder-path") == folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--shots", required=True)
    arguments = parser.parse_args()
    # xdotool cannot type CJK text into the dialog reliably: an ASCII name.
    folder = os.path.join(os.environ["HOME"], "PhotoBackup")
    os.makedirs(folder)
    acks = os.path.join(arguments.work, "acks")

    close_asks_during_an_upload(arguments, folder)
    switch_on_close_and_back_up(arguments, folder, acks)
    phone = subprocess.run([sys.executable, os.path.join(HERE, "background_phone.py"), "check", acks, folder],
                           capture_output=True, text=True, timeout=600)
    check("every acknowledged item is there, byte for byte", phone.returncode == 0, phone.stderr[-400:])
    window_shows_the_unit_then_switch_off(arguments, folder)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
