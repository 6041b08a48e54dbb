#!/usr/bin/env python3
"""Checks the link graph of one build's library objects.

Fails when
- files call each other round in a circle (a strongly connected component of
  the graph "file A uses a symbol that file B defines") outside one of the
  modules listed below, whose files are written as one piece;
- an external (non-static) symbol of the library lacks the zarn_ prefix (for
  C++ names, the demangled function name without its argument list).

A cycle between layers or modules hides which piece may be changed without the
other; the prefix keeps the library's names apart from a host program's.
Arguments: object files, or one argument holding a ';'-separated list.
"""
import fnmatch
import os
import re
import subprocess
import sys

# Modules whose files may call each other round: each a list of file patterns
# relative to the source root. A cycle is accepted only when all its files fall
# within one module.
MODULES = {
    'analysis': ['encoder/analyse*.cpp'],
    'motion search': ['encoder/me.cpp', 'encoder/me_*.cpp'],
    'lowres cost/weighting': ['encoder/slicetype*.cpp', 'encoder/weightp.cpp'],
    'frame/frame list': ['common/frame*.cpp'],
    'log/memory/osdep': ['common/log.cpp', 'common/memory.cpp', 'common/osdep.cpp'],
}

# nm symbol types of a definition that other objects can link to, and of a
# weak one (an inline function or template instance that is not static).
EXTERNAL_DEFINED = set('BCDGRST')
WEAK_DEFINED = set('uVW')
# Weak instances of the C++ library's own templates carry its names.
FOREIGN_NAMESPACES = ('std::', '__gnu_cxx::')


def source_name(obj):
    """The source file an object was compiled from, relative to the root."""
    m = re.search(r'\.dir/(.*)\.o$', obj)
    return os.path.normpath(m.group(1) if m else obj)


def read_symbols(objects):
    out = subprocess.run(['nm', '-A', '-P'] + objects, check=True,
                         capture_output=True, text=True).stdout
    defined = {}     # symbol -> set of files
    weak = {}        # symbol -> set of files
    used = {}        # file -> set of symbols
    for line in out.splitlines():
        # "path.o: name type [value size]"
        head, _, rest = line.partition(': ')
        fields = rest.split()
        if len(fields) < 2:
            continue
        f = source_name(head)
        name, kind = fields[0], fields[1]
        used.setdefault(f, set())
        if kind == 'U':
            used[f].add(name)
        elif name.startswith('__'):
            # Names with two leading underscores are the compiler's (the
            # sanitizers' indicators, for one), never the library's own.
            continue
        elif kind in EXTERNAL_DEFINED:
            defined.setdefault(name, set()).add(f)
        elif kind in WEAK_DEFINED:
            weak.setdefault(name, set()).add(f)
    return defined, weak, used


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative; returns the components of two or more files."""
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            v, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    comps.append(sorted(comp))
    return comps


def module_of(files):
    for name, patterns in MODULES.items():
        if all(any(fnmatch.fnmatchcase(f, p) for p in patterns) for f in files):
            return name
    return None


def function_name(demangled):
    """'zarn_x(int, char*)' -> 'zarn_x'; a data symbol stays as it is."""
    depth = 0
    for i, c in enumerate(demangled):
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
        elif c == '(' and depth == 0:
            return demangled[:i]
    return demangled


def main(argv):
    objects = [o for a in argv for o in a.split(';') if o]
    if not objects:
        print('no objects among the arguments')
        return 1
    defined, weak, used = read_symbols(objects)
    bad = 0

    names = sorted(set(defined) | set(weak))
    demangled = subprocess.run(['c++filt'], input='\n'.join(names) + '\n', check=True,
                               capture_output=True, text=True).stdout.splitlines()
    for raw, plain in zip(names, demangled):
        files = ', '.join(sorted(defined.get(raw, set()) | weak.get(raw, set())))
        name = function_name(plain)
        if not name.startswith('zarn_') and not name.startswith(FOREIGN_NAMESPACES):
            print('external symbol without the zarn_ prefix: %s (%s)' % (plain, files))
            bad = 1
        if len(defined.get(raw, ())) > 1:
            # An archive hands the linker whichever definition it meets first.
            print('symbol %s defined in %s' % (plain, files))
            bad = 1

    plain_of = dict(zip(names, demangled))
    edges = {}      # file -> {file it uses: [symbols]}
    for f, syms in used.items():
        for s in sorted(syms):
            for g in defined.get(s, ()):
                if g != f:
                    edges.setdefault(f, {}).setdefault(g, []).append(function_name(plain_of[s]))
    comps = strongly_connected(used.keys(), edges)
    for comp in comps:
        module = module_of(comp)
        if module:
            print('cycle within the %s module: %s' % (module, ' '.join(comp)))
        else:
            print('cycle between library files: %s' % ' '.join(comp))
            for f in comp:
                for g, syms in sorted(edges.get(f, {}).items()):
                    if g in comp:
                        print('    %s -> %s: %s' % (f, g, ' '.join(syms)))
            bad = 1
    print('%d objects, %d external symbols, %d cycles' % (len(objects), len(names), len(comps)))
    return bad


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
