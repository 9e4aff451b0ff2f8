"""lark-standin as the soak and the benchmarks drive it: the process, started
with one app registered and stopped again, its control port, and the
environment that points orvex-lark at it with a throw-away fleet home.

Imported by scripts/soak, scripts/bench-listen and scripts/bench-send, which
put their own directory on sys.path first.
"""
import http.client
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE_DIR = os.path.join(ROOT, "build", "release")
ORVEX_LARK = os.path.join("src", "cli", "orvex-lark")    # under a build directory
LARK_STANDIN = os.path.join("standin", "lark-standin")        # likewise


class StandinError(Exception):
    """The stand-in did not start, or its control port refused a call."""


def build(targets=("orvex-lark", "lark-standin")):
    """Configures and builds the release preset's targets, quietly."""
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", *targets],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


class Standin:
    """A lark-standin process with one app registered, and its control port.

    `options` go to the stand-in's command line, `prefix` in front of it (a
    scheduling wrapper such as chrt); `log` is a file for its standard error,
    which is otherwise the caller's. A call to the control port waits at most
    `timeout` seconds."""

    def __init__(self, binary, cert_dir, app_id, secret, options=(), prefix=(), log=None,
                 timeout=120):
        self.app_id, self.secret, self.timeout = app_id, secret, timeout
        self.log = open(log, "w") if log else None
        # Without --reconnect-nonce 0 the platform's default tells the client
        # to wait up to 30 s at random before each reconnection, which would
        # swamp every figure and stretch every run.
        self.process = subprocess.Popen(
            [*prefix, binary, "--cert-dir", cert_dir, "--app", f"{app_id}:{secret}",
             *options, "--reconnect-nonce", "0"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.stop()
            raise StandinError("lark-standin did not start" +
                               (f"; see {os.path.basename(log)}" if log else ""))
        self.info = json.loads(line)
        self.port = self.info["control_port"]

    def call(self, method, path, body=None, allowed=(200,)):
        """One control call; returns the HTTP status and the JSON answer (None
        when empty). A status not in `allowed` raises StandinError."""
        # http.client rather than urllib: a proxy set in the environment must
        # not see loopback traffic.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        try:
            data = json.dumps(body) if body is not None else None
            headers = {"content-type": "application/json"} if data else {}
            connection.request(method, path, body=data, headers=headers)
            answer = connection.getresponse()
            text = answer.read()
        finally:
            connection.close()
        if answer.status not in allowed:
            raise StandinError(f"stand-in {method} {path}: {answer.status} {text[:300]!r}")
        return answer.status, (json.loads(text) if text else None)

    def control(self, method, path, body=None, allowed=(200,)):
        """One control call; returns its JSON answer."""
        return self.call(method, path, body, allowed)[1]

    def get(self, path):
        return self.control("GET", path)

    def counters(self):
        return self.get("/counters")

    def wait(self, query, timeout_ms):
        """Whether the counters met `query` (e.g. "ws_connections=1") within
        timeout_ms."""
        status, _ = self.call("GET", f"/wait?{query}&timeout_ms={timeout_ms}",
                              allowed=(200, 408))
        return status == 200

    def burst(self, number):
        """The record of burst `number` (POST /push/burst answers with it)."""
        return [b for b in self.get("/bursts")["bursts"] if b["burst"] == number][0]

    def lark_env(self):
        """What orvex-lark reads to talk to this stand-in as its app."""
        return {"LARK_APP_ID": self.app_id, "LARK_APP_SECRET": self.secret,
                "LARK_BASE_URL": self.info["base_url"],
                "LARK_EXTRA_CA_FILE": self.info["ca_file"]}

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if self.log:
            self.log.close()


def fleet_env(work, standin, path="/usr/bin:/bin"):
    """The whole environment of an orvex-lark run against `standin`, its user
    home in work/user and its fleet home in work/fleet, so that nothing of the
    caller's own configuration leaks in."""
    return {"PATH": path, "HOME": os.path.join(work, "user"),
            "ORVEX_HOME": os.path.join(work, "fleet"), **standin.lark_env()}
