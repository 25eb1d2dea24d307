"""The browser interface in a real chromium, against the real daemon on 127.0.0.1 with a
libtorrent seeder. Each test saves screenshots of what it checked in the build folder's
web-screenshots/."""

import base64
import json

import pytest

from browser import Browser
from harness import build_dir, make_payload, make_torrent, unanswered_announce_url, wait_until

WAIT = 30  # seconds; the bound of every wait below
WAIT_MS = WAIT * 1000
SCREENSHOTS = build_dir() / "web-screenshots"
HOSTILE = "<img src=x onerror=window.pwned=1>"


@pytest.fixture
def browser():
    started = []

    def start(credentials=None) -> Browser:
        started.append(Browser(credentials))
        return started[-1]

    yield start
    for b in started:
        b.close()


def screenshot(page: Browser, name: str) -> None:
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SCREENSHOTS / f"{name}.png"))


def page_url(d) -> str:
    return f"http://127.0.0.1:{d.port}/quenlit/web/"


def torrent_state(d, torrent_id, *fields):
    return d.torrent(torrent_id, list(fields))


def only_torrent_id(d) -> int:
    torrents = d.rpc("torrent-get", {"fields": ["id"]})["arguments"]["torrents"]
    assert len(torrents) == 1, torrents
    return torrents[0]["id"]


def row(name: str) -> str:
    return f'.row:has(.name:text-is("{name}"))'


def test_add_download_and_control_torrents(seeded_and_lonely, daemon, browser):
    seeded, lonely = seeded_and_lonely
    d = daemon().start()
    page = browser()
    assert page.goto(url=page_url(d)) == 200

    page.setFiles(selector="#file-input", paths=[str(seeded)])
    page.waitForText(selector=".row .name", pattern="^folder$", timeout=WAIT_MS)
    page.waitForText(selector=f"{row('folder')} .col-status", pattern="^Seeding$", timeout=WAIT_MS)
    assert page.texts(selector=f"{row('folder')} .pct") == ["100%"]
    assert (d.downloads / "folder" / "a.bin").stat().st_size == 3 * 1024 * 1024
    torrent_id = only_torrent_id(d)

    page.drop(paths=[str(lonely)])
    page.waitForText(selector=".row .name", pattern="^lonely.bin$", timeout=WAIT_MS)
    page.click(selector=row("folder"))
    page.waitForText(selector="#general dd", pattern="^folder$", timeout=WAIT_MS)
    screenshot(page, "list-and-details")
    # A hash selected to copy it stays selected while the details refresh.
    select_hash = """(() => {
      const label = [...document.querySelectorAll('#general dt')].find((dt) => dt.textContent === 'Hash');
      getSelection().selectAllChildren(label.nextElementSibling);
      return getSelection().toString();
    })()"""
    selected = page.evaluate(expression=select_hash)
    assert len(selected) == 40
    page.rpcBodies()
    details_requests = []

    def details_refreshed_twice():
        details_requests.extend(body for body in page.rpcBodies() if '"hashString"' in body)
        return len(details_requests) >= 2

    wait_until(details_refreshed_twice, WAIT, "two refreshes of the details")
    assert page.evaluate(expression="getSelection().toString()") == selected

    page.click(selector="#stop")
    page.waitForText(selector=f"{row('folder')} .col-status", pattern="^Stopped$", timeout=WAIT_MS)
    assert torrent_state(d, torrent_id, "status")["status"] == 16
    page.click(selector="#start")
    page.waitForText(selector=f"{row('folder')} .col-status", pattern="^Seeding$", timeout=WAIT_MS)

    page.click(selector="[data-tab=files]")
    page.waitForText(selector=".file-name", pattern="^b.bin$", timeout=WAIT_MS)
    page.check(selector='.file:has(.file-name:text-is("b.bin")) input.file-wanted', checked=False)
    wait_until(lambda: torrent_state(d, torrent_id, "wanted")["wanted"] == [1, 0, 1], WAIT, "b.bin unwanted")
    page.select(selector='.file:has(.file-name:text-is("a.bin")) select', value="1")
    wait_until(lambda: torrent_state(d, torrent_id, "priorities")["priorities"] == [1, 0, 0], WAIT, "a.bin high")
    bars_left = "[...document.querySelectorAll('.file .bar')].map((bar) => bar.getBoundingClientRect().left)"
    assert len(set(page.evaluate(expression=bars_left))) == 1, "the files' progress bars are out of line"
    screenshot(page, "files")

    page.click(selector="#open-settings")
    page.waitForVisible(selector="#settings-dialog", timeout=WAIT_MS)
    page.check(selector="#settings-dialog [name=speed-limit-down-enabled]", checked=True)
    page.fill(selector="#settings-dialog [name=speed-limit-down]", value="123")
    assert d.rpc("session-get")["arguments"]["dht-enabled"] == 1
    page.check(selector="#settings-dialog [name=dht-enabled]", checked=False)
    screenshot(page, "settings")
    page.click(selector="#settings-dialog button[value=ok]")
    wait_until(lambda: d.rpc("session-get")["arguments"]["speed-limit-down"] == 123, WAIT, "the new limit")
    assert d.rpc("session-get")["arguments"]["speed-limit-down-enabled"] == 1
    assert d.rpc("session-get")["arguments"]["dht-enabled"] == 0

    page.click(selector=row("lonely.bin"))
    page.click(selector="#remove")
    page.waitForText(selector="#remove-text", pattern="lonely.bin", timeout=WAIT_MS)
    page.click(selector="#remove-dialog button[value=ok]")
    page.waitForHidden(selector=row("lonely.bin"), timeout=WAIT_MS)
    assert only_torrent_id(d) == torrent_id
    assert page.problems() == []


def test_a_magnet_link_added_by_url_shows_its_metadata_progress(daemon, browser):
    d = daemon().start()
    page = browser()
    assert page.goto(url=page_url(d)) == 200
    page.click(selector="#add-url")
    page.waitForVisible(selector="#url-dialog", timeout=WAIT_MS)
    link = f"magnet:?xt=urn:btih:{'ab' * 20}&dn=from+a+link&tr={unanswered_announce_url()}"
    page.fill(selector="#url-dialog [name=url]", value=link)
    page.click(selector="#url-dialog button[value=ok]")

    page.waitForText(selector=f"{row('from a link')} .col-status", pattern="^Metadata 0%$",
                     timeout=WAIT_MS)
    assert page.texts(selector=f"{row('from a link')} .pct") == ["0%"]
    page.click(selector=row("from a link"))
    page.waitForText(selector="#general dd", pattern="^0% fetched from peers$", timeout=WAIT_MS)
    assert "Not known yet" in page.texts(selector="#general dd")
    screenshot(page, "magnet-link")
    page.click(selector="[data-tab=files]")
    page.click(selector="[data-tab=trackers]")
    page.waitForText(selector="#trackers .urls li", pattern="^http://127.0.0.1:", timeout=WAIT_MS)

    # A link the daemon refuses is reported with its reason.
    page.click(selector="#add-url")
    page.fill(selector="#url-dialog [name=url]", value="magnet:?dn=no+hash")
    page.click(selector="#url-dialog button[value=ok]")
    page.waitForText(selector="#toast", pattern="invalid magnet link: no info hash", timeout=WAIT_MS)
    assert only_torrent_id(d) == 1
    assert page.problems() == []


def test_names_from_strangers_stay_text_in_every_layout(tmp_path, daemon, browser):
    data = tmp_path / "data"
    make_payload(data / HOSTILE, {"<script>window.pwned=2</script>.txt": 1000, "plain.bin": 2000})
    torrent = tmp_path / "hostile.torrent"
    make_torrent(data / HOSTILE, torrent, trackers=[unanswered_announce_url()])
    d = daemon().start()
    metainfo = base64.b64encode(torrent.read_bytes()).decode()
    assert d.rpc("torrent-add", {"metainfo": metainfo})["result"] == "success"

    page = browser()
    page.goto(url=page_url(d))
    page.waitForText(selector=".row .name", pattern="^<img src=x", timeout=WAIT_MS)
    page.waitForText(selector="#stat-count", pattern="^1 torrent, ", timeout=WAIT_MS)
    page.click(selector=".row")
    page.click(selector="[data-tab=files]")
    page.waitForText(selector=".file-name", pattern="^<script>", timeout=WAIT_MS)
    assert page.evaluate(expression="window.pwned === undefined && document.querySelectorAll('main img, main script').length === 0")
    screenshot(page, "hostile-names")
    page.viewport(width=360, height=740)
    page.click(selector="#close-details")
    page.waitForText(selector=".row .name", pattern="^<img src=x", timeout=WAIT_MS)
    assert page.evaluate(expression="document.documentElement.scrollWidth <= window.innerWidth")
    screenshot(page, "narrow")
    assert page.problems() == []


def test_the_page_waits_for_a_daemon_that_restarts(daemon, browser):
    d = daemon().start()
    page = browser()
    page.goto(url=page_url(d))
    page.waitForText(selector="#stat-count", pattern="0 torrents", timeout=WAIT_MS)
    assert d.stop() == 0
    page.waitForText(selector="#banner", pattern="cannot be reached", timeout=WAIT_MS)
    screenshot(page, "daemon-gone")
    d.start()
    page.waitForHidden(selector="#banner", timeout=WAIT_MS)
    page.waitForText(selector="#stat-count", pattern="0 torrents", timeout=WAIT_MS)


def test_the_page_asks_for_every_torrent_after_a_long_sleep(daemon, browser):
    d = daemon().start()
    page = browser()
    page.installClock()
    page.goto(url=page_url(d))
    page.waitForText(selector="#stat-count", pattern="0 torrents", timeout=WAIT_MS)

    def list_requests():
        bodies = [json.loads(body) for body in page.rpcBodies()]
        return [body["arguments"] for body in bodies if body["method"] == "torrent-get" and "fields" in body["arguments"]
                and "id" in body["arguments"]["fields"] and "name" in body["arguments"]["fields"]]

    def asked(selection):
        return wait_until(lambda: any(selection(args) for args in list_requests()), WAIT, "the page's list request")

    asked(lambda args: args.get("ids") == "recently-active")
    # The daemon tells the changes of the last minute only: after a longer sleep the page must
    # read the whole list again, or it would keep torrents removed meanwhile.
    page.fastForward(ms=5 * 60 * 1000)
    asked(lambda args: "ids" not in args)
    assert page.problems() == []


def test_the_page_needs_the_login_when_one_is_required(daemon, browser):
    d = daemon(args=["-t", "-u", "alice", "-v", "s3cret"]).start()
    # Headless chromium has nobody to ask for the login and gives up on the page.
    with pytest.raises(AssertionError, match="ERR_INVALID_AUTH_CREDENTIALS"):
        browser().goto(url=page_url(d))
    assert browser("alice:wrong").goto(url=page_url(d)) == 401
    page = browser("alice:s3cret")
    assert page.goto(url=page_url(d)) == 200
    page.waitForText(selector="#stat-count", pattern="0 torrents", timeout=WAIT_MS)
    assert page.problems() == []


def test_a_browser_command_that_never_answers_fails_the_test(browser):
    page = browser()
    page.command_timeout = 2
    with pytest.raises(AssertionError, match="did not answer evaluate"):
        page.evaluate(expression="new Promise(() => {})")


def test_web_files_carry_their_policy_and_revalidate(daemon):
    d = daemon().start()
    first = d.request("GET", "/quenlit/web/javascript/quenlit.js")
    assert first.status == 200
    assert first.headers["Content-Type"] == "application/javascript"
    assert "script-src 'self'" in first.headers["Content-Security-Policy"]
    assert "frame-ancestors 'self'" in first.headers["Content-Security-Policy"]
    assert first.headers["X-Content-Type-Options"] == "nosniff"
    assert first.headers["Cache-Control"] == "no-cache"
    again = d.request("GET", "/quenlit/web/javascript/quenlit.js", headers={"If-None-Match": first.headers["ETag"]})
    assert again.status == 304 and again.body == b""
    answer = d.request("POST", "/quenlit/rpc", '{"method":"session-stats"}')
    assert answer.headers["Cache-Control"] == "no-store"
    assert answer.headers["X-Content-Type-Options"] == "nosniff"
