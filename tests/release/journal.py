"""What the launchers did with the test web view runtime, read from its journal.jsonl.

  journal.py story JOURNAL
    one line per step, in order, each beginning with the version of the launcher that took it
    (from its own version resource): "1.5.14.0 start" for a new web view environment,
    "1.5.14.0 stage TEXT" for a status text run on the splash page, "1.5.14.0 main page" for a
    completed navigation to index.html, "1.5.14.0 fault ..." for a call the runtime refused,
    "1.5.14.0 closed" when its window went
  journal.py pid JOURNAL VERSION
    the process id of the last launcher of VERSION that reached its main page (exit 1: none)
"""
import json
import re
import sys


def entries(path):
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written
    except OSError:
        pass
    return out


def story(path):
    versions = {}
    steps = []
    for e in entries(path):
        event, pid = e.get("event"), e.get("pid")
        if event == "create_environment":
            versions[pid] = e.get("host_version", "?")
            steps.append((pid, "start"))
        elif event == "execute_script":
            m = re.search(r'__stage\((".*?(?<!\\)")', e.get("script", ""))
            if m:
                steps.append((pid, "stage " + json.loads(m.group(1))))
        elif event == "navigation_completed" and e.get("success") and e.get("uri", "").endswith("/index.html"):
            steps.append((pid, "main page"))
        elif event in ("fault", "unexpected"):
            steps.append((pid, "fault " + json.dumps(e, ensure_ascii=False)))
        elif event == "window_message" and e.get("name") == "WM_DESTROY":
            steps.append((pid, "closed"))
    return [(pid, versions.get(pid, "?") + " " + text) for pid, text in steps]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "story":
        for _, line in story(sys.argv[2]):
            print(line)
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "pid":
        found = [pid for pid, line in story(sys.argv[2]) if line == sys.argv[3] + " main page"]
        if not found:
            return 1
        print(found[-1])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
