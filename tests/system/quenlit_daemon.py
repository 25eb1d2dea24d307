"""quenlit-daemon run by a test: its configuration folder, its RPC server on a
free port of 127.0.0.1, HTTP requests to it and its log."""

import http.client
import json
import signal
import subprocess
import threading
from pathlib import Path
from typing import Mapping, Sequence

from harness import LOCALHOST, free_port, program, program_environment, wait_until

WAIT = 10  # seconds; the bound of every wait below


class Reply:
    """One HTTP answer."""

    def __init__(self, response: http.client.HTTPResponse):
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()

    def json(self) -> dict:
        return json.loads(self.body)

    def __repr__(self) -> str:
        return f"Reply({self.status}, {self.body[:200]!r})"


class DaemonProcess:
    """quenlit-daemon with its configuration in folder/config (a settings.json
    with free RPC and peer ports and folder/downloads as download folder, plus
    `settings`), its home in folder/home and the browser interface's files in
    `web` (QUENLIT_WEB_HOME) when given. start() waits until it serves. `command_prefix`
    runs it through another program (such as `ip netns exec`); a subclass that puts it where
    127.0.0.1 is not this process's own overrides connection()."""

    def __init__(self, folder: Path, settings: Mapping[str, object] | None = None, args=(), web: Path | None = None,
                 command_prefix: Sequence[str] = ()):
        self.folder = Path(folder)
        self.config = self.folder / "config"
        self.downloads = self.folder / "downloads"
        self.home = self.folder / "home"
        for path in (self.config, self.downloads, self.home):
            path.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        initial = {"rpc-port": self.port, "peer-port": free_port(), "download-dir": str(self.downloads)}
        initial.update(settings or {})
        self.port = int(initial["rpc-port"])
        self.settings_file.write_text(json.dumps(initial))
        self.args = [str(a) for a in args]
        self.command_prefix = [str(a) for a in command_prefix]
        self.env = program_environment(self.home)
        if web is not None:
            self.env["QUENLIT_WEB_HOME"] = str(web)
        self.process: subprocess.Popen | None = None
        self._reader: threading.Thread | None = None
        self._log: list[str] = []
        self._lock = threading.Lock()

    @property
    def settings_file(self) -> Path:
        return self.config / "settings.json"

    def saved_settings(self) -> dict:
        return json.loads(self.settings_file.read_text())

    def start(self, wait_for: str = "quenlit-daemon: RPC at") -> "DaemonProcess":
        """Starts the daemon (again, after a stop) and waits for `wait_for` in what
        this run logs."""
        with self._lock:
            self._log = []
        self.process = subprocess.Popen([*self.command_prefix, str(program("quenlit-daemon")), "-g", str(self.config),
                                         *self.args],
                                        env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.wait_for_log(wait_for)
        return self

    def _read_log(self) -> None:
        for line in self.process.stderr:
            with self._lock:
                self._log.append(line)

    def log(self) -> str:
        with self._lock:
            return "".join(self._log)

    def wait_for_log(self, text: str, timeout: float = WAIT) -> None:
        def seen():
            if text in self.log():
                return True
            assert self.process.poll() is None, f"the daemon ended ({self.process.returncode}); log:\n{self.log()}"
            return False

        wait_until(seen, timeout, lambda: f"{text!r} in the log:\n{self.log()}")

    def request(self, method: str, path: str, body: bytes | str | None = None, headers: Mapping[str, str] | None = None,
                source: str = LOCALHOST, host: str = LOCALHOST) -> Reply:
        """One request on a fresh connection from `source`; `headers` replace the
        ones http.client would send (a "Host" given there included)."""
        connection = self.connection(host, source)
        try:
            headers = dict(headers or {})
            skip_host = any(name.lower() == "host" for name in headers)
            connection.putrequest(method, path, skip_host=skip_host, skip_accept_encoding=True)
            data = body.encode() if isinstance(body, str) else body
            if data is not None and not any(name.lower() == "content-length" for name in headers):
                headers["Content-Length"] = str(len(data))
            for name, value in headers.items():
                connection.putheader(name, value)
            connection.endheaders(data)
            return Reply(connection.getresponse())
        finally:
            connection.close()

    def connection(self, host: str, source: str) -> http.client.HTTPConnection:
        """A connection to the RPC port of `host` from `source`."""
        return http.client.HTTPConnection(host, self.port, timeout=WAIT, source_address=(source, 0))

    def rpc(self, method: str, arguments: Mapping | None = None, headers: Mapping[str, str] | None = None,
            **request_args) -> dict:
        """The answer to a JSON request; fails unless the server answers 200."""
        payload = {"method": method}
        if arguments is not None:
            payload["arguments"] = arguments
        reply = self.request("POST", "/quenlit/rpc", json.dumps(payload), headers, **request_args)
        assert reply.status == 200, reply
        return reply.json()

    def torrent(self, torrent_id: int, fields: list[str]) -> dict:
        answer = self.rpc("torrent-get", {"ids": [torrent_id], "fields": fields})
        assert answer["result"] == "success", answer
        assert len(answer["arguments"]["torrents"]) == 1, answer
        return answer["arguments"]["torrents"][0]

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Sends `sig` and returns the exit status."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=40)
        finally:
            self.kill()

    def kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)
        # Everything the ended run wrote is in the log before another run starts.
        if self._reader is not None:
            self._reader.join(timeout=WAIT)
