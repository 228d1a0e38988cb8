"""The reference under docs/ explains every public name, and names nothing the module lacks.

An entry is a level-2 heading of backticked names (`` ## `sma` `` or `` ## `A`, `B` ``); a method is a
level-3 heading `` ### `Class.method` `` inside its class's entry. An entry's part runs to the next
level-2 or level-3 heading (a class's own part thus ends at its first method). In a part, the
top-level bullets "- `name`" under a line "**Parameters**" name the parameters of the text signature,
in order (a bullet of a parameter with a default says "default"), and those under "**Attributes**"
name the class's public attributes. Every relative link resolves, and every python block runs and
prints what its comments say (see `check_prints`)."""
import ast
import collections
import inspect
import io
import pathlib
import re
import sys
import textwrap
import tokenize
import types

import pytest

import _tarnwick as tw

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = sorted((ROOT / "docs").glob("*.md"))
ENTRY_PAGES = [p for p in PAGES if p.name != "README.md"]
FENCE = re.compile(r"^```.*?^```", flags=re.S | re.M)
NAMES = r"`\w+`(?:, `\w+`)*"


def anchor(heading):
    """GitHub's anchor of a heading (as tests/test_readme.py): lower case, punctuation but - and _
    dropped (so backticks go and underscores stay), spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def anchors(path):
    """Every anchor of a Markdown file, a repeated heading numbered -1, -2, ... as GitHub does."""
    seen, out = {}, set()
    for heading in re.findall(r"^#{1,6} (.+?)#*$", FENCE.sub("", path.read_text()), flags=re.M):
        a = anchor(heading.strip())
        out.add(f"{a}-{seen[a]}" if a in seen else a)
        seen[a] = seen.get(a, 0) + 1
    return out


def split_parts(path):
    """[(level, heading, part)] for the "##" and "###" headings of a page, code blocks removed."""
    bits = re.split(r"^(##|###) (.+)$", FENCE.sub("", path.read_text()), flags=re.M)
    return [(len(bits[i]), bits[i + 1].strip(), bits[i + 2]) for i in range(1, len(bits), 3)]


def read_entries():
    """{name: (page, own part, {"Class.method": part})} and the headings that are not well formed."""
    entries, bad = {}, []
    for page in ENTRY_PAGES:
        names = []
        for level, heading, part in split_parts(page):
            if level == 2:
                names = re.findall(r"`(\w+)`", heading) if re.fullmatch(NAMES, heading) else []
                if heading.startswith("`") and not names:
                    bad.append(f"{page.name}: ## {heading}")
                for name in names:
                    if name in entries:
                        bad.append(f"{page.name}: second entry for {name}")
                    entries[name] = (page.name, part, {})
            elif heading.startswith("`"):
                m = re.fullmatch(r"`(\w+)\.(\w+)`", heading)
                if not m or m[1] not in names:
                    bad.append(f"{page.name}: ### {heading} outside its class's entry")
                else:
                    entries[m[1]][2][f"{m[1]}.{m[2]}"] = part
    return entries, bad


ENTRIES, BAD_HEADINGS = read_entries()
CLASSES = [n for n in tw.__all__ if isinstance(getattr(tw, n), type)]


def members(cls, attributes):
    """A class's public attributes (getset descriptors) or its public methods, static ones too."""
    return [n for n in dir(cls) if not n.startswith("_")
            and isinstance(inspect.getattr_static(cls, n), types.GetSetDescriptorType) == attributes]


def parameters(signature):
    """[(name, has a default)] of a text signature: $self/$type/$module, / and * skipped, stars dropped."""
    if signature is None:
        return []
    unbound = re.sub(r"^\(\$\w+(, )?", "(", signature)
    a = ast.parse(f"def f{unbound}: pass").body[0].args
    positional = a.posonlyargs + a.args
    out = [(p.arg, i >= len(positional) - len(a.defaults)) for i, p in enumerate(positional)]
    out += [(a.vararg.arg, False)] if a.vararg else []
    out += [(p.arg, d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out + ([(a.kwarg.arg, False)] if a.kwarg else [])


def bullets(part, label):
    """The top-level bullets listed under a line "**label**": [(backticked name, bullet text)]."""
    out = []
    for listing in re.findall(rf"^\*\*{label}\*\*\n((?:- .*\n|[ \t]+.*\n|\n)*)", part + "\n", flags=re.M):
        for bullet in re.split(r"^(?=- )", listing, flags=re.M)[1:]:
            name = re.match(r"- `(\w+)`", bullet)
            out.append((name[1] if name else bullet.strip(), bullet))
    return out


def same(listed, actual, what):
    """Fails naming what is missing from the docs and what they list that the module lacks."""
    missing, extra = [n for n in actual if n not in listed], [n for n in listed if n not in actual]
    assert not missing and not extra, f"{what}: missing {missing}, not in the module {extra}"


def signed():
    """(owner, text signature, part) for every function, class constructor and method."""
    for name in tw.__all__:
        obj = getattr(tw, name)
        page, own, methods = ENTRIES.get(name, (None, None, {}))
        if callable(obj):
            yield name, obj.__text_signature__, own
        if isinstance(obj, type):
            for m in members(obj, attributes=False):
                yield f"{name}.{m}", getattr(obj, m).__text_signature__, methods.get(f"{name}.{m}")


@pytest.mark.parametrize("name", tw.__all__)
def test_every_name_has_an_entry(name):
    assert name in ENTRIES, f"no entry heading for {name} on any docs page"


def test_headings_name_only_what_the_module_has():
    assert BAD_HEADINGS == []
    assert sorted(set(ENTRIES) - set(tw.__all__)) == []


@pytest.mark.parametrize("owner, signature, part", list(signed()), ids=[s[0] for s in signed()])
def test_parameters_are_listed_in_order(owner, signature, part):
    expected = parameters(signature)
    if expected:
        assert part is not None, f"no heading for {owner}"
    listed = bullets(part or "", "Parameters")
    same([n for n, _ in listed], [n for n, _ in expected], f"{owner} parameters")
    assert [n for n, _ in listed] == [n for n, _ in expected], f"{owner}: parameters out of signature order"
    for (name, bullet), (_, has_default) in zip(listed, expected):
        assert not has_default or "default" in bullet.lower(), f"{owner}: {name} does not give its default"


@pytest.mark.parametrize("name", CLASSES)
def test_class_lists_its_attributes_and_methods(name):
    assert name in ENTRIES, f"no entry for {name}"
    _, own, methods = ENTRIES[name]
    same([n for n, _ in bullets(own, "Attributes")], members(getattr(tw, name), attributes=True), f"{name} attributes")
    same(list(methods), [f"{name}.{m}" for m in members(getattr(tw, name), attributes=False)], f"{name} methods")


@pytest.mark.parametrize("page", PAGES + [ROOT / "README.md"], ids=lambda p: p.relative_to(ROOT).as_posix())
def test_relative_links_resolve(page):
    broken = []
    for link in re.findall(r"\]\(([^)\s]+)\)", FENCE.sub("", page.read_text())):
        if re.match(r"\w+:", link):
            continue  # http:, https:, mailto:
        file, _, fragment = link.partition("#")
        target = (page.parent / file).resolve() if file else page
        if not target.exists() or (fragment and target.suffix == ".md" and fragment not in anchors(target)):
            broken.append(link)
    assert broken == []


BLOCKS = [(page, code) for page in PAGES
          for code in re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.S | re.M)]


def fold(text):
    """Whitespace runs (newlines too) as one space, none just inside brackets (NumPy pads columns)."""
    return re.sub(r"(?<=[\[(]) | (?=[\])])", "", " ".join(text.split()))


def check_prints(code, filename):
    """Runs a block with print recorded; returns each output its comment does not start with.

    Each printed text, folded (whitespace runs, newlines too, as one space; none just inside brackets)
    and stripped, must be the start of its comment (the text after "#", folded alike). A print line that ran once takes the
    comment ending the last line of its own statement. Any other output (a print in a loop, or one
    with no comment of its own) is charged to the top-level statement of the block that was running;
    that statement's outputs, in the order printed, take in turn the comment ending its last line
    (a simple statement only, such as a call, not a loop) and then the comment-only lines directly
    below it."""
    tree = ast.parse(code)
    lines = code.splitlines()
    trailing = {t.start[0]: fold(t.string[1:]) for t in tokenize.generate_tokens(io.StringIO(code).readline)
                if t.type == tokenize.COMMENT}
    tops = tree.body
    printed = []  # (print line, top-level statement, text)

    def record(*args, sep=" ", end="\n", file=None, flush=False):
        frame = sys._getframe(1)
        line = frame.f_lineno
        while frame.f_code.co_name != "<module>" or frame.f_code.co_filename != filename:
            frame = frame.f_back
        top = max((s for s in tops if s.lineno <= frame.f_lineno), key=lambda s: s.lineno)
        printed.append((line, top, fold(sep.join(map(str, args)))))

    exec(compile(code, filename, "exec"), {"__name__": "__docs__", "print": record})
    runs = collections.Counter(line for line, _, _ in printed)
    charged = collections.Counter()
    wrong = []
    for line, top, text in printed:
        own = min((s for s in ast.walk(tree) if isinstance(s, ast.stmt) and s.lineno <= line <= s.end_lineno),
                  key=lambda s: s.end_lineno - s.lineno)
        if runs[line] == 1 and own.end_lineno in trailing:
            said = trailing[own.end_lineno]
        else:
            said = [trailing[top.end_lineno]] if top.end_lineno in trailing and not hasattr(top, "body") else []
            for below in lines[top.end_lineno:]:
                if not below.lstrip().startswith("#"):
                    break
                said.append(fold(below.lstrip()[1:]))
            k, charged[top] = charged[top], charged[top] + 1
            said = said[k] if k < len(said) else None
        if said is None or not said.startswith(text):
            wrong.append(f"line {line}: printed {text!r}, comment says {said!r}")
    return wrong


def test_python_block_prints_what_it_says_rule():
    """The rule below, on a block that keeps it in each of its forms."""
    code = textwrap.dedent("""\
        def show(x):
            print(x)
        print(1 + 1)  # 2: a print that runs once takes the comment ending its statement
        try:
            int("x")
        except ValueError:
            print("refused")  # refused, once, inside a compound statement
        show(3)  # 3: a print run more than once, charged to each top-level statement
        show(4)
        # 4 on the comment-only line below
        for k in (5, 6):
            print(k, "\\n", [k * 10])  # this comment is not read: the print ran twice
        # 5 [50]: whitespace and newlines folded
        # 6 [ 60 ]
        """)
    assert check_prints(code, "rule") == []
    assert check_prints(code.replace("# 6 [ 60 ]", "# 6 [61]"), "rule") == [
        "line 12: printed '6 [60]', comment says '6 [61]'"]


@pytest.mark.parametrize("page, code", BLOCKS, ids=[f"{p.name}-block{i}" for i, (p, _) in enumerate(BLOCKS)])
def test_python_block_prints_what_it_says(page, code):
    assert check_prints(code, f"{page.name}:python block") == []
