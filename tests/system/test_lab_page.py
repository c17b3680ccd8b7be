"""The lab's admin page in headless Chromium (driven through chromedriver
with Selenium), inside a world: the page loads, refuses to list anything
before the operator's token is given, then lists the logged-in device as
online with its address and what the NAT check saw, and a command typed into its form reaches the
device, whose shell runs it; a permission given in its form is listed and
taken back with its button; a device added in its form is listed (and
stored), and adding it again is refused. The browser runs in the world's namespace,
where the admin interface listens; a screenshot of the page is kept in the
build tree (artifacts/lab-admin-page.png)."""
import json
import os
import pathlib
import shutil
import time

import pytest

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
ADDED = "00:11:22:33:44:55:66:88"  # the device the page adds

# Runs inside the world: drives the page and prints one JSON line of what
# it saw.
BROWSER = r"""
import json, sys
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
url, token, uid, command, shot = sys.argv[1:6]
added, secret = sys.argv[7:9]
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
            "--window-size=1280,800", "--no-first-run", "--user-data-dir=" + sys.argv[6]):
    options.add_argument(arg)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
seen = {}
try:
    driver.set_page_load_timeout(30)
    driver.get(url)
    wait = WebDriverWait(driver, 20)
    seen["title"] = driver.title
    state = driver.find_element(By.ID, "state")
    wait.until(lambda d: state.text != "")
    seen["without_token"] = state.text
    seen["rows_without_token"] = len(driver.find_elements(By.CSS_SELECTOR, "#devices tbody tr"))
    driver.find_element(By.ID, "token").send_keys(token)
    driver.find_element(By.CSS_SELECTOR, "#login button").click()
    row = "#devices tbody tr[data-uid='%s']" % uid
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, row))
    seen["cells"] = [c.text for c in driver.find_elements(By.CSS_SELECTOR, row + " td")]
    driver.find_element(By.ID, "add-uid").send_keys(added)
    driver.find_element(By.ID, "add-secret").send_keys(secret)
    driver.find_element(By.CSS_SELECTOR, "#add-device button").click()
    added_row = "#devices tbody tr[data-uid='%s']" % added
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, added_row))
    seen["added"] = [c.text for c in driver.find_elements(By.CSS_SELECTOR, added_row + " td")]
    outcome = driver.find_element(By.ID, "add-result")
    seen["added_result"] = outcome.text
    driver.find_element(By.CSS_SELECTOR, "#add-device button").click()
    wait.until(lambda d: outcome.text != seen["added_result"])
    seen["added_again"] = outcome.text
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#command-uid option[value='%s']" % uid))
    driver.find_element(By.ID, "command-text").send_keys(command)
    driver.find_element(By.CSS_SELECTOR, "#command button").click()
    result = driver.find_element(By.ID, "result")
    wait.until(lambda d: result.text != "")
    seen["result"] = result.text
    driver.find_element(By.ID, "permit-device").send_keys(uid)
    driver.find_element(By.ID, "permit-who").send_keys("alice")
    driver.find_element(By.CSS_SELECTOR, "#permit button").click()
    granted = "#permissions tbody tr"
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, granted))
    seen["permission"] = [c.text for c in driver.find_elements(By.CSS_SELECTOR, granted + " td")]
    driver.save_screenshot(shot)
    driver.find_element(By.CSS_SELECTOR, granted + " button").click()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, granted))
finally:
    driver.quit()
print(json.dumps(seen))
"""


def browser_ready():
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        return False
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return True


def test_the_page_lists_the_device_and_its_command_reaches_it(world, lab, daemon, tmp_path,
                                                               build_dir):
    if not browser_ready():
        pytest.skip("chromium, chromium-driver and python3-selenium are needed "
                    "(scripts/bootstrap.sh installs them)")
    registry = tmp_path / "registry.db"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)

    artifacts = pathlib.Path(build_dir) / "artifacts"
    artifacts.mkdir(exist_ok=True)
    shot = artifacts / "lab-admin-page.png"
    marker = tmp_path / "from-page"
    profile = tmp_path / "chromium-profile"
    r = world.python(BROWSER, "http://127.0.0.1:%d/" % sw.ADMIN_PORT, sw.admin_token(world),
                     sw.UID, "*echo from-page > %s" % marker, shot, profile, ADDED,
                     sw.OTHER_SECRET, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    assert seen["title"] == "tavrin-lab admin"
    assert seen["without_token"] == "token refused" and seen["rows_without_token"] == 0
    uid, online, address, _, nat = seen["cells"][:5]
    assert (uid, online) == (sw.UID, "online")
    assert address.startswith(sw.ADDRESS + ":")
    # Nothing between the device and the lab: both nodes saw one port.
    assert nat == "same mapping"
    assert seen["result"].startswith("command to %s: 200" % sw.UID), seen
    # The added device: listed offline with its secret, stored, and refused
    # when added again.
    assert seen["added"][:2] == [ADDED, "offline"] and seen["added"][5] == "yes", seen
    assert seen["added_result"].startswith("add %s: 201" % ADDED), seen
    assert seen["added_again"].startswith("add %s: 409 device %s is in the registry already"
                                          % (ADDED, ADDED)), seen
    service.wait_line(r"^lab device added %s$" % ADDED, 5)
    assert "device %s %s -" % (ADDED, sw.OTHER_SECRET) in sw.registry_text(lab, registry)
    service.wait_line(r"^lab sent command %s$" % sw.UID, 5)
    deadline = time.monotonic() + 10
    while not marker.exists():
        assert time.monotonic() < deadline, "the device never ran the page's command"
        time.sleep(0.1)
    assert marker.read_text() == "from-page\n"
    assert seen["permission"][:2] == [sw.UID, "account alice"], seen
    service.wait_line(r"^lab permission added account alice %s$" % sw.UID, 5)
    service.wait_line(r"^lab permission removed account alice %s$" % sw.UID, 5)
    assert shot.stat().st_size > 0
