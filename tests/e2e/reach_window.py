"""Drives the real vantrel window through WebKitWebDriver for the ways the
phone may fail to reach it: another program on port 5100, several
interfaces (the container bridge listed first), addresses changing while
the service runs, firewalld keeping the port closed, a folder inside a
backup folder. Reads the QR code off the screen each time. Run by
reach_window.sh (display, window manager, buses and network namespace set
up)."""

import argparse
import json
import os
import socket
import sys
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
from desktop_window import automated_window, check, pick_folder_in_dialog, run, text_of, wait_for  # noqa: E402

PHYSICAL_LIKE = "10.77.0.1"  # vt0: no container, VM or tunnel name
BRIDGE = "172.17.0.1"  # docker0, listed first
BIND_ERROR = "无法绑定 0.0.0.0:5100（端口可能被占用）: "


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--shots", required=True)
    arguments = parser.parse_args()

    def shot(name):
        driver.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        time.sleep(0.4)
        path = os.path.join(arguments.shots, name)
        driver.save_screenshot(path)
        return path

    def qr_on_screen(name):
        """The payload read off a screenshot of the window, as a phone would."""
        wait_for(lambda: driver.execute_script(
            "const i = document.querySelector('.qr-image'); return i && i.complete && i.naturalWidth > 0"), timeout=10)
        decoded = run("zbarimg", "--quiet", "--raw", "-Sbinary", shot(name)).stdout.strip("\n")
        try:
            return json.loads(decoded)
        except ValueError:
            return {"unreadable": decoded}

    def qr_shows(address, name):
        """Waits until the address bar shows `address`, then reads the QR code."""
        wait_for(lambda: text_of(driver, ".addr-text") == f"http://{address}:5100", timeout=15)
        payload = qr_on_screen(name)
        return payload.get("IP") == address and payload.get("path") == folder, payload

    folder = os.path.join(arguments.work, "backup")
    os.makedirs(folder)

    holder = socket.socket()
    with automated_window(arguments.binary, arguments.work) as driver:
        check("the page loads in the window", wait_for(lambda: "等待启动" in text_of(driver, ".empty-state"), timeout=30))
        check("no firewall warning before the start", not driver.find_elements(By.CSS_SELECTOR, ".reach-hint"))
        check("the same-network tip is neutral, with no Windows text",
              "neutral" in driver.find_element(By.CSS_SELECTOR, ".tip").get_attribute("class")
              and "Windows" not in driver.find_element(By.CSS_SELECTOR, "body").text)

        # ---- another program holds port 5100: the start fails and says why
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 5100))
        holder.listen(1)
        check("the backup folder is picked in the real dialog", pick_folder_in_dialog(driver, folder, arguments.shots))
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        refused = wait_for(lambda: text_of(driver, ".error-box").startswith(BIND_ERROR), timeout=120)
        check("port taken: the error box shows the bind error", refused, text_of(driver, ".error-box"))
        check("port taken: the start failed, and the card says why",
              wait_for(lambda: text_of(driver, ".status-title") == "启动失败：端口已被占用", timeout=10),
              text_of(driver, ".status-title"))
        check("port taken: the start button can be pressed again",
              driver.find_element(By.CSS_SELECTOR, ".btn-start").is_enabled()
              and text_of(driver, ".btn-start") == "重新启动")
        check("port taken: no QR code leads the phone to the other program",
              not driver.find_elements(By.CSS_SELECTOR, ".qr-image"))
        shot("reach-1-port-taken.png")

        # ---- the port is free again: the same window starts
        holder.close()
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        check("once the port is free the start succeeds",
              wait_for(lambda: text_of(driver, ".status-title") == "服务运行中", timeout=120))

        # ---- the address: the adapter, not the container bridge listed before it
        shown, payload = qr_shows(PHYSICAL_LIKE, "reach-2-address-preferred.png")
        check("the QR code on screen carries the adapter's address, not the bridge's", shown, payload)
        options_shown = [o.text for o in Select(driver.find_element(By.CSS_SELECTOR, ".addr-select")).options]
        check("every private address is listed with its interface and kind",
              options_shown == [f"{PHYSICAL_LIKE}（vt0 · 其他）", f"{BRIDGE}（docker0 · 容器/虚拟机）"], options_shown)

        # ---- firewalld keeps 5100 closed in vt0's zone: the hint and its button
        hint = wait_for(lambda: text_of(driver, ".firewalld-hint"), timeout=10)
        check("firewalld: the hint names the zone", hint and "区域 public" in hint, hint)
        shot("reach-3-firewalld-blocked.png")
        driver.find_element(By.CSS_SELECTOR, ".firewalld-hint .btn-hint").click()
        check("firewalld: after the button the port is open and the hint goes",
              wait_for(lambda: not driver.find_elements(By.CSS_SELECTOR, ".firewalld-hint"), timeout=15))
        ports = run("dbus-send", "--system", "--print-reply", "--dest=org.fedoraproject.FirewallD1",
                    "/org/fedoraproject/FirewallD1/config/zone/0", "org.fedoraproject.FirewallD1.config.zone.getPorts")
        check("firewalld: the port is kept in the permanent configuration too", '"5100"' in ports.stdout, ports.stdout)
        shot("reach-4-firewalld-open.png")

        # ---- the laptop leaves the network: the address and the QR code follow
        run("ip", "addr", "del", f"{PHYSICAL_LIKE}/24", "dev", "vt0")
        shown, payload = qr_shows(BRIDGE, "reach-5-address-removed.png")
        check("an address removed while running: the QR code moves to what is left", shown, payload)
        run("ip", "addr", "add", "192.168.50.2/24", "dev", "vt0")
        shown, payload = qr_shows("192.168.50.2", "reach-6-address-added.png")
        check("an address added while running: the QR code moves to it", shown, payload)

        # ---- the person picks another address
        Select(driver.find_element(By.CSS_SELECTOR, ".addr-select")).select_by_value(BRIDGE)
        shown, payload = qr_shows(BRIDGE, "reach-7-address-picked.png")
        check("a picked address is shown and carried by the QR code", shown, payload)

        # ---- a folder inside the backup folder, picked in the real dialog
        inside = os.path.join(folder, "origin")
        picked = pick_folder_in_dialog(driver, inside, arguments.shots)
        refusal = f"所选文件夹位于备份文件夹 {folder} 之内，不能作为备份文件夹。请选择备份文件夹本身：{folder}"
        check("a folder inside the backup folder is refused with the backup folder named",
              wait_for(lambda: text_of(driver, ".error-box") == refusal, timeout=10) and not picked,
              text_of(driver, ".error-box"))
        check("the backup folder is offered", wait_for(lambda: text_of(driver, ".btn-offered") == f"改用备份文件夹 {folder}",
                                                        timeout=5), text_of(driver, ".btn-offered"))
        check("the folder shown stays the backup folder", text_of(driver, ".folder-path") == folder)
        shot("reach-8-nested-folder.png")
        driver.find_element(By.CSS_SELECTOR, ".btn-offered").click()
        check("the offer takes the backup folder and clears the error",
              wait_for(lambda: not driver.find_elements(By.CSS_SELECTOR, ".error-box"), timeout=5)
              and text_of(driver, ".folder-path") == folder)
        check("nothing was stored a level down", not os.path.exists(os.path.join(inside, "uploads.db")))
    holder.close()

    print(f"{len(check.failures)} failed" if check.failures else "all checks passed", flush=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
