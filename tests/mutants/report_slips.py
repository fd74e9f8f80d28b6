#!/usr/bin/env python3
"""The slips a hand makes in the fleet report's code, one line each, and the
rows of the suite that must fail on each. Applies one slip at a time,
builds, runs the report's unit tests and the chosen e2e rows, says whether
the slip was caught, and puts the line back whatever happens.

    python3 tests/mutants/report_slips.py [NAME...]   (the native and win64 builds first)

Exit 0 when every slip chosen was caught, 1 when one was not."""
import os
import subprocess
import sys

# (name, file, the line as it is, the slip, the e2e rows to run[, the build
# whose rows catch it, where the file is shared])
SLIPS = [
    ("no-description-takes-the-outcomes-title", "report/runs.cc",
     "if (entry.kind != kNoDescription || !run->has_start) {", "if (1) {", "keeps_the_starts_title or states_and_verdicts"),
    ("latest-run-is-the-last-closed", "report/summary.cc",
     "} else if (!IsEarlierRun(run, found->second)) {", "} else {", "states_and_verdicts or every_event_once"),
    ("reboot-counts-swapped", "report/write.cc",
     "states[kStateHung], verdicts[1], verdicts[2],", "states[kStateHung], verdicts[2], verdicts[1],", "states_and_verdicts"),
    ("inventory-in-letter-case", "report/summary.cc",
     "std::string key = LowerCase(host);", "std::string key = host;", "inventory"),
    ("inventory-keeps-its-cr", "report/main.cc",
     'lines->push_back(line.substr(start, line.find_last_not_of(" \\t\\r\\n") - start + 1));',
     'lines->push_back(line.substr(start, line.find_last_not_of(" \\t\\n") - start + 1));', "inventory"),
    ("unreadable-inventory-unsaid", "report/main.cc",
     'unread.push_back(options.machines + ": cannot be read: " + strerror(errno));', ";", "inventory"),
    ("del-written-raw", "report/write.cc",
     "if (is_utf8 && (length > 1 || (*p >= 0x20 && *p != 0x7F && *p != '\\\\'))) {",
     "if (is_utf8 && (length > 1 || (*p >= 0x20 && *p != '\\\\'))) {", "forms_agree"),
    ("surrogates-written-raw", "report/write.cc", "if (*p == 0xED) high = 0x9F;", ";", "forms_agree"),
    ("json-quote-unescaped", "report/write.cc",
     "if (c == '\"' || c == '\\\\') {", "if (c == '\\\\') {", "forms_agree"),
    ("json-text-escaped-as-in-syslog", "report/write.cc",
     "for (char c : ShowText(text)) {", "for (char c : EscapeText(text)) {", "forms_agree or any_start"),
    ("csv-quote-not-doubled", "report/write.cc", "if (c == '\"') quoted += '\"';", ";", "forms_agree"),
    ("table-title-unescaped", "report/write.cc",
     'run.has_status ? std::to_string(run.status).c_str() : "-", EscapeText(run.title).c_str(),',
     'run.has_status ? std::to_string(run.status).c_str() : "-", run.title.c_str(),', "forms_agree"),
    ("unopenable-file-passed-over", "report/journal.cc",
     "if (fd < 0 || fstat(fd, &info) != 0) {", "if (fd < 0 && fstat(fd, &info) != 0) {", "cannot or archived_after"),
    ("missing-directory-unsaid", "report/journal.cc",
     "if (errno != ENOENT || required)", "if (errno != ENOENT)", "folders_it_cannot_read"),
    ("corrupt-midway-read-as-whole", "report/journal.cc",
     "} else if (held && !HoldsAnEntry(journal)) {", "} else if (0) {", "corrupt"),
    ("other-programs-taken", "report/journal.cc", 'if (identifier != "doVuvidu") continue;', ";", "states_and_verdicts"),
    ("note-base-misquoted", "report/journal.cc",
     '" recorded in " + log + ": the installer returned "', '" recorded to " + log + ": the installer returned "',
     "added_sentence"),
    ("hours-into-since", "report/main.cc",
     'if (option == "--hours") return ParseCount(value, &options->hours);',
     'if (option == "--hours") return ParseCount(value, &options->since_usec);', "hours_and_since"),
    ("since-january-a-year-late", "report/main.cc", "  year -= month <= 2;", ";", "any_month"),
    ("quiet-is-ok", "report/main.cc", "if (level == 0 && (quiet || stale || !book.unordered.empty())) level = 1;",
     "if (level == 0 && (stale || !book.unordered.empty())) level = 1;", "quiet"),
    ("no-time-since-boot-by-pid-alone", "report/runs.cc",
     "(a.mono_usec != 0 || a.usec == b.usec) && a.kind == b.kind && a.pid == b.pid;",
     "a.kind == b.kind && a.pid == b.pid;", "states_and_verdicts"),
    ("sender-by-prefix", "report/journal.cc",
     "return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;",
     "return strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;", "whole_name"),
    ("corrupt-check-with-event-matches", "report/journal.cc", "  sd_journal_flush_matches(journal);", ";",
     "archives_before"),
    ("file-after-directory", "report/source-journal.cc",
     "    if (!source->sources.directory.empty()) return 2;", ";", "usage_errors"),
    ("silent-needs-no-one", "report/summary.cc",
     "run.state == kStateHung || run.state == kStateRestarted || run.state == kStateSilent;",
     "run.state == kStateHung || run.state == kStateRestarted;", "needs_someone"),
    ("restart-pending-soft-only", "report/write.cc",
     '{verdicts[1] + verdicts[2], "restart pending"},', '{verdicts[1], "restart pending"},', "needs_someone"),
    ("since-month-late", "report/main.cc", "*usec = ((CountDays(year, month, day)",
     "*usec = ((CountDays(year, month + 1, day)", "hours_and_since or any_month"),
    ("untrusted-counted-as-runs", "report/journal.cc",
     'event.trust = transport != "journal" || (uid != "0" && uid != trusted) ? kForged',
     'event.trust = transport != "journal" ? kForged', "vouches_for"),
    ("unlisted-address-trusted", "report/journal.cc",
     'return known != hosts_by_address.end() ? known->second : "[" + host + "]";',
     'return known != hosts_by_address.end() ? known->second : "";', "senders_addresses"),
    ("clones-by-read-order", "report/runs.cc",
     "for (size_t i = first[m]; i <= last[m]; ++i) clone[stretches[i]] = 1;", ";", "clones"),
    ("resent-taken-twice", "report/runs.cc",
     "[&](size_t a, size_t b) { return IsSameEvent(entries[a], entries[b]); }),",
     "[&](size_t a, size_t b) { return a == b && IsSameEvent(entries[a], entries[b]); }),",
     "states_and_verdicts"),
    # The machine's own order, whatever the reading order.
    ("boots-in-the-order-first-read", "report/runs.cc",
     "for (size_t i = 1; i < stream.second.size(); ++i) add_edge(stream.second[i - 1].second, stream.second[i].second);",
     ";", "one_answer"),
    ("unordered-boots-unsaid", "report/runs.cc", "if (ready.size() > 1) finish->unordered = 1;", ";", "one_answer"),
    ("evidence-from-the-first-copy-only", "report/runs.cc",
     "if (!first.second) first.first->second = std::min(first.first->second, event.seq);", ";", "one_answer"),
    ("named-boot-by-the-reading-order", "report/runs.cc",
     "if (entries[a].mono_usec != entries[b].mono_usec) return entries[a].mono_usec < entries[b].mono_usec;", ";",
     "one_answer or states_and_verdicts"),
    ("renamed-machine-two", "report/runs.cc", 'key.append(event.sender).append("\\ns");',
     'key.append(FoldCase(event.host)).append("\\nh");', "renamed"),
    ("host-in-letter-case-two", "report/runs.cc", "AppendFolded(&key, event.host);", "key.append(event.host);",
     "letter_case"),
    ("earlier-names-unheard", "report/journal.cc", "if (IsSameHost(host, name)) return 1;", ";", "renamed"),
    ("files-not-listed-again", "report/source-journal.cc",
     "if (ListNewJournalFiles(source->sources, &source->files, unread) == 0) break;", "break;", "archived_after"),
    # The Windows reader's, tried on the win64 build under wine.
    ("windows-any-channel-trusted", "report/source-eventlog-win32.cc",
     "event->trust = own_log && trusted_user ? kTrusted : kForged;",
     "event->trust = (own_log || 1) && trusted_user ? kTrusted : kForged;", "written_as_system"),
    ("windows-any-account-trusted", "report/source-eventlog-win32.cc",
     "event->trust = own_log && trusted_user ? kTrusted : kForged;",
     "event->trust = own_log ? kTrusted : kForged;", "written_as_system"),
    ("windows-any-domain-account-an-administrator", "report/source-eventlog-win32.cc",
     "*GetSidSubAuthority(sid, 4) == DOMAIN_USER_RID_ADMIN;", "*GetSidSubAuthority(sid, 4) >= DOMAIN_USER_RID_ADMIN;",
     "written_as_system"),
    ("windows-no-data-passed-over", "report/source-eventlog-win32.cc", "if (count == 0) {", "if (0) {",
     "cannot_read"),
    ("windows-event-without-pid-passed-over", "report/source-eventlog-win32.cc",
     "if (!pid_read && event->trust == kTrusted) {", "if (0) {", "cannot_read"),
    ("windows-computer-in-letter-case", "report/source-eventlog-win32.cc",
     "NarrowInto(renderer->upper.data(), renderer->upper.size(), &event->machine);",
     "event->machine = event->host;", "written_as_system"),
    ("windows-every-boot-time-a-new-boot", "report/runs.cc",
     "same = entry.kind != kStarted && start != open.end() && entry.mono_usec >= start->second;",
     "same = entry.kind != kStarted && start != open.end() && entry.mono_usec >= start->second && 0;",
     "one_answer or states_and_verdicts", "win64"),
    ("windows-record-order-unused", "report/source-eventlog-win32.cc",
     "event->seq = system[kRecordId].Type == EvtVarTypeUInt64 ? system[kRecordId].UInt64Val : 0;",
     "event->seq = 0;", "one_answer or newest_event_by_its_time"),
    ("windows-read-error-unsaid", "report/source-eventlog-win32.cc",
     "if (error != ERROR_NO_MORE_ITEMS) why =", "if (error != ERROR_NO_MORE_ITEMS && 0) why =", "cannot_read"),
    ("windows-this-machine-unknown", "report/source-eventlog-win32.cc",
     "if (!source->files.empty() || !IsLocalHost(source, host)) return 1;",
     "if (!source->files.empty() || !IsLocalHost(source, host) || 1) return 1;", "boot_of_the_machine"),
    ("windows-first-label-is-this-machine", "report/source-eventlog-win32.cc",
     "if (host.find('.') != std::string::npos && !source->local_full.empty()) {", "if (0) {", "boot_of_the_machine"),
    ("windows-newest-is-the-last-read", "report/runs.cc",
     "const RunBook::Entry& last = entries[order.back()];", "const RunBook::Entry& last = entries.back();",
     "newest_event_by_its_time", "win64"),
    ("windows-boot-time-unsaid", "report/source-eventlog-win32.cc", "} else if (!old_count) {", "} else if (0) {",
     "cannot_read"),
    ("windows-value-count-unsaid", "report/source-eventlog-win32.cc",
     "if (!counted && event->trust == kTrusted) {", "if (!counted && event->trust == kTrusted && 0) {", "cannot_read"),
    ("windows-note-keeps-its-space", "report/source-eventlog-win32.cc",
     "event->note.assign(values[5], std::min(values[5].size(), values[5].find_first_not_of(' ')), std::string::npos);",
     "event->note = values[5];", "note_without"),
    ("windows-empty-log-taken", "report/source-eventlog-win32.cc",
     "if (!source->log.empty() || !source->files.empty() || *value == '\\0') return 2;",
     "if (!source->log.empty() || !source->files.empty()) return 2;", "name_the_value"),
]


def build(preset="native"):
    return subprocess.run(["cmake", "--build", "--preset", preset, "-j2"], capture_output=True).returncode == 0


def run_rows(preset, rows):
    """The report's unit tests and the chosen rows: the Windows reader's on
    the win64 build, the rest on the native one. Whether they failed."""
    if preset == "win64":
        e2e = subprocess.run(["pytest-3", "tests/e2e/test_report_windows.py", "--build", "build/win64", "-q",
                              "-p", "no:cacheprovider", "-k", rows], capture_output=True, text=True)
        return e2e.returncode != 0, f"rows '{rows}' {'failed' if e2e.returncode else 'passed'}"
    unit = subprocess.run(["build/native/tests/unit_tests", "--gtest_filter=Report*"], capture_output=True)
    e2e = subprocess.run(["pytest-3", "tests/e2e/test_report.py", "tests/e2e/test_fleet_queries.py",
                          "--build", "native", "-q", "-p", "no:cacheprovider", "-k", rows],
                         capture_output=True, text=True)
    return unit.returncode != 0 or e2e.returncode != 0, \
        f"unit {'failed' if unit.returncode else 'passed'}, rows '{rows}' {'failed' if e2e.returncode else 'passed'}"


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    chosen = set(sys.argv[1:])
    missed = 0
    for name, path, line, slip, rows, *on in SLIPS:
        if chosen and name not in chosen:
            continue
        with open(path) as f:
            source = f.read()
        if source.count(line) != 1:
            print(f"{name}: the line is in {path} {source.count(line)} times, not once")
            missed += 1
            continue
        try:
            with open(path, "w") as f:
                f.write(source.replace(line, slip))
            preset = on[0] if on else "win64" if path.endswith("-win32.cc") else "native"
            if not build(preset):
                print(f"{name}: does not build")
                missed += 1
                continue
            caught, said = run_rows(preset, rows)
            missed += not caught
            print(f"{name}: {'caught' if caught else 'NOT CAUGHT'} ({said})", flush=True)
        finally:
            with open(path, "w") as f:
                f.write(source)
    build()
    build("win64")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
