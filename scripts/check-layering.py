#!/usr/bin/env python3
"""Checks every #include under src/ against the table of allowed folder includes in
docs/ARCHITECTURE.md, that the table itself has no cycle, and that only platform/ includes the
headers of the platform libraries (and ui, Qt's only). Prints each offending line and exits 1 when there is one.

    scripts/check-layering.py [ROOT]
"""
import os
import re
import sys

PLATFORM_HEADER = re.compile(
    r'^(avahi-[a-z]+/|SDL2?/|SDL\.h|alsa/|sdbus-c\+\+/|dbus/|X11/|xcb/|Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$)')


# The user interface is made of Qt widgets; it includes Qt and no other platform library.
QT_HEADER = re.compile(r'^(Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$)')


def folder_of(path):
    parts = path.split('/')
    return '/'.join(parts[:2]) if parts[0] == 'platform' else parts[0]


def read_table(architecture):
    text = open(architecture, encoding='utf-8').read()
    section = text.split('## Allowed includes', 1)[1]
    allowed = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
        if len(cells) != 2 or cells[0] in ('folder', '') or set(cells[0]) <= {'-'}:
            continue
        allowed[cells[0]] = {name.strip() for name in cells[1].split(',') if name.strip()}
    return allowed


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
    allowed = read_table(os.path.join(root, 'docs', 'ARCHITECTURE.md'))
    problems = []
    edges = {}
    for directory, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, src)
            here = folder_of(relative)
            if here not in allowed:
                problems.append(f'{relative}: folder {here} is not in the table')
                continue
            for number, line in enumerate(open(path, encoding='utf-8'), 1):
                quoted = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                angled = re.match(r'\s*#\s*include\s+<([^>]+)>', line)
                if quoted and os.path.exists(os.path.join(src, quoted.group(1))):
                    there = folder_of(quoted.group(1))
                    if there == here:
                        continue
                    edges.setdefault(here, set()).add(there)
                    if there not in allowed[here]:
                        problems.append(f'{relative}:{number}: {here} may not include '
                                        f'{quoted.group(1)} ({there})')
                elif angled and PLATFORM_HEADER.match(angled.group(1)) and \
                        not here.startswith('platform/') and \
                        not (here == 'ui' and QT_HEADER.match(angled.group(1))):
                    problems.append(f'{relative}:{number}: only platform/ (and ui, Qt only) includes '
                                    f'<{angled.group(1)}>')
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
