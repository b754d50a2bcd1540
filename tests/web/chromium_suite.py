#!/usr/bin/env python3
"""The web pages in Chromium: a Brisa board process (paced, as the product
runs) on an address of its own, driven by headless Chromium through its
driver.  Logs in, submits forms, uploads a file, follows the reset, keeps a
screenshot of every page in the output directory and checks the pages'
texts.  A second board is set up through its own pages as a member of the
first one's CEA-852 channel; cea709-tap hears the service pin message
sent from the device page.

Usage: chromium_suite.py BOARD_BINARY TAP_BINARY OUTPUT_DIR
"""
import os
import pty
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.support.ui import Select, WebDriverWait

ACTIVE = b"System has passed self-test and is active ..."
WALL_LIMIT = 120  # seconds a board may take to come up, reported when it does not
MEMBER_LAN = "192.168.1.200"  # the second board's address on the simulated LAN
REBIND_NAME = "rebind.example"  # a foreign name that resolves to the first board


class Board:
    def __init__(self, binary, state, ip, name="webc", extra=()):
        self.binary, self.state, self.ip = binary, state, ip
        self.extra = list(extra)
        self.channels = ["%s%d-%d" % (name, k, os.getpid()) for k in (1, 2)]
        self.out = b""
        self.proc = None

    def start(self):
        master, slave = pty.openpty()
        self.master = master
        self.proc = subprocess.Popen(
            [self.binary, "--state", self.state, "--set", "ip=" + self.ip, "--set",
             "port1_channel=" + self.channels[0], "--set", "port2_channel=" + self.channels[1]] + self.extra,
            stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)

    def expect(self, text, limit=WALL_LIMIT, since=0):
        end = time.time() + limit
        while text not in self.out[since:]:
            left = end - time.time()
            if left <= 0:
                raise AssertionError("board: %r not seen in %d s; it said:\n%s" %
                                     (text, limit, self.out[-3000:].decode(errors="replace")))
            r, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if r:
                try:
                    self.out += os.read(self.master, 65536)
                except OSError:
                    raise AssertionError("board ended:\n%s" % self.out[-3000:].decode(errors="replace"))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def service_pins(tap_output):
    """The unique node ids of the service pin messages a tap showed."""
    ids = []
    for line in tap_output.splitlines():
        if line.startswith("#") and "| 7F " in line:
            ids.append(line.split("| 7F ", 1)[1][:17])
    return ids


def send_service_pin(tap_binary, channels, press):
    """What taps on the channels show in the 3 s after the press."""
    taps = [subprocess.Popen([tap_binary, "--count", "4", "--timeout", "3000", c], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT) for c in channels]
    time.sleep(0.5)
    press()
    return [t.communicate(timeout=30)[0].decode(errors="replace") for t in taps]


def browser(profile, board_ips):
    """Chromium that reaches only the boards, and REBIND_NAME (a name some
    name server points at the first board)."""
    opts = webdriver.ChromeOptions()
    rules = "MAP %s %s, MAP * ~NOTFOUND" % (REBIND_NAME, board_ips[0]) + "".join(", EXCLUDE " + a for a in board_ips)
    for a in ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
              "--host-resolver-rules=" + rules, "--window-size=1100,900"]:
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver), options=opts)


def main():
    binary, tap_binary, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="brisa-chromium-")
    # The channels and the simulated LAN of this run alone (the boards and
    # the taps inherit it): its boards' LAN addresses meet no other run's.
    os.environ["BRISA_CEA709_DIR"] = os.path.join(work, "media")
    os.makedirs(os.environ["BRISA_CEA709_DIR"])
    ip = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(1, 250), random.randint(2, 250))
    board = Board(binary, os.path.join(work, "state"), ip)
    port1_channel, port2_channel = board.channels
    board.start()
    # A second board: a member of the first one's channel.
    ip2 = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(1, 250), random.randint(2, 250))
    while ip2 == ip:
        ip2 = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(1, 250), random.randint(2, 250))
    member = Board(binary, os.path.join(work, "state2"), ip2, "webd", ["--set", "mac=00:0c:4a:00:0d:00"])
    member.start()
    # A Brisa Duo for the redundancy pages, alone on its ring.
    ip3 = ip2
    while ip3 in (ip, ip2):
        ip3 = "127.%d.%d.%d" % (random.randint(20, 250), random.randint(1, 250), random.randint(2, 250))
    duo = Board(binary, os.path.join(work, "state3"), ip3, "webr",
                ["--set", "device_id=16", "--set", "port_ring=1", "--set", "mac=00:0c:4a:00:0e:00"])
    duo.start()
    drv = None
    shots = 0

    def shot(name):
        nonlocal shots
        shots += 1
        drv.save_screenshot(os.path.join(outdir, "%02d-%s.png" % (shots, name)))

    def page():
        return drv.page_source

    def check(text, name):
        if text not in page():
            shot(name + "-failed")
            raise AssertionError("%s: %r not on the page %s" % (name, text, drv.current_url))

    def submit(name):
        # Clicks a submit button (the login form has the button's name too)
        # and waits for the page it brings.
        old = drv.find_element(By.TAG_NAME, "html")
        drv.find_element(By.CSS_SELECTOR, "input[type=submit][name=%s]" % name).click()

        def replaced(_):
            # The driver may also say so by not finding the old page's node.
            try:
                old.is_enabled()
                return False
            except WebDriverException:
                return True

        WebDriverWait(drv, 30).until(replaced)

    def visible(element_id):
        return drv.find_element(By.ID, element_id).value_of_css_property("visibility") == "visible"

    def type_into(name, text):
        field = drv.find_element(By.NAME, name)
        field.clear()
        field.send_keys(text)

    def login(password):
        drv.find_element(By.NAME, "password").send_keys(password)
        submit("login")

    try:
        board.expect(ACTIVE)
        drv = browser(os.path.join(work, "profile"), (ip, ip2, ip3))
        base = "http://%s" % ip
        drv.get(base + "/")
        assert drv.current_url == base + "/device_info/device_info", drv.current_url
        check("Logged in as", "device-info")
        check("<strong>Guest</strong>", "device-info")
        check("EIA709 Port 1 Info", "device-info")
        shot("device-info")
        # The session id stays in the cookie, out of the page and its
        # scripts; the page gives the browser nothing to complain about.
        assert drv.get_cookie("id") is not None, drv.get_cookies()
        assert drv.execute_script("return document.cookie") == "", drv.execute_script("return document.cookie")
        assert 'http-equiv="Set-Cookie"' not in page()
        errors = [e for e in drv.get_log("browser") if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]
        assert errors == [], errors
        # A foreign name for the board's address gets no page.
        drv.get("http://%s/device_info/device_info" % REBIND_NAME)
        check("421 Misdirected Request", "rebind")
        assert "EIA709" not in page()
        shot("rebind")
        drv.get(base + "/device_info/device_info")
        # "Send Service Pin Message" of port 1 on a multi-port router: the
        # message of port 1's node on its channel (that of its internal
        # node stays inside the router), none on port 2's.
        ids = [" ".join(drv.find_element(By.XPATH, "//td[text()='%s unique node ID']/following-sibling::td[1]"
                                         % kind).text.split()) for kind in ("External", "Internal")]
        heard = send_service_pin(tap_binary, (port1_channel, port2_channel), lambda: submit("send0"))
        check("EIA709 Port 1 Info", "device-info-send")
        assert service_pins(heard[0]) == [ids[0]], (ids, heard)
        assert service_pins(heard[1]) == [], heard

        drv.get(base + "/config/system")
        options = [o.text for o in Select(drv.find_element(By.NAME, "username")).options]
        assert options == ["Administrator"], options
        shot("login")
        login("wrong")
        check("The password you entered is not valid.", "login-refused")
        shot("login-refused")
        login("admin")
        check("Config System", "config-system")
        check("<strong>Administrator</strong>", "config-system")
        # A new board's clock was never set: its date and time fields are
        # empty for typing, with "unknown" beside them.
        for name in ("date", "time"):
            field = drv.find_element(By.NAME, name)
            assert field.get_attribute("value") == "", (name, field.get_attribute("value"))
            beside = field.find_element(By.XPATH, "..").text.strip()
            assert beside == "unknown", (name, beside)
        # The system page's script boxes follow the router mode.
        mode = Select(drv.find_element(By.NAME, "router_mode"))
        mode.select_by_visible_text("Smart Switch Mode")
        assert drv.find_element(By.ID, "Layer1").value_of_css_property("visibility") == "visible"
        assert drv.find_element(By.ID, "Layer2").value_of_css_property("visibility") == "hidden"
        mode.select_by_visible_text("According to DIP Switch")
        assert drv.find_element(By.ID, "Layer2").value_of_css_property("visibility") == "visible"
        shot("config-system-boxes")
        mode.select_by_visible_text("Configured Router Mode")
        port = drv.find_element(By.NAME, "web_port")
        port.clear()
        port.send_keys("65536")
        submit("save")
        check("Webserver Port invalid!", "config-system-port")
        shot("config-system-port")

        # The session holds across pages.
        drv.get(base + "/config/overview")
        check("System Configuration", "overview")
        shot("overview")
        drv.get(base + "/config/passwords")
        check("Change password", "passwords")
        shot("passwords")
        Select(drv.find_element(By.NAME, "account")).select_by_visible_text("Guest")
        drv.find_element(By.NAME, "password").send_keys("x" * 16)
        drv.find_element(By.NAME, "password2").send_keys("x" * 16)
        submit("login")
        check("<strong>Error: Passwords too long</strong>", "passwords-long")

        # A file that is no backup changes nothing.
        drv.get(base + "/config/backup")
        shot("backup")
        junk = os.path.join(work, "junk.bak")
        with open(junk, "wb") as f:
            f.write(b"\x11\x22\x33\x44\x55\x66\x01\x00\x00\x40short")
        drv.find_element(By.NAME, "file").send_keys(junk)
        submit("restore")
        check("<strong>Error: Specified invalid file</strong>", "backup-invalid")
        shot("backup-invalid")

        # The EIA-709 and IP pages.
        drv.get(base + "/config/eia709")
        check("EIA-709 Port 1", "config-eia709")
        shot("config-eia709")
        drv.get(base + "/config/ip")
        check("Config IP", "config-ip")
        auto_ip = Select(drv.find_element(By.NAME, "auto_ip"))
        auto_ip.select_by_index(0)
        drv.execute_script("config_ip_boxes();")
        assert visible("Layer2_1") and not visible("Layer1_1")
        shot("config-ip")
        type_into("hostname", "h" * 300)
        submit("save")
        check("Hostname too long!", "config-ip-hostname")
        shot("config-ip-hostname")

        # The CEA-852 pages: the device page refuses an escrow time-out of
        # 256; the server is switched on from its page, its channel box
        # follows the selection; a device added to the channel list; its
        # statistics (it does not answer).
        drv.get(base + "/config/eia852dev")
        check("Config EIA-852 Device", "config-eia852dev")
        type_into("escrow_to", "256")
        submit("save")
        check("Escrow time-out invalid!", "config-eia852dev-escrow")
        shot("config-eia852dev-escrow")
        drv.get(base + "/config/eia852serv")
        shot("config-eia852serv-off")
        Select(drv.find_element(By.NAME, "cs_stat")).select_by_visible_text("enabled")
        type_into("cs_port", "")
        submit("save")
        check("Successfully saved configuration", "config-eia852serv-on")
        assert visible("ChnlConfig")
        shot("config-eia852serv-on")
        Select(drv.find_element(By.NAME, "cs_stat")).select_by_visible_text("disabled")
        assert not visible("ChnlConfig")
        drv.get(base + "/config/eia852chlist")
        check("Config Channel List", "config-eia852chlist")
        submit("add")
        type_into("dev_name", "hall 7")
        type_into("ip_addr", "10.1.2.3")
        submit("save")
        check("Device successfully saved", "config-eia852chlist-saved")
        check("hall 7", "config-eia852chlist-saved")
        shot("config-eia852chlist")
        submit("stats1")
        check("did not answer the statistics request.", "config-eia852chlist-stats")
        assert "member_get=" in drv.current_url, drv.current_url
        shot("config-eia852chlist-stats")
        # The second board, added to the first board's channel: another LAN
        # address on its IP page, the first board as its configuration
        # server on its device page, a reset.
        member.expect(ACTIVE)
        # The first board's own address: its channel's local member.
        drv.get(base + "/config/eia852chlist")
        server_lan = re.search(r"<td>local</td><td>([0-9.]+):", page()).group(1)
        submit("add")
        type_into("dev_name", "second")
        type_into("ip_addr", MEMBER_LAN)
        submit("save")
        check("Device successfully saved", "config-eia852chlist-member")
        base2 = "http://%s" % ip2
        drv.get(base2 + "/config/ip")
        login("admin")
        Select(drv.find_element(By.NAME, "auto_ip")).select_by_index(0)
        type_into("ip_addr", MEMBER_LAN)
        type_into("ip_gateway", "")
        submit("save")
        check("Successfully saved settings", "member-ip")
        drv.get(base2 + "/config/eia852dev")
        type_into("cs_addr", server_lan)
        submit("save")
        check("Successfully saved settings", "member-eia852dev")
        shot("member-eia852dev")
        drv.get(base2 + "/reset/reset")
        mark = len(member.out)
        submit("reset")
        member.expect(b"board: reset", since=mark)
        member.expect(ACTIVE, since=mark)
        drv.get(base + "/config/eia852chlist")
        check(MEMBER_LAN + ":1628</a>", "config-eia852chlist-member")
        shot("config-eia852chlist-member")

        # The statistics pages; the Administrator may clear.
        drv.get(base + "/stat/overview")
        check("Status Overview", "stat-overview")
        drv.get(base + "/stat/eia852")
        check("Extended EIA-852 Device Statistics", "stat-eia852")
        submit("clear")
        check("Seconds since cleared", "stat-eia852-clear")
        shot("stat-eia852")
        drv.get(base + "/stat/ip")
        check("Ethernet Interface Statistics", "stat-ip")
        check("TCP/IP Statistics", "stat-ip")
        shot("stat-ip")
        # The communication test: the server first.
        drv.get(base + "/stat/enhcomtest")
        check(":1629 (CS)</td>", "stat-enhcomtest")
        start = time.time()
        while "Enhanced Communication Test finished" not in page():
            if time.time() > start + WALL_LIMIT:
                shot("stat-enhcomtest-failed")
                raise AssertionError("the communication test did not end in %d s" % WALL_LIMIT)
            time.sleep(1)
            drv.get(base + "/stat/enhcomtest?refreshed=1")
        check("Enhanced Communication Test Summary", "stat-enhcomtest")
        shot("stat-enhcomtest")

        drv.get(base + "/contact/contact")
        check("Technical Support", "contact")
        shot("contact")

        drv.get(base + "/logout/logout")
        check("User Administrator logged out", "logout")
        shot("logout")
        drv.get(base + "/logout/logout")
        check("Not logged in", "logout-again")

        # The reset: the page first, the board restarts 2 s later; after it
        # (a login first: the sessions went with it) the reload says so.
        drv.get(base + "/reset/reset")
        login("admin")
        check("Do you really want to reset the Device?", "reset")
        shot("reset")
        mark = len(board.out)
        submit("reset")
        check("Resetting device...", "resetting")
        shot("resetting")
        board.expect(b"board: reset", since=mark)
        board.expect(ACTIVE, since=mark)
        drv.get(base + "/reset/reset?refreshed=refreshed")
        login("admin")
        check("Successfully reset device", "reset-done")
        shot("reset-done")

        # The Brisa Duo's redundancy pages.
        duo.expect(ACTIVE)
        dbase = "http://%s" % ip3
        drv.get(dbase + "/red/status")
        check("Twin Router Monitor", "red-status")
        check("not installed", "red-status")
        shot("red-status")
        drv.get(dbase + "/red/chan_stat")
        check("EIA-852 Channel", "red-chan-stat")
        shot("red-chan-stat")
        drv.get(dbase + "/red/alarmlog")
        check("Start Time", "red-alarmlog")
        shot("red-alarmlog")
        drv.get(dbase + "/red/parameters")
        login("admin")
        check("Enable Twin Router", "red-parameters")
        # The twin router's box disables its inputs while it is cleared.
        box = drv.find_element(By.NAME, "twin_enabled")
        assert box.is_selected()
        assert drv.find_element(By.NAME, "twin_nciMaxRetries").is_enabled()
        box.click()
        assert not drv.find_element(By.NAME, "twin_nciMaxRetries").is_enabled()
        box.click()
        type_into("twin_nciWarningLimit", "99")
        submit("save")
        check("Successfully saved settings", "red-parameters-saved")
        check('value="99"', "red-parameters-saved")
        shot("red-parameters")
        drv.get(dbase + "/red/nodelist")
        submit("add")
        type_into("subnet", "1")
        type_into("node_nid", "31")
        type_into("description", "Pump")
        submit("save")
        check("1 / 31", "red-nodelist")
        check("Pump", "red-nodelist")
        shot("red-nodelist")
        print("chromium suite: passed, %d screenshots in %s" % (shots, outdir))
        return 0
    finally:
        if drv is not None:
            drv.quit()
        board.stop()
        member.stop()
        duo.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
