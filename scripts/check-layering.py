#!/usr/bin/env python3
"""Checks every #include under src/ against docs/ARCHITECTURE.md:

- the table of allowed folder includes (and that the table itself has no cycle);
- only platform/ includes the headers of the platform libraries (and ui, Qt's only);
- no header (src/**/*.h) includes a third-party library's header, except where the table of
  third-party headers in headers allows it.

A project include counts however it is written: "folder/File.h", "../folder/File.h" or
<folder/File.h>, resolved as the compiler would (the including file's folder first, then src/).
Prints each offending line and exits 1 when there is one.

    scripts/check-layering.py [ROOT]
"""
import os
import re
import sys

PLATFORM_HEADER = re.compile(
    r'^(avahi-[a-z]+/|SDL2?/|SDL\.h|alsa/|sdbus-c\+\+/|dbus/|X11/|xcb/|Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$)')

# The user interface is made of Qt widgets; it includes Qt and no other platform library.
QT_HEADER = re.compile(r'^(Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$)')

# The libraries the project builds on, by the headers they install. Standard C++ and the C and
# POSIX headers of the system are not among them.
THIRD_PARTY_HEADER = re.compile(
    r'^(boost/|openssl/|lib(av|sw)[a-z]*/|curl/|nlohmann/|turbojpeg\.h$|archive(_entry)?\.h$|'
    r'x264\.h$|systemd/|gtest/|gmock/|benchmark/|'
    r'avahi-[a-z]+/|SDL2?/|SDL\.h$|alsa/|sdbus-c\+\+/|dbus/|X11/|xcb/|Qt[A-Za-z]*/|'
    r'Q[A-Z][A-Za-z]*$)')

INCLUDE = re.compile(r'\s*#\s*include\s+(["<])([^">]+)[">]')


def folder_of(path):
    parts = path.split('/')
    return '/'.join(parts[:2]) if parts[0] == 'platform' else parts[0]


def table_rows(text, heading):
    """The two-column rows of the first table after `heading`, header row left out."""
    if heading not in text:
        return []
    section = text.split(heading, 1)[1]
    rows = []
    started = False
    for line in section.splitlines():
        if not line.strip().startswith('|'):
            if started:
                break
            continue
        started = True
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
        if len(cells) != 2 or set(cells[0]) <= {'-'}:
            continue
        rows.append(cells)
    return rows[1:]


def read_table(text):
    return {row[0]: {name.strip() for name in row[1].split(',') if name.strip()}
            for row in table_rows(text, '## Allowed includes')}


def read_header_exceptions(text):
    """(folder or file under src/, [header prefixes]) pairs: the prefixes are the second column's
    words in backticks; the rest of it says why."""
    return [(where.strip('`'), re.findall(r'`([^`]+)`', allowed))
            for where, allowed in table_rows(text, '## Third-party headers in headers')]


def header_allowed(relative, header, exceptions):
    for where, prefixes in exceptions:
        if relative == where or relative.startswith(where.rstrip('/') + '/'):
            if any(header.startswith(prefix) for prefix in prefixes):
                return True
    return False


def resolve(src, path, written, quoted):
    """The included file as a path relative to src/, or None when it is not under src/."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(path), written))
    candidates.append(os.path.join(src, written))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(candidate):
            relative = os.path.relpath(candidate, src)
            return None if relative.startswith('..') else relative.replace(os.sep, '/')
    return None


def find_cycle(graph):
    state = {}

    def visit(node, trail):
        state[node] = 'open'
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                return trail + [node, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [node])
                if found:
                    return found
        state[node] = 'done'
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), '..'))
    src = os.path.join(root, 'src')
    text = open(os.path.join(root, 'docs', 'ARCHITECTURE.md'), encoding='utf-8').read()
    allowed = read_table(text)
    exceptions = read_header_exceptions(text)
    problems = []
    edges = {}
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src).replace(os.sep, '/')
            here = folder_of(relative)
            if here not in allowed:
                problems.append(f'{relative}: folder {here} is not in the table')
                continue
            for number, line in enumerate(open(path, encoding='utf-8'), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, written = match.group(1) == '"', match.group(2)
                target = resolve(src, path, written, quoted)
                if target is not None:
                    there = folder_of(target)
                    if there == here:
                        continue
                    edges.setdefault(here, set()).add(there)
                    if there not in allowed[here]:
                        problems.append(f'{relative}:{number}: {here} may not include '
                                        f'{written} ({there})')
                    continue
                if PLATFORM_HEADER.match(written) and not here.startswith('platform/') and \
                        not (here == 'ui' and QT_HEADER.match(written)):
                    problems.append(f'{relative}:{number}: only platform/ (and ui, Qt only) '
                                    f'includes <{written}>')
                elif name.endswith('.h') and THIRD_PARTY_HEADER.match(written) and \
                        not header_allowed(relative, written, exceptions):
                    problems.append(f'{relative}:{number}: a header includes the third-party '
                                    f'<{written}>; keep it in the .cpp (pimpl)')
    for graph, what in ((allowed, 'the table of allowed includes'), (edges, 'the includes')):
        cycle = find_cycle(graph)
        if cycle:
            problems.append(f'{what} form a cycle: ' + ' -> '.join(cycle))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f'layering: {sum(len(v) for v in edges.values())} folder edges, all allowed, no cycle')
    return 0


if __name__ == '__main__':
    sys.exit(main())
