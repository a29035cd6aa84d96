"""`vez tuning-cache show ID --html`: a standalone page, checked in a real
headless browser (its DOM after the script ran, and clicks through the
DevTools protocol)."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness import base_env, run_vez
from test_tuning_cache import compact, seed

BROWSER = shutil.which("chromium-headless-shell") or shutil.which("chromium")
pytestmark = pytest.mark.skipif(BROWSER is None, reason="no headless browser installed")

TEMPLATE_BYTES = 5809  # the page without its data


def browser_args(profile):
    return [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            f"--user-data-dir={profile}", "--enable-logging=stderr"]


def page_for(tmp_path, runs, events, run_id, name="r.html"):
    path = tmp_path / "h.sqlite"
    if not path.exists():
        seed(path, runs, events)
    r = run_vez("tuning-cache", "show", str(run_id), "--html",
                env=base_env(VEZ_TUNING_HISTORY=str(path)))
    assert (r.status, r.err) == (0, ""), r.err
    page = tmp_path / name
    page.write_bytes(r.stdout)
    return page, r.stdout


def start_browser(argv, **popen_args):
    """The browser in a process group of its own: it starts helper processes
    (zygote, renderer) that outlive a killed main process."""
    return subprocess.Popen(argv, start_new_session=True, **popen_args)


def end_browser(proc):
    """Ends the browser and every process of its group."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def dump_dom(tmp_path, page):
    with tempfile.TemporaryDirectory(dir=tmp_path) as profile:
        proc = start_browser(browser_args(profile) + ["--dump-dom", page.as_uri()],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            end_browser(proc)
    err = err.decode("utf-8", "replace")
    assert proc.returncode == 0, err
    assert "Uncaught" not in err, err
    return out.decode("utf-8")


def text_of(dom, element_id):
    m = re.search(rf'id="{element_id}"[^>]*>(.*?)</', dom, re.S)
    assert m, element_id
    return m.group(1)


def two_events_run():
    runs = [{"id": 2, "day": 20000, "status": "success", "build": "v0.7.0", "eligible": 1,
             "workers": 8, "summary": compact({"elapsed_ms": 1500})}]
    events = [
        (2, 0, 0, "workers_start", {"workers": 4, "active": 4, "automatic": True}),
        (2, 1, 2500000, "sample", {"seconds": 2.5, "bytes": 2500000, "active": 4,
                                   "disposition": "stable"}),
        (2, 2, 3000000, "decision", {"reason": "probe_proposed", "active": 4, "requested": 8}),
    ]
    return runs, events


def test_page_shows_the_run(tmp_path):
    runs, events = two_events_run()
    page, body = page_for(tmp_path, runs, events, 2)
    doc = {"events": [{"data": d, "elapsed_us": e, "kind": k, "sequence": s}
                      for _, s, e, k, d in events],
           "run": {"build": "v0.7.0", "context": {}, "date": "2024-10-04", "id": 2,
                   "lost_events": 0, "recommendation_eligible": True, "selected_workers": 8,
                   "status": "success", "summary": {"elapsed_ms": 1500}}}
    data = compact(doc).replace("<", "\\u003c").replace("&", "\\u0026")
    assert len(body) == TEMPLATE_BYTES + len(data.encode())
    assert data.encode() in body
    dom = dump_dom(tmp_path, page)
    assert "<title>vez transfer 2</title>" in dom
    assert text_of(dom, "summary") == (
        "Transfer 2 · 2024-10-04 · success · v0.7.0 · 3 events · 0 lost events")
    # The sample is hidden from the table until asked for.
    assert text_of(dom, "page") == "1–2 of 2 events"
    assert dom.count("<tr>") == 3
    assert 'aria-label="decision at 3.000 seconds"' in dom
    assert 'aria-label="Inspect the only measurement"' in dom
    assert ">0.00s<" in dom and ">3.00s<" in dom


def test_markup_in_stored_text_stays_text(tmp_path):
    runs = [{"id": 2, "day": 20000, "status": "<i>ok</i>", "build": "</script><b>x",
             "summary": None}]
    events = [(2, 0, 0, "start", {"note": "a & b </script>"})]
    page, body = page_for(tmp_path, runs, events, 2)
    assert b"</script><b>x" not in body
    assert b"\\u003c/script>\\u003cb>x" in body
    assert b"a \\u0026 b" in body
    dom = dump_dom(tmp_path, page)
    assert text_of(dom, "summary") == (
        "Transfer 2 · 2024-10-04 · &lt;i&gt;ok&lt;/i&gt; · &lt;/script&gt;&lt;b&gt;x · "
        "1 events · 0 lost events")
    assert "<b>x" not in dom


def test_an_empty_run(tmp_path):
    page, _ = page_for(tmp_path, [{"id": 7, "status": "failed"}], [], 7)
    dom = dump_dom(tmp_path, page)
    assert text_of(dom, "page") == "No events"
    assert ">0.00s<" in dom and ">0.25s<" in dom and ">1.00s<" in dom
    assert 'stroke="#116b99"' not in dom  # no worker line
    assert text_of(dom, "summary").endswith("0 events · 0 lost events")


def many_events_run():
    events = [(3, i, i * 1000, "decision" if i % 2 else "worker",
               {"active": 1 + i % 5, "reason": f"r{i}"}) for i in range(450)]
    return [{"id": 3, "day": 1, "status": "success"}], events


def test_pages_of_two_hundred(tmp_path):
    runs, events = many_events_run()
    page, _ = page_for(tmp_path, runs, events, 3)
    dom = dump_dom(tmp_path, page)
    assert text_of(dom, "page") == "1–200 of 450 events"
    assert re.search(r'id="previous"[^>]*disabled', dom)
    assert not re.search(r'id="next"[^>]*disabled', dom)


class DevTools:
    """A headless browser driven over its DevTools protocol."""

    def __init__(self, tmp_path):
        self.profile = tempfile.mkdtemp(dir=tmp_path)
        self.proc = start_browser(
            browser_args(self.profile) + ["--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.connect()
        except BaseException:
            self.close()
            raise

    def connect(self):
        import websocket  # python3-websocket

        url = None
        deadline = time.time() + 60
        self.log = b""
        while time.time() < deadline and url is None:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.log += line
            m = re.search(rb"DevTools listening on (ws://\S+)", line)
            if m:
                url = m.group(1).decode()
        assert url, self.log.decode("utf-8", "replace")
        self.browser = websocket.create_connection(url, timeout=60)
        self.next_id = 0
        target = self.call(self.browser, "Target.createTarget", url="about:blank")["targetId"]
        port = re.search(r"ws://[^:]+:(\d+)/", url).group(1)
        self.page = websocket.create_connection(
            f"ws://127.0.0.1:{port}/devtools/page/{target}", timeout=60)
        self.events = []

    def call(self, ws, method, **params):
        self.next_id += 1
        ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(ws.recv())
            if message.get("id") == self.next_id:
                assert "error" not in message, message
                return message.get("result", {})
            self.events.append(message)

    def page_call(self, method, **params):
        return self.call(self.page, method, **params)

    def evaluate(self, expression):
        result = self.page_call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def load(self, url):
        self.page_call("Network.enable")
        self.page_call("Runtime.enable")
        self.page_call("Page.enable")
        self.page_call("Page.navigate", url=url)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.evaluate("document.readyState") == "complete":
                return
            time.sleep(0.05)
        raise AssertionError("page did not load")

    def close(self):
        for ws in (getattr(self, "page", None), getattr(self, "browser", None)):
            if ws is not None:
                ws.close()
        end_browser(self.proc)
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture
def devtools(tmp_path):
    pytest.importorskip("websocket")
    d = DevTools(tmp_path)
    yield d
    d.close()


def test_clicks_inspect_and_page(tmp_path, devtools):
    runs, events = many_events_run()
    page, _ = page_for(tmp_path, runs, events, 3)
    devtools.load(page.as_uri())
    assert devtools.evaluate("document.title") == "vez transfer 3"
    assert devtools.evaluate("document.getElementById('detail').textContent") == "Select an event."

    # A decision marker fills the detail pane with the whole event.
    devtools.evaluate("document.querySelector('circle.marker').dispatchEvent("
                      "new MouseEvent('click', {bubbles: true}))")
    detail = json.loads(devtools.evaluate("document.getElementById('detail').textContent"))
    assert detail == {"data": {"active": 2, "reason": "r1"}, "elapsed_us": 1000,
                      "kind": "decision", "sequence": 1}
    # Enter on a focused marker does the same.
    devtools.evaluate("document.querySelectorAll('circle.marker')[1].dispatchEvent("
                      "new KeyboardEvent('keydown', {key: 'Enter'}))")
    detail = json.loads(devtools.evaluate("document.getElementById('detail').textContent"))
    assert detail["sequence"] == 3

    label = "document.getElementById('page').textContent"
    devtools.evaluate("document.getElementById('next').click()")
    assert devtools.evaluate(label) == "201–400 of 450 events"
    devtools.evaluate("document.getElementById('next').click()")
    assert devtools.evaluate(label) == "401–450 of 450 events"
    assert devtools.evaluate("document.getElementById('next').disabled") is True
    assert devtools.evaluate("document.querySelectorAll('#events tr').length") == 50
    devtools.evaluate("document.getElementById('previous').click()")
    assert devtools.evaluate(label) == "201–400 of 450 events"

    # A table button inspects its row's event.
    devtools.evaluate("document.querySelector('#events button').click()")
    detail = json.loads(devtools.evaluate("document.getElementById('detail').textContent"))
    assert detail["sequence"] == 200

    # Nothing but the page itself was requested.
    requested = [e["params"]["request"]["url"] for e in devtools.events
                 if e.get("method") == "Network.requestWillBeSent"]
    assert requested == [page.as_uri()]
    errors = [e for e in devtools.events if e.get("method") == "Runtime.exceptionThrown"]
    assert errors == []


def test_samples_checkbox_shows_measurements(tmp_path, devtools):
    runs = [{"id": 5, "status": "success"}]
    events = [(5, i, i * 2500000, "sample", {"seconds": 2.5, "bytes": 100 * i, "active": 2})
              for i in range(3)]
    page, _ = page_for(tmp_path, runs, events, 5)
    devtools.load(page.as_uri())
    label = "document.getElementById('page').textContent"
    assert devtools.evaluate(label) == "No events"
    devtools.evaluate("document.getElementById('samples').click()")
    assert devtools.evaluate(label) == "1–3 of 3 events"
    assert devtools.evaluate(
        "document.querySelector('#events tr').textContent") == "0.000ssample"
    # Two or more samples get a line and no dot of their own.
    assert devtools.evaluate("document.querySelectorAll('circle').length") == 0
