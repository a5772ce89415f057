#!/usr/bin/python3
"""tide.exe's options for scripts under wine with code page 950: the dry run,
the report (checked against its schema), the log file, -q, -v, -V and the
suggestion for a misspelt command, on a program whose names hold CP950
characters.

usage: cli_options_test.py TIDE_EXE SAMPLE_PROGRAM_EXE SCHEMA"""
import json
import os
import re
import secrets
import shutil
import sys
import tempfile

import jsonschema

from wine_support import (CP, Checks, make_version, run_exe, same_tree, start_ftp_server,
                          starts, winpath, write)

TIDE, SAMPLE, SCHEMA = sys.argv[1], sys.argv[2], sys.argv[3]
checks = Checks()
with open(SCHEMA, encoding="utf-8") as f:
    schema = json.load(f)


def report_of(what, text):
    """The report in `text`, checked against the schema; {} when it is none."""
    try:
        report = json.loads(text)
        jsonschema.validate(report, schema)
        return report
    except (ValueError, jsonschema.ValidationError) as e:
        checks.true("%s: a valid report (%s): %r" % (what, e, text[:400]), False)
        return {}


tmp = tempfile.mkdtemp(prefix="tide_wine_cli_options_")
server = None
apps = os.path.join(tmp, "apps")
try:
    program = os.path.join(apps, "程式功")
    root = os.path.join(tmp, "ftp-root")
    os.makedirs(root)
    user, password = "pull", secrets.token_hex(8)
    server, host = start_ftp_server(root, user, password)
    write(os.path.join(apps, "stop"), b"")  # a started sample program ends at once

    make_version(program, 2, SAMPLE)
    done = run_exe(TIDE, "publish", "--host", host, "--user", user, "--report", "-",
                   winpath(os.path.join(program, "功能.exe")),
                   env={"TIDE_FTP_PASSWORD": password})
    checks.equal("publish: exit status (%r)" % done.stderr, done.returncode, 0)
    report = report_of("publish", done.stdout.decode("ascii", "replace"))
    checks.equal("publish: outcome", report.get("outcome"), "published")
    checks.true("publish: the CP950 name in the report: %r" % report.get("uploaded"),
                any(f["name"].endswith("許功蓋.txt") for f in report.get("uploaded", [])))
    checks.true("publish: the log lines on standard error",
                "所有程式上傳完成 !!!".encode(CP) in done.stderr)

    shutil.rmtree(program)
    make_version(program, 1, SAMPLE)
    old = os.path.join(tmp, "old")
    shutil.copytree(program, old)
    ini = os.path.join(tmp, "updater", "TIDE_PULL.INI")
    write(ini, "\r\n".join([
        "[SETUPS]", "download_pause_ms=0", "[Tide_Pull]",
        "install_directory_0=" + winpath(program) + "\\", "program_name_0=功能.exe",
        "check_file_0=功能.MD5", "ftp_server_0=" + host,
        "ftp_user_0=" + user, "ftp_password_0=" + password, ""]).encode(CP))
    log = os.path.join(tmp, "logs", "tide.log")
    os.makedirs(os.path.dirname(log))

    done = run_exe(TIDE, "update", "-n", "--report", "-", "--log", winpath(log),
                   "--ini", winpath(ini))
    err = done.stderr.decode(CP, "replace")
    checks.equal("dry run: exit status (%s)" % err, done.returncode, 5)
    report = report_of("dry run", done.stdout.decode("ascii", "replace"))
    slot = (report.get("slots") or [{}])[0]
    checks.equal("dry run: outcome", slot.get("outcome"), "pending")
    checks.true("dry run: pending names in CP950: %r" % slot.get("pending"),
                any(f["name"].endswith("許功蓋.txt") for f in slot.get("pending", [])))
    checks.true("dry run: the plan on standard error: %s" % err,
                "稽核簽章中 ..." in err and "dry run: 1 program(s) to update, 4 file(s)" in err)
    checks.true("dry run: nothing stopped: %s" % err, "終止" not in err)
    checks.true("dry run: the install unchanged", same_tree(program, old))
    checks.equal("dry run: nothing started", starts(os.path.join(apps, "started.log")), [])

    report_file = os.path.join(tmp, "reports", "report.json")
    os.makedirs(os.path.dirname(report_file))
    write(report_file, b"the last run's report")
    done = run_exe(TIDE, "update", "-q", "--report", winpath(report_file), "--log",
                   winpath(log), "--ini", winpath(ini))
    checks.equal("quiet update: exit status (%r)" % done.stderr, done.returncode, 0)
    checks.equal("quiet update: standard output", done.stdout, b"")
    with open(report_file, encoding="ascii") as f:
        report = report_of("update", f.read())
    slot = (report.get("slots") or [{}])[0]
    checks.equal("update: outcome", slot.get("outcome"), "updated")
    checks.equal("update: files updated", len(slot.get("updated", [])), 4)
    checks.equal("update: the report renamed into place, nothing beside it",
                 os.listdir(os.path.dirname(report_file)), ["report.json"])

    # A file the program writes into its own folder leaves it up to date.
    write(os.path.join(program, "功能.ini"), b"[own settings]\r\n")
    for dry in (["-n"], []):
        done = run_exe(TIDE, "update", *dry, "--report", winpath(report_file),
                       "--ini", winpath(ini))
        what = "extra file%s" % (", dry run" if dry else "")
        checks.equal("%s: exit status (%r)" % (what, done.stderr), done.returncode, 0)
        with open(report_file, encoding="ascii") as f:
            slot = (report_of(what, f.read()).get("slots") or [{}])[0]
        checks.equal("%s: outcome" % what, slot.get("outcome"), "up-to-date")
        checks.equal("%s: named" % what, (slot.get("local_only"), slot.get("local_only_count")),
                     (["\\程式功\\功能.ini"], 1))

    # A run refused before it began leaves its own report; a log that is a
    # folder is refused.
    for what, args, why in (
            ("missing INI", ["--ini", winpath(os.path.join(tmp, "none.INI"))],
             "no such configuration file"),
            ("log a folder", ["--log", winpath(tmp), "--ini", winpath(ini)],
             "cannot open the log file")):
        done = run_exe(TIDE, "update", "--report", winpath(report_file), *args)
        checks.equal("%s: exit status (%r)" % (what, done.stderr), done.returncode, 2)
        with open(report_file, encoding="ascii") as f:
            report = report_of(what, f.read())
        checks.true("%s: the report says why: %r" % (what, report.get("usage_error")),
                    why in (report.get("usage_error") or ""))

    with open(log, "rb") as f:
        data = f.read()
    checks.true("log: CR LF line ends", b"\n" not in data.replace(b"\r\n", b""))
    lines = data.decode("utf-8").split("\r\n")
    checks.equal("log: ends with a line end", lines[-1], "")
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[功能\.exe\] ")
    checks.true("log: every line timed, with the program: %r" % lines[:3],
                all(stamp.match(line) for line in lines[1:-1]))
    checks.equal("log: one closing line per run",
                 sum(line.endswith("] 所有程式更新完成 !!!") for line in lines), 2)

    done = run_exe(TIDE, "update", "-v", "--ini", winpath(ini))
    checks.equal("verbose: exit status", done.returncode, 0)
    checks.true("verbose: the dialogue, the password masked: %r" % done.stderr[:300],
                b"> PASS ****\n" in done.stderr.replace(b"\r\n", b"\n")
                and password.encode() not in done.stderr)

    done = run_exe(TIDE, "updte")
    checks.equal("misspelt command: exit status", done.returncode, 2)
    checks.true("misspelt command: a suggestion: %r" % done.stderr,
                b"(did you mean 'update'?)" in done.stderr)
    done = run_exe(TIDE, "-V")
    checks.true("-V: the version: %r" % done.stdout,
                done.returncode == 0 and done.stdout.startswith(b"tide "))
finally:
    if server is not None:
        server.stdin.close()
        server.wait(timeout=30)
    shutil.rmtree(tmp, ignore_errors=True)

checks.finish()
