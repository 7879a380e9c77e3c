"""tools/run-local.sh end to end: alice reports to the double (its events go to a log, not
the terminal), the script says what alice shares and when bob's copy of her catalogue is
complete, its whole output fits on one screen, and SIGINT stops everything the script
started and removes its folder; bob's web application serves its stylesheet.
Usage: run_local_test.py BUILD_DIR"""

import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def processes_matching(texts):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(t in args for t in texts):
            found.append((pid, args))
    return found


def check_web_application(folder):
    """bob's web application, on the port his LumivastMedia.ini names, serves the shipped
    stylesheet; None when it does."""
    try:
        with open(os.path.join(folder, "bob", "LumivastMedia.ini")) as f:
            port = re.search(r"HTTP Port=(\d+)", f.read()).group(1)
        with urllib.request.urlopen("http://127.0.0.1:%s/Styles/Lumivast.css" % port,
                                    timeout=10) as reply:
            body, kind = reply.read(), reply.headers.get("Content-Type")
        with open(os.path.join(ROOT, "HttpServer/web/Styles/Lumivast.css"), "rb") as f:
            shipped = f.read()
    except (OSError, AttributeError) as error:
        return "bob's web application: %s" % error
    if body != shipped or kind != "text/css":
        return "bob's web application sent %d bytes of %s" % (len(body), kind)
    return None


def main():
    build = sys.argv[1]
    log_path = os.path.join(build, "run-local-test.log")
    log = open(log_path, "w+")
    # A session of its own, with SIGINT at its default even when our parent ignores it.
    child = subprocess.Popen(
        [os.path.join(ROOT, "tools/run-local.sh"), "--no-deps", "--build", build],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    folder, ports, reported, converged = None, None, False, False
    shares = re.compile(r"run-local: alice shares 3 songs and 2 photos \(catalogue revision (\d+)\)")
    complete = re.compile(r"run-local: bob's copy of alice's catalogue is (?:complete: \d+ songs and "
                          r"\d+ photos \(revision (\d+)\)|up to date \(revision (\d+)\))")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and child.poll() is None:
        with open(log_path) as f:
            text = f.read()
        m = re.search(r"run-local: folder (\S+); .* stund on (\d+)/(\d+)", text)
        if m:
            folder, ports = m.group(1), (m.group(2), m.group(3))
        if folder and not reported:
            try:
                with open(os.path.join(folder, "double.log")) as f:
                    reported = re.search(r'EVENT report .*peer="alice - home"', f.read()) is not None
            except OSError:
                pass
        converged = converged or complete.search(text) is not None
        if reported and converged:
            break
        time.sleep(0.2)
    web_failure = check_web_application(folder) if folder else None
    os.killpg(child.pid, signal.SIGINT)
    try:
        child.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        print("run-local.sh did not stop on SIGINT")
        return 1
    with open(log_path) as f:
        text = f.read()
    failures = []
    if not reported:
        failures.append("no report from alice - home")
    if not converged:
        failures.append("bob's copy never reached alice's revision")
    m_shares, m_complete = shares.search(text), complete.search(text)
    if not m_shares:
        failures.append("no line saying what alice shares")
    elif m_complete and (m_complete.group(1) or m_complete.group(2)) != m_shares.group(1):
        failures.append("bob's revision is not alice's")
    if "EVENT " in text:
        failures.append("the double's events reached the terminal")
    if len(text.splitlines()) > 24:
        failures.append("more than one screen of output")
    if "run-local: stopped every program it started and removed " not in text:
        failures.append("no closing line")
    if folder is None:
        failures.append("no folder line")
    else:
        if os.path.exists(folder):
            failures.append("folder %s left" % folder)
        texts = [folder] + ["-p %s " % ports[0]]
        left = processes_matching(texts)
        if left:
            failures.append("processes left: %r" % left)
    if web_failure:
        failures.append(web_failure)
    if failures:
        print(text)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
